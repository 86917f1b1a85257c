// Ollama client against a fake server on 127.0.0.1, and without any server.
#include <gtest/gtest.h>

#include <mutex>

#include "core/llm/gigachat_client.h"
#include "core/llm/http_client.h"
#include "core/llm/local_llm_client.h"
#include "llm_test_support.h"
#include "text/utf.h"

using namespace nimbrel;
using nlohmann::json;

namespace {

// A local HTTP server that records each request body and answers with the current status and
// reply, which a test changes between calls. The handler captures this, so the object must not be
// moved or copied. The server is declared last and thus destroyed first, before the mutex and
// strings its handler uses.
struct FakeOllama {
    std::mutex mu;
    int status = 200;
    std::string reply = R"({"model": "qwen2.5:3b", "message": {"role": "assistant", "content": "{\"entities\": []}"},
                           "done": true, "prompt_eval_count": 900, "eval_count": 40})";
    std::vector<std::string> bodies;
    std::unique_ptr<llm_test::RunningServer> server;

    FakeOllama() {
        auto srv = std::make_unique<httplib::Server>();
        srv->Post("/api/chat", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mu);
            bodies.push_back(req.body);
            res.status = status;
            res.set_content(reply, "application/json");
        });
        server = std::make_unique<llm_test::RunningServer>(std::move(srv));
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(server->port()) + "/api/chat"; }
    // Builds the reply around the model's text. json(content).dump() quotes and escapes it, since
    // Ollama delivers the model's JSON as a string inside JSON. The counts are inserted as raw
    // members, and an empty string leaves them out.
    void answer(const std::string& content, const std::string& counts = R"("prompt_eval_count": 900, "eval_count": 40)") {
        reply = R"({"message": {"role": "assistant", "content": )" + json(content).dump() + "}" +
                (counts.empty() ? "" : ", " + counts) + "}";
    }
};

// Returns the text of the LocalLLMError, or "" if extract succeeds, so expecting a message also
// fails when no error comes.
std::string failure(std::u32string_view text, const std::optional<std::string>& model = std::nullopt) {
    try {
        ollama::extract(text, model);
    } catch (const LocalLLMError& e) {
        return e.what();
    }
    return "";
}

class OllamaClient : public ::testing::Test {
protected:
    void SetUp() override { env.set("OLLAMA_URL", fake.url()); }
    llm_test::EnvGuard env;
    FakeOllama fake;
};

}  // namespace

TEST_F(OllamaClient, RequestBodyAndUsage) {
    fake.answer(R"([{"text": "Петрова Анна Сергеевна", "type": "person", "role": "представитель"}])");
    // Long enough to need more than the smallest context. Each letter takes two bytes in UTF-8,
    // and comparing the sent text as UTF-32 below shows that nothing was cut.
    const std::u32string doc(20000, U'я');
    const EngineResult r = ollama::extract(doc, std::nullopt);
    ASSERT_EQ(r.entities.size(), 1u);  // a top-level array is the list here
    EXPECT_EQ(r.entities[0].role, "представитель");
    // The reply has no total, so the client adds it up: 900 + 40 = 940.
    EXPECT_EQ(r.usage.dump(), R"({"prompt_tokens":900,"completion_tokens":40,"total_tokens":940})");

    ASSERT_EQ(fake.bodies.size(), 1u);
    const auto body = nlohmann::ordered_json::parse(fake.bodies[0]);
    std::vector<std::string> keys;
    for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "format", "stream", "options"}));
    EXPECT_EQ(body["model"], "qwen2.5:3b");
    EXPECT_EQ(body["messages"][0]["content"], std::string(SYSTEM_PROMPT));
    EXPECT_EQ(utf8_to_u32(body["messages"][1]["content"].get<std::string>()), doc);
    EXPECT_EQ(body["format"], "json");
    EXPECT_EQ(body["stream"], false);
    EXPECT_DOUBLE_EQ(body["options"]["temperature"].get<double>(), 0.1);
    EXPECT_EQ(body["options"]["num_ctx"], 16384);  // (2746 + 20000) / 2.6 * 1.15 + 512 ≈ 10572

    // A named model goes through unchanged; counts that are missing or null are 0.
    fake.answer(R"({"entities": []})", R"("prompt_eval_count": null, "eval_count": 12)");
    EXPECT_EQ(ollama::extract(U"короткий текст", "qwen3-8b").usage.dump(),
              R"({"prompt_tokens":0,"completion_tokens":12,"total_tokens":12})");
    fake.answer(R"({"entities": []})", "");
    EXPECT_EQ(ollama::extract(U"x", std::nullopt).usage.dump(),
              R"({"prompt_tokens":0,"completion_tokens":0,"total_tokens":0})");
    EXPECT_EQ(json::parse(fake.bodies[1])["model"], "qwen3-8b");
    // The estimate used above gives (2746 + 14) / 2.6 * 1.15 + 512 ≈ 1733 for this 14-character
    // text, yet 4096 is requested, so a short document does not shrink the context to its bare
    // need.
    EXPECT_EQ(json::parse(fake.bodies[1])["options"]["num_ctx"], 4096);
}

TEST_F(OllamaClient, FailuresSayOllama) {
    // For an HTTP error the message carries the status and then the text of the body's error
    // member, unescaped.
    fake.status = 404;
    fake.reply = R"({"error": "model \"qwen9:1b\" not found, try pulling it first"})";
    EXPECT_EQ(failure(U"x", "qwen9:1b"), R"(Ollama request failed: HTTP 404: model "qwen9:1b" not found, try pulling it first)");

    fake.status = 200;
    // Invalid JSON, no message member, and a message without content all count as failed requests,
    // and each must give a cause after the prefix.
    for (const char* reply : {"garbage", R"({"done": true})", R"({"message": {"role": "assistant"}})"}) {
        fake.reply = reply;
        const std::string msg = failure(U"x");
        EXPECT_EQ(msg.rfind("Ollama request failed: ", 0), 0u) << msg;
        EXPECT_GT(msg.size(), std::string("Ollama request failed: ").size());
    }

    // From here the envelope is sound and the model's own text is at fault, so the errors speak of
    // the returned content and not of the request.
    fake.answer("Извините, я не могу помочь");
    EXPECT_EQ(failure(U"x").rfind("Ollama returned non-JSON content: ", 0), 0u);
    fake.answer(R"({"persons": []})");
    EXPECT_EQ(failure(U"x"), R"(Ollama JSON has no 'entities' list: '{"persons": []}')");
}

TEST(OllamaClientNoServer, ConnectionRefused) {
    llm_test::EnvGuard env;
    env.set("OLLAMA_URL", "http://127.0.0.1:" + std::to_string(llm_test::unused_port()) + "/api/chat");
    const std::string msg = failure(U"x");
    EXPECT_EQ(msg.rfind("Ollama request failed: ", 0), 0u) << msg;
    EXPECT_NE(msg.find("connect"), std::string::npos) << msg;

    env.unset("OLLAMA_URL");
    // The address is looked up on each call, so unsetting the variable brings back the default
    // port without a restart.
    EXPECT_EQ(ollama::OLLAMA_URL(), "http://127.0.0.1:11434/api/chat");
}

TEST(HttpClient, SilentServerTimesOut) {
    auto srv = std::make_unique<httplib::Server>();
    srv->Post("/slow", [](const httplib::Request&, httplib::Response& res) {
        // The handler sleeps 2.5 seconds against a limit of 1 second, so the client gives up well
        // before an answer exists.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        res.set_content("{}", "application/json");
    });
    llm_test::RunningServer server(std::move(srv));
    http::PostRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/slow";
    req.timeout_seconds = 1;
    try {
        http::post(req);
        ADD_FAILURE() << "answered despite the time-out";
    } catch (const http::TransportError& e) {
        EXPECT_NE(std::string(e.what()).find("Timeout"), std::string::npos) << e.what();
    }
}

// "/api/extract" with engine "cloud" through the real GigaChat client and a fake service.
#include <gtest/gtest.h>

#include <set>

#include "app_test_util.h"
#include "core/demo_sample.h"
#include "core/llm/gigachat_client.h"
#include "llm_test_support.h"
#include "text/utf.h"

using namespace nimbrel;
using namespace nimbrel::testing;

namespace {

const char* KEY = "ZmFrZS1jbGllbnQ6ZmFrZS1zZWNyZXQ=";

// Stage one with one known finding, so that its part in the answer is visible.
std::vector<RawFinding> phone_only(std::u32string_view text) {
    const std::u32string phone = U"+7 (916) 123-45-67";
    std::vector<RawFinding> out;
    const size_t at = text.find(phone);
    if (at != std::u32string_view::npos) {
        RawFinding f;
        f.type = "contact";
        f.subtype = "phone";
        f.text = phone;
        f.role = "Контакт · телефон";
        f.confidence = 0.95;
        f.occurrences = {{at, at + phone.size()}};
        out.push_back(f);
    }
    return out;
}

class CloudExtraction : public ::testing::Test {
protected:
    void SetUp() override {
        gigachat::reset_token_cache();
        fake.configure(env, KEY);
    }
    void TearDown() override { gigachat::reset_token_cache(); }

    // Posts the text and returns the answer body and its session.
    std::pair<nlohmann::ordered_json, std::shared_ptr<ReviewSession>> extract(TestServer& srv, const std::string& text) {
        auto r = srv.post_json("/api/extract", {{"text", text}, {"engine", "cloud"}});
        EXPECT_TRUE(r);
        if (!r) return {};
        auto body = parse_body(r->body);
        EXPECT_TRUE(body.contains("session_id")) << r->body;
        return {body, srv.app->stores.session(body.value("session_id", ""))};
    }
    static std::set<std::string> texts(const nlohmann::ordered_json& body) {
        std::set<std::string> out;
        for (const auto& [id, e] : body["entities"].items()) out.insert(e["text"].get<std::string>());
        return out;
    }

    llm_test::EnvGuard env;
    llm_test::FakeGigaChat fake;
};

}  // namespace

TEST_F(CloudExtraction, FailingServiceFallsBackToDemoFindingsAndStageOne) {
    fake.chat_reply = [] { return llm_test::FakeGigaChat::Reply{500, R"({"message": "Internal Server Error"})"}; };
    TestServer srv(test_config(), [](App& app) { app.stage_one = phone_only; });
    const DemoSample& demo = demo_sample(test_config().data_dir);

    auto [body, session] = extract(srv, "\n" + u32_to_utf8(demo.text) + "\n\n");
    ASSERT_TRUE(session);
    // The canned findings and stage one; the offline recognizer stands in for the model and may add more.
    const auto found = texts(body);
    for (const char* t : {"Иванов Иван Иванович", "г. Москва, ул. Ленина, д. 10, кв. 25", "Петрова Анна Сергеевна",
                          "Смирнова Дмитрия Олеговича", "+7 (916) 123-45-67"})
        EXPECT_TRUE(found.count(t)) << t;
    EXPECT_TRUE(session->used_fallback);
    EXPECT_EQ(session->fallback_reason, "GigaChat completion failed: HTTP 500");
    EXPECT_TRUE(session->usage.empty());
    EXPECT_EQ(fake.chat_requests.size(), 1u);  // the service really was asked

    // Any other document gets no canned findings: stage one and the offline recognizer.
    auto [other, other_session] = extract(srv, "Позвонить по номеру +7 (916) 123-45-67 Иванову.");
    const auto other_found = texts(other);
    EXPECT_TRUE(other_found.count("+7 (916) 123-45-67"));
    EXPECT_FALSE(other_found.count("Иванов Иван Иванович"));
    EXPECT_EQ(other_session->fallback_reason, "GigaChat completion failed: HTTP 500");
}

TEST_F(CloudExtraction, AnsweringServiceSuppliesFindingsAndUsage) {
    fake.chat_reply = [] {
        return llm_test::FakeGigaChat::chat_answer(
            R"({"entities": [{"text": "Иванову", "type": "person", "role": "адресат", "confidence": 0.93}]})");
    };
    TestServer srv(test_config(), [](App& app) { app.stage_one = phone_only; });
    auto [body, session] = extract(srv, "Позвонить по номеру +7 (916) 123-45-67 Иванову.");
    ASSERT_TRUE(session);
    EXPECT_EQ(texts(body), (std::set<std::string>{"+7 (916) 123-45-67", "Иванову"}));
    EXPECT_FALSE(session->used_fallback);
    EXPECT_EQ(session->fallback_reason, "");
    EXPECT_EQ(session->usage.dump(), R"({"prompt_tokens":120,"completion_tokens":30,"total_tokens":150})");
}

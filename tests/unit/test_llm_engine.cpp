// Engine dispatch and the judge-model question against a model store built on disk.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "core/llm/embedded_llm_client.h"
#include "core/llm/engine.h"
#include "core/llm/gigachat_client.h"
#include "core/llm/local_llm_client.h"
#include "llm_test_support.h"
#include "settings/model_catalogue.h"

using namespace nimbrel;
namespace fs = std::filesystem;

namespace {

void touch(const fs::path& p, const std::string& content = "{}") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
}

// A home folder with its own model store and a fake Ollama that records the requested model.
class EngineDispatch : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("HOME", home.path().string());
        env.unset("HF_HOME");
        env.unset("HF_HUB_CACHE");
        auto srv = std::make_unique<httplib::Server>();
        srv->Post("/api/chat", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mu);
            ollama_models.push_back(nlohmann::json::parse(req.body)["model"]);
            res.set_content(R"({"message": {"content": "{\"entities\": [{\"text\": \"Иванов\", \"type\": \"person\"}]}"}})",
                            "application/json");
        });
        ollama = std::make_unique<llm_test::RunningServer>(std::move(srv));
        env.set("OLLAMA_URL", "http://127.0.0.1:" + std::to_string(ollama->port()) + "/api/chat");
    }

    fs::path hub() const { return home.path() / ".nimbrel" / "hf-cache" / "hub"; }

    // A hub-cache snapshot as the downloader leaves it: refs/main names the snapshot.
    void put_hub_model(const std::string& repo_folder, bool with_weights = true) {
        const fs::path base = hub() / repo_folder;
        touch(base / "refs" / "main", "0123abcd\n");
        touch(base / "snapshots" / "0123abcd" / "config.json");
        touch(base / "snapshots" / "0123abcd" / "tokenizer.json");
        if (with_weights) touch(base / "snapshots" / "0123abcd" / "model.safetensors", "weights");
    }
    void put_finetuned(bool with_weights) {
        const fs::path dir = home.path() / ".nimbrel" / "models" / "qwen3-1.7b-nimbrel";
        touch(dir / "config.json");
        if (with_weights) touch(dir / "model-00001-of-00002.safetensors", "weights");
    }

    llm_test::TempDir home;
    llm_test::EnvGuard env;
    std::mutex mu;
    std::vector<std::string> ollama_models;
    std::unique_ptr<llm_test::RunningServer> ollama;
};

}  // namespace

TEST_F(EngineDispatch, CatalogueReportsOnlyModelsReallyOnDisk) {
    namespace mc = model_catalogue;
    auto items = mc::list_models();
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].id, "qwen3-1.7b-nimbrel");
    for (const auto& it : items) EXPECT_FALSE(it.downloaded) << it.id;
    EXPECT_EQ(mc::default_model_id(), "qwen3-1.7b");
    EXPECT_TRUE(mc::is_known("qwen3-4b"));
    EXPECT_FALSE(mc::is_known("GigaChat-2-Pro"));
    EXPECT_FALSE(mc::is_known(std::nullopt));
    EXPECT_EQ(mc::label("qwen3-8b"), "Qwen3 8B");
    EXPECT_EQ(mc::label("llama"), "llama");
    EXPECT_THROW(mc::local_path("llama"), ModelManagerError);

    put_hub_model("models--mlx-community--Qwen3-8B-4bit");
    put_hub_model("models--mlx-community--Qwen3-4B-4bit", /*with_weights=*/false);
    EXPECT_EQ(mc::default_model_id(), "qwen3-8b");
    EXPECT_FALSE(mc::is_downloaded("qwen3-4b"));
    ASSERT_TRUE(mc::local_path("qwen3-8b"));
    EXPECT_EQ(mc::local_path("qwen3-8b")->filename(), "0123abcd");

    put_finetuned(/*with_weights=*/false);
    EXPECT_FALSE(mc::is_downloaded("qwen3-1.7b-nimbrel"));
    put_finetuned(/*with_weights=*/true);
    EXPECT_EQ(mc::default_model_id(), "qwen3-1.7b-nimbrel");

    // A ref that points outside the snapshots is not a model.
    touch(hub() / "models--mlx-community--Qwen3-1.7B-4bit" / "refs" / "main", "../../../models/qwen3-1.7b-nimbrel");
    EXPECT_FALSE(mc::is_downloaded("qwen3-1.7b"));

    // HF_HOME moves the hub cache.
    llm_test::TempDir other;
    env.set("HF_HOME", other.path().string());
    EXPECT_FALSE(mc::is_downloaded("qwen3-8b"));
}

TEST_F(EngineDispatch, LocalGoesToOllamaUnlessTheResolvedModelIsOnDisk) {
    // Nothing downloaded: Ollama with the caller's model, absent meaning its default.
    EXPECT_FALSE(embedded_model_for_judge(std::nullopt));
    auto r = engine::extract_entities(U"Иванов", "local", std::nullopt);
    ASSERT_EQ(r.entities.size(), 1u);
    EXPECT_EQ(r.usage["total_tokens"], 0);

    // A known model not on disk while another is: no judge, Ollama gets the name unchanged.
    put_hub_model("models--mlx-community--Qwen3-1.7B-4bit");
    EXPECT_FALSE(embedded_model_for_judge("qwen3-8b"));
    engine::extract_entities(U"Иванов", "local", "qwen3-8b");
    EXPECT_EQ(ollama_models, (std::vector<std::string>{"qwen2.5:3b", "qwen3-8b"}));

    // An unknown name means the default model, which is on disk: the embedded client runs
    // and tries to load the (empty) files.
    EXPECT_EQ(embedded_model_for_judge("GigaChat-2-Pro"), "qwen3-1.7b");
    EXPECT_EQ(embedded_model_for_judge(std::nullopt), "qwen3-1.7b");
    try {
        engine::extract_entities(U"Иванов", "local", "GigaChat-2-Pro");
        FAIL() << "the model files are empty";
    } catch (const EmbeddedLLMError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Не удалось загрузить модель: ", 0), 0u) << e.what();
    }
    EXPECT_EQ(ollama_models.size(), 2u);
}

TEST_F(EngineDispatch, CloudAndUnknownEngines) {
    env.unset("GIGACHAT_CREDENTIALS");
    gigachat::reset_token_cache();
    EXPECT_THROW(
        {
            try {
                engine::extract_entities(U"x", "cloud", std::nullopt);
            } catch (const GigaChatError& e) {
                EXPECT_STREQ(e.what(), "GIGACHAT_CREDENTIALS is not set");
                throw;
            }
        },
        GigaChatError);
    for (const char* name : {"none", "Cloud", ""}) {
        try {
            engine::extract_entities(U"x", name, std::nullopt);
            ADD_FAILURE() << name;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Unknown engine: ") + name);
        }
    }
}

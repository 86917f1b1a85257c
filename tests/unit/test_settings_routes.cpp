// The desktop settings routes in both builds: the hosted build refuses all but "/api/config";
// the desktop build saves the GigaChat key, answers the model catalogue and its first-run offer,
// stores the selection, streams model downloads and installs (against a fake hub and a fake
// adapter server), and answers the permission and hotkey-history routes.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/routes_settings.h"
#include "app_test_util.h"
#include "core/llm/gigachat_client.h"
#include "settings/history.h"
#include "fake_hub.h"
#include "llm_test_support.h"
#include "runtime_test_support.h"
#include "settings/credential_store.h"
#include "settings/finetune_installer.h"
#include "settings/local_settings.h"
#include "settings/model_catalogue.h"
#include "file_text.h"
#include "memory_credential_store.h"

using namespace nimbrel;
using nimbrel::testing::TestServer;
namespace fs = std::filesystem;
namespace mc = model_catalogue;

namespace {

using nimbrel::testing::read_file_text;

using MemoryStore = nimbrel::testing::MemoryCredentialStore;

// The lines of an NDJSON answer; every line must be one JSON object ended by a line feed.
std::vector<ojson> ndjson(const std::string& body) {
    // The final line feed ends the last line, so getline gives no empty extra one: "{..}\n" yields
    // one entry and an empty body yields none. A line that is not JSON makes parse throw, which
    // fails the test.
    std::vector<ojson> lines;
    EXPECT_TRUE(body.empty() || body.back() == '\n') << body;
    std::istringstream in(body);
    std::string line;
    while (std::getline(in, line)) {
        EXPECT_FALSE(line.empty());
        const ojson j = ojson::parse(line);
        EXPECT_TRUE(j.is_object()) << line;
        lines.push_back(j);
    }
    return lines;
}

// The size check matters as much as the two keys: it tells a progress line from the phase, done
// and detail lines, and the install test uses it to find where the base download's lines end.
bool is_megabytes(const ojson& j) { return j.size() == 2 && j.contains("downloaded_mb") && j.contains("total_mb"); }

// Builds the expected phase line; step counts from 1, so the last phase of an install has step
// equal to steps.
ojson phase(const char* name, int step, int steps) { return ojson{{"phase", name}, {"step", step}, {"steps", steps}}; }

class SettingsRoutes : public ::testing::Test {
public:
    // Runs once for the whole suite. The model is written first because the script is given its
    // folder as well as the output folder, and the fixed seeds make repeated runs use the same
    // inputs. Tests copy or read these files and must not change them, since later tests share
    // them.
    static void SetUpTestSuite() {
        files_ = new llm_test::TempDir();
        rt_test::write_model(files_->path() / "base", 57);
        rt_test::run(std::string(rt_test::PYTHON) + " " + rt_test::quote(rt_test::tool("tiny_lora.py")) + " " +
                     rt_test::quote((files_->path() / "base").string()) + " " +
                     rt_test::quote((files_->path() / "adapters").string()) + " --seed 5 --strength 0.5");
    }
    static void TearDownTestSuite() { delete files_; }

    // HOME points at a folder of this test, so settings, the model cache and installed models all
    // land in its .nimbrel. The other variables are cleared so that the settings of the machine
    // running the tests cannot redirect the cache or the downloads.
    void SetUp() override {
        env.set("HOME", home.path().string());
        env.unset("HF_HOME");
        env.unset("HF_HUB_CACHE");
        env.unset("HF_TOKEN");
        env.unset("NIMBREL_ADAPTERS_URL");
        env.set("HF_ENDPOINT", hub.url() + "/");
        // The backend is shared by the whole process, so the one replaced here is kept and put
        // back in TearDown.
        previous_store = credential_store::use_backend(store);
        for (const char* name : {"adapters.safetensors", "adapter_config.json"})
            served[name] = read_file_text(files_->path() / "adapters" / name);
        auto srv = std::make_unique<httplib::Server>();
        // Serves the adapter files from memory, which lets a test corrupt or remove one without
        // touching the suite's shared copies on disk.
        srv->Get(R"(/judge/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            // The handler runs on the server's own threads. Test bodies change served and
            // adapter_requests without this lock, which holds up only while no request is in
            // flight.
            std::lock_guard lock(mu);
            // Recorded before the lookup, so a request answered with 404 counts as well; the
            // failed install test relies on that count.
            adapter_requests.push_back(req.matches[1]);
            auto it = served.find(req.matches[1]);
            if (it == served.end()) {
                res.status = 404;
                return;
            }
            res.set_content(it->second, "application/octet-stream");
        });
        // Started last, once served is filled, so no request can find it half built.
        adapters = std::make_unique<llm_test::RunningServer>(std::move(srv));
    }
    // The token cache outlives a test too; a token left there would let the next test skip the
    // OAuth request that it counts.
    void TearDown() override {
        credential_store::use_backend(previous_store);
        gigachat::reset_token_cache();
    }

    // The installer's plan of this test: our adapter server with this test's digests, the free
    // space it is told, the catalogue's own download of the base model (from the fake hub).
    finetune::InstallPlan plan() {
        // Called for each plan the app asks for, so the port and the digests are worked out
        // afresh.
        finetune::InstallPlan p;
        p.adapters_url = "http://127.0.0.1:" + std::to_string(adapters->port()) + "/judge";
        std::lock_guard lock(mu);
        // Digests come from the files on disk, not from served. A test that flips a byte in served
        // therefore gets a download that no longer matches its digest.
        for (const auto& name : {"adapters.safetensors", "adapter_config.json"})
            p.files.push_back({name, hub_test::digest(EVP_sha256(), read_file_text(files_->path() / "adapters" / name))});
        // Reads free_gb when the installer asks, not when the plan is built, so a test can change
        // the figure while the server is running.
        p.free_gb = [this](const fs::path&) { return free_gb.load(); };
        // Goes through the ordinary catalogue download, which reaches the fake hub by way of
        // HF_ENDPOINT, so a base model fetched by an install ends up where the catalogue looks for
        // it.
        p.download_base = [](const mc::ProgressCallback& cb) { mc::download(cb, finetune::BASE_ID); };
        return p;
    }

    // The desktop flag is the one setting that differs between the two builds here. The plan
    // callback captures the fixture, so the server must not outlive it; the tests keep it in a
    // local variable, which is gone before the fixture is.
    std::unique_ptr<TestServer> start(bool desktop) {
        auto cfg = nimbrel::testing::test_config();
        cfg.is_desktop = desktop;
        return std::make_unique<TestServer>(cfg, [this](App& app) { app.finetune_plan = [this] { return plan(); }; });
    }

    // The tiny base model as the hub serves it.
    void hub_serves_base() {
        // The iterator does not enter subfolders, so this relies on the base model being a flat
        // folder of files.
        for (const auto& e : fs::directory_iterator(files_->path() / "base")) {
            const std::string name = e.path().filename().string();
            hub.files[name] = {read_file_text(e.path()), name == "model.safetensors"};
        }
    }
    // A catalogue model on disk, as a finished download leaves it.
    void put_hub_model(const std::string& repo) {
        // Follows the hub cache's folder naming: "mlx-community/Qwen3-4B-4bit" becomes
        // "models--mlx-community--Qwen3-4B-4bit". The repo must contain a slash; without one find
        // returns npos and replace throws.
        std::string folder = "models--" + repo;
        folder.replace(folder.find('/'), 1, "--");
        const fs::path dir = home.path() / ".nimbrel" / "hf-cache" / "hub" / folder;
        fs::create_directories(dir / "refs");
        // The copy below creates the last folder of its target but not the parents, so snapshots
        // has to exist first.
        fs::create_directories(dir / "snapshots");
        // The text in refs/main names the snapshot folder and must equal the folder name used in
        // the copy. The temporary stream closes at the end of the statement, so the text is on
        // disk before anyone reads it.
        std::ofstream(dir / "refs" / "main") << "0123abcd";
        fs::copy(files_->path() / "base", dir / "snapshots" / "0123abcd", fs::copy_options::recursive);
    }
    fs::path models_dir() const { return home.path() / ".nimbrel" / "models"; }
    // Installed fine-tuned models live in a plain folder named by their id, outside the hub cache.
    // The base model's files stand in for the fused ones, since the tests using this look at
    // presence and not at weights.
    void put_finetuned() {
        fs::create_directories(models_dir());
        fs::copy(files_->path() / "base", models_dir() / finetune::FINETUNED_ID, fs::copy_options::recursive);
    }
    // Reads the disk on each call, so it shows what a route actually saved and not a value held in
    // memory.
    ojson settings_file() const { return ojson::parse(read_file_text(home.path() / ".nimbrel" / "settings.json")); }

    static inline llm_test::TempDir* files_ = nullptr;
    llm_test::TempDir home;
    llm_test::EnvGuard env;
    hub_test::FakeHub hub;
    std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
    std::shared_ptr<credential_store::Backend> previous_store;
    std::mutex mu;
    std::map<std::string, std::string> served;
    std::vector<std::string> adapter_requests;
    // Declared after mu, served and adapter_requests, so it is destroyed before them. The handler
    // uses all three through this; moving the member up would let them go first.
    std::unique_ptr<llm_test::RunningServer> adapters;
    // Atomic because the installer reads it from the server's side while the test thread sets it.
    // The default of 50 is ample next to the 3 GB an install asks for.
    std::atomic<double> free_gb{50.0};
};

}  // namespace

TEST_F(SettingsRoutes, HostedBuildRefusesEverythingButTheConfig) {
    // A key that belongs to the server itself: it makes the config answer report a configured key,
    // and the check at the end shows that the refused key route did not overwrite it.
    env.set("GIGACHAT_CREDENTIALS", "server-key");
    auto srv = start(false);
    auto cfg = srv->get("/api/config");
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->status, 200);
    EXPECT_EQ(cfg->body, R"({"desktop":false,"gigachat_key_configured":true})");

    // A null body marks a GET; an empty string is still a POST, with nothing in it.
    struct Route {
        const char* method;
        const char* path;
        const char* body;
    };
    // The list includes an unknown model id and an unknown pane, which the desktop build answers
    // with 400. Getting 403 for them shows that the build is checked before the values are.
    const Route routes[] = {
        {"POST", "/api/settings/gigachat-key", R"({"credentials": "my-own-key"})"},
        {"GET", "/api/local-model", nullptr},
        {"POST", "/api/local-model/onboarding/dismiss", "{}"},
        {"POST", "/api/settings/local-model", R"({"model_id": "qwen3-4b"})"},
        {"POST", "/api/settings/local-model", R"({"model_id": "no-such-model"})"},
        {"POST", "/api/local-model/download", ""},
        {"POST", "/api/local-model/download", R"({"model_id": "no-such-model"})"},
        {"GET", "/api/permissions", nullptr},
        {"POST", "/api/permissions/request", "{}"},
        {"POST", "/api/permissions/open", R"({"pane": "camera"})"},
        {"POST", "/api/permissions/relaunch", "{}"},
        {"GET", "/api/clipboard-history", nullptr},
    };
    for (const auto& r : routes) {
        SCOPED_TRACE(std::string(r.method) + " " + r.path + " " + (r.body ? r.body : ""));
        auto res = r.body ? srv->post_raw(r.path, r.body) : srv->get(r.path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 403);
        EXPECT_EQ(res->body, R"({"detail":"Доступно только в десктоп-версии"})");
    }
    // Only a body that is not JSON is refused before the desktop check.
    auto bad = srv->post_raw("/api/settings/gigachat-key", "{not json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 422);
    // Nothing reached the server's own key, settings or downloads.
    EXPECT_STREQ(std::getenv("GIGACHAT_CREDENTIALS"), "server-key");
    // The whole folder must be missing, so not even an empty settings file or cache folder was
    // made on the way to a refusal.
    EXPECT_FALSE(fs::exists(home.path() / ".nimbrel"));
    EXPECT_EQ(hub.count("GET"), 0u);
}

TEST_F(SettingsRoutes, GigaChatKeyIsCleanedTakesEffectAtOnceAndIsStored) {
    llm_test::FakeGigaChat giga;
    giga.configure(env, "old-key");
    auto srv = start(true);
    EXPECT_EQ(srv->get("/api/config")->body, R"({"desktop":true,"gigachat_key_configured":true})");
    gigachat::extract(U"Истец Иванов Иван Иванович", std::nullopt);
    ASSERT_EQ(giga.oauth_requests.size(), 1u);  // a token for the old key is cached now

    const std::string key = "c2VjcmV0LWNsaWVudDpuZXcta2V5";
    // A scope of nullopt leaves the field out of the request, while an empty string sends it
    // empty; both must end as GIGACHAT_API_PERS.
    struct Case {
        std::string pasted;
        std::optional<std::string> scope;
        std::string stored_scope;
    };
    // The shapes people paste: a whole assignment with spaces, double quotes and a line break
    // after the tenth character of the key; a lower-case name with single quotes; and a bare key
    // among blanks. All three must reduce to the same key, so the line break inside is removed and
    // not just the outer blanks.
    const Case cases[] = {
        {"GIGACHAT_CREDENTIALS = \"" + key.substr(0, 10) + "\n" + key.substr(10) + "\"\n", "GIGACHAT_API_CORP",
         "GIGACHAT_API_CORP"},
        {"gigachat_credentials='" + key + "'", std::nullopt, "GIGACHAT_API_PERS"},
        {"  " + key + "\t", "", "GIGACHAT_API_PERS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pasted);
        ojson body{{"credentials", c.pasted}};
        if (c.scope) body["scope"] = *c.scope;
        auto res = srv->post_json("/api/settings/gigachat-key", body);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body, R"({"ok":true})");
        // The server runs inside the test process, so getenv sees the change the route made.
        EXPECT_EQ(std::string(std::getenv("GIGACHAT_CREDENTIALS")), key);
        EXPECT_EQ(std::string(std::getenv("GIGACHAT_SCOPE")), c.stored_scope);
        // The two halves are stored apart: the key goes to the credential store and the scope to
        // settings.json.
        EXPECT_EQ(store->entries[local_settings::CREDENTIALS_KEY], key);
        EXPECT_EQ(settings_file()[local_settings::SCOPE_KEY], c.stored_scope);
        EXPECT_FALSE(settings_file().contains(local_settings::CREDENTIALS_KEY)) << "the key never sits in the file";
    }
    // The next cloud request fetches a token with the new key.
    EXPECT_FALSE(gigachat::token_cache_state().token);
    gigachat::extract(U"Истец Иванов Иван Иванович", std::nullopt);
    // Request 0 belongs to the old key. Exactly two in all means that the three saves dropped the
    // cached token without fetching one themselves, and that the new token was fetched on first
    // use.
    ASSERT_EQ(giga.oauth_requests.size(), 2u);
    EXPECT_EQ(giga.oauth_requests[1].get_header_value("Authorization"), "Basic " + key);

    // The third value has characters in it but is empty once the name and quotes are stripped, so
    // the check for an empty key has to come after the cleaning.
    for (const char* blank : {"", "   \n\t", "GIGACHAT_CREDENTIALS=\"\""}) {
        auto res = srv->post_json("/api/settings/gigachat-key", {{"credentials", blank}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
        EXPECT_EQ(res->body, R"({"detail":"Пустой ключ"})");
    }
    // Refused input leaves the key saved before it in use.
    EXPECT_EQ(std::string(std::getenv("GIGACHAT_CREDENTIALS")), key);
    // A missing field is a malformed request (422), unlike a field that is present but blank
    // (400).
    auto missing = srv->post_json("/api/settings/gigachat-key", {{"scope", "GIGACHAT_API_PERS"}});
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 422);
}

TEST_F(SettingsRoutes, KeyWorksForThisRunWhenTheStoreIsUnreachableAndIsNeverEchoedOrLogged) {
    llm_test::FakeGigaChat giga;
    giga.configure(env, "old-key");
    // The store fails from before the server starts, so the route meets the failure on its first
    // attempt to save.
    store->reachable = false;
    auto srv = start(true);
    const std::string key = "dW5yZWFjaGFibGUtc3RvcmUta2V5";
    // Set up before the request so that whatever the route logs is caught; the checks below look
    // for the failure message and for the absence of the key.
    llm_test::LogCapture log;
    auto res = srv->post_json("/api/settings/gigachat-key", {{"credentials", key}});
    ASSERT_TRUE(res);
    // An error status although the key works: the user has to learn that it will be gone after a
    // restart.
    EXPECT_EQ(res->status, 503);
    const std::string detail = ojson::parse(res->body)["detail"];
    // rfind with position 0 tests for a prefix: it returns 0 if the text starts with the phrase
    // and npos otherwise.
    EXPECT_EQ(detail.rfind("Ключ GigaChat не сохранён: Системное хранилище паролей недоступно", 0), 0u) << detail;
    EXPECT_NE(detail.find("до закрытия приложения"), std::string::npos) << detail;
    EXPECT_EQ(res->body.find(key), std::string::npos);
    EXPECT_EQ(log.text().find(key), std::string::npos);
    EXPECT_NE(log.text().find("Ключ GigaChat не сохранён"), std::string::npos);
    // The running process uses it all the same.
    EXPECT_EQ(std::string(std::getenv("GIGACHAT_CREDENTIALS")), key);
    gigachat::extract(U"Истец Иванов Иван Иванович", std::nullopt);
    // The fixture clears the token cache after each test, so this is the first token of the test
    // and must already carry the new key.
    ASSERT_EQ(giga.oauth_requests.size(), 1u);
    EXPECT_EQ(giga.oauth_requests[0].get_header_value("Authorization"), "Basic " + key);
}

TEST_F(SettingsRoutes, CatalogueFirstRunOfferAndSelection) {
    auto srv = start(true);
    // The arrange functions take the fixture as a parameter because the table's lambdas capture
    // nothing.
    struct Case {
        const char* name;
        std::function<void(SettingsRoutes&)> arrange;
        bool onboarding;
        const char* default_id;
    };
    // Having just the 1.7B base model does not end the offer, since the fine-tuned model can still
    // be built on it. The 4B model or the fine-tuned one does end it, and whichever is there
    // becomes the default.
    const Case cases[] = {
        {"nothing on disk", [](SettingsRoutes&) {}, true, "qwen3-1.7b"},
        {"base 1.7B only", [](SettingsRoutes& t) { t.put_hub_model("mlx-community/Qwen3-1.7B-4bit"); }, true,
         "qwen3-1.7b"},
        {"4B downloaded", [](SettingsRoutes& t) { t.put_hub_model("mlx-community/Qwen3-4B-4bit"); }, false,
         "qwen3-4b"},
        {"fine-tuned installed", [](SettingsRoutes& t) { t.put_finetuned(); }, false, "qwen3-1.7b-nimbrel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One server answers all four cases, so the catalogue has to look at the disk on each
        // request and not remember what it found at startup.
        c.arrange(*this);
        auto res = srv->get("/api/local-model");
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200);
        const ojson j = ojson::parse(res->body);
        EXPECT_EQ(j["onboarding"], c.onboarding);
        EXPECT_EQ(j["default"], c.default_id);
        EXPECT_EQ(j["selected"], c.default_id);
        ASSERT_EQ(j["models"].size(), 4u);
        EXPECT_EQ(j["models"][0]["id"], "qwen3-1.7b-nimbrel");
        for (const auto& m : j["models"]) {
            std::vector<std::string> keys;
            for (const auto& [k, v] : m.items()) keys.push_back(k);
            // Compares the key order as well as the names, so a renamed, added or moved field
            // fails here.
            EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "description", "size_gb", "downloaded"}));
            // The library is asked directly under the same HOME, so the route and the catalogue
            // must agree on each model.
            EXPECT_EQ(m["downloaded"].get<bool>(), mc::is_downloaded(m["id"].get<std::string>()));
        }
        // Empties the disk for the next case; otherwise the 4B model would still be there when the
        // fine-tuned one is tried.
        fs::remove_all(home.path() / ".nimbrel");
    }

    // Postponing the offer ends it for good.
    put_hub_model("mlx-community/Qwen3-1.7B-4bit");
    // Confirms that the offer stands with this disk state, so its disappearance below can come
    // only from the dismissal.
    EXPECT_TRUE(ojson::parse(srv->get("/api/local-model")->body)["onboarding"].get<bool>());
    auto dismissed = srv->post_raw("/api/local-model/onboarding/dismiss", "");
    ASSERT_TRUE(dismissed);
    EXPECT_EQ(dismissed->body, R"({"ok":true})");
    EXPECT_EQ(settings_file()[MODEL_ONBOARDING_KEY], true);
    EXPECT_FALSE(ojson::parse(srv->get("/api/local-model")->body)["onboarding"].get<bool>());

    // Selection: any catalogue id, downloaded or not; anything else is refused.
    auto sel = srv->post_json("/api/settings/local-model", {{"model_id", "qwen3-8b"}});
    ASSERT_TRUE(sel);
    EXPECT_EQ(sel->body, R"({"ok":true})");
    EXPECT_EQ(local_settings::get_local_model(), "qwen3-8b");
    EXPECT_EQ(ojson::parse(srv->get("/api/local-model")->body)["selected"], "qwen3-8b");
    auto unknown = srv->post_json("/api/settings/local-model", {{"model_id", "qwen3-70b"}});
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 400);
    EXPECT_EQ(unknown->body, R"({"detail":"Неизвестная модель: qwen3-70b"})");
    // The refused id must not replace the earlier choice.
    EXPECT_EQ(local_settings::get_local_model(), "qwen3-8b");
    auto missing = srv->post_json("/api/settings/local-model", ojson::object());
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 422);
    // A stored id that the catalogue does not know is answered as the default.
    local_settings::update({{local_settings::LOCAL_MODEL_KEY, "qwen2-0.5b"}});
    // The stored id has replaced qwen3-8b, so neither may come back. With just the 1.7B base model
    // on disk the default is qwen3-1.7b.
    EXPECT_EQ(ojson::parse(srv->get("/api/local-model")->body)["selected"], "qwen3-1.7b");
}

TEST_F(SettingsRoutes, BaseModelDownloadStreamsMegabytesThenDone) {
    // 2.5 MB in all: the closing progress line rounds the tie to the even 2.
    hub.files["config.json"] = {R"({"model_type": "qwen3"})"};
    hub.files["tokenizer.json"] = {R"({"version": "1.0"})"};
    // Fills up to exactly 2,500,000 bytes over the three files that are fetched. README.md is left
    // out of the sum because it must not count towards the total.
    const size_t rest = 2500000 - hub.files["config.json"].content.size() - hub.files["tokenizer.json"].content.size();
    hub.files["model.safetensors"] = {hub_test::random_bytes(rest, 7), true, 2500};
    hub.files["README.md"] = {"# not fetched"};
    auto srv = start(true);
    auto res = srv->post_raw("/api/local-model/download", "");  // no body: the default model
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/x-ndjson");
    const auto lines = ndjson(res->body);
    // At the least, the closing progress line and the done line.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), (ojson{{"done", true}}));
    EXPECT_EQ(lines[lines.size() - 2], (ojson{{"downloaded_mb", 2}, {"total_mb", 2}}));
    // Starting at -1 lets the first line report 0. Equal neighbours are allowed, because whole
    // megabytes repeat while a download moves on by less than one; going back is not.
    long long last = -1;
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        ASSERT_TRUE(is_megabytes(lines[i])) << lines[i].dump();
        EXPECT_EQ(lines[i]["total_mb"], 2);
        EXPECT_GE(lines[i]["downloaded_mb"].get<long long>(), last);
        last = lines[i]["downloaded_mb"];
    }
    EXPECT_TRUE(mc::is_downloaded("qwen3-1.7b"));
    EXPECT_EQ(hub.count("/resolve/"), 3u);  // three files, nothing else
    EXPECT_FALSE(local_settings::get_local_model()) << "a base download leaves the selection alone";

    // An unknown id is refused before any stream starts; so is a null id.
    auto unknown = srv->post_json("/api/local-model/download", {{"model_id", "qwen3-70b"}});
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 400);
    EXPECT_EQ(unknown->body, R"({"detail":"Неизвестная модель: qwen3-70b"})");
    // A null id is not the same as no body: the empty body above picked the default model, null is
    // refused.
    auto null_id = srv->post_json("/api/local-model/download", {{"model_id", nullptr}});
    ASSERT_TRUE(null_id);
    EXPECT_EQ(null_id->status, 422);

    // A failing hub: the stream still answers 200 and its last line carries the message.
    hub.listing_status = 500;
    // Asks for the 4B model because the 1.7B one is on disk by now, so this download has to turn
    // to the failing hub.
    auto failed = srv->post_json("/api/local-model/download", {{"model_id", "qwen3-4b"}});
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 200);
    const auto fl = ndjson(failed->body);
    // The listing fails before any size is known, so no progress line comes before the message.
    ASSERT_EQ(fl.size(), 1u);
    EXPECT_EQ(fl[0]["detail"].get<std::string>().rfind("Не удалось получить информацию о модели: ", 0), 0u)
        << fl[0].dump();
}

TEST_F(SettingsRoutes, DownloadGoesOnWhenThePageLeaves) {
    hub_serves_base();
    // Slows the weights, the last thing needed for a complete model, so that the client can leave
    // before the download is over.
    hub.files["model.safetensors"].slow_ms = 2000;
    auto srv = start(true);
    auto client = srv->client();
    // Built by hand because the receiver is what allows the client to break off in the middle of
    // an answer.
    httplib::Request req;
    req.method = "POST";
    req.path = "/api/local-model/download";
    req.body = R"({"model_id": "qwen3-4b"})";
    req.set_header("Content-Type", "application/json");
    size_t received = 0;
    req.content_receiver = [&](const char*, size_t n, uint64_t, uint64_t) {
        received += n;
        // Returning false makes httplib cancel the request, which is why send gives no result
        // below. The byte count then shows that the stream had started and that the request did
        // not simply fail.
        return false;  // the page is closed after the first line
    };
    auto res = client.send(req);
    EXPECT_FALSE(res);
    EXPECT_GT(received, 0u);
    // With the connection gone nothing reports the end of the download, so the test polls the
    // disk. The limit keeps a lost download from hanging the run, and the check after the loop
    // decides the outcome. srv stays alive throughout.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!mc::is_downloaded("qwen3-4b") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(mc::is_downloaded("qwen3-4b"));
}

TEST_F(SettingsRoutes, FineTunedInstallStreamsPhasesAndSelectsTheModel) {
    hub_serves_base();
    auto srv = start(true);

    // Without the base model: it is fetched first, with megabyte lines, then adapters and fuse.
    auto res = srv->post_json("/api/local-model/download", {{"model_id", "qwen3-1.7b-nimbrel"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    auto lines = ndjson(res->body);
    // The shortest possible run: base, one megabyte line, adapters, fuse and done.
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines.front(), phase("base", 1, 3));
    // Index 0 is the base phase, so the scan starts at 1 and stops at the first line that is not
    // progress. With two megabyte lines, i ends at 3 and the stream must have 3 + 3 = 6 lines.
    size_t i = 1;
    while (i < lines.size() && is_megabytes(lines[i])) ++i;
    EXPECT_GE(i, 2u) << "the base model's download reports its megabytes";
    // The download's last line has to report the full size before the next phase begins.
    EXPECT_EQ(lines[i - 1]["downloaded_mb"], lines[i - 1]["total_mb"]);
    ASSERT_EQ(lines.size(), i + 3) << res->body;
    EXPECT_EQ(lines[i], phase("adapters", 2, 3));
    EXPECT_EQ(lines[i + 1], phase("fuse", 3, 3));
    EXPECT_EQ(lines[i + 2], (ojson{{"done", true}, {"selected", "qwen3-1.7b-nimbrel"}}));
    EXPECT_TRUE(mc::is_downloaded("qwen3-1.7b-nimbrel"));
    EXPECT_EQ(local_settings::get_local_model(), "qwen3-1.7b-nimbrel");
    // The working folder must be gone once the model stands under its final name.
    EXPECT_FALSE(fs::exists(models_dir() / ".qwen3-1.7b-nimbrel.partial"));

    // Installed already: only the closing line, and it is the selection again.
    local_settings::update({{local_settings::LOCAL_MODEL_KEY, "qwen3-4b"}});
    // Forgets the first install's requests so that the check for none below speaks of the second
    // call alone.
    adapter_requests.clear();
    res = srv->post_json("/api/local-model/download", {{"model_id", "qwen3-1.7b-nimbrel"}});
    ASSERT_TRUE(res);
    // Compares the raw text, so field order, spacing and the closing line feed are fixed here too.
    EXPECT_EQ(res->body, "{\"done\":true,\"selected\":\"qwen3-1.7b-nimbrel\"}\n");
    EXPECT_EQ(local_settings::get_local_model(), "qwen3-1.7b-nimbrel");
    EXPECT_TRUE(adapter_requests.empty());

    // With the base model on disk: two steps.
    fs::remove_all(models_dir() / finetune::FINETUNED_ID);
    // Counted before the third install; an equal count afterwards shows that the base model on
    // disk was used and the hub was not asked at all.
    const size_t hub_requests = hub.count("GET");
    res = srv->post_json("/api/local-model/download", {{"model_id", "qwen3-1.7b-nimbrel"}});
    ASSERT_TRUE(res);
    // The base phase is absent, not skipped: adapters becomes step 1 and the total drops to 2.
    EXPECT_EQ(ndjson(res->body), (std::vector<ojson>{phase("adapters", 1, 2), phase("fuse", 2, 2),
                                                     {{"done", true}, {"selected", "qwen3-1.7b-nimbrel"}}}));
    EXPECT_EQ(hub.count("GET"), hub_requests);
    EXPECT_TRUE(mc::is_downloaded("qwen3-1.7b-nimbrel"));
}

TEST_F(SettingsRoutes, FailedInstallEndsTheStreamWithItsMessage) {
    // lines is the complete expected stream, and adapter_requests tells how far the install got
    // before it failed.
    struct Case {
        const char* name;
        std::function<void(SettingsRoutes&)> arrange;
        std::vector<ojson> lines;
        size_t adapter_requests;
    };
    // The counts follow the install's order. A bad digest in the first file stops it after 1
    // request, a missing second file after 2. Too little space is found before anything is
    // fetched, so there are 0 requests and not even a phase line.
    const Case cases[] = {
        {"digest mismatch", [](SettingsRoutes& t) { t.served["adapters.safetensors"][64] ^= 1; },
         {phase("adapters", 1, 2),
          {{"detail", "Файл дообучения adapters.safetensors не прошёл проверку контрольной суммы: скачивание "
                      "повреждено или файл подменён."}}},
         1},
        {"404 for the config", [](SettingsRoutes& t) { t.served.erase("adapter_config.json"); },
         {phase("adapters", 1, 2),
          {{"detail", "Не удалось скачать файл дообучения (adapter_config.json): HTTP 404"}}},
         2},
        {"2.5 GB free", [](SettingsRoutes& t) { t.free_gb = 2.5; },
         {{{"detail", "Не хватает места на диске: нужно около 3 ГБ, свободно 2.5 ГБ."}}},
         0},
    };
    // With the base model in place the steps number 2 and the hub is not needed, so each failure
    // comes from the adapters or the disk space.
    put_hub_model("mlx-community/Qwen3-1.7B-4bit");
    auto srv = start(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange(*this);
        adapter_requests.clear();
        // A new capture for each case, so the log line must come from this failure and not from an
        // earlier one.
        llm_test::LogCapture log;
        auto res = srv->post_json("/api/local-model/download", {{"model_id", "qwen3-1.7b-nimbrel"}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(ndjson(res->body), c.lines);
        EXPECT_EQ(adapter_requests.size(), c.adapter_requests);
        EXPECT_NE(log.text().find("Скачивание локальной модели упало"), std::string::npos);
        // A failure leaves neither the working folder nor a model under the final name, so the
        // catalogue cannot take a broken install for a finished one, and the selection stays
        // unset.
        EXPECT_FALSE(fs::exists(models_dir() / ".qwen3-1.7b-nimbrel.partial"));
        EXPECT_FALSE(fs::exists(models_dir() / finetune::FINETUNED_ID));
        EXPECT_FALSE(local_settings::get_local_model());
        // Back to a good server for the next case.
        for (const char* name : {"adapters.safetensors", "adapter_config.json"})
            served[name] = read_file_text(files_->path() / "adapters" / name);
        // The loop above puts back both files, including an erased one, as operator[] creates the
        // entry anew. Free space is separate state and needs its own reset.
        free_gb = 50.0;
    }
    EXPECT_EQ(hub.count("GET"), 0u) << "the base model was on disk";
}

TEST_F(SettingsRoutes, PermissionsAndHotkeyHistory) {
    auto srv = start(true);
    // The answer where the system has no such permissions: supported is false, yet all of them
    // read as granted, so the page has nothing to ask for.
    const std::string status = R"({"supported":false,"accessibility":true,"input_monitoring":true,"granted":true,"restart_needed":false})";
    EXPECT_EQ(srv->get("/api/permissions")->body, status);
    // A request answers with the same status object, so the page can refresh itself from either
    // route.
    EXPECT_EQ(srv->post_raw("/api/permissions/request", "")->body, status);
    EXPECT_EQ(srv->post_raw("/api/permissions/relaunch", "{}")->body, R"({"ok":false})");
    // A known pane that cannot be opened here is no error: status 200 with ok false. An unknown
    // name gives 400 and a missing one 422.
    auto open = srv->post_json("/api/permissions/open", {{"pane", "accessibility"}});
    ASSERT_TRUE(open);
    EXPECT_EQ(open->status, 200);
    EXPECT_EQ(open->body, R"({"ok":false})");
    auto unknown = srv->post_json("/api/permissions/open", {{"pane", "camera"}});
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 400);
    EXPECT_EQ(unknown->body, R"({"detail":"Неизвестный раздел: camera"})");
    EXPECT_EQ(srv->post_json("/api/permissions/open", ojson::object())->status, 422);

    EXPECT_EQ(srv->get("/api/clipboard-history")->body, R"({"items":[]})");
    // Written through the library, not a route; the server reads the same history under this
    // test's HOME. The second record leaves out the counts by type, which are optional.
    clipboard_history::record("fast", "masked", {{"person", 2}, {"contact", 1}});
    clipboard_history::record("thorough", "none_found");
    const ojson items = ojson::parse(srv->get("/api/clipboard-history")->body)["items"];
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items, clipboard_history::load());
    // Newest first: the record written last is item 0, the masked one moves to item 1.
    EXPECT_EQ(items[0]["mode"], "thorough");
    EXPECT_EQ(items[1]["outcome"], "masked");
    EXPECT_EQ(items[1]["by_type"], (ojson{{"person", 2}, {"contact", 1}}));
}

TEST(DownloadStream, MegabytesRoundHalfToEven) {
    struct Case {
        std::uint64_t bytes;
        long long mb;
    };
    // A megabyte is 1,000,000 bytes here. Ties go to the even number: 0.5 gives 0, 1.5 gives 2 and
    // 2.5 gives 2, while one byte more than 2.5 gives 3.
    for (const auto& c : {Case{0, 0}, Case{499999, 0}, Case{500000, 0}, Case{1500000, 2}, Case{2500000, 2},
                          Case{2500001, 3}, Case{1000000000, 1000}})
        EXPECT_EQ(megabytes_record(c.bytes, c.bytes), (ojson{{"downloaded_mb", c.mb}, {"total_mb", c.mb}})) << c.bytes;

    // Lines posted after the closing one never reach the reader.
    DownloadLines lines;
    // One line before the closing one and one after it; the reader must get the first two, in
    // order, and then be told that there are no more. Each comes with its line feed, ready to be
    // sent as it is.
    lines.post({{"downloaded_mb", 1}, {"total_mb", 2}});
    lines.finish({{"done", true}});
    lines.post({{"downloaded_mb", 2}, {"total_mb", 2}});
    std::string line;
    std::vector<std::string> got;
    while (lines.next(line, std::chrono::milliseconds(10))) got.push_back(line);
    EXPECT_EQ(got, (std::vector<std::string>{"{\"downloaded_mb\":1,\"total_mb\":2}\n", "{\"done\":true}\n"}));
}

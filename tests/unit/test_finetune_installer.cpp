// The fine-tuned judge installer against a fake adapter server on 127.0.0.1 and a random base
// model in a temporary hub cache: phases, digests, failures that leave nothing behind, and
// the installed folder loading in the runtime.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/sha.h>

#include <fstream>
#include <future>
#include <sstream>

#include "core/llm/embedded_llm_client.h"
#include "llm_test_support.h"
#include "runtime/generate.h"
#include "runtime/model.h"
#include "runtime/tokenizer.h"
#include "runtime_test_support.h"
#include "settings/finetune_installer.h"
#include "file_text.h"

namespace fs = std::filesystem;
using namespace nimbrel;
using namespace nimbrel::finetune;

namespace {

using nimbrel::testing::read_file_text;

// Gives the digest as 64 lower-case hex characters, high half of each byte first, so a byte 0xAF
// becomes "af". The plan's digests are built with it, and the last test asks the same form of the
// built-in ones.
std::string sha256_hex(const std::string& data) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
    static const char* d = "0123456789abcdef";
    std::string s;
    for (unsigned char c : md) s += {d[c >> 4], d[c & 15]};
    return s;
}

class Installer : public ::testing::Test {
public:  // the failure table arranges cases through these
    static void SetUpTestSuite() {
        // Built once for the suite and only read afterwards. Tests copy the base out of it and
        // load the adapter files into memory, so whatever a test spoils stays in its own home or
        // in served.
        files_ = new llm_test::TempDir();
        rt_test::write_model(files_->path() / "base", 101);
        rt_test::run(std::string(rt_test::PYTHON) + " " + rt_test::quote(rt_test::tool("tiny_lora.py")) + " " +
                     rt_test::quote((files_->path() / "base").string()) + " " +
                     rt_test::quote((files_->path() / "adapters").string()) + " --seed 3 --strength 0.5");
    }
    static void TearDownTestSuite() { delete files_; }

    void SetUp() override { prepare(); }
    // A fresh home, server and plan (also between the cases of one test).
    void prepare() {
        // The server's handler reads served and appends to requests through this, so the old
        // server has to go before either is cleared.
        server.reset();
        home_ = std::make_unique<llm_test::TempDir>();
        served.clear();
        requests.clear();
        plan = InstallPlan{};
        free_space = 50.0;
        probed.clear();
        base_downloads = 0;
        base_writes = true;
        base_error.reset();
        // The install folder is looked for under HOME and the base model under the hub cache, so
        // both must point into the new home before anything asks for a path.
        env.set("HOME", home().string());
        env.set("HF_HUB_CACHE", (home() / "hub").string());
        // The embedded client's cache outlives a single test, so a model loaded earlier would
        // otherwise still be held here.
        embedded::clear_cache();
        for (const char* name : {"adapters.safetensors", "adapter_config.json"})
            served[name] = read_file_text(files_->path() / "adapters" / name);
        auto srv = std::make_unique<httplib::Server>();
        // Whatever follows /judge/ is the key into served. The name is recorded before the lookup,
        // so a request answered with 404 counts as made too.
        srv->Get(R"(/judge/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            const std::string name = req.matches[1];
            {
                std::lock_guard lock(mu);
                requests.push_back(name);
            }
            // Read without the lock: tests change served only before they start an install or a
            // download.
            auto it = served.find(name);
            if (it == served.end()) {
                res.status = 404;
                return;
            }
            res.set_content(it->second, "application/octet-stream");
        });
        server = std::make_unique<llm_test::RunningServer>(std::move(srv));
        // The port is known only once the server exists, so the address is put together after it.
        plan.adapters_url = "http://127.0.0.1:" + std::to_string(server->port()) + "/judge";
        // As the settings route does: the installer tells the embedded client's cache.
        plan.installed = [](const std::string& id) { embedded::forget_loaded_model(id); };
        // Digests are taken from the bytes as served now. A test that changes served later gets a
        // mismatch unless it recomputes the digest as well. The order matters: files[0] is the
        // weights and files[1] the config, and the failure table relies on these indexes.
        for (const char* name : {"adapters.safetensors", "adapter_config.json"})
            plan.files.push_back({name, sha256_hex(served[name])});
        // The value is read at the time of the call, so a case can lower free_space after
        // prepare() has run. The folders asked about are kept in order.
        plan.free_gb = [this](const fs::path& dir) {
            probed.push_back(dir);
            return free_space;
        };
        // Stands in for the real download with three outcomes, chosen when it is called: it throws
        // base_error if that is set, returns with nothing on disk if base_writes is false, or else
        // places the base and reports 10 of 20, then 20 of 20.
        plan.download_base = [this](const model_catalogue::ProgressCallback& cb) {
            ++base_downloads;
            if (base_error) throw ModelManagerError(*base_error);
            if (!base_writes) return;
            put_base();
            if (cb) cb(10, 20);
            if (cb) cb(20, 20);
        };
    }
    void TearDown() override { embedded::clear_cache(); }

    fs::path home() const { return home_->path(); }
    fs::path models() const { return home() / ".nimbrel" / "models"; }
    fs::path work() const { return models() / ".qwen3-1.7b-nimbrel.partial"; }
    fs::path final_dir() const { return models() / "qwen3-1.7b-nimbrel"; }
    // Lays the base out as the hub cache does: refs/main holds a commit name, and the snapshot
    // folder must bear that same name to be found. Call it at most once after each prepare(),
    // because the copy does not overwrite and throws on files that already exist.
    void put_base() {
        const fs::path repo = home() / "hub" / "models--mlx-community--Qwen3-1.7B-4bit";
        fs::create_directories(repo / "refs");
        fs::create_directories(repo / "snapshots");
        std::ofstream(repo / "refs" / "main") << "0123abcd";
        fs::copy(files_->path() / "base", repo / "snapshots" / "0123abcd", fs::copy_options::recursive);
    }
    // Runs the installer with the current plan. Phases are collected as name, step and total,
    // progress as the two numbers passed on from the base download; a null pointer drops them.
    fs::path run_install(std::vector<std::tuple<std::string, int, int>>* phases = nullptr,
                         std::vector<std::pair<uint64_t, uint64_t>>* progress = nullptr) {
        return install_with(
            plan,
            [&](uint64_t a, uint64_t b) {
                if (progress) progress->emplace_back(a, b);
            },
            [&](const std::string& p, int s, int n) {
                if (phases) phases->emplace_back(p, s, n);
            });
    }

    static inline llm_test::TempDir* files_ = nullptr;
    std::unique_ptr<llm_test::TempDir> home_;
    llm_test::EnvGuard env;
    std::map<std::string, std::string> served;
    std::mutex mu;
    std::vector<std::string> requests;
    // Declared after served, mu and requests, so it is destroyed before the state its handler
    // uses.
    std::unique_ptr<llm_test::RunningServer> server;
    InstallPlan plan;
    double free_space = 50.0;
    std::vector<fs::path> probed;
    int base_downloads = 0;
    bool base_writes = true;
    std::optional<std::string> base_error;
};

using Phases = std::vector<std::tuple<std::string, int, int>>;

}  // namespace

TEST_F(Installer, WithTheBasePresentFetchesFusesAndMovesIntoPlace) {
    put_base();
    fs::create_directories(work() / "fused");  // left by an install that was cut off
    std::ofstream(work() / "fused" / "stale") << "x";
    // The fine-tuned model is held by the embedded client from an earlier build.
    fs::create_directories(final_dir());
    fs::copy(files_->path() / "base", final_dir(), fs::copy_options::recursive);
    embedded::make_asker(std::string(FINETUNED_ID));
    // With the folder in place the installer would return at once, as the end of this test shows.
    // Removing it forces a real install while the cache still holds the old weights.
    fs::remove_all(final_dir());
    // Without this the later check for an empty cache would pass even if plan.installed were never
    // called.
    ASSERT_TRUE(embedded::_cache().model);

    Phases phases;
    std::vector<std::pair<uint64_t, uint64_t>> progress;
    llm_test::LogCapture log;
    EXPECT_EQ(steps_needed(), 2);
    EXPECT_EQ(run_install(&phases, &progress), final_dir());
    EXPECT_EQ(phases, (Phases{{"adapters", 1, 2}, {"fuse", 2, 2}}));
    // Byte progress comes from the base download, which does not run here.
    EXPECT_TRUE(progress.empty());
    EXPECT_EQ(base_downloads, 0);
    EXPECT_EQ(requests, (std::vector<std::string>{"adapters.safetensors", "adapter_config.json"}));
    EXPECT_FALSE(fs::exists(work()));
    EXPECT_FALSE(embedded::_cache().model) << "the old weights must not stay loaded";
    EXPECT_NE(log.text().find("Дообученная модель установлена: " + final_dir().string()), std::string::npos);
    ASSERT_EQ(probed.size(), 1u);
    EXPECT_EQ(probed[0], models());

    // The installed folder is what the catalogue and the runtime take as the fine-tuned model.
    EXPECT_EQ(model_catalogue::local_path(FINETUNED_ID), final_dir());
    auto model = runtime::Model::load(final_dir());
    auto tok = runtime::Tokenizer::load(final_dir());
    // The base has random weights, so the check below asks only that something is generated, not
    // for any particular text.
    runtime::Sampler greedy(0.0);
    EXPECT_GT(runtime::generate(*model, *tok, tok->encode(runtime::render_chat("С", "вопрос")), 4, greedy,
                                [](const runtime::Piece&) { return true; }),
              0);

    // Installed already: back at once, nothing asked of anyone.
    phases.clear();
    EXPECT_EQ(run_install(&phases), final_dir());
    EXPECT_TRUE(phases.empty());
    // Still the two requests of the first run.
    EXPECT_EQ(requests.size(), 2u);
}

TEST_F(Installer, WithoutTheBaseDownloadsItFirst) {
    Phases phases;
    std::vector<std::pair<uint64_t, uint64_t>> progress;
    EXPECT_EQ(steps_needed(), 3);
    EXPECT_EQ(run_install(&phases, &progress), final_dir());
    EXPECT_EQ(phases, (Phases{{"base", 1, 3}, {"adapters", 2, 3}, {"fuse", 3, 3}}));
    EXPECT_EQ(progress, (std::vector<std::pair<uint64_t, uint64_t>>{{10, 20}, {20, 20}}));
    EXPECT_EQ(base_downloads, 1);
    EXPECT_TRUE(fs::is_regular_file(final_dir() / "model.safetensors"));
    // No models folder yet: the free space of its nearest existing parent was measured.
    ASSERT_EQ(probed.size(), 1u);
    // Neither models() nor .nimbrel above it exists yet, so the nearest existing folder is two
    // levels up. This also shows that space is measured before the installer creates its folders.
    EXPECT_EQ(probed[0], home());
}

TEST_F(Installer, FailuresLeaveNeitherWorkNorFinalFolder) {
    // arrange runs after prepare() and before the base is placed. message is compared whole, and
    // requests_made says whether the adapter server was reached before the failure.
    struct Case {
        const char* name;
        std::function<void(Installer&)> arrange;
        std::string message;
        bool requests_made;
    };
    // The first case flips one bit after the digest was taken. In the space case 2.54 is under the
    // 3 GB needed and is shown with one decimal, as 2.5. Space and base failures come before any
    // adapter request, hence false. The text of a ModelManagerError must come through unchanged in
    // a FineTunedInstallError.
    const Case cases[] = {
        {"digest mismatch",
         [](Installer& t) { t.served["adapters.safetensors"][100] ^= 1; },
         "Файл дообучения adapters.safetensors не прошёл проверку контрольной суммы: скачивание повреждено или файл "
         "подменён.",
         true},
        {"404 for the config", [](Installer& t) { t.served.erase("adapter_config.json"); },
         "Не удалось скачать файл дообучения (adapter_config.json): HTTP 404", true},
        {"little free space", [](Installer& t) { t.free_space = 2.54; },
         "Не хватает места на диске: нужно около 3 ГБ, свободно 2.5 ГБ.", false},
        {"base download fails", [](Installer& t) { t.base_error = "Не удалось скачать модель: обрыв"; },
         "Не удалось скачать модель: обрыв", false},
        {"base absent after its download", [](Installer& t) { t.base_writes = false; },
         "Базовая модель не найдена на диске после скачивания.", false},
        {"nothing to fuse",
         [](Installer& t) {
             const fs::path empty = t.home() / "empty";
             rt_test::run(std::string(rt_test::PYTHON) + " " + rt_test::quote(rt_test::tool("tiny_lora.py")) + " " +
                          rt_test::quote((files_->path() / "base").string()) + " " + rt_test::quote(empty.string()) +
                          " --keys ''");
             t.served["adapters.safetensors"] = read_file_text(empty / "adapters.safetensors");
             // The new digest lets the file pass the checksum, so the failure comes from the
             // fusing itself.
             t.plan.files[0].sha256 = sha256_hex(t.served["adapters.safetensors"]);
         },
         "В файле дообучения не нашлось слоёв, которые можно слить с моделью.", true},
        {"adapters that do not fit the model",
         [](Installer& t) {
             // Valid JSON with a rank but no scale. With its digest recomputed it passes the
             // checksum and fails only when the model is put together.
             t.served["adapter_config.json"] = R"({"fine_tune_type": "lora", "lora_parameters": {"rank": 4}})";
             t.plan.files[1].sha256 = sha256_hex(t.served["adapter_config.json"]);
         },
         "Не удалось собрать дообученную модель: adapter_config.json: нет числа lora_parameters.scale", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prepare();
        c.arrange(*this);
        // The case name decides this: names that start with "base" run without the base on disk,
        // so that download_base is called. Renaming a case can therefore change what it tests.
        const bool base_missing = std::string(c.name).rfind("base", 0) == 0;
        if (!base_missing) put_base();
        try {
            run_install();
            ADD_FAILURE() << "installed";
        } catch (const FineTunedInstallError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_EQ(!requests.empty(), c.requests_made);
        EXPECT_FALSE(fs::exists(work()));
        EXPECT_FALSE(fs::exists(final_dir()));
    }
}

TEST_F(Installer, ASecondInstallWhileOneRunsIsRefused) {
    // The first install holds the work folder while it fetches the base model.
    std::promise<void> entered, release;
    std::shared_future<void> go = release.get_future().share();
    // Signals that the first install is inside the download, then blocks it there. A second
    // install that got this far would set the promise again, which throws std::future_error rather
    // than the expected refusal.
    plan.download_base = [&](const model_catalogue::ProgressCallback&) {
        entered.set_value();
        go.wait();
        put_base();
    };
    // The async policy is required: a deferred call would start only at first.get(), and the wait
    // on the next line would never end.
    auto first = std::async(std::launch::async, [&] { return run_install(); });
    entered.get_future().wait();
    try {
        run_install();
        ADD_FAILURE() << "two installs shared the work folder";
    } catch (const FineTunedInstallError& e) {
        EXPECT_EQ(std::string(e.what()), "Дообученная модель уже устанавливается.");
    }
    // Has to come before first.get(), which waits for the blocked thread. That the first install
    // then finishes shows the refused one did not disturb its work folder.
    release.set_value();
    EXPECT_EQ(first.get(), final_dir());
    EXPECT_FALSE(fs::exists(work()));
}

TEST_F(Installer, DigestMismatchDeletesTheWrittenFile) {
    // One trailing space leaves the JSON's meaning alone but changes its digest.
    served["adapter_config.json"] += " ";
    const fs::path dest = home() / "dl";
    try {
        download_adapters_from(plan.adapters_url, plan.files, dest);
        FAIL();
    } catch (const FineTunedInstallError& e) {
        EXPECT_NE(std::string(e.what()).find("adapter_config.json не прошёл проверку"), std::string::npos);
    }
    // The weights were fetched and verified first, so they stay; only the file that failed its
    // check is deleted.
    EXPECT_TRUE(fs::is_regular_file(dest / "adapters.safetensors"));
    EXPECT_FALSE(fs::exists(dest / "adapter_config.json"));

    // A server that is not there.
    try {
        download_adapters_from("http://127.0.0.1:" + std::to_string(llm_test::unused_port()), plan.files, dest);
        FAIL();
    } catch (const FineTunedInstallError& e) {
        // Only the start of the message is compared, since the rest depends on how the connection
        // failed. The first file of the plan is the one named.
        EXPECT_EQ(std::string(e.what()).rfind("Не удалось скачать файл дообучения (adapters.safetensors): ", 0), 0u)
            << e.what();
    }
}

TEST(InstallerSettings, AddressComesFromTheEnvironmentAndDigestsFromTheBuild) {
    llm_test::EnvGuard env;
    env.unset("NIMBREL_ADAPTERS_URL");
    EXPECT_EQ(ADAPTERS_URL().rfind("https://", 0), 0u);
    // 24 is the length of the expected ending, so the two must be changed together.
    EXPECT_EQ(ADAPTERS_URL().substr(ADAPTERS_URL().size() - 24), "/downloads/judge-1.7b-v1");
    // Set after earlier calls and still expected to take effect, so the address must be read from
    // the environment on each call and not kept from the first.
    env.set("NIMBREL_ADAPTERS_URL", "http://127.0.0.1:9/x");
    EXPECT_EQ(ADAPTERS_URL(), "http://127.0.0.1:9/x");
    ASSERT_EQ(ADAPTER_FILES().size(), 2u);
    EXPECT_EQ(ADAPTER_FILES()[0].name, "adapters.safetensors");
    EXPECT_EQ(ADAPTER_FILES()[1].name, "adapter_config.json");
    for (const auto& f : ADAPTER_FILES()) {
        EXPECT_EQ(f.sha256.size(), 64u);
        EXPECT_EQ(f.sha256.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
}

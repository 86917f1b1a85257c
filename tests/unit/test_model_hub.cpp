// Model downloads through our hub client, against a fake hub on 127.0.0.1 that the test runs:
// listings, redirects to file storage, slow and broken transfers, the cache layout, progress.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "fake_hub.h"
#include "llm_test_support.h"
#include "nimbrel_test_paths.h"
#include "settings/hub_client.h"
#include "settings/model_catalogue.h"
#include "file_text.h"

using namespace nimbrel;
namespace fs = std::filesystem;
namespace mc = model_catalogue;
using hub_test::FakeHub;
using hub_test::digest;
using hub_test::random_bytes;

namespace {

using nimbrel::testing::read_file_text;

// Gives each test its own home folder, environment and running hub, so no test sees another's
// cache or request log.
class ModelHub : public ::testing::Test {
protected:
    // Members are built before SetUp runs, so the hub already has its URL. HOME moves the cache
    // into the temporary folder, and the two unset variables keep the developer's own settings
    // from moving it elsewhere. The extra slash on the endpoint checks that the client copes with
    // one.
    void SetUp() override {
        env.set("HOME", home.path().string());
        env.unset("HF_HOME");
        env.unset("HF_HUB_CACHE");
        env.set("HF_ENDPOINT", hub.url() + "/");
        env.set("HF_TOKEN", "hf_SeCrEtToKeN");
        hub.files["config.json"] = {R"({"model_type": "qwen3"})"};
        hub.files["tokenizer.json"] = {R"({"version": "1.0"})"};
        hub.files["README.md"] = {"# not needed"};
        // The one file with the second field set; the tests expect it to come from /storage/
        // rather than straight from the hub.
        hub.files["model.safetensors"] = {random_bytes(300000, 1), true};
        // Matches the allowed patterns and sits in a subfolder, so the snapshot has to recreate
        // that folder. The README and the logo match none and must be left alone.
        hub.files["code/modeling.py"] = {"# custom code"};
        hub.files["images/logo.png"] = {"png"};
    }
    fs::path repo_folder() const {
        return home.path() / ".nimbrel" / "hf-cache" / "hub" / "models--mlx-community--Qwen3-1.7B-4bit";
    }
    // Adds up the current contents of the files the catalogue's own patterns let through. It uses
    // the same pattern list as the download, so the expected total follows any change to
    // hub.files.
    uint64_t wanted_bytes() {
        uint64_t n = 0;
        for (const auto& [path, f] : hub.files)
            if (hub::matches_any(path, mc::_ALLOW_PATTERNS)) n += f.content.size();
        return n;
    }

    // Destruction runs in reverse order: the hub goes first, then the environment guard, and the
    // home folder last.
    llm_test::TempDir home;
    llm_test::EnvGuard env;
    FakeHub hub;
};

}  // namespace

TEST(HubPatterns, ShellWildcardsOverWholePaths) {
    // A wildcard also crosses slashes, so sub/dir/x.json matches, and case matters, so
    // Tokenizer.model does not. Weights pass only under the expected names:
    // consolidated.safetensors is refused.
    const std::pair<const char*, bool> cases[] = {
        {"config.json", true},           {"sub/dir/x.json", true},       {"model.safetensors", true},
        {"model-00001-of-00002.safetensors", true},                       {"consolidated.safetensors", false},
        {"tokenizer.model", true},       {"Tokenizer.model", false},     {"chat_template.jinja", true},
        {"vocab.txt", true},             {"README.md", false},           {"a/modeling_qwen.py", true},
        {"weights.bin", false},          {"model.safetensors.index.json", true},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(hub::matches_any(path, mc::_ALLOW_PATTERNS), expected) << path;
}

TEST_F(ModelHub, ListingGivesFilesSizesAndRevisionAndRefusesUnsafeNames) {
    const auto info = hub::repo_info("mlx-community/Qwen3-1.7B-4bit");
    EXPECT_EQ(info.revision, hub.revision);
    ASSERT_EQ(info.files.size(), hub.files.size());
    for (const auto& f : info.files) {
        // The size is optional, so it must be present before the next line dereferences it.
        ASSERT_TRUE(f.size) << f.path;
        EXPECT_EQ(*f.size, hub.files[f.path].content.size()) << f.path;
    }
    // Exactly one request carries the token, so a listing takes a single authorized call.
    EXPECT_EQ(hub.count("auth=Bearer hf_SeCrEtToKeN"), 1u);
    EXPECT_FALSE(fs::exists(home.path() / ".nimbrel"));  // a listing writes nothing

    // File names become paths on disk, so parent steps, absolute paths, backslashes, empty parts
    // and "." parts are all refused. One bad name fails the whole listing instead of being
    // skipped.
    for (const char* bad : {"../escape.json", "/etc/x.json", "a\\b.json", "a/../../b.json", "a//b.json", "./c.json"}) {
        hub.files[bad] = {"x"};
        try {
            hub::repo_info("mlx-community/Qwen3-1.7B-4bit");
            ADD_FAILURE() << bad << " was accepted";
        } catch (const hub::HubError& e) {
            EXPECT_NE(std::string(e.what()).find("недопустимое имя файла"), std::string::npos) << e.what();
        }
        // Removed again so that each bad name is tested alone and the later check starts from a
        // good listing.
        hub.files.erase(bad);
    }
    // The repository name is checked as well, since it also becomes part of a folder name.
    EXPECT_THROW(hub::repo_info("../x"), hub::HubError);
}

TEST_F(ModelHub, DownloadFillsTheCacheWithProgressAboutOnceASecond) {
    // Stretches the transfer over about three seconds, long enough for several one-second progress
    // reports.
    hub.files["model.safetensors"].slow_ms = 3000;
    std::vector<std::pair<uint64_t, uint64_t>> reports;
    std::vector<std::chrono::steady_clock::time_point> times;
    std::mutex mu;
    const auto start = std::chrono::steady_clock::now();
    mc::download(
        [&](uint64_t done, uint64_t total) {
            // The callback may run on another thread than the test. The reads further down take no
            // lock, so they rely on download making no more calls once it has returned.
            std::lock_guard lock(mu);
            reports.emplace_back(done, total);
            times.push_back(std::chrono::steady_clock::now());
        },
        "qwen3-1.7b");
    const uint64_t total = wanted_bytes();
    ASSERT_GE(reports.size(), 3u);
    EXPECT_EQ(reports.back(), std::make_pair(total, total));
    // Polls before the final report: one second apart, the first one second after the start,
    // counting the file still being written.
    bool saw_partial = false;
    auto previous = start;
    // Leaves out the last report, which comes when the download ends and not on the one-second
    // beat.
    for (size_t i = 0; i + 1 < reports.size(); ++i) {
        EXPECT_EQ(reports[i].second, total);
        const double gap = std::chrono::duration<double>(times[i] - previous).count();
        EXPECT_GT(gap, 0.9) << i;
        EXPECT_LT(gap, 1.5) << i;
        previous = times[i];
        // One report strictly between nothing and everything is enough to show that bytes still
        // being written are counted.
        saw_partial |= reports[i].first > 0 && reports[i].first < total;
    }
    EXPECT_TRUE(saw_partial);

    // Only matching files were fetched, the large one from storage without the token.
    EXPECT_EQ(hub.count("README.md"), 0u);
    EXPECT_EQ(hub.count("logo.png"), 0u);
    // The bar right after "auth=" pins the field as empty, so a token sent to storage would break
    // the match. The empty range means a full transfer.
    EXPECT_EQ(hub.count("GET /storage/model.safetensors range= auth=|"), 1u);
    EXPECT_EQ(hub.count("GET /storage/"), 1u);
    EXPECT_EQ(hub.count("/resolve/" + hub.revision + "/code/modeling.py range= auth=Bearer hf_SeCrEtToKeN"), 1u);

    // Standard cache layout: blobs named by content hash, snapshot links, refs/main.
    EXPECT_EQ(read_file_text(repo_folder() / "refs" / "main"), hub.revision);
    const fs::path snap = repo_folder() / "snapshots" / hub.revision;
    const auto& weights = hub.files["model.safetensors"].content;
    // The snapshot entry must be a link into blobs, not a copy. Both sides go through canonical so
    // that links in the temporary path itself cannot make them differ.
    EXPECT_TRUE(fs::is_symlink(snap / "model.safetensors"));
    EXPECT_EQ(fs::canonical(snap / "model.safetensors"),
              fs::canonical(repo_folder() / "blobs" / digest(EVP_sha256(), weights)));
    EXPECT_EQ(read_file_text(snap / "model.safetensors"), weights);
    EXPECT_EQ(read_file_text(snap / "code" / "modeling.py"), "# custom code");
    EXPECT_FALSE(fs::exists(snap / "README.md"));
    // Finished blobs have bare hash names, while partial ones end in .incomplete, so any extension
    // here means a leftover.
    for (const auto& e : fs::directory_iterator(repo_folder() / "blobs"))
        EXPECT_EQ(e.path().extension(), "") << e.path();

    // Found on disk with the hub gone.
    hub.server.reset();
    ASSERT_EQ(mc::local_path("qwen3-1.7b"), snap);
    EXPECT_TRUE(mc::is_downloaded("qwen3-1.7b"));
    EXPECT_EQ(mc::default_model_id(), "qwen3-1.7b");
}

TEST_F(ModelHub, FailedListingWritesNothing) {
    const std::pair<int, std::string> cases[] = {{500, "500"}, {401, "401"}, {404, "404"}};
    // Each status must show up in the message, and the token must not. The empty function passed
    // as progress has to be accepted too.
    for (const auto& [status, text] : cases) {
        hub.listing_status = status;
        try {
            mc::download({}, "qwen3-4b");
            ADD_FAILURE() << status;
        } catch (const ModelManagerError& e) {
            const std::string msg = e.what();
            EXPECT_EQ(msg.rfind("Не удалось получить информацию о модели: ", 0), 0u) << msg;
            EXPECT_NE(msg.find(text), std::string::npos) << msg;
            EXPECT_EQ(msg.find("hf_SeCrEtToKeN"), std::string::npos);
        }
    }
    // Nothing listens on this port, so the connection itself fails and there is no HTTP status.
    // The message must start the same way.
    env.set("HF_ENDPOINT", "http://127.0.0.1:" + std::to_string(llm_test::unused_port()));
    try {
        mc::download({}, "qwen3-4b");
        ADD_FAILURE() << "no hub there";
    } catch (const ModelManagerError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Не удалось получить информацию о модели: ", 0), 0u) << e.what();
    }
    // Checked after all the failures above: no cache folder was made and no file was requested, so
    // the listing has to succeed before anything else starts.
    EXPECT_FALSE(fs::exists(home.path() / ".nimbrel"));
    EXPECT_EQ(hub.count("/resolve/"), 0u);
}

TEST_F(ModelHub, BrokenTransferLeavesNoSnapshotAndTheNextDownloadResumes) {
    // Cuts only one transfer, so the second download below can finish without changing the hub.
    hub.files["model.safetensors"].break_once = true;
    try {
        mc::download({}, "qwen3-1.7b");
        FAIL() << "the transfer was cut";
    } catch (const ModelManagerError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Не удалось скачать модель: ", 0), 0u) << e.what();
    }
    // A partial model must not look downloaded: there is no path for it and no ref, although some
    // blobs are already on disk.
    EXPECT_FALSE(mc::local_path("qwen3-1.7b"));
    EXPECT_FALSE(fs::exists(repo_folder() / "refs" / "main"));
    // The bytes kept lie strictly between nothing and the full size, which gives the next download
    // something to resume.
    const auto partial = hub::blob_bytes("mlx-community/Qwen3-1.7B-4bit");
    EXPECT_GT(partial, 0u);
    EXPECT_LT(partial, wanted_bytes());

    mc::download({}, "qwen3-1.7b");
    // The second transfer asked only for the rest; files already complete were not fetched again.
    const auto& weights = hub.files["model.safetensors"].content;
    // The counts span both downloads. Only the resumed request has a byte range, and config.json
    // was complete after the first attempt, so it appears once.
    EXPECT_EQ(hub.count("GET /storage/model.safetensors range=bytes="), 1u);
    EXPECT_EQ(hub.count("config.json"), 1u);
    hub.server.reset();
    const auto path = mc::local_path("qwen3-1.7b");
    ASSERT_TRUE(path);
    // Proves that the kept part and the resumed rest were joined at the right offset.
    EXPECT_EQ(read_file_text(*path / "model.safetensors"), weights);
}

TEST_F(ModelHub, ContentThatDoesNotMatchTheListingIsRefused) {
    // The weights have a 64-digit hash in the listing and config.json a 40-digit one, so both
    // kinds of check are exercised.
    for (const char* file : {"model.safetensors", "config.json"}) {
        SCOPED_TRACE(file);
        llm_test::TempDir cache;
        // A fresh cache for each pass keeps blobs from the first from satisfying the second. This
        // variable names the cache folder itself, so the model folder lies directly under it, with
        // no "hub" level.
        env.set("HF_HUB_CACHE", cache.path().string());
        // The hash has the right length but the wrong value, so only comparing it with the content
        // can reveal the mismatch.
        hub.files[file].listed_hash = std::string(file == std::string("config.json") ? 40 : 64, 'a');
        try {
            mc::download({}, "qwen3-1.7b");
            ADD_FAILURE() << "corrupt content accepted";
        } catch (const ModelManagerError& e) {
            EXPECT_NE(std::string(e.what()).find("контрольная сумма"), std::string::npos) << e.what();
        }
        EXPECT_FALSE(mc::is_downloaded("qwen3-1.7b"));
        // With the false hash gone, the same cache must take a new download, so the refusal leaves
        // nothing behind that blocks it.
        hub.files[file].listed_hash.clear();
        // Nothing corrupt is kept to resume from.
        for (const auto& e : fs::directory_iterator(cache.path() / "models--mlx-community--Qwen3-1.7B-4bit" / "blobs"))
            EXPECT_NE(e.path().extension(), ".incomplete") << e.path();
        mc::download({}, "qwen3-1.7b");
        EXPECT_TRUE(mc::is_downloaded("qwen3-1.7b"));
    }
}

TEST_F(ModelHub, TwoDownloadsOfOneModelAreJoined) {
    // Keeps the first transfer running long enough for the second thread to arrive while it is
    // still under way.
    hub.files["model.safetensors"].slow_ms = 1500;
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&] {
            // An exception leaving a thread function would end the whole process, so it is turned
            // into a test failure here.
            try {
                mc::download({}, "qwen3-8b");
                ++ok;
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, 2);
    EXPECT_EQ(hub.count("GET /storage/model.safetensors"), 1u);  // fetched once, never interleaved
    EXPECT_TRUE(mc::is_downloaded("qwen3-8b"));
}

TEST_F(ModelHub, OnlyCatalogueModelsDownload) {
    // The first id does appear in the program's model list but cannot be downloaded. The empty id
    // leaves the message ending right after the colon and space.
    for (const char* id : {"qwen3-1.7b-nimbrel", "llama-3", ""}) {
        try {
            mc::download({}, id);
            ADD_FAILURE() << id;
        } catch (const ModelManagerError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Неизвестная модель: ") + id);
        }
    }
    // The id is checked before any request goes out.
    EXPECT_EQ(hub.count("GET"), 0u);
}

TEST_F(ModelHub, CommandLineListsAndDownloads) {
    // The child process inherits the environment from SetUp, so it uses the temporary home and the
    // fake hub. Its stderr is folded into the output, so error messages can be checked too.
    auto run = [](const std::string& args) {
        std::string out;
        FILE* p = popen((std::string(NIMBREL_BINARY) + " " + args + " 2>&1").c_str(), "r");
        char buf[512];
        while (p && fgets(buf, sizeof buf, p)) out += buf;
        // pclose returns a wait status, which WEXITSTATUS turns into the exit code. If popen
        // failed, the -1 becomes 255, so the checks on rc still fail.
        const int rc = p ? pclose(p) : -1;
        return std::make_pair(WEXITSTATUS(rc), out);
    };
    auto [rc, out] = run("models");
    EXPECT_EQ(rc, 0) << out;
    for (const char* id : {"qwen3-1.7b-nimbrel", "qwen3-1.7b", "qwen3-4b", "qwen3-8b"})
        EXPECT_NE(out.find(id), std::string::npos) << out;
    // The same words as the page: "скачана" or "не скачана" at the end of each model's line.
    auto state_of = [](const std::string& listing, const std::string& id) {
        // The spaces around the id keep qwen3-1.7b from matching inside qwen3-1.7b-nimbrel.
        const size_t at = listing.find(" " + id + " ");
        if (at == std::string::npos) return std::string("?");
        const size_t end = listing.find('\n', at);
        const std::string line = listing.substr(at, end - at);
        // The negative wording ends with the positive one, so it has to be tested first. Any other
        // line is returned whole and shows up in the failure message.
        return line.ends_with("не скачана") ? std::string("не скачана")
               : line.ends_with("скачана")  ? std::string("скачана")
                                            : line;
    };
    for (const char* id : {"qwen3-1.7b-nimbrel", "qwen3-1.7b", "qwen3-4b", "qwen3-8b"})
        EXPECT_EQ(state_of(out, id), "не скачана") << out;

    // Longer than the one-second reporting interval, so at least one progress line is due before
    // the download ends.
    hub.files["model.safetensors"].slow_ms = 1500;
    std::tie(rc, out) = run("models download qwen3-4b");
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("Загружено"), std::string::npos) << out;  // plain lines, not a bar
    // Output goes to a pipe here, so no line may be redrawn with a carriage return.
    EXPECT_EQ(out.find('\r'), std::string::npos) << out;
    // Looked up from the test process, which shares the home folder with the child and so sees
    // what the child stored.
    EXPECT_TRUE(mc::is_downloaded("qwen3-4b"));

    std::tie(rc, out) = run("models");
    EXPECT_EQ(state_of(out, "qwen3-4b"), "скачана") << out;
    EXPECT_EQ(state_of(out, "qwen3-8b"), "не скачана") << out;

    // Listed by the first command, yet refused here with exit code 1 and the same message that
    // mc::download throws.
    std::tie(rc, out) = run("models download qwen3-1.7b-nimbrel");
    EXPECT_EQ(rc, 1);
    EXPECT_NE(out.find("Неизвестная модель: qwen3-1.7b-nimbrel"), std::string::npos) << out;
}

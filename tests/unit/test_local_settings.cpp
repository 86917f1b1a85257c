// Settings file and credential store: a fake store in memory for the file's behaviour, a real
// Secret Service (private D-Bus session with gnome-keyring) for the store itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "llm_test_support.h"
#include "settings/credential_store.h"
#include "settings/local_settings.h"
#include "file_text.h"
#include "memory_credential_store.h"

using namespace nimbrel;
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

using MemoryStore = nimbrel::testing::MemoryCredentialStore;

using nimbrel::testing::read_file_text;

// Gives each test an empty home folder and an in-memory credential store in place of the system
// one. The test and the settings code share the same store object, so a test can plant or inspect
// entries and switch reachable off. The former backend is put back afterwards because the choice
// is global to the process.
class LocalSettings : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("HOME", home.path().string());
        store = std::make_shared<MemoryStore>();
        previous = credential_store::use_backend(store);
    }
    void TearDown() override { credential_store::use_backend(previous); }
    fs::path file() const { return home.path() / ".nimbrel" / "settings.json"; }
    // Plants a settings file exactly as given, valid or not, bypassing the settings code. The
    // folder has to be created first because the home folder starts empty.
    void write_file(const std::string& text) {
        fs::create_directories(file().parent_path());
        std::ofstream(file(), std::ios::binary) << text;
    }

    llm_test::TempDir home;
    llm_test::EnvGuard env;
    std::shared_ptr<MemoryStore> store;
    std::shared_ptr<credential_store::Backend> previous;
};

}  // namespace

TEST_F(LocalSettings, UnusableFilesReadAsEmpty) {
    // With neither a file nor a stored key, load returns an empty object and does not throw.
    EXPECT_EQ(local_settings::load(), ojson::object());
    EXPECT_FALSE(local_settings::get_local_model());
    store->entries["gigachat_credentials"] = "stored-key";
    EXPECT_EQ(local_settings::load(), (ojson{{"gigachat_credentials", "stored-key"}}));

    // An array, cut-off JSON, a bare string, an empty file and bytes that are not UTF-8. Each
    // counts as having no settings, while the key from the store still comes through.
    for (const char* text : {"[1, 2]", "{\"local_model\": ", "\"qwen3-4b\"", "", "\xff\xfe{}"}) {
        write_file(text);
        EXPECT_EQ(local_settings::load(), (ojson{{"gigachat_credentials", "stored-key"}})) << text;
    }
    // The store's key wins over one left in an older file.
    write_file(R"({"gigachat_credentials": "file-key", "x": 1})");
    EXPECT_EQ(local_settings::load()["gigachat_credentials"], "stored-key");
}

TEST_F(LocalSettings, LocalModelMustBeANonEmptyString) {
    // A value of the wrong type reads as no choice and does not throw, the same as an empty or
    // missing one.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {R"({"local_model": "qwen3-4b"})", "qwen3-4b"},
        {R"({"local_model": ""})", std::nullopt},
        {R"({"local_model": 4})", std::nullopt},
        {R"({"local_model": null})", std::nullopt},
        {R"({"other": "qwen3-4b"})", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        write_file(text);
        EXPECT_EQ(local_settings::get_local_model(), expected) << text;
    }
}

TEST_F(LocalSettings, UpdateChangesOnlyItsKeysAndWritesAPrivateReadableFile) {
    // future_key stands for a setting this code does not know. An update has to carry it over with
    // its nested value intact.
    write_file(R"({"gigachat_scope": "GIGACHAT_API_CORP", "model_onboarding_dismissed": true, "future_key": [1, {"a": "б"}]})");
    local_settings::update({{"local_model", "qwen3-8b"}, {"note", "Иванов"}});
    // The order matters, since the file is compared with this object's dump: members already in
    // the file keep their places and new ones are appended.
    const ojson expected = {{"gigachat_scope", "GIGACHAT_API_CORP"},
                            {"model_onboarding_dismissed", true},
                            {"future_key", ojson::array({1, {{"a", "б"}}})},
                            {"local_model", "qwen3-8b"},
                            {"note", "Иванов"}};
    EXPECT_EQ(local_settings::load(), expected);
    EXPECT_EQ(local_settings::get_local_model(), "qwen3-8b");
    EXPECT_EQ(read_file_text(file()), expected.dump(2) + "\n");  // two-space indentation, Russian as is
    EXPECT_NE(read_file_text(file()).find("Иванов"), std::string::npos);

    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions. write_file set none for the
    // file or its folder, so it is up to update to narrow both to the owner, 0600 and 0700.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // No temporary file is left beside it.
    for (const auto& e : fs::directory_iterator(file().parent_path()))
        EXPECT_TRUE(e.path().filename() == "settings.json" || e.path().filename() == "settings.lock") << e.path();
}

TEST_F(LocalSettings, KeyGoesToTheStoreNeverToTheFile) {
    // An older file held the key: it is still handed out, and the next update of any key moves it.
    write_file(R"({"gigachat_credentials": "old-key", "gigachat_scope": "GIGACHAT_API_PERS"})");
    EXPECT_EQ(local_settings::load()["gigachat_credentials"], "old-key");
    // The key is not among the values passed here, yet the call moves it from the file into the
    // store, and load then finds it there.
    local_settings::update({{"model_onboarding_dismissed", true}});
    EXPECT_EQ(store->entries["gigachat_credentials"], "old-key");
    EXPECT_EQ(read_file_text(file()).find("old-key"), std::string::npos);
    EXPECT_EQ(local_settings::load()["gigachat_credentials"], "old-key");

    local_settings::update({{"gigachat_credentials", "new-key"}});
    EXPECT_EQ(store->entries["gigachat_credentials"], "new-key");
    // Both old-key and new-key would be followed by a quote in the file, so one search covers the
    // two. No setting name in this file ends in "key".
    EXPECT_EQ(read_file_text(file()).find("key\""), std::string::npos);
    EXPECT_EQ(local_settings::load(),
              (ojson{{"gigachat_scope", "GIGACHAT_API_PERS"}, {"model_onboarding_dismissed", true},
                     {"gigachat_credentials", "new-key"}}));
}

TEST_F(LocalSettings, UnreachableStoreRefusesTheKeyAndKeepsEverythingElse) {
    // From here the store refuses access, so a key passed to update or save has nowhere to go.
    store->reachable = false;
    write_file(R"({"gigachat_scope": "GIGACHAT_API_PERS"})");
    try {
        // The scope alone could be saved, but the call must fail as a whole. The byte comparison
        // below shows that the new scope was not written either.
        local_settings::update({{"gigachat_credentials", "secret-key"}, {"gigachat_scope", "GIGACHAT_API_B2B"}});
        FAIL() << "the key has nowhere safe to go";
    } catch (const local_settings::SettingsError& e) {
        EXPECT_NE(std::string(e.what()).find("хранилище паролей недоступно"), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find("secret-key"), std::string::npos);
    }
    EXPECT_EQ(read_file_text(file()), "{\"gigachat_scope\": \"GIGACHAT_API_PERS\"}");  // untouched
    EXPECT_THROW(local_settings::save({{"gigachat_credentials", "secret-key"}}), local_settings::SettingsError);

    // Settings without the key still work; load never fails.
    local_settings::update({{"local_model", "qwen3-4b"}});
    EXPECT_EQ(local_settings::load(), (ojson{{"gigachat_scope", "GIGACHAT_API_PERS"}, {"local_model", "qwen3-4b"}}));

    // A key an older file holds is neither lost nor blocks other settings while the store is away.
    write_file(R"({"gigachat_credentials": "old-key"})");
    local_settings::update({{"local_model", "qwen3-8b"}});
    // The key still comes first because it stayed in its place in the file. When the store
    // supplies it, load puts it after the file's members, as in the test above.
    EXPECT_EQ(local_settings::load(), (ojson{{"gigachat_credentials", "old-key"}, {"local_model", "qwen3-8b"}}));
    store->reachable = true;
    // With the store back, the next update of an unrelated setting completes the postponed move
    // and clears the key from the file.
    local_settings::update({{"local_model", "qwen3-1.7b"}});
    EXPECT_EQ(store->entries["gigachat_credentials"], "old-key");
    EXPECT_EQ(read_file_text(file()).find("old-key"), std::string::npos);
}

// An update reads the file, changes its keys and writes everything back. Without a lock around the
// whole sequence, two threads could start from the same content and the later write would drop the
// other's key. The 8 threads write 25 distinct keys each, so 200 must remain.
TEST_F(LocalSettings, ConcurrentUpdatesLoseNothing) {
    constexpr int THREADS = 8, EACH = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < EACH; ++i)
                local_settings::update({{"k" + std::to_string(t) + "_" + std::to_string(i), i}});
        });
    for (auto& th : threads) th.join();
    const ojson data = local_settings::load();
    EXPECT_EQ(data.size(), size_t(THREADS * EACH));
    // The default of -1 matches no written value, so a lost key fails here as well as in the
    // count.
    for (int t = 0; t < THREADS; ++t)
        for (int i = 0; i < EACH; ++i) EXPECT_EQ(data.value("k" + std::to_string(t) + "_" + std::to_string(i), -1), i);
}

TEST_F(LocalSettings, StartupCopiesKeyAndScopeIntoUnsetVariables) {
    store->entries["gigachat_credentials"] = "stored-key";
    write_file(R"({"gigachat_scope": "GIGACHAT_API_CORP"})");
    env.unset("GIGACHAT_CREDENTIALS");
    env.set("GIGACHAT_SCOPE", "GIGACHAT_API_PERS");
    local_settings::export_gigachat_to_env();
    EXPECT_STREQ(std::getenv("GIGACHAT_CREDENTIALS"), "stored-key");
    EXPECT_STREQ(std::getenv("GIGACHAT_SCOPE"), "GIGACHAT_API_PERS");  // already set: kept

    env.unset("GIGACHAT_SCOPE");
    env.unset("GIGACHAT_CREDENTIALS");
    // Empty strings count as unset: the variables must stay absent and not be created empty, so
    // getenv returns a null pointer.
    store->entries["gigachat_credentials"] = "";
    write_file(R"({"gigachat_scope": ""})");
    local_settings::export_gigachat_to_env();
    EXPECT_EQ(std::getenv("GIGACHAT_CREDENTIALS"), nullptr);
    EXPECT_EQ(std::getenv("GIGACHAT_SCOPE"), nullptr);
}

// ---- the real Secret Service ----

namespace {

// A private D-Bus session with an unlocked gnome-keyring, torn down with the test.
class SecretServiceSession {
public:
    // Starts the session in a child process and waits until it has written its bus address to a
    // file. If that does not happen, address() stays empty, and the caller has to check it before
    // use.
    explicit SecretServiceSession(const fs::path& dir) {
        const fs::path address_file = dir / "bus-address";
        fs::create_directories(dir / "run");
        // The XDG rules require a runtime directory that the owner alone can access.
        fs::permissions(dir / "run", fs::perms::owner_all);
        // The keyring is unlocked before the address is published, so the file's appearance means
        // the store is ready. Writing to a .tmp name and renaming it keeps the parent from reading
        // half an address. The final sleep holds the session open, since dbus-run-session ends
        // with its command, and limits a forgotten one to 600 seconds.
        const std::string script =
            "export HOME='" + dir.string() + "' XDG_RUNTIME_DIR='" + (dir / "run").string() + "' XDG_DATA_HOME='" +
            (dir / "data").string() +
            "'; printf test | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null 2>&1 || exit 1;"
            " echo \"$DBUS_SESSION_BUS_ADDRESS\" > '" + address_file.string() + ".tmp' && mv '" +
            address_file.string() + ".tmp' '" + address_file.string() + "'; exec sleep 600";
        pid_ = ::fork();
        // The child calls setsid so that it leads its own process group, which the destructor
        // signals by the negative pid. _exit is reached when the program cannot be started, and it
        // skips the exit handlers inherited from the test process.
        if (pid_ == 0) {
            ::setsid();
            ::execlp("dbus-run-session", "dbus-run-session", "--", "sh", "-c", script.c_str(), (char*)nullptr);
            ::_exit(127);
        }
        // Waits at most 200 * 50 ms = 10 seconds, and stops early if the child has already ended,
        // for example because dbus-run-session is not installed.
        for (int i = 0; i < 200 && !fs::exists(address_file); ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // The child has been reaped and its number may be reused, so the destructor must
                // not signal it.
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::ifstream in(address_file);
        std::getline(in, address_);
    }
    // Signals the whole group, so the shell and its sleep get it along with dbus-run-session, then
    // waits for the child so that no zombie is left.
    ~SecretServiceSession() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
};

}  // namespace

TEST(SecretService, KeyRoundTripsThroughTheSystemStore) {
    llm_test::TempDir dir;
    llm_test::EnvGuard env;
    SecretServiceSession session(dir.path() / "keyring");
    ASSERT_FALSE(session.address().empty()) << "dbus-run-session with gnome-keyring-daemon did not start";
    env.set("DBUS_SESSION_BUS_ADDRESS", session.address());
    env.set("HOME", dir.path().string());
    credential_store::use_backend(nullptr);  // the Secret Service

    // A reachable store without the entry answers nullopt. An exception is kept for a store that
    // cannot be reached.
    EXPECT_EQ(credential_store::get("gigachat_credentials"), std::nullopt);
    local_settings::update({{"gigachat_credentials", "Zm9vOmJhcg=="}, {"gigachat_scope", "GIGACHAT_API_PERS"}});
    EXPECT_EQ(credential_store::get("gigachat_credentials"), "Zm9vOmJhcg==");
    EXPECT_EQ(local_settings::load()["gigachat_credentials"], "Zm9vOmJhcg==");
    // Looks for the first four characters of the key, so a part of it in the file would be noticed
    // too.
    EXPECT_EQ(read_file_text(local_settings::settings_path()).find("Zm9v"), std::string::npos);

    local_settings::update({{"gigachat_credentials", "bmV3"}});  // replaces, never duplicates
    EXPECT_EQ(credential_store::get("gigachat_credentials"), "bmV3");
    credential_store::erase("gigachat_credentials");
    EXPECT_EQ(credential_store::get("gigachat_credentials"), std::nullopt);
    // After erasing, load leaves the member out altogether and does not return it empty.
    EXPECT_FALSE(local_settings::load().contains("gigachat_credentials"));
}

TEST(SecretService, NoBusMeansAClearErrorAndNoKeyOnDisk) {
    llm_test::TempDir dir;
    llm_test::EnvGuard env;
    // The address is well formed but no socket exists there, so connecting to the bus fails.
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-such-bus").string());
    env.unset("DISPLAY");
    env.set("HOME", dir.path().string());
    credential_store::use_backend(nullptr);

    EXPECT_THROW(credential_store::get("gigachat_credentials"), credential_store::CredentialStoreError);
    try {
        local_settings::update({{"gigachat_credentials", "Zm9vOmJhcg=="}});
        FAIL() << "saved without a store";
    } catch (const local_settings::SettingsError& e) {
        EXPECT_NE(std::string(e.what()).find("Системное хранилище паролей недоступно"), std::string::npos) << e.what();
    }
    // Both outcomes are accepted: no settings file at all, or one without the key. The existence
    // test comes first so that a missing file is not read.
    EXPECT_FALSE(fs::exists(local_settings::settings_path()) &&
                 read_file_text(local_settings::settings_path()).find("Zm9v") != std::string::npos);
    // The direct get above throws for the same missing bus, while load treats the key as absent
    // and carries on.
    EXPECT_EQ(local_settings::load(), ojson::object());
}

// Desktop pieces that need no window system: hotkey history file, permission answers, the
// window bridge's records and the clipboard hotkey's press processing over a fake platform.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/models.h"
#include "desktop/bridge.h"
#include "settings/history.h"
#include "desktop/hotkeys.h"
#include "desktop/launcher_env.h"
#include "settings/permissions.h"
#include "text/utf.h"
#include "file_text.h"

using namespace nimbrel;
using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

using nimbrel::testing::read_file_text;

// Missing parent folders are created first, because opening an output stream never creates them.
// The unnamed stream closes at the end of the statement, so the content is in the file before the
// caller goes on, and binary mode keeps the bytes as given.
void spit(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

// Points HOME at a private folder for one test, so code that resolves paths under HOME never
// touches the user's own files. The process id and the fixture's address in the name keep test
// processes running side by side apart. HOME belongs to the whole process, so tests using this
// fixture must not overlap within one process.
class TempHome : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("nimbrel_desktop_" + std::to_string(::getpid()) + "_" +
                                            std::to_string(reinterpret_cast<uintptr_t>(this)));
        fs::create_directories(dir_);
        const char* old = std::getenv("HOME");
        // Copied into a string at once: the pointer from getenv may become invalid when setenv
        // replaces the variable two lines below.
        old_home_ = old ? old : "";
        setenv("HOME", dir_.c_str(), 1);
    }
    void TearDown() override {
        setenv("HOME", old_home_.c_str(), 1);
        // The error_code overload keeps a failed clean-up from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path history() const { return dir_ / ".nimbrel" / "clipboard_history.json"; }
    fs::path dir_;
    std::string old_home_;
};

// ---------------------------------------------------------------- history file

struct Rec {
    std::string mode, outcome;
    ojson by_type;
    bool pending = false, fallback = false;
};

// One row: optional file content, a series of recordings, and what the file must hold afterwards.
// The newest_* fields describe the entry made by the last recording, since new entries go to the
// front.
struct HistoryCase {
    const char* name;
    std::optional<std::string> existing;  // file content before the recordings
    std::vector<Rec> recs;
    size_t loaded_before;                  // load() before recording
    size_t stored_after;                   // entries in the file afterwards; 0 = no file written
    ojson newest_by_type;                  // checked when stored_after > 0
    int newest_found;
};

class HistoryFile : public TempHome {};

TEST_F(HistoryFile, RulesTable) {
    // In the first row only "person": 2 survives: a zero, a key that is not an entity type and a
    // boolean are dropped. "found" is the sum of the surviving counts, so it is 2, not 3. In the
    // second row -1, 1.5 and the string "3" go and 3 stays. For the outcomes "error" and
    // "none_found" even valid counts are discarded.
    const std::vector<HistoryCase> cases = {
        {"counts are cleaned", std::nullopt,
         {{"fast", "masked", ojson::parse(R"({"person": 2, "org": 0, "phone": 1, "id": true})")}}, 0, 1,
         ojson::parse(R"({"person": 2})"), 2},
        {"negative, fractional and string counts dropped", std::nullopt,
         {{"fast", "masked", ojson::parse(R"({"person": -1, "org": 1.5, "contact": "3", "address": 3})")}}, 0, 1,
         ojson::parse(R"({"address": 3})"), 3},
        {"by_type absent", std::nullopt, {{"thorough", "masked", nullptr}}, 0, 1, ojson::object(), 0},
        {"error stores no counts", std::nullopt, {{"fast", "error", ojson::parse(R"({"person": 1})")}}, 0, 1,
         ojson::object(), 0},
        {"none_found stores no counts", std::nullopt,
         {{"thorough", "none_found", ojson::parse(R"({"id": 4})"), false, true}}, 0, 1, ojson::object(), 0},
        {"unknown mode writes nothing", std::nullopt, {{"slow", "masked", ojson::parse(R"({"person": 1})")}}, 0, 0,
         nullptr, 0},
        {"unknown outcome writes nothing", std::nullopt, {{"fast", "done", nullptr}}, 0, 0, nullptr, 0},
        {"object instead of array is empty and replaced", R"({"mode": "fast"})", {{"fast", "masked", nullptr}}, 0, 1,
         ojson::object(), 0},
        {"broken JSON is empty and replaced", R"([{"mode": "fa)", {{"fast", "none_found", nullptr}}, 0, 1,
         ojson::object(), 0},
        {"non-objects left out and gone after recording", R"([1, {"mode": "fast", "note": "Привет"}, "x", null])",
         {{"fast", "masked", ojson::parse(R"({"org": 1})")}}, 1, 2, ojson::parse(R"({"org": 1})"), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(dir_ / ".nimbrel", ec);  // a missing folder is created on recording
        // With no existing content the file stays absent, which must load as an empty history just
        // as broken JSON or a non-array does.
        if (c.existing) spit(history(), *c.existing);
        EXPECT_EQ(clipboard_history::load().size(), c.loaded_before);
        for (const auto& r : c.recs) clipboard_history::record(r.mode, r.outcome, r.by_type, r.pending, r.fallback);
        if (c.stored_after == 0) {
            // A rejected mode or outcome must not create the file, so it exists afterwards only if
            // the row put it there.
            EXPECT_EQ(fs::exists(history()), c.existing.has_value());
            continue;
        }
        const std::string raw = read_file_text(history());
        EXPECT_EQ(raw.find('\n'), std::string::npos) << "one line";
        // No temporary file may remain beside the history once a recording has returned.
        EXPECT_FALSE(fs::exists(dir_ / ".nimbrel" / "clipboard_history.tmp"));
        const ojson stored = ojson::parse(raw);
        ASSERT_TRUE(stored.is_array());
        ASSERT_EQ(stored.size(), c.stored_after);
        // Index 0 is the newest entry, which is why it is compared with recs.back() below.
        const ojson& e = stored[0];
        // ordered_json iterates in the order the keys were written, so this comparison pins the
        // field order as well as the set of fields.
        std::vector<std::string> keys;
        for (const auto& [k, v] : e.items()) keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"ts", "mode", "outcome", "found", "by_type", "pending", "fallback"}));
        EXPECT_TRUE(e["ts"].is_number_float());
        EXPECT_EQ(e["mode"], c.recs.back().mode);
        EXPECT_EQ(e["by_type"], c.newest_by_type);
        EXPECT_EQ(e["found"], c.newest_found);
        EXPECT_EQ(e["pending"], c.recs.back().pending);
        EXPECT_EQ(e["fallback"], c.recs.back().fallback);
        if (raw.find("note") != std::string::npos) {
            EXPECT_NE(raw.find("Привет"), std::string::npos) << "unescaped";
        }
    }
}

TEST_F(HistoryFile, KeepsNewestThirtyNewestFirst) {
    // The count doubles as a serial number: recording i stores found = i. After 31 recordings with
    // room for 30, the front holds 31 and the back holds 2, because recording 1 has fallen off.
    for (int i = 1; i <= 31; ++i) clipboard_history::record("fast", "masked", ojson{{"person", i}});
    const ojson h = clipboard_history::load();
    ASSERT_EQ(h.size(), clipboard_history::MAX_ENTRIES);
    EXPECT_EQ(h.front()["found"], 31);
    EXPECT_EQ(h.back()["found"], 2) << "the first recording is dropped";
    // Not strictly greater, since recordings made in quick succession may carry equal timestamps.
    EXPECT_GE(h.front()["ts"].get<double>(), h.back()["ts"].get<double>());
}

// Recording reads the file, adds an entry and writes it back, so two unguarded threads could each
// start from the same content and one entry would be lost. Two threads with 10 recordings each
// make 20, below the limit of 30, so a smaller number can only mean a lost entry and not trimming.
TEST_F(HistoryFile, ConcurrentRecordingsAreAllKept) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 10; ++i) clipboard_history::record("thorough", "none_found");
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(clipboard_history::load().size(), 20u);
}

TEST_F(HistoryFile, UnwritableFolderNeverThrows) {
    // An ordinary file now occupies the folder's name, so the folder cannot be created and nothing
    // can be opened inside it. Recording must swallow that failure, and loading must answer with
    // an empty history.
    spit(dir_ / ".nimbrel", "a file where the folder should be");
    EXPECT_NO_THROW(clipboard_history::record("fast", "masked", ojson{{"id", 1}}));
    EXPECT_TRUE(clipboard_history::load().empty());
}

// ---------------------------------------------------------------- permissions

TEST(Permissions, ThisSystemHasNothingToGrant) {
    // Where there is nothing to grant, "supported" is false while every permission reads as true,
    // so code that only looks at "granted" is not held up. The string comparison also fixes the
    // order of the fields.
    EXPECT_FALSE(permissions::supported());
    const ojson s = permissions::status().to_json();
    EXPECT_EQ(s.dump(), R"({"supported":false,"accessibility":true,"input_monitoring":true,"granted":true,"restart_needed":false})");
    // The start state is remembered before the later calls, because a need to restart is judged
    // against it. Here request() and a second status() must both equal the first answer.
    EXPECT_TRUE(permissions::remember_start_state());
    EXPECT_EQ(permissions::request().to_json(), s);
    EXPECT_EQ(permissions::status().to_json(), s) << "no restart after the start state is known";
    EXPECT_FALSE(permissions::first_run_prompt());
    // Known and unknown pane names alike are refused here, whereas is_pane below judges only the
    // name itself.
    for (const char* pane : {"input_monitoring", "accessibility", "camera"}) EXPECT_FALSE(permissions::open_settings(pane));
    EXPECT_TRUE(permissions::is_pane("accessibility"));
    EXPECT_FALSE(permissions::is_pane("Privacy_Accessibility"));
    EXPECT_FALSE(permissions::relaunch());
}

// The lookup climbs from an existing executable to the nearest parent folder ending in ".app". The
// quotes, the space and the dollar sign in the folder name must come through unchanged. A plain
// folder tree and a path that does not exist both give nullopt.
TEST(Permissions, AppBundleIsNearestDotAppFolder) {
    const fs::path root = fs::temp_directory_path() / ("nimbrel_bundle_" + std::to_string(::getpid()));
    const fs::path exe = root / "My \"Nimbrel\" $x.app" / "Contents" / "MacOS" / "nimbrel";
    spit(exe, "");
    spit(root / "plain" / "bin" / "nimbrel", "");
    // The expected path is made canonical too, because the temporary folder may itself be reached
    // through a symbolic link.
    EXPECT_EQ(permissions::app_bundle(exe), fs::canonical(root / "My \"Nimbrel\" $x.app"));
    EXPECT_EQ(permissions::app_bundle(root / "plain" / "bin" / "nimbrel"), std::nullopt);
    EXPECT_EQ(permissions::app_bundle(root / "missing"), std::nullopt);
    fs::remove_all(root);
}

// ---------------------------------------------------------------- bridge

TEST(Bridge, Base64Table) {
    struct Case {
        const char* in;
        std::optional<std::string> out;  // absent: error
        const char* error = "";
    };
    // Characters outside the alphabet are skipped, not refused: "a$GVs bG8=" loses "$" and the
    // space and decodes as "aGVsbG8=". Decoding ends at the padding that completes a group, so
    // "ignored" has no effect. "aGVsb" has 5 data characters, one full group of 4 plus a single
    // one whose 6 bits cannot make a byte. "aGk" has enough bits for two bytes but lacks its "=".
    const std::vector<Case> cases = {
        {"aGVsbG8=", "hello"},
        {"aGVs\nbG8=\n", "hello"},
        {"aGVs\r\nbG8=", "hello"},
        {"a$GVs bG8=", "hello"},
        {"", ""},
        {"aGk=", "hi"},
        {"aGk=ignored", "hi"},
        {"aGVsbG8", std::nullopt, "Incorrect padding"},
        {"aGVsb", std::nullopt, "number of data characters (5) cannot be 1 more than a multiple of 4"},
        {"aGk", std::nullopt, "Incorrect padding"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        if (c.out) {
            EXPECT_EQ(desktop::decode_base64(c.in), *c.out);
        } else {
            // Only Base64Error is caught, so an exception of another type leaves the test body and
            // fails the test.
            try {
                desktop::decode_base64(c.in);
                ADD_FAILURE() << "no error";
            } catch (const desktop::Base64Error& e) {
                EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
            }
        }
    }
}

// Drives the save path of the window bridge with a fake file chooser. A test sets `answer`, save()
// starts the request, the chooser queues its reply, and save() then runs the queue and returns the
// record the page would get.
class BridgeSave : public TempHome {
protected:
    // The chooser answers from a queue, later, as the real dialog does from the main loop.
    std::vector<std::function<void()>> later;
    std::vector<std::string> answer;
    // Counts the dialogs shown, so a test can prove that a request was refused before the user was
    // asked anything.
    int dialogs = 0;
    desktop::Api api{"https://nimbrel.example",
                     [this](const std::string& suggested, std::function<void(std::vector<std::string>)> done) {
                         ++dialogs;
                         suggested_ = suggested;
                         // `answer` is copied when the dialog opens, so changing it afterwards
                         // does not alter a reply already queued.
                         later.push_back([done, a = answer] { done(a); });
                     },
                     [](const std::string&) { return true; }};
    std::string suggested_;

    // Starts a save, delivers the waiting dialog replies and returns the final record. When the
    // data is refused the queue stays empty and the callback has already run. If no callback came
    // at all, the result would stay null and the callers' checks on "ok" would fail.
    ojson save(const ojson& name, const ojson& data) {
        ojson result;
        api.save_file(name, data, [&](ojson r) { result = std::move(r); });
        for (auto& f : later) f();
        later.clear();
        return result;
    }
};

TEST_F(BridgeSave, WritesChosenFileAndAnswersEveryRecord) {
    const fs::path target = dir_ / "out.docx";
    // The old content is longer than the 4 new bytes, so a write that did not truncate the file
    // would leave a tail and fail the comparison below.
    spit(target, "old content that is longer than the new one");
    // The chooser hands over a list, but only its first path is written; "second" must not appear.
    answer = {target.string(), (dir_ / "second").string()};
    // "AAEC/w==" is 00 01 02 FF: binary bytes survive.
    EXPECT_EQ(save("doc.docx", "AAEC\n/w==").dump(), ojson({{"ok", true}, {"path", target.string()}}).dump());
    EXPECT_EQ(suggested_, "doc.docx");
    // The explicit length of 4 is needed because the data starts with a zero byte, where a plain C
    // string would end.
    EXPECT_EQ(read_file_text(target), std::string("\x00\x01\x02\xff", 4));
    EXPECT_FALSE(fs::exists(dir_ / "second"));

    // An empty list from the chooser means the user cancelled. That is answered with its own flag
    // and not with an error text.
    answer = {};
    EXPECT_EQ(save("a.txt", "aGk=").dump(), R"({"ok":false,"cancelled":true})");

    // Missing folders on the chosen path are not created; the system's error text is passed on to
    // the page.
    answer = {(dir_ / "no" / "such" / "dir" / "a.txt").string()};
    const ojson failed = save("a.txt", "aGk=");
    EXPECT_EQ(failed["ok"], false);
    EXPECT_NE(failed["error"].get<std::string>().find("No such file or directory"), std::string::npos) << failed;

    const int before = dialogs;
    // Both kinds of broken base64 and both non-string values must give the same kind of error.
    // rfind with position 0 tests whether the text starts with the prefix.
    for (const ojson& bad : {ojson("aGVsb"), ojson("aGVsbG8"), ojson(12), ojson(nullptr)}) {
        SCOPED_TRACE(bad.dump());
        const ojson r = save("a.txt", bad);
        EXPECT_EQ(r["ok"], false);
        EXPECT_EQ(r["error"].get<std::string>().rfind("Повреждённые данные: ", 0), 0u) << r;
    }
    EXPECT_EQ(dialogs, before) << "corrupted data never shows a dialog";
}

TEST(Bridge, OpenUrlTable) {
    std::vector<std::string> opened;
    bool browser_ok = true;
    // No test row saves a file, so the chooser is left null. The opener captures both locals by
    // reference, which lets the test inspect the opened links and switch the browser's answer
    // later.
    desktop::Api api("https://nimbrel.example/", nullptr, [&](const std::string& u) {
        opened.push_back(u);
        return browser_ok;
    });
    struct Case {
        ojson url;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"https://nimbrel.example", true},
        {"https://nimbrel.example/", true},
        {"https://nimbrel.example/download?os=linux#top", true},
        {"https://nimbrel.example.evil.test/", false},
        {"https://nimbrel.examplex", false},
        {"https://nimbrel.example@evil.test/", false},
        {"http://nimbrel.example/download", false},
        {"HTTPS://NIMBREL.EXAMPLE/", false},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"", false},
        {42, false},
        {nullptr, false},
        {ojson::array({"https://nimbrel.example/"}), false},
        {ojson{{"url", "https://nimbrel.example/"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.dump());
        opened.clear();
        const ojson r = api.open_url(c.url);
        if (c.accepted) {
            EXPECT_EQ(r.dump(), R"({"ok":true})");
            // The accepted link reaches the browser exactly once and unchanged, query and fragment
            // included.
            EXPECT_EQ(opened, std::vector<std::string>{c.url.get<std::string>()});
        } else {
            EXPECT_EQ(r.dump(), R"({"ok":false,"error":"Эту ссылку открыть нельзя"})");
            EXPECT_TRUE(opened.empty());
        }
    }
    // When the link is allowed but the browser does not start, the answer is a bare "ok": false
    // without the text used for refused links.
    browser_ok = false;
    EXPECT_EQ(api.open_url("https://nimbrel.example/x").dump(), R"({"ok":false})");
}

TEST(Bridge, DispatchNeverThrowsIntoThePage) {
    desktop::Api api("https://nimbrel.example", nullptr, [](const std::string&) { return true; });
    // In turn: empty input, invalid JSON, JSON that is not an object, an operation name of the
    // wrong type and an unknown operation. Each must be answered through the callback, since a
    // page waiting for a reply would otherwise never get one.
    for (const char* msg : {"", "not json", "[]", R"({"op": 1})", R"({"op": "delete_all"})"}) {
        ojson r;
        api.dispatch(msg, [&](ojson x) { r = x; });
        EXPECT_EQ(r["ok"], false) << msg;
    }
    ojson r;
    // Arguments are passed by position. The number 7 gets as far as open_url, whose own refusal
    // comes back instead of a general dispatch error.
    api.dispatch(R"({"op": "open_url", "args": [7]})", [&](ojson x) { r = x; });
    EXPECT_EQ(r["error"], "Эту ссылку открыть нельзя");
    api.dispatch(R"({"op": "open_url", "args": ["https://nimbrel.example/a"]})", [&](ojson x) { r = x; });
    EXPECT_EQ(r.dump(), R"({"ok":true})");
}

// ---------------------------------------------------------------- hotkeys

class FakePlatform : public hotkeys::Platform {
public:
    // nullopt stands for a clipboard without plain text, such as an image, which differs from an
    // empty string.
    std::optional<std::string> clipboard;
    bool fail_read = false, fail_write = false;
    std::vector<std::string> notes;
    std::vector<std::function<void()>> queue;
    std::function<void()> during_read;  // e.g. a nested main loop

    std::optional<std::string> read_clipboard() override {
        // The hook runs before the value is returned, so it acts while the press that asked for
        // the clipboard is still being processed.
        if (during_read) during_read();
        if (fail_read) throw std::runtime_error("clipboard owner vanished");
        return clipboard;
    }
    void write_clipboard(const std::string& text) override {
        // Throws before the assignment, so a failed write leaves the old clipboard in place, and
        // tests can check that.
        if (fail_write) throw std::runtime_error("cannot own the clipboard");
        clipboard = text;
    }
    void notify(const std::string& title, const std::string& message) override {
        EXPECT_EQ(title, "Nimbrel");
        notes.push_back(message);
    }
    // Only stores the call. Nothing runs until the test calls run_main, which makes visible what
    // is scheduled and what is done directly.
    void post_to_main(std::function<void()> call) override { queue.push_back(std::move(call)); }
    // Runs calls in the order they were posted until none is left, including those posted
    // meanwhile. Each call is moved out and erased before it runs, because it may add to the queue
    // or, through during_read, take the queue away, and a reference into the vector would not
    // survive that.
    void run_main() {
        while (!queue.empty()) {
            auto call = std::move(queue.front());
            queue.erase(queue.begin());
            call();
        }
    }
};

// Processes hotkey presses against the fake platform, with the history file in a temporary HOME.
// Detection is the real one from default_seams() unless a test replaces a seam.
class Hotkeys : public TempHome {
protected:
    FakePlatform platform;
    // No model on this machine unless a test says so.
    hotkeys::ModelSeams seams() {
        hotkeys::ModelSeams s = hotkeys::default_seams();
        s.selected_model = [] { return std::nullopt; };
        s.is_downloaded = [](const std::string&) { return false; };
        return s;
    }
    // Calls the processing directly, without the queue, on a new Service for each press. What
    // carries over between presses is therefore only the platform's state and the history file,
    // whose content is returned with the newest entry first.
    ojson press(bool thorough, hotkeys::ModelSeams s) {
        hotkeys::Service svc(platform, std::move(s));
        svc.process_clipboard(thorough);
        return clipboard_history::load();
    }
};

const char* PHONE = "+7 (912) 345-67-89";

TEST_F(Hotkeys, FastHotkeyMasksAPhoneAndKeepsNoText) {
    platform.clipboard = PHONE;
    const ojson h = press(false, seams());
    // The whole number is one finding and is replaced by a fixed marker without a number, while a
    // person gets a numbered one such as [PERSON_001].
    EXPECT_EQ(platform.clipboard, "[СКРЫТО]");
    EXPECT_EQ(platform.notes, std::vector<std::string>{"✓ Скрыто сущностей: 1."});
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0]["mode"], "fast");
    EXPECT_EQ(h[0]["outcome"], "masked");
    EXPECT_EQ(h[0]["by_type"], ojson({{"contact", 1}}));
    EXPECT_EQ(h[0]["fallback"], false);
    const std::string raw = read_file_text(history());
    // Pieces a timestamp cannot hold: the file records when, never what.
    for (const char* piece : {"(912)", "345-67", "67-89", "СКРЫТО"}) EXPECT_EQ(raw.find(piece), std::string::npos) << piece;
}

TEST_F(Hotkeys, ThoroughHotkeyNotes) {
    struct Case {
        const char* name;
        bool downloaded;
        bool has_pipeline;
        int pipeline;  // 0 fine, 1 fell back, 2 throws
        std::string note;
        std::string clipboard;
    };
    // The clipboard column tells whose findings were used: [СКРЫТО] comes from the pattern
    // detection of the phone, [PERSON_001] from the fake pipeline. In the third row the pipeline
    // fell back by itself, so its entity is still used but the note is added. In the last two rows
    // it gave no result, and the pattern findings take over.
    const std::vector<Case> cases = {
        {"no model", false, true, 0, hotkeys::NOTE_NO_MODEL, "[СКРЫТО]"},
        {"model, pipeline fine", true, true, 0, "", "[PERSON_001]"},
        {"model, pipeline fell back", true, true, 1, hotkeys::NOTE_MODEL_FAILED, "[PERSON_001]"},
        {"model, pipeline failed", true, true, 2, hotkeys::NOTE_MODEL_FAILED, "[СКРЫТО]"},
        {"model, no pipeline in this build", true, false, 0, hotkeys::NOTE_MODEL_FAILED, "[СКРЫТО]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // The folder is shared by all rows, so the history is removed to leave exactly one entry
        // for each of them.
        fs::remove(history(), ec);
        platform.notes.clear();
        platform.clipboard = PHONE;
        auto s = seams();
        std::vector<std::string> asked;
        s.selected_model = [] { return std::optional<std::string>("qwen3-4b"); };
        s.is_downloaded = [&](const std::string& id) { return c.downloaded && id == "qwen3-4b"; };
        if (c.has_pipeline) {
            s.extract_with_judge = [&](std::u32string_view text, const std::vector<RawFinding>& raw,
                                       const std::string& model) {
                asked.push_back(model);
                // The pipeline receives the pattern findings as its starting point, so for a phone
                // number the list cannot be empty.
                EXPECT_FALSE(raw.empty());
                if (c.pipeline == 2) throw std::runtime_error("model crashed");
                // The pipeline's answer is used even when it fell back: a distinct entity shows it.
                hotkeys::JudgeOutcome out;
                // One person covering the text from 0 to its end, a result the patterns would not
                // give for a phone number.
                out.entities.emplace_back("e1", EntityType::PERSON, std::u32string(text), "Физическое лицо", 0.95,
                                          std::vector<Span>{{0, text.size()}}, "judge", std::nullopt, 1);
                out.fell_back = c.pipeline == 1;
                out.reason = "timeout";
                return out;
            };
        } else {
            // An empty function means that there is no pipeline to call. With a downloaded model
            // this counts as a model failure, not as a missing model.
            s.extract_with_judge = nullptr;
        }
        const ojson h = press(true, s);
        EXPECT_EQ(platform.clipboard, c.clipboard);
        ASSERT_EQ(platform.notes.size(), 1u);
        EXPECT_EQ(platform.notes[0], "✓ Скрыто сущностей: 1." + c.note);
        ASSERT_EQ(h.size(), 1u);
        EXPECT_EQ(h[0]["mode"], "thorough");
        // The recorded flag and the note must agree: any reason to fall short of the thorough mode
        // sets both.
        EXPECT_EQ(h[0]["fallback"], !c.note.empty());
        if (c.downloaded && c.has_pipeline) {
            EXPECT_EQ(asked, std::vector<std::string>{"qwen3-4b"});
        }
    }
}

TEST_F(Hotkeys, ModelChoiceFallsBackToTheDefaultModel) {
    auto s = seams();
    // The selected id does not count as downloaded, so the choice moves on to the default model,
    // which does. The second service finds neither of them and has no model to use.
    s.selected_model = [] { return std::optional<std::string>("no-such-model"); };
    s.default_model_id = [] { return std::string("qwen3-1.7b"); };
    s.is_downloaded = [](const std::string& id) { return id == "qwen3-1.7b"; };
    hotkeys::Service svc(platform, s);
    EXPECT_EQ(svc.hotkey_model_id(), "qwen3-1.7b");
    s.is_downloaded = [](const std::string&) { return false; };
    hotkeys::Service none(platform, s);
    EXPECT_EQ(none.hotkey_model_id(), std::nullopt);
}

TEST_F(Hotkeys, ClipboardsLeftAlone) {
    struct Case {
        const char* name;
        std::optional<std::string> clip;
        bool fail_read;
    };
    // The white-space row includes a no-break space (U+00A0) and an em space (U+2003), which must
    // count as blank too. A failed read is treated like having nothing to mask, not as an error
    // outcome.
    const std::vector<Case> cases = {
        {"image only (no plain text)", std::nullopt, false},
        {"empty", "", false},
        {"white space only", " \n\t\u00a0\u2003 ", false},
        {"read fails", PHONE, true},
    };
    for (const auto& c : cases) {
        for (bool thorough : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (thorough ? " thorough" : " fast"));
            platform.clipboard = c.clip;
            platform.fail_read = c.fail_read;
            const ojson h = press(thorough, seams());
            EXPECT_EQ(platform.clipboard, c.clip);
            EXPECT_TRUE(platform.notes.empty());
            EXPECT_TRUE(h.empty());
            // No press in this loop may write the file, so no row needs to reset the history.
            EXPECT_FALSE(fs::exists(history()));
        }
    }
}

TEST_F(Hotkeys, OutcomesOtherThanPlainMasking) {
    // Nothing found: the clipboard stays, the note follows the message.
    platform.clipboard = "Договор подряда на выполнение работ";
    // The steps below share one history file, and h[0] is the entry of the latest press each time.
    ojson h = press(true, seams());
    EXPECT_EQ(platform.clipboard, "Договор подряда на выполнение работ");
    EXPECT_EQ(platform.notes.back(), std::string("Персональных данных не найдено — буфер не изменён.") + hotkeys::NOTE_NO_MODEL);
    EXPECT_EQ(h[0]["outcome"], "none_found");
    EXPECT_EQ(h[0]["fallback"], true);

    // A doubtful finding is masked all the same, and the user is asked to look.
    auto s = seams();
    s.regex_raw = [](std::u32string_view text) {
        RawFinding f;
        f.type = "person";
        f.text = U("Петров");
        f.role = "Физическое лицо";
        f.confidence = 0.6;
        // Both places of the name go into one finding, so the count is 1 and both are replaced by
        // the same marker. The confidence of 0.6 is what makes the finding doubtful and sets
        // "pending" below.
        f.occurrences = find_all(text, f.text);
        return std::vector<RawFinding>{f};
    };
    platform.clipboard = "Петров подписал. Петров уехал.";
    h = press(false, s);
    EXPECT_EQ(platform.clipboard, "[PERSON_001] подписал. [PERSON_001] уехал.");
    EXPECT_EQ(platform.notes.back(),
              "Скрыто сущностей: 1. Есть сомнительный момент — приглядитесь к уже вставленному тексту сами перед отправкой.");
    EXPECT_EQ(h[0]["pending"], true);
    EXPECT_EQ(h[0]["by_type"], ojson({{"person", 1}}));

    // Detection fails: recorded as an error and reported.
    s.regex_raw = [](std::u32string_view) -> std::vector<RawFinding> { throw std::runtime_error("pattern limit"); };
    platform.clipboard = PHONE;
    h = press(false, s);
    EXPECT_EQ(platform.clipboard, PHONE);
    EXPECT_EQ(platform.notes.back(), "Не удалось обработать буфер обмена — см. логи.");
    EXPECT_EQ(h[0]["outcome"], "error");

    // The clipboard cannot be written: never report the text as masked.
    platform.fail_write = true;
    h = press(false, seams());
    EXPECT_EQ(platform.clipboard, PHONE);
    EXPECT_EQ(platform.notes.back(), "Не удалось обработать буфер обмена — см. логи.");
    EXPECT_EQ(h[0]["outcome"], "error");
}

TEST_F(Hotkeys, QuickPressesRunInOrderOneAtATime) {
    platform.clipboard = PHONE;
    hotkeys::Service svc(platform, seams());
    // A later press's call may run inside the nested loop of a clipboard read; it must wait.
    platform.during_read = [this] {
        // The queue is taken over before its calls run, so that calls posted by them land in a
        // fresh one. A moved-from vector has no guaranteed content, hence the clear().
        auto pending = std::move(platform.queue);
        platform.queue.clear();
        for (auto& call : pending) call();
    };
    svc.dispatch(false);
    svc.dispatch(true);
    EXPECT_TRUE(platform.notes.empty()) << "the listener thread only schedules";
    // The first press reads the clipboard, and the hook starts the second press inside that read.
    // Run at once, the second would still see the phone number. It has to wait until the first has
    // written [СКРЫТО], and then it finds nothing, which explains the two notes and their order.
    platform.run_main();
    EXPECT_EQ(platform.notes,
              (std::vector<std::string>{"✓ Скрыто сущностей: 1.",
                                        std::string("Персональных данных не найдено — буфер не изменён.") +
                                            hotkeys::NOTE_NO_MODEL}));
    const ojson h = clipboard_history::load();
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0]["mode"], "thorough");
    EXPECT_EQ(h[1]["mode"], "fast");
    EXPECT_EQ(h[1]["outcome"], "masked");
}

// Grabs no keys; it only gives the factory a non-null object to return.
class FakeListener : public hotkeys::Listener {};

TEST_F(Hotkeys, StartNotifications) {
    struct Case {
        const char* name;
        int factory;  // 0 none, 1 throws, 2 works
        std::string note;
    };
    const std::vector<Case> cases = {
        {"no listener", 0, "Хоткеи недоступны: модуль XGrabKey не установлен в этой сборке."},
        {"listener fails", 1, "Хоткеи не запустились: клавиши уже заняты"},
        {"listener runs", 2, "Хоткеи активны: Ctrl+Alt+Super+L (быстрый), Ctrl+Alt+Super+P (точный)."},
    };
    // Row 0 leaves the factory empty, row 1 throws, and row 2 returns a listener. In the first
    // two, start() must return null and explain itself in a notification instead of throwing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform.notes.clear();
        hotkeys::Service svc(platform, seams());
        std::function<void()> fast;
        hotkeys::ListenerFactory factory;
        if (c.factory == 1) {
            factory = [](auto&&...) -> std::unique_ptr<hotkeys::Listener> { throw std::runtime_error("клавиши уже заняты"); };
        } else if (c.factory == 2) {
            // Checks the two key combinations handed over and keeps the fast callback, so that the
            // test can play the part of the key press later.
            factory = [&](const hotkeys::Combination& f, const hotkeys::Combination& t, std::function<void()> on_fast,
                          std::function<void()>) {
                EXPECT_TRUE(f.ctrl && f.alt && f.super && !f.shift);
                EXPECT_EQ(f.key, "l");
                EXPECT_EQ(t.key, "p");
                fast = on_fast;
                return std::make_unique<FakeListener>();
            };
        }
        auto listener = svc.start(factory, "XGrabKey");
        EXPECT_EQ(listener != nullptr, c.factory == 2);
        EXPECT_TRUE(platform.notes.empty()) << "start notifications wait for the main loop";
        platform.run_main();
        EXPECT_EQ(platform.notes, std::vector<std::string>{c.note});
        // Set only in the row with a working listener. The callback merely schedules, so the main
        // loop has to run before the clipboard changes, and svc must still be alive then.
        if (fast) {
            platform.clipboard = PHONE;
            fast();
            platform.run_main();
            EXPECT_EQ(platform.clipboard, "[СКРЫТО]");
        }
    }
}

TEST(HotkeyCombination, ParseTable) {
    // "<cmd>" sets the same flag as the Super key, and the key itself is lower-cased.
    const auto c = hotkeys::parse_combination("<ctrl>+<alt>+<cmd>+P");
    EXPECT_TRUE(c.ctrl && c.alt && c.super);
    EXPECT_EQ(c.key, "p");
    // The first "+" after "<shift>" is the separator and the second is the key.
    EXPECT_EQ(hotkeys::parse_combination("<shift>++").key, "+");
    // Refused in turn: nothing at all, no key, an unknown modifier, a key name of two letters and
    // two keys.
    for (const char* bad : {"", "<ctrl>", "<ctrl>+<hyper>+l", "<ctrl>+ll", "<ctrl>+l+p"}) {
        EXPECT_THROW(hotkeys::parse_combination(bad), std::invalid_argument) << bad;
    }
}

}  // namespace

// ---------------------------------------------------------------- launcher start-up pieces

namespace {

TEST(Launcher, PortFromEnvironment) {
    struct Case {
        const char* value;  // nullptr: unset
        int port;           // 0: rejected
    };
    // Surrounding white space is trimmed, but the rest must be a whole number from 1 to 65535. An
    // empty value is rejected, unlike an unset one, which gives 8765.
    const std::vector<Case> cases = {{nullptr, 8765}, {"9001", 9001}, {" 8766\n", 8766}, {"65535", 65535},
                                     {"", 0},         {"80a", 0},     {"0", 0},           {"65536", 0},
                                     {"-1", 0},       {"8765.0", 0},  {"abc", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value) setenv("NIMBREL_PORT", c.value, 1);
        else unsetenv("NIMBREL_PORT");
        if (c.port) EXPECT_EQ(desktop::port_from_env(), c.port);
        else EXPECT_THROW(desktop::port_from_env(), std::invalid_argument);
    }
    // The environment is shared by the whole process, so a leftover value would reach later tests.
    unsetenv("NIMBREL_PORT");
}

TEST(Launcher, EnvironmentDefaultsKeepWhatIsSet) {
    setenv("NIMBREL_TELEMETRY_URL", "http://127.0.0.1:1/own", 1);
    unsetenv("NIMBREL_TELEMETRY_TOKEN");
    setenv("NIMBREL_DESKTOP", "yes", 1);
    // Each variable is treated on its own: the address and the desktop flag that are already set
    // stay, and only the missing token is filled in.
    desktop::set_env_defaults("https://nimbrel.example/api/telemetry", "abcdefghijklmnopqrstuvwxyz012345");
    EXPECT_STREQ(std::getenv("NIMBREL_TELEMETRY_URL"), "http://127.0.0.1:1/own");
    EXPECT_STREQ(std::getenv("NIMBREL_TELEMETRY_TOKEN"), "abcdefghijklmnopqrstuvwxyz012345");
    EXPECT_STREQ(std::getenv("NIMBREL_DESKTOP"), "yes");
    unsetenv("NIMBREL_DESKTOP");
    unsetenv("NIMBREL_TELEMETRY_URL");
    desktop::set_env_defaults("https://nimbrel.example/api/telemetry", "");
    EXPECT_STREQ(std::getenv("NIMBREL_DESKTOP"), "1");
    EXPECT_STREQ(std::getenv("NIMBREL_TELEMETRY_URL"), "https://nimbrel.example/api/telemetry");
    for (const char* v : {"NIMBREL_DESKTOP", "NIMBREL_TELEMETRY_URL", "NIMBREL_TELEMETRY_TOKEN"}) unsetenv(v);

    EXPECT_TRUE(desktop::valid_telemetry_token(""));
    EXPECT_TRUE(desktop::valid_telemetry_token("A-_bcdefghijklmnopqrstuvwxyz0129"));
    EXPECT_FALSE(desktop::valid_telemetry_token("short"));
    // This has 32 characters like the accepted token above, so it is the "!" that makes it
    // invalid.
    EXPECT_FALSE(desktop::valid_telemetry_token("abcdefghijklmnopqrstuvwxyz01234!"));
}

TEST(Launcher, WaitUntilReady) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialised, so the port is 0 and the system picks a free one at bind; getsockname
    // below reads back which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);
    // Bound but not listening: refused until the limit passes.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(desktop::wait_until_ready("127.0.0.1", port, std::chrono::milliseconds(300)));
    // A refused connection must lead to another attempt and not to an early "no", so the full 300
    // ms have to pass.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
    // Listening is enough for success: the system completes connections into the backlog although
    // nothing here calls accept or sends a reply.
    ASSERT_EQ(::listen(fd, 4), 0);
    EXPECT_TRUE(desktop::wait_until_ready("127.0.0.1", port, std::chrono::milliseconds(300)));
    ::close(fd);
}

}  // namespace

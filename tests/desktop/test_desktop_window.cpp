// The desktop build on a virtual X display (run through tests/desktop/run.sh): the window on the
// service's page, the bridge as the page's script sees it, global hotkeys pressed through XTest
// with the clipboard set by xclip, notifications caught on the session bus, and the launcher.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "app/app.h"
#include "desktop/gtk/platform.h"
#include "desktop/gtk/window.h"
#include "settings/history.h"
#include "desktop/hotkeys.h"
#include "nimbrel_build_paths.h"
#include "nimbrel_desktop_test_paths.h"
#include "storage/journal.h"

using namespace nimbrel;
using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// gtk_init_check returns false where gtk_init would end the process, so a missing display is
// reported as a test failure with a message.
class GtkEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no X display"; }
};
// The initializer registers the environment before main runs the tests. GoogleTest takes ownership
// of the object and deletes it.
const auto* gtk_environment = ::testing::AddGlobalTestEnvironment(new GtkEnvironment);

const char* PHONE = "+7 (912) 345-67-89";
const char* ROOT = "https://nimbrel.example";

// Turns the default main context on the test's own thread until the condition holds, so callbacks
// of GTK, WebKit and GSubprocess run inside this call. The condition is tested before the clock,
// so one that already holds succeeds even with no time left. It may itself spin the loop, as eval
// and run do, and then the wait can last longer than the given seconds.
bool spin_until(const std::function<bool()>& done, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        // The iteration does not block, because the condition may depend on something that wakes
        // no source here, such as a line in a file. The short sleep keeps an idle wait from using
        // a whole core.
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    return true;
}

void spin_for(double seconds) {
    spin_until([] { return false; }, seconds);
}

// Runs a program while the main loop keeps turning (our own process may be the clipboard's owner
// that the program asks). Returns its standard output.
std::string run(const std::vector<std::string>& argv, const std::string& input = "", bool capture = true,
                double seconds = 20) {
    // The array borrows the characters of argv and needs the closing null for g_subprocess_newv.
    std::vector<const char*> args;
    for (const auto& a : argv) args.push_back(a.c_str());
    args.push_back(nullptr);
    GError* err = nullptr;
    // Standard input is a pipe even for empty input, so the program sees end of file. With capture
    // off, output is discarded instead of piped: a program that leaves a background process
    // holding the pipe would otherwise keep the read from finishing.
    const auto flags = static_cast<GSubprocessFlags>(
        G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE |
        (capture ? G_SUBPROCESS_FLAGS_STDOUT_PIPE : G_SUBPROCESS_FLAGS_STDOUT_SILENCE));
    GSubprocess* p = g_subprocess_newv(args.data(), flags, &err);
    if (!p) {
        ADD_FAILURE() << argv[0] << ": " << err->message;
        g_error_free(err);
        return "";
    }
    // Lives on this stack frame while the asynchronous callback writes to it, so the function has
    // to wait for the callback before it returns.
    struct State {
        bool done = false;
        std::string out;
    } st;
    g_subprocess_communicate_utf8_async(
        p, input.c_str(), nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
            auto* st = static_cast<State*>(data);
            gchar* out = nullptr;
            // The output pointer stays null on an error, including output that is not valid UTF-8,
            // and the result is then an empty string.
            g_subprocess_communicate_utf8_finish(G_SUBPROCESS(src), res, &out, nullptr, nullptr);
            if (out) st->out = out;
            g_free(out);
            st->done = true;
        },
        &st);
    EXPECT_TRUE(spin_until([&] { return st.done; }, seconds)) << argv[0];
    if (!st.done) {
        // Its callback still points at `st`: stop the program and let the callback run first.
        g_subprocess_force_exit(p);
        spin_until([&] { return st.done; }, 5);
    }
    // Waits for the exit of the program but does not check its status; callers judge by the output
    // or by the effect on the screen.
    if (st.done) g_subprocess_wait(p, nullptr, nullptr);
    g_object_unref(p);
    return st.out;
}

// Capture is off because xclip stays in the background to serve the selection after the command
// returns. Without a type, xclip offers the input as plain text.
void set_clipboard(const std::string& text, const std::string& type = "") {
    std::vector<std::string> argv = {"xclip", "-selection", "clipboard", "-i"};
    if (!type.empty()) argv.insert(argv.end(), {"-t", type});
    run(argv, text, false);
}
std::string clipboard_text() { return run({"xclip", "-selection", "clipboard", "-o"}); }
// Splits the keys at white space into separate xdotool arguments, pressed in order:
// "ctrl+alt+super+l ctrl+alt+super+p" makes two combinations in one run.
void press(const std::string& keys) {
    std::vector<std::string> argv = {"xdotool", "key", "--delay", "20"};
    std::istringstream in(keys);
    for (std::string k; in >> k;) argv.push_back(k);
    run(argv, "", false);
}

// Reads the whole log again on each call and returns the bodies in order of arrival. The log is
// not cleared between tests, so callers note its size first and look only at what follows. With no
// log configured the result is empty.
std::vector<std::string> notifications() {
    std::vector<std::string> out;
    const char* path = std::getenv("NIMBREL_NOTIFY_LOG");
    std::ifstream in(path ? path : "");
    for (std::string line; std::getline(in, line);) {
        const ojson n = ojson::parse(line);
        EXPECT_EQ(n["summary"], "Nimbrel");
        out.push_back(n["body"].get<std::string>());
    }
    return out;
}
// Waits until `count` more notifications arrived than `before`; returns the new ones.
std::vector<std::string> new_notifications(size_t before, size_t count, double seconds = 15) {
    // A timeout is not reported here: the caller's comparison fails on the short list. More than
    // `count` entries can come back if others arrived meanwhile, so an unexpected extra
    // notification also fails an exact comparison.
    spin_until([&] { return notifications().size() >= before + count; }, seconds);
    const auto all = notifications();
    // The min keeps the range valid when the log holds fewer than `before` lines.
    return std::vector<std::string>(all.begin() + std::min(before, all.size()), all.end());
}

fs::path artifacts() {
    fs::create_directories(NIMBREL_TEST_ARTIFACTS);
    return NIMBREL_TEST_ARTIFACTS;
}

// Takes a picture of the screen for people to look at; a screen without a painted page fails.
void screenshot(const std::string& name) {
    const fs::path out = artifacts() / name;
    std::error_code ec;
    fs::remove(out, ec);  // an earlier run's picture must not pass for this one
    // On a busy machine a window can be mapped well before its page is painted. A blank window
    // or the page's bare background has a couple of colours, text has hundreds: capture again
    // until there is a page on the picture.
    auto painted = [&] {
        // Until a capture has succeeded there is no file to measure. Empty output from identify
        // counts as 0 colours.
        if (!fs::exists(out)) return false;
        const std::string colours = run({"identify", "-format", "%k", out.string()});
        return std::atoi(colours.c_str()) > 16;
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The old picture is gone, so the first capture happens at once and later ones follow a second
    // of waiting. The deadline is checked only between attempts, so a slow capture can run past
    // it.
    for (int attempt = 0; !painted() && std::chrono::steady_clock::now() < end; ++attempt) {
        if (attempt) spin_for(1);
        run({"import", "-window", "root", out.string()}, "", false, 60);
    }
    EXPECT_TRUE(painted()) << out << " shows no page";
}

// Gives the test process its own database path, named by process id so that parallel runs do not
// share one. The clipboard history is removed before each test, because the tests compare exact
// numbers of entries.
class Desktop : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        set_db_path((fs::temp_directory_path() / ("nimbrel_desktop_test_" + std::to_string(getpid()) + ".db")).string());
    }
    void SetUp() override {
        std::error_code ec;
        fs::remove(clipboard_history::history_path(), ec);
    }
};

// ---------------------------------------------------------------- window and bridge

struct PageResult {
    // Filled by eval's callback. `done` is set last, after either the value or the error.
    bool done = false;
    std::string value;
    std::string error;
};

// Runs the text as the body of an async function in the page, so it needs an explicit return and
// may use await. The result comes back as a string, whatever its JavaScript type. The main loop
// turns meanwhile, which lets the page's calls into the bridge be answered during the wait.
std::string eval(WebKitWebView* view, const std::string& body) {
    PageResult r;
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
            auto* r = static_cast<PageResult*>(data);
            GError* err = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
            if (v) {
                gchar* s = jsc_value_to_string(v);
                r->value = s ? s : "";
                g_free(s);
                g_object_unref(v);
            } else {
                r->error = err ? err->message : "?";
                if (err) g_error_free(err);
            }
            r->done = true;
        },
        &r);
    EXPECT_TRUE(spin_until([&] { return r.done; }, 20)) << body;
    EXPECT_EQ(r.error, "") << body;
    return r.value;
}

// Builds the call from JSON literals, which are also valid JavaScript. With op "save_file" and
// args ["a.txt", "aGk="] the page runs nimbrelDesktop.save_file("a.txt", "aGk="), awaits it and
// returns the answer as JSON. An evaluation that failed yields an empty string, and parsing that
// throws.
ojson bridge_call(WebKitWebView* view, const std::string& op, const ojson& args) {
    std::string call = "return JSON.stringify(await window.nimbrelDesktop." + op + "(";
    for (size_t i = 0; i < args.size(); ++i) call += (i ? ", " : "") + args[i].dump();
    return ojson::parse(eval(view, call + "));"));
}

TEST_F(Desktop, WindowShowsServicePageAndBridgeAnswersThePage) {
    AppConfig cfg;
    cfg.host = "127.0.0.1";
    // Port 0 lets the system pick a free port; start_background returns the one to put in the page
    // address.
    cfg.port = 0;
    cfg.is_desktop = true;
    cfg.web_dir = std::string(NIMBREL_SOURCE_DIR) + "/web";
    cfg.static_dir = cfg.web_dir / "static";
    cfg.data_dir = std::string(NIMBREL_SOURCE_DIR) + "/data";
    cfg.worker_threads = 2;
    cfg.http_threads = 8;
    App app(cfg);
    const int port = app.start_background();

    const fs::path out_dir = fs::temp_directory_path() / ("nimbrel_save_" + std::to_string(getpid()));
    fs::create_directories(out_dir);
    // These locals are captured by reference in the callbacks below. They are declared before the
    // window, so they outlive it.
    int dialogs = 0;
    std::string suggested;
    std::vector<std::string> opened;
    desktop::WindowOptions opt;
    opt.page_url = "http://127.0.0.1:" + std::to_string(port) + "/";
    opt.website_root = ROOT;
    // The dialog answers from the main loop a little later, as the real one does.
    opt.chooser = [&](const std::string& name, std::function<void(std::vector<std::string>)> done) {
        // The count shows whether a dialog was requested at all, which the corrupted-data case
        // relies on.
        ++dialogs;
        suggested = name;
        const std::string path = (out_dir / name).string();
        // The chooser returns before the timer fires, so the closure is on the heap with its own
        // copies of the callback and path. It deletes itself after the call, and G_SOURCE_REMOVE
        // makes the timer fire once.
        g_timeout_add(50, +[](gpointer d) {
            auto* call = static_cast<std::function<void()>*>(d);
            (*call)();
            delete call;
            return G_SOURCE_REMOVE;
        }, new std::function<void()>([done, path, name] {
            done(name == "cancel.txt" ? std::vector<std::string>{} : std::vector<std::string>{path});
        }));
    };
    // Records the address instead of starting a browser, and reports success.
    opt.opener = [&](const std::string& url) {
        opened.push_back(url);
        return true;
    };
    desktop::MainWindow win(opt);

    EXPECT_STREQ(gtk_window_get_title(win.window()), "Nimbrel");
    // A view that has not begun loading also says it is not loading, so the address must be set as
    // well.
    ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(win.view()) && webkit_web_view_get_uri(win.view()); }, 30));
    EXPECT_EQ(std::string(webkit_web_view_get_uri(win.view())), opt.page_url);
    // The application page itself, not an error page; the bridge is there before its scripts.
    ASSERT_TRUE(spin_until([&] { return eval(win.view(), "return document.readyState;") == "complete"; }, 20));
    EXPECT_EQ(eval(win.view(), "return typeof window.nimbrelDesktop.save_file + typeof window.nimbrelDesktop.open_url;"),
              "functionfunction");
    EXPECT_NE(eval(win.view(), "return document.body.innerText;").find("Nimbrel"), std::string::npos);
    int w = 0, h = 0;
    gtk_window_get_size(win.window(), &w, &h);
    EXPECT_EQ(w, 1000);
    EXPECT_EQ(h, 800);
    spin_for(1.5);  // let the page paint
    screenshot("desktop-window-1000.png");
    gtk_window_resize(win.window(), 1440, 900);
    spin_for(1.5);
    screenshot("desktop-window-1440.png");
    // The minimum size holds.
    gtk_window_resize(win.window(), 400, 300);
    // A resize is only a request; the size is final after the loop has handled the window system's
    // answer.
    spin_for(0.5);
    gtk_window_get_size(win.window(), &w, &h);
    EXPECT_GE(w, 700);
    EXPECT_GE(h, 600);
    gtk_window_resize(win.window(), 1000, 800);

    // save_file: the bytes reach the chosen file; the page gets the path.
    const std::string target = (out_dir / "результат.docx").string();
    // The line break inside the base64 text must be ignored. The three groups UEsD, BAAA and AAA=
    // give 3 + 3 + 2 = 8 bytes.
    ojson r = bridge_call(win.view(), "save_file", ojson::array({"результат.docx", "UEsDBAAA\nAAA="}));
    EXPECT_EQ(r, ojson({{"ok", true}, {"path", target}}));
    EXPECT_EQ(suggested, "результат.docx");
    std::ifstream in(target, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The explicit length 8 is needed because the literal contains zero bytes.
    EXPECT_EQ(bytes, std::string("PK\x03\x04\x00\x00\x00\x00", 8));
    // For this name the chooser returns an empty list, which stands for a cancelled dialog.
    r = bridge_call(win.view(), "save_file", ojson::array({"cancel.txt", "aGk="}));
    EXPECT_EQ(r, ojson({{"ok", false}, {"cancelled", true}}));
    const int before = dialogs;
    // Seven characters are not a whole number of base64 groups of four, so the data is rejected
    // before the user is asked for a path.
    r = bridge_call(win.view(), "save_file", ojson::array({"x.txt", "aGVsbG8"}));
    EXPECT_EQ(r, ojson({{"ok", false}, {"error", "Повреждённые данные: Incorrect padding"}}));
    EXPECT_EQ(dialogs, before) << "no dialog for corrupted data";

    // open_url as the page calls it, non-strings included.
    struct UrlCase {
        ojson url;
        bool accepted;
    };
    // The third address begins with the root's text but names another host, so a plain prefix
    // comparison would wrongly accept it. The fourth has the right host with the wrong scheme, and
    // the last two are not strings.
    for (const UrlCase& c : std::vector<UrlCase>{{std::string(ROOT), true},
                                                 {std::string(ROOT) + "/download", true},
                                                 {std::string(ROOT) + ".evil.test/", false},
                                                 {"http://nimbrel.example/", false},
                                                 {42, false},
                                                 {nullptr, false}}) {
        SCOPED_TRACE(c.url.dump());
        opened.clear();
        r = bridge_call(win.view(), "open_url", ojson::array({c.url}));
        EXPECT_EQ(r["ok"], c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(r["error"], "Эту ссылку открыть нельзя");
        }
        // A refused address must not reach the opener, whatever the page is told.
        EXPECT_EQ(opened.size(), c.accepted ? 1u : 0u);
    }

    // A clicked outside link never replaces the page: the website goes to the browser, others nowhere.
    opened.clear();
    for (const std::string& href : {std::string(ROOT) + "/about", std::string("https://evil.test/")}) {
        // The script returns right after the click, while the navigation request is handled later
        // by the main loop; hence the wait that follows.
        eval(win.view(), "const a = document.createElement('a'); a.href = " + ojson(href).dump() +
                             "; a.textContent = 'x'; document.body.append(a); a.click(); return 'ok';");
        spin_for(0.5);
    }
    // One entry proves both halves: the website link was handed over and the other was dropped.
    EXPECT_EQ(opened, std::vector<std::string>{std::string(ROOT) + "/about"});
    EXPECT_EQ(std::string(webkit_web_view_get_uri(win.view())), opt.page_url);

    app.stop();
    fs::remove_all(out_dir);
}

// ---------------------------------------------------------------- hotkeys

TEST_F(Desktop, HotkeysMaskTheClipboard) {
    ASSERT_TRUE(desktop::global_keys_available());
    desktop::GtkPlatform platform;
    hotkeys::Service service(platform);
    // Taken before start, because starting the service posts a notification itself.
    size_t n = notifications().size();
    auto listener = service.start(desktop::x11_listener_factory(), desktop::LISTENER_NAME);
    ASSERT_TRUE(listener);
    EXPECT_EQ(new_notifications(n, 1),
              std::vector<std::string>{"Хоткеи активны: Ctrl+Alt+Super+L (быстрый), Ctrl+Alt+Super+P (точный)."});

    // Fast hotkey with a phone number.
    n = notifications().size();
    set_clipboard(PHONE);
    press("ctrl+alt+super+l");
    EXPECT_EQ(new_notifications(n, 1), std::vector<std::string>{"✓ Скрыто сущностей: 1."});
    // The clipboard is read only after the notification has arrived, which shows that the key
    // press has been processed.
    EXPECT_EQ(clipboard_text(), "[СКРЫТО]");
    // TARGETS asks the clipboard's owner which formats it offers.
    const std::string targets = run({"xclip", "-selection", "clipboard", "-o", "-t", "TARGETS"});
    EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos);
    EXPECT_EQ(targets.find("text/html"), std::string::npos) << "plain text only";
    ojson h = clipboard_history::load();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0]["mode"], "fast");
    EXPECT_EQ(h[0]["outcome"], "masked");
    EXPECT_EQ(h[0]["by_type"], ojson({{"contact", 1}}));
    // Reads the file itself rather than the loaded entries, so text stored under any key would be
    // found.
    std::ifstream hist(clipboard_history::history_path());
    const std::string raw((std::istreambuf_iterator<char>(hist)), std::istreambuf_iterator<char>());
    // Neither the copied text nor its masked form; the timestamp's digits may hold "912" by chance.
    for (const char* piece : {"345-67-89", "(912)", "СКРЫТО"})
        EXPECT_EQ(raw.find(piece), std::string::npos) << "no text in the history: " << piece;

    // Thorough hotkey without any model: the rules, with the note.
    n = notifications().size();
    set_clipboard(std::string("Звоните: ") + PHONE);
    press("ctrl+alt+super+p");
    EXPECT_EQ(new_notifications(n, 1), std::vector<std::string>{std::string("✓ Скрыто сущностей: 1.") +
                                                                hotkeys::NOTE_NO_MODEL});
    EXPECT_EQ(clipboard_text(), "Звоните: [СКРЫТО]");
    h = clipboard_history::load();
    // The newest entry comes first, so index 0 is the thorough run and the earlier fast one has
    // moved to index 1.
    EXPECT_EQ(h[0]["mode"], "thorough");
    EXPECT_EQ(h[0]["fallback"], true);

    // White space and an image are left alone: no notification, no entry, clipboard as it was.
    for (const auto& [content, type] : std::vector<std::pair<std::string, std::string>>{
             {" \n\t  ", ""}, {std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "image/png"}}) {
        SCOPED_TRACE(type.empty() ? "white space" : type);
        n = notifications().size();
        set_clipboard(content, type);
        press("ctrl+alt+super+l");
        // Nothing signals that a press was ignored, so the test allows a fixed time for a wrong
        // notification to appear.
        spin_for(1.5);
        EXPECT_EQ(notifications().size(), n);
        // Still the two entries of the fast and thorough runs above.
        EXPECT_EQ(clipboard_history::load().size(), 2u);
        // Only the white space can be read back as text; the image was offered as image/png alone.
        if (type.empty()) {
            EXPECT_EQ(clipboard_text(), content);
        }
    }

    // Two quick presses, processed one after the other in order.
    n = notifications().size();
    set_clipboard(PHONE);
    press("ctrl+alt+super+l ctrl+alt+super+p");
    // The first press replaces the number with the mask, so the second finds nothing left to hide.
    // Had they run in the other order or on the same text, the messages would differ.
    EXPECT_EQ(new_notifications(n, 2),
              (std::vector<std::string>{"✓ Скрыто сущностей: 1.",
                                        std::string("Персональных данных не найдено — буфер не изменён.") +
                                            hotkeys::NOTE_NO_MODEL}));
    h = clipboard_history::load();
    // Two entries from before plus one for each press, newest first.
    ASSERT_EQ(h.size(), 4u);
    EXPECT_EQ(h[0]["mode"], "thorough");
    EXPECT_EQ(h[0]["outcome"], "none_found");
    EXPECT_EQ(h[1]["mode"], "fast");
    EXPECT_EQ(h[1]["outcome"], "masked");

    // With Caps Lock on, the combination still works.
    n = notifications().size();
    set_clipboard(PHONE);
    // X key grabs match the modifier state exactly, and Caps Lock is part of it. The second
    // Caps_Lock press switches it off again for the steps and tests that follow.
    press("Caps_Lock ctrl+alt+super+l Caps_Lock");
    EXPECT_EQ(new_notifications(n, 1), std::vector<std::string>{"✓ Скрыто сущностей: 1."});

    // A second listener for the same keys is refused by the X server.
    desktop::GtkPlatform other_platform;
    hotkeys::Service other(other_platform);
    n = notifications().size();
    // The first listener is still in scope and holds the keys. The start must return an empty
    // listener and tell the user by a notification.
    auto second = other.start(desktop::x11_listener_factory(), desktop::LISTENER_NAME);
    EXPECT_FALSE(second);
    const auto notes = new_notifications(n, 1);
    ASSERT_EQ(notes.size(), 1u);
    // Only the beginning is compared, as the reason follows it.
    EXPECT_EQ(notes[0].rfind("Хоткеи не запустились: ", 0), 0u) << notes[0];
}

// A Russian layout: the user presses the same physical keys, which type Д and З there. The keys
// are grabbed by their code, with a Latin group beside the Russian one or without any.
TEST_F(Desktop, HotkeysWorkUnderARussianLayout) {
    // The destructor puts the layout back even when an ASSERT leaves the test early; otherwise
    // later tests would type on the Russian layout.
    struct Restore {
        ~Restore() { run({"setxkbmap", "-layout", "us"}, "", false); }
    } restore;
    for (const char* layout : {"ru,us", "ru"}) {
        SCOPED_TRACE(layout);
        // The layout is set before the service starts, so the listener has to find its keys under
        // it.
        run({"setxkbmap", "-layout", layout}, "", false);
        desktop::GtkPlatform platform;
        hotkeys::Service service(platform);
        size_t n = notifications().size();
        auto listener = service.start(desktop::x11_listener_factory(), desktop::LISTENER_NAME);
        ASSERT_TRUE(listener);
        // Waits for the start message, so that the count taken next already includes it.
        new_notifications(n, 1);

        n = notifications().size();
        set_clipboard(PHONE);
        // Cyrillic_de sits on the physical L key and Cyrillic_ze, used below, on the P key.
        press("ctrl+alt+super+Cyrillic_de");
        EXPECT_EQ(new_notifications(n, 1), std::vector<std::string>{"✓ Скрыто сущностей: 1."});
        EXPECT_EQ(clipboard_text(), "[СКРЫТО]");

        n = notifications().size();
        set_clipboard(PHONE);
        press("ctrl+alt+super+Cyrillic_ze");
        EXPECT_EQ(new_notifications(n, 1), std::vector<std::string>{std::string("✓ Скрыто сущностей: 1.") +
                                                                    hotkeys::NOTE_NO_MODEL});
    }
}

TEST_F(Desktop, WaylandSessionHasNoGlobalKeys) {
    struct Case {
        const char* session;
        const char* wayland_display;
        const char* display;
        bool available;
    };
    const char* saved_display = std::getenv("DISPLAY");
    // Copied into a string because the setenv calls below may invalidate the pointer from getenv.
    const std::string display = saved_display ? saved_display : "";
    for (const Case& c : std::vector<Case>{{"x11", nullptr, ":5", true},
                                           {"wayland", nullptr, ":5", false},
                                           {nullptr, "wayland-0", ":5", false},
                                           {nullptr, nullptr, nullptr, false}}) {
        // A null value removes the variable, which is different from setting it to an empty
        // string.
        auto set = [](const char* name, const char* v) { v ? setenv(name, v, 1) : unsetenv(name); };
        set("XDG_SESSION_TYPE", c.session);
        set("WAYLAND_DISPLAY", c.wayland_display);
        set("DISPLAY", c.display);
        // Either Wayland sign alone is enough to rule the keys out, even with DISPLAY set, and so
        // is having no display at all.
        EXPECT_EQ(desktop::global_keys_available(), c.available);
    }
    // The environment belongs to the whole process, so later tests and the programs they start
    // need a working X session again.
    setenv("DISPLAY", display.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("XDG_SESSION_TYPE", "x11", 1);
}

// ---------------------------------------------------------------- the launcher

TEST_F(Desktop, LauncherOpensWindowAndServesHotkeys) {
    // A free port for the launcher's service.
    int port = 0;
    {
        // This App serves only to find a port: its server binds to a free one, and stopping it
        // releases the port for the launcher.
        App probe([] {
            AppConfig c;
            c.host = "127.0.0.1";
            c.port = 0;
            return c;
        }());
        port = probe.server.bind_to_any_port("127.0.0.1");
        probe.server.stop();
    }
    ASSERT_GT(port, 0);
    // The launcher gets its own data directory, with the sample copied and the `ner` directory
    // linked rather than duplicated.
    const fs::path data = fs::temp_directory_path() / ("nimbrel_launcher_data_" + std::to_string(getpid()));
    fs::create_directories(data);
    fs::copy_file(fs::path(NIMBREL_SOURCE_DIR) / "data" / "demo_sample.json", data / "demo_sample.json",
                  fs::copy_options::overwrite_existing);
    std::error_code ec;
    fs::create_directory_symlink(fs::path(NIMBREL_SOURCE_DIR) / "data" / "ner", data / "ner", ec);

    // Counted before the fork, so the launcher's start message is sure to be among the new ones.
    const size_t n = notifications().size();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // These settings change only the child's environment. The telemetry address points to this
        // machine, so the test sends nothing outside.
        setenv("NIMBREL_PORT", std::to_string(port).c_str(), 1);
        setenv("NIMBREL_DATA_DIR", data.c_str(), 1);
        setenv("NIMBREL_TELEMETRY_URL", "http://127.0.0.1:9/none", 1);
        execl(NIMBREL_DESKTOP_BINARY, NIMBREL_DESKTOP_BINARY, nullptr);
        // Reached only when execl fails. _exit skips the exit handlers and buffered output that
        // the child inherited from the test process.
        _exit(127);
    }
    // --sync makes xdotool wait for a window with this title, within the 20 seconds that run
    // allows.
    const std::string win = run({"xdotool", "search", "--sync", "--name", "^Nimbrel$"});
    EXPECT_FALSE(win.empty());
    EXPECT_EQ(new_notifications(n, 1, 30),
              std::vector<std::string>{"Хоткеи активны: Ctrl+Alt+Super+L (быстрый), Ctrl+Alt+Super+P (точный)."});
    // The launcher's window shows its service's page.
    screenshot("desktop-launcher.png");

    set_clipboard(std::string("ИНН ") + "7707083893" + ", тел. " + PHONE);
    press("ctrl+alt+super+l");
    // The start message is one entry after n, so the answer to the key press is looked for from n
    // + 1.
    const auto notes = new_notifications(n + 1, 1);
    ASSERT_EQ(notes.size(), 1u);
    // The number of hidden items is left open; what matters is that the phone number is gone from
    // the clipboard.
    EXPECT_EQ(notes[0].rfind("✓ Скрыто сущностей: ", 0), 0u) << notes[0];
    EXPECT_EQ(clipboard_text().find(PHONE), std::string::npos);

    kill(pid, SIGTERM);
    int status = 0;
    // The launcher must have ended before its data directory is deleted. remove_all deletes the
    // `ner` link itself and does not follow it into the source tree.
    waitpid(pid, &status, 0);
    fs::remove_all(data);
}

}  // namespace

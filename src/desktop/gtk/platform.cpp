/*
 * Connects the hotkey service to the Linux desktop: clipboard and notifications through GTK and
 * libnotify, and key grabs through a separate X11 connection. X11Listener resolves two
 * combinations to key codes, grabs them on the root window and then waits for key presses on its
 * own thread. Its callbacks run on that thread, so work that touches GTK has to reach the main
 * loop, which is what post_to_main is for. The clipboard functions use GTK directly and belong on
 * the main thread. Failures to grab keys or show a notification are thrown to the caller.
 */
#include "desktop/gtk/platform.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <fcntl.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

namespace nimbrel::desktop {

namespace {

GtkClipboard* clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

// Runs one posted call on the main loop. Exceptions stop here because they must not unwind through
// GLib's C code, and G_SOURCE_REMOVE keeps the call from running again.
gboolean run_posted(gpointer data) {
    auto* call = static_cast<std::function<void()>*>(data);
    try {
        (*call)();
    } catch (const std::exception& e) {
        spdlog::error("Сбой в главном цикле: {}", e.what());
    }
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// ---- X11 grabs ----

std::atomic<int> grab_error{0};
// Stands in for Xlib's default handler, which would end the process on a refused grab. It keeps
// the code of the latest error for grab_all to read.
int trap_errors(Display*, XErrorEvent* e) {
    grab_error = e->error_code;
    return 0;
}

// Finds the modifier bit a key is bound to. The map holds eight rows of max_keypermod key codes,
// and the row number is the bit number: a key in row 4 gives 1 << 4 = 16, Mod2Mask. The result is
// 0 when the layout lacks the key or no modifier uses it.
unsigned modifier_for(Display* dpy, KeySym sym) {
    const KeyCode code = XKeysymToKeycode(dpy, sym);
    if (code == 0) return 0;
    XModifierKeymap* map = XGetModifierMapping(dpy);
    unsigned mask = 0;
    for (int mod = 0; mod < 8 && !mask; ++mod) {
        for (int k = 0; k < map->max_keypermod; ++k) {
            if (map->modifiermap[mod * map->max_keypermod + k] == code) {
                mask = 1u << mod;
                break;
            }
        }
    }
    XFreeModifiermap(map);
    return mask;
}

// A Latin letter's place on the keyboard, by its XKB key name ("AC09" for L). A layout without
// Latin letters (Russian alone) has no key for the letter, but the user presses the same key.
KeyCode keycode_by_place(Display* dpy, const std::string& key) {
    static const char* rows[] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
    static const char* row_names[] = {"AD", "AC", "AB"};
    if (key.size() != 1) return 0;
    char name[16] = {};
    for (int r = 0; r < 3 && !name[0]; ++r) {
        if (const char* at = std::strchr(rows[r], key[0])) {
            // Key names count from 01 within a row: 'l' is at index 8 of the second row, hence
            // "AC09".
            std::snprintf(name, sizeof name, "%s%02d", row_names[r], static_cast<int>(at - rows[r]) + 1);
        }
    }
    if (!name[0]) return 0;
    XkbDescPtr xkb = XkbGetMap(dpy, 0, XkbUseCoreKbd);
    if (!xkb) return 0;
    KeyCode code = 0;
    if (XkbGetNames(dpy, XkbKeyNamesMask, xkb) == Success && xkb->names && xkb->names->keys) {
        for (int kc = xkb->min_key_code; kc <= xkb->max_key_code && !code; ++kc) {
            // XKB key names fill up to four bytes and need not end in a zero, so the comparison is
            // bounded.
            if (std::strncmp(xkb->names->keys[kc].name, name, XkbKeyNameLength) == 0) code = static_cast<KeyCode>(kc);
        }
    }
    XkbFreeKeyboard(xkb, 0, True);
    return code;
}

// Owns its X connection and the thread that reads it. The constructor uses the connection before
// the thread starts and the destructor after it has been joined, so the two sides never use it at
// once; new calls on dpy_ should keep to that order.
class X11Listener : public hotkeys::Listener {
public:
    X11Listener(const hotkeys::Combination& fast, const hotkeys::Combination& thorough, std::function<void()> on_fast,
                std::function<void()> on_thorough) {
        dpy_ = XOpenDisplay(nullptr);
        if (!dpy_) throw std::runtime_error("нет соединения с X-сервером");
        root_ = DefaultRootWindow(dpy_);
        num_lock_ = modifier_for(dpy_, XK_Num_Lock);
        super_ = modifier_for(dpy_, XK_Super_L);
        // Without a usable mapping for Super or Alt, the conventional bits Mod4 and Mod1 are
        // assumed.
        if (!super_) super_ = Mod4Mask;
        alt_ = modifier_for(dpy_, XK_Alt_L);
        if (!alt_) alt_ = Mod1Mask;
        try {
            add(fast, std::move(on_fast));
            add(thorough, std::move(on_thorough));
            grab_all();
        } catch (...) {
            // The destructor does not run when a constructor throws, so the connection is closed
            // by hand; the server drops this client's grabs with it.
            XCloseDisplay(dpy_);
            throw;
        }
        if (::pipe2(wake_, O_CLOEXEC) != 0) {
            XCloseDisplay(dpy_);
            throw std::runtime_error("pipe");
        }
        // Started last, since loop reads the keys, the modifier masks and the pipe without any
        // lock.
        thread_ = std::thread([this] { loop(); });
    }

    ~X11Listener() override {
        // The byte wakes the poll in loop, which otherwise waits without a time limit; join would
        // hang without it.
        const char b = 1;
        (void)!::write(wake_[1], &b, 1);
        if (thread_.joinable()) thread_.join();
        for (const auto& k : keys_) XUngrabKey(dpy_, k.code, AnyModifier, root_);
        XCloseDisplay(dpy_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }

private:
    struct Key {
        KeyCode code;
        unsigned mods;
        std::function<void()> callback;
    };

    void add(const hotkeys::Combination& c, std::function<void()> cb) {
        const KeySym sym = XStringToKeysym(c.key.c_str());
        KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy_, sym);
        // No key carries the symbol in the current layout, so the key is looked up by its
        // position.
        if (code == 0) code = keycode_by_place(dpy_, c.key);
        if (code == 0) throw std::runtime_error("на клавиатуре нет клавиши «" + c.key + "»");
        unsigned mods = 0;
        if (c.ctrl) mods |= ControlMask;
        if (c.shift) mods |= ShiftMask;
        if (c.alt) mods |= alt_;
        if (c.super) mods |= super_;
        keys_.push_back({code, mods, std::move(cb)});
    }

    // Caps Lock and Num Lock change the modifier state, so each combination is grabbed with
    // every mix of them.
    void grab_all() {
        // No lock, Caps Lock, Num Lock, both. If Num Lock has no modifier, num_lock_ is 0 and the
        // last two repeat the first two.
        const unsigned extras[] = {0u, static_cast<unsigned>(LockMask), num_lock_, num_lock_ | LockMask};
        // X errors arrive late. This sync delivers earlier ones to the old handler, and the one
        // after the grabs collects their errors before the old handler returns.
        XSync(dpy_, False);
        grab_error = 0;
        XErrorHandler old = XSetErrorHandler(trap_errors);
        for (const auto& k : keys_) {
            for (unsigned extra : extras) {
                XGrabKey(dpy_, k.code, k.mods | extra, root_, False, GrabModeAsync, GrabModeAsync);
            }
        }
        XSync(dpy_, False);
        XSetErrorHandler(old);
        if (grab_error != 0) {
            // One refused grab gives up all of them, so the listener holds both combinations or
            // none.
            for (const auto& k : keys_) XUngrabKey(dpy_, k.code, AnyModifier, root_);
            XSync(dpy_, False);
            throw std::runtime_error(grab_error == BadAccess ? "сочетание клавиш уже занято другой программой"
                                                             : "X-сервер отказал в захвате клавиш");
        }
    }

    void loop() {
        const unsigned ignored = LockMask | num_lock_;
        pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
        for (;;) {
            // Xlib may already have read events into its own queue, where poll can't see them, so
            // the queue is emptied before each wait.
            while (XPending(dpy_) > 0) {
                XEvent ev;
                XNextEvent(dpy_, &ev);
                if (ev.type != KeyPress) continue;
                // Drops the lock bits and mouse buttons, then asks for an exact match: Control (4)
                // with Caps Lock (2) and Num Lock on Mod2 (16) arrives as 22 and becomes 4. An
                // extra Shift would not match.
                const unsigned state = ev.xkey.state & ~ignored & (ShiftMask | ControlMask | Mod1Mask | Mod2Mask |
                                                                   Mod3Mask | Mod4Mask | Mod5Mask);
                for (const auto& k : keys_) {
                    if (ev.xkey.keycode == k.code && state == k.mods) k.callback();
                }
            }
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if (fds[1].revents) return;
            if (fds[0].revents & (POLLHUP | POLLERR)) return;
        }
    }

    Display* dpy_ = nullptr;
    Window root_ = 0;
    unsigned num_lock_ = 0, super_ = 0, alt_ = 0;
    std::vector<Key> keys_;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace

std::optional<std::string> GtkPlatform::read_clipboard() {
    // Waits for the owner's answer in a nested main loop; no plain text gives NULL.
    gchar* text = gtk_clipboard_wait_for_text(clipboard());
    if (!text) return std::nullopt;
    std::string out(text);
    g_free(text);
    return out;
}

void GtkPlatform::write_clipboard(const std::string& text) {
    // Clearing first drops every other representation of the copied content (rich text, HTML).
    GtkClipboard* cb = clipboard();
    gtk_clipboard_clear(cb);
    gtk_clipboard_set_text(cb, text.c_str(), static_cast<gint>(text.size()));
    // Marks all formats as storable; store_clipboard relies on this to hand the text over at exit.
    gtk_clipboard_set_can_store(cb, nullptr, 0);
}

void GtkPlatform::notify(const std::string& title, const std::string& message) {
    if (!notify_is_initted() && !notify_init("Nimbrel")) throw std::runtime_error("libnotify не инициализирован");
    NotifyNotification* n = notify_notification_new(title.c_str(), message.c_str(), nullptr);
    GError* err = nullptr;
    const gboolean ok = notify_notification_show(n, &err);
    g_object_unref(n);
    if (!ok) {
        std::string msg = err ? err->message : "notification not shown";
        if (err) g_error_free(err);
        throw std::runtime_error(msg);
    }
}

void GtkPlatform::post_to_main(std::function<void()> call) {
    // GLib accepts new sources from other threads, so the listener thread may call this. The heap
    // copy belongs to the source, and free_posted deletes it when the source goes, whether or not
    // it ran.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(call)), free_posted);
}

// Wayland is checked first because DISPLAY is often set there too, for X11 programs running under
// it. Empty variables count as unset.
bool global_keys_available() {
    const char* session = std::getenv("XDG_SESSION_TYPE");
    if (session && std::strcmp(session, "wayland") == 0) return false;
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland && *wayland) return false;
    const char* display = std::getenv("DISPLAY");
    return display && *display;
}

hotkeys::ListenerFactory x11_listener_factory() {
    return [](const hotkeys::Combination& fast, const hotkeys::Combination& thorough, std::function<void()> on_fast,
              std::function<void()> on_thorough) -> std::unique_ptr<hotkeys::Listener> {
        return std::make_unique<X11Listener>(fast, thorough, std::move(on_fast), std::move(on_thorough));
    };
}

void store_clipboard() { gtk_clipboard_store(clipboard()); }

}  // namespace nimbrel::desktop

// The desktop's window-system layer on Linux: GTK clipboard, desktop notifications (libnotify),
// main-loop scheduling (GLib) and global hotkeys grabbed on the X11 root window.
#pragma once
#include <memory>
#include <string>

#include "desktop/hotkeys.h"

namespace nimbrel::desktop {

class GtkPlatform : public hotkeys::Platform {
public:
    std::optional<std::string> read_clipboard() override;
    void write_clipboard(const std::string& text) override;
    void notify(const std::string& title, const std::string& message) override;
    void post_to_main(std::function<void()> call) override;
};

// The global key listener's name, as the start notification shows it when it is missing.
inline constexpr const char* LISTENER_NAME = "XGrabKey (X11)";

// Global hotkeys need an X11 session; a Wayland session gives programs no way to grab keys.
bool global_keys_available();

// Grabs the combinations on the root window of $DISPLAY by key code (so any keyboard layout
// works), also with Caps Lock and Num Lock on; throws when the server refuses a grab.
hotkeys::ListenerFactory x11_listener_factory();

// Hands the clipboard's content to a clipboard manager, so it outlives the process.
void store_clipboard();

}  // namespace nimbrel::desktop

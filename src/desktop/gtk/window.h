// The main window: a web view on the service's page with the bridge object behind
// window.nimbrelDesktop (save_file, open_url), each call answered asynchronously.
#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "desktop/bridge.h"

namespace nimbrel::desktop {

struct WindowOptions {
    std::string page_url;      // "http://127.0.0.1:8765/"
    std::string website_root;  // the only site open_url opens
    // Replace the native save dialog and the browser (tests); empty: the real ones.
    Api::Chooser chooser;
    Api::Opener opener;
};

class MainWindow {
public:
    explicit MainWindow(WindowOptions options);
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    GtkWindow* window() const { return window_; }
    WebKitWebView* view() const { return view_; }
    Api& api() { return *api_; }

private:
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self);
    bool own_page(const char* uri) const;

    WindowOptions options_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::unique_ptr<Api> api_;
};

// The native save dialog over `parent`; `done` gets the chosen path or nothing.
Api::Chooser native_save_dialog(GtkWindow* parent);
// The user's default browser.
Api::Opener default_browser(GtkWindow* parent);

}  // namespace nimbrel::desktop

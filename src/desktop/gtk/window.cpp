/*
 * Builds the main window around a web view and carries calls between its page and the Api object.
 * A script injected at document start gives the page nimbrelDesktop, whose functions post JSON
 * text; on_message checks the page's address, passes the text to Api::dispatch and sends the
 * record back as JSON, which settles the page's promise. on_decide_policy keeps the view on the
 * service's own pages and turns other addresses the user clicks into open_url calls. The native
 * dialog and browser opener defined here serve unless the options bring their own.
 */
#include "desktop/gtk/window.h"

#include <spdlog/spdlog.h>

namespace nimbrel::desktop {

namespace {

// Installed before any page script runs, in the top frame only. The page sees plain functions
// that return promises of records.
constexpr const char* BRIDGE_SCRIPT = R"JS((() => {
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.nimbrel;
  if (!h || window.nimbrelDesktop) return;
  const call = (op, args) => h.postMessage(JSON.stringify({ op, args })).then((r) => JSON.parse(r));
  Object.defineProperty(window, 'nimbrelDesktop', {
    value: Object.freeze({
      save_file: (filename, dataBase64) => call('save_file', [filename, dataBase64]),
      open_url: (url) => call('open_url', [url]),
    }),
  });
})();)JS";

// Cuts an address after the first slash that follows the host and port. The slash is kept so that
// a prefix test compares the whole port: an origin ending in ":80/" does not match an address with
// ":8080/".
std::string origin_of(const std::string& url) {
    // scheme://host:port/ of our own page
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const size_t path = url.find('/', scheme + 3);
    return path == std::string::npos ? url + "/" : url.substr(0, path + 1);
}

}  // namespace

// The returned function shows the dialog and returns at once; done is called later from the main
// loop, when the user responds.
Api::Chooser native_save_dialog(GtkWindow* parent) {
    return [parent](const std::string& suggested, std::function<void(std::vector<std::string>)> done) {
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new("Сохранить файл", parent, GTK_FILE_CHOOSER_ACTION_SAVE,
                                                                   "Сохранить", "Отмена");
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (!suggested.empty()) gtk_file_chooser_set_current_name(chooser, suggested.c_str());
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        // The response arrives after this function has returned, so the callback moves to the heap
        // and the response handler deletes it.
        auto* cb = new std::function<void(std::vector<std::string>)>(std::move(done));
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                             auto* done = static_cast<std::function<void(std::vector<std::string>)>*>(data);
                             std::vector<std::string> paths;
                             if (response == GTK_RESPONSE_ACCEPT) {
                                 // A choice with no local path gives NULL here; paths then stays
                                 // empty, which Api::save_file reports as cancelled.
                                 if (gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                                     paths.emplace_back(f);
                                     g_free(f);
                                 }
                             }
                             (*done)(std::move(paths));
                             delete done;
                             // Drops the reference that creating the dialog gave us; nothing else
                             // here keeps the dialog once it has answered.
                             g_object_unref(d);
                         }),
                         cb);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    };
}

// A failed start is logged here with the system's reason; the caller gets just false, and
// Api::open_url passes that on as ok.
Api::Opener default_browser(GtkWindow* parent) {
    return [parent](const std::string& url) {
        GError* err = nullptr;
        const gboolean ok = gtk_show_uri_on_window(parent, url.c_str(), GDK_CURRENT_TIME, &err);
        if (!ok) {
            spdlog::warn("Не удалось открыть ссылку в браузере: {}", err ? err->message : "?");
            if (err) g_error_free(err);
        }
        return ok == TRUE;
    };
}

MainWindow::MainWindow(WindowOptions options) : options_(std::move(options)) {
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_add_script(
        ucm, webkit_user_script_new(BRIDGE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    // The signal's detail, the name registered below and the handler name in BRIDGE_SCRIPT must be
    // the same word, or messages don't arrive. Connecting first means a registered handler has a
    // listener from the start.
    g_signal_connect(ucm, "script-message-with-reply-received::nimbrel", G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "nimbrel", nullptr);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
    // The view holds its own reference to the manager, so ours can go.
    g_object_unref(ucm);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, "Nimbrel");
    gtk_window_set_icon_name(window_, "nimbrel");
    gtk_window_set_default_size(window_, 1000, 800);
    GdkGeometry hints{};
    hints.min_width = 700;
    hints.min_height = 600;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // The user may close the window before this object is deleted. Clearing both pointers stops
    // the destructor from destroying the window again; the view goes with it as its child.
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         static_cast<MainWindow*>(self)->window_ = nullptr;
                         static_cast<MainWindow*>(self)->view_ = nullptr;
                     }),
                     this);

    // The bridge exists once the window does: the save dialog needs its parent.
    api_ = std::make_unique<Api>(options_.website_root,
                                 options_.chooser ? options_.chooser : native_save_dialog(window_),
                                 options_.opener ? options_.opener : default_browser(window_));

    // Loading comes last, when the script, the policy handler and api_ are all in place for the
    // page's first call.
    webkit_web_view_load_uri(view_, options_.page_url.c_str());
    gtk_widget_show_all(GTK_WIDGET(window_));
}

MainWindow::~MainWindow() {
    if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
}

// Tells whether an address lies under the service's own scheme, host and port; a missing address
// does not.
bool MainWindow::own_page(const char* uri) const {
    if (!uri) return false;
    const std::string u(uri);
    const std::string origin = origin_of(options_.page_url);
    return u.rfind(origin, 0) == 0;
}

gboolean MainWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer self_ptr) {
    auto* self = static_cast<MainWindow*>(self_ptr);
    JSCContext* ctx = jsc_value_get_context(value);
    // A save is answered after this handler has returned, so the context and the reply are kept
    // alive until then. answer gives both references back, which is why it must run exactly once
    // for each message.
    g_object_ref(ctx);
    webkit_script_message_reply_ref(reply);
    auto answer = [ctx, reply](ojson record) {
        // A saved file's path may hold bytes that aren't valid UTF-8, on which a strict dump would
        // throw; they are replaced instead.
        const std::string text = record.dump(-1, ' ', false, ojson::error_handler_t::replace);
        JSCValue* v = jsc_value_new_string(ctx, text.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
        webkit_script_message_reply_unref(reply);
        g_object_unref(ctx);
    };
    // Only our own page may use the bridge; a foreign page never gets this far, but a check
    // here costs nothing.
    if (!self->own_page(webkit_web_view_get_uri(self->view_))) {
        answer(ojson{{"ok", false}, {"error", "Недоступно"}});
        return TRUE;
    }
    // A value that isn't a string leaves the message empty; dispatch can't parse that and answers
    // with an error record.
    std::string message;
    if (jsc_value_is_string(value)) {
        gchar* s = jsc_value_to_string(value);
        message = s ? s : "";
        g_free(s);
    }
    self->api_->dispatch(message, answer);
    // TRUE tells WebKit that the reply is taken care of, even if it comes later.
    return TRUE;
}

// The window shows only the service's pages. Any other address (a link to the product website,
// for instance) goes to the user's browser through open_url, which opens the website only.
gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer self_ptr) {
    auto* self = static_cast<MainWindow*>(self_ptr);
    // Decisions about responses are left to WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string u = uri ? uri : "";
    // Only navigation inside this view is let through. A request for a new window is turned down
    // below even for our own pages, so no second view appears.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (self->own_page(uri) || u == "about:blank")) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    // Without a click or key press behind it, a foreign address is simply dropped, so a script or
    // redirect can't start the browser by itself.
    if (webkit_navigation_action_is_user_gesture(action)) {
        const ojson r = self->api_->open_url(u);
        // The page made no bridge call here and waits for no record, so a refusal goes to the log.
        if (!r.value("ok", false)) spdlog::info("Ссылка не открыта: {}", r.dump());
    }
    return TRUE;
}

}  // namespace nimbrel::desktop

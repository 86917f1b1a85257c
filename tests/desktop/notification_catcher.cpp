// A desktop notification server for tests: owns org.freedesktop.Notifications on the session
// bus and appends every notification as one JSON line {"app", "summary", "body"} to a file.
// Usage: nimbrel_notification_catcher OUT.jsonl  (prints "ready" once the name is owned)
#include <gio/gio.h>

#include <cstdio>
#include <string>

namespace {

// The argument order here is the contract for on_call, which reads the Notify parameters by index.
// GDBus checks incoming calls against this description, so the handler can unpack them without
// testing their types.
const char* INTROSPECTION = R"XML(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)XML";

std::string out_path;
// Ids start at 1 because the notification protocol reserves 0. The number grows with each Notify,
// whether or not the line could be written.
guint32 next_id = 1;

std::string json_string(const char* s) {
    std::string out = "\"";
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
        if (*p == '"' || *p == '\\') {
            out += '\\';
            out += static_cast<char>(*p);
        } else if (*p < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", *p);
            out += buf;
        } else {
            out += static_cast<char>(*p);
        }
    }
    return out + "\"";
}

// Each branch answers the invocation once; without an answer the caller would wait until its
// timeout.
void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer) {
    const std::string m = method;
    if (m == "Notify") {
        // The "&s" format borrows the strings from params, so they are not freed here and must not
        // be kept after the call.
        const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        guint32 replaces = 0;
        g_variant_get_child(params, 0, "&s", &app);
        g_variant_get_child(params, 1, "u", &replaces);
        g_variant_get_child(params, 2, "&s", &icon);
        g_variant_get_child(params, 3, "&s", &summary);
        g_variant_get_child(params, 4, "&s", &body);
        // The file is opened and closed for each notification, so the full line is on disk before
        // the sender gets its reply.
        if (FILE* f = std::fopen(out_path.c_str(), "a")) {
            const std::string line = "{\"app\":" + json_string(app) + ",\"summary\":" + json_string(summary) +
                                     ",\"body\":" + json_string(body) + "}\n";
            std::fputs(line.c_str(), f);
            std::fclose(f);
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", next_id++));
    } else if (m == "CloseNotification") {
        // A null value sends an empty reply.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (m == "GetCapabilities") {
        // "^as" takes a null-terminated array, hence the last element.
        const gchar* caps[] = {"body", nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (m == "GetServerInformation") {
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(ssss)", "nimbrel-test", "nimbrel", "1", "1.2"));
    } else {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT.jsonl\n", argv[0]);
        return 2;
    }
    out_path = argv[1];
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
        std::fprintf(stderr, "no session bus: %s\n", err->message);
        return 1;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(INTROSPECTION, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    // The object is registered before the name is requested, so a client that sees the name owned
    // also finds the object.
    g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, nullptr,
                                      nullptr, &err);
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.Notifications", 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
    // Stays 0 when the call itself fails, so a bus error and a name that is already taken end in
    // the same branch. 1 means that this process became the primary owner.
    guint32 reply = 0;
    if (r) g_variant_get(r, "(u)", &reply);
    if (reply != 1) {
        std::fprintf(stderr, "could not own org.freedesktop.Notifications\n");
        return 1;
    }
    std::printf("ready\n");
    // Standard output is buffered when it is a pipe, and the loop below has no quit call, so
    // without the flush a waiting script would not see "ready".
    std::fflush(stdout);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
}

// A stand-in for the desktop's RealtimeKit service, for tests of raised thread priorities on a
// private bus.
//
//     RealtimeKit ADDRESS grant|refuse [MIN_NICE]
//
// Connects to the bus at ADDRESS, owns "org.freedesktop.RealtimeKit1" there, serves the object
// "/org/freedesktop/RealtimeKit1" with the property MinNiceLevel (MIN_NICE, default -15) and the
// method MakeThreadHighPriorityWithPID, and prints "ready". Each call is printed as
// "MakeThreadHighPriorityWithPID PROCESS THREAD LEVEL" before it is answered. With "grant" a
// level no lower than MIN_NICE is given to the thread, which must be one of PROCESS's, with
// setpriority(2), as the service does, and the call succeeds only if that did; "refuse" refuses
// every call. Runs until it is killed. Nothing here uses the project's code.
#include <gio/gio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

constexpr const char* introspection = R"(<node>
  <interface name="org.freedesktop.RealtimeKit1">
    <method name="MakeThreadHighPriorityWithPID">
      <arg name="process" type="t" direction="in"/>
      <arg name="thread" type="t" direction="in"/>
      <arg name="priority" type="i" direction="in"/>
    </method>
    <property name="MinNiceLevel" type="i" access="read"/>
  </interface>
</node>)";

struct Service {
    bool grants = false;
    int minNice = -15;
};

void say(const std::string& text) {
    const std::string line = text + "\n";
    (void)!::write(STDOUT_FILENO, line.data(), line.size());
}

void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
          GDBusMethodInvocation* invocation, gpointer data) {
    const auto& service = *static_cast<const Service*>(data);
    guint64 process = 0, thread = 0;
    gint32 level = 0;
    g_variant_get(parameters, "(tti)", &process, &thread, &level);
    say(std::string(method) + " " + std::to_string(process) + " " + std::to_string(thread) + " " + std::to_string(level));
    const bool ownThread =
        std::filesystem::exists("/proc/" + std::to_string(process) + "/task/" + std::to_string(thread));
    if (service.grants && level >= service.minNice && ownThread &&
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(thread), level) == 0) {
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied", "refused");
}

GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**, gpointer data) {
    return g_variant_new_int32(static_cast<const Service*>(data)->minNice);
}

int fail(const char* what, GError* error) {
    say(std::string("failed: ") + what + (error != nullptr ? std::string(": ") + error->message : std::string()));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return fail("usage: RealtimeKit ADDRESS grant|refuse [MIN_NICE]", nullptr);
    Service service;
    service.grants = std::string(argv[2]) == "grant";
    if (argc > 3) service.minNice = std::atoi(argv[3]);

    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        argv[1],
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus == nullptr) return fail("connect", error);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, &error);
    if (node == nullptr) return fail("introspection", error);
    const GDBusInterfaceVTable table{call, property, nullptr, {}};
    if (g_dbus_connection_register_object(bus, "/org/freedesktop/RealtimeKit1", node->interfaces[0], &table, &service,
                                          nullptr, &error) == 0) {
        return fail("register", error);
    }
    // DBUS_NAME_FLAG_DO_NOT_QUEUE; 1 is DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER.
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.RealtimeKit1", 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) return fail("request name", error);
    guint32 owner = 0;
    g_variant_get(reply, "(u)", &owner);
    if (owner != 1) return fail("request name: not the owner", nullptr);
    say("ready");
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
    return 0;
}

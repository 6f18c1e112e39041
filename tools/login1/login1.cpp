// Plays the machine's login manager on the system bus ($DBUS_SYSTEM_BUS_ADDRESS):
// owns "org.freedesktop.login1" and emits PrepareForSleep once per argument,
// in order ("true": going to sleep, "false": woken up), then ends.
//   login1 true false
#include <gio/gio.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr char kName[] = "org.freedesktop.login1";

int fail(const char* what, GError* error) {
    std::fprintf(stderr, "login1: %s: %s\n", what, error ? error->message : "unknown error");
    g_clear_error(&error);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: login1 true|false...\n");
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "true") != 0 && std::strcmp(argv[i], "false") != 0) {
            std::fprintf(stderr, "login1: \"%s\" is neither true nor false\n", argv[i]);
            return 2;
        }
    }
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!bus) return fail("no system bus", error);
    // 4: do not queue behind another owner; 1: we own it now.
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", kName, 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) return fail("cannot own org.freedesktop.login1", error);
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    if (answer != 1) {
        std::fprintf(stderr, "login1: org.freedesktop.login1 has another owner\n");
        return 1;
    }
    for (int i = 1; i < argc; ++i) {
        const gboolean sleeping = std::strcmp(argv[i], "true") == 0;
        if (!g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                           "PrepareForSleep", g_variant_new("(b)", sleeping), &error))
            return fail("cannot emit", error);
        std::printf("login1: PrepareForSleep %s\n", argv[i]);
    }
    if (!g_dbus_connection_flush_sync(bus, nullptr, &error)) return fail("cannot flush", error);
    g_object_unref(bus);
    return 0;
}

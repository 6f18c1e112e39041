#include "SleepSignals.h"

#include "win32/MessageWindow.h"

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace win32 {

namespace {

constexpr char kLogin1[] = "org.freedesktop.login1";
constexpr char kManagerPath[] = "/org/freedesktop/login1";
constexpr char kManagerInterface[] = "org.freedesktop.login1.Manager";
constexpr char kPrepareForSleep[] = "PrepareForSleep";
// How long one window may take to answer a power broadcast before the next one gets it;
// a late window still gets the message, in order.
constexpr UINT kAnswerMs = 5000;

struct Listener {
    std::atomic<bool> started{false};
    std::mutex m;
    std::condition_variable cv;
    control::SleepSignals state = control::SleepSignals::Off;
};

// Never destroyed: its thread listens until the process ends.
Listener& listener() {
    static Listener* l = new Listener;
    return *l;
}

void setState(control::SleepSignals state) {
    Listener& l = listener();
    {
        std::lock_guard<std::mutex> guard(l.m);
        l.state = state;
    }
    l.cv.notify_all();
}

void logLine(const char* what, const GError* error) {
    std::fprintf(stderr, "win32: %s: %s\n", what, error ? error->message : "unknown error");
}

void onPrepareForSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                       gpointer) {
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) {
        std::fprintf(stderr, "win32: PrepareForSleep with arguments %s ignored\n", g_variant_get_type_string(params));
        return;
    }
    gboolean sleeping = FALSE;
    g_variant_get(params, "(b)", &sleeping);
    control::broadcastMessage(WM_POWERBROADCAST, sleeping ? PBT_APMSUSPEND : PBT_APMRESUMEAUTOMATIC, 0, kAnswerMs);
}

void onClosed(GDBusConnection*, gboolean, GError* error, gpointer) {
    logLine("system bus gone, power broadcasts come only from the control interface", error);
}

void listen() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    // A connection of our own: the shared one ends the process when the bus goes away.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    GDBusConnection* bus = nullptr;
    if (address) {
        bus = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
    }
    if (!bus) {
        logLine("no system bus, power broadcasts come only from the control interface", error);
        g_clear_error(&error);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
        setState(control::SleepSignals::NoBus);
        return;
    }
    g_signal_connect(bus, "closed", G_CALLBACK(onClosed), nullptr);
    // Only the owner of logind's name speaks for the machine; the bus and GDBus both hold to it.
    g_dbus_connection_signal_subscribe(bus, kLogin1, kManagerInterface, kPrepareForSleep, kManagerPath, nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, onPrepareForSleep, nullptr, nullptr);
    // The bus answers in order, so after this answer it holds our match rule.
    GVariant* id = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "GetId", nullptr, G_VARIANT_TYPE("(s)"),
                                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (id)
        g_variant_unref(id);
    else
        logLine("system bus did not answer", error);
    g_clear_error(&error);
    setState(control::SleepSignals::Listening);
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    g_main_loop_run(loop);
}

}  // namespace

namespace detail {

void startSleepSignals() {
    Listener& l = listener();
    if (l.started.exchange(true)) return;
    setState(control::SleepSignals::Starting);
    std::thread(listen).detach();
}

}  // namespace detail

namespace control {

SleepSignals waitForSleepSignals(UINT timeoutMs) {
    Listener& l = listener();
    std::unique_lock<std::mutex> lock(l.m);
    l.cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return l.state != SleepSignals::Starting; });
    return l.state;
}

}  // namespace control

}  // namespace win32

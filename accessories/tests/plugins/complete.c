/* A well-behaved plug-in: takes both tables and a logger, registers a callback
 * table with every slot, removes it again in uninitialize. */
#include <stdint.h>

#include "fennick/AccessoryPluginAPI.h"
#include "trace.h"

/* Filled through getApi in initialize and kept at file scope because uninitialize calls through it
   later. */
static Accessory_CallControlAPI_v1_0_t g_api;
static Accessory_LoggerAPI_v1_0_t g_log;
static void* g_logger;
static int g_events;

static int16_t none(void) { ++g_events; return 0; }
static int16_t call_event(Accessory_CallInfo_v1_0_t* c, Accessory_CallInfo_v1_0_t** all, int32_t n) {
    (void)c; (void)all; (void)n; ++g_events; return 0;
}
static int16_t one_int(int32_t v) { (void)v; ++g_events; return 0; }
static int16_t two_int(int32_t a, int32_t b) { (void)a; (void)b; ++g_events; return 0; }
static int16_t device(int32_t t, const char* id, const char* name) { (void)t; (void)id; (void)name; ++g_events; return 0; }
static int16_t id_level(const char* id, int32_t level) { (void)id; (void)level; ++g_events; return 0; }
static int16_t lines(Accessory_Subscriber_Info** l, int32_t n) { (void)l; (void)n; ++g_events; return 0; }
static int16_t text(const char* t) { (void)t; ++g_events; return 0; }

/* The initializer is positional, so entries follow the member order of Accessory_Callbacks_v1_0_t:
   four without arguments, nine call events, then ten mixed ones, 23 in total. Slots with the same
   signature share a handler. */
static Accessory_Callbacks_v1_0_t g_callbacks = {
    none, none, none, none,
    call_event, call_event, call_event, call_event, call_event, call_event, call_event, call_event, call_event,
    two_int, one_int, device, one_int, id_level, id_level, one_int, lines, text, text};

int16_t initialize(Accessory_GetAPIFunc_t getApi) {
    Accessory_APIVersion_t cc = {ACCESSORY_CALL_CONTROL, 1, 0};
    Accessory_APIVersion_t lg = {ACCESSORY_LOGGER, 1, 0};
    plugin_trace("complete", "initialize");
    /* The test stops at the first refusal: without the call-control table the logger is not even
       asked for, and -1 is returned before anything is registered. */
    if (getApi(cc, &g_api) != 0 || getApi(lg, &g_log) != 0) return -1;
    g_log.getLogger("complete", &g_logger);
    g_log.logMessage(&g_logger, 4, "complete plug-in ready (%d)", 1);
    /* The answer to the registration becomes the plug-in's own result. */
    return g_api.registerCallbacks(&g_callbacks);
}

int16_t uninitialize(void) {
    plugin_trace("complete", "uninitialize");
    /* Takes back the same table address that initialize registered; the answer is dropped and the
       result is 0 either way. */
    g_api.unregisterCallbacks(&g_callbacks);
    return 0;
}

/* A plug-in with a button thread of its own, as a headset plug-in has: the thread
 * sends setDefaultAudioPath each time the test presses the button and exits in
 * uninitialize. The test can also hold uninitialize until it lets it go, to look at
 * the moment the plug-in is being unloaded. */
#include <pthread.h>
#include <stdint.h>

#include "fennick/AccessoryPluginAPI.h"
#include "trace.h"

static Accessory_CallControlAPI_v1_0_t g_api;
static pthread_t g_thread;
static int g_started;

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_cond = PTHREAD_COND_INITIALIZER;
static int g_presses;  /* asked for */
static int g_done;     /* sent and answered */
static int g_lastResult;
static int g_stop;
static int g_hold;     /* uninitialize waits while set */
static int g_holding;  /* uninitialize is waiting */

static void* button_thread(void* arg) {
    (void)arg;
    pthread_mutex_lock(&g_lock);
    for (;;) {
        while (!g_stop && g_done == g_presses) pthread_cond_wait(&g_cond, &g_lock);
        if (g_stop) break;
        pthread_mutex_unlock(&g_lock);
        int16_t r = g_api.setDefaultAudioPath(ACCESSORY_HEADSET);
        plugin_trace("presser", r == 0 ? "pressed 0" : "pressed -1");
        pthread_mutex_lock(&g_lock);
        g_lastResult = r;
        ++g_done;
        pthread_cond_broadcast(&g_cond);
    }
    pthread_mutex_unlock(&g_lock);
    return NULL;
}

int16_t initialize(Accessory_GetAPIFunc_t getApi) {
    Accessory_APIVersion_t cc = {ACCESSORY_CALL_CONTROL, 1, 0};
    plugin_trace("presser", g_started ? "initialize while running" : "initialize");
    if (g_started) return 0;
    if (getApi(cc, &g_api) != 0) return -1;
    pthread_mutex_lock(&g_lock);
    g_stop = 0;
    g_presses = g_done = 0;
    pthread_mutex_unlock(&g_lock);
    if (pthread_create(&g_thread, NULL, button_thread, NULL) != 0) return -1;
    g_started = 1;
    return 0;
}

int16_t uninitialize(void) {
    plugin_trace("presser", "uninitialize");
    pthread_mutex_lock(&g_lock);
    g_holding = 1;
    pthread_cond_broadcast(&g_cond);
    while (g_hold) pthread_cond_wait(&g_cond, &g_lock);
    g_holding = 0;
    g_stop = 1;
    pthread_cond_broadcast(&g_cond);
    pthread_mutex_unlock(&g_lock);
    if (g_started) {
        if (pthread_join(g_thread, NULL) != 0) plugin_trace("presser", "could not join its thread");
        g_started = 0;
    }
    plugin_trace("presser", "uninitialized");
    return 0;
}

/* For tests: press the button once (the thread sends it), wait for the answer. */
void presser_press(void) {
    pthread_mutex_lock(&g_lock);
    ++g_presses;
    pthread_cond_broadcast(&g_cond);
    pthread_mutex_unlock(&g_lock);
}

int presser_presses_answered(void) {
    pthread_mutex_lock(&g_lock);
    int n = g_done;
    pthread_mutex_unlock(&g_lock);
    return n;
}

int presser_last_result(void) {
    pthread_mutex_lock(&g_lock);
    int r = g_lastResult;
    pthread_mutex_unlock(&g_lock);
    return r;
}

void presser_hold_uninitialize(int hold) {
    pthread_mutex_lock(&g_lock);
    g_hold = hold;
    pthread_cond_broadcast(&g_cond);
    pthread_mutex_unlock(&g_lock);
}

int presser_uninitialize_holding(void) {
    pthread_mutex_lock(&g_lock);
    int h = g_holding;
    pthread_mutex_unlock(&g_lock);
    return h;
}

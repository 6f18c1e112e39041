/* The recording plug-in: registers a callback table with every slot and notes
 * each callback it gets, with its arguments, in order. The journal is logged on
 * the plug-in's logger as it grows and can be read through recorder_journal. */
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fennick/AccessoryPluginAPI.h"
#include "trace.h"

static Accessory_CallControlAPI_v1_0_t g_api;
static Accessory_LoggerAPI_v1_0_t g_log;
static void* g_logger;
static int g_registered;

/* Guards the journal pointer, its length and its capacity, because callbacks may append while a
   test copies or clears the text. */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static char* g_journal;
/* g_length leaves out the terminating NUL, so a non-null journal has g_length < g_capacity. With
   no journal both are 0. */
static size_t g_length, g_capacity;

/* Appends one formatted line to the journal, then logs it. The text is built in a local buffer
   before the lock is taken, and anything beyond 1023 characters is cut off. */
static void note(const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    pthread_mutex_lock(&g_lock);
    size_t n = strlen(line);
    /* The 2 covers the newline and the NUL. The first entry, say of 10 characters, allocates 4096
       + 12 = 4108 bytes; later growth doubles the capacity and adds the new entry's need, so one
       step is enough for any line. */
    if (g_length + n + 2 > g_capacity) {
        size_t want = (g_capacity ? g_capacity * 2 : 4096) + n + 2;
        /* The result goes to a separate pointer so that a failed realloc leaves the old journal
           intact; the new line is then neither recorded nor logged. */
        char* grown = realloc(g_journal, want);
        if (!grown) {
            pthread_mutex_unlock(&g_lock);
            return;
        }
        g_journal = grown;
        g_capacity = want;
    }
    memcpy(g_journal + g_length, line, n);
    g_length += n;
    g_journal[g_length++] = '\n';
    g_journal[g_length] = '\0';
    pthread_mutex_unlock(&g_lock);
    /* Logged after unlocking, so the logger's code does not run under g_lock. The pointer is null
       until initialize has fetched the logger table, and the line is then only journalled. */
    if (g_log.logMessage) g_log.logMessage(&g_logger, 4, "recorded %s", line);
}

/* One call and the list that came with it: "id:state:direction:number:name". */
static void note_call(const char* event, Accessory_CallInfo_v1_0_t* call, Accessory_CallInfo_v1_0_t** all, int32_t n) {
    /* Holds the id:state pairs of the whole list. Call 7 in state 2, with call 8 in state 4 also
       listed, gives "onHold 7:2:1:555:Ann calls=2 [7:2,8:4]" for direction 1, number 555 and name
       Ann. */
    char list[768] = "";
    size_t used = 0;
    for (int32_t i = 0; i < n && all; ++i) {
        if (!all[i]) continue;
        int w = snprintf(list + used, sizeof list - used, "%s%d:%d", i ? "," : "", all[i]->callId,
                         all[i]->callState);
        /* snprintf returns the length it needed, so a result that reaches the space left means the
           pair was cut; stopping here keeps used inside the buffer. calls= still shows the full n. */
        if (w < 0 || (size_t)w >= sizeof list - used) break;
        used += (size_t)w;
    }
    note("%s %d:%d:%d:%s:%s calls=%d [%s]", event, call ? call->callId : -1, call ? call->callState : -1,
         call ? call->callDirection : -1, call ? call->remotePartyNumber : "", call ? call->remotePartyName : "", n,
         list);
}

static int16_t onMicrophoneAudioMute(void) { note("onMicrophoneAudioMute"); return 0; }
static int16_t onMicrophoneAudioUnmute(void) { note("onMicrophoneAudioUnmute"); return 0; }
static int16_t onVideoStart(void) { note("onVideoStart"); return 0; }
static int16_t onVideoStop(void) { note("onVideoStop"); return 0; }
/* #name turns the handler's name into the event text, so the journal shows exactly the name of the
   function that ran. */
#define CALL_EVENT(name) \
    static int16_t name(Accessory_CallInfo_v1_0_t* c, Accessory_CallInfo_v1_0_t** a, int32_t n) { \
        note_call(#name, c, a, n); return 0; }
CALL_EVENT(onOffHook)
CALL_EVENT(onReorder)
CALL_EVENT(onBusy)
CALL_EVENT(onIncoming)
CALL_EVENT(onCallWaiting)
CALL_EVENT(onConnected)
CALL_EVENT(onHold)
CALL_EVENT(onOnHook)
CALL_EVENT(onRemoteAlerting)
static int16_t onSpeakerVolumeChanged(int32_t type, int32_t level) { note("onSpeakerVolumeChanged %d %d", type, level); return 0; }
static int16_t onSpeakerAudioMute(int32_t type) { note("onSpeakerAudioMute %d", type); return 0; }
/* A null id or name is written as "(null)", since passing a null pointer to %s is undefined. */
static int16_t onActiveDeviceChanged(int32_t type, const char* id, const char* name) {
    note("onActiveDeviceChanged %d %s %s", type, id ? id : "(null)", name ? name : "(null)"); return 0; }
static int16_t onVoicemail(int32_t unread) { note("onVoicemail %d", unread); return 0; }
static int16_t setDeviceMicrophoneVolume(const char* id, int32_t level) { note("setDeviceMicrophoneVolume %s %d", id, level); return 0; }
static int16_t setDeviceSpeakerVolume(const char* id, int32_t level) { note("setDeviceSpeakerVolume %s %d", id, level); return 0; }
static int16_t onPhoneRegistrationStatusChanged(int32_t status) { note("onPhoneRegistrationStatusChanged %d", status); return 0; }
/* Notes the count and the details of the first line only: two lines starting with 1001 labelled
   Desk give "notifySubscriberNumbers 2 1001|Desk". */
static int16_t notifySubscriberNumbers(Accessory_Subscriber_Info** lines, int32_t n) {
    if (n > 0 && lines && lines[0])
        note("notifySubscriberNumbers %d %s|%s", n, lines[0]->lineNumber, lines[0]->lineLabel);
    else
        note("notifySubscriberNumbers %d", n);
    return 0;
}
static int16_t onDialDigitsEntered(const char* digits) { note("onDialDigitsEntered %s", digits); return 0; }
static int16_t setLocale(const char* locale) { note("setLocale %s", locale); return 0; }

/* Positional, so the order must match the members of Accessory_Callbacks_v1_0_t. Many slots share
   a signature: swapping onHold and onBusy would still compile, but the journal would then name the
   wrong event. */
static Accessory_Callbacks_v1_0_t g_callbacks = {
    onMicrophoneAudioMute, onMicrophoneAudioUnmute, onVideoStart, onVideoStop,
    onOffHook, onReorder, onBusy, onIncoming, onCallWaiting, onConnected, onHold, onOnHook, onRemoteAlerting,
    onSpeakerVolumeChanged, onSpeakerAudioMute, onActiveDeviceChanged, onVoicemail,
    setDeviceMicrophoneVolume, setDeviceSpeakerVolume, onPhoneRegistrationStatusChanged,
    notifySubscriberNumbers, onDialDigitsEntered, setLocale};

int16_t initialize(Accessory_GetAPIFunc_t getApi) {
    Accessory_APIVersion_t cc = {ACCESSORY_CALL_CONTROL, 1, 0};
    Accessory_APIVersion_t lg = {ACCESSORY_LOGGER, 1, 0};
    plugin_trace("recorder", "initialize");
    /* Either refusal ends with -1 before g_registered is set, so uninitialize will not try to
       unregister. */
    if (getApi(lg, &g_log) != 0 || getApi(cc, &g_api) != 0) return -1;
    g_log.getLogger("recorder", &g_logger);
    g_log.logMessage(&g_logger, 4, "recording plug-in ready");
    /* Set before the call and whatever it answers, so that uninitialize takes the table back after
       any attempt to register. */
    g_registered = 1;
    return g_api.registerCallbacks(&g_callbacks);
}

int16_t uninitialize(void) {
    plugin_trace("recorder", "uninitialize");
    /* Unregistering comes before the journal is freed. Clearing the flag makes a second
       uninitialize skip this step. */
    if (g_registered) g_api.unregisterCallbacks(&g_callbacks);
    g_registered = 0;
    if (g_log.logMessage) g_log.logMessage(&g_logger, 4, "recording plug-in stopped");
    /* The library may be unloaded next: its journal goes with it. */
    pthread_mutex_lock(&g_lock);
    free(g_journal);
    /* The pointer and both sizes are reset together: a later note then starts from realloc on a
       null pointer, which allocates afresh. */
    g_journal = NULL;
    g_length = g_capacity = 0;
    pthread_mutex_unlock(&g_lock);
    return 0;
}

/* For tests: a copy of the journal (free it), and its reset. */
char* recorder_journal(void) {
    pthread_mutex_lock(&g_lock);
    /* Copied under the lock because note may move the buffer with realloc. With no journal the
       caller gets an empty string, which it must free as well. */
    char* copy = strdup(g_journal ? g_journal : "");
    pthread_mutex_unlock(&g_lock);
    return copy;
}

void recorder_clear(void) {
    pthread_mutex_lock(&g_lock);
    /* Keeps the allocation for reuse. The NUL at the start is needed too, because recorder_journal
       copies up to the terminator and does not look at g_length. */
    g_length = 0;
    if (g_journal) g_journal[0] = '\0';
    pthread_mutex_unlock(&g_lock);
}

/* The journal goes with the plug-in when it is unloaded (nothing can read it then). */
__attribute__((destructor)) static void free_journal(void) {
    /* After uninitialize the pointer is normally null already and free does nothing; this covers a
       library unloaded without that call. */
    free(g_journal);
    g_journal = NULL;
    g_length = g_capacity = 0;
}

/* The call-control table the plug-in was given, for tests that press its buttons. */
const Accessory_CallControlAPI_v1_0_t* recorder_call_control(void) { return &g_api; }

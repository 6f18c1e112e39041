/* A headset stand-in plug-in driven from outside. It registers a callback table
 * with every slot and, when HEADSET_CONTROL_SOCKET names a path, serves line
 * commands on a Unix socket there (mode 0600): buttons pressed on the headset
 * ("answer", "end", "hold", "volup", ...) go to the accessories manager through
 * the call-control table, one answer line each ("OK <result>"); "watch" turns the
 * connection into a feed of the plug-in's callbacks, one line each, as they
 * happen. Every callback is also logged on the plug-in's logger. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "fennick/AccessoryPluginAPI.h"

/* Two directions of traffic meet here. Commands arrive on a single thread, which polls the
   listener and its clients, gathers bytes into lines and hands each line to command(), which calls
   into g_api and reports the returned number. Callbacks come the other way, on the manager's
   threads, and event() passes them to the watching clients. g_watch_lock covers the client table
   between the two sides, g_device_lock the default device id. initialize() must fill the API
   tables and register before the socket opens, and uninitialize() closes the socket before it
   unregisters. */
#define MAX_CLIENTS 8
/* Includes the terminator, so the longest command accepted is 511 characters. */
#define MAX_LINE 512
/* Longest device id without its terminator, so a buffer for one needs MAX_ID + 1 bytes. It also
   caps the digits of makecall. */
#define MAX_ID 256

static Accessory_CallControlAPI_v1_0_t g_api;
static Accessory_LoggerAPI_v1_0_t g_log;
static void* g_logger;
static int g_registered;

/* The device the manager last named active: the default device of a button. */
static pthread_mutex_t g_device_lock = PTHREAD_MUTEX_INITIALIZER;
static char g_device[MAX_ID + 1] = "headset";

/* Control socket: the listener, its clients and the wake-up pipe of the thread. */
static int g_listen = -1;
/* close_control() writes one byte to end 1; the thread polls end 0 and leaves its loop as soon as
   that becomes readable. The byte is not read, as the pipe is closed afterwards. */
static int g_wake[2] = {-1, -1};
static pthread_t g_thread;
static int g_thread_running;
/* Kept after binding so that close_control() can unlink it. Its size equals that of sun_path, so
   one length check in open_control() covers both copies. */
static char g_path[sizeof(((struct sockaddr_un*)0)->sun_path)];

/* A slot is free when fd is -1. line and used hold the unfinished command between reads, since one
   recv may end in the middle of a line. */
struct client {
    int fd;
    int watching;
    size_t used;
    char line[MAX_LINE];
};
static struct client g_clients[MAX_CLIENTS];
/* Guards the watching flags and writes to watching clients. */
static pthread_mutex_t g_watch_lock = PTHREAD_MUTEX_INITIALIZER;

/* Never blocks: a client that does not read loses lines rather than stall the
 * manager's thread that delivers the callback. */
static void send_text(int fd, const char* text) {
    /* MSG_NOSIGNAL turns a vanished reader into an error return; a SIGPIPE could end the whole
       host process. A short write continues from off, and a full socket buffer drops the rest of
       the text. */
    size_t n = strlen(text), off = 0;
    while (off < n) {
        ssize_t w = send(fd, text + off, n - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        off += (size_t)w;
    }
}

/* One callback: logged, and written to every watching client. */
static void event(const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    /* The size passed is one less than the buffer, which keeps a byte free for the newline: at
       most 1022 characters, then the newline, then the terminator, 1024 in all. */
    vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (g_log.logMessage) g_log.logMessage(&g_logger, 4, "headset heard %s", line);
    strcat(line, "\n");
    /* Held for the whole loop, so drop_client() cannot close a descriptor, and have its number
       reused, between the check and the write. */
    pthread_mutex_lock(&g_watch_lock);
    for (int i = 0; i < MAX_CLIENTS; ++i)
        if (g_clients[i].fd >= 0 && g_clients[i].watching) send_text(g_clients[i].fd, line);
    pthread_mutex_unlock(&g_watch_lock);
}

/* Passing NULL for %s is undefined behaviour, so callback strings that may be null go through here
   first. */
static const char* text(const char* s) { return s ? s : "(null)"; }

static void call_event(const char* name, Accessory_CallInfo_v1_0_t* call, int32_t n) {
    if (!call) {
        event("%s calls=%d", name, n);
        return;
    }
    /* The precisions cap what is read from the call record: at most 32 bytes of the number and 49
       of the name, even if no terminator comes earlier. */
    event("%s id=%d state=%d direction=%d number=%.32s name=%.49s calls=%d", name, call->callId, call->callState,
          call->callDirection, call->remotePartyNumber, call->remotePartyName, n);
}

static int16_t onMicrophoneAudioMute(void) { event("onMicrophoneAudioMute"); return 0; }
static int16_t onMicrophoneAudioUnmute(void) { event("onMicrophoneAudioUnmute"); return 0; }
static int16_t onVideoStart(void) { event("onVideoStart"); return 0; }
static int16_t onVideoStop(void) { event("onVideoStop"); return 0; }
/* Defines one call-state callback whose feed line starts with the function's own name. The array
   of calls is ignored; only its count n is reported, beside the one call that changed. */
#define CALL_EVENT(name) \
    static int16_t name(Accessory_CallInfo_v1_0_t* c, Accessory_CallInfo_v1_0_t** a, int32_t n) { \
        (void)a; call_event(#name, c, n); return 0; }
CALL_EVENT(onOffHook)
CALL_EVENT(onReorder)
CALL_EVENT(onBusy)
CALL_EVENT(onIncoming)
CALL_EVENT(onCallWaiting)
CALL_EVENT(onConnected)
CALL_EVENT(onHold)
CALL_EVENT(onOnHook)
CALL_EVENT(onRemoteAlerting)
static int16_t onSpeakerVolumeChanged(int32_t type, int32_t level) {
    event("onSpeakerVolumeChanged type=%d level=%d", type, level); return 0; }
static int16_t onSpeakerAudioMute(int32_t type) { event("onSpeakerAudioMute type=%d", type); return 0; }
static int16_t onActiveDeviceChanged(int32_t type, const char* id, const char* name) {
    /* An empty, null or overlong id leaves the previous default in place, though the event is
       still reported. The id is stored before event() runs, so a client that has read the line can
       rely on the new default for its next button. The lock is released first, so the two locks
       are not nested. */
    if (id && *id && strlen(id) <= MAX_ID) {
        pthread_mutex_lock(&g_device_lock);
        strcpy(g_device, id);
        pthread_mutex_unlock(&g_device_lock);
    }
    event("onActiveDeviceChanged type=%d id=%s name=%s", type, text(id), text(name));
    return 0;
}
static int16_t onVoicemail(int32_t unread) { event("onVoicemail %d", unread); return 0; }
static int16_t setDeviceMicrophoneVolume(const char* id, int32_t level) {
    event("setDeviceMicrophoneVolume id=%s level=%d", text(id), level); return 0; }
static int16_t setDeviceSpeakerVolume(const char* id, int32_t level) {
    event("setDeviceSpeakerVolume id=%s level=%d", text(id), level); return 0; }
static int16_t onPhoneRegistrationStatusChanged(int32_t status) {
    event("onPhoneRegistrationStatusChanged %d", status); return 0; }
static int16_t notifySubscriberNumbers(Accessory_Subscriber_Info** lines, int32_t n) {
    /* Only the first line's number and label are shown; n tells how many there are. An empty or
       null list yields the bare count. */
    if (n > 0 && lines && lines[0])
        event("notifySubscriberNumbers %d %.32s|%.49s", n, lines[0]->lineNumber, lines[0]->lineLabel);
    else
        event("notifySubscriberNumbers %d", n);
    return 0;
}
static int16_t onDialDigitsEntered(const char* digits) { event("onDialDigitsEntered %s", text(digits)); return 0; }
static int16_t setLocale(const char* locale) { event("setLocale %s", text(locale)); return 0; }

static Accessory_Callbacks_v1_0_t g_callbacks = {
    onMicrophoneAudioMute, onMicrophoneAudioUnmute, onVideoStart, onVideoStop,
    onOffHook, onReorder, onBusy, onIncoming, onCallWaiting, onConnected, onHold, onOnHook, onRemoteAlerting,
    onSpeakerVolumeChanged, onSpeakerAudioMute, onActiveDeviceChanged, onVoicemail,
    setDeviceMicrophoneVolume, setDeviceSpeakerVolume, onPhoneRegistrationStatusChanged,
    notifySubscriberNumbers, onDialDigitsEntered, setLocale};

/* ---- buttons ---- */

static int valid_id(const char* s) {
    /* Accepts 1 to MAX_ID bytes without blanks, control characters or DEL. The unsigned cast lets
       UTF-8 bytes from 0x80 up pass; as signed char they would be negative and be refused. */
    size_t n = strlen(s);
    if (n == 0 || n > MAX_ID) return 0;
    for (size_t i = 0; i < n; ++i)
        if ((unsigned char)s[i] <= ' ' || s[i] == 0x7f) return 0;
    return 1;
}

static int valid_digits(const char* s) {
    /* An empty string passes, which is how makecall without an argument goes through. A caller
       that needs exactly one key checks the length itself, as digit does. */
    if (strlen(s) > MAX_ID) return 0;
    for (; *s; ++s)
        if (!strchr("0123456789*#+", *s)) return 0;
    return 1;
}

typedef int16_t (*DeviceButton)(const char*);

/* Stores offsets rather than function pointers because g_api is filled only when initialize()
   runs, after this table has been built. */
struct button {
    const char* name;
    size_t offset; /* of a DeviceButton slot in the call-control table */
};
#define SLOT(field) offsetof(Accessory_CallControlAPI_v1_0_t, field)
static const struct button g_buttons[] = {
    {"answer", SLOT(answerCall)},     {"end", SLOT(endCall)},          {"reject", SLOT(rejectCall)},
    {"hold", SLOT(hold)},             {"resume", SLOT(resume)},        {"mute", SLOT(micAudioMute)},
    {"unmute", SLOT(micAudioUnmute)}, {"volup", SLOT(speakerVolumeUp)}, {"voldown", SLOT(speakerVolumeDown)},
    {"redial", SLOT(redial)},         {"videostart", SLOT(startVideo)}, {"videostop", SLOT(stopVideo)},
    {"voicemail", SLOT(dialVoicemail)}, {"device", SLOT(activeDeviceChanged)},
};

/* Runs one command line; writes the answer line into out. */
static void command(struct client* c, char* line, char* out, size_t size) {
    char* save = NULL;
    char* verb = strtok_r(line, " \t", &save);
    char* arg = strtok_r(NULL, " \t", &save);
    char* extra = strtok_r(NULL, " \t", &save);
    char device[MAX_ID + 1];
    /* Works on a copy, so the lock is not held while the manager is called. A callback that
       changes the active device during a button press can therefore still take it. */
    pthread_mutex_lock(&g_device_lock);
    strcpy(device, g_device);
    pthread_mutex_unlock(&g_device_lock);

    if (!verb) {
        snprintf(out, size, "ERR empty command\n");
        return;
    }
    if (!strcmp(verb, "watch") && !arg) {
        /* Setting the flag and sending the answer under one lock puts "OK watching" ahead of any
           callback line on this connection. The empty out tells serve_client() that the answer has
           already been sent. */
        pthread_mutex_lock(&g_watch_lock);
        c->watching = 1;
        send_text(c->fd, "OK watching\n");
        pthread_mutex_unlock(&g_watch_lock);
        out[0] = '\0';
        return;
    }
    if (!g_registered) {
        snprintf(out, size, "ERR not registered\n");
        return;
    }
    /* With a third word the test fails and the line falls through to the button table, which has
       no such name, so the answer is "ERR unknown command". */
    if (!strcmp(verb, "makecall") && !extra) {
        const char* digits = arg ? arg : "";
        if (!valid_digits(digits)) {
            snprintf(out, size, "ERR bad digits\n");
            return;
        }
        snprintf(out, size, "OK %d\n", g_api.makeCall(device, digits));
        return;
    }
    if (!strcmp(verb, "digit") && arg && !extra) {
        if (strlen(arg) != 1 || !valid_digits(arg)) {
            snprintf(out, size, "ERR bad digit\n");
            return;
        }
        /* The manager takes the key's character, not its position on the keypad. */
        snprintf(out, size, "OK %d\n", g_api.sendDigit(device, (unsigned char)arg[0]));
        return;
    }
    for (size_t i = 0; i < sizeof g_buttons / sizeof g_buttons[0]; ++i) {
        if (strcmp(verb, g_buttons[i].name) != 0) continue;
        if (extra || (arg && !valid_id(arg))) {
            snprintf(out, size, "ERR bad device id\n");
            return;
        }
        DeviceButton fn;
        /* Fetches the function pointer from its slot by offset; memcpy avoids casting between
           object and function pointer types. A slot left null is not called and answers "OK -1". */
        memcpy(&fn, (const char*)&g_api + g_buttons[i].offset, sizeof fn);
        snprintf(out, size, "OK %d\n", fn ? fn(arg ? arg : device) : -1);
        return;
    }
    snprintf(out, size, "ERR unknown command\n");
}

static void drop_client(struct client* c) {
    /* Closing and marking the slot free happen in one locked step, because event() may be walking
       the table on another thread. */
    pthread_mutex_lock(&g_watch_lock);
    close(c->fd);
    c->fd = -1;
    c->watching = 0;
    c->used = 0;
    pthread_mutex_unlock(&g_watch_lock);
}

/* Reads what a client sent and answers each complete line. */
static void serve_client(struct client* c) {
    char buffer[MAX_LINE];
    ssize_t n = recv(c->fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
        if (n < 0 && errno == EINTR) return;
        drop_client(c);
        return;
    }
    /* One read may carry several commands or part of one. Carriage returns are skipped, so CRLF
       line ends work too. */
    for (ssize_t i = 0; i < n; ++i) {
        char ch = buffer[i];
        if (ch == '\r') continue;
        if (ch != '\n') {
            /* Keeps room for the terminator: with 511 characters stored, one more ends the
               connection. The return matters, as the rest of the buffer belongs to a client that
               is gone. */
            if (c->used + 1 >= sizeof c->line) {
                if (g_log.logMessage) g_log.logMessage(&g_logger, 3, "control line too long, connection dropped");
                send_text(c->fd, "ERR line too long\n");
                drop_client(c);
                return;
            }
            c->line[c->used++] = ch;
            continue;
        }
        c->line[c->used] = '\0';
        c->used = 0;
        char answer[128];
        command(c, c->line, answer, sizeof answer);
        if (answer[0]) send_text(c->fd, answer);
    }
}

static void* control_thread(void* unused) {
    (void)unused;
    for (;;) {
        struct pollfd fds[MAX_CLIENTS + 2];
        int map[MAX_CLIENTS + 2];
        int n = 0;
        /* The first two entries are fixed, the wake-up pipe and then the listener; clients follow
           from index 2, and map leads from each back to its slot. */
        fds[n].fd = g_wake[0]; fds[n].events = POLLIN; map[n++] = -1;
        fds[n].fd = g_listen; fds[n].events = POLLIN; map[n++] = -2;
        for (int i = 0; i < MAX_CLIENTS; ++i)
            if (g_clients[i].fd >= 0) {
                fds[n].fd = g_clients[i].fd;
                fds[n].events = POLLIN;
                map[n++] = i;
            }
        if (poll(fds, (nfds_t)n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        /* Checked before anything else, so a stop request wins over connections and commands that
           are waiting. */
        if (fds[0].revents) break;
        if (fds[1].revents & POLLIN) {
            int fd = accept4(g_listen, NULL, NULL, SOCK_CLOEXEC);
            if (fd >= 0) {
                int slot = -1;
                for (int i = 0; i < MAX_CLIENTS && slot < 0; ++i)
                    if (g_clients[i].fd < 0) slot = i;
                if (slot < 0) {
                    send_text(fd, "ERR too many connections\n");
                    close(fd);
                } else {
                    /* A client accepted now is not in fds yet and is first served after the next
                       poll. */
                    pthread_mutex_lock(&g_watch_lock);
                    g_clients[slot].fd = fd;
                    g_clients[slot].watching = 0;
                    g_clients[slot].used = 0;
                    pthread_mutex_unlock(&g_watch_lock);
                }
            }
        }
        for (int k = 2; k < n; ++k)
            if (fds[k].revents && g_clients[map[k]].fd == fds[k].fd) serve_client(&g_clients[map[k]]);
    }
    return NULL;
}

static void log_text(int level, const char* what, const char* detail) {
    if (g_log.logMessage) g_log.logMessage(&g_logger, level, "%s %s", what, detail);
}

static void close_control(void) {
    /* The thread is joined before its clients, listener and pipe are closed, so it cannot poll or
       read a descriptor that is gone. open_control() also calls this after a partial setup, hence
       the separate check on each resource. */
    if (g_thread_running) {
        ssize_t w = write(g_wake[1], "x", 1);
        (void)w;
        pthread_join(g_thread, NULL);
        g_thread_running = 0;
    }
    for (int i = 0; i < MAX_CLIENTS; ++i)
        if (g_clients[i].fd >= 0) drop_client(&g_clients[i]);
    /* The path is removed only if a listener was created. When open_control() turned back because
       another file held the path, that file stays. */
    if (g_listen >= 0) {
        close(g_listen);
        g_listen = -1;
        unlink(g_path);
    }
    for (int i = 0; i < 2; ++i)
        if (g_wake[i] >= 0) close(g_wake[i]), g_wake[i] = -1;
}

static void open_control(void) {
    const char* path = getenv("HEADSET_CONTROL_SOCKET");
    /* Under the lock: callbacks read the table from the manager's threads. */
    pthread_mutex_lock(&g_watch_lock);
    /* Static storage starts at zero, which is a valid descriptor, so free slots must be marked
       explicitly. Until then the zero watching flags keep event() from writing to them. */
    for (int i = 0; i < MAX_CLIENTS; ++i) g_clients[i].fd = -1;
    pthread_mutex_unlock(&g_watch_lock);
    if (!path || !*path) return;
    if (strlen(path) >= sizeof g_path) {
        log_text(2, "control socket path too long:", path);
        return;
    }
    strcpy(g_path, path);
    /* Only a stale socket of an earlier run is replaced, never another file. */
    struct stat st;
    /* lstat does not follow links, so a symbolic link counts as another file even when it points
       to a socket. */
    if (lstat(g_path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            log_text(2, "control socket path is taken by another file:", g_path);
            return;
        }
        unlink(g_path);
    }
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, g_path);
    g_listen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (g_listen < 0) return;
    /* bind creates the socket file under the umask, so 0777 without 0177 gives 0600 from the
       start, with no moment of wider access before chmod. The umask belongs to the whole process
       and is restored at once. */
    mode_t old = umask(0177);
    int bound = bind(g_listen, (struct sockaddr*)&addr, sizeof addr);
    umask(old);
    if (bound != 0 || chmod(g_path, 0600) != 0 || listen(g_listen, 4) != 0 || pipe2(g_wake, O_CLOEXEC) != 0) {
        log_text(2, "control socket could not be opened:", strerror(errno));
        close_control();
        return;
    }
    if (pthread_create(&g_thread, NULL, control_thread, NULL) != 0) {
        close_control();
        return;
    }
    g_thread_running = 1;
    log_text(4, "headset control socket:", g_path);
}

int16_t initialize(Accessory_GetAPIFunc_t getApi) {
    Accessory_APIVersion_t cc = {ACCESSORY_CALL_CONTROL, 1, 0};
    Accessory_APIVersion_t lg = {ACCESSORY_LOGGER, 1, 0};
    /* The logger is fetched first, then the call-control table. Either one missing fails the start
       before anything is registered. */
    if (!getApi || getApi(lg, &g_log) != 0 || getApi(cc, &g_api) != 0) return -1;
    g_log.getLogger("headset", &g_logger);
    if (g_api.registerCallbacks(&g_callbacks) != 0) return -1;
    g_registered = 1;
    /* Last step of the setup, as commands can arrive as soon as the thread runs. Its failure is
       only logged: the plug-in still starts and its callbacks still work. */
    open_control();
    g_log.logMessage(&g_logger, 4, "headset stand-in ready");
    return 0;
}

int16_t uninitialize(void) {
    /* Joins the control thread first, so no button press is still inside the manager when the
       callbacks are withdrawn. */
    close_control();
    if (g_registered) g_api.unregisterCallbacks(&g_callbacks);
    g_registered = 0;
    if (g_log.logMessage) g_log.logMessage(&g_logger, 4, "headset stand-in stopped");
    return 0;
}

/* A VDI host that unloads the channel library as soon as Shutdown returns, several
 * times over. Its peer is slow: the packet the library sends when the channel comes
 * up is still being passed on when the host shuts down. Once Shutdown has returned
 * no send of the library may be inside the host or enter it again, nothing of the
 * library may run from unmapped memory after the unload, and each new load must
 * carry a session again. Exit status 0 when all of that held.
 *
 * usage: tavrel_unload_host <libTavrel.so> <rounds>
 * Binds the agent's fixed ports: run inside a network namespace. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

typedef int (*SendDataCallback)(const void* data, int length, int flag, void* context);
typedef int (*InitialiseChannelFn)(SendDataCallback send, int channelType, void* context);
typedef void (*ChannelActiveFn)(int state);
typedef int (*ShutdownFn)(void);

enum { kVmwareChannel = 2, kHeaderBytes = 24 };

static pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_changed;
static int g_entered;        /* sends seen this round */
static int g_inside;         /* sends in progress */
static int g_shutDown;       /* Shutdown has returned this round */
static int g_afterShutdown;  /* sends that began after that */
static int g_badPackets;
static int g_context;        /* the host context handed to InitialiseChannel */

/* The library's threads run until the process ends; the leak check at exit cannot
 * scan them (they use the dynamic TLS of libraries loaded with dlopen). */
__attribute__((noreturn)) static void End(int status) {
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}

__attribute__((noreturn)) static void Fail(const char* what) {
    fprintf(stderr, "FAIL: %s\n", what);
    End(1);
}

static struct timespec Later(int ms) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += (long)(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

/* The slow peer: a packet takes until the host's Shutdown has returned (at most
 * three seconds, since a library that waits for the send holds Shutdown back). */
static int Send(const void* data, int length, int flag, void* context) {
    pthread_mutex_lock(&g_mutex);
    if (g_shutDown) ++g_afterShutdown;
    if (data == NULL || length < kHeaderBytes || flag != 1 || context != &g_context) ++g_badPackets;
    ++g_entered;
    ++g_inside;
    pthread_cond_broadcast(&g_changed);
    struct timespec until = Later(3000);
    while (!g_shutDown && pthread_cond_timedwait(&g_changed, &g_mutex, &until) == 0) {
    }
    --g_inside;
    pthread_mutex_unlock(&g_mutex);
    return 0;
}

static void* Symbol(void* library, const char* name) {
    void* f = dlsym(library, name);
    if (f == NULL) {
        fprintf(stderr, "FAIL: %s is not exported\n", name);
        End(1);
    }
    return f;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s <libTavrel.so> <rounds>\n", argv[0]);
        return 2;
    }
    const int rounds = atoi(argv[2]);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&g_changed, &attr);

    for (int round = 1; round <= rounds; ++round) {
        pthread_mutex_lock(&g_mutex);
        g_entered = 0;
        g_shutDown = 0;
        pthread_mutex_unlock(&g_mutex);

        void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
        if (library == NULL) {
            fprintf(stderr, "FAIL: dlopen: %s\n", dlerror());
            End(1);
        }
        InitialiseChannelFn initialise = (InitialiseChannelFn)Symbol(library, "InitialiseChannel");
        ChannelActiveFn active = (ChannelActiveFn)Symbol(library, "ChannelActive");
        ShutdownFn shutdown = (ShutdownFn)Symbol(library, "Shutdown");

        if (initialise(&Send, kVmwareChannel, &g_context) != 0) Fail("InitialiseChannel selected no channel");
        /* The channel comes up: the library's agent asks the far end to connect. */
        active(1);
        pthread_mutex_lock(&g_mutex);
        struct timespec deadline = Later(30000);
        while (g_entered == 0)
            if (pthread_cond_timedwait(&g_changed, &g_mutex, &deadline) != 0) Fail("no packet reached the host");
        pthread_mutex_unlock(&g_mutex);

        shutdown();
        pthread_mutex_lock(&g_mutex);
        g_shutDown = 1;
        const int inside = g_inside;
        pthread_cond_broadcast(&g_changed);
        pthread_mutex_unlock(&g_mutex);
        if (inside != 0) Fail("Shutdown returned while the library's send was still inside the host");

        if (dlclose(library) != 0) Fail("dlclose failed");
        printf("round %d: unloaded\n", round);
        fflush(stdout);
    }

    /* Whatever the library left running (its log watcher wakes once a second) gets
     * its turns before the verdict. */
    struct timespec pause = {2, 500000000L};
    nanosleep(&pause, NULL);
    pthread_mutex_lock(&g_mutex);
    const int after = g_afterShutdown, bad = g_badPackets;
    pthread_mutex_unlock(&g_mutex);
    if (after != 0) Fail("the library called the host's send callback after Shutdown");
    if (bad != 0) Fail("a send callback got a malformed packet, flag or context");
    printf("PASS %d rounds\n", rounds);
    End(0);
}

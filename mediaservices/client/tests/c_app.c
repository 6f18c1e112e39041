/* An application written in C against the library's public headers alone:
 * starts the client, makes a session with a flow, lists the session's flows,
 * tries to exit from the push handler of the flow's end, exits, and calls
 * after the exit; then exits, starts and exits again while a pull handler on
 * a thread of its own is still inside; exits from a pull handler with more
 * events queued behind it, and starts again; disables, and enables anew, from
 * a pull handler with more events queued behind it. Prints each step; exit
 * status 0 when every step held. */
#define _POSIX_C_SOURCE 200809L
#include "qmx/qmx_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

/* Written on the event thread, read by main once the handler said it is done. */
static volatile int exitFromHandler = 1;
static volatile int handlerDone = 0;

static void onFlowDestroyed(qmx_event_t event, qmx_flow_handle_t flow, qmx_event_ctx ctx) {
    (void)event;
    (void)flow;
    (void)ctx;
    exitFromHandler = qmx_exit();
    __atomic_store_n(&handlerDone, 1, __ATOMIC_RELEASE);
}

/* Waits for a handler's flag; the 30 s bound is only there for a lost event. */
static int waitFlag(volatile int* flag) {
    struct timespec tick = {0, 1000000};
    for (int i = 0; i < 30000; ++i) {
        if (__atomic_load_n(flag, __ATOMIC_ACQUIRE)) return 1;
        nanosleep(&tick, NULL);
    }
    return 0;
}

static int failures = 0;

static void step(const char* what, int result, int expected) {
    printf("c_app: %s -> %d (%s)\n", what, result, qmx_strerror(result));
    if (result != expected) ++failures;
}

static void count(const char* what, int seen, int expected) {
    printf("c_app: %s: %d\n", what, seen);
    if (seen != expected) ++failures;
}

static qmx_netaddr_t ipv4(const char* ip, uint16_t port) {
    qmx_netaddr_t a;
    struct sockaddr_in* in = (struct sockaddr_in*)&a;
    memset(&a, 0, sizeof a);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    inet_pton(AF_INET, ip, &in->sin_addr);
    return a;
}

static volatile int pullInside = 0;
static volatile int pullRelease = 0;

/* Stays in the application until main has ended two lives of the client. */
static void onFlowDestroyedPull(qmx_event_t event, qmx_flow_handle_t flow, qmx_event_ctx ctx) {
    (void)event;
    (void)flow;
    (void)ctx;
    __atomic_store_n(&pullInside, 1, __ATOMIC_RELEASE);
    waitFlag(&pullRelease);
}

static void* dispatcher(void* result) {
    *(int*)result = qmx_event_dispatch();
    return NULL;
}

/* A pull dispatch whose handler is still inside while the client it came from
 * is exited, a new one started and exited: the old one must outlive it. */
static void exitsUnderADispatch(void) {
    qmx_client_attr_t attr;
    qmx_session_handle_t session = 0;
    qmx_flow_handle_t flow = 0;
    qmx_netaddr_t local = ipv4("127.0.0.1", 5008);
    qmx_netaddr_t remote = ipv4("127.0.0.1", 5010);
    qmx_event_attr_t events = NULL;
    pthread_t thread;
    int dispatched = 1;

    memset(&attr, 0, sizeof attr);
    step("qmx_init2", qmx_init2("c-app", "1.0", &attr), QMX_OK);
    step("qmx_session_create", qmx_session_create(&session), QMX_OK);
    step("qmx_flow_create", qmx_flow_create(session, &local, &remote, QMX_IP_PROTOCOL_UDP, &flow), QMX_OK);
    step("qmx_event_attr_create", qmx_event_attr_create(&events), QMX_OK);
    step("qmx_event_attr_dispatch_mode_set", qmx_event_attr_dispatch_mode_set(events, QMX_EVENT_DISPATCH_PULL), QMX_OK);
    step("qmx_event_attr_flow_destroyed_handler_set",
         qmx_event_attr_flow_destroyed_handler_set(events, onFlowDestroyedPull), QMX_OK);
    step("qmx_event_enable", qmx_event_enable(events), QMX_OK);
    step("qmx_flow_destroy", qmx_flow_destroy(flow), QMX_OK);
    pthread_create(&thread, NULL, dispatcher, &dispatched);
    if (!waitFlag(&pullInside)) {
        printf("c_app: the pull handler was not called\n");
        ++failures;
    }
    step("qmx_exit under the pull handler", qmx_exit(), QMX_OK);
    step("qmx_init2 under the pull handler", qmx_init2("c-app", "1.0", &attr), QMX_OK);
    step("qmx_exit under the pull handler", qmx_exit(), QMX_OK);
    __atomic_store_n(&pullRelease, 1, __ATOMIC_RELEASE);
    pthread_join(thread, NULL);
    /* The exit aborted the dispatch's strategy. */
    step("qmx_event_dispatch around the exits", dispatched, QMX_ERR_OPERATION_ABORTED);
    qmx_event_attr_free(events);
    /* The client of that dispatch goes with a later exit. */
    step("qmx_init2", qmx_init2("c-app", "1.0", &attr), QMX_OK);
    step("qmx_exit", qmx_exit(), QMX_OK);
}

static int exitingCalls = 0;
static int exitFromPull = 1;

/* The dispatching thread's own: exits on the first event. */
static void onFlowDestroyedExit(qmx_event_t event, qmx_flow_handle_t flow, qmx_event_ctx ctx) {
    (void)event;
    (void)flow;
    (void)ctx;
    if (exitingCalls++ == 0) exitFromPull = qmx_exit();
}

static int nextCalls = 0;
static qmx_flow_handle_t nextFlow = 0;

static void onFlowDestroyedNext(qmx_event_t event, qmx_flow_handle_t flow, qmx_event_ctx ctx) {
    (void)event;
    (void)ctx;
    ++nextCalls;
    nextFlow = flow;
}

/* A pull handler that exits while two more events wait behind its own: it is
 * not called again, and the client started next sees only its own event. */
static void exitsFromAPullHandler(void) {
    qmx_client_attr_t attr;
    qmx_session_handle_t session = 0;
    qmx_flow_handle_t flows[3] = {0, 0, 0};
    qmx_flow_handle_t flow = 0;
    qmx_event_attr_t events = NULL;
    int i;

    memset(&attr, 0, sizeof attr);
    step("qmx_init2", qmx_init2("c-app", "1.0", &attr), QMX_OK);
    step("qmx_session_create", qmx_session_create(&session), QMX_OK);
    for (i = 0; i < 3; ++i) {
        qmx_netaddr_t local = ipv4("127.0.0.1", (uint16_t)(5020 + 2 * i));
        qmx_netaddr_t remote = ipv4("127.0.0.1", (uint16_t)(5040 + 2 * i));
        step("qmx_flow_create", qmx_flow_create(session, &local, &remote, QMX_IP_PROTOCOL_UDP, &flows[i]), QMX_OK);
    }
    step("qmx_event_attr_create", qmx_event_attr_create(&events), QMX_OK);
    step("qmx_event_attr_dispatch_mode_set", qmx_event_attr_dispatch_mode_set(events, QMX_EVENT_DISPATCH_PULL), QMX_OK);
    step("qmx_event_attr_flow_destroyed_handler_set",
         qmx_event_attr_flow_destroyed_handler_set(events, onFlowDestroyedExit), QMX_OK);
    step("qmx_event_enable", qmx_event_enable(events), QMX_OK);
    /* The service sends each flow's event before its answer: three are queued. */
    for (i = 0; i < 3; ++i) step("qmx_flow_destroy", qmx_flow_destroy(flows[i]), QMX_OK);
    step("qmx_session_destroy", qmx_session_destroy(session), QMX_OK);
    step("qmx_event_dispatch with an exit in its handler", qmx_event_dispatch(), QMX_ERR_OPERATION_ABORTED);
    step("qmx_exit from the pull handler", exitFromPull, QMX_OK);
    count("pull handler calls", exitingCalls, 1);
    qmx_event_attr_free(events);

    step("qmx_init2", qmx_init2("c-app", "1.0", &attr), QMX_OK);
    step("qmx_session_create", qmx_session_create(&session), QMX_OK);
    {
        qmx_netaddr_t local = ipv4("127.0.0.1", 5060);
        qmx_netaddr_t remote = ipv4("127.0.0.1", 5062);
        step("qmx_flow_create", qmx_flow_create(session, &local, &remote, QMX_IP_PROTOCOL_UDP, &flow), QMX_OK);
    }
    step("qmx_event_attr_create", qmx_event_attr_create(&events), QMX_OK);
    step("qmx_event_attr_flow_destroyed_handler_set",
         qmx_event_attr_flow_destroyed_handler_set(events, onFlowDestroyedNext), QMX_OK);
    step("qmx_event_enable", qmx_event_enable(events), QMX_OK);
    step("qmx_flow_destroy", qmx_flow_destroy(flow), QMX_OK);
    step("qmx_event_dispatch", qmx_event_dispatch(), QMX_OK);
    count("handler calls of the next client", nextCalls, 1);
    if (nextFlow != flow) {
        printf("c_app: the next client was given flow %llu, not its own %llu\n", (unsigned long long)nextFlow,
               (unsigned long long)flow);
        ++failures;
    }
    step("qmx_session_destroy", qmx_session_destroy(session), QMX_OK);
    step("qmx_exit", qmx_exit(), QMX_OK);
    qmx_event_attr_free(events);
}

static qmx_event_attr_t replacement = NULL; /* NULL: the handler disables */
static int changeResult = 1;
static int changingCalls = 0;
static int replacementCalls = 0;
static qmx_flow_handle_t replacementFlow = 0;

/* The dispatching thread's own: disables or enables anew on the first event. */
static void onFlowDestroyedChange(qmx_event_t event, qmx_flow_handle_t flow, qmx_event_ctx ctx) {
    (void)event;
    (void)flow;
    (void)ctx;
    if (changingCalls++ == 0) changeResult = replacement ? qmx_event_enable(replacement) : qmx_event_disable();
}

static void onFlowDestroyedReplacement(qmx_event_t event, qmx_flow_handle_t flow, qmx_event_ctx ctx) {
    (void)event;
    (void)ctx;
    ++replacementCalls;
    replacementFlow = flow;
}

/* Three flows' ends queued for a pull handler that disables (then enables anew)
 * on the first: the two behind it go with the mode it ended, and only the event
 * that comes after the new enable reaches the new handler. */
static void changesModeFromAPullHandler(int enable) {
    qmx_client_attr_t attr;
    qmx_session_handle_t session = 0;
    qmx_flow_handle_t flows[4] = {0, 0, 0, 0};
    qmx_event_attr_t events = NULL;
    qmx_event_attr_t next = NULL;
    int i;

    memset(&attr, 0, sizeof attr);
    changeResult = 1;
    changingCalls = 0;
    replacementCalls = 0;
    replacementFlow = 0;
    step("qmx_init2", qmx_init2("c-app", "1.0", &attr), QMX_OK);
    step("qmx_session_create", qmx_session_create(&session), QMX_OK);
    for (i = 0; i < 4; ++i) {
        qmx_netaddr_t local = ipv4("127.0.0.1", (uint16_t)(5070 + 2 * i));
        qmx_netaddr_t remote = ipv4("127.0.0.1", (uint16_t)(5090 + 2 * i));
        step("qmx_flow_create", qmx_flow_create(session, &local, &remote, QMX_IP_PROTOCOL_UDP, &flows[i]), QMX_OK);
    }
    step("qmx_event_attr_create", qmx_event_attr_create(&events), QMX_OK);
    step("qmx_event_attr_flow_destroyed_handler_set",
         qmx_event_attr_flow_destroyed_handler_set(events, onFlowDestroyedChange), QMX_OK);
    step("qmx_event_attr_create", qmx_event_attr_create(&next), QMX_OK);
    step("qmx_event_attr_flow_destroyed_handler_set",
         qmx_event_attr_flow_destroyed_handler_set(next, onFlowDestroyedReplacement), QMX_OK);
    replacement = enable ? next : NULL;
    step("qmx_event_enable", qmx_event_enable(events), QMX_OK);
    for (i = 0; i < 3; ++i) step("qmx_flow_destroy", qmx_flow_destroy(flows[i]), QMX_OK);
    /* The change unsubscribed first, which aborted the dispatch's strategy. */
    step("qmx_event_dispatch with a mode change in its handler", qmx_event_dispatch(), QMX_ERR_OPERATION_ABORTED);
    step(enable ? "qmx_event_enable from the pull handler" : "qmx_event_disable from the pull handler", changeResult,
         QMX_OK);
    count("changing pull handler calls", changingCalls, 1);
    step("qmx_flow_destroy", qmx_flow_destroy(flows[3]), QMX_OK);
    step("qmx_event_dispatch after the change", qmx_event_dispatch(), enable ? QMX_OK : QMX_ERR_INVALID_SEQUENCE);
    count("changing pull handler calls after the change", changingCalls, 1);
    count("new pull handler calls", replacementCalls, enable ? 1 : 0);
    if (enable && replacementFlow != flows[3]) {
        printf("c_app: the new handler was given flow %llu, not %llu\n", (unsigned long long)replacementFlow,
               (unsigned long long)flows[3]);
        ++failures;
    }
    step("qmx_session_destroy", qmx_session_destroy(session), QMX_OK);
    step("qmx_exit", qmx_exit(), QMX_OK);
    replacement = NULL;
    qmx_event_attr_free(next);
    qmx_event_attr_free(events);
}

int main(void) {
    qmx_version_t sdk;
    qmx_client_attr_t attr;
    qmx_session_handle_t session = 0;
    qmx_flow_handle_t flow = 0;
    qmx_flow_list_t* flows = NULL;
    qmx_netaddr_t local = ipv4("127.0.0.1", 5004);
    qmx_netaddr_t remote = ipv4("127.0.0.1", 5006);

    memset(&attr, 0, sizeof attr);
    step("qmx_get_sdk_version", qmx_get_sdk_version(&sdk), QMX_OK);
    step("qmx_init2", qmx_init2("c-app", "1.0", &attr), QMX_OK);
    step("qmx_session_create", qmx_session_create(&session), QMX_OK);
    step("qmx_flow_create", qmx_flow_create(session, &local, &remote, QMX_IP_PROTOCOL_UDP, &flow), QMX_OK);
    step("qmx_session_get_flows", qmx_session_get_flows(session, &flows), QMX_OK);
    if (!flows || flows->handles_count != 1 || flows->handles[0] != flow) {
        printf("c_app: the session does not list its flow\n");
        ++failures;
    }
    qmx_flow_list_free(flows);
    qmx_event_attr_t events = NULL;
    step("qmx_event_attr_create", qmx_event_attr_create(&events), QMX_OK);
    step("qmx_event_attr_dispatch_mode_set", qmx_event_attr_dispatch_mode_set(events, QMX_EVENT_DISPATCH_PUSH), QMX_OK);
    step("qmx_event_attr_flow_destroyed_handler_set", qmx_event_attr_flow_destroyed_handler_set(events, onFlowDestroyed),
         QMX_OK);
    step("qmx_event_enable", qmx_event_enable(events), QMX_OK);
    step("qmx_flow_destroy", qmx_flow_destroy(flow), QMX_OK);
    if (!waitFlag(&handlerDone)) {
        printf("c_app: no flow-destroyed event\n");
        ++failures;
    }
    /* The exit has to wait for the event thread it was called on: refused. */
    step("qmx_exit from the push handler", exitFromHandler, QMX_ERR_INVALID_SEQUENCE);
    step("qmx_session_destroy", qmx_session_destroy(session), QMX_OK);
    step("qmx_exit", qmx_exit(), QMX_OK);
    qmx_event_attr_free(events);
    step("qmx_session_create after the exit", qmx_session_create(&session), QMX_ERR_NO_INIT);
    step("qmx_exit again", qmx_exit(), QMX_ERR_NO_INIT);
    exitsUnderADispatch();
    exitsFromAPullHandler();
    changesModeFromAPullHandler(0);
    changesModeFromAPullHandler(1);
    printf("c_app: %d failure(s)\n", failures);
    return failures ? 1 : 0;
}

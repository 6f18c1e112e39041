/*
 * Control interface of the fake vendor runtime (libTarnby.so), for tests that
 * load it in their own process (dlsym the names). From outside the process the
 * same controls are lines written to the FIFO named by $FAKE_TARNBY_CONTROL:
 *     press <code> <call> [device]     call-state event to the session (code 22: key <call> <text>)
 *     key <call> <text>                key event (code 22) with its key text
 *     manager <code> [device]          call-state event to the session-manager events
 *     attach 1|2                       attachment event
 *     dial <first> [second]            dial request
 * The journal (every command with the call and contact contents read back, and
 * the runtime log lines the plug-in writes) is kept in memory and, when
 * $FAKE_TARNBY_JOURNAL names a file, appended to it line by line.
 */
#ifndef FAKE_TARNBY_CONTROL_H
#define FAKE_TARNBY_CONTROL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void fakeTarnbyReset(void);
/* Device paths, one per line; the first becomes the active device ("" for none). */
void fakeTarnbySetDevices(const char* paths);
void fakeTarnbySetSelectResult(int result);
void fakeTarnbySetDisplayDevice(int yes);
/* Makes one start-up step answer `code`: "getSessionManager", "registerSession",
 * "registerCallEvents", "setPluginState", "getCallCommand", "registerEvents",
 * "getActiveDevice", "command"; "noExt" hides getSessionManagerInt's object. */
void fakeTarnbyFailStep(const char* step, int code);
/* Events; -1 when nobody is registered for them. An unregister waits for an event
 * being delivered on another thread; a delivery pause (milliseconds between taking
 * the target and calling it) lets a test meet one in flight. */
void fakeTarnbySetDeliveryPause(int ms);
int fakeTarnbyFireCallState(int code, int callNumber, const char* device, const char* firstKey, const char* secondKey);
int fakeTarnbyFireManagerEvent(int code, const char* device);
int fakeTarnbyFireAttachment(int state);
int fakeTarnbyFireDial(const char* first, const char* second);
/* Copies the journal (NUL-terminated, cut to size); returns its full length. */
size_t fakeTarnbyJournal(char* buffer, size_t size);
void fakeTarnbyClearJournal(void);

#ifdef __cplusplus
}
#endif

#endif

// Message and timer helpers that every SIP species uses the same way: reading
// the payload of the message in hand, filling a new one, posting it (a message
// that cannot be delivered goes back to the pool), and timers that carry a
// value of their own so that one already queued when stopped is recognised.
#pragma once

#include <cstdint>
#include <cstring>

#include <glib.h>

#include "fsm/fsm.h"
#include "sip/sipcmd.h"

namespace sipspecies {

// The payload of the message in hand, or null when it is shorter than T.
template <typename T>
const T* payload(FsmTask* task) {
    return task->msg && task->msg->len >= sizeof(T) ? static_cast<const T*>(fsm_msgData(task->msg)) : nullptr;
}

// The same, for a message that is completed before it is passed on.
template <typename T>
T* mutablePayload(FsmTask* task) {
    return task->msg && task->msg->len >= sizeof(T) ? static_cast<T*>(fsm_msgData(task->msg)) : nullptr;
}

// A new message with a zeroed T as its payload.
template <typename T>
MsgBuf* newBuf(FsmTask* task, T** body) {
    MsgBuf* buf = fsm_getBuf(task, sizeof(T));
    memset(fsm_msgData(buf), 0, sizeof(T));
    *body = static_cast<T*>(fsm_msgData(buf));
    return buf;
}

inline void post(FsmTask* task, uint32_t signal, FsmAddr dest, MsgBuf* buf) {
    if (!fsm_sendMsg(task, signal, dest.specId, dest.instance, buf)) fsm_returnMsgBuf(task, buf);
}

inline void postEmpty(FsmTask* task, uint32_t signal, FsmAddr dest) { post(task, signal, dest, fsm_getBuf(task, 0)); }

// Like post, and a message that cannot be delivered is logged as a warning of
// the named log module, under the species' name.
inline void postOrWarn(FsmTask* task, uint32_t signal, FsmAddr dest, MsgBuf* buf, const char* logModule,
                       const char* species) {
    if (!fsm_sendMsg(task, signal, dest.specId, dest.instance, buf)) {
        fsm_log(fsm_getLogModule(logModule), FSM_LOG_WARNING, "%s() %s to %s-%u not delivered", species,
                fsm_getSignalName(signal), fsm_getSpecieName(dest.specId), dest.instance);
        fsm_returnMsgBuf(task, buf);
    }
}

// An empty message to this instance, handled before anything else queued.
inline void selfMsg(FsmTask* task, uint32_t signal) { fsm_sendQuickSelfMsg(task, signal, fsm_getBuf(task, 0)); }

// The message in hand goes on unchanged, under its own signal or another.
inline void forwardAs(FsmTask* task, uint32_t signal, FsmAddr dest) {
    MsgBuf* buf = task->msg;
    if (!buf) return;
    if (!fsm_sendMsg(task, signal, dest.specId, dest.instance, buf)) fsm_returnMsgBuf(task, buf);
}
inline void forward(FsmTask* task, FsmAddr dest) { forwardAs(task, task->signal, dest); }

// A command line (CMD_Exec_Req: a number, then the text) run through the
// species' command table.
inline void runCommandLine(FsmTask* task, const CmdTableRow* table, void* instance) {
    if (!task->msg || task->msg->len <= sizeof(int32_t)) return;
    const char* text = static_cast<const char*>(fsm_msgData(task->msg)) + sizeof(int32_t);
    char* line = g_strndup(text, task->msg->len - sizeof(int32_t));
    char* words[SIPCMD_MAX_WORDS];
    const int n = SipCmd_split(line, words, SIPCMD_MAX_WORDS);
    SipCmd_dispatch(table, task, instance, n, words);
    g_free(line);
}

// The runtime's state operations over a species' state table, for its SPEC_DESC.
template <const auto& Rows>
struct StateTable {
    static constexpr int kCount = int(sizeof Rows / sizeof Rows[0]);
    static const char* name(int index) { return fsm_stateTableName(Rows, kCount, index); }
    static int index(const char* name) { return fsm_stateTableIndex(Rows, kCount, name); }
    static int current(const void* priv) { return fsm_stateTableCurrent(Rows, kCount, priv); }
    static void set(void* priv, int index) { fsm_stateTableSet(Rows, kCount, priv, index); }
};

// ---- timers with a value of their own ---------------------------------------------------------

// The next value of a serial, never zero: zero stands for no timer.
inline uint32_t nextTimerValue(uint32_t& serial) {
    if (++serial == 0) ++serial;
    return serial;
}

// Stops the timer if it runs and forgets its id and value.
inline void stopValuedTimer(FsmTask* task, uint32_t& id, uint32_t& value) {
    if (id) fsm_stopTimer(task, id);
    id = 0;
    value = 0;
}

}  // namespace sipspecies

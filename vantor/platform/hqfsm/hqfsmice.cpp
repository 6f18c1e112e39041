// hqfsm's ICE sessions: the ten entries that pair a call with an ice_fsm
// instance, and the messages that allocate, feed, start, update, stop and
// free that instance. ice_fsm runs on the same thread; everything is a message.
#include <glib.h>

#include <cstring>
#include <memory>
#include <string>

#include "hqfsmpriv.h"
#include "icefsm/icefsm.h"

namespace {

bool sendIce(FsmTask* task, const HqIceSession* s, uint32_t signal, const void* body, uint32_t size) {
    MsgBuf* buf = fsm_getBuf(task, size);
    if (!buf) return false;
    if (size) memcpy(fsm_msgData(buf), body, size);
    if (fsm_sendMsg(task, signal, uint32_t(s->species), uint32_t(s->instance), buf)) return true;
    fsm_returnMsgBuf(task, buf);
    return false;
}

void clearEntry(HqIceSession* s) {
    s->inUse = 0;
    s->userID = -1;
    s->stackID = -1;
    s->instance = -1;
}

// The SDP texts of the ICE messages hold at most 19999 characters.
void copySdp(char* to, const std::string& sdp) { g_strlcpy(to, sdp.c_str(), ICEFSM_SDP_SIZE); }

}  // namespace

HqIceSession* hq_takeIceSession(HqfsmData* d) {
    for (int i = 0; i < HQ_CALLS; ++i) {
        HqIceSession* s = &d->ice[i];
        // An instance held through the ICE interface by someone else is not ours to drive.
        if (s->inUse || !icefsm_claim(i)) continue;
        s->inUse = 1;
        s->userID = -1;
        s->stackID = -1;
        s->species = int32_t(SPEC_ice_fsm);
        s->instance = i;
        return s;
    }
    return nullptr;
}

HqIceSession* hq_iceByUser(HqfsmData* d, int32_t userID) {
    if (userID < 0) return nullptr;
    for (HqIceSession& s : d->ice)
        if (s.inUse && s.userID == userID) return &s;
    return nullptr;
}

HqIceSession* hq_iceByStack(HqfsmData* d, int32_t stackID) {
    if (stackID < 0) return nullptr;
    for (HqIceSession& s : d->ice)
        if (s.inUse && s.stackID == stackID) return &s;
    return nullptr;
}

static void stopAndFree(FsmTask* task, HqfsmData* d, HqIceSession* s) {
    fsm_log(d->log, FSM_LOG_DEBUG, "%s: ICE session %d of userId:%d, stackId:%d", "hqfsm_free_ice_session_if_it_exists",
            int(s->instance), int(s->userID), int(s->stackID));
    sendIce(task, s, ICE_Stop, nullptr, 0);
    // ice_fsm gives the instance up when it takes ICE_Free; without ice_fsm
    // the claim goes here.
    if (!sendIce(task, s, ICE_Free, nullptr, 0)) icefsm_release(s->instance);
    clearEntry(s);
}

void hq_freeIceSessionIfItExists(FsmTask* task, HqfsmData* d, int32_t userID, int32_t stackID) {
    HqIceSession* s = hq_iceByUser(d, userID);
    if (!s) s = hq_iceByStack(d, stackID);
    if (s) stopAndFree(task, d, s);
}

void hq_freeAllIceSessions(FsmTask* task, HqfsmData* d) {
    for (HqIceSession& s : d->ice)
        if (s.inUse) stopAndFree(task, d, &s);
}

void hq_releaseIceSessions(HqfsmData* d) {
    for (HqIceSession& s : d->ice) {
        if (s.inUse) icefsm_release(s.instance);
        clearEntry(&s);
    }
}

bool hq_iceAllocate(FsmTask* task, HqfsmData* d, HqIceSession* s) {
    ICE_ALLOCATE_REQ req{};  // no waiter: the answers come as messages
    req.manglingDetection = d->iceOption;
    if (sendIce(task, s, ICE_Allocate_Req, &req, sizeof req)) return true;
    fsm_log(d->log, FSM_LOG_WARNING, "%s: ICE instance %d cannot be reached, call goes on without ICE",
            "hqfsm_ice_allocate", int(s->instance));
    icefsm_release(s->instance);
    clearEntry(s);
    return false;
}

void hq_iceSetLocalSdp(FsmTask* task, const HqIceSession* s, int32_t userID, const std::string& sdp, bool offer) {
    auto m = std::make_unique<ICE_SET_LOCAL_SDP>();
    m->requesterValue = userID;
    copySdp(m->sdp, sdp);
    m->controlling = offer ? 1 : 0;
    sendIce(task, s, ICE_Set_Local_Sdp, m.get(), sizeof *m);
}

void hq_sendSetRemoteSdp(FsmTask* task, const HqIceSession* s, const std::string& sdp) {
    auto m = std::make_unique<ICE_SDP_TEXT>();
    copySdp(m->sdp, sdp);
    sendIce(task, s, ICE_Set_Remote_Sdp, m.get(), sizeof *m);
}

void hq_iceStart(FsmTask* task, const HqfsmData* d, const HqIceSession* s) {
    ICE_START m{};
    m.forceTcpRelay = d->turnRelayMode == HQ_RELAY_FORCE || d->turnRelayMode == HQ_RELAY_SECURE ? 1 : 0;
    sendIce(task, s, ICE_Start, &m, sizeof m);
}

void hq_iceUpdate(FsmTask* task, const HqIceSession* s, uint32_t signal, int32_t userID, const std::string& sdp,
                  uint8_t restart) {
    if (signal == ICE_Update_Req) {
        auto m = std::make_unique<ICE_UPDATE_REQ>();
        m->requesterValue = userID;
        copySdp(m->sdp, sdp);
        m->updateFlag = restart;
        sendIce(task, s, signal, m.get(), sizeof *m);
        return;
    }
    auto m = std::make_unique<ICE_UPDATE_TEXT>();
    m->requesterValue = userID;
    copySdp(m->sdp, sdp);
    sendIce(task, s, signal, m.get(), sizeof *m);
}

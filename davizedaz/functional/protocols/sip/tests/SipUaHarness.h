// The user agent on the runtime with the real transaction layer and
// transactions behind it, and recording species in the places of the
// dialogs, registrations, stack, event and out-of-session species, the
// service, the TURN prober and the transport. The recorders answer
// configuration, notices, resets and unregistration at once unless a test
// holds a species back; the recording transport confirms every send. Manual
// clock, except with the real transport: then the transport species and the
// socket handler carry the messages over loopback on the runtime's own clock.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FsmResourceCheck.h"
#include "sip/sipconfig.h"
#include "sip/sipmodule.h"
#include "sip/siptrans.h"
#include "sip/sipua.h"

namespace uatest {

struct Seen {
    uint32_t signal;
    FsmAddr at;
    FsmAddr sender;
    std::string bytes;  // the payload as it came (plain records only)
    std::string text;   // the SIP message carried, encoded
    int32_t transId = -1;
    int32_t userRef = -1;
};

// Which answers a recording species gives by itself.
struct Script {
    bool config = true;
    bool reset = true;
    bool notice = true;
    bool unregister = true;
};

std::string encode(const SipMsg* m);
std::unique_ptr<SipMsg> parse(const std::string& text);

class Harness {
public:
    // realDialogs: the SipDialog species itself in place of the recorders.
    // realTransport: SipTrnsp and the socket handler in place of the recording
    // transport (listeners on UDP and TCP port 5060 of IPv4).
    void start(bool realDialogs = false, bool realTransport = false);
    void stop();

    void post(uint32_t signal, FsmAddr to, FsmAddr from, const void* body, size_t size);
    template <typename T>
    T* build(MsgBuf** buf) {
        *buf = sys_getBuf(sys_getGlobData(), FsmAddr{SPEC_SipStack, 0}, uint32_t(sizeof(T)));
        memset(fsm_msgData(*buf), 0, sizeof(T));
        return static_cast<T*>(fsm_msgData(*buf));
    }
    void postBuilt(uint32_t signal, FsmAddr to, FsmAddr from, MsgBuf* buf);
    void postEmpty(uint32_t signal, FsmAddr to, FsmAddr from) { post(signal, to, from, nullptr, 0); }
    // A message as the transport hands it to the layer.
    // flagReferTo: the decoder's mark of a second Refer-To (the transport
    // itself refuses such a message; the user agent has its own answer).
    void receive(const std::string& text, bool reliable = false, bool flagReferTo = false);
    void settle();
    // Settles the loop until the condition holds; false at the deadline (a fault).
    bool waitUntil(const std::function<bool()>& cond, int ms = 10000);

    // The configuration: options and the force-proxy flag vary; TCP as the
    // default transport when tcpDefault is set.
    std::unique_ptr<SipConfig> config(std::vector<int> options = {}, bool forceProxy = false);
    // Configures the user agent from the stack and lets the sequence run to Ready.
    void configure(std::vector<int> options = {}, bool forceProxy = false);

    std::vector<Seen> seen();
    std::vector<Seen> seen(uint32_t signal);
    std::vector<Seen> seenAt(uint32_t specId);
    void clear();
    // Index of the first record matching, from `from` on; -1 when none.
    int find(uint32_t signal, uint32_t specId, int from = 0);
    size_t count(uint32_t signal, uint32_t specId);
    std::string uaState();

    // Holds a recording species' own answer back (e.g. &Script::reset) until the
    // harness stops; the test answers in its place.
    static void holdBack(uint32_t specId, bool Script::*answer);
    bool tcpDefault = false;

    fsmtest::ResourceCheck resources;

private:
    bool realTransport_ = false;
};

constexpr FsmAddr kUa{SPEC_SipUa, 0};
constexpr FsmAddr kLayer{SPEC_SipTrLay, 0};
constexpr FsmAddr kTransport{SPEC_SipTrnsp, 0};
constexpr FsmAddr kStack{SPEC_SipStack, 0};
constexpr FsmAddr kEvNotify{SPEC_SipEvNotify, 0};
inline FsmAddr dialog(int i) { return FsmAddr{SPEC_SipDialog, uint32_t(i)}; }
inline FsmAddr reg(int i) { return FsmAddr{SPEC_SipReg, uint32_t(i)}; }

}  // namespace uatest

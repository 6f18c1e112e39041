// A runtime with the transactions (and, when asked, their layer) and
// recording species in the places of the user agent, the layer and the
// transport, on the manual clock. The recording transport confirms each send
// at once unless told to refuse it.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FsmResourceCheck.h"
#include "cfg/applstrt.h"
#include "sip/sipmodule.h"
#include "sip/siptrans.h"
#include "sipmsg/sippartialdecoder.h"
#include "strbuf.h"

namespace siptest {

struct Seen {
    uint32_t signal;
    uint32_t at;  // recording species, by species id
    FsmAddr sender;
    uint64_t ms;  // manual clock
    int32_t transId = -1;
    int32_t userRef = -1;
    int32_t exception = 0;
    uint8_t retransCount = 0;
    std::string text;   // the message carried, encoded
    std::string text2;  // the second one (the response of an authentication challenge)
};

inline std::string encode(const SipMsg* m) {
    std::string out(30000, '\0');
    StrBuf sink;
    StrBuf_init(&sink, &out[0], uint32_t(out.size()));
    SipMsg_encode(m, &sink);
    out.resize(StrBuf_length(&sink));
    return out;
}

inline std::unique_ptr<SipMsg> parse(const std::string& text) {
    std::unique_ptr<SIPPartialDecoder> d(new SIPPartialDecoder);
    SIPPartialDecoder_init(d.get());
    uint32_t unconsumed = 0;
    const int rc = SIPPartialDecoder_process(d.get(), text.data(), uint32_t(text.size()), false, &unconsumed);
    EXPECT_EQ(rc, SIP_PARTIAL_COMPLETE) << text;
    std::unique_ptr<SipMsg> m(new SipMsg);
    SipMsg_copy(m.get(), &d->msg);
    return m;
}

// The recorder's behaviour as transport.
struct TransportScript {
    bool confirm = true;
    bool reliable = false;
    std::vector<int> refusals;  // exception codes for the next sends, front first
};

class Harness {
public:
    // Starts the runtime with SipTrans (and SipTrLay when withLayer) on the manual clock.
    void start(bool withLayer);
    void stop();

    // Plain records only: a SipMsg holds pointers into itself and is never copied byte for byte.
    void post(uint32_t signal, FsmAddr to, FsmAddr from, const void* body, size_t size);
    // A zeroed payload of T to fill in place, then sent with postBuilt.
    template <typename T>
    T* build(FsmAddr from, MsgBuf** buf) {
        *buf = sys_getBuf(sys_getGlobData(), from, uint32_t(sizeof(T)));
        memset(fsm_msgData(*buf), 0, sizeof(T));
        return static_cast<T*>(fsm_msgData(*buf));
    }
    void postBuilt(uint32_t signal, FsmAddr to, FsmAddr from, MsgBuf* buf);
    void postEmpty(uint32_t signal, FsmAddr to, FsmAddr from);
    // A SipTransMsg from the layer to a transaction.
    void toTrans(int instance, uint32_t signal, const SipMsg& msg, int userRef = 7, bool secure = false);
    // A received message as the layer would pass it.
    void settle();
    // Moves the clock, firing every timer due on the way in order.
    void advanceTo(uint64_t ms);
    void advanceBy(uint64_t ms) { advanceTo(sys_manualClockNow() + ms); }

    std::vector<Seen> seen();
    std::vector<Seen> seen(uint32_t signal);
    void clear();

    static TransportScript script;

    fsmtest::ResourceCheck resources;
};

constexpr FsmAddr kUa{SPEC_SipUa, 0};
constexpr FsmAddr kLayer{SPEC_SipTrLay, 0};
constexpr FsmAddr kTransport{SPEC_SipTrnsp, 0};
constexpr FsmAddr kSockHandler{SPEC_SockHandler, 0};

inline SipConfigAddr configAddr(FsmAddr a) { return SipConfigAddr{int32_t(a.specId), int32_t(a.instance)}; }
inline SipConfig configAddrs() {
    SipConfig c;
    memset(&c, 0, sizeof c);
    c.stackAddr = configAddr(FsmAddr{SPEC_SipStack, 0});
    c.uaAddr = configAddr(kUa);
    c.trLayAddr = configAddr(kLayer);
    c.trnspAddr = configAddr(kTransport);
    c.sockHandlerAddr = configAddr(kSockHandler);
    return c;
}

}  // namespace siptest

// The runtime on its manual clock with one species under test and recording
// species in the places of the user agent, the transaction layer, the stack
// and the presence client, for the out-of-dialog senders' tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "FsmResourceCheck.h"
#include "fsm/fsm.h"
#include "sip/sipconfig.h"
#include "sip/siptrans.h"
#include "sipmsg/sipmsg.h"

namespace sipev {

struct Seen {
    uint32_t signal;
    FsmAddr at;
    FsmAddr sender;
    std::vector<char> data;  // the payload as sent
    int32_t transId = 0;     // SIPUA_Trans_Req, SIPTrans_Res
    int32_t cookie = 0;
    std::string text;  // the request or response of SIPUA_Trans_Req and SIPTrans_Res, encoded

    template <typename T>
    const T& as() const {
        static T empty{};
        return data.size() >= sizeof(T) ? *reinterpret_cast<const T*>(data.data()) : empty;
    }
};

extern const SPEC_DESC kRecordingDesc;

constexpr FsmAddr kUa{0x30005, 0};
constexpr FsmAddr kLayer{0x30003, 0};
constexpr FsmAddr kStack{0x30007, 0};

std::string encode(const SipMsg* m);
std::string headerOf(const std::string& text, const std::string& name);
int cseqOf(const std::string& text);

struct Runtime : ::testing::Test {
    fsmtest::ResourceCheck resources;
    // The species under test (one instance) and, when set, a recording presence client.
    Runtime(uint32_t fsmId, const SPEC_DESC* desc, uint32_t presenceSpec = FSM_NO_ID);
    void SetUp() override;
    void TearDown() override;

    static void clear();
    static std::vector<Seen> seen(uint32_t signal);
    static std::vector<Seen> all();
    static void settle() { EXPECT_TRUE(fsmtest::settleLoop()); }
    // Fires every timer due up to ms (milliseconds on the manual clock).
    static void advanceTo(uint64_t ms);
    static void advanceBy(uint64_t ms) { advanceTo(sys_manualClockNow() + ms); }

    static MsgBuf* buffer(FsmAddr from, uint32_t size);
    template <typename T>
    static T* build(FsmAddr from, MsgBuf** buf) {
        *buf = buffer(from, sizeof(T));
        return static_cast<T*>(fsm_msgData(*buf));
    }
    static void send(uint32_t signal, FsmAddr to, FsmAddr from, MsgBuf* buf);
    static void postEmpty(uint32_t signal, FsmAddr to, FsmAddr from);

    // SIP_Int_Config_Req from the user agent.
    void configure(int ipVersion = 0, const char* proxy = "", uint8_t sysAuth = 0);
    // A response (SIPTrans_Cnf) or request (SIPTrans_Ind) from the layer as the user agent passes it on.
    void deliver(uint32_t signal, const std::string& text, int32_t userRef, int32_t transId = 77, uint8_t secure = 0);
    // SIPTrans_Auth_Challenge.
    void challenge(const std::string& request, const std::string& response, int32_t userRef);
    void transRej(int32_t userRef, int32_t exception);

    FsmAddr subject() const { return FsmAddr{fsmId_, 0}; }
    std::string state() const { return fsm_getStateName(subject()); }

private:
    uint32_t fsmId_;
    const SPEC_DESC* desc_;
    uint32_t presence_;
    FsmSpecCfg cfg_[6];
};

}  // namespace sipev

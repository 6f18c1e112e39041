// SipReg on the runtime (12 instances) with recording species in the places
// of the user agent, the stack, the event species and the service. The test
// hands the registrations what the user agent would: configurations,
// register requests, the registrar's answers, challenges, transport
// failures and connection losses. Manual clock.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FsmResourceCheck.h"
#include "sip/sipauth.h"
#include "sip/sipconfig.h"
#include "sip/sipmodule.h"
#include "sip/sipreg.h"
#include "sip/siptrans.h"
#include "sip/sipua.h"

namespace regtest {

struct Seen {
    uint32_t signal;
    FsmAddr at;
    FsmAddr sender;
    uint64_t when;      // the manual clock, milliseconds
    std::string bytes;  // the payload as it came (plain records only)
    std::string text;   // SIPUA_Trans_Req: the request, encoded
    int32_t cookie = 0;
    int32_t outboundIndex = -1;
    uint8_t secure = 0;
};

std::string encode(const SipMsg* m);
std::unique_ptr<SipMsg> parse(const std::string& text);
// The value of the first header line of that name ("" when none).
std::string header(const std::string& text, const std::string& name);

constexpr FsmAddr kUa{SPEC_SipUa, 0};
constexpr FsmAddr kStack{SPEC_SipStack, 0};
constexpr FsmAddr kEvNotify{SPEC_SipEvNotify, 0};
constexpr FsmAddr kService{SPEC_SipService, 0};
inline FsmAddr reg(int i) { return FsmAddr{SPEC_SipReg, uint32_t(i)}; }

// Our transport address as the registrations read it.
extern const char* const kLocalV4;

class Harness {
public:
    void start();
    void stop();

    void post(uint32_t signal, FsmAddr to, FsmAddr from, const void* body, size_t size);
    void postBuilt(uint32_t signal, FsmAddr to, MsgBuf* buf);
    void postEmpty(uint32_t signal, FsmAddr to, FsmAddr from = kUa) { post(signal, to, from, nullptr, 0); }
    void settle();
    // Moves the manual clock by ms, firing every timer due on the way.
    void advance(uint64_t ms);
    uint64_t now() const;

    // A configuration for outbound index 0 (registrar "192.0.2.50:5060", UDP, 3600 s).
    std::unique_ptr<SipConfig> config();
    void configure(int i, const SipConfig& c);
    // SIP_Register_Req as the user agent copies it: addrs are "ip:port" texts (UDP unless tcp).
    void registerReq(int i, const std::string& aor, const std::vector<std::string>& addrs, bool wait = false,
                     bool tcp = false, bool secure = false, const std::string& instance = "");

    // The registrar's answer to a request, built from its text.
    std::string response(const std::string& request, int code, const std::string& reason,
                         const std::string& extra = "", const std::string& body = "");
    void answer(int i, const std::string& responseText, bool secure = false, bool tlsVerified = false);
    void challenge(int i, const std::string& request, const std::string& responseText);
    void reject(int i, int exception, const std::string& addr);

    std::vector<Seen> seen();
    std::vector<Seen> seen(uint32_t signal);
    std::vector<Seen> requests();  // SIPUA_Trans_Req the user agent got
    void clear();
    std::string state(int i);

    SipAuthContext auth{};  // the user agent's profile-0 context
    std::string localAddress = kLocalV4;  // set before start()
    fsmtest::ResourceCheck resources;
};

template <typename T>
T record(const Seen& s) {
    T out{};
    EXPECT_GE(s.bytes.size(), sizeof(T));
    memcpy(&out, s.bytes.data(), std::min(s.bytes.size(), sizeof(T)));
    return out;
}

}  // namespace regtest

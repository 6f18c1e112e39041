// Our codec against an independent STUN implementation, in both directions.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <stun/stunagent.h>
#include <stun/stunmessage.h>
#include <stun/usages/ice.h>

#include <cstring>
#include <string>
#include <vector>

#include "stunclient.h"
#include "stunlib.h"

namespace {

// The shared short-term key for both sides. As it has static storage, validate() can hand out a
// pointer to it.
const char kPass[] = "s3cr3t-ice-pwd";
const char kUser[] = "remoteUfrag:localUfrag";

// Passed through the agent's user pointer to validate(), so a test can tell that the credential
// lookup really took place and saw the expected name.
struct Creds {
    bool sawUser = false;
};

// The agent calls this while it validates a message, to get the key for the USERNAME it found.
// Returning false makes the validation fail, so an unknown name is rejected before any key
// comparison counts.
bool validate(StunAgent*, StunMessage*, uint8_t* username, uint16_t usernameLen, uint8_t** password,
              size_t* passwordLen, void* data)
{
    auto* c = static_cast<Creds*>(data);
    // Built from pointer and length, because the attribute value in the message has no terminating
    // NUL.
    c->sawUser = std::string(reinterpret_cast<char*>(username), usernameLen) == kUser;
    *password = reinterpret_cast<uint8_t*>(const_cast<char*>(kPass));
    *passwordLen = sizeof kPass - 1;
    return c->sawUser;
}

// Zero-terminated, and static because the agent keeps the pointer. An attribute from the
// comprehension-required range that is not listed here makes validation fail. SOFTWARE, which the
// binding client adds, is from the optional range and needs no entry.
const uint16_t kKnown[] = {STUN_ATTRIBUTE_USERNAME, STUN_ATTRIBUTE_MESSAGE_INTEGRITY, STUN_ATTRIBUTE_PRIORITY,
                           STUN_ATTRIBUTE_ICE_CONTROLLING, STUN_ATTRIBUTE_USE_CANDIDATE,
                           STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS, STUN_ATTRIBUTE_FINGERPRINT, 0};

class StunInterop : public ::testing::Test {
protected:
    void SetUp() override
    {
        // With these flags the agent expects a USERNAME-based key and a FINGERPRINT on what it
        // receives, and adds a FINGERPRINT to what it sends. Our encoder therefore has to write
        // both trailing attributes for validation to succeed.
        stun_agent_init(&agent_, kKnown, STUN_COMPATIBILITY_RFC5389,
                        StunAgentUsageFlags(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS | STUN_AGENT_USAGE_USE_FINGERPRINT));
    }
    StunAgent agent_;
};

TEST_F(StunInterop, TheyAcceptOurIceCheck)
{
    StunMsg m;
    memset(&m, 0, sizeof m);
    m.msgHdr.msgType = STUN_MSG_BindRequestMsg;
    stunlib_createTransId(&m.msgHdr.id);
    stunlib_addUserName(&m, kUser, ' ');
    m.hasPriority = true;
    m.priority.value = 1862270975;
    m.hasControlling = true;
    // All eight bytes differ, so swapped bytes or exchanged 32-bit halves would not go unnoticed.
    m.controlling.value = 0xA1B2C3D4E5F60718ull;
    m.hasUseCandidate = true;
    uint8_t buf[512];
    uint32_t n = stunlib_encodeMessage(&m, buf, sizeof buf, reinterpret_cast<const uint8_t*>(kPass),
                                       sizeof kPass - 1, nullptr, false);
    ASSERT_GT(n, 0u);

    // Their length check gives the size of the whole message as its header describes it. Equality
    // with n means that our header length agrees with the bytes written, padding included.
    ASSERT_EQ(stun_message_validate_buffer_length(buf, n, true), int(n));
    StunMessage req;
    Creds creds;
    // Checks the fingerprint, asks validate() for the key and verifies the integrity. req then
    // refers to buf, so buf must stay unchanged for as long as req is read or answered.
    ASSERT_EQ(stun_agent_validate(&agent_, &req, buf, n, validate, &creds), STUN_VALIDATION_SUCCESS);
    EXPECT_TRUE(creds.sawUser);
    EXPECT_EQ(stun_message_get_class(&req), STUN_REQUEST);
    EXPECT_EQ(stun_message_get_method(&req), STUN_BINDING);
    uint32_t prio = 0;
    ASSERT_EQ(stun_message_find32(&req, STUN_ATTRIBUTE_PRIORITY, &prio), STUN_MESSAGE_RETURN_SUCCESS);
    EXPECT_EQ(prio, 1862270975u);
    uint64_t tie = 0;
    ASSERT_EQ(stun_message_find64(&req, STUN_ATTRIBUTE_ICE_CONTROLLING, &tie), STUN_MESSAGE_RETURN_SUCCESS);
    EXPECT_EQ(tie, 0xA1B2C3D4E5F60718ull);
    EXPECT_EQ(stun_message_find_flag(&req, STUN_ATTRIBUTE_USE_CANDIDATE), STUN_MESSAGE_RETURN_SUCCESS);
    StunTransactionId tid;  // their id includes the cookie
    stun_message_id(&req, tid);
    // The first four bytes of tid are the magic cookie, so our 12-byte id starts at offset 4.
    EXPECT_EQ(memcmp(tid + 4, m.msgHdr.id.octet, 12), 0);

    // A corrupted copy fails their integrity check.
    uint8_t bad[512];
    // Damages a copy, because req still points into buf and the responses below are made from it.
    memcpy(bad, buf, n);
    bad[n - 30] ^= 0x40;
    StunMessage badReq;
    EXPECT_NE(stun_agent_validate(&agent_, &badReq, bad, n, validate, &creds), STUN_VALIDATION_SUCCESS);

    // Their response to our request, with an IPv6 mapped address, decodes with us.
    for (int family : {AF_INET, AF_INET6}) {
        uint8_t out[512];
        StunMessage resp;
        // Takes the transaction id over from req, which the id comparison below relies on. It has
        // to come before the address is added, since the XOR for IPv6 uses that id.
        ASSERT_TRUE(stun_agent_init_response(&agent_, &resp, out, sizeof out, &req));
        // Large enough for either family; slen tells the library which of the two sizes applies.
        sockaddr_storage ss{};
        socklen_t slen;
        if (family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&ss);
            in->sin_family = AF_INET;
            in->sin_port = htons(32853);
            in->sin_addr.s_addr = htonl(0xC0000201);
            slen = sizeof(sockaddr_in);
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(5349);
            // An IPv4 address is XORed with the cookie alone, an IPv6 one with the cookie followed
            // by the transaction id. This address therefore also exercises the id part of our
            // decoding.
            inet_pton(AF_INET6, "2001:db8::abcd:1", &in6->sin6_addr);
            slen = sizeof(sockaddr_in6);
        }
        ASSERT_EQ(stun_message_append_xor_addr(&resp, STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS,
                                               reinterpret_cast<sockaddr_storage*>(&ss), slen),
                  STUN_MESSAGE_RETURN_SUCCESS);
        // Appends MESSAGE-INTEGRITY and then FINGERPRINT, so nothing may be added afterwards. The
        // return value is the final length, or 0 on failure.
        size_t rlen = stun_agent_finish_message(&agent_, &resp, reinterpret_cast<const uint8_t*>(kPass),
                                                sizeof kPass - 1);
        ASSERT_GT(rlen, 0u);

        StunMsg d;
        ASSERT_TRUE(stunlib_isStunMsg(out, rlen, nullptr));
        ASSERT_TRUE(stunlib_DecodeMessage(out, rlen, &d, nullptr, nullptr, false));
        EXPECT_EQ(d.msgHdr.msgType, STUN_MSG_BindResponseMsg);
        EXPECT_EQ(memcmp(d.msgHdr.id.octet, m.msgHdr.id.octet, 12), 0);
        EXPECT_TRUE(stunlib_checkIntegrity(out, rlen, &d, reinterpret_cast<const uint8_t*>(kPass), sizeof kPass - 1));
        // FINGERPRINT is the last attribute and its value is a four-byte CRC, so rlen - 4 is where
        // that value begins.
        EXPECT_TRUE(stunlib_checkFingerprint(out, rlen - 4));
        ASSERT_TRUE(d.hasXorMappedAddress);
        if (family == AF_INET) {
            EXPECT_EQ(d.xorMappedAddress.familyType, STUN_ADDR_IPv4Family);
            EXPECT_EQ(d.xorMappedAddress.port, 32853);
            // IPv4 is compared as an integer in host order, whereas the IPv6 case below compares
            // 16 raw bytes in network order.
            EXPECT_EQ(d.xorMappedAddress.addr.v4Addr, 0xC0000201u);
        } else {
            EXPECT_EQ(d.xorMappedAddress.familyType, STUN_ADDR_IPv6Family);
            EXPECT_EQ(d.xorMappedAddress.port, 5349);
            EXPECT_EQ(memcmp(d.xorMappedAddress.addr.v6Addr,
                             &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, 16), 0);
        }
    }
}

TEST_F(StunInterop, WeReadTheirRequestAndTheyReadOurResponse)
{
    uint8_t buf[512];
    StunMessage req;
    ASSERT_TRUE(stun_agent_init_request(&agent_, &req, buf, sizeof buf, STUN_BINDING));
    ASSERT_EQ(stun_message_append_string(&req, STUN_ATTRIBUTE_USERNAME, kUser), STUN_MESSAGE_RETURN_SUCCESS);
    ASSERT_EQ(stun_message_append32(&req, STUN_ATTRIBUTE_PRIORITY, 12345), STUN_MESSAGE_RETURN_SUCCESS);
    // Finishing a request also makes the agent remember its id and key, which the validation of
    // our answer further down depends on.
    size_t n = stun_agent_finish_message(&agent_, &req, reinterpret_cast<const uint8_t*>(kPass), sizeof kPass - 1);
    ASSERT_GT(n, 0u);

    StunMsg d;
    ASSERT_TRUE(stunlib_DecodeMessage(buf, n, &d, nullptr, nullptr, false));
    EXPECT_EQ(std::string(d.username.value, d.username.sizeValue), kUser);
    EXPECT_EQ(d.priority.value, 12345u);
    EXPECT_TRUE(stunlib_checkIntegrity(buf, n, &d, reinterpret_cast<const uint8_t*>(kPass), sizeof kPass - 1));
    EXPECT_TRUE(stunlib_checkFingerprint(buf, n - 4));

    // Our answer, as the connectivity-check responder builds it.
    StunMsg r;
    memset(&r, 0, sizeof r);
    r.msgHdr.msgType = STUN_MSG_BindResponseMsg;
    // Must be the id we decoded: the agent looks up its stored request by it, and a fresh id would
    // match nothing.
    r.msgHdr.id = d.msgHdr.id;
    r.hasXorMappedAddress = true;
    r.xorMappedAddress.familyType = STUN_ADDR_IPv4Family;
    r.xorMappedAddress.port = 40000;
    r.xorMappedAddress.addr.v4Addr = 0x7F000001;
    uint8_t out[512];
    uint32_t rlen = stunlib_encodeMessage(&r, out, sizeof out, reinterpret_cast<const uint8_t*>(kPass),
                                          sizeof kPass - 1, nullptr, false);
    ASSERT_GT(rlen, 0u);
    StunMessage resp;
    Creds creds;
    // The agent remembers its request's id and key, so this checks the match too.
    ASSERT_EQ(stun_agent_validate(&agent_, &resp, out, rlen, nullptr, &creds), STUN_VALIDATION_SUCCESS);
    sockaddr_storage ss;
    // Goes in as the capacity of ss and comes back as the size of the address found, so it must be
    // set before the call.
    socklen_t slen = sizeof ss;
    ASSERT_EQ(stun_message_find_xor_addr(&resp, STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS, &ss, &slen),
              STUN_MESSAGE_RETURN_SUCCESS);
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    EXPECT_EQ(ntohs(in->sin_port), 40000);
    EXPECT_EQ(ntohl(in->sin_addr.s_addr), 0x7F000001u);
}

// The binding client against a responder built on libnice's ICE usage: it
// checks our MESSAGE-INTEGRITY and answers with its own, which we check.
struct NiceResponder {
    // Has no initial value, so stun_agent_init must run on it before the first datagram reaches
    // toResponder().
    StunAgent agent;
    sockaddr_storage peer{};  // where our check comes from
    std::vector<uint8_t> reply;
    // Starts as an error, so a success seen by the test proves that the callback ran and got as
    // far as building a reply.
    StunUsageIceReturn result = STUN_USAGE_ICE_RETURN_ERROR;
};
// toResponder() ignores its user pointer and finds the responder here. It must be set before the
// transaction starts, because the first request is sent from inside that call.
NiceResponder* g_responder;

void toResponder(void*, const uint8_t* buf, int len, const sockaddr*, int, uint32_t, int)
{
    NiceResponder& r = *g_responder;
    StunMessage req;
    Creds creds;
    // A rejected check leaves reply empty and result at its error value, and the test's asserts
    // then stop it there.
    if (stun_agent_validate(&r.agent, &req, buf, size_t(len), validate, &creds) != STUN_VALIDATION_SUCCESS) return;
    StunMessage msg;
    uint8_t out[512];
    // In: the room in out. Out: the length of the reply, which is what gets copied into reply.
    size_t outLen = sizeof out;
    // The responder takes the controlled side, the opposite of our controlling check. With the
    // same role on both ends the library would see a role conflict instead of a plain success.
    bool control = false;
    // peer is what the reply reports as the mapped address; it comes from the struct, not from an
    // argument of the send callback.
    r.result = stun_usage_ice_conncheck_create_reply(&r.agent, &req, &msg, out, &outLen, &r.peer, sizeof(sockaddr_in),
                                                     &control, 0x55ull, STUN_USAGE_ICE_COMPATIBILITY_RFC5245);
    r.reply.assign(out, out + outLen);
}

std::vector<StunCallBackData> g_results;
void keepResult(void*, StunCallBackData* d) { g_results.push_back(*d); }

TEST_F(StunInterop, BindingClientAgainstTheirIceResponder)
{
    NiceResponder responder;
    g_responder = &responder;
    stun_agent_init(&responder.agent, kKnown, STUN_COMPATIBILITY_RFC5389,
                    StunAgentUsageFlags(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS | STUN_AGENT_USAGE_USE_FINGERPRINT));
    sockaddr_in* peer = reinterpret_cast<sockaddr_in*>(&responder.peer);
    peer->sin_family = AF_INET;
    peer->sin_port = htons(40123);
    inet_pton(AF_INET, "203.0.113.9", &peer->sin_addr);
    ASSERT_TRUE(StunClient_Init(2, 150, 50, nullptr, false, "kestro"));
    StunMsgId id;
    stunlib_createTransId(&id);
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    // A global list, so entries left by an earlier run of this test would spoil the count of one
    // below.
    g_results.clear();
    // No socket is involved: the request goes straight to toResponder(), and the reply is waiting
    // when this returns. That is why no tick is needed and dest can do with just its family.
    int inst = StunClient_startBindTransaction(2, nullptr, reinterpret_cast<sockaddr*>(&dest),
                                               reinterpret_cast<sockaddr*>(peer), false, kUser, kPass, 1862270975,
                                               true, true, false, 0x1234ull, id, nullptr, toResponder, nullptr,
                                               keepResult, nullptr, 0);
    ASSERT_GE(inst, 0);
    ASSERT_EQ(responder.result, STUN_USAGE_ICE_RETURN_SUCCESS);  // they accepted our check
    ASSERT_FALSE(responder.reply.empty());
    StunMsg resp;
    ASSERT_TRUE(stunlib_DecodeMessage(responder.reply.data(), responder.reply.size(), &resp, nullptr, nullptr, false));
    // Completes the round trip: the client verifies the integrity made by the other library,
    // matches the id and reports the address that the responder put in.
    EXPECT_EQ(StunClient_HandleIncResp(2, &resp, responder.reply.data(), responder.reply.size(),
                                       reinterpret_cast<sockaddr*>(&dest)),
              inst);
    ASSERT_EQ(g_results.size(), 1u);
    EXPECT_EQ(g_results[0].stunResult, StunResult_BindOk);
    EXPECT_STREQ(g_results[0].rflxAddr, "203.0.113.9");
    EXPECT_EQ(g_results[0].rflxPort, 40123);
    StunClient_free(2);
}

} // namespace

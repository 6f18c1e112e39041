// STUN codec throughput against libnice's codec on the same ICE connectivity
// check (USERNAME, PRIORITY, ICE-CONTROLLING, USE-CANDIDATE, MESSAGE-INTEGRITY,
// FINGERPRINT). Messages per second are the items-per-second column. Encoding
// draws a fresh transaction id per message on both sides.
#include "../common/RatioReporter.h"
#include <benchmark/benchmark.h>
#include <stun/stunagent.h>
#include <stun/stunmessage.h>
#include <stun/usages/turn.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "stunlib.h"

namespace {

// Times one STUN operation per benchmark, each written twice: once with stunlib (BM_Ours) and once
// with libnice (BM_Nice), so a pair differs only in the codec. The encode and TURN pairs build a
// new message in every iteration, while the decode pair builds one message before the loop and
// parses it repeatedly. These constants feed both sides, so a changed value changes both messages
// alike. main registers the pairs by name with a reporter that sets each one beside its
// counterpart.
const char kUser[] = "remoteUfrag:localUfrag";
const uint8_t kKey[] = "s3cr3t-ice-password-22c";
// Drops the terminating NUL, which is not part of the password: the array holds 24 bytes and the
// key is 23. Both libraries must get this same length or their integrity values would be computed
// over different keys.
const size_t kKeyLen = sizeof kKey - 1;
// The attributes the libnice agent accepts as understood. The list carries no length, so the
// closing 0 ends it and has to stay last.
const uint16_t kKnown[] = {STUN_ATTRIBUTE_USERNAME, STUN_ATTRIBUTE_MESSAGE_INTEGRITY, STUN_ATTRIBUTE_PRIORITY,
                           STUN_ATTRIBUTE_ICE_CONTROLLING, STUN_ATTRIBUTE_USE_CANDIDATE, STUN_ATTRIBUTE_FINGERPRINT, 0};

// Fills the stunlib form of the check. The values here are repeated as literals in BM_Nice_Encode,
// so change both together or the two encoders no longer do equal work.
StunMsg iceCheck()
{
    StunMsg m;
    // Zeroing clears every has-flag, so that only the attributes set below count as present;
    // without it, stack garbage could switch others on.
    memset(&m, 0, sizeof m);
    m.msgHdr.msgType = STUN_MSG_BindRequestMsg;
    stunlib_createTransId(&m.msgHdr.id);
    stunlib_addUserName(&m, kUser, ' ');
    m.hasPriority = true;
    m.priority.value = 1862270975;
    m.hasControlling = true;
    m.controlling.value = 0x0102030405060708ull;
    m.hasUseCandidate = true;
    return m;
}

// Both encoders build each check from the same inputs (user name, priority,
// tie-breaker, use-candidate, key) with a transaction id drawn from the same
// generator, so that neither re-encodes a prebuilt message.
void BM_Ours_Encode(benchmark::State& state)
{
    uint8_t buf[512];
    for (auto _ : state) {
        StunMsg m = iceCheck();
        // Passing the key makes the encoder add the integrity attribute. The return value is the
        // encoded length, and 0 means failure.
        uint32_t n = stunlib_encodeMessage(&m, buf, sizeof buf, kKey, kKeyLen, nullptr, false);
        if (n == 0) return state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations());
}

// Callback through which stun_agent_validate obtains the password. It ignores the user name and
// hands out the one shared key, lent rather than copied: kKey is static, so the pointer stays
// valid, and the cast only satisfies the non-const signature.
bool validater(StunAgent*, StunMessage*, uint8_t*, uint16_t, uint8_t** password, size_t* len, void*)
{
    *password = const_cast<uint8_t*>(kKey);
    *len = kKeyLen;
    return true;
}

void BM_Nice_Encode(benchmark::State& state)
{
    // Set up once outside the loop, so that only the work per message is timed.
    StunAgent agent;
    stun_agent_init(&agent, kKnown, STUN_COMPATIBILITY_RFC5389,
                    StunAgentUsageFlags(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS | STUN_AGENT_USAGE_USE_FINGERPRINT));
    uint8_t buf[512];
    for (auto _ : state) {
        StunMessage msg;
        // What stun_agent_init_request does, with the id drawn by our generator:
        // the magic cookie, then the 96 random bits.
        StunMsgId drawn;
        stunlib_createTransId(&drawn);
        StunTransactionId id;
        // The libnice id is a 16-byte array holding the cookie too, while stunlib keeps just the
        // 12 random bytes: 4 + 12 = 16. A differing layout would make the copies below overrun or
        // leave bytes unset.
        static_assert(sizeof id == 4 + sizeof drawn.octet, "cookie and 96 bits");
        // Network order puts the bytes 21 12 A4 42 first in the id on any host.
        const uint32_t cookie = htonl(0x2112A442);
        memcpy(id, &cookie, 4);
        memcpy(id + 4, drawn.octet, sizeof drawn.octet);
        // The buffer fields must be set before stun_message_init, which writes the header into
        // that buffer.
        msg.buffer = buf;
        msg.buffer_len = sizeof buf;
        msg.agent = &agent;
        msg.key = nullptr;
        msg.key_len = 0;
        msg.long_term_valid = false;
        stun_message_init(&msg, STUN_REQUEST, STUN_BINDING, id);
        stun_message_append_string(&msg, STUN_ATTRIBUTE_USERNAME, kUser);
        stun_message_append32(&msg, STUN_ATTRIBUTE_PRIORITY, 1862270975);
        stun_message_append64(&msg, STUN_ATTRIBUTE_ICE_CONTROLLING, 0x0102030405060708ull);
        stun_message_append_flag(&msg, STUN_ATTRIBUTE_USE_CANDIDATE);
        // Has to follow the last append, since the integrity value covers the attributes before it
        // and the fingerprint closes the message.
        size_t n = stun_agent_finish_message(&agent, &msg, kKey, kKeyLen);
        if (n == 0) return state.SkipWithError("libnice built nothing");
        benchmark::DoNotOptimize(n);
        // finish_message records every request's id for its response; forgotten
        // here so that the table never fills.
        stun_agent_forget_transaction(&agent, id);
    }
    state.SetItemsProcessed(state.iterations());
}

// Decode plus the integrity check: what a receiver does with every check.
void BM_Ours_DecodeVerify(benchmark::State& state)
{
    StunMsg m = iceCheck();
    uint8_t buf[512];
    // Encoded once before timing starts; the loop then reads the same n bytes each time.
    uint32_t n = stunlib_encodeMessage(&m, buf, sizeof buf, kKey, kKeyLen, nullptr, false);
    for (auto _ : state) {
        StunMsg d;
        // The integrity check takes the decoded message as input, so the && order matters: it runs
        // only once decoding has filled d.
        bool ok = stunlib_DecodeMessage(buf, n, &d, nullptr, nullptr, false) &&
                  stunlib_checkIntegrity(buf, n, &d, kKey, kKeyLen);
        if (!ok) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(d.priority.value);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Nice_DecodeVerify(benchmark::State& state)
{
    StunMsg m = iceCheck();
    uint8_t buf[512];
    // stunlib builds the input here as well, so both decoders face the same attributes in the same
    // encoding.
    uint32_t n = stunlib_encodeMessage(&m, buf, sizeof buf, kKey, kKeyLen, nullptr, false);
    StunAgent agent;
    stun_agent_init(&agent, kKnown, STUN_COMPATIBILITY_RFC5389,
                    StunAgentUsageFlags(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS | STUN_AGENT_USAGE_USE_FINGERPRINT));
    for (auto _ : state) {
        StunMessage msg;
        if (stun_agent_validate(&agent, &msg, buf, n, validater, nullptr) != STUN_VALIDATION_SUCCESS)
            state.SkipWithError("validate failed");
        // libnice leaves attributes in the buffer and searches for them on request, whereas
        // stunlib has already unpacked them into StunMsg. The three lookups add that reading to
        // the libnice side.
        uint32_t prio = 0;
        stun_message_find32(&msg, STUN_ATTRIBUTE_PRIORITY, &prio);
        uint16_t ulen = 0;
        benchmark::DoNotOptimize(stun_message_find(&msg, STUN_ATTRIBUTE_USERNAME, &ulen));
        uint64_t tie = 0;
        stun_message_find64(&msg, STUN_ATTRIBUTE_ICE_CONTROLLING, &tie);
        benchmark::DoNotOptimize(prio);
    }
    state.SetItemsProcessed(state.iterations());
}



// An authenticated TURN Allocate (after a 401 with REALM and NONCE): the
// long-term key, REQUESTED-TRANSPORT, USERNAME, REALM, NONCE, integrity and
// fingerprint, with a fresh transaction id per request on both sides.
const char kTurnUser[] = "turn-user";
const char kTurnPass[] = "turn-password";
// Realm and nonce go into our request directly and into the challenge that libnice answers, so
// both requests carry the same values.
const char kRealm[] = "example.org";
const char kNonce[] = "f0ce5c9e1d8b7a6f";

void BM_Ours_TurnAllocate(benchmark::State& state)
{
    uint8_t buf[512];
    for (auto _ : state) {
        uint8_t key[16];
        // Derives the 16-byte MD5 key from user, realm and password. It stays inside the loop
        // because its cost belongs to each request being measured.
        stunlib_createMD5Key(key, kTurnUser, kRealm, kTurnPass);
        StunMsg m;
        memset(&m, 0, sizeof m);
        m.msgHdr.msgType = STUN_MSG_AllocateRequestMsg;
        stunlib_createTransId(&m.msgHdr.id);
        stunlib_addUserName(&m, kTurnUser, ' ');
        stunlib_addRealm(&m, kRealm, ' ');
        stunlib_addNonce(&m, kNonce, ' ');
        // 17 is the IP protocol number of UDP, the transport asked for on the relay.
        stunlib_addRequestedTransport(&m, 17);
        uint32_t n = stunlib_encodeMessage(&m, buf, sizeof buf, key, sizeof key, nullptr, false);
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Nice_TurnAllocate(benchmark::State& state)
{
    static const uint16_t known[] = {STUN_ATTRIBUTE_USERNAME, STUN_ATTRIBUTE_MESSAGE_INTEGRITY, STUN_ATTRIBUTE_REALM,
                                     STUN_ATTRIBUTE_NONCE, STUN_ATTRIBUTE_REQUESTED_TRANSPORT,
                                     STUN_ATTRIBUTE_FINGERPRINT, STUN_ATTRIBUTE_ERROR_CODE, 0};
    StunAgent agent;
    stun_agent_init(&agent, known, STUN_COMPATIBILITY_RFC5389,
                    StunAgentUsageFlags(STUN_AGENT_USAGE_LONG_TERM_CREDENTIALS | STUN_AGENT_USAGE_USE_FINGERPRINT));
    // The 401 both sides answer: REALM and NONCE.
    StunMsg challenge;
    memset(&challenge, 0, sizeof challenge);
    challenge.msgHdr.msgType = STUN_MSG_AllocateErrorResponseMsg;
    stunlib_createTransId(&challenge.msgHdr.id);
    challenge.hasErrorCode = true;
    // STUN splits the code into hundreds and remainder: 4 * 100 + 1 = 401.
    challenge.errorCode.errorClass = 4;
    challenge.errorCode.number = 1;
    stunlib_addRealm(&challenge, kRealm, ' ');
    stunlib_addNonce(&challenge, kNonce, ' ');
    static uint8_t resp[256];
    // No key is given, so the challenge goes out without integrity, as a 401 does before
    // credentials are agreed.
    uint32_t respLen = stunlib_encodeMessage(&challenge, resp, sizeof resp, nullptr, 0, nullptr, false);
    // A hand-made view of the encoded challenge, from which libnice reads realm and nonce. It
    // points into resp, so that buffer must remain unchanged while the loop runs.
    StunMessage previous;
    memset(&previous, 0, sizeof previous);
    previous.agent = &agent;
    previous.buffer = resp;
    previous.buffer_len = respLen;
    uint8_t buf[512];
    for (auto _ : state) {
        StunMessage msg;
        // The two -1 arguments leave out bandwidth and lifetime, which our request does not carry
        // either. The string lengths exclude the NUL, for example 9 for the user name.
        size_t n = stun_usage_turn_create(&agent, &msg, buf, sizeof buf, &previous, STUN_USAGE_TURN_REQUEST_PORT_NORMAL,
                                          -1, -1, reinterpret_cast<uint8_t*>(const_cast<char*>(kTurnUser)),
                                          sizeof kTurnUser - 1, reinterpret_cast<uint8_t*>(const_cast<char*>(kTurnPass)),
                                          sizeof kTurnPass - 1, STUN_USAGE_TURN_COMPATIBILITY_RFC5766);
        if (n == 0) state.SkipWithError("libnice built nothing");
        benchmark::DoNotOptimize(n);
        StunTransactionId id;
        // libnice drew this id internally, so it is read back from the message before it can be
        // forgotten.
        stun_message_id(&msg, id);
        stun_agent_forget_transaction(&agent, id);
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_Ours_Encode);
BENCHMARK(BM_Nice_Encode);
BENCHMARK(BM_Ours_DecodeVerify);
BENCHMARK(BM_Nice_DecodeVerify);
BENCHMARK(BM_Ours_TurnAllocate);
BENCHMARK(BM_Nice_TurnAllocate);

int main(int argc, char** argv)
{
    initializeInterleaved(argc, argv);
    // Each pair names its two benchmarks by string, which must match the registered function names
    // exactly; renaming a function means renaming it here too.
    tolqbench::RatioReporter reporter(std::vector<tolqbench::RatioPair>{
        {"BM_Ours_Encode", "BM_Nice_Encode", "STUN encode of an ICE check", 1.0},
        {"BM_Ours_DecodeVerify", "BM_Nice_DecodeVerify", "STUN decode and integrity check", 1.0},
        {"BM_Ours_TurnAllocate", "BM_Nice_TurnAllocate", "authenticated TURN Allocate", 1.0}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

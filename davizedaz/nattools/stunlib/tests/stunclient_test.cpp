// The STUN binding client driven by hand: ticks, responses, cancels, limits.
#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "stunclient.h"

namespace {

// The array includes its terminating NUL, so the length given as a key is sizeof kPass - 1, which
// is 14; respond() gets the same 14 from strlen.
const char kPass[] = "check-password";
constexpr uint32_t kCtx = 1;

struct Sent {
  int tickMs;
  std::vector<uint8_t> bytes;
};

// What the callbacks record during one test. sent gets an entry for each datagram, stamped with
// now, and results gets one for each finished transaction. now is simulated time: it moves only in
// tick(), so a test covering ten seconds runs at once.
struct Fixture {
  std::vector<Sent> sent;
  std::vector<StunCallBackData> results;
  int now = 0;
};
// sendFunc and resultCb ignore their user pointer and write here instead, so this must point at a
// live Fixture before a transaction is started or an answer is sent.
Fixture* g_f;

void sendFunc(void*, const uint8_t* buf, int len, const sockaddr*, int addrSize, uint32_t, int) {
  EXPECT_EQ(addrSize, 128);
  // Copies the bytes out of buf, so a request can still be decoded or compared long after this
  // call has returned.
  g_f->sent.push_back(Sent{g_f->now, std::vector<uint8_t>(buf, buf + len)});
}

// Stores a copy of the record rather than the pointer: start() passes the address of the same data
// member for each transaction, and a test must still see the values as they were reported.
void resultCb(void*, StunCallBackData* d) { g_f->results.push_back(*d); }

sockaddr_in v4(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// GoogleTest builds a new object for each test, so the clock starts at 0 and both lists start
// empty. Within one test they accumulate, which is why looping tests clear results themselves.
class StunClient : public ::testing::Test {
 protected:
  void SetUp() override {
    g_f = &f;
    // Room for 150 transactions, the limit that the refusal test runs into, and a tick of 50 ms,
    // which has to agree with the step in tick(). A fatal failure here skips the test body, but
    // TearDown still runs.
    ASSERT_TRUE(StunClient_Init(kCtx, 150, 50, nullptr, false, "kestro"));
  }
  void TearDown() override { StunClient_free(kCtx); }
  // Writes a fresh transaction id to *id and returns the instance index, or -1 when the client
  // refuses. The first request goes out through sendFunc before this returns, so it is stamped
  // with the current time. Leaving intervals null selects the default schedule that the first test
  // measures.
  int start(StunMsgId* id, const uint32_t* intervals = nullptr) {
    stunlib_createTransId(id);
    sockaddr_in dest = v4("192.0.2.10", 3478), src = v4("192.0.2.1", 40000);
    // Priority 1234, the USE-CANDIDATE flag and the tie-breaker 0x1122334455667788 are read back
    // from the decoded request in the first test, so a change here must be made there too.
    return StunClient_startBindTransaction(kCtx, nullptr, reinterpret_cast<sockaddr*>(&dest),
                                           reinterpret_cast<sockaddr*>(&src), false, "remote:local", kPass, 1234,
                                           true, true, false, 0x1122334455667788ull, *id, nullptr, sendFunc,
                                           intervals, resultCb, &data, 7);
  }
  void tick(int ms) {
    // Takes whole 50 ms steps and rounds up: tick(100) makes two, and tick(60) would also make
    // two. The clock moves before the client is called, so a datagram sent by a step carries the
    // time at the end of that step.
    for (int t = 0; t < ms; t += 50) {
      f.now += 50;
      StunClient_HandleTick(kCtx);
    }
  }
  // A Binding response to id, encoded with key (empty: no integrity).
  int respond(const StunMsgId& id, const char* key, bool withMapped, uint16_t type = STUN_MSG_BindResponseMsg) {
    StunMsg r;
    // Clears the has... flags, so the encoder sees just the attributes set below.
    memset(&r, 0, sizeof r);
    r.msgHdr.msgType = type;
    r.msgHdr.id = id;
    if (withMapped) {
      r.hasXorMappedAddress = true;
      r.xorMappedAddress.familyType = STUN_ADDR_IPv4Family;
      r.xorMappedAddress.port = 61000;
      r.xorMappedAddress.addr.v4Addr = 0xCB007105;  // 203.0.113.5
    }
    uint8_t buf[512];
    uint32_t n = stunlib_encodeMessage(&r, buf, sizeof buf, reinterpret_cast<const uint8_t*>(key),
                                       uint32_t(strlen(key)), nullptr, false);
    // An EXPECT, because the ASSERT macros return without a value and so do not compile in a
    // function that returns int.
    EXPECT_GT(n, 0u);
    StunMsg d;
    EXPECT_TRUE(stunlib_DecodeMessage(buf, n, &d, nullptr, nullptr, false));
    sockaddr_in from = v4("192.0.2.10", 3478);
    // The client gets the decoded message together with the raw bytes, since MESSAGE-INTEGRITY is
    // computed over the encoded form. The result is the index of the matching instance, or -1 if
    // the response was not taken.
    return StunClient_HandleIncResp(kCtx, &d, buf, n, reinterpret_cast<sockaddr*>(&from));
  }
  Fixture f;
  StunCallBackData data{};
};

TEST_F(StunClient, UnansweredRequestEndsWithCode2At9600ms) {
  StunMsgId id;
  ASSERT_EQ(start(&id), 0);
  // 191 steps, one short of the end. The gaps between sends are 100, 100, 200, 400 and 800 ms and
  // then 1600 ms four times, which puts the tenth copy at 8000; a last wait of 1600 gives 9600.
  tick(9550);
  EXPECT_TRUE(f.results.empty());
  tick(50);
  ASSERT_EQ(f.results.size(), 1u);
  EXPECT_EQ(f.results[0].stunResult, StunResult_BindFailNoAnswer);
  std::vector<int> at;
  for (const Sent& s : f.sent) at.push_back(s.tickMs);
  EXPECT_EQ(at, (std::vector<int>{0, 100, 200, 400, 800, 1600, 3200, 4800, 6400, 8000}));
  // Every copy is the same checked request.
  StunMsg m;
  ASSERT_TRUE(stunlib_DecodeMessage(f.sent[0].bytes.data(), f.sent[0].bytes.size(), &m, nullptr, nullptr, false));
  EXPECT_TRUE(stunlib_checkIntegrity(f.sent[0].bytes.data(), f.sent[0].bytes.size(), &m,
                                     reinterpret_cast<const uint8_t*>(kPass), sizeof kPass - 1));
  // 12 bytes are the whole transaction id; the magic cookie that precedes it on the wire is not
  // part of octet.
  EXPECT_EQ(memcmp(m.msgHdr.id.octet, id.octet, 12), 0);
  EXPECT_EQ(m.priority.value, 1234u);
  EXPECT_TRUE(m.hasUseCandidate);
  EXPECT_EQ(m.controlling.value, 0x1122334455667788ull);
  EXPECT_EQ(std::string(m.softwareName.value, m.softwareName.sizeValue), "kestro");
  // Byte equality of the first and the tenth copy carries the field and integrity checks above
  // over to the last one, and means that a response to either matches the same id.
  EXPECT_EQ(f.sent[9].bytes, f.sent[0].bytes);
  // Reporting the result also frees the instance, which is what lets later transactions get index
  // 0 again.
  EXPECT_EQ(StunClient_instanceState(kCtx, 0), StunClientState_Idle);
}

TEST_F(StunClient, ResponsesGiveTheReflexiveAddressOrTheirCode) {
  struct {
    bool mapped;
    uint16_t type;
    int want;
  } cases[] = {{true, STUN_MSG_BindResponseMsg, StunResult_BindOk},
               {false, STUN_MSG_BindResponseMsg, StunResult_BindOkNoXorMapped},
               {false, STUN_MSG_BindErrorResponseMsg, StunResult_BindFail}};
  for (const auto& c : cases) {
    // results is emptied because one entry is expected per case. sent keeps growing over the
    // cases, so further down its size is compared before and after rather than with a fixed
    // number.
    f.results.clear();
    StunMsgId id;
    int inst = start(&id);
    ASSERT_EQ(inst, 0);  // the instance is reused
    // Lets the first retransmission at 100 ms go out, so the response arrives in the middle of the
    // schedule.
    tick(100);
    EXPECT_EQ(respond(id, kPass, c.mapped, c.type), inst);
    ASSERT_EQ(f.results.size(), 1u);
    EXPECT_EQ(f.results[0].stunResult, c.want);
    if (c.want == StunResult_BindOk) {
      EXPECT_STREQ(f.results[0].rflxAddr, "203.0.113.5");
      EXPECT_EQ(f.results[0].rflxPort, 61000);
    }
    size_t sends = f.sent.size();
    // Longer than the full 9600 ms schedule, so a retransmission or a late no-answer result from a
    // transaction that had not really ended would show up in the two counts.
    tick(10000);  // nothing more goes out
    EXPECT_EQ(f.sent.size(), sends);
    EXPECT_EQ(f.results.size(), 1u);
    EXPECT_EQ(respond(id, kPass, true), -1);  // late: no transaction
  }
}

// An error response's code is reported only when it is one: class 3 to 6 and a
// number below 100; otherwise the failure carries no code (0).
TEST_F(StunClient, ErrorResponsesCarryOnlyValidCodes) {
  // The code is class * 100 + number, and both parts have to be checked on their own. 3/187 adds
  // up to 487 and 4/255 to 655, which a range check on the sum alone would let through. 3/0 and
  // 6/99 are the two ends of the valid range, 300 and 699.
  struct {
    uint8_t errorClass, number;
    uint16_t want;
  } cases[] = {{4, 87, 487}, {3, 0, 300}, {6, 99, 699}, {2, 0, 0}, {1, 100, 0},
               {3, 187, 0}, {4, 255, 0}, {7, 0, 0},   {0, 0, 0}};
  for (const auto& c : cases) {
    f.results.clear();
    StunMsgId id;
    // Index 0 each time also shows that an error response ends its transaction at once: no tick
    // passes between the cases.
    ASSERT_EQ(start(&id), 0);
    StunMsg r;
    memset(&r, 0, sizeof r);
    r.msgHdr.msgType = STUN_MSG_BindErrorResponseMsg;
    r.msgHdr.id = id;
    // Built here and not with respond(), which has no way to set an error code.
    r.hasErrorCode = true;
    r.errorCode.errorClass = c.errorClass;
    r.errorCode.number = c.number;
    uint8_t buf[512];
    uint32_t n = stunlib_encodeMessage(&r, buf, sizeof buf, reinterpret_cast<const uint8_t*>(kPass), sizeof kPass - 1,
                                       nullptr, false);
    ASSERT_GT(n, 0u);
    StunMsg d;
    ASSERT_TRUE(stunlib_DecodeMessage(buf, n, &d, nullptr, nullptr, false));
    sockaddr_in from = v4("192.0.2.10", 3478);
    ASSERT_EQ(StunClient_HandleIncResp(kCtx, &d, buf, n, reinterpret_cast<sockaddr*>(&from)), 0);
    ASSERT_EQ(f.results.size(), 1u);
    EXPECT_EQ(f.results[0].stunResult, StunResult_BindFail);
    // The casts to int make the message print numbers; a uint8_t would be streamed as a character.
    EXPECT_EQ(f.results[0].errorCode, c.want) << int(c.errorClass) << "/" << int(c.number);
  }
}

// A response counts only with a MESSAGE-INTEGRITY under the check's password.
TEST_F(StunClient, ResponsesWithoutTheRightIntegrityAreDropped) {
  StunMsgId id;
  ASSERT_EQ(start(&id), 0);
  // First a response without integrity, then one whose integrity was made with another key. Both
  // carry the right transaction id, so the id alone does not get a response accepted.
  EXPECT_EQ(respond(id, "", true), -1);
  EXPECT_EQ(respond(id, "other-password", true), -1);
  tick(100);
  EXPECT_EQ(f.sent.size(), 2u);  // retransmission goes on
  EXPECT_TRUE(f.results.empty());
  // The two rejected responses did not use up the transaction: the correct one still finds it
  // under instance 0.
  EXPECT_EQ(respond(id, kPass, true), 0);
  ASSERT_EQ(f.results.size(), 1u);
  EXPECT_EQ(f.results[0].stunResult, StunResult_BindOk);
}

TEST_F(StunClient, CancelledTransactionsStaySilent) {
  StunMsgId id;
  ASSERT_EQ(start(&id), 0);
  // Cancelling stops the retransmissions but keeps the instance occupied until the schedule runs
  // out, so that a response already on its way can still be matched.
  EXPECT_EQ(StunClient_cancelBindingTransaction(kCtx, id), 0);
  EXPECT_EQ(StunClient_instanceState(kCtx, 0), StunClientState_Cancelled);
  tick(9550);
  // The one datagram is the request sent by start(); nine more would have followed by now without
  // the cancel.
  EXPECT_EQ(f.sent.size(), 1u);
  EXPECT_TRUE(f.results.empty());
  // The same 9600 ms end as for an unanswered request, but the result says cancelled instead of no
  // answer.
  tick(50);
  ASSERT_EQ(f.results.size(), 1u);
  EXPECT_EQ(f.results[0].stunResult, StunResult_BindCancelled);

  // A response before the end is delivered as usual.
  f.results.clear();
  ASSERT_EQ(start(&id), 0);
  StunClient_cancelBindingTransaction(kCtx, id);
  tick(500);
  // The response wins over the cancel: the result is BindOk, and 500 ms is well before the
  // cancelled end.
  EXPECT_EQ(respond(id, kPass, true), 0);
  ASSERT_EQ(f.results.size(), 1u);
  EXPECT_EQ(f.results[0].stunResult, StunResult_BindOk);
  StunMsgId unknown;
  stunlib_createTransId(&unknown);
  EXPECT_EQ(StunClient_cancelBindingTransaction(kCtx, unknown), -1);
}

TEST_F(StunClient, The151stTransactionIsRefused) {
  std::vector<StunMsgId> ids(151);
  // Indices are handed out in rising order from 0 to 149. No tick runs and no response arrives, so
  // none is freed before the next start.
  for (int i = 0; i < 150; ++i) ASSERT_EQ(start(&ids[size_t(i)]), i);
  EXPECT_EQ(start(&ids[150]), -1);
  // A size of 10 with a 50 ms tick is accepted for context 2 further down, so those two numbers
  // are not what makes this fail.
  EXPECT_FALSE(StunClient_Init(4, 10, 50, nullptr, false, nullptr));
  StunClient_HandleTick(3);  // not initialised: logged, nothing else
  EXPECT_EQ(StunClient_startBindTransaction(3, nullptr, nullptr, nullptr, false, "", "", 0, false, false, false, 0,
                                            ids[0], nullptr, sendFunc, nullptr, resultCb, nullptr, 0),
            -1);
}

TEST_F(StunClient, ReadingChecksAndAnsweringThem) {
  // One request is filled in step by step. Each refused call lacks one more required attribute,
  // and the same message is accepted once USERNAME, PRIORITY and a role are present.
  StunMsg req;
  memset(&req, 0, sizeof req);
  req.msgHdr.msgType = STUN_MSG_BindRequestMsg;
  stunlib_createTransId(&req.msgHdr.id);
  StunClientBindReqInfo info;
  EXPECT_FALSE(StunClient_readBindingRequest(kCtx, &info, &req, false));  // no USERNAME
  stunlib_addUserName(&req, "a:b", ' ');
  EXPECT_FALSE(StunClient_readBindingRequest(kCtx, &info, &req, false));  // no PRIORITY
  req.hasPriority = true;
  req.priority.value = 99;
  req.hasControlled = true;
  req.controlled.value = 5;
  // The last argument is handed through to info.fromRelay, while the tie-breaker 5 comes from the
  // ICE-CONTROLLED value, whose presence also sets iceControlled.
  ASSERT_TRUE(StunClient_readBindingRequest(kCtx, &info, &req, true));
  EXPECT_STREQ(info.ufrag, "a:b");
  EXPECT_TRUE(info.iceControlled);
  EXPECT_EQ(info.tieBreaker, 5u);
  EXPECT_TRUE(info.fromRelay);
  // A USERNAME longer than the 260-byte field is refused, never cut.
  std::string longName(300, 'u');
  // The priority and the role stay as they were in the accepted request, so the refusal can only
  // come from the 300-character name.
  req.hasUsername = false;
  stunlib_addUserName(&req, longName.c_str(), ' ');
  EXPECT_FALSE(StunClient_readBindingRequest(kCtx, &info, &req, false));

  sockaddr_in mapped = v4("198.51.100.3", 5000), dest = v4("198.51.100.3", 5000);
  ASSERT_TRUE(StunClient_sendConnectivityBindingResp(kCtx, nullptr, 0, req.msgHdr.id, "a:b", kPass,
                                                     reinterpret_cast<sockaddr*>(&mapped),
                                                     reinterpret_cast<sockaddr*>(&dest), false, nullptr, sendFunc));
  // No transaction is started in this test, so the single datagram is the response, sent directly
  // and without a tick.
  ASSERT_EQ(f.sent.size(), 1u);
  StunMsg r;
  ASSERT_TRUE(stunlib_DecodeMessage(f.sent[0].bytes.data(), f.sent[0].bytes.size(), &r, nullptr, nullptr, false));
  EXPECT_EQ(r.msgHdr.msgType, STUN_MSG_BindResponseMsg);
  EXPECT_EQ(r.xorMappedAddress.port, 5000);
  EXPECT_EQ(r.xorMappedAddress.addr.v4Addr, 0xC6336403u);
  EXPECT_TRUE(stunlib_checkIntegrity(f.sent[0].bytes.data(), f.sent[0].bytes.size(), &r,
                                     reinterpret_cast<const uint8_t*>(kPass), sizeof kPass - 1));
  // XOR-MAPPED-ADDRESS can express just IPv4 and IPv6, so a Unix socket address must be refused.
  // The trailing underscore matters in GNU dialects, where unix is a predefined macro.
  sockaddr unix_{};
  unix_.sa_family = AF_UNIX;
  StunMsg none;
  EXPECT_FALSE(CreateConnectivityBindingResp(&none, req.msgHdr.id, "a:b", &unix_));
}

}  // namespace

namespace {

std::vector<std::string> g_glibLines, g_ownLines;

void keepGlibLine(const gchar* domain, GLogLevelFlags, const gchar* message, gpointer) {
  // Puts the domain in front of the text, with "-" for GLib's null default domain, so that one
  // substring search can check both where a line went and what it said.
  g_glibLines.push_back(std::string(domain ? domain : "-") + " " + message);
}

void keepOwnLine(int, const char* text) { g_ownLines.push_back(text); }

size_t countOf(const std::vector<std::string>& lines, const char* part) {
  size_t n = 0;
  // Counts lines that contain part, not occurrences: each comparison adds 0 or 1.
  for (const std::string& l : lines) n += l.find(part) != std::string::npos;
  return n;
}

// Our handlers for "ICE" and the default domain while it lives; what GLib's
// default writer would show is set by the test and put back after.
struct GlibListener {
  const char* envWas = getenv("G_MESSAGES_DEBUG");
  // A copy, because setenv or unsetenv may invalidate the pointer from getenv. Afterwards envWas
  // is only compared with null, to tell an unset variable from an empty one. Members are
  // initialised in declaration order, so this line must stay below envWas.
  const std::string envKept = envWas ? envWas : "";
  const gboolean debugWas = g_log_get_debug_enabled();
  const guint ice = g_log_set_handler("ICE", GLogLevelFlags(G_LOG_LEVEL_MASK), keepGlibLine, nullptr);
  const guint other = g_log_set_handler(nullptr, GLogLevelFlags(G_LOG_LEVEL_MASK), keepGlibLine, nullptr);
  // Runs on an early return from a failed ASSERT as well, so the handlers and the debug setting do
  // not leak into other tests.
  ~GlibListener() {
    g_log_remove_handler("ICE", ice);
    g_log_remove_handler(nullptr, other);
    g_log_set_debug_enabled(debugWas);
    if (envWas) setenv("G_MESSAGES_DEBUG", envKept.c_str(), 1);
    else unsetenv("G_MESSAGES_DEBUG");
  }
};

}  // namespace

// Lines for GLib are formatted only while its default writer would show them
// (a handler of our own sees what would have gone out); a context with its own
// log function gets every line whatever GLib would do.
TEST(StunClientLines, FormattedOnlyWhenSomeoneReadsThem) {
  struct {
    const char* name;
    const char* env;  // G_MESSAGES_DEBUG, nullptr: unset
    bool debugOn;
    bool ownLog;
    // The two GLib counts are separate because an own log function takes over just the "ICE"
    // lines. With debug output on as well, the default-domain line still goes to GLib, hence 0, 1,
    // 1 in the last case.
    size_t glibIce, glibDefault, own;  // lines of each kind per exchange
  } cases[] = {
      {"nobody reads", nullptr, false, false, 0, 0, 0},
      {"another domain named", "SIP", false, false, 0, 0, 0},
      {"debug output on", nullptr, true, false, 1, 1, 0},
      {"ICE named", "ICE", false, false, 1, 0, 0},
      {"all named", "all", false, false, 1, 1, 0},
      {"own log function, nobody else reads", nullptr, false, true, 0, 0, 1},
      {"own log function, debug output on", nullptr, true, true, 0, 1, 1},
  };
  GlibListener listen;
  constexpr uint32_t ctx = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.env) setenv("G_MESSAGES_DEBUG", c.env, 1);
    else unsetenv("G_MESSAGES_DEBUG");
    // Set in each case along with the variable, since both keep their value from the case before,
    // and ahead of Init, so they hold for the whole exchange.
    g_log_set_debug_enabled(c.debugOn);
    g_glibLines.clear();
    g_ownLines.clear();
    // A new recorder per case. It dies at the end of the loop body, so g_f is pointed at the next
    // one on each pass and cleared after the loop.
    Fixture f;
    g_f = &f;
    ASSERT_TRUE(StunClient_Init(ctx, 10, 50, c.ownLog ? keepOwnLine : nullptr, false, "kestro"));
    // A check that is answered, then an answer to a peer's check.
    StunMsgId id;
    stunlib_createTransId(&id);
    sockaddr_in dest = v4("192.0.2.10", 3478), src = v4("192.0.2.1", 40000);
    StunCallBackData data{};
    ASSERT_EQ(StunClient_startBindTransaction(ctx, nullptr, reinterpret_cast<sockaddr*>(&dest),
                                              reinterpret_cast<sockaddr*>(&src), false, "remote:local", kPass, 1, true,
                                              false, false, 0, id, nullptr, sendFunc, nullptr, resultCb, &data, 0),
              0);
    StunMsg r;
    memset(&r, 0, sizeof r);
    r.msgHdr.msgType = STUN_MSG_BindResponseMsg;
    r.msgHdr.id = id;
    r.hasXorMappedAddress = true;
    r.xorMappedAddress.familyType = STUN_ADDR_IPv4Family;
    r.xorMappedAddress.port = 61000;
    r.xorMappedAddress.addr.v4Addr = 0xCB007105;
    uint8_t buf[512];
    const uint32_t n = stunlib_encodeMessage(&r, buf, sizeof buf, reinterpret_cast<const uint8_t*>(kPass),
                                             sizeof kPass - 1, nullptr, false);
    ASSERT_GT(n, 0u);
    StunMsg d;
    ASSERT_TRUE(stunlib_DecodeMessage(buf, n, &d, nullptr, nullptr, false));
    EXPECT_EQ(StunClient_HandleIncResp(ctx, &d, buf, n, reinterpret_cast<sockaddr*>(&dest)), 0);
    ASSERT_TRUE(StunClient_sendConnectivityBindingResp(ctx, nullptr, 0, id, "a:b", kPass,
                                                       reinterpret_cast<sockaddr*>(&src),
                                                       reinterpret_cast<sockaddr*>(&dest), false, nullptr, sendFunc));
    StunClient_free(ctx);
    // The exchange itself does not depend on who reads.
    EXPECT_EQ(f.sent.size(), 2u);
    ASSERT_EQ(f.results.size(), 1u);
    EXPECT_EQ(f.results[0].stunResult, StunResult_BindOk);

    // 00 is the instance index. The BindResp line further down has no index, because answering a
    // peer's check involves no transaction.
    EXPECT_EQ(countOf(g_glibLines, "ICE <STUNCLIENT:00> OUT --> STUN: BindReq Len="), c.glibIce);
    EXPECT_EQ(countOf(g_glibLines, "ICE <STUNCLIENT:00> BindResp Rflx: 203.0.113.5:61000 from src: 192.0.2.10:3478"),
              c.glibIce);
    EXPECT_EQ(countOf(g_glibLines, "ICE <STUNCLIENT> OUT --> STUN: BindResp Len="), c.glibIce);
    EXPECT_EQ(countOf(g_glibLines, "- CreateConnectivityBindingResp: mapped address: 192.0.2.1:40000"), c.glibDefault);
    EXPECT_EQ(countOf(g_ownLines, "<STUNCLIENT:00> OUT --> STUN: BindReq Len="), c.own);
    EXPECT_EQ(countOf(g_ownLines, "<STUNCLIENT:00> BindResp Rflx: 203.0.113.5:61000 from src: 192.0.2.10:3478"),
              c.own);
    EXPECT_EQ(countOf(g_ownLines, "<STUNCLIENT> OUT --> STUN: BindResp Len="), c.own);
    // Stricter than the three counts above: with no reader, not a single line may reach the "ICE"
    // domain, whatever its text.
    if (c.glibIce == 0) {
      EXPECT_EQ(countOf(g_glibLines, "ICE "), 0u);
    }
  }
  g_f = nullptr;
}

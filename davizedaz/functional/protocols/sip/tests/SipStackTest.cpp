// SipStack and the ten SipSession instances on the runtime's manual clock,
// with a recording owner in the place of the top-level machine and recording
// species for the user agent and the event, INFO and SERVICE species.
#include <gtest/gtest.h>

#include <glib.h>

#include <cstring>
#include <string>

#include "FsmResourceCheck.h"
#include "SipEvTestHarness.h"
#include "cfg/applstrt.h"
#include "fsm/fsm.h"
#include "sip/sipconfig.h"
#include "sip/sipmodule.h"
#include "sip/sipreg.h"
#include "sip/sipsession.h"
#include "sip/sipstack.h"
#include "sip/sipua.h"

namespace {

using sipev::Runtime;
using sipev::Seen;

// An address is a species id and an instance number. Of these four only kStackAddr belongs to code
// under test; kUa, kOwner and kEv are served by recording species, so what the stack sends there
// can be read back and their answers must be played by the test.
constexpr FsmAddr kStackAddr{SPEC_SipStack, 0};
constexpr FsmAddr kUa{SPEC_SipUa, 0};
constexpr FsmAddr kOwner{SPEC_HQFSM, 0};
constexpr FsmAddr kEv{SPEC_SipEvNotify, 0};

const int kProc0[] = {0};
// kOne names its instance through the explicit list kProc0. kTen leaves the list null and gives
// fsm_spreadEven with the number 10 instead; that number must agree with SIPSESSION_COUNT, over
// which the tests loop.
const FsmInstCfg kOne = {1, kProc0, nullptr, 0, 0, 0};
const FsmInstCfg kTen = {-1, nullptr, fsm_spreadEven, 0, 0, 10};

FsmAddr session(int i) { return FsmAddr{SPEC_SipSession, uint32_t(i)}; }

// A test plays the stack's neighbours: it sends a message in the name of the owner or the user
// agent, lets the runtime settle and then reads what arrived at the recording species. Sessions
// are real, so their progress is checked through state names.
struct StackTest : ::testing::Test {
    fsmtest::ResourceCheck resources;
    // Seven species and the end mark fill the eight entries; a further species needs a larger
    // array. The table is a member because its pointer is handed to the runtime and stays set
    // until TearDown replaces it with null.
    FsmSpecCfg cfg[8];

    // The clock mode and the species table have to be set before the start. resources.begin()
    // comes after the start, and TearDown calls end() before the stop, so just the test's own work
    // lies between the two.
    void SetUp() override {
        Runtime::clear();
        sys_useManualClock(true);
        int n = 0;
        cfg[n++] = FsmSpecCfg{SPEC_SipStack, &SipStack_specDesc, 1, &kOne};
        cfg[n++] = FsmSpecCfg{SPEC_SipSession, &SipSession_specDesc, 1, &kTen};
        cfg[n++] = FsmSpecCfg{SPEC_SipUa, &sipev::kRecordingDesc, 1, &kOne};
        cfg[n++] = FsmSpecCfg{SPEC_HQFSM, &sipev::kRecordingDesc, 1, &kOne};
        cfg[n++] = FsmSpecCfg{SPEC_SipEvNotify, &sipev::kRecordingDesc, 1, &kOne};
        cfg[n++] = FsmSpecCfg{SPEC_SipOoSessionInfo, &sipev::kRecordingDesc, 1, &kOne};
        cfg[n++] = FsmSpecCfg{SPEC_SipService, &sipev::kRecordingDesc, 1, &kOne};
        // FSM_NO_ID ends the table, which is passed on without a length.
        cfg[n] = FsmSpecCfg{FSM_NO_ID, nullptr, -1, nullptr};
        fsmcfg_setSpeciesConfig(cfg);
        ASSERT_EQ(start_zul_icemodule(), 0);
        resources.begin();
    }
    // Settling first lets messages still queued by the test be handled before resources.end()
    // compares; otherwise they could still be outstanding at the check.
    void TearDown() override {
        Runtime::settle();
        resources.end();
        stop_zul_icemodule();
        fsmcfg_setSpeciesConfig(nullptr);
        sys_useManualClock(false);
    }

    static std::string stackState() { return fsm_getStateName(kStackAddr); }
    static std::string sessionState(int i) { return fsm_getStateName(session(i)); }

    // Sends one configuration as the owner and stops there, without answering for the user agent.
    // Two calls with the same arguments build the same contents, which is how the tests produce an
    // identical configuration; changing one argument makes a changed one.
    static void sendConfig(int serverType = 2, int transport = SIP_DT_UDP, const char* proxy = "proxy.test",
                           uint8_t tls = 1) {
        MsgBuf* buf;
        auto* c = Runtime::build<SipStackConfig>(kOwner, &buf);
        c->serverType = serverType;
        c->profileCount = 1;
        c->profile.inUse = 1;
        c->profile.ipVersion = SIP_IP_V4;
        c->profile.eDefaultTransport = transport;
        c->profile.tcpPortV4 = 5060;
        c->profile.tlsPortV4 = 5061;
        c->bTlsAvailable = tls;
        g_strlcpy(c->profile.aszOutboundProxy[0], proxy, SIP_OUTBOUND_TEXT);
        Runtime::send(SIP_Config_Req, kStackAddr, kOwner, buf);
        Runtime::settle();
    }

    // The whole sequence from Idle: the user agent confirms, every session confirms.
    static void configure(int serverType = 2, int transport = SIP_DT_UDP) {
        sendConfig(serverType, transport);
        // A failed ASSERT in this static helper leaves only the helper, not the calling test, so
        // later failures in the same test may just follow from this one.
        ASSERT_EQ(stackState(), "Wait_Ua_Cfg");
        Runtime::postEmpty(SIP_Config_Cnf, kStackAddr, kUa);
        Runtime::settle();
        ASSERT_EQ(stackState(), "Ready");
        ASSERT_EQ(at(SIP_Config_Cnf, kOwner).size(), 1u);
        // The configuration's own messages are forgotten here, so a test that starts with
        // configure() counts signals from zero, for example exactly one SIP_Config_Cnf after a
        // second configuration.
        Runtime::clear();
    }

    // Asks for an outgoing call as the owner. Distinct user IDs make distinct calls; a nonzero
    // secure asks for an encrypted one.
    static void invite(int32_t userID, uint8_t secure = 0, const char* target = "sip:bob@far.test") {
        MsgBuf* buf;
        auto* q = Runtime::build<SipSessInviteReq>(kOwner, &buf);
        // The owner knows just its own number at this point. The stackID stays -1 until the stack
        // picks a session, and that session's index then appears as ref.stackID in the request to
        // the user agent.
        q->ref = SipCallRef{userID, -1, -1};
        g_strlcpy(q->localUri, "sip:alice@near.test", sizeof q->localUri);
        g_strlcpy(q->targetUri, target, sizeof q->targetUri);
        q->secure = secure;
        Runtime::send(SIP_Invite_Req, kStackAddr, kOwner, buf);
        Runtime::settle();
    }

    // Plays a new INVITE arriving at the user agent. The dialog number is the caller's choice and
    // is independent of the session that the stack will pick.
    static void incoming(int32_t dialog) {
        MsgBuf* buf;
        auto* in = Runtime::build<SipDialogInviteInd>(kUa, &buf);
        // The pool must be ready before the decode below, which is given it as the place for the
        // URL's parts. The other URLs are initialised as well, so that they read as empty and not
        // as leftover memory.
        SipDialogInviteIndPool_init(&in->pool);
        SipUrl_init(&in->from);
        SipUrl_init(&in->to);
        SipUrl_init(&in->replyTo);
        SipUrl_init(&in->requestUri);
        SipUrl_init(&in->referredBy);
        EXPECT_TRUE(SipUrl_decodeFromString(&in->from, "sip:carol@far.test", &in->pool.pool, true));
        // No session has the call yet, hence stackID -1. The third number, 900 plus the dialog,
        // differs from dialog to dialog, so 903 belongs to dialog 3.
        in->ref = SipCallRef{0, -1, 900 + dialog};
        in->dialogNumber = dialog;
        // All three numbers at -1 mean that this INVITE replaces no other call; compare the test
        // with a filled reference, which expects hasReplaces to be 1.
        in->replaced = SipCallRef{-1, -1, -1};
        Runtime::send(SIPUA_Invite_Ind, kStackAddr, kUa, buf);
        Runtime::settle();
    }

    // Sends a message in which just the call reference matters. The same structure serves
    // SIPUA_Term_Ind and SIPUA_Bye_Cnf; the reference decides which session the stack passes it
    // to.
    static void fromUa(uint32_t signal, SipCallRef ref) {
        MsgBuf* buf;
        auto* m = Runtime::build<SipDialogTermInd>(kUa, &buf);
        m->ref = ref;
        Runtime::send(signal, kStackAddr, kUa, buf);
        Runtime::settle();
    }

    // Filters by receiver because one signal can travel over several hops: SIP_Config_Rej, for
    // instance, goes from the user agent to the stack and then from the stack to the owner. The
    // order of arrival is kept, so callers may index the result.
    static std::vector<Seen> at(uint32_t signal, FsmAddr where) {
        std::vector<Seen> out;
        for (const Seen& s : Runtime::seen(signal))
            if (s.at.specId == where.specId && s.at.instance == where.instance) out.push_back(s);
        return out;
    }
};

// ---- configuration ----------------------------------------------------------------------------

TEST_F(StackTest, ConfigurationRunsUserAgentFirstThenEverySession) {
    // The chain is owner, stack, user agent, then the sessions, then back to the owner. The stack
    // stops in the middle until the test confirms as the user agent, which lets both halves be
    // checked apart.
    sendConfig();
    ASSERT_EQ(at(SIP_Int_Config_Req, kUa).size(), 1u);
    EXPECT_EQ(Runtime::seen(SIP_Config_Cnf).size(), 0u);  // no session hears of it before the user agent confirmed
    Runtime::postEmpty(SIP_Config_Cnf, kStackAddr, kUa);
    Runtime::settle();
    EXPECT_EQ(stackState(), "Ready");
    for (int i = 0; i < SIPSESSION_COUNT; ++i) EXPECT_EQ(sessionState(i), "Ready") << i;
    EXPECT_EQ(at(SIP_Config_Cnf, kOwner).size(), 1u);
}

// A rejection breaks the chain before the sessions are reached, so they are still in Idle, the
// stack returns there too and the owner gets the rejection in place of a confirmation.
TEST_F(StackTest, ConfigurationRejectedByUserAgentEndsInIdle) {
    sendConfig();
    Runtime::postEmpty(SIP_Config_Rej, kStackAddr, kUa);
    Runtime::settle();
    EXPECT_EQ(stackState(), "Idle");
    EXPECT_EQ(at(SIP_Config_Rej, kOwner).size(), 1u);
    for (int i = 0; i < SIPSESSION_COUNT; ++i) EXPECT_EQ(sessionState(i), "Idle");
}

TEST_F(StackTest, IdenticalConfigurationConfirmedAtOnce) {
    configure();
    // The defaults here equal those that configure() used, so nothing differs from the running
    // configuration: the owner is confirmed directly and the user agent is not asked again.
    sendConfig();
    EXPECT_EQ(at(SIP_Config_Cnf, kOwner).size(), 1u);
    EXPECT_TRUE(at(SIP_Int_Config_Req, kUa).empty());
    EXPECT_EQ(stackState(), "Ready");
}

// Follows a held configuration from its arrival to the release of the last call. Applying it
// earlier would reconfigure the user agent under a running call.
TEST_F(StackTest, ChangedConfigurationDuringCallHeldUntilRelease) {
    configure();
    invite(7);
    ASSERT_EQ(at(SIPUA_Invite_Req, kUa).size(), 1u);
    // Just the transport differs, UDP before and TCP now. Session 0 holds call 7, so neither the
    // user agent nor the owner hears anything yet.
    sendConfig(2, SIP_DT_TCP);
    EXPECT_TRUE(at(SIP_Int_Config_Req, kUa).empty());
    EXPECT_TRUE(at(SIP_Config_Cnf, kOwner).empty());

    MsgBuf* buf;
    auto* r = Runtime::build<SipUaRegisterReq>(kOwner, &buf);
    // Sent as 0 and expected to arrive as 1: while a configuration is held, the stack sets the
    // flag itself before passing the registration on.
    r->waitForNewConfig = 0;
    Runtime::send(SIP_Register_Req, kStackAddr, kOwner, buf);
    Runtime::settle();
    auto regs = at(SIP_Register_Req, kUa);
    ASSERT_EQ(regs.size(), 1u);
    EXPECT_EQ(regs[0].as<SipUaRegisterReq>().waitForNewConfig, 1);

    // Call 7 was the first, so it sits in session 0. Its end leaves no call active, and the held
    // configuration goes out in the same pass, without a new request from the owner.
    fromUa(SIPUA_Term_Ind, SipCallRef{7, 0, -1});
    EXPECT_EQ(sessionState(0), "Ready");
    EXPECT_EQ(at(SIP_Int_Config_Req, kUa).size(), 1u);
    EXPECT_EQ(stackState(), "Wait_Ua_Cfg");
}

// In Idle there is nothing to undo, so the stack answers by itself. In Ready the user agent is
// reset first and the sessions after it; session 0 is therefore still Active until the test
// confirms as the user agent.
TEST_F(StackTest, ResetInIdleConfirmedAtOnceAndInReadyAfterEverySession) {
    Runtime::postEmpty(SIP_Reset_To_Idle_Req, kStackAddr, kOwner);
    Runtime::settle();
    EXPECT_EQ(at(SIP_Reset_To_Idle_Cnf, kOwner).size(), 1u);
    EXPECT_TRUE(at(SIP_Reset_To_Idle_Req, kUa).empty());
    Runtime::clear();

    configure();
    invite(3);
    Runtime::postEmpty(SIP_Reset_To_Idle_Req, kStackAddr, kOwner);
    Runtime::settle();
    EXPECT_EQ(at(SIP_Reset_To_Idle_Req, kUa).size(), 1u);
    EXPECT_TRUE(at(SIP_Reset_To_Idle_Cnf, kOwner).empty());
    EXPECT_EQ(sessionState(0), "Active");
    Runtime::postEmpty(SIP_Reset_To_Idle_Cnf, kStackAddr, kUa);
    Runtime::settle();
    EXPECT_EQ(at(SIP_Reset_To_Idle_Cnf, kOwner).size(), 1u);
    EXPECT_EQ(stackState(), "Idle");
    for (int i = 0; i < SIPSESSION_COUNT; ++i) EXPECT_EQ(sessionState(i), "Idle");
}

// A redirect starts no configuration of its own. The contact is remembered and replaces the
// outbound proxy when a configuration for server type 4 is built: sendConfig(4) asks for
// proxy.test, yet the user agent receives the redirect's address.
TEST_F(StackTest, RegisterRedirectOverridesOnlyTheNextConfigurationOfServerTypeFour) {
    configure(0);
    MsgBuf* buf;
    auto* r = Runtime::build<SipRegisterRedirectInd>(kUa, &buf);
    g_strlcpy(r->contact, "sip:other-proxy.test", sizeof r->contact);
    Runtime::send(SIP_Register_Redirect_Ind, kStackAddr, kUa, buf);
    Runtime::settle();
    EXPECT_TRUE(at(SIP_Int_Config_Req, kUa).empty());  // no effect for server type 0
    EXPECT_EQ(stackState(), "Ready");

    sendConfig(4);  // changed: the next configuration built carries the override
    auto cfgs = at(SIP_Int_Config_Req, kUa);
    ASSERT_EQ(cfgs.size(), 1u);
    EXPECT_STREQ(cfgs[0].as<SipConfig>().profile.aszOutboundProxy[0], "sip:other-proxy.test");
}

// ---- sessions ---------------------------------------------------------------------------------

TEST_F(StackTest, OutgoingCallReachesUserAgentWithUrlsAndAnswerComesBack) {
    configure();
    invite(42);
    auto reqs = at(SIPUA_Invite_Req, kUa);
    ASSERT_EQ(reqs.size(), 1u);
    const auto& r = reqs[0].as<SipUaInviteReq>();
    EXPECT_EQ(r.ref.userID, 42);
    EXPECT_EQ(r.ref.stackID, 0);
    // The recorded copy's texts: the URLs point into the sent buffer's pool, read them in the copy's.
    auto text = [&r](const char* p) {
        return p ? std::string(r.pool.buf + (p - r.pool.pool.buffer)) : std::string("(none)");
    };
    EXPECT_EQ(text(r.from.user), "alice");
    EXPECT_EQ(text(r.to.host), "far.test");
    EXPECT_EQ(text(r.requestUri.user), "bob");
    // The contact takes its user from the local URI but not its host: near.test is replaced by
    // 127.0.0.1. The port equals tcpPortV4 from sendConfig, not the TLS port 5061.
    EXPECT_EQ(text(r.contact.user), "alice");
    EXPECT_EQ(text(r.contact.host), "127.0.0.1");
    EXPECT_EQ(r.contact.port, 5060);

    MsgBuf* buf;
    auto* c = Runtime::build<SipDialogInviteCnf>(kUa, &buf);
    c->ref = SipCallRef{42, 0, -1};
    g_strlcpy(c->contact, "sip:bob@10.0.0.2", sizeof c->contact);
    // The length is given apart from the text: "v=0" with carriage return and line feed is 5
    // bytes, without the closing zero.
    SipBody_set(&c->answer, "v=0\r\n", 5, "application/sdp", "");
    Runtime::send(SIPUA_Invite_Cnf, kStackAddr, kUa, buf);
    Runtime::settle();
    auto cnfs = at(SIP_Invite_Cnf, kOwner);
    ASSERT_EQ(cnfs.size(), 1u);
    EXPECT_STREQ(cnfs[0].as<SipSessInviteCnf>().contact, "sip:bob@10.0.0.2");
    EXPECT_STREQ(cnfs[0].as<SipSessInviteCnf>().answer.text, "v=0\r\n");

    MsgBuf* bye;
    auto* b = Runtime::build<SipSessByeMsg>(kOwner, &bye);
    b->ref = SipCallRef{42, 0, -1};
    // The hang-up is confirmed in two steps. The owner's request is passed to the user agent, and
    // the owner's confirmation follows the one from there.
    Runtime::send(SIP_Bye_Req, kStackAddr, kOwner, bye);
    Runtime::settle();
    EXPECT_EQ(at(SIPUA_Bye_Req, kUa).size(), 1u);
    fromUa(SIPUA_Bye_Cnf, SipCallRef{42, 0, -1});
    EXPECT_EQ(at(SIP_Bye_Cnf, kOwner).size(), 1u);
}

// Users 100 to 109 occupy sessions 0 to 9. User 200 finds none free, and the rejection carries
// that user's own number, since there is no session index to name the call by.
TEST_F(StackTest, EleventhOutgoingCallRejectedWithKindTen) {
    configure();
    for (int i = 0; i < SIPSESSION_COUNT; ++i) invite(100 + i);
    EXPECT_EQ(at(SIPUA_Invite_Req, kUa).size(), size_t(SIPSESSION_COUNT));
    invite(200);
    auto rej = at(SIP_Invite_Rej, kOwner);
    ASSERT_EQ(rej.size(), 1u);
    EXPECT_EQ(rej[0].as<SipSessInviteRej>().ref.userID, 200);
    EXPECT_EQ(rej[0].as<SipSessInviteRej>().reason.kind, SIPSESSION_REJ_NO_RESOURCE);
}

TEST_F(StackTest, EleventhIncomingCallAnswered486) {
    configure();
    for (int i = 0; i < SIPSESSION_COUNT; ++i) incoming(i);
    auto inds = at(SIP_Invite_Ind, kOwner);
    ASSERT_EQ(inds.size(), size_t(SIPSESSION_COUNT));
    // The fourth call sits at index 3, in session 3. Its userID is -1 because the owner has not
    // given the call a number yet; until then the stackID identifies it.
    EXPECT_EQ(inds[3].as<SipSessInviteInd>().ref.stackID, 3);
    EXPECT_EQ(inds[3].as<SipSessInviteInd>().ref.userID, -1);
    EXPECT_STREQ(inds[3].as<SipSessInviteInd>().from, "sip:carol@far.test");
    EXPECT_EQ(at(SIPUA_Dialog_Allocated, kUa).size(), size_t(SIPSESSION_COUNT));
    // All sessions are taken now. The stack still reports an allocation for dialog 10 and then
    // denies it, both under the same substitute stackID, so the user agent can tie the denial to
    // the dialog.
    incoming(10);
    auto allocated = at(SIPUA_Dialog_Allocated, kUa);
    ASSERT_EQ(allocated.size(), size_t(SIPSESSION_COUNT + 1));
    auto dny = at(SIPUA_Invite_Dny, kUa);
    ASSERT_EQ(dny.size(), 1u);
    EXPECT_EQ(dny[0].as<SipUaInviteDny>().dialogIndex, 10);
    EXPECT_EQ(dny[0].as<SipUaInviteDny>().reason.status, 486);
    EXPECT_STREQ(dny[0].as<SipUaInviteDny>().reason.text, "Busy Here");
    // Not a session's number: the user agent finds the refused dialog by it, not a running call's.
    EXPECT_GE(dny[0].as<SipUaInviteDny>().ref.stackID, SIPSESSION_COUNT);
    EXPECT_EQ(allocated.back().as<SipUaDialogAllocated>().dialogIndex, 10);
    EXPECT_EQ(allocated.back().as<SipUaDialogAllocated>().ref.stackID, dny[0].as<SipUaInviteDny>().ref.stackID);
    // The refused dialog's end names that number: no running call is released by it.
    fromUa(SIPUA_Term_Ind, dny[0].as<SipUaInviteDny>().ref);
    for (int i = 0; i < SIPSESSION_COUNT; ++i) EXPECT_EQ(sessionState(i), "Active") << i;
}

// TLS is available in this configuration, yet the chosen transport is UDP or TCP, and that alone
// decides: the call is refused before the user agent sees it.
TEST_F(StackTest, EncryptedCallOverUdpOrTcpRefusedWithKindElevenAndSessionBackInReady) {
    for (int transport : {SIP_DT_UDP, SIP_DT_TCP}) {
        SCOPED_TRACE(transport);
        configure(2, transport);
        invite(5, 1);
        auto rej = at(SIP_Invite_Rej, kOwner);
        ASSERT_EQ(rej.size(), 1u);
        EXPECT_EQ(rej[0].as<SipSessInviteRej>().reason.kind, SIPSESSION_REJ_ENCRYPTION);
        EXPECT_EQ(rej[0].as<SipSessInviteRej>().transferRef, -1);
        EXPECT_TRUE(at(SIPUA_Invite_Req, kUa).empty());
        EXPECT_EQ(sessionState(0), "Ready");
        invite(6);  // the entry was freed: the next call takes session 0 again
        auto reqs = at(SIPUA_Invite_Req, kUa);
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].as<SipUaInviteReq>().ref.stackID, 0);
        // Each round has to end in Idle, because configure() expects a stack that goes to
        // Wait_Ua_Cfg. So the call is ended, the stack reset through the user agent, and the
        // recordings cleared so that the next round again counts one rejection.
        fromUa(SIPUA_Term_Ind, SipCallRef{6, 0, -1});
        Runtime::postEmpty(SIP_Reset_To_Idle_Req, kStackAddr, kOwner);
        Runtime::settle();
        Runtime::postEmpty(SIP_Reset_To_Idle_Cnf, kStackAddr, kUa);
        Runtime::settle();
        ASSERT_EQ(stackState(), "Idle");
        Runtime::clear();
    }
}

TEST_F(StackTest, InfoLimitOfOneRejectsSecondUntilFirstAnswered) {
    configure(5);  // this server type allows one outstanding INFO
    invite(9);
    auto info = [] {
        MsgBuf* buf;
        auto* q = Runtime::build<SipSessSecureBodyMsg>(kOwner, &buf);
        q->ref = SipCallRef{9, 0, -1};
        Runtime::send(SIP_Info_Req, kStackAddr, kOwner, buf);
        Runtime::settle();
    };
    // The first INFO goes out and stays open; the second is rejected by the stack and never
    // reaches the user agent, so one request and one rejection are recorded.
    info();
    info();
    EXPECT_EQ(at(SIPUA_Info_Req, kUa).size(), 1u);
    auto rej = at(SIP_Info_Rej, kOwner);
    ASSERT_EQ(rej.size(), 1u);
    EXPECT_EQ(rej[0].as<SipSessReasonMsg>().reason.kind, SIPSESSION_REJ_NO_RESOURCE);
    MsgBuf* buf;
    auto* c = Runtime::build<SipDialogBodyMsg>(kUa, &buf);
    c->ref = SipCallRef{9, 0, -1};
    Runtime::send(SIPUA_Info_Cnf, kStackAddr, kUa, buf);
    Runtime::settle();
    EXPECT_EQ(at(SIP_Info_Cnf, kOwner).size(), 1u);
    // The confirmation freed the single place, so this third attempt passes. The count is 2 and
    // not 3 because the rejected one was not kept for later.
    info();
    EXPECT_EQ(at(SIPUA_Info_Req, kUa).size(), 2u);
}

// Session 4 has no call of user 77. A BYE is still confirmed, since its aim, no such call, is
// already met and the owner would otherwise wait; an alert for the same reference has no such
// answer and disappears.
TEST_F(StackTest, ByeForUnknownSessionConfirmedOthersDropped) {
    configure();
    MsgBuf* buf;
    auto* b = Runtime::build<SipSessByeMsg>(kOwner, &buf);
    b->ref = SipCallRef{77, 4, -1};
    Runtime::send(SIP_Bye_Req, kStackAddr, kOwner, buf);
    Runtime::settle();
    auto cnf = at(SIP_Bye_Cnf, kOwner);
    ASSERT_EQ(cnf.size(), 1u);
    EXPECT_EQ(cnf[0].as<SipSessRefMsg>().ref.userID, 77);
    auto* a = Runtime::build<SipSessSecureMsg>(kOwner, &buf);
    a->ref = SipCallRef{77, 4, -1};
    Runtime::send(SIP_Alert_Req, kStackAddr, kOwner, buf);
    Runtime::settle();
    EXPECT_TRUE(at(SIPUA_Alert_Req, kUa).empty());
}

TEST_F(StackTest, CallBeforeConfigurationRejectedWithKindThree) {
    // The stack is still in Idle here, as configure() was not called. The owner gets an answer all
    // the same, so a call attempt does not hang.
    invite(1);
    auto rej = at(SIP_Invite_Rej, kOwner);
    ASSERT_EQ(rej.size(), 1u);
    EXPECT_EQ(rej[0].as<SipSessInviteRej>().reason.kind, SIP_REASON_WRONG_STATE);
}

TEST_F(StackTest, ReferWithoutLocalUriNamesTheTransportAddressAndReplacesIsFlagged) {
    configure();
    MsgBuf* buf;
    auto* in = Runtime::build<SipDialogInviteInd>(kUa, &buf);
    SipDialogInviteIndPool_init(&in->pool);
    SipUrl_init(&in->from);
    SipUrl_init(&in->to);
    SipUrl_init(&in->replyTo);
    SipUrl_init(&in->requestUri);
    SipUrl_init(&in->referredBy);
    in->dialogNumber = 4;
    // Session 2 is named as the call to be replaced; the owner has to receive that reference
    // unchanged together with the flag.
    in->replaced = SipCallRef{3, 2, -1};  // this INVITE replaces another call
    Runtime::send(SIPUA_Invite_Ind, kStackAddr, kUa, buf);
    Runtime::settle();
    auto inds = at(SIP_Invite_Ind, kOwner);
    ASSERT_EQ(inds.size(), 1u);
    EXPECT_EQ(inds[0].as<SipSessInviteInd>().hasReplaces, 1);
    EXPECT_EQ(inds[0].as<SipSessInviteInd>().replaced.stackID, 2);

    auto* q = Runtime::build<SipSessReferReq>(kOwner, &buf);  // before any answer: no local URI yet
    // The call is addressed by stackID 0 alone. The userID is -1 because the owner never gave one,
    // and the session is 0 although the dialog number is 4.
    q->ref = SipCallRef{-1, 0, -1};
    g_strlcpy(q->referTo, "sip:carol@far.test", sizeof q->referTo);
    Runtime::send(SIP_Refer_Req, kStackAddr, kOwner, buf);
    Runtime::settle();
    auto refers = at(SIPUA_Refer_Req, kUa);
    ASSERT_EQ(refers.size(), 1u);
    const auto& r = refers[0].as<SipUaReferReq>();
    auto text = [&r](const char* p) {
        return p ? std::string(r.pool.buf + (p - r.pool.pool.buffer)) : std::string("(none)");
    };
    EXPECT_EQ(text(r.referredBy.host), "127.0.0.1");
    EXPECT_EQ(text(r.referTo.user), "carol");
}

TEST_F(StackTest, CommandLineSetsTheOverrideForTheNextConfiguration) {
    configure(0);
    auto command = [](const char* line) {
        // The text follows a 32-bit number and is sent without a closing zero, so its length comes
        // from the buffer size: "list" makes 4 + 4 = 8 bytes.
        MsgBuf* buf = Runtime::buffer(kOwner, uint32_t(sizeof(int32_t) + strlen(line)));
        memcpy(static_cast<char*>(fsm_msgData(buf)) + sizeof(int32_t), line, strlen(line));
        Runtime::send(CMD_Exec_Req, kStackAddr, kOwner, buf);
        Runtime::settle();
    };
    // The address and the switch are separate commands, and neither starts a configuration. They
    // take effect when the next one is built, where the given address replaces the proxy.test that
    // sendConfig(4) asks for.
    command("301proxy sip:cmd-proxy.test");
    command("301override on");
    command("list");
    EXPECT_TRUE(at(SIP_Int_Config_Req, kUa).empty());
    sendConfig(4);
    auto cfgs = at(SIP_Int_Config_Req, kUa);
    ASSERT_EQ(cfgs.size(), 1u);
    EXPECT_STREQ(cfgs[0].as<SipConfig>().profile.aszOutboundProxy[0], "sip:cmd-proxy.test");
}

// ---- events -----------------------------------------------------------------------------------

TEST_F(StackTest, EventRequestsConvertedAndResultsGoToTheRequester) {
    configure();
    MsgBuf* buf;
    auto* s = Runtime::build<SipStackSubscribeReq>(kOwner, &buf);
    // The three numbers are not passed on alike: stackID 2 and 33 arrive as they are, the latter
    // as the cookie, while the userID arrives as 0 and not as 1.
    s->ref = SipCallRef{1, 2, 33};
    g_strlcpy(s->event, "presence", sizeof s->event);
    s->expires = 3600;
    s->delay = 40;
    g_strlcpy(s->urls.toUri, "sip:bob@far.test", sizeof s->urls.toUri);
    Runtime::send(SIP_Subscribe_Req, kStackAddr, kOwner, buf);
    Runtime::settle();
    auto subs = at(SipEvNotify_Subscribe_Req, kEv);
    ASSERT_EQ(subs.size(), 1u);
    const auto& q = subs[0].as<SipEvSubscribeReq>();
    EXPECT_EQ(q.userID, 0);
    EXPECT_EQ(q.stackID, 2);
    EXPECT_EQ(q.cookie, 33);
    EXPECT_STREQ(q.event, "presence");
    EXPECT_EQ(q.delay, 40);
    EXPECT_STREQ(q.urls.toUri, "sip:bob@far.test");

    Runtime::postEmpty(SipEvNotify_Un_Subscribe_Cnf, kStackAddr, kEv);
    Runtime::settle();
    auto un = at(SIP_Un_Subscribe_Cnf, kOwner);
    ASSERT_EQ(un.size(), 1u);
    EXPECT_EQ(un[0].as<SipStackUnSubscribeCnf>().value, 0);

    // A request without an event package is stopped in the stack, so the event species must see
    // nothing of it.
    auto* e = Runtime::build<SipStackSendEventReq>(kOwner, &buf);  // empty package: refused
    (void)e;
    Runtime::send(SIP_Subscribe_Send_Event_Req, kStackAddr, kOwner, buf);
    Runtime::settle();
    EXPECT_TRUE(at(SipEvNotify_Subscribe_Send_Event_Req, kEv).empty());

    Runtime::postEmpty(SIP_Service_Cnf, kStackAddr, FsmAddr{SPEC_SipService, 0});
    Runtime::settle();  // no presence client: dropped
    EXPECT_TRUE(Runtime::seen(SIP_Service_Cnf).empty());
}

// ---- session_map ------------------------------------------------------------------------------

int g_created = 0, g_released = 0;
// Creation and release are counted, so that the test can compare the totals once the map has been
// cleared.
void* createCall() {
    ++g_created;
    return g_malloc0(16);
}
void releaseCall(void* c) {
    ++g_released;
    g_free(c);
}

// Runs on the map alone, without the runtime. Users 10 to 13 take entries 0 to 3, which fills it.
TEST(SessionMap, AtMostFourCallsAndOneEntryPerUserID) {
    g_created = g_released = 0;
    SessionMap map;
    session_map_init(&map, SessionMapCallOps{createCall, releaseCall});
    for (int i = 0; i < SESSION_MAP_MAX_CALLS; ++i) EXPECT_EQ(session_map_take(&map, 10 + i, -1, 0), i);
    EXPECT_EQ(session_map_take(&map, 20, -1, 0), -1);  // a fifth call
    // Either number may identify the entry: 11 matches as a userID although -5 matches no stackID.
    // Entry 1 becomes free.
    EXPECT_TRUE(session_map_free(&map, 11, -5));
    // A place is free at this point, so the refusal comes from user 12 still holding entry 2, not
    // from a full map.
    EXPECT_EQ(session_map_take(&map, 12, -1, 0), -1);  // already in use
    EXPECT_EQ(session_map_take(&map, 21, -1, 0), 1);   // the freed entry
    // The two adopt calls work in opposite directions: this one finds the entry by user 21 and
    // gives it stackID 6, the later one finds it by 6 and gives it user 30. Both leave the call in
    // entry 1.
    EXPECT_TRUE(session_map_adoptStackID(&map, 21, 6));
    EXPECT_EQ(session_map_findByStackID(&map, 6), 1);
    EXPECT_TRUE(session_map_adoptUserID(&map, 6, 30));
    EXPECT_EQ(session_map_findByUserID(&map, 30), 1);
    EXPECT_FALSE(session_map_free(&map, 99, 99));
    // Clearing has to release the calls still held; a call left behind would make the two counters
    // differ.
    session_map_clear(&map);
    EXPECT_EQ(g_created, g_released);
}

}  // namespace

// The user agent on the runtime: configuration, reset and unregister
// sequences, dialog start, the routing of requests and responses, and the
// answers the user agent gives itself, with the real transaction layer and
// transactions behind it and recording species around it.
#include <glib.h>
#include <openssl/evp.h>

#include <map>
#include <string>
#include <vector>

#include "SipUaHarness.h"
#include "sipregctl.h"

namespace {

using uatest::dialog;
using uatest::Harness;
using uatest::kEvNotify;
using uatest::kLayer;
using uatest::kStack;
using uatest::kTransport;
using uatest::kUa;
using uatest::reg;
using uatest::Script;
using uatest::Seen;

// Builds a request as the far end would send it: bob in From with fromTag, and alice, the side
// under test, in To. An empty toTag leaves the parameter out, so the request starts something new,
// while a non-empty one claims an existing dialog. Every header passed in extra must end in its
// own CRLF, because Content-Length is appended straight after it. That length is taken from body.
std::string request(const std::string& method, const std::string& callId, const std::string& branch,
                    const std::string& fromTag, const std::string& toTag, const std::string& extra = "",
                    const std::string& body = "") {
    std::string t = method + " sip:alice@192.0.2.1:5060 SIP/2.0\r\n";
    t += "Via: SIP/2.0/UDP 192.0.2.9:5060;branch=" + branch + "\r\n";
    t += "From: <sip:bob@192.0.2.9>;tag=" + fromTag + "\r\n";
    t += "To: <sip:alice@192.0.2.1>" + (toTag.empty() ? "" : ";tag=" + toTag) + "\r\n";
    t += "Call-ID: " + callId + "\r\nCSeq: 1 " + (method == "ACK" ? "ACK" : method) + "\r\n";
    t += "Contact: <sip:bob@192.0.2.9:5060>\r\nMax-Forwards: 70\r\n" + extra;
    t += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return t;
}

// With no CRLF in the text, find gives npos and the whole text comes back.
std::string statusLine(const std::string& text) { return text.substr(0, text.find("\r\n")); }

// Matches a complete header line, CRLF on both sides. "Unsupported: x-unknown" is therefore not
// found in "Unsupported: 100rel, x-unknown", and the first line of a message can't match because
// no CRLF precedes it.
bool hasLine(const std::string& text, const std::string& line) {
    return text.find("\r\n" + line + "\r\n") != std::string::npos;
}

// Each test gets its own started harness, so dialog numbers, the state and the record of messages
// begin afresh. Within a test the record grows until h.clear(), and counts taken from it cover
// everything since the last clear.
class SipUaTest : public ::testing::Test {
protected:
    void SetUp() override { h.start(); }
    void TearDown() override { h.stop(); }

    // The answers the transport was asked to send for one Call-ID.
    std::vector<std::string> answersFor(const std::string& callId) {
        // Requests leave through the same signal as answers, so a text counts only if it starts
        // with the SIP version; rfind with position 0 is a prefix test. The CRLF after the Call-ID
        // keeps "call1@..." from being taken for a longer ID.
        std::vector<std::string> out;
        for (const Seen& s : h.seen(SipTrnsp_Send_Msg_Req))
            if (s.text.rfind("SIP/2.0 ", 0) == 0 && s.text.find("Call-ID: " + callId + "\r\n") != std::string::npos)
                out.push_back(s.text);
        return out;
    }

    // An outgoing call from the stack: the Call-ID and tag the dialog received.
    std::pair<std::string, std::string> startCall(int stackID) {
        // build gives a typed pointer for filling in the payload and, through buf, the buffer that
        // postBuilt takes. The payload has to be complete before postBuilt is called.
        MsgBuf* buf;
        auto* r = h.build<SipUaInviteReq>(&buf);
        // Tests that later end the call write this reference out again by the same rule: stack ID
        // 3 gives {103, 3, -1}, and 20 gives {120, 20, -1}.
        r->ref = SipCallRef{100 + stackID, stackID, -1};
        SipUaPayloadPool_init(&r->pool);
        h.postBuilt(SIPUA_Invite_Req, kUa, kStack, buf);
        h.settle();
        const auto got = h.seen(SIPUA_Invite_Req);
        EXPECT_FALSE(got.empty());
        // The pair of empty strings marks a failed start. The EXPECT above doesn't stop the
        // caller, so callers check the Call-ID themselves.
        if (got.empty()) return {};
        const std::string t = got.back().text;
        const size_t a = t.find('|'), b = t.find('|', a + 1);
        lastGruu = t.substr(b + 1);
        return {t.substr(0, a), t.substr(a + 1, b - a - 1)};
    }

    Harness h;
    std::string lastGruu;
};

// ---- sequences --------------------------------------------------------------------------------

TEST_F(SipUaTest, ConfigurationGoesToTheDialogsThenTheLayerThenTheRest) {
    auto c = h.config();
    h.post(SIP_Int_Config_Req, kUa, kStack, c.get(), sizeof *c);
    h.settle();
    EXPECT_EQ(h.uaState(), "Ready");
    const auto all = h.seen();
    // The last index is kept for the dialogs but the first for the transport and the
    // registrations. Comparing last with first proves that the whole earlier group came before any
    // of the later one.
    int lastDialogCfg = -1, firstTransportCfg = -1, firstRegCfg = -1, stackCnf = -1, notices = 0;
    for (int i = 0; i < int(all.size()); ++i) {
        const Seen& s = all[i];
        if (s.signal == SIP_Int_Config_Req && s.at.specId == SPEC_SipDialog) lastDialogCfg = i;
        if (s.signal == SIP_Int_Config_Req && s.at.specId == SPEC_SipTrnsp && firstTransportCfg < 0)
            firstTransportCfg = i;
        if (s.signal == SIP_Int_Config_Req && s.at.specId == SPEC_SipReg && firstRegCfg < 0) firstRegCfg = i;
        if (s.signal == SIP_Config_Cnf && s.at.specId == SPEC_SipStack) stackCnf = i;
        if (s.signal == SIP_Config_Notice_Req) ++notices;
    }
    // The sum is 27. The transport's one request comes by way of the layer, so it also shows that
    // the layer took its configuration.
    EXPECT_EQ(h.seen(SIP_Int_Config_Req).size(), 11u + 1 + 12 + 1 + 1 + 1)
        << "11 dialogs, the transport (through the layer), 12 registrations, events, out-of-session, service";
    EXPECT_EQ(notices, 13) << "12 registrations and the event species";
    // Only this index needs a check of its own. From here each comparison demands a larger index
    // than the one before, so a message that never came, left at -1, fails the chain.
    ASSERT_GE(lastDialogCfg, 0);
    EXPECT_LT(lastDialogCfg, firstTransportCfg) << "the layer is configured after every dialog answered";
    EXPECT_LT(firstTransportCfg, firstRegCfg) << "the registrations after the layer";
    EXPECT_LT(firstRegCfg, stackCnf);
    EXPECT_EQ(h.seen(SIP_Config_Cnf).size(), 1u) << "the stack told once";
}

// A registration is told to wait when either the user agent has no configuration yet or the stack
// asks for it; in Ready the stack's own value passes through unchanged. All twelve registrations
// receive a copy of the request.
TEST_F(SipUaTest, RegisterBeforeTheConfigurationWaitsForIt) {
    struct Case {
        const char* name;
        bool configured;
        int32_t stackWait;
        int32_t expected;
    } cases[] = {{"in Idle", false, 0, 1}, {"in Ready", true, 0, 0}, {"in Ready, stack asks", true, 1, 1}};
    // The order of the cases matters: the first needs the Idle state of a fresh harness, and the
    // other two share the single configuration made before the second.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.configured && h.uaState() != "Ready") h.configure();
        h.clear();
        SipUaRegisterReq r{};
        g_strlcpy(r.aor, "alice@example.com", sizeof r.aor);
        g_strlcpy(r.instance, "inst-1", sizeof r.instance);
        r.waitForNewConfig = c.stackWait;
        h.post(SIP_Register_Req, kUa, kStack, &r, sizeof r);
        h.settle();
        const auto got = h.seen(SIP_Register_Req);
        ASSERT_EQ(got.size(), 12u);
        for (int i = 0; i < 12; ++i) {
            EXPECT_EQ(got[i].at.instance, uint32_t(i));
            ASSERT_GE(got[i].bytes.size(), sizeof(SipUaRegisterReq));
            SipUaRegisterReq copy;
            // The recorded bytes are a plain string with no promise of alignment for the struct,
            // so they are copied out rather than cast. The size check above keeps the copy inside
            // the string.
            memcpy(&copy, got[i].bytes.data(), sizeof copy);
            EXPECT_EQ(copy.waitForNewConfig, c.expected);
            EXPECT_STREQ(copy.aor, "alice@example.com");
        }
    }
}

TEST_F(SipUaTest, ConfigurationIsHeldWhileADialogIsActiveAndAppliedWhenItEnds) {
    h.configure();
    // The call is what holds the configuration back. Being the first in a fresh harness it takes
    // dialog 0, which is why the messages below are posted as coming from dialog(0).
    const auto call = startCall(3);
    ASSERT_FALSE(call.first.empty());
    h.clear();
    auto c = h.config({SIP_OPTION_MESSAGE});
    // The state alone can't tell a held configuration from a finished one, since both show Ready.
    // The missing confirmation and the missing request to the transport make the difference.
    h.post(SIP_Int_Config_Req, kUa, kStack, c.get(), sizeof *c);
    h.settle();
    EXPECT_EQ(h.uaState(), "Ready") << "held: no configuration pass";
    EXPECT_EQ(h.find(SIP_Config_Cnf, SPEC_SipStack), -1);
    EXPECT_EQ(h.find(SIP_Int_Config_Req, SPEC_SipTrnsp), -1) << "the layer waits";
    // With no transaction in flight the layer turns nothing away: the call's
    // BYE reaches its dialog, whose 200 ends the transaction after timer J.
    h.clear();
    const std::string bye = request("BYE", call.first, "z9hG4bKheldbye", "their", call.second);
    h.receive(bye);
    EXPECT_TRUE(answersFor(call.first).empty()) << "no 480";
    const int byeInd = h.find(SIPTrans_Ind, SPEC_SipDialog);
    ASSERT_GE(byeInd, 0);
    MsgBuf* buf;
    // The dialogs here are recorders, so the test writes the 200 in the dialog's place. The
    // transaction number from the recorded indication ties it to the BYE; without it the layer
    // could not tell which transaction is being answered.
    auto* ok = h.build<SipTransUserMsg>(&buf);
    ok->iTransId = h.seen()[byeInd].transId;
    ok->iUserRef = -1;
    ASSERT_TRUE(SipMsg_initResponse(&ok->Msg, uatest::parse(bye).get(), 200, "OK"));
    h.postBuilt(SIPTrans_Res, kLayer, dialog(0), buf);
    h.settle();
    // Timer J is 64 times T1, so 32000 ms with T1 at 500 ms. The limit is fixed before the loop,
    // so a timer started while others fire can't push it further out, and settling after each one
    // lets its messages be handled before the next.
    const uint64_t timerJ = sys_manualClockNow() + 32000;
    while (sys_manualClockFireNext(timerJ)) h.settle();
    EXPECT_EQ(answersFor(call.first).size(), 1u);
    // The dialog ends: the held configuration is applied at once.
    h.clear();
    SipDialogTermInd t{};
    // The reference startCall(3) used, with 103 as 100 + 3.
    t.ref = SipCallRef{103, 3, -1};
    h.post(SIPUA_Term_Ind, kUa, dialog(0), &t, sizeof t);
    h.settle();
    const int termRes = h.find(SIPUA_Term_Res, SPEC_SipDialog);
    const int termInd = h.find(SIPUA_Term_Ind, SPEC_SipStack);
    const int dialogCfg = h.find(SIP_Int_Config_Req, SPEC_SipDialog);
    const int layerCfg = h.find(SIP_Int_Config_Req, SPEC_SipTrnsp);
    const int stackCnf = h.find(SIP_Config_Cnf, SPEC_SipStack);
    ASSERT_GE(termRes, 0);
    ASSERT_GE(termInd, 0);
    ASSERT_GE(dialogCfg, 0);
    // The stack hears of the ended call before the held configuration starts its pass, and the
    // pass then runs in the usual order: dialogs, layer, stack. A missing layer or stack message
    // is -1 and fails the comparison.
    EXPECT_LT(termInd, dialogCfg);
    EXPECT_LT(dialogCfg, layerCfg);
    EXPECT_LT(layerCfg, stackCnf);
    EXPECT_EQ(h.uaState(), "Ready");
    EXPECT_GE(h.find(SipTrnsp_Dialogs_Term_Req, SPEC_SipTrnsp), 0) << "the last dialog's end reaches the transport";
}

// While a configuration waits for a call's transaction, the layer turns away
// only what would start something new: the call's own requests (a
// retransmitted INVITE, its CANCEL) go on, and an ACK is never answered.
TEST_F(SipUaTest, WhileAConfigurationWaitsTheCallsOwnRequestsGoOn) {
    h.configure();
    const std::string invite = request("INVITE", "held@192.0.2.9", "z9hG4bKheld", "their", "");
    h.receive(invite);
    // The recording dialog sends no final response, so the transaction stays open and the
    // configuration posted next has to wait. The cases below depend on that: once the INVITE was
    // answered the layer would have nothing to wait for.
    ASSERT_EQ(h.seen(SIPUA_Recv_Invite_Req).size(), 1u) << "the INVITE's transaction is in flight";
    auto c = h.config({SIP_OPTION_MESSAGE});
    h.post(SIP_Int_Config_Req, kUa, kStack, c.get(), sizeof *c);
    h.settle();
    h.clear();
    // The repeated INVITE and the CANCEL carry the INVITE's branch, z9hG4bKheld, and so belong to
    // its transaction. The ACK and the OPTIONS have branches and Call-IDs of their own; of these
    // two the OPTIONS alone gets the 480.
    struct Case {
        const char* name;
        std::string text;
        std::string callId;
        const char* answer;  // the layer's, or null
    } cases[] = {
        {"the INVITE again", invite, "held@192.0.2.9", nullptr},
        {"its CANCEL", request("CANCEL", "held@192.0.2.9", "z9hG4bKheld", "their", ""), "held@192.0.2.9", nullptr},
        {"an ACK", request("ACK", "ack@192.0.2.9", "z9hG4bKack", "their", "ours"), "ack@192.0.2.9", nullptr},
        {"a new OPTIONS", request("OPTIONS", "new@192.0.2.9", "z9hG4bKnew", "their", ""), "new@192.0.2.9",
         "SIP/2.0 480 Configuration in Progess"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        h.clear();
        h.receive(k.text);
        const auto a = answersFor(k.callId);
        if (k.answer) {
            ASSERT_EQ(a.size(), 1u);
            EXPECT_EQ(statusLine(a[0]), k.answer);
        } else {
            // These requests may be answered in their own right, a CANCEL for instance with a 200.
            // Only a 480 is ruled out, and getting no answer passes as well.
            for (const std::string& x : a) EXPECT_EQ(x.find(" 480 "), std::string::npos) << x;
        }
    }
}

TEST_F(SipUaTest, ResetIsAnsweredAfterEveryDialogAndThenTheLayer) {
    h.configure();
    // The dialogs no longer confirm the reset by themselves, which lets the test post their
    // confirmations one at a time and look at the state in between.
    Harness::holdBack(SPEC_SipDialog, &Script::reset);
    h.clear();
    h.postEmpty(SIP_Reset_To_Idle_Req, kUa, kStack);
    h.settle();
    // Makes 26: twelve registrations, eleven dialogs and three single species, all asked without
    // waiting for one another. The transport is not among them yet, as the loop below checks.
    EXPECT_EQ(h.seen(SIP_Reset_To_Idle_Req).size(), 1u + 1 + 1 + 12 + 11);
    // The checks come before each confirmation, so on the last pass ten dialogs have answered and
    // the layer must still be waiting for the eleventh. Only that answer may release the layer's
    // reset and, after it, the one to the stack.
    for (int i = 0; i < 11; ++i) {
        EXPECT_EQ(h.find(SIP_Reset_To_Idle_Req, SPEC_SipTrnsp), -1) << "the layer waits for dialog " << i;
        EXPECT_EQ(h.find(SIP_Reset_To_Idle_Cnf, SPEC_SipStack), -1);
        h.postEmpty(SIP_Reset_To_Idle_Cnf, kUa, dialog(i));
        h.settle();
    }
    const int layerReset = h.find(SIP_Reset_To_Idle_Req, SPEC_SipTrnsp);
    const int stackCnf = h.find(SIP_Reset_To_Idle_Cnf, SPEC_SipStack);
    ASSERT_GE(layerReset, 0);
    ASSERT_GE(stackCnf, 0);
    EXPECT_LT(layerReset, stackCnf);
    EXPECT_EQ(h.seen(SIP_Reset_To_Idle_Cnf).size(), 1u) << "one answer to the stack";
    EXPECT_EQ(h.uaState(), "Idle");
}

// The same sequences with the dialog species itself.
TEST(SipUaWithDialogsTest, ConfigurationAndResetThroughTheDialogs) {
    // This test has a harness of its own because the fixture has already started one with
    // recorders in place of the dialogs; start(true) brings in the dialog species itself.
    Harness h;
    h.start(true);
    // The second round shows that a reset leaves everything fit to be configured again: the
    // confirmations must come once more, and once each.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        h.clear();
        h.configure({SIP_OPTION_DIALOG_EVENT});
        EXPECT_EQ(h.seen(SIP_Config_Cnf).size(), 1u);
        if (round == 0) {
            EXPECT_EQ(SipDialog_allowEventCount(), 1) << "option 6 reaches dialog 0";
        }
        h.clear();
        h.postEmpty(SIP_Reset_To_Idle_Req, kUa, kStack);
        h.settle();
        EXPECT_EQ(h.uaState(), "Idle");
        EXPECT_EQ(h.seen(SIP_Reset_To_Idle_Cnf).size(), 1u);
        EXPECT_GE(h.find(SIP_Reset_To_Idle_Req, SPEC_SipTrnsp), 0);
    }
    h.stop();
}

TEST_F(SipUaTest, UnregisterAsksTheEventSpeciesFirstThenEveryRegistration) {
    h.configure();
    // Both kinds of species are kept from answering, so that each step of the sequence stands
    // still until the test posts the confirmation for it.
    Harness::holdBack(SPEC_SipEvNotify, &Script::unregister);
    Harness::holdBack(SPEC_SipReg, &Script::unregister);
    h.clear();
    h.postEmpty(SIP_UnRegister_And_UnSubscribe_Req, kUa, kStack);
    h.settle();
    // The count covers all receivers. Together with the next line it shows that the event species
    // has been asked and no registration has, so subscriptions are ended while the registrations
    // still stand.
    EXPECT_EQ(h.seen(SIP_UnRegister_And_UnSubscribe_Req).size(), 1u);
    EXPECT_GE(h.find(SIP_UnRegister_And_UnSubscribe_Req, SPEC_SipEvNotify), 0);
    h.postEmpty(SIP_UnRegister_And_UnSubscribe_Cnf, kUa, kEvNotify);
    h.settle();
    // seenAt counts every signal a species received, so twelve also means that the registrations
    // got nothing besides this one request each.
    EXPECT_EQ(h.seenAt(SPEC_SipReg).size(), 12u);
    for (int i = 0; i < 12; ++i) {
        // Checked ahead of each answer: even with eleven of the twelve registrations confirmed the
        // stack must hear nothing.
        EXPECT_EQ(h.find(SIP_UnRegister_And_UnSubscribe_Cnf, SPEC_SipStack), -1) << i;
        h.postEmpty(SIP_UnRegister_And_UnSubscribe_Cnf, kUa, reg(i));
        h.settle();
    }
    EXPECT_EQ(h.seen(SIP_UnRegister_And_UnSubscribe_Cnf).size(), 1u);
    EXPECT_GE(h.find(SIP_UnRegister_And_UnSubscribe_Cnf, SPEC_SipStack), 0);
}

// ---- the user agent's own answers -------------------------------------------------------------

struct AnswerCase {
    const char* name;
    std::vector<int> options;
    // Handed to the configuration together with the options; the one case that sets it expects the
    // 305.
    bool forceProxy;
    std::string method;
    std::string extra;
    // A non-empty tag makes the request claim a dialog that doesn't exist, as with "t1" for the
    // stray BYE.
    std::string toTag;
    std::string status;              // "" for no answer
    std::vector<std::string> lines;  // header lines the answer must carry
    // Compared as complete lines. An accepted tag such as 100rel must not be listed as unsupported
    // beside the refused one.
    std::vector<std::string> absent;
    uint32_t signal;  // what else is expected, and where (0: nothing)
    uint32_t at;
};

TEST_F(SipUaTest, AnswersToRequestsOutsideAnyDialog) {
    // The Require rows show the rule for extensions: 100rel and the duo tag are accepted with no
    // option set, replaces just when its option is on, where the spelling Replaces will do too.
    // The 420 names the refused tags alone. The INVITE rows with an empty status are the ones that
    // get through to a dialog.
    const AnswerCase cases[] = {
        {"OPTIONS", {}, false, "OPTIONS", "", "", "SIP/2.0 200 OK", {}, {}, 0, 0},
        {"stray BYE", {}, false, "BYE", "", "t1", "SIP/2.0 481 Call/Transaction Does Not Exist", {}, {}, 0, 0},
        {"stray CANCEL", {}, false, "CANCEL", "", "", "SIP/2.0 481 Call/Transaction Does Not Exist", {}, {}, 0, 0},
        {"stray UPDATE", {}, false, "UPDATE", "", "t1", "SIP/2.0 481 Call/Transaction Does Not Exist", {}, {}, 0, 0},
        {"MESSAGE without option 5",
         {},
         false,
         "MESSAGE",
         "Content-Type: text/plain\r\n",
         "",
         "SIP/2.0 501 Not Implemented",
         {},
         {},
         0,
         0},
        {"MESSAGE with option 5",
         {SIP_OPTION_MESSAGE},
         false,
         "MESSAGE",
         "Content-Type: text/plain\r\n",
         "",
         "SIP/2.0 200 OK",
         {},
         {},
         SIP_Message_Ind,
         SPEC_SipStack},
        {"INFO",
         {},
         false,
         "INFO",
         "",
         "",
         "SIP/2.0 200 OK, I will probe as requested",
         {},
         {},
         SIPTrans_Ind,
         SPEC_turn_prober},
        {"unknown Require tag",
         {},
         false,
         "INVITE",
         "Require: 100rel, x-unknown\r\n",
         "",
         "SIP/2.0 420 Bad Extension",
         {"Unsupported: x-unknown"},
         {"Unsupported: 100rel"},
         0,
         0},
        {"Require of a tag switched off",
         {},
         false,
         "INVITE",
         "Require: replaces\r\n",
         "",
         "SIP/2.0 420 Bad Extension",
         {"Unsupported: replaces"},
         {},
         0,
         0},
        {"Require of a tag switched on",
         {SIP_OPTION_REPLACES},
         false,
         "INVITE",
         "Require: Replaces\r\n",
         "",
         "",
         {},
         {},
         SIPUA_Recv_Invite_Req,
         SPEC_SipDialog},
        {"Require duo is accepted",
         {},
         false,
         "INVITE",
         "Require: com.sovrak.sdp.duo.enable\r\n",
         "",
         "",
         {},
         {},
         SIPUA_Recv_Invite_Req,
         SPEC_SipDialog},
        {"INVITE with a To tag",
         {},
         false,
         "INVITE",
         "",
         "gone",
         "SIP/2.0 481 Call/Transaction Does Not Exist",
         {},
         {},
         0,
         0},
        {"two Refer-To",
         {},
         false,
         "REFER",
         "Refer-To: <sip:a@192.0.2.7>\r\n",
         "",
         "SIP/2.0 400 Bad Request",
         {},
         {},
         0,
         0},
        {"no Refer-To", {}, false, "REFER", "", "", "SIP/2.0 400 Bad Request", {}, {}, 0, 0},
        {"REFER with subscription",
         {},
         false,
         "REFER",
         "Refer-To: <sip:a@192.0.2.7>\r\n",
         "",
         "SIP/2.0 501 Not yet implemented (outofdialog REFER)",
         {},
         {},
         0,
         0},
        {"REFER without subscription",
         {},
         false,
         "REFER",
         "Refer-To: <sip:a@192.0.2.7>\r\nRefer-Sub: false\r\n",
         "",
         "",
         {},
         {},
         SIPUA_Refer_Ind,
         SPEC_SipStack},
        {"NOTIFY refer, no orphan",
         {},
         false,
         "NOTIFY",
         "Event: refer\r\n",
         "t1",
         "SIP/2.0 481 Subscription Does Not Exist",
         {},
         {},
         0,
         0},
        {"NOTIFY presence goes to the events",
         {},
         false,
         "NOTIFY",
         "Event: presence\r\n",
         "t1",
         "",
         {},
         {},
         SIPTrans_Ind,
         SPEC_SipEvNotify},
        {"force proxy, one Via",
         {},
         true,
         "INVITE",
         "",
         "",
         "SIP/2.0 305 Use Proxy",
         {"Contact: <sip:proxy.example.net>"},
         {},
         0,
         0},
        {"unknown method", {}, false, "PUBLISH", "", "", "SIP/2.0 501 Not Implemented", {}, {}, 0, 0},
    };
    int n = 0;
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        // An INVITE that got through in an earlier case leaves its dialog active, and an active
        // dialog holds a new configuration back. The reset to Idle clears that, so the options of
        // this case take effect before its request arrives.
        if (h.uaState() == "Ready") {
            h.postEmpty(SIP_Reset_To_Idle_Req, kUa, kStack);
            h.settle();
        }
        h.configure(c.options, c.forceProxy);
        h.clear();
        const std::string callId = "case" + std::to_string(++n) + "@192.0.2.9";
        // The "two Refer-To" case passes the same method and headers as "REFER with subscription".
        // The last argument, true for this case alone, is what sets them apart.
        h.receive(request(c.method, callId, "z9hG4bKc" + std::to_string(n), "f" + std::to_string(n), c.toTag, c.extra),
                  false, std::string(c.name) == "two Refer-To");
        const auto answers = answersFor(callId);
        if (c.status.empty()) {
            EXPECT_TRUE(answers.empty()) << (answers.empty() ? "" : answers[0]);
        } else {
            ASSERT_EQ(answers.size(), 1u) << "exactly one answer";
            EXPECT_EQ(statusLine(answers[0]), c.status);
            for (const std::string& l : c.lines) EXPECT_TRUE(hasLine(answers[0], l)) << l << "\n" << answers[0];
            for (const std::string& l : c.absent) EXPECT_FALSE(hasLine(answers[0], l)) << l;
        }
        if (c.signal) {
            EXPECT_GE(h.find(c.signal, c.at), 0) << fsm_getSignalName(c.signal);
        } else {
            // Where the user agent answers by itself, an INVITE must not have reached a dialog on
            // the way: the 305, the 420 and the 481 are given before a dialog is handed the call.
            EXPECT_EQ(h.find(SIPUA_Recv_Invite_Req, SPEC_SipDialog), -1);
        }
    }
}

TEST_F(SipUaTest, AckOutsideADialogGetsNothing) {
    h.configure();
    h.clear();
    h.receive(request("ACK", "ack@192.0.2.9", "z9hG4bKack", "f", "t"));
    // Checked for anything sent at all, not just answers with this Call-ID. SIP has no response to
    // an ACK, so even one whose To tag fits no dialog is dropped in silence, unlike the stray BYE
    // with its 481.
    EXPECT_TRUE(h.seen(SipTrnsp_Send_Msg_Req).empty());
    EXPECT_TRUE(h.seenAt(SPEC_SipDialog).empty());
}

TEST_F(SipUaTest, ANewInviteIntoAnExistingDialogIsALoopAndAFullMapIsBusy) {
    h.configure();
    h.clear();
    // Eleven calls, one for each dialog, all left open so that the map stays full for the checks
    // below. They differ in Call-ID, branch and From tag.
    for (int i = 0; i < 11; ++i)
        h.receive(request("INVITE", "call" + std::to_string(i) + "@192.0.2.9", "z9hG4bKi" + std::to_string(i),
                          "from" + std::to_string(i), ""));
    const auto handed = h.seen(SIPUA_Recv_Invite_Req);
    ASSERT_EQ(handed.size(), 11u);
    // Eleven INVITEs over eleven different instances leave exactly one for each, so a dialog taken
    // twice would show as a smaller map.
    std::map<uint32_t, int> perDialog;
    for (const Seen& s : handed) ++perDialog[s.at.instance];
    EXPECT_EQ(perDialog.size(), 11u) << "one dialog each";
    // Same Call-ID and From tag, new branch, no To tag: merged.
    h.receive(request("INVITE", "call4@192.0.2.9", "z9hG4bKmerged", "from4", ""));
    auto a = answersFor("call4@192.0.2.9");
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(statusLine(a[0]), "SIP/2.0 482 Loop Detected");
    // A twelfth call finds no dialog.
    h.receive(request("INVITE", "call11@192.0.2.9", "z9hG4bKi11", "from11", ""));
    a = answersFor("call11@192.0.2.9");
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(statusLine(a[0]), "SIP/2.0 503 Service Unavailable");
    // The record has not been cleared since the first call, so the unchanged count shows that
    // neither the merged INVITE nor the twelfth call was handed to a dialog.
    EXPECT_EQ(h.seen(SIPUA_Recv_Invite_Req).size(), 11u);
    // The dialog's own request still reaches it: a BYE with our tag.
    const std::string ourTag = handed[0].bytes;
    // For the received INVITE the recorded bytes are the tag our side gave the dialog. With it in
    // To the BYE names the full dialog: Call-ID, the caller's tag and ours. The map being full
    // makes no difference, as no new dialog is needed.
    h.receive(request("BYE", "call0@192.0.2.9", "z9hG4bKbye", "from0", ourTag));
    EXPECT_GE(h.find(SIPTrans_Ind, SPEC_SipDialog), 0);
}

TEST_F(SipUaTest, RequestsInsideADialogGoToItsOwner) {
    h.configure();
    h.clear();
    h.receive(request("INVITE", "d@192.0.2.9", "z9hG4bKd", "their", ""));
    const auto handed = h.seen(SIPUA_Recv_Invite_Req);
    ASSERT_EQ(handed.size(), 1u);
    // Our tag and the instance that took the INVITE. The tag goes into the To of each request
    // below, and the instance is the dialog they have to reach.
    const std::string ours = handed[0].bytes;
    const uint32_t index = handed[0].at.instance;
    struct Case {
        const char* name;
        std::string method;
        std::string extra;
        uint32_t specId;  // where the request goes; 0: answered here
        std::string status;
    } cases[] = {
        {"re-INVITE", "INVITE", "", SPEC_SipDialog, ""},
        {"BYE", "BYE", "", SPEC_SipDialog, ""},
        {"INFO", "INFO", "", SPEC_SipDialog, ""},
        {"UPDATE", "UPDATE", "", SPEC_SipDialog, ""},
        {"NOTIFY refer", "NOTIFY", "Event: refer\r\n", SPEC_SipDialog, ""},
        {"NOTIFY dialog", "NOTIFY", "Event: dialog\r\n", SPEC_SipEvNotify, ""},
        {"PRACK, as NOTIFY", "PRACK", "", SPEC_SipEvNotify, ""},
        {"REFER", "REFER", "Refer-To: <sip:c@192.0.2.7>\r\n", SPEC_SipDialog, ""},
        {"REFER without subscription", "REFER", "Refer-To: <sip:c@192.0.2.7>\r\nRefer-Sub: false\r\n", SPEC_SipStack,
         ""},
        {"MESSAGE", "MESSAGE", "", 0, "SIP/2.0 501 Not Implemented"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        h.clear();
        // Every request is in the same dialog but has a new branch, z9hG4bKin1, z9hG4bKin2 and so
        // on, so each opens a transaction of its own and is not taken for a repeat of the one
        // before.
        h.receive(request(c.method, "d@192.0.2.9", "z9hG4bKin" + std::to_string(++n), "their", ours, c.extra));
        const auto a = answersFor("d@192.0.2.9");
        if (c.specId == 0) {
            ASSERT_EQ(a.size(), 1u);
            EXPECT_EQ(statusLine(a[0]), c.status);
            continue;
        }
        EXPECT_TRUE(a.empty());
        // A REFER that wants no subscription goes up to the stack as an indication of its own
        // kind, while the other requests are passed on as transaction indications. The casts give
        // both arms the type of signal.
        const uint32_t signal = c.specId == SPEC_SipStack ? uint32_t(SIPUA_Refer_Ind) : uint32_t(SIPTrans_Ind);
        const int at = h.find(signal, c.specId);
        ASSERT_GE(at, 0);
        // For a dialog the species alone isn't enough: the request has to arrive at the instance
        // that owns the call and not at one of the other ten.
        if (c.specId == SPEC_SipDialog) {
            EXPECT_EQ(h.seen()[at].at.instance, index);
        }
    }
}

TEST_F(SipUaTest, AnIncomingRegisterIsAnsweredAsTheStackSays) {
    h.configure();
    h.clear();
    h.receive(request("REGISTER", "r@192.0.2.9", "z9hG4bKr", "rt", "", "Expires: 120\r\n"));
    const auto ind = h.seen(SIP_Register_Ind);
    ASSERT_EQ(ind.size(), 1u);
    std::unique_ptr<SipUaRegisterInd> r(new SipUaRegisterInd);
    // The expiry comes from the Expires header passed above. The transaction number in the same
    // payload is needed for the answer.
    memcpy(r.get(), ind[0].bytes.data(), sizeof *r);
    EXPECT_STREQ(r->user, "alice");
    EXPECT_EQ(r->expires, 120);
    EXPECT_TRUE(answersFor("r@192.0.2.9").empty()) << "the stack answers";
    SipUaRegisterRes res{};
    res.status = 403;
    g_strlcpy(res.reason, "Forbidden", sizeof res.reason);
    // Ties the stack's answer to the waiting REGISTER; the response carries no Call-ID or other
    // mark of the request.
    res.transId = r->transId;
    h.post(SIP_Register_Res, kUa, kStack, &res, sizeof res);
    h.settle();
    auto a = answersFor("r@192.0.2.9");
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(statusLine(a[0]), "SIP/2.0 403 Forbidden");
    // A second answer from the stack finds the REGISTER answered.
    res.status = 200;
    h.post(SIP_Register_Res, kUa, kStack, &res, sizeof res);
    h.settle();
    a = answersFor("r@192.0.2.9");
    // No clear since the request came in, so a count of one means that the late 200 was dropped
    // and the 403 remains the only answer sent.
    EXPECT_EQ(a.size(), 1u);
}

// ---- responses --------------------------------------------------------------------------------

std::string response(int status, const std::string& method, const std::string& callId, const std::string& branch,
                     const std::string& fromTag, const std::string& toTag) {
    // The mirror image of request: here alice is the sender, so From and Via are ours and the far
    // end's tag goes in To. The branch and the CSeq method lead a response to its transaction, and
    // 101 is the CSeq number of the INVITE written in the fork test below.
    std::string t = "SIP/2.0 " + std::to_string(status) + " Whatever\r\n";
    t += "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=" + branch + "\r\n";
    t += "From: <sip:alice@192.0.2.1>;tag=" + fromTag + "\r\n";
    t += "To: <sip:bob@192.0.2.9>" + (toTag.empty() ? "" : ";tag=" + toTag) + "\r\n";
    t += "Call-ID: " + callId + "\r\nCSeq: 101 " + method + "\r\nContact: <sip:bob@192.0.2.9:5070>\r\n";
    t += "Content-Length: 0\r\n\r\n";
    return t;
}

TEST_F(SipUaTest, ASecond2xxFromAnotherForkIsAMultiple200) {
    h.configure();
    const auto call = startCall(5);
    ASSERT_FALSE(call.first.empty());
    // The dialog sends its INVITE through the user agent.
    const std::string branch = "z9hG4bKinv";
    // Written from the dialog's side with the Call-ID and tag startCall returned, so the user
    // agent can find the dialog again when responses come back. It has no Route header; the one
    // checked below is added on the way out.
    std::string invite = "INVITE sip:bob@192.0.2.9 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.1:5060;branch=" + branch +
                         "\r\nFrom: <sip:alice@192.0.2.1>;tag=" + call.second +
                         "\r\nTo: <sip:bob@192.0.2.9>\r\nCall-ID: " + call.first +
                         "\r\nCSeq: 101 INVITE\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    MsgBuf* buf;
    // The word struct is needed because SIPUA_Trans_Req is also the name of the signal posted
    // below, and the plain name would mean that one.
    auto* tr = h.build<struct SIPUA_Trans_Req>(&buf);
    tr->transId = 1;
    // The cookie names the owner, kind dialog and instance 0, and comes back with the response so
    // that the user agent knows where to deliver it.
    tr->cookie = SipUa_makeCookie(SIPUA_TU_DIALOG, 0, 11);
    SipMsg_copy(&tr->msg, uatest::parse(invite).get());
    h.postBuilt(SIPUA_Trans_Req, kUa, dialog(0), buf);
    h.settle();
    const auto sent = h.seen(SipTrnsp_Send_Msg_Req);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].text.find("Route: <sip:proxy.example.net;lr>"), std::string::npos) << sent[0].text;
    h.clear();
    h.receive(response(200, "INVITE", call.first, branch, call.second, "forkA"));
    auto atDialog = h.seenAt(SPEC_SipDialog);
    ASSERT_EQ(atDialog.size(), 1u);
    EXPECT_EQ(atDialog[0].signal, uint32_t(SIPTrans_Cnf));
    EXPECT_EQ(atDialog[0].at.instance, 0u);
    h.clear();
    // Everything is as in the first 200 but the To tag. A forked INVITE can be accepted by several
    // phones, and the tag is what tells them apart, so forkB is reported as a further 200 instead
    // of a second confirmation.
    h.receive(response(200, "INVITE", call.first, branch, call.second, "forkB"));
    atDialog = h.seenAt(SPEC_SipDialog);
    ASSERT_EQ(atDialog.size(), 1u);
    EXPECT_EQ(atDialog[0].signal, uint32_t(SIPUA_Multiple200_Ind));
    // The first fork's retransmission still goes to the dialog as its own.
    h.clear();
    // The INVITE transaction is already over after its first 2xx, so a repeat no longer arrives as
    // SIPTrans_Cnf. Its tag is the one the dialog accepted, which is why it isn't a Multiple200
    // either; the dialog has to see it to send its ACK again.
    h.receive(response(200, "INVITE", call.first, branch, call.second, "forkA"));
    atDialog = h.seenAt(SPEC_SipDialog);
    ASSERT_EQ(atDialog.size(), 1u);
    EXPECT_EQ(atDialog[0].signal, uint32_t(SIPTrans_200_Ok_Ind));
}

TEST_F(SipUaTest, ResponsesAndRejectionsGoWhereTheCookieSays) {
    h.configure();
    // Indexes count from 0, so 12 for a registration and 11 for a dialog are the first values past
    // the end, and both must be dropped instead of reaching a neighbour.
    struct Case {
        const char* name;
        int32_t cookie;
        uint32_t specId;  // 0: dropped
        uint32_t instance;
    } cases[] = {
        {"registration 3", SipUa_makeCookie(SIPUA_TU_REG, 3, 1), SPEC_SipReg, 3},
        {"registration beyond the count", SipUa_makeCookie(SIPUA_TU_REG, 12, 1), 0, 0},
        {"service", SipUa_makeCookie(SIPUA_TU_SERVICE, 0, 5), SPEC_SipService, 0},
        {"events", SipUa_makeCookie(SIPUA_TU_EVNOTIFY, 0, 5), SPEC_SipEvNotify, 0},
        {"out of session", SipUa_makeCookie(SIPUA_TU_OOSESSION, 0, 5), SPEC_SipOoSessionInfo, 0},
        {"dialog 2, unknown to the map", SipUa_makeCookie(SIPUA_TU_DIALOG, 2, 11), SPEC_SipDialog, 2},
        {"dialog beyond the count", SipUa_makeCookie(SIPUA_TU_DIALOG, 11, 11), 0, 0},
        {"invalid kind", SipUa_makeCookie(SIPUA_TU_INVALID, 0, 0), 0, 0},
    };
    // No dialog has this Call-ID, so the cookie is all there is to go by. That it still reaches
    // dialog 2 shows that the map isn't needed for delivery.
    const std::string text =
        "SIP/2.0 486 Busy\r\nVia: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKz\r\n"
        "From: <sip:alice@192.0.2.1>;tag=a\r\nTo: <sip:bob@192.0.2.9>;tag=b\r\n"
        "Call-ID: nobody@192.0.2.1\r\nCSeq: 1 SUBSCRIBE\r\nContent-Length: 0\r\n\r\n";
    auto msg = uatest::parse(text);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A response and a failure without one, here a timeout, follow the same routing rule, so
        // each cookie is tried with both. The rejection carries no message, only the exception.
        for (uint32_t signal : {uint32_t(SIPTrans_Cnf), uint32_t(SIPTrans_Rej)}) {
            h.clear();
            MsgBuf* buf;
            if (signal == SIPTrans_Cnf) {
                auto* u = h.build<SipTransUserMsg>(&buf);
                u->iTransId = 4;
                u->iUserRef = c.cookie;
                SipMsg_copy(&u->Msg, msg.get());
            } else {
                auto* r = h.build<SipTransRej>(&buf);
                r->iTransId = 4;
                r->iUserRef = c.cookie;
                r->iException = SIPEXC_TIMEOUT;
            }
            h.postBuilt(signal, kUa, kLayer, buf);
            h.settle();
            const auto got = h.seen(signal);
            // h.seen looks at all recorders, so an empty list means that the message was dropped
            // and not sent to a wrong place.
            if (!c.specId) {
                EXPECT_TRUE(got.empty()) << fsm_getSignalName(signal);
                continue;
            }
            ASSERT_EQ(got.size(), 1u) << fsm_getSignalName(signal);
            EXPECT_EQ(got[0].at.specId, c.specId);
            EXPECT_EQ(got[0].at.instance, c.instance);
        }
    }
}

TEST_F(SipUaTest, MessageOutGivesConfirmationOrRejectionToTheStack) {
    h.configure({SIP_OPTION_MESSAGE});
    struct Case {
        int status;
        uint32_t signal;
    } cases[] = {{200, SIP_Message_Cnf}, {404, SIP_Message_Rej}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        h.clear();
        SipUaMessage m{};
        // The cookie is 0x123 for the first message and 0x124 for the second. The increment also
        // leaves n at 1 and then 2, which is used below as the CSeq number of the answer.
        m.ref = SipCallRef{-1, -1, 0x123 + n++};
        g_strlcpy(m.target, "sip:bob@192.0.2.9", sizeof m.target);
        g_strlcpy(m.originator, "sip:alice@192.0.2.1", sizeof m.originator);
        SipBody_set(&m.body, "hello", 5, "text/plain", "");
        std::unique_ptr<SipUaMessage> heap(new SipUaMessage(m));
        h.post(SIP_Message_Req, kUa, kStack, heap.get(), sizeof *heap);
        h.settle();
        const auto sent = h.seen(SipTrnsp_Send_Msg_Req);
        ASSERT_EQ(sent.size(), 1u);
        const std::string& text = sent[0].text;
        ASSERT_EQ(text.rfind("MESSAGE sip:bob@192.0.2.9 SIP/2.0", 0), 0u) << text;
        // The added numbers are the lengths of the searched texts: 8 for ";branch=", 5 for ";tag="
        // and 9 for "Call-ID: ". The first tag in the text is the one in From, since a new request
        // has no To tag yet.
        const size_t b = text.find(";branch=") + 8;
        const std::string branch = text.substr(b, text.find_first_of(";\r", b) - b);
        const size_t f = text.find(";tag=") + 5;
        const std::string fromTag = text.substr(f, text.find_first_of(";\r", f) - f);
        const size_t ci = text.find("Call-ID: ") + 9;
        const std::string callId = text.substr(ci, text.find("\r\n", ci) - ci);
        // The answer must fit the transaction the user agent opened, so the Via value is copied
        // whole, branch included, and From and Call-ID are taken from the sent text. The 5 skips
        // "Via: " at the front and is taken off the length again.
        std::string rsp =
            "SIP/2.0 " + std::to_string(c.status) + " Whatever\r\nVia: " +
            text.substr(text.find("Via: ") + 5, text.find("\r\n", text.find("Via: ")) - text.find("Via: ") - 5) +
            "\r\nFrom: <sip:alice@192.0.2.1>;tag=" + fromTag +
            "\r\nTo: <sip:bob@192.0.2.9>;tag=x\r\nCall-ID: " + callId + "\r\nCSeq: " + std::to_string(n) +
            " MESSAGE\r\nContent-Length: 0\r\n\r\n";
        (void)branch;
        h.receive(rsp);
        const auto got = h.seen(c.signal);
        ASSERT_EQ(got.size(), 1u) << rsp;
        // The call reference stands at the start of both payloads, so its bytes can be read
        // without knowing the rest.
        SipCallRef ref;
        memcpy(&ref, got[0].bytes.data(), sizeof ref);
        // The two outcomes return the cookie in different forms: for the first message the 200
        // brings back makeCookie(SIPUA_TU_MESSAGE, 0, 0x123), while a 404 would bring the bare
        // number the stack gave.
        if (c.signal == SIP_Message_Cnf)
            EXPECT_EQ(ref.cookie, SipUa_makeCookie(SIPUA_TU_MESSAGE, 0, m.ref.cookie)) << "the full cookie";
        else
            EXPECT_EQ(ref.cookie, m.ref.cookie) << "the request's own cookie";
    }
}

// ---- challenges -------------------------------------------------------------------------------

std::string md5Hex(const std::string& text) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
    std::string out;
    char hex[3];
    // Two lower-case digits for each byte, 32 in all for MD5. The case matters because the digest
    // formula hashes this text again. hex has room for the two digits and the closing null.
    for (unsigned int i = 0; i < n; ++i) {
        snprintf(hex, sizeof hex, "%02x", d[i]);
        out += hex;
    }
    return out;
}

// A parameter of a Digest header line, quotes removed.
std::string digestParam(const std::string& line, const std::string& name) {
    size_t at = 0;
    while ((at = line.find(name + "=", at)) != std::string::npos) {
        // The name must follow a space or a comma. Otherwise a search for nonce could stop inside
        // cnonce, where the letter before it is a c.
        if (at > 0 && (line[at - 1] == ' ' || line[at - 1] == ',')) break;
        ++at;
    }
    if (at == std::string::npos) return "";
    at += name.size() + 1;
    // Quoted values end at the next quote and may contain commas; bare ones such as nc=00000002
    // end at a comma or at the end of the line.
    if (line[at] == '"') return line.substr(at + 1, line.find('"', at + 1) - at - 1);
    return line.substr(at, line.find_first_of(",\r", at) - at);
}

// Returns the first header of that name as a whole line, name included and CRLF left off, so it
// can be put into another message as it is. The 2 steps over the CRLF before the name. A missing
// header gives an empty string.
std::string headerLine(const std::string& text, const std::string& name) {
    const size_t at = text.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    return text.substr(at + 2, text.find("\r\n", at + 2) - at - 2);
}

// The answer our credentials give, computed here from the RFC 2617 formula.
void expectDigest(const std::string& line, const std::string& method) {
    // A fatal assertion leaves only this function. The calling test carries on, though it is
    // marked as failed.
    ASSERT_FALSE(line.empty());
    // User, realm and password as the test below configures them. The method and uri go into the
    // second hash, so credentials made for another method would not match.
    const std::string ha1 = md5Hex("alice:tolq.test:secret");
    const std::string ha2 = md5Hex(method + ":" + digestParam(line, "uri"));
    // This is the form for qop auth. The nonce, its count and the cnonce are read from the header
    // itself, since the sender picks the cnonce and only the header tells which one it used.
    const std::string expected = md5Hex(ha1 + ":" + digestParam(line, "nonce") + ":" + digestParam(line, "nc") + ":" +
                                        digestParam(line, "cnonce") + ":auth:" + ha2);
    EXPECT_EQ(digestParam(line, "username"), "alice") << line;
    EXPECT_EQ(digestParam(line, "response"), expected) << line;
}

TEST_F(SipUaTest, AChallengedMessageIsSentOnceMoreWithCredentials) {
    struct Case {
        int status;
        const char* challenge;
        const char* answer;
        bool kept;  // later requests carry it too
    } cases[] = {{407, "Proxy-Authenticate", "Proxy-Authorization", true},
                 {401, "WWW-Authenticate", "Authorization", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        if (h.uaState() == "Ready") {
            h.postEmpty(SIP_Reset_To_Idle_Req, kUa, kStack);
            h.settle();
        }
        auto cfg = h.config({SIP_OPTION_MESSAGE});
        SipAuthCredential& cred = cfg->profile.credentials[0];
        cred.inUse = 1;
        g_strlcpy(cred.user, "alice", sizeof cred.user);
        g_strlcpy(cred.password, "secret", sizeof cred.password);
        // The realm has to be the one in the challenge below, as that is how credentials are
        // matched to a challenge, and it is also part of the first hash.
        g_strlcpy(cred.realm, "tolq.test", sizeof cred.realm);
        h.post(SIP_Int_Config_Req, kUa, kStack, cfg.get(), sizeof *cfg);
        h.settle();
        ASSERT_EQ(h.uaState(), "Ready");
        // Sends one MESSAGE and returns its text as the transport got it. Clearing first makes the
        // count cover this message alone; an empty string means that nothing was sent.
        auto sendMessage = [&](int cookie) {
            h.clear();
            std::unique_ptr<SipUaMessage> m(new SipUaMessage{});
            m->ref = SipCallRef{-1, -1, cookie};
            g_strlcpy(m->target, "sip:bob@192.0.2.9", sizeof m->target);
            g_strlcpy(m->originator, "sip:alice@192.0.2.1", sizeof m->originator);
            SipBody_set(&m->body, "hi", 2, "text/plain", "");
            h.post(SIP_Message_Req, kUa, kStack, m.get(), sizeof *m);
            h.settle();
            const auto sent = h.seen(SipTrnsp_Send_Msg_Req);
            EXPECT_EQ(sent.size(), 1u);
            return sent.empty() ? std::string() : sent.back().text;
        };
        // An answer from the peer to a request the transport sent.
        auto answerTo = [&](const std::string& req, int status, const std::string& extra) {
            // Via, From, Call-ID and CSeq are copied from the request, so the answer finds the
            // right transaction, be it the first attempt or the repeated one. extra must bring its
            // own CRLF.
            h.clear();
            h.receive("SIP/2.0 " + std::to_string(status) + " Answer\r\n" + headerLine(req, "Via") + "\r\n" +
                      headerLine(req, "From") + "\r\nTo: <sip:bob@192.0.2.9>;tag=srv\r\n" + headerLine(req, "Call-ID") +
                      "\r\n" + headerLine(req, "CSeq") + "\r\n" + extra + "Content-Length: 0\r\n\r\n");
        };
        const std::string challenge = std::string(c.challenge) +
                                      ": Digest realm=\"tolq.test\", nonce=\"abc123\", qop=\"auth\", algorithm=MD5\r\n";
        const std::string first = sendMessage(7);
        ASSERT_FALSE(first.empty());
        // Nothing is sent ahead of a challenge: the configured credentials need the nonce from it.
        EXPECT_EQ(headerLine(first, c.answer), "");
        answerTo(first, c.status, challenge);
        const auto again = h.seen(SipTrnsp_Send_Msg_Req);
        ASSERT_EQ(again.size(), 1u) << "sent once more, once";
        const std::string second = again[0].text;
        expectDigest(headerLine(second, c.answer), "MESSAGE");
        // The repeat is a transaction of its own and so needs another branch, while the Call-ID
        // stays to mark it as the same message.
        EXPECT_NE(headerLine(second, "Via"), headerLine(first, "Via")) << "a new branch";
        EXPECT_EQ(headerLine(second, "Call-ID"), headerLine(first, "Call-ID"));
        if (!c.kept) {
            // Challenged again although it carried our answer: not sent a
            // third time, the stack hears of the refusal.
            answerTo(second, c.status, challenge);
            EXPECT_TRUE(h.seen(SipTrnsp_Send_Msg_Req).empty());
            const auto rej = h.seen(SIP_Message_Rej);
            ASSERT_EQ(rej.size(), 1u);
            std::unique_ptr<SipUaMessageRej> r(new SipUaMessageRej);
            memcpy(r.get(), rej[0].bytes.data(), sizeof *r);
            EXPECT_EQ(r->reason.status, c.status);
            EXPECT_EQ(r->ref.cookie, 7);
            // Sends a fresh message after the refusal. The 401 was answered for that one request,
            // so the new one starts without credentials again.
            EXPECT_EQ(headerLine(sendMessage(8), c.answer), "") << "a 401 answer is not kept";
            continue;
        }
        // The answer to the re-sent one confirms with the full cookie.
        answerTo(second, 200, "");
        const auto cnf = h.seen(SIP_Message_Cnf);
        ASSERT_EQ(cnf.size(), 1u);
        SipCallRef ref;
        memcpy(&ref, cnf[0].bytes.data(), sizeof ref);
        // The confirmation must carry the cookie of the message the stack sent, 7, although the
        // transaction it answers is the repeated one.
        EXPECT_EQ(ref.cookie, SipUa_makeCookie(SIPUA_TU_MESSAGE, 0, 7));
        // Later requests keep the proxy's answer.
        const std::string later = sendMessage(8);
        const std::string line = headerLine(later, c.answer);
        expectDigest(line, "MESSAGE");
        // The nonce is still the one from the first challenge. The repeated message used it with
        // count 1, so this one has to say 2; a server may refuse a count it has already seen.
        EXPECT_EQ(digestParam(line, "nc"), "00000002");
        // The proxy refuses it: not sent once more.
        answerTo(later, c.status, challenge);
        EXPECT_TRUE(h.seen(SipTrnsp_Send_Msg_Req).empty());
        const auto rej = h.seen(SIP_Message_Rej);
        ASSERT_EQ(rej.size(), 1u);
        std::unique_ptr<SipUaMessageRej> r(new SipUaMessageRej);
        memcpy(r.get(), rej[0].bytes.data(), sizeof *r);
        // A challenge to a request that already carried our answer counts as a refusal. The stack
        // gets the status and its own cookie, here 8, and the loop of challenge and repeat ends.
        EXPECT_EQ(r->reason.status, c.status);
        EXPECT_EQ(r->ref.cookie, 8);
    }
}

TEST_F(SipUaTest, TheLearnedGruuIsTheContactOfANewCallWhenGruuIsInUse) {
    struct Case {
        const char* name;
        std::vector<int> options;
        const char* expected;
    } cases[] = {{"gruu option", {SIP_OPTION_GRUU}, "sip:alice@example.com;gr=urn:uuid:1"}, {"no gruu option", {}, ""}};
    // Counts on through both cases, so each call has a stack ID of its own: 1 and then 2.
    int stackID = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (h.uaState() == "Ready") {
            h.postEmpty(SIP_Reset_To_Idle_Req, kUa, kStack);
            h.settle();
        }
        h.configure(c.options);
        SipUaSetGruu g{};
        g_strlcpy(g.gruu, "sip:alice@example.com;gr=urn:uuid:1", sizeof g.gruu);
        // Posted without settling: startCall settles for both messages, and the GRUU has to be
        // handled ahead of the call for the contact to be there.
        h.post(SIPUA_Set_Gruu, kUa, reg(0), &g, sizeof g);
        const auto call = startCall(++stackID);
        EXPECT_FALSE(call.first.empty());
        EXPECT_EQ(call.second.size(), 16u) << "a tag of 16 hex digits";
        EXPECT_NE(call.first.find("@127.0.0.1"), std::string::npos) << call.first;
        // The GRUU is learned in both cases. Without the option the new call must get an empty
        // contact, not the learned one.
        EXPECT_EQ(lastGruu, c.expected);
    }
}

TEST_F(SipUaTest, AReferWithReplacesNamesTheReplacedDialog) {
    h.configure();
    h.clear();
    h.receive(request("INVITE", "x@192.0.2.9", "z9hG4bKx", "their", ""));
    const auto handed = h.seen(SIPUA_Recv_Invite_Req);
    ASSERT_EQ(handed.size(), 1u);
    const std::string ourTag = handed[0].bytes;
    const int index = int(handed[0].at.instance);
    // Binds stack ID 7 to the dialog that took the INVITE. The user agent chose that dialog
    // itself, so until this message the stack's number for it is unknown and a Replaces by stack
    // ID could not be resolved.
    SipUaDialogAllocated a{};
    a.ref = SipCallRef{70, 7, -1};
    a.dialogIndex = index;
    h.post(SIPUA_Dialog_Allocated, kUa, kStack, &a, sizeof a);
    h.settle();
    // In the expected URI %40, %3B and %3D stand for @, ; and =, escaped because Replaces is a
    // header inside a URI. to-tag is the far end's tag and from-tag ours, although it was the far
    // end that sent the INVITE.
    struct Case {
        const char* name;
        int32_t replaceStackID;
        bool withUri;
        std::string expected;  // "" when nothing reaches the dialog
    } cases[] = {
        {"known dialog", 7, true, "sip:carol@192.0.2.7?Replaces=x%40192.0.2.9%3Bto-tag%3Dtheir%3Bfrom-tag%3D" + ourTag},
        {"unknown dialog", 9, true, ""},
        {"no Refer-To", 7, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        h.clear();
        MsgBuf* buf;
        auto* r = h.build<SipUaReferReq>(&buf);
        r->ref = SipCallRef{70, 7, -1};
        // The pool comes first: decoding the URI below stores its parts there.
        SipUaPayloadPool_init(&r->pool);
        SipUrl_init(&r->referTo);
        // Without the URI, referTo is merely initialised. A Replaces has nothing to be attached to
        // then, and the request must not reach the dialog.
        if (c.withUri) {
            ASSERT_TRUE(SipUrl_decodeFromString(&r->referTo, "sip:carol@192.0.2.7", &r->pool.pool, true));
        }
        r->bReplace = 1;
        r->replaceStackID = c.replaceStackID;
        h.postBuilt(SIPUA_Refer_Req, kUa, kStack, buf);
        h.settle();
        const auto got = h.seen(SIPUA_Refer_Req);
        if (c.expected.empty()) {
            EXPECT_EQ(h.find(SIPUA_Refer_Req, SPEC_SipDialog), -1);
            continue;
        }
        // Position 0 means that it was the first message recorded since the clear, so got[0] below
        // is this very one.
        ASSERT_EQ(h.find(SIPUA_Refer_Req, SPEC_SipDialog), 0);
        EXPECT_EQ(got[0].at.instance, uint32_t(index));
        EXPECT_EQ(got[0].text, c.expected);
    }
}

TEST_F(SipUaTest, OrphanedReferSubscriptionsOutliveTheirDialog) {
    h.configure();
    std::vector<std::pair<std::string, std::string>> calls;
    // Stack IDs 20 to 25 on dialogs 0 to 5, in that order, so call i can be ended as dialog(i)
    // below.
    for (int i = 0; i < 6; ++i) calls.push_back(startCall(20 + i));
    // Each dialog ends while its transfer's NOTIFYs are still due.
    for (int i = 0; i < 6; ++i) {
        SipDialogTermInd t{};
        t.ref = SipCallRef{120 + i, 20 + i, -1};
        // This flag makes the difference to an ordinary end, where the stack is told at once: the
        // call is kept for the NOTIFYs still to come.
        t.transferInProgress = 1;
        // Cleared on every pass, so a missing SIPUA_Term_Ind speaks for this call alone.
        h.clear();
        h.post(SIPUA_Term_Ind, kUa, dialog(i), &t, sizeof t);
        h.settle();
        EXPECT_GE(h.find(SIPUA_Term_Res, SPEC_SipDialog), 0);
        // There is room for five, so calls 20 to 24 are kept without a word to the stack. The
        // dialog itself is released in every case, as the line above checks.
        if (i < 5) {
            EXPECT_EQ(h.find(SIPUA_Term_Ind, SPEC_SipStack), -1) << "kept, not reported";
            continue;
        }
        // The sixth pushes the first out: its call is reported as ended.
        const int bye = h.find(SIPUA_Bye_Ind, SPEC_SipStack);
        const int term = h.find(SIPUA_Term_Ind, SPEC_SipStack);
        ASSERT_GE(bye, 0);
        ASSERT_GT(term, bye);
        SipCallRef ref;
        memcpy(&ref, h.seen()[term].bytes.data(), sizeof ref);
        // The oldest entry gives way: stack ID 20 is the first call, not the one that has just
        // ended.
        EXPECT_EQ(ref.stackID, 20);
    }
    // The pushed-out subscription is gone; a kept one takes its final NOTIFY.
    h.clear();
    // The same kind of NOTIFY that a kept subscription accepts. Call 20 lost its place, so its
    // Call-ID and tag are no longer known and the user agent answers 481 itself.
    h.receive(request("NOTIFY", calls[0].first, "z9hG4bKn0", "peer", calls[0].second, "Event: refer\r\n"));
    auto a = answersFor(calls[0].first);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(statusLine(a[0]), "SIP/2.0 481 Subscription Does Not Exist");
    h.clear();
    // The dialog of this call is gone, so the kept entry alone matches the NOTIFY by Call-ID and
    // our tag. Subscription-State: terminated says that no more will follow, which lets the entry
    // go and ends the call for the stack.
    h.receive(request("NOTIFY", calls[2].first, "z9hG4bKn2", "peer", calls[2].second,
                      "Event: refer\r\nSubscription-State: terminated\r\nContent-Type: message/sipfrag\r\n",
                      "SIP/2.0 200 OK\r\n"));
    a = answersFor(calls[2].first);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(statusLine(a[0]), "SIP/2.0 200 OK");
    EXPECT_GE(h.find(SIPUA_NotifyRefer_Ind, SPEC_SipStack), 0);
    const int term = h.find(SIPUA_Term_Ind, SPEC_SipStack);
    ASSERT_GE(term, 0) << "the ended subscription ends the call";
    SipCallRef ref;
    memcpy(&ref, h.seen()[term].bytes.data(), sizeof ref);
    // calls[2] was started as 20 + 2.
    EXPECT_EQ(ref.stackID, 22);
}

TEST_F(SipUaTest, TheTransportReadsTheConfiguredCredentials) {
    // Profiles count from 0, so 1 is already past the only one and gives null.
    EXPECT_EQ(SipUa_authContext(1), nullptr) << "one profile";
    auto cfg = h.config();
    g_strlcpy(cfg->profile.credentials[0].user, "carol", sizeof cfg->profile.credentials[0].user);
    h.post(SIP_Int_Config_Req, kUa, kStack, cfg.get(), sizeof *cfg);
    h.settle();
    // Read directly, without a message, after the configuration has been settled; the user name
    // must be the one just configured and not an older copy.
    const SipAuthContext* ctx = SipUa_authContext(0);
    ASSERT_NE(ctx, nullptr);
    EXPECT_STREQ(ctx->credentials[0].user, "carol");
}

TEST_F(SipUaTest, OnlyTheDefaultRegistrationIsReportedToTheStack) {
    h.configure();
    h.clear();
    SipUaRegistrationReport r{};
    g_strlcpy(r.aor, "alice@example.com", sizeof r.aor);
    g_strlcpy(r.slot.registrar, "reg2.example", sizeof r.slot.registrar);
    r.slot.index = 2;
    r.slot.status = SIPUA_REG_REGISTERED;
    g_strlcpy(r.localAddr, "192.0.2.1:5060", sizeof r.localAddr);
    h.post(SIPUA_Registration_Report, kUa, reg(2), &r, sizeof r);
    // The second report reuses the first with another slot and registrar, so both say registered
    // with the same local address and the sender decides which is passed on.
    r.slot.index = 4;
    g_strlcpy(r.slot.registrar, "reg4.example", sizeof r.slot.registrar);
    h.post(SIPUA_Registration_Report, kUa, reg(4), &r, sizeof r);
    h.settle();
    const auto got = h.seen(SIP_Registration_Report);
    // Two reports went in and one comes out. Registrations that are not the default keep their
    // reports from the stack.
    ASSERT_EQ(got.size(), 1u);
    // c_str() compares up to the first null, so the length of the recorded bytes doesn't matter.
    EXPECT_STREQ(got[0].bytes.c_str(), "192.0.2.1:5060");
}

}  // namespace

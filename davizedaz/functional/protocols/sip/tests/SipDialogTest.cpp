// The dialog species on the runtime with recording species in the places
// of the user agent, the transaction layer and the stack, on the manual
// clock: configuration and reset of all 11 dialogs, the busy answer, the
// way out through BYE and termination, the answer guard, the Allow-Events
// list and the command line.
#include <gtest/gtest.h>

#include "SipDialogRig.h"

using namespace dialogrig;

namespace {

TEST_F(DialogRuntime, EveryDialogConfiguresAndResets) {
    for (uint32_t i = 0; i < SIPDIALOG_COUNT; ++i) {
        EXPECT_EQ(state(i), "Idle");
        configure(i);
    }
    settle();
    auto cnf = seen(SIP_Config_Cnf);
    ASSERT_EQ(cnf.size(), size_t(SIPDIALOG_COUNT));
    for (uint32_t i = 0; i < SIPDIALOG_COUNT; ++i) {
        EXPECT_EQ(cnf[i].at, SPEC_SipUa);
        EXPECT_EQ(cnf[i].sender.specId, SPEC_SipDialog);
        EXPECT_EQ(state(i), "Ready");
    }

    // A new configuration while ready is confirmed again; a short one is not.
    configure(4);
    MsgBuf* buf = sys_getBuf(sys_getGlobData(), kUa, 8);
    send(SIP_Int_Config_Req, dialog(5), kUa, buf);
    postEmpty(SIP_Reset_To_Idle_Req, dialog(6), kUa);
    settle();
    cnf = seen(SIP_Config_Cnf);
    ASSERT_EQ(cnf.size(), size_t(SIPDIALOG_COUNT + 1));
    EXPECT_EQ(cnf.back().sender.instance, 4u);
    EXPECT_EQ(state(5), "Ready");

    // The reset is answered to its sender; the dialog is Idle and takes a configuration again.
    auto reset = seen(SIP_Reset_To_Idle_Cnf);
    ASSERT_EQ(reset.size(), 1u);
    EXPECT_EQ(reset[0].sender.instance, 6u);
    EXPECT_EQ(state(6), "Idle");
    configure(6);
    settle();
    EXPECT_EQ(state(6), "Ready");
}

TEST_F(DialogRuntime, ByeSentAnswersBusyAndEndsWithTermination) {
    configure(2);
    settle();
    toOkWaitCnfAck(2);
    const long guardTimers = sys_armedTimerCount();
    bye(2, 486, "Busy Here");
    settle();
    EXPECT_EQ(state(2), "Bye_Sent");
    EXPECT_EQ(sys_armedTimerCount(), guardTimers - 1) << "the answer guard stops";
    ASSERT_EQ(seen(SIPUA_Bye_Cnf).size(), 1u);
    auto reqs = seen(SIPUA_Trans_Req);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].text.rfind("BYE ", 0), 0u) << reqs[0].text;
    EXPECT_EQ(reqs[0].cookie, SipDialog_cookie(2, SIPDIALOG_COOKIE_CALL));
    EXPECT_EQ(reqs[0].transId, -1);
    EXPECT_EQ(headerOf(reqs[0].text, "Reason"), "SIP ;cause=486 ;text=\"Busy Here\"");

    // Any request meanwhile is answered busy, once.
    deliver(SIPTrans_Ind, 2, request("INFO"), -1, 17);
    settle();
    auto res = seen(SIPTrans_Res);
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res[0].at, kLayer.specId);
    EXPECT_EQ(res[0].transId, 17);
    EXPECT_EQ(res[0].cookie, SipDialog_cookie(2, SIPDIALOG_COOKIE_OTHER));
    EXPECT_EQ(res[0].text.rfind("SIP/2.0 480 Temporarily Unavailable - Busy\r\n", 0), 0u) << res[0].text;
    EXPECT_EQ(headerOf(res[0].text, "Retry-After"), "10");
    EXPECT_EQ(headerOf(res[0].text, "CSeq"), "7 INFO");

    // A response to another request changes nothing; the BYE's ends the dialog.
    deliver(SIPTrans_Cnf, 2, response(200, "INFO", 3), SipDialog_cookie(2, 1));
    settle();
    EXPECT_EQ(state(2), "Bye_Sent");
    deliver(SIPTrans_Cnf, 2, response(200, "BYE", 102), SipDialog_cookie(2, SIPDIALOG_COOKIE_CALL));
    settle();
    EXPECT_EQ(state(2), "Terminated");
    EXPECT_EQ(seen(SIPUA_Bye_Cnf).size(), 1u) << "the application asked: no second confirmation";
    auto term = seen(SIPUA_Term_Ind);
    ASSERT_EQ(term.size(), 1u);
    EXPECT_EQ(term[0].at, SPEC_SipUa);
    EXPECT_EQ(term[0].flag, 0);

    // Terminated answers busy too, then the user agent's answer makes the dialog ready.
    deliver(SIPTrans_Ind, 2, request("OPTIONS", 8), -1, 18);
    settle();
    EXPECT_EQ(seen(SIPTrans_Res).size(), 1u) << "a request in Terminated other than NOTIFY is ignored";
    postEmpty(SIPUA_Term_Res, dialog(2), kUa);
    settle();
    EXPECT_EQ(state(2), "Ready");
}

TEST_F(DialogRuntime, BusyAnswerInEveryWaitingState) {
    configure(1);
    settle();
    // Invite_Sent answers any request busy; the peer's BYE after a provisional answer is taken.
    postEmpty(SIPUA_Outgoing_OK, dialog(1), dialog(1));
    settle();
    ASSERT_EQ(state(1), "Invite_Sent");
    deliver(SIPTrans_Ind, 1, request("UPDATE"), -1, 20);
    settle();
    ASSERT_EQ(seen(SIPTrans_Res).size(), 1u);
    EXPECT_EQ(seen(SIPTrans_Res)[0].text.rfind("SIP/2.0 480 ", 0), 0u);

    MsgBuf* prov;
    build<SipCallRef>(dialog(1), &prov, 64);
    send(SIPUA_Prov_Ind, dialog(1), dialog(1), prov);
    settle();
    EXPECT_EQ(state(1), "Recvd_Prov");
    EXPECT_EQ(seen(SIPUA_Prov_Ind).size(), 1u) << "the provisional indication goes on to the stack";

    deliver(SIPTrans_Ind, 1, request("BYE"), -1, 21);
    settle();
    EXPECT_EQ(state(1), "Wait_Bye_Res");
    auto res = seen(SIPTrans_Res);
    ASSERT_EQ(res.size(), 2u);
    EXPECT_EQ(res[1].text.rfind("SIP/2.0 200 OK\r\n", 0), 0u);
    auto byeInd = seen(SIPUA_Bye_Ind);
    ASSERT_EQ(byeInd.size(), 1u);
    EXPECT_EQ(byeInd[0].number, 8);

    // Wait_Bye_Res answers busy; the application's answer terminates.
    deliver(SIPTrans_Ind, 1, request("INFO", 9), -1, 22);
    postEmpty(SIPUA_Bye_Res, dialog(1), kStack);
    settle();
    EXPECT_EQ(seen(SIPTrans_Res).size(), 3u);
    EXPECT_EQ(state(1), "Terminated");
    EXPECT_EQ(seen(SIPUA_Term_Ind).size(), 1u);
}

TEST_F(DialogRuntime, UnknownRequestsAndPendingRequests) {
    configure(3);
    settle();
    toOkWaitCnfAck(3);
    struct Case {
        const char* method;
        const char* statusLine;
        int cookie;
    } cases[] = {
        {"INVITE", "SIP/2.0 491 Request Pending", SIPDIALOG_COOKIE_ERROR},
        {"UPDATE", "SIP/2.0 491 Request Pending", SIPDIALOG_COOKIE_ERROR},
        {"OPTIONS", "SIP/2.0 500 Server Internal Error", SIPDIALOG_COOKIE_ERROR},
    };
    int n = 0;
    for (const Case& c : cases) {
        deliver(SIPTrans_Ind, 3, request(c.method, 30 + n), -1, 30 + n);
        settle();
        auto res = seen(SIPTrans_Res);
        ASSERT_EQ(res.size(), size_t(++n));
        EXPECT_EQ(res.back().text.rfind(std::string(c.statusLine) + "\r\n", 0), 0u) << c.method;
        EXPECT_EQ(res.back().cookie, SipDialog_cookie(3, c.cookie));
    }
    EXPECT_EQ(state(3), "OK_Wait_Cnf_Ack");

    // A response is not a request: dropped with a warning, nothing answered.
    deliver(SIPTrans_Ind, 3, response(200, "INFO", 4));
    settle();
    EXPECT_EQ(seen(SIPTrans_Res).size(), size_t(n));
}

TEST_F(DialogRuntime, AnswerGuardSendsCancelAndAStoppedGuardNeverFires) {
    configure(0);
    configure(1);
    settle();
    postEmpty(SIPUA_Outgoing_OK, dialog(0), dialog(0));
    postEmpty(SIPUA_Outgoing_OK, dialog(1), dialog(1));
    settle();
    // Dialog 1 is ended by the application at once: CANCEL, and its guard stops.
    bye(1, 0, "");
    settle();
    EXPECT_EQ(state(1), "Cancel_Sent");
    auto reqs = seen(SIPUA_Trans_Req);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].text.rfind("CANCEL ", 0), 0u) << reqs[0].text;
    EXPECT_EQ(reqs[0].cookie, SipDialog_cookie(1, SIPDIALOG_COOKIE_CALL));

    // 600 s less 0 to 4.
    advanceTo(595 * 1000);
    EXPECT_EQ(state(0), "Invite_Sent");
    advanceTo(600 * 1000);
    EXPECT_EQ(state(0), "Cancel_Sent");
    reqs = seen(SIPUA_Trans_Req);
    ASSERT_EQ(reqs.size(), 2u) << "only dialog 0's guard fired";
    EXPECT_EQ(reqs[1].cookie, SipDialog_cookie(0, SIPDIALOG_COOKIE_CALL));
    EXPECT_EQ(state(1), "Cancel_Sent");

    // The CANCEL's transaction failing ends the dialog.
    MsgBuf* buf;
    SipTransRej* rej = build<SipTransRej>(kUa, &buf);
    rej->iTransId = 3;
    rej->iUserRef = SipDialog_cookie(0, SIPDIALOG_COOKIE_CALL);
    rej->iException = SIPEXC_TIMEOUT;
    send(SIPTrans_Rej, dialog(0), kUa, buf);
    settle();
    EXPECT_EQ(state(0), "Terminated");
}

TEST_F(DialogRuntime, TermResOutsideTerminatedChangesNothing) {
    configure(7);
    settle();
    const size_t before = seenCount();
    postEmpty(SIPUA_Term_Res, dialog(7), kUa);
    postEmpty(SIPUA_Update_Req, dialog(7), kStack);
    settle();
    EXPECT_EQ(state(7), "Ready");
    EXPECT_EQ(seenCount(), before);

    // An incoming call waits for its allocation, then rings under the ringing timer.
    postEmpty(SIPUA_Incoming_OK, dialog(7), dialog(7));
    settle();
    EXPECT_EQ(state(7), "Wait_Dialog_Alloc");
    const long timers = sys_armedTimerCount();
    MsgBuf* buf;
    SipDialogCallRefMsg* m = build<SipDialogCallRefMsg>(kStack, &buf);
    m->ref = SipCallRef{5, 1, 9};
    send(SIPUA_Dialog_Allocated, dialog(7), kStack, buf);
    settle();
    EXPECT_EQ(state(7), "Wait_Invite_Res");
    EXPECT_EQ(sys_armedTimerCount(), timers + 1);
}

TEST_F(DialogRuntime, AllowEventsListIsSharedAndBounded) {
    for (int i = 0; i < SIPDIALOG_MAX_ALLOW_EVENTS + 1; ++i) {
        MsgBuf* buf;
        SipDialogAllowEventMsg* m = build<SipDialogAllowEventMsg>(kUa, &buf);
        snprintf(m->event, sizeof m->event, "event%d", i);
        send(SIPUA_Set_Allow_Event, dialog(0), kUa, buf);
    }
    settle();
    ASSERT_EQ(SipDialog_allowEventCount(), SIPDIALOG_MAX_ALLOW_EVENTS);
    EXPECT_STREQ(SipDialog_allowEvent(9), "event9");
    postEmpty(SIPUA_Reset_Allow_Event, dialog(0), kUa);
    settle();
    EXPECT_EQ(SipDialog_allowEventCount(), 0);
}

TEST_F(DialogRuntime, CommandLineAllowsAndDisallowsUpdateAndRefer) {
    const SipAllowTable saved = *SIPUA_allowTable();
    auto command = [](const char* line) {
        MsgBuf* buf;
        const uint32_t size = uint32_t(sizeof(int32_t) + strlen(line) + 1);
        char* p = build<char>(kUa, &buf, size);
        const int32_t words = 2;
        memcpy(p, &words, sizeof words);
        memcpy(p + sizeof words, line, strlen(line) + 1);
        send(CMD_Exec_Req, dialog(0), kUa, buf);
    };
    command("disallow update");
    command("allow refer");
    postEmpty(CMD_Ignore, dialog(0), kUa);
    settle();
    EXPECT_FALSE(SipAllowTable_isEnabled(SIPUA_allowTable(), "UPDATE"));
    EXPECT_TRUE(SipAllowTable_isEnabled(SIPUA_allowTable(), "REFER"));
    command("allow update");
    command("disallow refer");
    command("allow");  // wrong count: nothing changes
    settle();
    EXPECT_TRUE(SipAllowTable_isEnabled(SIPUA_allowTable(), "UPDATE"));
    EXPECT_FALSE(SipAllowTable_isEnabled(SIPUA_allowTable(), "REFER"));
    *SIPUA_allowTable() = saved;
}

}  // namespace

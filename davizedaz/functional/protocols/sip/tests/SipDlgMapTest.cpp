// The user agent's dialog map, its orphaned REFER subscriptions and the
// registration controller, as tables over decoded messages.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "SipMsgText.h"
#include "sipdlgmap.h"
#include "sipregctl.h"

namespace {

// A message as the far end would send it, so From holds the sender's tag and To holds ours. An
// empty tag drops the whole ";tag=" parameter: req("INVITE", "in@peer", "their", "") is a first
// INVITE with no To tag. The Contact port 5062 differs from the Via port 5060, so a test can tell
// which of the two was read.
std::string req(const std::string& method, const std::string& callId, const std::string& fromTag,
                const std::string& toTag) {
    std::string t = method + " sip:bob@192.0.2.9 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK1\r\n";
    t += "From: <sip:alice@192.0.2.1>" + (fromTag.empty() ? "" : ";tag=" + fromTag) + "\r\n";
    t += "To: <sip:bob@192.0.2.9>" + (toTag.empty() ? "" : ";tag=" + toTag) + "\r\n";
    t += "Call-ID: " + callId + "\r\nCSeq: 1 " + method +
         "\r\nContact: <sip:alice@192.0.2.1:5062;transport=tcp>\r\nContent-Length: 0\r\n\r\n";
    return t;
}

// A response keeps the From and To of the request it answers, so for a call of ours our tag is in
// From and the peer's is in To, the reverse of a request coming from the peer.
std::string rsp(int status, const std::string& method, const std::string& callId, const std::string& fromTag,
                const std::string& toTag) {
    std::string t = "SIP/2.0 " + std::to_string(status) + " X\r\nVia: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK1\r\n";
    t += "From: <sip:alice@192.0.2.1>" + (fromTag.empty() ? "" : ";tag=" + fromTag) + "\r\n";
    t += "To: <sip:bob@192.0.2.9>" + (toTag.empty() ? "" : ";tag=" + toTag) + "\r\n";
    t += "Call-ID: " + callId + "\r\nCSeq: 1 " + method +
         "\r\nContact: <sip:bob@192.0.2.9:5070>\r\nContent-Length: 0\r\n\r\n";
    return t;
}

// A text that does not parse is recorded as a failure but still returned as null, because gtest's
// ASSERT macros cannot be used in a function that returns a value. Where callers write
// msg(...).get() inline, the message dies at the end of that statement, so the pointer must not be
// used later.
std::unique_ptr<SipMsg> msg(const std::string& text) {
    auto m = siptext::parse(text);
    EXPECT_TRUE(m) << text;
    return m;
}

struct MapFixture : ::testing::Test {
    SipDialogMap map{};
    // The tests count on exactly 11 entries, indexes 0 to 10. A fatal failure here keeps the test
    // body from running on a map that was not created.
    void SetUp() override { ASSERT_TRUE(SipDialogMap_create(&map, 11)); }
    void TearDown() override { SipDialogMap_destroy(&map); }
};

TEST_F(MapFixture, WhatFindsAnOutgoingDialog) {
    const SipCallRef ref{7, 3, 99};
    // Ours: Call-ID c1, local tag L, remote tag not yet known.
    ASSERT_EQ(SipDialogMap_allocOutgoing(&map, "c1@h", "L", 0, "proxy.example", &ref), 0);
    // A second one, its remote tag known.
    const int other = SipDialogMap_allocOutgoing(&map, "c2@h", "L2", 0, nullptr, &ref);
    // Entries are handed out from the lowest index, so the first dialog is 0 and this one is 1;
    // the table below expects those numbers.
    ASSERT_EQ(other, 1);
    ASSERT_TRUE(SipDialogMap_setRemoteTag(&map, other, msg(rsp(200, "INVITE", "c2@h", "L2", "R2")).get()));
    // Both numbers are expected entry indexes, with -1 for no match. They part in one row only:
    // tag R3 against the stored R2 fails the match by message, while Call-ID and local tag alone
    // still lead to entry 1.
    struct Case {
        const char* name;
        std::string text;
        int byMsg;
        int byCallIdLocal;
    } cases[] = {
        {"response, any To tag while the remote tag is unknown", rsp(200, "INVITE", "c1@h", "L", "any"), 0, 0},
        {"response without To tag", rsp(180, "INVITE", "c1@h", "L", ""), 0, 0},
        {"response, another local tag", rsp(200, "INVITE", "c1@h", "X", "any"), -1, -1},
        {"response, another Call-ID", rsp(200, "INVITE", "c9@h", "L", "any"), -1, -1},
        {"Call-ID differs only in case", rsp(200, "INVITE", "C1@h", "L", "any"), -1, -1},
        {"known remote tag, same fork", rsp(200, "INVITE", "c2@h", "L2", "R2"), 1, 1},
        {"known remote tag, another fork", rsp(200, "INVITE", "c2@h", "L2", "R3"), -1, 1},
        {"request: our tag in To, theirs in From", req("BYE", "c2@h", "R2", "L2"), 1, 1},
        {"request with the roles of a response", req("BYE", "c2@h", "L2", "R2"), -1, -1},
        {"request without To tag", req("INVITE", "c2@h", "R2", ""), 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = msg(c.text);
        EXPECT_EQ(SipDialogMap_findByMsg(&map, m.get()), c.byMsg);
        // Preset to values that no dialog uses, so the 3 checked below can only have been written
        // by the lookup. Both dialogs were allocated with the same reference, hence one expected
        // stackID for either.
        SipCallRef got{-5, -5, -5};
        EXPECT_EQ(SipDialogMap_findByCallIdLocalTag(&map, m.get(), &got), c.byCallIdLocal);
        if (c.byCallIdLocal >= 0) {
            EXPECT_EQ(got.stackID, 3);
        }
    }
    // The first 2xx fixes the remote tag: after that another fork no longer matches by message.
    ASSERT_TRUE(SipDialogMap_setRemoteTag(&map, 0, msg(rsp(200, "INVITE", "c1@h", "L", "first")).get()));
    // Entry 0 took the To tag "any" in the table above; now that "first" is stored, "second" is
    // refused here but still found by Call-ID and local tag. That second lookup also shows that
    // the reference output may be null.
    EXPECT_EQ(SipDialogMap_findByMsg(&map, msg(rsp(200, "INVITE", "c1@h", "L", "second")).get()), -1);
    EXPECT_EQ(SipDialogMap_findByCallIdLocalTag(&map, msg(rsp(200, "INVITE", "c1@h", "L", "second")).get(), nullptr),
              0);
    EXPECT_STREQ(map.aSipDialogs[0].szOutboundProxy, "proxy.example");
    // This dialog was allocated with a null proxy, which must read back as an empty text.
    EXPECT_STREQ(map.aSipDialogs[1].szOutboundProxy, "");
}

TEST_F(MapFixture, AnIncomingDialogAndItsReferences) {
    auto invite = msg(req("INVITE", "in@peer", "their", ""));
    const int i = SipDialogMap_allocIncoming(&map, invite.get());
    ASSERT_EQ(i, 0);
    // A reference into the map's own array, so the checks below see what the setters change
    // without fetching the entry again.
    const SipDialogMapEntry& e = map.aSipDialogs[i];
    // Until setCallRef links a call, stackID stays at -1; the local tag stays null until
    // setLocalTag, since the INVITE carried no To tag.
    EXPECT_EQ(e.stackID, -1);
    EXPECT_EQ(e.Id.szLocalTag, nullptr);
    EXPECT_STREQ(e.Id.szRemoteTag, "their");
    EXPECT_STREQ(e.RemoteContact.host, "192.0.2.1");
    EXPECT_EQ(e.RemoteContact.port, 5062);
    ASSERT_TRUE(SipDialogMap_setLocalTag(&map, i, "mine"));
    // The second call still returns true although its value is dropped, so the result does not
    // tell whether the tag was stored.
    ASSERT_TRUE(SipDialogMap_setLocalTag(&map, i, "ignored"));  // set once
    EXPECT_STREQ(e.Id.szLocalTag, "mine");
    // Tags of either side count as in use, the peer's as well as ours.
    EXPECT_TRUE(SipDialogMap_tagInUse(&map, "mine"));
    EXPECT_TRUE(SipDialogMap_tagInUse(&map, "their"));
    EXPECT_FALSE(SipDialogMap_tagInUse(&map, "other"));
    EXPECT_TRUE(SipDialogMap_callIdInUse(&map, "in@peer"));
    // Replaces names our tag as to-tag and theirs as from-tag.
    EXPECT_EQ(SipDialogMap_findByReplaces(&map, "in@peer", "mine", "their"), i);
    EXPECT_EQ(SipDialogMap_findByReplaces(&map, "in@peer", "their", "mine"), -1);
    EXPECT_EQ(SipDialogMap_findByReplaces(&map, "other@peer", "mine", "their"), -1);

    const SipCallRef ref{4, 8, -1};
    EXPECT_EQ(SipDialogMap_findByStackId(&map, 8), -1);
    SipDialogMap_setCallRef(&map, i, &ref);
    EXPECT_EQ(SipDialogMap_findByStackId(&map, 8), i);
    // This unlinks the call but does not free the entry: stackID 8 is no longer found, while index
    // i still is.
    SipDialogMap_clearCallRefByStackId(&map, 8);
    EXPECT_EQ(SipDialogMap_findByStackId(&map, 8), -1);
    EXPECT_EQ(SipDialogMap_findByIndex(&map, i), i);
    SipDialogMap_free(&map, i);
    // A freed entry answers -1 for its own index, so findByIndex also tells whether an entry is in
    // use.
    EXPECT_EQ(SipDialogMap_findByIndex(&map, i), -1);
    EXPECT_FALSE(SipDialogMap_callIdInUse(&map, "in@peer"));
    EXPECT_TRUE(SipDialogMap_allFree(&map));
}

TEST_F(MapFixture, FullMapAndOverflowingPool) {
    const SipCallRef ref{1, 1, 1};
    // Call-IDs c0 to c10 fill entries 0 to 10 in order; the twelfth allocation, c11, then has
    // nowhere to go.
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(SipDialogMap_allocOutgoing(&map, ("c" + std::to_string(i)).c_str(), "t", 0, nullptr, &ref), i);
    EXPECT_EQ(SipDialogMap_countFree(&map), 0);
    EXPECT_EQ(SipDialogMap_allocOutgoing(&map, "c11", "t", 0, nullptr, &ref), -1);
    // With entry 4 as the only free one, the failed allocation below can be checked for leftovers:
    // the free count must still be 1 and the next good allocation must land in 4.
    SipDialogMap_free(&map, 4);
    // A Call-ID too long for the entry's pool fails the allocation; the entry stays free.
    const std::string huge(600, 'x');
    EXPECT_EQ(SipDialogMap_allocOutgoing(&map, huge.c_str(), "t", 0, nullptr, &ref), -1);
    EXPECT_EQ(SipDialogMap_countFree(&map), 1);
    EXPECT_EQ(SipDialogMap_allocOutgoing(&map, "again", "t", 0, nullptr, &ref), 4);
    // A remote tag that no longer fits is refused.
    SipDialogMap_free(&map, 5);
    // 300 characters fit into the entry's pool, but a tag of 100 more does not. Call-ID and tags
    // therefore share one limit, and a long Call-ID leaves less room for the tag that arrives
    // later.
    const std::string longId(300, 'y');
    const int e = SipDialogMap_allocOutgoing(&map, longId.c_str(), "t", 0, nullptr, &ref);
    ASSERT_EQ(e, 5);
    EXPECT_FALSE(SipDialogMap_setRemoteTag(&map, e, msg(rsp(200, "INVITE", longId, "t", std::string(100, 'z'))).get()));
    // Index 11 is the first one past the end, as the last entry is 10.
    SipDialogMap_setRemoteContact(&map, 11, msg(rsp(200, "INVITE", "c", "t", "r")).get());  // beyond: logged only
}

// ---- orphaned REFER subscriptions -------------------------------------------------------------

struct PortLog {
    // Holds bare pointers in the order of the calls and owns nothing; the buffers belong to the
    // test.
    std::vector<MsgBuf*> ended, dropped;
};
void onEnded(void* ctx, MsgBuf* b) { static_cast<PortLog*>(ctx)->ended.push_back(b); }
void onDropped(void* ctx, MsgBuf* b) { static_cast<PortLog*>(ctx)->dropped.push_back(b); }

TEST_F(MapFixture, ASixthOrphanedSubscriptionPushesOutEntryZero) {
    PortLog log;
    const SipOrphanPort port{&log, onEnded, onDropped};
    OrphanedReferSubs subs;
    SIPUA_orphanedReferSubsInit(&subs);
    LogModule* lm = fsm_getLogModule("SipStack");
    // Six buffers for the loop and one for the long Call-ID. The subscriptions are identified by
    // the addresses of these elements, so the vector must not grow or shrink during the test.
    std::vector<MsgBuf> kept(7);
    const SipCallRef ref{1, 1, 1};
    for (int i = 0; i < 6; ++i) {
        const std::string id = "call" + std::to_string(i);
        const int d = SipDialogMap_allocOutgoing(&map, id.c_str(), "t", 0, nullptr, &ref);
        ASSERT_GE(d, 0);
        const int at = SIPUA_orphanedReferSub(&subs, &map.aSipDialogs[d], &kept[i], &port, lm);
        // There are five places: calls 0 to 4 take places 0 to 4, and call 5 finds them full and
        // lands in place 0, which pushes out call 0.
        EXPECT_EQ(at, i < 5 ? i : 0);
        // The dialog is gone before any search, so the lookups below rest on what the subscription
        // table kept for itself.
        SipDialogMap_free(&map, d);
    }
    ASSERT_EQ(log.ended.size(), 1u);
    EXPECT_EQ(log.ended[0], &kept[0]) << "the oldest call is reported as ended";
    EXPECT_EQ(SIPUA_orphanedReferSubFind(&subs, "call0"), -1);
    EXPECT_EQ(SIPUA_orphanedReferSubFind(&subs, "call5"), 0);
    EXPECT_EQ(SIPUA_orphanedReferSubFind(&subs, "call3"), 3);
    EXPECT_EQ(SIPUA_orphanedReferSubFind(&subs, "nothing"), -1);
    // Ending one by hand goes through the same callback as being pushed out, which brings the
    // count of ended calls to two.
    SIPUA_orphanedReferSubTerminate(&subs, 3, &port);
    EXPECT_EQ(log.ended.size(), 2u);
    // Alloc only names a free place and does not take it: the long Call-ID stored next still goes
    // to place 3.
    EXPECT_EQ(SIPUA_orphanedReferSubAlloc(&subs), 3);
    // A Call-ID longer than the kept field (an IPv6 host) is still found.
    const std::string longId = "0123456789abcdef@[2001:db8:1234:5678:9abc:def0:1234:5678]";
    const int d = SipDialogMap_allocOutgoing(&map, longId.c_str(), "t", 0, nullptr, &ref);
    EXPECT_EQ(SIPUA_orphanedReferSub(&subs, &map.aSipDialogs[d], &kept[6], &port, lm), 3);
    EXPECT_EQ(SIPUA_orphanedReferSubFind(&subs, longId.c_str()), 3);
    // This Call-ID shares only its first 49 characters with the stored one and is still found, so
    // the comparison reaches no further than that. Call-IDs that differ only later count as the
    // same call.
    EXPECT_EQ(SIPUA_orphanedReferSubFind(&subs, (longId.substr(0, 49) + "x]").c_str()), 3);
    // Re-initialisation drops what is kept, never reports it.
    SIPUA_orphanedReferSubsForgetAll(&subs, &port, lm);
    EXPECT_EQ(log.ended.size(), 2u);
    // All five places were taken again (call5, call1, call2, the long one and call4), so five
    // buffers are dropped and the ended count stays at two.
    EXPECT_EQ(log.dropped.size(), 5u);
    EXPECT_EQ(SIPUA_orphanedReferSubAlloc(&subs), 0);
}

// ---- registration controller ------------------------------------------------------------------

SipUaRegistrationReport report(int index, int status, const char* registrar, int profile = 0) {
    // Zeroed first, so fields not set below have a known value.
    SipUaRegistrationReport r{};
    r.profile = profile;
    g_strlcpy(r.aor, "alice@example.com", sizeof r.aor);
    g_strlcpy(r.slot.registrar, registrar, sizeof r.slot.registrar);
    r.slot.index = index;
    r.slot.status = status;
    return r;
}

TEST(SipRegCtlTest, DefaultProxyFailsOverAndFallsBackToTheFirstRegistrar) {
    LogModule* lm = fsm_getLogModule("SipStack");
    std::unique_ptr<SipConfig> cfg(new SipConfig{});
    g_strlcpy(cfg->profile.aszOutboundProxy[0], "first.example", SIP_OUTBOUND_TEXT);
    for (int round = 0; round < 40; ++round) {  // the draws differ from round to round
        SipUaRegController c{};
        SipUaRegController_reset(&c, lm);
        // After a reset no registrar is the default, so the answer comes from the first outbound
        // proxy in the configuration.
        EXPECT_STREQ(SipUaRegController_defaultProxy(&c, cfg.get()), "first.example");
        struct Step {
            // A report, the default slot expected after it, and the expected return value of the
            // report call.
            SipUaRegistrationReport r;
            int defaultIndex;  // -2: either 0 or 3
            bool told;
        } steps[] = {
            {report(3, SIPUA_REG_REGISTERED, "p3.example"), 3, true},
            {report(0, SIPUA_REG_REGISTERED, "p0.example"), 3, false},  // not the default: nothing to tell
            {report(3, SIPUA_REG_DOWN, "p3.example"), 0, false},
            {report(0, SIPUA_REG_REGISTERED, "p0.example"), 0, true},
            {report(0, SIPUA_REG_DOWN, "p0.example"), -1, false},
            {report(12, SIPUA_REG_REGISTERED, "bad.example"), -1, false},   // beyond the slots
            {report(0, SIPUA_REG_REGISTERED, "p0.example", 1), -1, false},  // another profile
            {report(3, SIPUA_REG_REGISTERED, "p3.example"), 3, true},
        };
        // The steps share one controller and their order matters: slot 0 registers in the second
        // step without taking over, which makes it the one left to fall back to when slot 3 goes
        // down in the third.
        for (const Step& s : steps) {
            // The result is true in the rows where a registered report comes from the slot that is
            // the default afterwards. The move from 3 to 0 itself returns false; the next report
            // from slot 0 returns true.
            EXPECT_EQ(SipUaRegController_report(&c, &s.r, lm), s.told);
            EXPECT_EQ(c.defaultIndex, s.defaultIndex);
        }
        EXPECT_STREQ(SipUaRegController_defaultProxy(&c, cfg.get()), "p3.example");
        EXPECT_STREQ(c.aor, "alice@example.com");
        // Both up from nothing: the draw takes either.
        SipUaRegController_reset(&c, lm);
        // Reported as down, both slots are filled in without either becoming the default. The
        // statuses are then set by hand, so no choice is made before the step under test.
        SipUaRegistrationReport both[] = {report(5, SIPUA_REG_DOWN, "p5.example"),
                                          report(7, SIPUA_REG_DOWN, "p7.example")};
        SipUaRegController_report(&c, &both[0], lm);
        SipUaRegController_report(&c, &both[1], lm);
        c.slots[5].status = c.slots[7].status = SIPUA_REG_REGISTERED;
        SipUaRegistrationReport down = report(7, SIPUA_REG_DOWN, "p7.example");
        // With 7 as the default and 5 the only other registered slot, taking 7 down leaves just
        // one candidate, so the result is certain in every round.
        c.defaultIndex = 7;
        SipUaRegController_report(&c, &down, lm);
        EXPECT_EQ(c.defaultIndex, 5);
        EXPECT_STREQ(c.aor, "alice@example.com") << "a reset keeps the AOR";
    }
}

TEST(SipRegCtlTest, TheDrawIsAmongTheRegisteredOnly) {
    LogModule* lm = fsm_getLogModule("SipStack");
    std::set<int> seen;
    // Enough rounds to see each candidate: if the draw among four is about even, the chance of
    // missing one of them in 200 rounds is roughly 4 * 0.75^200, or about 4e-25.
    for (int round = 0; round < 200; ++round) {
        SipUaRegController c{};
        SipUaRegController_reset(&c, lm);
        for (int i : {1, 4, 9}) {
            c.slots[i].status = SIPUA_REG_REGISTERED;
            g_strlcpy(c.slots[i].registrar, "p.example", sizeof c.slots[i].registrar);
        }
        // Slot 6 has a registrar name but is down, so it shows that the draw goes by status and
        // not by whether a name is present.
        c.slots[6].status = SIPUA_REG_DOWN;
        g_strlcpy(c.slots[6].registrar, "down.example", sizeof c.slots[6].registrar);
        SipUaRegistrationReport r = report(2, SIPUA_REG_REGISTERED, "p2.example");
        // The slots above were set directly, so there is still no default and this first report
        // triggers the draw. It also registers slot 2, which makes four candidates with 1, 4 and
        // 9.
        SipUaRegController_report(&c, &r, lm);
        seen.insert(c.defaultIndex);
    }
    EXPECT_EQ(seen, (std::set<int>{1, 2, 4, 9}));
}

TEST(SipRegCtlTest, GlobalCredentialsFollowTheConfiguration) {
    LogModule* lm = fsm_getLogModule("SipStack");
    std::unique_ptr<SipAuthContext> ctx(new SipAuthContext);
    SIPAUTH_init(ctx.get());
    std::unique_ptr<SipConfig> active(new SipConfig{}), pending(new SipConfig{});
    pending->profile.inUse = 1;
    // The profile and its credential entry each have their own inUse mark; both are set here,
    // while the active configuration stays zeroed.
    pending->profile.credentials[0].inUse = 1;
    g_strlcpy(pending->profile.credentials[0].user, "alice", 512);
    g_strlcpy(pending->profile.credentials[0].domain, "CORP", 65);
    g_strlcpy(pending->profile.credentials[0].password, "pw", 512);
    NetAddr local;
    NetAddr_initFromString(&local, "192.0.2.1", 5060, NET_PROTO_UDP);
    SipUa_updateGlobalAuth(ctx.get(), pending.get(), active.get(), 0, &local, lm);
    EXPECT_STREQ(ctx->credentials[0].user, "alice");
    EXPECT_STREQ(ctx->ntlm.user, "alice");
    // The workstation is the text of the local address without its port 5060.
    EXPECT_STREQ(ctx->ntlm.workstation, "192.0.2.1");
    // Undefined IP version: credentials copied, the NTLM side left alone.
    std::unique_ptr<SipAuthContext> ctx2(new SipAuthContext);
    SIPAUTH_init(ctx2.get());
    // A fresh context is used, so the empty NTLM user below means it was not filled in this call.
    SipUa_updateGlobalAuth(ctx2.get(), pending.get(), active.get(), -1, &local, lm);
    EXPECT_STREQ(ctx2->credentials[0].user, "alice");
    EXPECT_STREQ(ctx2->ntlm.user, "");
    // System authentication: empty texts.
    pending->bSysAuth = 1;
    // Runs on the first context, whose NTLM user was "alice" until now, so the empty text shows
    // that the old value is cleared.
    SipUa_updateGlobalAuth(ctx.get(), pending.get(), active.get(), 0, &local, lm);
    EXPECT_STREQ(ctx->ntlm.user, "");
}

}  // namespace

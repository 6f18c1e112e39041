/*
 * Checks the shared SIP tables without a running species: the quirk words per server type, the
 * Allow and Supported tables, and the tables of incoming and outgoing requests. The tables are
 * filled and queried directly, and refusals are recognised by return values and by the text logged
 * under the "SIP" domain. Incoming requests go through a small imitation of a message handler,
 * because keeping a request means taking its buffer over from the running task. The count of
 * outstanding buffers, compared with its value at the start, shows whether each one was kept or
 * given back at the right moment.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <set>
#include <string>

#include "SipMsgText.h"
#include "sip/sipmsgtab.h"
#include "sip/sipshared.h"

namespace {

// Global because the GLib handler is a plain function; the LogCapture in scope decides when it is
// filled.
std::string gLog;
void capture(const gchar*, GLogLevelFlags, const gchar* m, gpointer) { gLog += std::string(m) + "\n"; }

// Collects "SIP" log output for the length of a scope. The constructor empties gLog, so a test
// finds only lines logged since then; captures must not be nested, as the inner one would erase
// what the outer had gathered. The handler id is kept because GLib needs it for removal.
struct LogCapture {
    LogCapture() {
        gLog.clear();
        id = g_log_set_handler("SIP", GLogLevelFlags(G_LOG_LEVEL_MASK), capture, nullptr);
    }
    ~LogCapture() { g_log_remove_handler("SIP", id); }
    guint id;
};

TEST(SipServerQuirks, WordsPerServerType) {
    // The flags are the word indices that must read as set; words from 2 on that are missing from
    // the set must read as clear. Type 5, for example, expects a maximum of 1 and words 2 to 5
    // set, while the unknown type -1 expects 3 and no flags.
    struct Case {
        int type;
        int maxInfo;
        std::set<int> flags;
    } cases[] = {
        {0, 3, {4, 5, 16, 21, 22}},
        {1, 3, {4, 5, 17}},
        {2, 3, {}},
        {3, 3, {5, 6, 7, 8}},
        {4, 3, {5, 9, 10, 11, 14, 15, 16, 17}},
        {5, 1, {2, 3, 4, 5}},
        {6, 3, {21}},
        {7, 3, {21}},
        {8, 3, {}},
        {9, 3, {4, 5, 16, 21, 22}},
        {10, 3, {5, 18, 19, 20}},
        {11, 3, {}},
        {-1, 3, {}},
    };
    for (const Case& c : cases) {
        SipServerQuirks q;
        // Filling the structure with ones first makes a word that the build leaves unwritten show
        // up as wrong, which zeroed memory would hide.
        memset(&q, 0xff, sizeof q);
        LogCapture log;
        SipServerQuirks_build(&q, c.type);
        EXPECT_EQ(q.words[0], 0) << c.type;
        EXPECT_EQ(q.words[SIP_QUIRK_MAX_INFO], c.maxInfo) << c.type;
        // Word 0 and the maximum are compared as numbers above, so the flag check starts at word
        // 2.
        for (int w = 2; w < SIP_SERVER_QUIRK_WORDS; ++w)
            EXPECT_EQ(SipServerQuirks_isSet(&q, w), c.flags.count(w) == 1) << "type " << c.type << " word " << w;
        // Comparing the two conditions checks both directions: the line must appear for type 8 and
        // must be absent for the other types.
        EXPECT_EQ(gLog.find("=== Server type Telio not supported yet  ;-)") != std::string::npos, c.type == 8);
        // The index just past the last word must read as not set.
        EXPECT_FALSE(SipServerQuirks_isSet(&q, SIP_SERVER_QUIRK_WORDS));
    }
}

TEST(SipCapabilityTables, AllowAndSupportedByName) {
    SipAllowTable allow;
    SipAllowTable_init(&allow);
    // The same eight methods appear in the Allow header that the service species sends.
    const char* on[] = {"INVITE", "ACK", "CANCEL", "BYE", "UPDATE", "INFO", "OPTIONS", "NOTIFY"};
    for (const char* m : on) EXPECT_TRUE(SipAllowTable_isEnabled(&allow, m)) << m;
    EXPECT_FALSE(SipAllowTable_isEnabled(&allow, "REFER"));
    EXPECT_FALSE(SipAllowTable_isEnabled(&allow, "MESSAGE"));
    SipAllowTable_set(&allow, "REFER", true);
    SipAllowTable_set(&allow, "UPDATE", false);
    EXPECT_TRUE(SipAllowTable_isEnabled(&allow, "REFER"));
    EXPECT_FALSE(SipAllowTable_isEnabled(&allow, "UPDATE"));
    {
        // A byte copy shows that setting an unknown or differently cased name changes nothing in
        // the table, not just that the lookup fails.
        SipAllowTable before = allow;
        SipAllowTable_set(&allow, "PRACK", true);
        SipAllowTable_set(&allow, "invite", false);  // names match exactly
        EXPECT_EQ(memcmp(&before, &allow, sizeof allow), 0);
        // The capture starts after the two set calls, so the warning it finds comes from the
        // lookup.
        LogCapture log;
        EXPECT_FALSE(SipAllowTable_isEnabled(&allow, "PRACK"));
        EXPECT_NE(gLog.find("SIP_WARNING, File: sipshared"), std::string::npos);
    }

    SipSupportedTable sup;
    SipSupportedTable_init(&sup);
    EXPECT_TRUE(SipSupportedTable_isEnabled(&sup, "100rel"));
    EXPECT_TRUE(SipSupportedTable_isEnabled(&sup, "timer"));
    EXPECT_FALSE(SipSupportedTable_isEnabled(&sup, "replaces"));
    SipSupportedTable_set(&sup, "gruu", true);
    EXPECT_TRUE(SipSupportedTable_acceptsRequire(&sup, "gruu"));
    EXPECT_FALSE(SipSupportedTable_acceptsRequire(&sup, "path"));
    EXPECT_FALSE(SipSupportedTable_acceptsRequire(&sup, "foo"));
    // These three tags are accepted in a Require although the test never switches them on.
    for (const char* tag : {"com.sovrak.sdp.extensions.v1", "com.sovrak.sdp.duo.enable", "com.sovrak.sdp.bfcp.udp"})
        EXPECT_TRUE(SipSupportedTable_acceptsRequire(&sup, tag)) << tag;
}

// A handler's view of the runtime: the current message buffer is freed after
// the handler unless it was kept.
struct Handler {
    Handler() { task.self = FsmAddr{FSM_ID(FSMMOD_SIP, 5), 2}; }
    // Puts a parsed message into a fresh buffer and makes it the task's current one, as if it had
    // just arrived. The returned pointer points into that buffer, so it is valid only as long as
    // the buffer lives.
    SipMsg* receive(const std::string& text) {
        auto m = siptext::parse(text);
        MsgBuf* buf = sys_getBuf(nullptr, task.self, sizeof(SipMsg));
        // The buffer is raw memory, so the message is constructed in place and initialised before
        // anything is copied into it.
        auto* msg = new (fsm_msgData(buf)) SipMsg;
        SipMsg_init(msg, true);
        SipMsg_copy(msg, m.get());
        task.msg = buf;
        task.freeAfterHandler = 1;
        return msg;
    }
    // Frees the buffer only if the flag set by receive() still stands. A table that keeps the
    // request has to take the buffer out of this path, or it would be left with a freed message.
    void endHandler() {
        if (task.freeAfterHandler && task.msg) sys_freeBuf(task.msg);
        task.msg = nullptr;
        task.freeAfterHandler = 0;
    }
    FsmTask task{};
};

// The CSeq number is the caller's transaction id in these tests, so a message found later shows
// which request it was.
std::string request(int cseq) {
    return siptext::join({"INFO sip:a@b SIP/2.0", "Via: SIP/2.0/UDP h;branch=z9hG4bK7", "From: <sip:a@b>;tag=1",
                          "To: <sip:c@d>;tag=2", "Call-ID: x", ("CSeq: " + std::to_string(cseq) + " INFO").c_str(),
                          "Content-Length: 0"});
}

TEST(SipRequestTables, IncomingKeepsBuffersUntilAnswered) {
    // Later counts are relative to this baseline, so buffers already in use elsewhere do not
    // matter.
    const long buffers = sys_outstandingBufCount();
    Handler h;
    SIPMSGTAB_Inc t;
    SIPMSGTAB_Inc_init(&t);
    for (uint32_t id = 100; id < 105; ++id) {
        SipMsg* m = h.receive(request(int(id)));
        ASSERT_TRUE(SIPMSGTAB_Inc_addRequest(&h.task, &t, id, m, h.task.msg, "SipDialog(ui=1,s=2)"));
        h.endHandler();
    }
    EXPECT_EQ(t.iNoElements, 5);
    EXPECT_EQ(sys_outstandingBufCount(), buffers + 5);
    {
        LogCapture log;
        SipMsg* m = h.receive(request(200));
        // A refused request leaves its buffer with the handler, which frees it; the outstanding
        // count therefore stays at five above the baseline.
        EXPECT_FALSE(SIPMSGTAB_Inc_addRequest(&h.task, &t, 200, m, h.task.msg, nullptr));
        h.endHandler();
        EXPECT_NE(gLog.find("SIPMSGTAB_Inc_addRequest - full: 5 / 5"), std::string::npos) << gLog;
    }
    EXPECT_EQ(sys_outstandingBufCount(), buffers + 5);

    std::unique_ptr<SipMsg> rsp(new SipMsg);
    SipMsg_init(rsp.get(), false);
    {
        LogCapture log;
        EXPECT_EQ(SIPMSGTAB_Inc_findRequest(&t, 999, "SipDialog(ui=1,s=2)"), nullptr);
        EXPECT_NE(gLog.find("SipDialog(tid=999) Could not find msg for trans id 999"), std::string::npos);
        // A failed lookup also logs the entries in use. Ids 100 to 104 fill slots 0 to 4, so slot
        // 2 holds 102.
        EXPECT_NE(gLog.find("2 used for trans 102"), std::string::npos) << gLog;
        EXPECT_FALSE(SIPMSGTAB_Inc_makeResponse(&h.task, rsp.get(), 200, "OK", &t, 999, true));
        // With no matching request the response is left untouched, its status code still 0.
        EXPECT_EQ(SipMsg_getStatusCode(rsp.get()), 0);
    }
    SipMsg* found = SIPMSGTAB_Inc_findRequest(&t, 103, nullptr);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(SipMsg_getHeader(found, SIPHDR_CSEQ)->cseq.number, 103u);

    // A provisional answer keeps the entry; the final one frees it.
    ASSERT_TRUE(SIPMSGTAB_Inc_makeResponse(&h.task, rsp.get(), 183, "Progress", &t, 103, false));
    EXPECT_EQ(SipMsg_getStatusCode(rsp.get()), 183);
    EXPECT_EQ(t.iNoElements, 5);
    ASSERT_TRUE(SIPMSGTAB_Inc_makeFinalResponse(&h.task, rsp.get(), 200, "OK", &t, 103));
    EXPECT_EQ(SipMsg_getStatusCode(rsp.get()), 200);
    EXPECT_EQ(SipMsg_getHeader(rsp.get(), SIPHDR_CSEQ)->cseq.number, 103u);
    EXPECT_EQ(t.iNoElements, 4);
    EXPECT_EQ(sys_outstandingBufCount(), buffers + 4);
    // The first final answer released the entry, so a second one for the same id finds nothing.
    EXPECT_FALSE(SIPMSGTAB_Inc_makeFinalResponse(&h.task, rsp.get(), 200, "OK", &t, 103));

    // The freed entry takes the next request.
    SipMsg* m = h.receive(request(300));
    ASSERT_TRUE(SIPMSGTAB_Inc_addRequest(&h.task, &t, 300, m, h.task.msg, nullptr));
    h.endHandler();
    // Id 103 had been in slot 3, and that is the slot the new request gets.
    EXPECT_EQ(t.entries[3].transId, 300u);
    for (uint32_t id : {100u, 101u, 102u, 104u, 300u})
        EXPECT_TRUE(SIPMSGTAB_Inc_makeFinalResponse(&h.task, rsp.get(), 200, "OK", &t, id)) << id;
    EXPECT_EQ(t.iNoElements, 0);
    EXPECT_EQ(sys_outstandingBufCount(), buffers);
}

TEST(SipRequestTables, OutgoingReferences) {
    SIPMSGTAB_Out t;
    SIPMSGTAB_Out_init(&t);
    // The return value is the slot index, which the caller needs for get and remove.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(SIPMSGTAB_Out_addRequest(&t, uint32_t(70 + i), nullptr), i);
    {
        LogCapture log;
        EXPECT_EQ(SIPMSGTAB_Out_addRequest(&t, 99, nullptr), -1);
        EXPECT_NE(gLog.find("SipDialog() SIPMSGTAB_Out_addRequest: queue full for 99"), std::string::npos);
    }
    EXPECT_EQ(SIPMSGTAB_Out_get(&t, 2), 72u);
    SIPMSGTAB_Out_remove(nullptr, &t, 2, nullptr);
    // A free slot reads as 0.
    EXPECT_EQ(SIPMSGTAB_Out_get(&t, 2), 0u);
    EXPECT_EQ(SIPMSGTAB_Out_addRequest(&t, 80, nullptr), 2);
    EXPECT_EQ(SIPMSGTAB_Out_get(&t, 2), 80u);

    // A rejected removal must leave the count at 5. Index 7 is reported as already removed and not
    // as unknown, so the slots reach beyond the five requests the table accepts; 10 and -1 lie
    // outside them.
    struct Case {
        int index;
        const char* log;
    } cases[] = {
        {10, "SipDialog() E Remove unknown outgoing request from queue (10)"},
        {-1, "SipDialog() E Remove unknown outgoing request from queue (-1)"},
        {7, "SipDialog() E Tried to remove already removed element (7)"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        SIPMSGTAB_Out_remove(nullptr, &t, c.index, nullptr);
        EXPECT_NE(gLog.find(c.log), std::string::npos) << gLog;
        EXPECT_EQ(t.iNoElements, 5);
    }
    // Removing slot 4 twice lowers the count once, from 5 to 4.
    SIPMSGTAB_Out_remove(nullptr, &t, 4, nullptr);
    {
        LogCapture log;
        SIPMSGTAB_Out_remove(nullptr, &t, 4, nullptr);
        EXPECT_NE(gLog.find("Tried to remove already removed element (4)"), std::string::npos);
    }
    EXPECT_EQ(t.iNoElements, 4);
    EXPECT_EQ(SIPMSGTAB_Out_get(&t, 10), 0u);
}

}  // namespace

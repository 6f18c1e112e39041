/*
 * Exercises the SIP configuration store, the builder that turns a stored record into a working
 * config, and the command-line tables. request() supplies one fully filled record: the store tests
 * merge or compare altered copies of it, and the builder test uses it as the store. LogCapture
 * routes the "SIP" log domain into gLog, so tests can check which decision was logged and that no
 * password, each of which contains "secret", was printed. The command tests push a text line
 * through run(), which splits and dispatches it and returns what reached stdout.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "sip/sipcmd.h"
#include "sip/sipconfig.h"
#include "sip/sipmodule.h"

namespace {

std::string gLog;
// The newline after each message keeps two neighbouring messages from joining into text that a
// later find() would match by accident.
void capture(const gchar*, GLogLevelFlags, const gchar* m, gpointer) { gLog += std::string(m) + "\n"; }

// Scope guard around the global gLog. Construction empties the log, so create it just before the
// call under test. The destructor turns GLib debug output off whatever it was before.
struct LogCapture {
    LogCapture() {
        gLog.clear();
        g_log_set_debug_enabled(TRUE);
        // The mask holds the level bits but not the fatal flag, so a message GLib treats as fatal
        // does not reach this handler.
        id = g_log_set_handler("SIP", GLogLevelFlags(G_LOG_LEVEL_MASK), capture, nullptr);
    }
    ~LogCapture() {
        g_log_remove_handler("SIP", id);
        g_log_set_debug_enabled(FALSE);
    }
    guint id;
};

// What the top-level machine sends.
std::unique_ptr<SipStackConfig> request() {
    std::unique_ptr<SipStackConfig> c(new SipStackConfig);
    // Zeroing the whole record, padding included, is what lets the merge test compare two records
    // with memcmp.
    memset(c.get(), 0, sizeof *c);
    c->serverType = 0;
    snprintf(c->szCipherList, sizeof c->szCipherList, "ALL:@STRENGTH");
    snprintf(c->szKeyPassword, sizeof c->szKeyPassword, "key-secret-pw");
    c->bAnswerChallenges = 1;
    SipProfileConfig& p = c->profile;
    p.inUse = 1;
    p.ipVersion = SIP_IP_V4;
    p.registrationExpires = 3600;
    p.keepAliveInterval = 30;
    p.credentials[0].inUse = 1;
    snprintf(p.credentials[0].user, sizeof p.credentials[0].user, "alice");
    snprintf(p.credentials[0].password, sizeof p.credentials[0].password, "alice-secret-pw");
    snprintf(p.credentials[0].realm, sizeof p.credentials[0].realm, "example.com");
    p.udpPortV4 = p.tcpPortV4 = 5060;
    p.tlsPortV4 = 5061;
    p.eDefaultTransport = SIP_DT_TLS_TCP;
    snprintf(p.aszOutboundProxy[0], SIP_OUTBOUND_TEXT, "proxy.example.com:5061");
    p.maxRegistrations = 1;
    c->profileCount = 1;
    c->optionList[0] = SIP_OPTION_REFER;
    c->optionList[1] = SIP_OPTION_REPLACES;
    c->optionList[2] = SIP_OPTION_GRUU;
    // Only the first optionCount entries are live. The newness test writes to entry 5 and expects
    // no difference.
    c->optionCount = 3;
    c->connectTimeout = 5;
    // This flag gates connectTimeout: while it is 0 in both records, a changed timeout value does
    // not count.
    c->connectTimeoutSet = 1;
    return c;
}

// A request whose profile is not in use must be refused as a whole. The odd server type 7 is the
// probe: it would show up in the store if global fields were merged before the profile was
// checked.
TEST(SipConfigStore, MergeCompletesOnlyWithASetProfile) {
    std::unique_ptr<SipStackConfig> store(new SipStackConfig);
    memset(store.get(), 0, sizeof *store);
    auto unset = request();
    unset->profile.inUse = 0;
    unset->serverType = 7;
    EXPECT_FALSE(SipStackConfig_merge(store.get(), unset.get()));
    EXPECT_EQ(store->serverType, 0);  // nothing merged
    EXPECT_EQ(store->profileCount, 0);

    auto req = request();
    LogCapture log;
    EXPECT_TRUE(SipStackConfig_merge(store.get(), req.get()));
    EXPECT_NE(gLog.find("Stored config now has 1 profiles set"), std::string::npos);
    // A merge into an empty store must give a byte-for-byte copy of the request, profile count
    // included.
    EXPECT_EQ(memcmp(store.get(), req.get(), sizeof *store), 0);
    EXPECT_EQ(gLog.find("secret"), std::string::npos);
}

// Each row starts from two identical records, changes one or both, and states whether the request
// counts as new. Text fields can be compared past their terminator: "key-secret-pw" has 13
// characters, yet a change at index 30 makes the config new.
TEST(SipConfigStore, ConsideredNew) {
    struct Case {
        const char* what;
        std::function<void(SipStackConfig*, SipStackConfig*)> change;  // store, request
        bool isNew;
        const char* log;
    } cases[] = {
        {"same", [](SipStackConfig*, SipStackConfig*) {}, false, nullptr},
        {"keep-alive only", [](SipStackConfig*, SipStackConfig* r) { r->profile.keepAliveInterval = 90; }, false,
         nullptr},
        {"entry 0 realm and entry 1",
         [](SipStackConfig*, SipStackConfig* r) {
             // Neither the realm of entry 0 nor anything in entry 1 decides newness, while the
             // password of entry 0 does in a later row.
             snprintf(r->profile.credentials[0].realm, 64, "other");
             snprintf(r->profile.credentials[1].user, 512, "bob");
         },
         false, nullptr},
        {"timeout not set",
         [](SipStackConfig* s, SipStackConfig* r) {
             // Clearing the flag on both sides leaves only the values 5 and 9 different, and they
             // are ignored.
             s->connectTimeoutSet = r->connectTimeoutSet = 0, r->connectTimeout = 9;
         },
         false, nullptr},
        {"unused option entry", [](SipStackConfig*, SipStackConfig* r) { r->optionList[5] = 4; }, false, nullptr},
        {"server type", [](SipStackConfig*, SipStackConfig* r) { r->serverType = 4; }, true,
         "profile-unspecific attribute differ"},
        {"key password tail", [](SipStackConfig*, SipStackConfig* r) { r->szKeyPassword[30] = 'x'; }, true,
         "profile-unspecific attribute differ"},
        {"timeout set", [](SipStackConfig*, SipStackConfig* r) { r->connectTimeout = 9; }, true, "profile-unspecific"},
        {"store profile unset", [](SipStackConfig* s, SipStackConfig*) { s->profile.inUse = 0; }, true,
         "Profile 0 has was unset and got set; considered NEW"},
        {"password", [](SipStackConfig*, SipStackConfig* r) { r->profile.credentials[0].password[0] = 'X'; }, true,
         "Profile 0 registrar differs; config considered NEW"},
        {"port and max regs",
         [](SipStackConfig*, SipStackConfig* r) { r->profile.tlsPortV6 = 5071, r->profile.maxRegistrations = 2; }, true,
         "Profile 0 ifcfg max-regs differs; config considered NEW"},
        {"ip version", [](SipStackConfig*, SipStackConfig* r) { r->profile.ipVersion = SIP_IP_BOTH; }, true,
         "Profile 0 differs; config considered NEW"},
        {"proxy 0, no outbound", [](SipStackConfig*, SipStackConfig* r) { r->profile.aszOutboundProxy[0][0] = 'X'; },
         true, "Profile 0 differs due to the proxy; config considered NEW"},
        {"proxy 3, no outbound",
         [](SipStackConfig*, SipStackConfig* r) { strcpy(r->profile.aszOutboundProxy[3], "p3"); }, false, nullptr},
        {"proxy 3, outbound",
         [](SipStackConfig* s, SipStackConfig* r) {
             // Proxies after entry 0 count only with bOutbound on. Entries 1 and 2 must be filled
             // as well, because the walk stops at the first empty one: p1 and p2 match, then "p3"
             // against "p3-new" is reported as proxy 3.
             s->bOutbound = r->bOutbound = 1;
             for (int i = 1; i < 4; ++i) snprintf(s->profile.aszOutboundProxy[i], SIP_OUTBOUND_TEXT, "p%d", i);
             memcpy(r->profile.aszOutboundProxy, s->profile.aszOutboundProxy, sizeof r->profile.aszOutboundProxy);
             strcpy(r->profile.aszOutboundProxy[3], "p3-new");
         },
         true, "Profile 0 differs due to proxy 3; config considered NEW"},
        {"proxy after empty, outbound",
         [](SipStackConfig* s, SipStackConfig* r) {
             s->bOutbound = r->bOutbound = 1;
             // Entry 1 is empty, so the walk ends there and never reaches entry 5.
             strcpy(r->profile.aszOutboundProxy[5], "p5");
         },
         false, nullptr},
        // bOutbound is a global field: its change is found before the proxies are looked at.
        {"outbound on one side", [](SipStackConfig* s, SipStackConfig*) { s->bOutbound = 1; }, true,
         "profile-unspecific attribute differ"},
        {"nonce form", [](SipStackConfig*, SipStackConfig* r) { r->bNonce64Quirk = 1; }, true,
         "profile-unspecific attribute differ"},
        {"request without profile", [](SipStackConfig*, SipStackConfig* r) { r->profile.inUse = 0, r->serverType = 3; },
         false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto store = request();
        auto req = request();
        c.change(store.get(), req.get());
        // Created after the row's change, so gLog holds only what the comparison itself logs.
        LogCapture log;
        EXPECT_EQ(SipStackConfig_isNew(store.get(), req.get()), c.isNew);
        if (c.log) {
            EXPECT_NE(gLog.find(c.log), std::string::npos) << gLog;
        }
        // This also covers the password rows, where the differing value, such as
        // "Xlice-secret-pw", still contains the searched word.
        EXPECT_EQ(gLog.find("secret"), std::string::npos) << gLog;
    }
}

// Server type 4 drops GRUU, leaving 2 of the 3 options. The override proxy is used only when its
// flag is on and the server type is 4, so the last row keeps the configured proxy despite the
// flag.
TEST(SipConfigBuilder, OptionsOverrideAndInstanceId) {
    struct Case {
        int serverType;
        bool overrideOn;
        bool mac;
        int wantOptions;
        const char* wantProxy;
    } cases[] = {
        {0, false, true, 3, "proxy.example.com:5061"},
        {4, false, true, 2, "proxy.example.com:5061"},
        {4, true, false, 2, "redirect.example.com:5070"},
        {0, true, false, 3, "proxy.example.com:5061"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serverType);
        auto store = request();
        store->serverType = c.serverType;
        if (c.mac) {
            // Only the first six bytes feed the instance id. The 0x99 tail would change the
            // expected UUID if it were included.
            const uint8_t mac[8] = {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC, 0x99, 0x99};
            memcpy(store->macAddress, mac, 8);
            store->macValid = 1;
        }
        SipProxyOverride o{};
        o.overrideFlag = c.overrideOn;
        snprintf(o.overrideProxy, sizeof o.overrideProxy, "redirect.example.com:5070");
        std::unique_ptr<SipConfig> cfg(new SipConfig), copy(new SipConfig);
        LogCapture log;
        SipConfig_build(nullptr, &o, store.get(), cfg.get());
        EXPECT_EQ(cfg->optionCount, c.wantOptions);
        bool gruu = false;
        for (int i = 0; i < cfg->optionCount; ++i) gruu = gruu || cfg->optionList[i] == SIP_OPTION_GRUU;
        EXPECT_EQ(gruu, c.serverType != 4);
        EXPECT_EQ(gLog.find("GRUU turned off due to ServerType") != std::string::npos, c.serverType == 4);
        EXPECT_STREQ(cfg->profile.aszOutboundProxy[0], c.wantProxy);
        // Compared with a bool, so the field must be exactly 0 or 1, not merely non-zero.
        EXPECT_EQ(cfg->instanceIdValid, c.mac);
        // uuid.uuid5 of "001122AABBCC" in the device namespace.
        EXPECT_STREQ(cfg->instanceId, c.mac ? "\"<urn:uuid:3cff9ebe-1283-5f31-8295-b368ece51a66>\"" : "");
        EXPECT_EQ(cfg->uaAddr.species, int32_t(SPEC_SipUa));
        // The request never sets this quirk, so the 3 has to come from the builder.
        EXPECT_EQ(cfg->serverQuirks.words[SIP_QUIRK_MAX_INFO], 3);
        EXPECT_EQ(cfg->connectTimeout, 5);
        EXPECT_EQ(gLog.find("secret"), std::string::npos);
        SipConfig_copy(copy.get(), cfg.get());
        EXPECT_EQ(memcmp(copy.get(), cfg.get(), sizeof *cfg), 0);
    }
}

// The line is taken by value because splitting needs a writable buffer, and that buffer must live
// until the handler has returned.
std::string run(const CmdTableRow* table, void* instance, std::string line) {
    char* words[SIPCMD_MAX_WORDS];
    int n = SipCmd_split(&line[0], words, SIPCMD_MAX_WORDS);
    testing::internal::CaptureStdout();
    SipCmd_dispatch(table, nullptr, instance, n, words);
    return testing::internal::GetCapturedStdout();
}

// The steps share one override record and depend on their order: the proxy is set first, so that
// "on" can print it. An unknown word such as "maybe" prints nothing and leaves the flag at 1.
TEST(SipCommandLine, StackCommandsAndHelp) {
    SipProxyOverride o{};
    EXPECT_EQ(run(sipStack_cmdTable, &o, "help"), "list\t\tlist\n301override\t<on|off>\n301proxy\t<newProxy>\n");
    EXPECT_EQ(run(sipStack_cmdTable, &o, ""), run(sipStack_cmdTable, &o, "help"));
    EXPECT_EQ(run(sipStack_cmdTable, &o, "  301proxy   sip:r.example.com  "),
              "Setting outbound proxy to \"sip:r.example.com\" (override flag=0)\n");
    EXPECT_EQ(run(sipStack_cmdTable, &o, "301override on"),
              "Will override outbound proxy with \"sip:r.example.com\" when config comes along\n");
    EXPECT_EQ(o.overrideFlag, 1);
    EXPECT_EQ(run(sipStack_cmdTable, &o, "301override maybe"), "");
    EXPECT_EQ(o.overrideFlag, 1);
    EXPECT_EQ(run(sipStack_cmdTable, &o, "301override off"),
              "Will not override outbound proxy when config comes along\n");
    EXPECT_EQ(o.overrideFlag, 0);
    // A row with the right name but the wrong argument count prints its own message and the search
    // goes on. With no other row to match, the general error follows.
    EXPECT_EQ(run(sipStack_cmdTable, &o, "list extra"), "list: Invalid number of arguments\nInvalid command\n");
    EXPECT_EQ(run(sipStack_cmdTable, &o, "LIST"), "Invalid command\n");
    EXPECT_EQ(run(sipStack_cmdTable, &o, "nosuch a b"), "Invalid command\n");
}

std::string gRan;
void one(FsmTask*, void*, int, char** argv) { gRan = std::string("one:") + argv[1]; }
void two(FsmTask*, void*, int, char** argv) { gRan = std::string("two:") + argv[2]; }
// argc includes the command name, so four arguments give "any:5".
void any(FsmTask*, void*, int argc, char**) { gRan = "any:" + std::to_string(argc); }

TEST(SipCommandLine, RowsWithTheSameNameAndHelpColumns) {
    // The count in a row leaves out the command name, and the row with a null name ends the table.
    const CmdTableRow table[] = {
        {"set", 1, one, "<a>"},
        {"set", 2, two, "<a> <b>"},
        {"exactly8", SIPCMD_ANY_ARGS, any, "x"},
        {"sixteen-chars-xx", 0, any, "y"},
        {nullptr, 0, nullptr, nullptr},
    };
    gRan.clear();
    // Rows are tried in order. The one-argument row complains first, then the two-argument row
    // runs, so the message appears although the command succeeded.
    EXPECT_EQ(run(table, nullptr, "set a b"), "set: Invalid number of arguments\n");
    EXPECT_EQ(gRan, "two:b");
    EXPECT_EQ(run(table, nullptr, "set a"), "");
    EXPECT_EQ(gRan, "one:a");
    EXPECT_EQ(run(table, nullptr, "set"),
              "set: Invalid number of arguments\nset: Invalid number of arguments\nInvalid command\n");
    EXPECT_EQ(run(table, nullptr, "exactly8 1 2 3 4"), "");
    EXPECT_EQ(gRan, "any:5");
    // Tabs bring the help text to column 16: two after "set", one after the 8-character name, none
    // after the 16-character one.
    EXPECT_EQ(run(table, nullptr, "help"), "set\t\t<a>\nset\t\t<a> <b>\nexactly8\tx\nsixteen-chars-xxy\n");
}

}  // namespace

/*
 * Runs text commands against a command table and supplies the table for the SIP stack. A line is
 * cut into words in place, the first word picks a row, and that row's handler gets the whole word
 * array. The two 301 handlers only change a SipProxyOverride, which SipConfig_build reads later,
 * so neither touches a configuration already built.
 */
#include <cstdio>
#include <cstring>

#include "sip/sipcmd.h"

namespace {

constexpr size_t kOneTabMax = 15;
constexpr size_t kTwoTabsMax = 7;

void cmdList(FsmTask*, void*, int, char**) {}

// Reading argv[1] relies on the table row demanding one argument. Words other than on and off
// leave the flag as it was.
void cmd301Override(FsmTask*, void* instance, int, char** argv) {
    auto* o = static_cast<SipProxyOverride*>(instance);
    if (strcmp(argv[1], "on") == 0) {
        printf("Will override outbound proxy with \"%s\" when config comes along\n", o->overrideProxy);
        o->overrideFlag = 1;
    } else if (strcmp(argv[1], "off") == 0) {
        printf("Will not override outbound proxy when config comes along\n");
        o->overrideFlag = 0;
    }
}

void cmd301Proxy(FsmTask*, void* instance, int, char** argv) {
    auto* o = static_cast<SipProxyOverride*>(instance);
    printf("Setting outbound proxy to \"%s\" (override flag=%d)\n", argv[1], o->overrideFlag);
    snprintf(o->overrideProxy, sizeof o->overrideProxy, "%s", argv[1]);
}

}  // namespace

const CmdTableRow sipStack_cmdTable[] = {
    {"list", 0, cmdList, "list"},
    {"301override", 1, cmd301Override, "<on|off>"},
    {"301proxy", 1, cmd301Proxy, "<newProxy>"},
    {nullptr, 0, nullptr, nullptr},
};

void SipCmd_help(const CmdTableRow* table) {
    for (const CmdTableRow* r = table; r->name; ++r) {
        // With tab stops of eight, help texts line up at column 16: "list" (4) gets two tabs,
        // "301override" (11) gets one.
        size_t n = strlen(r->name);
        printf(n <= kTwoTabsMax ? "%s\t\t" : n <= kOneTabMax ? "%s\t" : "%s", r->name);
        printf("%s\n", r->help ? r->help : "");
    }
}

void SipCmd_dispatch(const CmdTableRow* table, FsmTask* task, void* instance, int argc, char** argv) {
    if (argc <= 0 || strcmp(argv[0], "help") == 0) {
        SipCmd_help(table);
        return;
    }
    for (const CmdTableRow* r = table; r->name; ++r) {
        if (strcmp(r->name, argv[0]) != 0) continue;
        if (r->argc == SIPCMD_ANY_ARGS || r->argc == argc - 1) {
            r->handler(task, instance, argc, argv);
            return;
        }
        // The scan goes on after a count mismatch, so a later row may offer the same name with
        // another argument count.
        printf("%s: Invalid number of arguments\n", r->name);
    }
    printf("Invalid command\n");
}

int SipCmd_split(char* text, char** words, int max) {
    int n = 0;
    char* p = text;
    while (*p && n < max) {
        while (*p == ' ' || *p == '\t') *p++ = '\0';
        if (!*p) break;
        words[n++] = p;
        while (*p && *p != ' ' && *p != '\t') ++p;
    }
    // Reached with a word still open when max stopped the loop; this ends the last word and drops
    // the rest.
    if (*p) *p = '\0';
    return n;
}

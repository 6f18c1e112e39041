/*
 * Holds the SIP capability switches and the per-server behaviour words. The init functions copy
 * constant defaults into a caller's table, the set functions change single rows by name, and the
 * queries read them back through one shared lookup. Names are compared exactly, including case,
 * and a set with an unknown name changes nothing.
 */
#include <glib.h>

#include <cstring>
#include <initializer_list>

#include "sip/sipshared.h"

#define SIPSHARED_WARNING() g_log("SIP", G_LOG_LEVEL_WARNING, "SIP_WARNING, File: %s, Line %d\n", "sipshared", __LINE__)

namespace {

// Fill every row up to SIP_ALLOW_ROWS: a missing one would have a null name, which findRow passes
// to strcmp.
const SipCapabilityRow kAllowRows[SIP_ALLOW_ROWS] = {
    {"INVITE", 1}, {"ACK", 1},     {"CANCEL", 1}, {"BYE", 1},    {"UPDATE", 1},
    {"INFO", 1},   {"OPTIONS", 1}, {"REFER", 0},  {"NOTIFY", 1}, {"MESSAGE", 0},
};
const SipCapabilityRow kSupportedRows[SIP_SUPPORTED_ROWS] = {
    {"replaces", 0},
    {"100rel", 1},
    {"timer", 1},
    {"gruu", 0},
    {"path", 0},
    {"outbound", 0},
    {"com.sovrak.sdp.extensions.v1", 0},
};
// Option tags a received Require may always carry.
const char* const kAlwaysAccepted[] = {"com.sovrak.sdp.extensions.v1", "com.sovrak.sdp.duo.enable",
                                       "com.sovrak.sdp.bfcp.udp"};

SipCapabilityRow* findRow(SipCapabilityRow* rows, int count, const char* name) {
    // The test of name in the loop condition makes a null name end as "not found" before strcmp
    // sees it.
    for (int i = 0; name && i < count; ++i)
        if (strcmp(rows[i].name, name) == 0) return &rows[i];
    return nullptr;
}

bool readRow(const SipCapabilityRow* rows, int count, const char* name) {
    const SipCapabilityRow* r = findRow(const_cast<SipCapabilityRow*>(rows), count, name);
    if (!r) {
        SIPSHARED_WARNING();
        return false;
    }
    return r->enabled != 0;
}

}  // namespace

void SipAllowTable_init(SipAllowTable* t) { memcpy(t->rows, kAllowRows, sizeof t->rows); }

void SipAllowTable_set(SipAllowTable* t, const char* method, bool enabled) {
    if (SipCapabilityRow* r = findRow(t->rows, SIP_ALLOW_ROWS, method)) r->enabled = enabled;
}

bool SipAllowTable_isEnabled(const SipAllowTable* t, const char* method) {
    return readRow(t->rows, SIP_ALLOW_ROWS, method);
}

void SipSupportedTable_init(SipSupportedTable* t) { memcpy(t->rows, kSupportedRows, sizeof t->rows); }

void SipSupportedTable_set(SipSupportedTable* t, const char* tag, bool enabled) {
    if (SipCapabilityRow* r = findRow(t->rows, SIP_SUPPORTED_ROWS, tag)) r->enabled = enabled;
}

bool SipSupportedTable_isEnabled(const SipSupportedTable* t, const char* tag) {
    return readRow(t->rows, SIP_SUPPORTED_ROWS, tag);
}

// The fixed list is consulted before the table, so com.sovrak.sdp.extensions.v1 is accepted
// although its default row is 0. An unknown tag is refused without the warning that readRow logs.
bool SipSupportedTable_acceptsRequire(const SipSupportedTable* t, const char* tag) {
    if (!tag) return false;
    for (const char* a : kAlwaysAccepted)
        if (strcmp(a, tag) == 0) return true;
    const SipCapabilityRow* r = findRow(const_cast<SipCapabilityRow*>(t->rows), SIP_SUPPORTED_ROWS, tag);
    return r && r->enabled;
}

void SipServerQuirks_build(SipServerQuirks* q, int serverType) {
    memset(q, 0, sizeof *q);
    // This word holds a number, not a switch: 3 by default and 1 for server type 5.
    // SipServerQuirks_isSet therefore reports it as set for either value.
    q->words[SIP_QUIRK_MAX_INFO] = 3;
    auto on = [q](std::initializer_list<int> words) {
        for (int w : words) q->words[w] = 1;
    };
    switch (serverType) {
    case 0:
    case 9: on({4, 5, 16, 21, 22}); break;
    case 1: on({4, 5, 17}); break;
    case 3: on({5, 6, 7, 8}); break;
    case 4: on({5, 9, 10, 11, 14, 15, 16, 17}); break;
    case 5:
        q->words[SIP_QUIRK_MAX_INFO] = 1;
        on({2, 3, 4, 5});
        break;
    case 6:
    case 7: on({21}); break;
    case 8: g_log("SIP", G_LOG_LEVEL_INFO, "=== Server type Telio not supported yet  ;-)"); break;
    case 10: on({5, 18, 19, 20}); break;
    default: break;
    }
}

bool SipServerQuirks_isSet(const SipServerQuirks* q, int word) {
    return word >= 0 && word < SIP_SERVER_QUIRK_WORDS && q->words[word] != 0;
}

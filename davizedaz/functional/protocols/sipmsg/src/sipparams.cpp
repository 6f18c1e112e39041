/*
 * Stores, parses, checks, compares and writes the parameters of SIP URLs, headers and
 * authentication fields. They live in a table inside a StrPool, which SipPool_init must set up
 * first; sets using the same pool share that table, and a SipParamSet is a bitmap of the entries
 * it owns. Names and values are offsets into the pool, and a name of 0 marks a free entry. The
 * decoders take an entry with SipParams_alloc and then fill in its text, while lookup, copying and
 * encoding walk a set with SipParams_next.
 */
#include "commontok.h"
#include <cstdio>

#include "kqclib_text.h"
#include "sipmsg/rfc1123date.h"
#include "sipint.h"
#include "sipmsg/sipurl.h"

namespace {

// A pool without reserved space has no table: the result is null and the count 0, so loops over it
// do not run.
SipParam* table(const StrPool* pool, uint16_t tag, uint32_t* count)
{
    uint16_t bytes = 0;
    void* t = pool->reserved ? StrPool_findTagged(pool, tag, &bytes) : nullptr;
    *count = t ? bytes / sizeof(SipParam) : 0;
    return static_cast<SipParam*>(t);
}

// Entry i is bit i % 32 of word i / 32: entry 37 is bit 5 of word 1.
inline bool bitSet(const uint32_t* bits, int i) { return (bits[i / 32] >> (i % 32)) & 1u; }
inline void setBit(uint32_t* bits, int i) { bits[i / 32] |= 1u << (i % 32); }
inline void clearBit(uint32_t* bits, int i) { bits[i / 32] &= ~(1u << (i % 32)); }

// An entry that got no name is free again and leaves the set.
void releaseEntry(SipParamSet* set, const StrPool* pool, SipParam* p)
{
    uint32_t n;
    SipParam* params = table(pool, SIP_POOL_TAG_PARAMS, &n);
    p->name = p->value = 0;
    clearBit(set->bits, int(p - params));
}

bool nameMatches(const char* entryName, const char* name, int mode)
{
    if (mode == SIP_PARAM_MODE_URI) return kqclib_uriPartEqualEscaped(entryName, name, false);
    return g_ascii_strcasecmp(entryName, name) == 0;
}

// Row tables of the groups.
const char* const kTransports[] = {"udp", "tcp", "sctp", "tls", nullptr};
const char* const kUserValues[] = {"phone", "ip", nullptr};
const char* const kSubStateReasons[] = {"deactivated", "probation", "rejected", "giveup", "noresource", nullptr};

// The macros fill just the fields their kind uses in SipParams_check: a mask that must accept each
// character of the value, a check function, a null-ended list with a mask for values outside it,
// or nothing where a value is forbidden.
#define MASKED(n, m) {n, SIP_PV_MASK, m, nullptr, 0, nullptr}
#define CHECKED(n, f) {n, SIP_PV_CHECK, 0, nullptr, 0, f}
#define ENUMERATED(n, e, x) {n, SIP_PV_ENUM, 0, e, x, nullptr}
#define NOVALUE(n) {n, SIP_PV_NONE, 0, nullptr, 0, nullptr}
// The row count comes from sizeof, so rows must be an array and not a pointer. type picks the
// tokens SipParams_decode accepts.
#define GROUP(name, type, rows) const SipParamGroup name = {type, rows, int(sizeof rows / sizeof rows[0])}

const SipParamDesc kUri[] = {ENUMERATED("transport", kTransports, 0x407), ENUMERATED("user", kUserValues, 0x407),
                             MASKED("method", 0x407), MASKED("ttl", 0x4), CHECKED("maddr", sipcheck_host)};
const SipParamDesc kVia[] = {NOVALUE("hidden"), MASKED("ttl", 0x4), CHECKED("maddr", sipcheck_host),
                             CHECKED("received", sipcheck_address), MASKED("branch", 0x407)};
const SipParamDesc kContact[] = {CHECKED("expires", sipcheck_expires), CHECKED("q", sipcheck_qvalue),
                                 CHECKED("maddr", sipcheck_host), CHECKED("pub-gruu", sipcheck_quoted),
                                 CHECKED("temp-gruu", sipcheck_quoted)};
const SipParamDesc kFrom[] = {MASKED("tag", 0x407), MASKED("epid", 0x407)};
const SipParamDesc kTo[] = {MASKED("tag", 0x407)};
// Shared by groups without rules of their own: SipParams_check accepts a name that has no row, so
// params not called "dummy" pass unchecked.
const SipParamDesc kDummy[] = {MASKED("dummy", 0x4)};
const SipParamDesc kReferredBy[] = {MASKED("cid", 0x407)};
const SipParamDesc kReferTo[] = {MASKED("Replaces", 0x407)};
const SipParamDesc kEvent[] = {MASKED("gid", 0x407), MASKED("id", 0x407)};
const SipParamDesc kRpid[] = {MASKED("screen", 0x407), MASKED("pty-type", 0x407), MASKED("id-type", 0x407),
                              MASKED("privacy", 0x407)};
const SipParamDesc kReplaces[] = {MASKED("to-tag", 0x407), MASKED("from-tag", 0x407), NOVALUE("early-only")};
const SipParamDesc kSubState[] = {ENUMERATED("reason", kSubStateReasons, 0x407), MASKED("expires", 0x4),
                                  MASKED("retry-after", 0x4)};
const SipParamDesc kReason[] = {MASKED("cause", 0x4), CHECKED("text", sipcheck_quoted)};
const SipParamDesc kCallInfo[] = {MASKED("purpose", 0x407), MASKED("appearance-index", 0x407),
                                  MASKED("appearance-state", 0x407), CHECKED("appearance-uri", sipcheck_quoted),
                                  MASKED("answer-after", 0x4)};

const LexKind kValueType1[] = {SIPTOK_TOKEN, SIPTOK_IPV4, SIPTOK_IPV6_REFERENCE, SIPTOK_HOSTNAME,
                               SIPTOK_QUOTED_STRING, 0};
// The first list plus SIPTOK_IPV6, for values such as the address in a Via received param.
const LexKind kValueType2[] = {SIPTOK_IPV6, SIPTOK_TOKEN, SIPTOK_IPV4, SIPTOK_IPV6_REFERENCE, SIPTOK_HOSTNAME,
                               SIPTOK_QUOTED_STRING, 0};
const LexKind kValueType3[] = {SIPTOK_QUOTED_STRING, 0};
const LexKind kAuthValue[] = {SIPTOK_TOKEN, SIPTOK_QUOTED_STRING, 0};

}  // namespace

GROUP(sipParamGroup_uri, 0, kUri);
GROUP(sipParamGroup_via, 2, kVia);
GROUP(sipParamGroup_contact, 1, kContact);
GROUP(sipParamGroup_from, 1, kFrom);
GROUP(sipParamGroup_to, 1, kTo);
GROUP(sipParamGroup_recordRoute, 1, kDummy);
GROUP(sipParamGroup_route, 1, kDummy);
GROUP(sipParamGroup_msKeepAlive, 1, kDummy);
GROUP(sipParamGroup_referredBy, 1, kReferredBy);
GROUP(sipParamGroup_referTo, 1, kReferTo);
GROUP(sipParamGroup_event, 1, kEvent);
GROUP(sipParamGroup_remotePartyId, 1, kRpid);
GROUP(sipParamGroup_replaces, 1, kReplaces);
GROUP(sipParamGroup_subscriptionState, 1, kSubState);
GROUP(sipParamGroup_reason, 1, kReason);
GROUP(sipParamGroup_callInfo, 1, kCallInfo);

// Reads leading decimal digits and stops at the first other character: "12a4" gives 12, and text
// without a leading digit gives 0. The sum wraps modulo 2^32.
uint32_t sipDigits(const char* text, uint32_t length)
{
    uint32_t v = 0;
    for (uint32_t i = 0; i < length && text[i] >= '0' && text[i] <= '9'; ++i) v = v * 10u + uint32_t(text[i] - '0');
    return v;
}

bool sipEqualNoCase(const char* a, const char* b)
{
    if (!a || !b) return a == b;
    return g_ascii_strcasecmp(a, b) == 0;
}

bool sipcheck_host(const char* value) { return SipUrl_isHost(value); }
bool sipcheck_address(const char* value) { return SipUrl_isAddress(value); }

// Accepts 0 or 1, optionally with a point and up to three digits, which must be zeros after a 1:
// "0.5", "1.000" and "0." pass, "1.001" and "0.1234" fail. An empty value fails before v[1] is
// read.
bool sipcheck_qvalue(const char* v)
{
    char first = v[0];
    if (first != '0' && first != '1') return false;
    if (v[1] == '\0') return true;
    if (v[1] != '.') return false;
    int n = 0;
    for (const char* p = v + 2; *p; ++p, ++n) {
        if (n >= 3) return false;
        if (first == '0' ? !(*p >= '0' && *p <= '9') : *p != '0') return false;
    }
    return true;
}

bool sipcheck_quoted(const char* v)
{
    uint32_t n = uint32_t(strlen(v));
    return siptok_function(SIPTOK_QUOTED_STRING)(v, n) > 0 && n > 0;
}

// Takes a plain run of digits, or a quoted date that Rfc1123Date_decode must use up to its last
// character.
bool sipcheck_expires(const char* v)
{
    if (*v && strspn(v, "0123456789") == strlen(v)) return true;
    size_t n = strlen(v);
    // The length test comes first, so that a lone quote cannot serve as both the opening and the
    // closing one.
    if (n < 2 || v[0] != '"' || v[n - 1] != '"') return false;
    char text[64];
    if (n - 2 >= sizeof text) return false;
    memcpy(text, v + 1, n - 2);
    char errBuf[256];
    // Date errors go to this local pool; SipParams_check reports the refused value to its own
    // lexer.
    StrPool errors;
    StrPool_init(&errors, errBuf, sizeof errBuf);
    Lexer lex;
    Lexer_init(&lex, text, uint32_t(n - 2), &siptok_table, &errors);
    Rfc1123Date date;
    return Rfc1123Date_decode(&date, &lex, &errors) && Lexer_getPos(&lex) == n - 2;
}

// Sets up both tables before any text is added. Each table's size must fit the 16 bits handed to
// StrPool_addTagged.
void SipPool_init(StrPool* pool, char* buffer, uint32_t size, uint32_t nParams, uint32_t nUrlHeaders)
{
    StrPool_init(pool, buffer, size);
    uint32_t paramBytes = nParams * uint32_t(sizeof(SipParam));
    uint32_t headerBytes = nUrlHeaders * uint32_t(sizeof(SipUrlHeader));
    // The sum is done in 64 bits so that it cannot wrap. Returning here leaves the pool without a
    // param table, and SipParams_alloc then fails as it does on a full one.
    if (uint64_t(paramBytes) + headerBytes + 8 > size || paramBytes > 0xFFFF || headerBytes > 0xFFFF) {
        SIP_WARNING("sipparams");
        return;
    }
    if (!StrPool_addTagged(pool, SIP_POOL_TAG_PARAMS, uint16_t(paramBytes)) ||
        !StrPool_addTagged(pool, SIP_POOL_TAG_URL_HEADERS, uint16_t(headerBytes))) {
        SIP_WARNING("sipparams");
        return;
    }
    // Entries must start as zeros, because a leftover nonzero name would make one look taken.
    memset(buffer, 0, pool->reserved);
    // The tag words were written before the zeroing: write them again.
    pool->used = pool->reserved = 0;
    StrPool_addTagged(pool, SIP_POOL_TAG_PARAMS, uint16_t(paramBytes));
    StrPool_addTagged(pool, SIP_POOL_TAG_URL_HEADERS, uint16_t(headerBytes));
}

// Returns the offset of the copy in the pool; 0 stands for no text, whether text was null or could
// not be stored.
uint32_t SipPool_addText(StrPool* pool, const char* text, uint32_t length)
{
    if (!text) return 0;
    char* s = StrPool_addStringN(pool, text, length);
    return s ? uint32_t(s - pool->buffer) : 0;
}

void Sip_dumpPool(const StrPool* pool)
{
    uint32_t n;
    const SipParam* params = table(pool, SIP_POOL_TAG_PARAMS, &n);
    printf("----- Sip_dumpPool -----\n");
    printf("Param blocksize: %d, count %zu\n", int(n * sizeof(SipParam)), size_t(n));
    for (uint32_t i = 0; i < n; ++i)
        if (params[i].name)
            printf("Param %s=%s\n", SipPool_text(pool, params[i].name),
                   params[i].value ? SipPool_text(pool, params[i].value) : "NULL");
    table(pool, SIP_POOL_TAG_URL_HEADERS, &n);
    printf("Header blocksize: %d, count %zu\n", int(n * sizeof(SipUrlHeader)), size_t(n));
    StrPool_dump(pool);
}

// Forgets the entries without freeing them: their names stay in the pool's table, so they are not
// handed out again.
void SipParams_clear(SipParamSet* set) { memset(set, 0, sizeof *set); }
bool SipParams_isEmpty(const SipParamSet* set) { return !(set->bits[0] | set->bits[1] | set->bits[2] | set->bits[3]); }
uint32_t SipParams_count(const SipParamSet* set)
{
    uint32_t n = 0;
    for (uint32_t w : set->bits) n += uint32_t(__builtin_popcount(w));
    return n;
}

// Takes the first free entry, which keeps the used ones in an unbroken run from index 0, as
// SipParams_next needs. The entry still counts as free until its name is set: the caller must set
// one or release the entry before the next call, or the same entry is handed out twice.
SipParam* SipParams_alloc(SipParamSet* set, StrPool* pool)
{
    uint32_t n;
    SipParam* params = table(pool, SIP_POOL_TAG_PARAMS, &n);
    if (n > SIP_MAX_PARAMS) n = SIP_MAX_PARAMS;
    for (uint32_t i = 0; i < n; ++i)
        if (!params[i].name) {
            setBit(set->bits, int(i));
            params[i].value = 0;
            return &params[i];
        }
    pool->overflow = true;
    return nullptr;
}

// Copies both strings into the pool. A result other than null vouches only for the name; a value
// that did not fit is left at 0 and shows in pool->overflow.
SipParam* SipParams_add(SipParamSet* set, const char* name, const char* value, StrPool* pool)
{
    SipParam* p = SipParams_alloc(set, pool);
    if (!p) return nullptr;
    p->name = SipPool_addText(pool, name, uint32_t(strlen(name)));
    p->value = value ? SipPool_addText(pool, value, uint32_t(strlen(value))) : 0;
    if (!p->name) {
        releaseEntry(set, pool, p);  // nothing fitted; the pool is marked overflowed
        return nullptr;
    }
    return p;
}

// Start with *index at 0. A hit leaves it one past the entry returned, which is why callers use
// index - 1 for the entry itself. Entries of other sets are passed over.
const SipParam* SipParams_next(const SipParamSet* set, const StrPool* pool, int* index)
{
    uint32_t n;
    const SipParam* params = table(pool, SIP_POOL_TAG_PARAMS, &n);
    if (n > SIP_MAX_PARAMS) n = SIP_MAX_PARAMS;
    for (uint32_t i = uint32_t(*index); i < n; ++i) {
        if (!params[i].name) return nullptr;  // iteration stops at the first free entry
        if (bitSet(set->bits, int(i))) {
            *index = int(i) + 1;
            return &params[i];
        }
    }
    return nullptr;
}

// Finds the first match in table order. *index is written only on a hit.
SipParam* SipParams_find(const SipParamSet* set, const StrPool* pool, const char* name, int mode, int* index)
{
    if (mode != SIP_PARAM_MODE_URI && mode != SIP_PARAM_MODE_HEADER && mode != SIP_PARAM_MODE_NOCASE) {
        SIP_WARNING("sipparams");
        return nullptr;
    }
    int i = 0;
    for (const SipParam* p; (p = SipParams_next(set, pool, &i));) {
        if (nameMatches(SipPool_text(pool, p->name), name, mode)) {
            if (index) *index = i - 1;
            return const_cast<SipParam*>(p);
        }
    }
    return nullptr;
}

const char* SipParams_getValue(const SipParamSet* set, const StrPool* pool, const char* name, int mode)
{
    const SipParam* p = SipParams_find(set, pool, name, mode, nullptr);
    return p ? SipPool_text(pool, p->value) : nullptr;
}

bool SipParams_has(const SipParamSet* set, const StrPool* pool, const char* name, int mode)
{
    return SipParams_find(set, pool, name, mode, nullptr) != nullptr;
}

// Drops all params with that name, not just the first. Only the set's bit is cleared: a name set
// to 0 would make SipParams_next stop there and hide the later entries.
void SipParams_remove(SipParamSet* set, const StrPool* pool, const char* name, int mode)
{
    int i = 0;
    for (const SipParam* p; (p = SipParams_next(set, pool, &i));)
        if (nameMatches(SipPool_text(pool, p->name), name, mode)) clearBit(set->bits, i - 1);
}

// Replaces what dst held, though its old entries still take up room in dstPool. src must be
// another set, as dst is cleared before src is read. If dstPool fills up, dst keeps the params
// copied so far.
void SipParams_copy(SipParamSet* dst, StrPool* dstPool, const SipParamSet* src, const StrPool* srcPool)
{
    SipParams_clear(dst);
    int i = 0;
    for (const SipParam* p; (p = SipParams_next(src, srcPool, &i));)
        if (!SipParams_add(dst, SipPool_text(srcPool, p->name), SipPool_text(srcPool, p->value), dstPool)) {
            dstPool->overflow = true;
            return;
        }
}

// Appends without looking for the name in dst, so a second call adds a repeat. Null means that src
// lacks the name or that dstPool is full.
SipParam* SipParams_copyOne(SipParamSet* dst, StrPool* dstPool, const SipParamSet* src, const StrPool* srcPool,
                            const char* name, int mode)
{
    const SipParam* p = SipParams_find(src, srcPool, name, mode, nullptr);
    if (!p) return nullptr;
    return SipParams_add(dst, SipPool_text(srcPool, p->name), SipPool_text(srcPool, p->value), dstPool);
}

// Finds the rule by name, ignoring case, and stores an error in the lexer when the value breaks
// it. A name without a rule is accepted, so extension params get through.
bool SipParams_check(Lexer* lex, const StrPool* pool, const SipParam* param, const SipParamGroup* group)
{
    const char* name = SipPool_text(pool, param->name);
    const char* value = SipPool_text(pool, param->value);
    const SipParamDesc* row = nullptr;
    for (int i = 0; i < group->count && !row; ++i)
        if (g_ascii_strcasecmp(group->rows[i].name, name) == 0) row = &group->rows[i];
    if (!row) return true;
    if (row->kind == SIP_PV_NONE) {
        if (!value) return true;
        Lexer_storeError(lex, "Parameter \"%s\" should have no value", name);
        return false;
    }
    if (!value) {
        Lexer_storeError(lex, "Parameter \"%s\" requires value", name);
        return false;
    }
    switch (row->kind) {
    case SIP_PV_MASK:
        if (commontok_isAllCharClass(value, row->mask)) return true;
        break;
    case SIP_PV_CHECK:
        if (row->check(value)) return true;
        Lexer_storeError(lex, "Parameter \"%s\" had illegal value(%s)", name, value);
        return false;
    case SIP_PV_ENUM:
        for (int i = 0; row->enumeration[i]; ++i)
            if (g_ascii_strcasecmp(row->enumeration[i], value) == 0) return true;
        // A mask of 0 would close the list, as no value outside it could pass.
        if (row->extensionMask && commontok_isAllCharClass(value, row->extensionMask)) return true;
        break;
    default:
        break;
    }
    Lexer_storeError(lex, "Parameter \"%s\" had illegal value", name);
    return false;
}

// Reads ";name" or ";name=value" until no semicolon follows, so input without params succeeds and
// adds nothing. On failure the params read before the bad one stay in the set. A set that is not
// empty at the start is only warned about.
bool SipParams_decode(SipParamSet* set, Lexer* lex, StrPool* pool, const SipParamGroup* group)
{
    if (!SipParams_isEmpty(set)) SIP_WARNING("sipparams");
    LexKind nameKind = SIPTOK_TOKEN;
    const LexKind* values = kValueType1;
    // Type 0 takes SIPTOK_PARAMCHAR for names and values alike. The other types use token names
    // and differ in the value tokens.
    switch (group->type) {
    case 0: nameKind = SIPTOK_PARAMCHAR; break;
    case 1: break;
    case 2: values = kValueType2; break;
    case 3: values = kValueType3; break;
    default: g_log("SIP", G_LOG_LEVEL_WARNING, "Unknown param type: %d", group->type); break;
    }
    while (siptok_get(lex, SIPTOK_SEMI)) {
        SipParam* p = SipParams_alloc(set, pool);
        if (!p) {
            Lexer_storeError(lex, "Too many params\n");
            return false;
        }
        const char* t;
        uint32_t n;
        if (!siptok_get(lex, nameKind, &t, &n)) {
            Lexer_storeError(lex, "Parameter ID contained illegal characters");
            releaseEntry(set, pool, p);
            return false;
        }
        p->name = SipPool_addText(pool, t, n);
        if (!p->name) releaseEntry(set, pool, p);  // the pool overflowed: reported below
        if (siptok_get(lex, SIPTOK_EQUAL)) {
            bool ok;
            if (group->type == 0) {
                ok = siptok_get(lex, SIPTOK_PARAMCHAR, &t, &n);
                if (!ok) Lexer_storeError(lex, "Parameter URI value contained illegal characters");
            } else {
                ok = Lexer_mGet(lex, values, &t, &n, false) >= LEX_TABLE_BASE;
                if (!ok) Lexer_storeError(lex, "Parameter value contained illegal characters");
            }
            if (!ok) return false;
            // A quoted value keeps its quotes but not the white space before them.
            while (n && (*t == ' ' || *t == '\t' || *t == '\r' || *t == '\n')) ++t, --n;
            if (p->name) p->value = SipPool_addText(pool, t, n);
        }
        // Must come before SipParams_check, which needs a stored name. It also catches a value
        // that did not fit, and an overflow left from before this call.
        if (pool->overflow) {
            g_log("SIP", G_LOG_LEVEL_WARNING, "Pool (sipparams) exhausted (%d/%d/%d) when lexer at %d!!!",
                  int(pool->size), int(pool->used), int(pool->reserved), int(Lexer_getPos(lex)));
            return false;
        }
        if (!SipParams_check(lex, pool, p, group)) return false;
    }
    return true;
}

// Stored values keep their quotes, so they are written back unchanged: tag with value abc gives
// ";tag=abc".
void SipParams_encode(const SipParamSet* set, StrBuf* sink, const StrPool* pool)
{
    int i = 0;
    for (const SipParam* p; (p = SipParams_next(set, pool, &i));) {
        StrBuf_putChar(sink, ';');
        StrBuf_putString(sink, SipPool_text(pool, p->name));
        if (p->value) {
            StrBuf_putChar(sink, '=');
            StrBuf_putString(sink, SipPool_text(pool, p->value));
        }
    }
}

// Asks the callback about each param of a and its namesake in b. A name missing from b is passed
// as nulls, so the callback decides whether that is a mismatch. Params found only in b go
// unnoticed here, which is why SipParams_equal runs this both ways.
bool SipParams_match(const SipParamSet* a, const StrPool* poolA, const SipParamSet* b, const StrPool* poolB, int mode,
                     SipParamMatchFn callback)
{
    int i = 0;
    for (const SipParam* p; (p = SipParams_next(a, poolA, &i));) {
        const char* name = SipPool_text(poolA, p->name);
        const char* value = SipPool_text(poolA, p->value);
        int at = 0;
        // With ;x=1;x=2 in both sets, x=2 first meets x=1 here; if the callback refuses, the
        // search goes on from at + 1 and reaches x=2.
        const SipParam* q = SipParams_find(b, poolB, name, mode, &at);
        bool ok = callback(name, value, q ? SipPool_text(poolB, q->name) : nullptr,
                           q ? SipPool_text(poolB, q->value) : nullptr);
        // A repeated name may be answered by a later occurrence, so that a set
        // with repeats still equals itself.
        for (int j = at + 1; q && !ok && (q = SipParams_next(b, poolB, &j));)
            if (nameMatches(SipPool_text(poolB, q->name), name, mode))
                ok = callback(name, value, SipPool_text(poolB, q->name), SipPool_text(poolB, q->value));
        if (!ok) return false;
    }
    return true;
}

// In the second pass the callback's first pair comes from b. Repeats are not counted: with a
// callback that compares values, ;x=1;x=1 equals ;x=1.
bool SipParams_equal(const SipParamSet* a, const StrPool* poolA, const SipParamSet* b, const StrPool* poolB, int mode,
                     SipParamMatchFn callback)
{
    return SipParams_match(a, poolA, b, poolB, mode, callback) && SipParams_match(b, poolB, a, poolA, mode, callback);
}

// Reads name=value pairs split by commas; at least one is needed, and a comma must be followed by
// another. Unlike SipParams_decode it empties the set first and checks no value against a group.
bool SipAuthParams_decode(SipParamSet* set, Lexer* lex, StrPool* pool)
{
    SipParams_clear(set);
    siptok_skipLWS(lex);
    for (;;) {
        const char* name;
        uint32_t nameLen;
        const char* value;
        uint32_t valueLen;
        if (!siptok_get(lex, SIPTOK_TOKEN, &name, &nameLen)) {
            Lexer_storeError(lex, "Missing challenge / auth-type in digest authentication header");
            return false;
        }
        if (!siptok_get(lex, SIPTOK_EQUAL)) {
            Lexer_storeError(lex, "Missing = after auth param name in auth params");
            return false;
        }
        if (Lexer_mGet(lex, kAuthValue, &value, &valueLen, false) < LEX_TABLE_BASE) {
            Lexer_storeError(lex, "Missing token or quoted string for auth parameter in auth params");
            return false;
        }
        while (valueLen && (*value == ' ' || *value == '\t' || *value == '\r' || *value == '\n')) ++value, --valueLen;
        SipParam* p = SipParams_alloc(set, pool);
        if (!p) {
            Lexer_storeError(lex, "Too many authentication params");
            return false;
        }
        p->name = SipPool_addText(pool, name, nameLen);
        p->value = SipPool_addText(pool, value, valueLen);
        // Without the release the set would keep a bit for a nameless entry that a later
        // SipParams_alloc could hand to another set.
        if (!p->name) {
            releaseEntry(set, pool, p);
            Lexer_storeError(lex, "Too many authentication params");
            return false;
        }
        if (!siptok_get(lex, SIPTOK_COMMA)) break;
    }
    // The result is ignored, so having nothing left after the last param is no error.
    siptok_get(lex, SIPTOK_HEADER_REST);
    return true;
}

// Pairs are joined by a comma and a space, with none before the first: realm="a", nonce="b". The
// quotes come from the stored values.
void SipAuthParams_encode(const SipParamSet* set, StrBuf* sink, const StrPool* pool)
{
    int i = 0;
    bool first = true;
    for (const SipParam* p; (p = SipParams_next(set, pool, &i));) {
        if (!first) StrBuf_putString(sink, ", ");
        first = false;
        StrBuf_putString(sink, SipPool_text(pool, p->name));
        if (p->value) {
            StrBuf_putChar(sink, '=');
            StrBuf_putString(sink, SipPool_text(pool, p->value));
        }
    }
}

/*
 * Decodes, encodes, copies and compares SIP URLs. decodeUrl reads scheme, user information, host
 * and port in turn, then parameters and headers, and SipUrl_encode writes them back in the same
 * order. Text is kept in a StrPool, so a decoded URL has to be used together with its pool. URL
 * headers live in a table inside that pool which several URLs can share: each URL holds a bit set
 * that marks its own entries, and an entry without a name counts as free.
 */
#include "sipmsg/sipurl.h"

#include <cstdio>

#include "commontok.h"
#include "kqclib_text.h"
#include "sipint.h"

namespace {

const LexKind kHostKinds[] = {SIPTOK_HOSTNAME, SIPTOK_IPV4, SIPTOK_IPV6_REFERENCE, 0};

SipUrlHeader* headerTable(const StrPool* pool, uint32_t* count)
{
    uint16_t bytes = 0;
    // A pool without a reserved area has no table; the count is then 0, so the functions below
    // find no entry and allocate none.
    void* t = pool->reserved ? StrPool_findTagged(pool, SIP_POOL_TAG_URL_HEADERS, &bytes) : nullptr;
    *count = t ? bytes / sizeof(SipUrlHeader) : 0;
    // Index i is bit i % 32 of bits[i / 32], and a set uses two such words, so this cap has to
    // stay at 64 or below.
    if (*count > SIP_MAX_URL_HEADERS) *count = SIP_MAX_URL_HEADERS;
    return static_cast<SipUrlHeader*>(t);
}

// An entry that got no name is free again and leaves the set.
void releaseHeader(SipUrlHeaderSet* set, const StrPool* pool, SipUrlHeader* h)
{
    uint32_t count;
    SipUrlHeader* base = headerTable(pool, &count);
    // h has to come from this pool's table, as its index is its distance from the start. Index 40,
    // for example, is bit 8 of bits[1].
    long i = h - base;
    set->bits[i / 32] &= ~(1u << (i % 32));
    h->name = h->value = 0;
}

char* copyToken(StrPool* pool, const char* t, uint32_t n) { return sipPoolCopy(pool, t, n); }

bool decodeUrl(SipUrl* url, Lexer* lex, StrPool* pool, bool requireScheme, bool withParams)
{
    SipUrl_init(url);
    if (siptok_get(lex, SIPTOK_SIP_SCHEME)) {
        url->bSecure = 0;
    } else if (siptok_get(lex, SIPTOK_SIPS_SCHEME)) {
        url->bSecure = 1;
    } else if (requireScheme) {
        Lexer_storeError(lex, "Unknown SIP URL prefix");
        return false;
    }

    // User information, looked at before anything is taken.
    uint32_t pos = 0;
    const char* t;
    uint32_t n;
    // A host can look like a user name, and only a later '@' tells them apart. "example.com:5060"
    // may read as user and password up to the missing '@'; nothing has been taken by then, so the
    // host is read from the same place.
    if (siptok_at(lex, SIPTOK_USER, &pos)) {
        uint32_t afterUser = pos;
        uint32_t p2 = afterUser;
        if (siptok_at(lex, LexKind(':'), &p2) && siptok_at(lex, SIPTOK_PASSWORD, &p2) &&
            siptok_at(lex, LexKind('@'), &p2)) {
            siptok_get(lex, SIPTOK_USER, &t, &n);
            url->user = copyToken(pool, t, n);
            siptok_get(lex, LexKind(':'));
            siptok_get(lex, SIPTOK_PASSWORD, &t, &n);
            url->password = copyToken(pool, t, n);
            siptok_get(lex, LexKind('@'));
        } else {
            // The failed try may have moved p2, so the search for '@' starts again right behind
            // the user.
            p2 = afterUser;
            if (siptok_at(lex, LexKind('@'), &p2)) {
                siptok_get(lex, SIPTOK_USER, &t, &n);
                url->user = copyToken(pool, t, n);
                siptok_get(lex, LexKind('@'));
            }
        }
    } else {
        uint32_t p2 = 0;
        // An '@' with no user before it is passed over, and user stays null.
        if (siptok_at(lex, LexKind('@'), &p2)) siptok_get(lex, LexKind('@'));
    }

    if (Lexer_mGet(lex, kHostKinds, &t, &n, false) < LEX_TABLE_BASE) {
        Lexer_storeError(lex, "No valid host in URL");
        return false;
    }
    url->host = copyToken(pool, t, n);
    if (siptok_get(lex, LexKind(':'))) {
        if (!siptok_get(lex, SIPTOK_DIGITS, &t, &n)) {
            Lexer_storeError(lex, "Bad port in URL");
            return false;
        }
        url->port = int32_t(sipDigits(t, n));
    }
    if (withParams) {
        if (!SipParams_decode(&url->params, lex, pool, &sipParamGroup_uri)) return false;
        if (!SipUrlHeaders_decode(&url->headers, lex, pool)) return false;
    }
    // A host token was matched above, so a null host here means that its copy into the pool
    // failed.
    if (!url->host) {
        Lexer_storeError(lex, "Host missing in URL");
        return false;
    }
    return true;
}

bool valueEqual(const char*, const char* valueA, const char* nameB, const char* valueB)
{
    (void)nameB;
    // A missing value equals only another missing value; comparing the pointers is enough, as at
    // least one is null.
    if (!valueA || !valueB) return valueA == valueB;
    return kqclib_uriPartEqualEscaped(valueA, valueB, false);
}

// URI parameters: a parameter on one side only counts for these names.
bool uriParamMatch(const char* nameA, const char* valueA, const char* nameB, const char* valueB)
{
    static const char* const kMustMatch[] = {"ttl", "user", "method", "maddr", "transport"};
    // With "transport=tcp" on one side only, the URLs differ, while an "lr" on one side only is
    // ignored.
    if (!nameB) {
        for (const char* m : kMustMatch)
            if (g_ascii_strcasecmp(m, nameA) == 0) return false;
        return true;
    }
    return valueEqual(nameA, valueA, nameB, valueB);
}

inline bool bitSet(const uint32_t* bits, int i) { return (bits[i / 32] >> (i % 32)) & 1u; }

}  // namespace

void SipUrl_init(SipUrl* url)
{
    url->bSecure = 0;
    url->user = url->password = url->host = nullptr;
    // -1 stands for no port: SipUrl_encodeAddr then writes none, and SipUrl_equal finds a URL
    // without a port different from one with 5060.
    url->port = -1;
    SipParams_clear(&url->params);
    SipUrlHeaders_clear(&url->headers);
}

bool SipUrl_decode(SipUrl* url, Lexer* lex, StrPool* pool) { return decodeUrl(url, lex, pool, true, true); }
bool SipUrl_decodeNoParams(SipUrl* url, Lexer* lex, StrPool* pool) { return decodeUrl(url, lex, pool, true, false); }

bool SipUrl_decodeFromString(SipUrl* url, const char* text, StrPool* pool, bool requireScheme)
{
    // Error texts live in this stack buffer and are printed before it goes away, so the caller
    // learns only true or false. Null text is decoded as an empty string.
    char errBuf[200];
    StrPool errors;
    StrPool_init(&errors, errBuf, sizeof errBuf);
    Lexer lex;
    // The lexer writes only when asked to terminate a token, which these decoders never do.
    Lexer_init(&lex, const_cast<char*>(text ? text : ""), text ? uint32_t(strlen(text)) : 0, &siptok_table, &errors);
    if (decodeUrl(url, &lex, pool, requireScheme, true)) return true;
    printf("SipUrl_decodeFromString, Lexer Error :'%s'\n", Lexer_getError(&lex) ? Lexer_getError(&lex) : "");
    return false;
}

void SipUrl_encodeAddr(const SipUrl* url, StrBuf* sink)
{
    StrBuf_putString(sink, url->bSecure ? "sips:" : "sip:");
    if (url->user) {
        StrBuf_putString(sink, url->user);
        if (url->password) {
            StrBuf_putChar(sink, ':');
            StrBuf_putString(sink, url->password);
        }
        StrBuf_putChar(sink, '@');
    } else if (url->password) {
        StrBuf_putChar(sink, ':');
        StrBuf_putString(sink, url->password);
        StrBuf_putChar(sink, '@');
    }
    if (url->host) StrBuf_putString(sink, url->host);
    if (url->port != -1) {
        StrBuf_putChar(sink, ':');
        StrBuf_putUInt(sink, uint32_t(url->port));
    }
}

void SipUrl_encode(const SipUrl* url, StrBuf* sink, const StrPool* pool)
{
    SipUrl_encodeAddr(url, sink);
    SipParams_encode(&url->params, sink, pool);
    SipUrlHeaders_encode(&url->headers, sink, pool);
}

int SipUrl_encodeToString(const SipUrl* url, char* buffer, uint32_t size, const StrPool* pool)
{
    StrBuf sb;
    StrBuf_init(&sb, buffer, size);
    SipUrl_encode(url, &sb, pool);
    // Zero or more is the length of the text. A negative result is the overflow count with its
    // sign turned, so -12 stands for an overflow of 12.
    return StrBuf_getOverflow(&sb) ? -int(StrBuf_getOverflow(&sb)) : int(StrBuf_length(&sb));
}

int SipUrl_encodeAddrToString(const SipUrl* url, char* buffer, uint32_t size)
{
    StrBuf sb;
    StrBuf_init(&sb, buffer, size);
    SipUrl_encodeAddr(url, &sb);
    return StrBuf_getOverflow(&sb) ? -int(StrBuf_getOverflow(&sb)) : int(StrBuf_length(&sb));
}

void SipUrl_copy(SipUrl* dst, StrPool* dstPool, const SipUrl* src, const StrPool* srcPool)
{
    dst->bSecure = src->bSecure;
    dst->user = sipPoolDup(dstPool, src->user);
    dst->password = sipPoolDup(dstPool, src->password);
    dst->host = sipPoolDup(dstPool, src->host);
    dst->port = src->port;
    // Without a source pool only scheme, user, password, host and port are copied. dst then keeps
    // its own parameters and headers, so it has to be initialised beforehand.
    if (srcPool) {
        SipParams_copy(&dst->params, dstPool, &src->params, srcPool);
        SipUrlHeaders_copy(&dst->headers, dstPool, &src->headers, srcPool);
    }
}

bool SipUrl_equal(const SipUrl* a, const StrPool* poolA, const SipUrl* b, const StrPool* poolB)
{
    if ((a->bSecure != 0) != (b->bSecure != 0)) return false;
    if (!kqclib_uriPartEqual(a->user, b->user, true)) return false;
    if (!kqclib_uriPartEqual(a->password, b->password, true)) return false;
    if (!a->host || !b->host) {
        SIP_WARNING("sipurl");
        // At least one host is null here, so the URLs can go on as equal only when both are.
        if (a->host != b->host) return false;
    } else if (g_ascii_strcasecmp(a->host, b->host) != 0) {
        return false;
    }
    if (a->port != b->port) return false;
    if (!SipParams_equal(&a->params, poolA, &b->params, poolB, SIP_PARAM_MODE_URI, uriParamMatch)) return false;
    return SipUrlHeaders_equal(&a->headers, poolA, &b->headers, poolB);
}

const char* SipUrl_getParam(const SipUrl* url, const char* name, const StrPool* pool)
{
    return SipParams_getValue(&url->params, pool, name, SIP_PARAM_MODE_URI);
}
bool SipUrl_hasParam(const SipUrl* url, const char* name, const StrPool* pool)
{
    return SipParams_has(&url->params, pool, name, SIP_PARAM_MODE_URI);
}
void SipUrl_addParam(SipUrl* url, const char* name, const char* value, StrPool* pool)
{
    SipParams_add(&url->params, name, value, pool);
}
bool SipUrl_hasHost(const SipUrl* url) { return url->host != nullptr; }

SipTransport SipTransport_fromText(const char* text)
{
    if (!text) return SIP_TRANSPORT_UNKNOWN;
    if (g_ascii_strcasecmp(text, "TCP") == 0) return SIP_TRANSPORT_TCP;
    if (g_ascii_strcasecmp(text, "UDP") == 0) return SIP_TRANSPORT_UDP;
    if (g_ascii_strcasecmp(text, "TLS") == 0) return SIP_TRANSPORT_TLS;
    return SIP_TRANSPORT_UNKNOWN;
}

int SipTransport_toNetProto(int transport)
{
    if (transport == SIP_TRANSPORT_TCP || transport == SIP_TRANSPORT_TLS) return 0;
    if (transport == SIP_TRANSPORT_UDP) return 1;
    return -1;
}

SipTransport SipUrl_getTransport(const SipUrl* url, const StrPool* pool)
{
    if (!url) return SIP_TRANSPORT_UNKNOWN;
    // A secure URL means TLS whatever its transport parameter says. Without that parameter a plain
    // URL gives SIP_TRANSPORT_UNKNOWN; no default is chosen here.
    if (url->bSecure) return SIP_TRANSPORT_TLS;
    return SipTransport_fromText(SipUrl_getParam(url, "transport", pool));
}

bool SipUrl_isHost(const char* text)
{
    if (!text) return false;
    uint32_t n = uint32_t(strlen(text));
    return commontok_hostname(text, n) || commontok_IPv4address(text, n) || commontok_IPv6reference(text, n);
}

bool SipUrl_isAddress(const char* text)
{
    if (!text) return false;
    uint32_t n = uint32_t(strlen(text));
    // Adds a test for an IPv6 address written without brackets, which SipUrl_isHost does not try.
    return commontok_IPv4address(text, n) || commontok_IPv6reference(text, n) || commontok_IPv6address(text, n) ||
           commontok_hostname(text, n);
}

// Only the bits go: the entries keep their names and so stay taken in the pool's table.
void SipUrlHeaders_clear(SipUrlHeaderSet* set) { set->bits[0] = set->bits[1] = 0; }
bool SipUrlHeaders_isEmpty(const SipUrlHeaderSet* set) { return !(set->bits[0] | set->bits[1]); }
uint32_t SipUrlHeaders_count(const SipUrlHeaderSet* set)
{
    return uint32_t(__builtin_popcount(set->bits[0]) + __builtin_popcount(set->bits[1]));
}

SipUrlHeader* SipUrlHeaders_alloc(SipUrlHeaderSet* set, StrPool* pool)
{
    uint32_t n;
    SipUrlHeader* headers = headerTable(pool, &n);
    // The lowest free entry is used, which keeps the named entries together at the front. The name
    // is still 0 on return: the caller has to set it or release the entry, as the next allocation
    // would otherwise hand out the same one.
    for (uint32_t i = 0; i < n; ++i)
        if (!headers[i].name) {
            set->bits[i / 32] |= 1u << (i % 32);
            headers[i].value = 0;
            return &headers[i];
        }
    return nullptr;
}

const SipUrlHeader* SipUrlHeaders_next(const SipUrlHeaderSet* set, const StrPool* pool, int* index)
{
    uint32_t n;
    const SipUrlHeader* headers = headerTable(pool, &n);
    for (uint32_t i = uint32_t(*index); i < n; ++i) {
        // Named entries have no gap between them, so the first free one ends the search.
        if (!headers[i].name) return nullptr;
        // Entries of other URLs are stepped over: with bits 0 and 2 set, *index goes from 0 to 1
        // and then to 3, and the third call returns null.
        if (bitSet(set->bits, int(i))) {
            *index = int(i) + 1;
            return &headers[i];
        }
    }
    return nullptr;
}

SipUrlHeader* SipUrlHeaders_find(const SipUrlHeaderSet* set, const char* name, const StrPool* pool)
{
    int i = 0;
    for (const SipUrlHeader* h; (h = SipUrlHeaders_next(set, pool, &i));)
        if (kqclib_uriPartEqualEscaped(SipPool_text(pool, h->name), name, false)) return const_cast<SipUrlHeader*>(h);
    return nullptr;
}

bool SipUrlHeaders_decode(SipUrlHeaderSet* set, Lexer* lex, StrPool* pool)
{
    // Headers are optional, so a missing '?' is a success with nothing added.
    if (!siptok_get(lex, LexKind('?'))) return true;
    do {
        SipUrlHeader* h = SipUrlHeaders_alloc(set, pool);
        if (!h) {
            Lexer_storeError(lex, "To many headers in URL");
            return false;
        }
        const char* t;
        uint32_t n;
        if (!siptok_get(lex, SIPTOK_HNVCHAR, &t, &n)) {
            releaseHeader(set, pool, h);
            Lexer_storeError(lex, "Illegal chars in URL header ID");
            return false;
        }
        h->name = SipPool_addText(pool, t, n);
        // The '=' is required even without a value: "?a=1&b=" gives two headers, the second with
        // value 0, while "?a" fails.
        if (!siptok_get(lex, LexKind('='))) {
            if (!h->name) releaseHeader(set, pool, h);
            Lexer_storeError(lex, "Illegal chars in URL header value");
            return false;
        }
        if (siptok_get(lex, SIPTOK_HNVCHAR, &t, &n)) h->value = SipPool_addText(pool, t, n);
        // An entry without a name must not stay in the set, because its place counts as free and
        // could be given to another URL.
        if (!h->name) {
            releaseHeader(set, pool, h);
            return false;  // the pool overflowed
        }
    } while (siptok_get(lex, LexKind('&')));
    return true;
}

void SipUrlHeaders_encode(const SipUrlHeaderSet* set, StrBuf* sink, const StrPool* pool)
{
    int i = 0;
    bool first = true;
    for (const SipUrlHeader* h; (h = SipUrlHeaders_next(set, pool, &i));) {
        StrBuf_putChar(sink, first ? '?' : '&');
        first = false;
        StrBuf_putString(sink, SipPool_text(pool, h->name));
        // Written even when there is no value, since SipUrlHeaders_decode requires it.
        StrBuf_putChar(sink, '=');
        if (h->value) StrBuf_putString(sink, SipPool_text(pool, h->value));
    }
}

void SipUrlHeaders_copy(SipUrlHeaderSet* dst, StrPool* dstPool, const SipUrlHeaderSet* src, const StrPool* srcPool)
{
    SipUrlHeaders_clear(dst);
    int i = 0;
    for (const SipUrlHeader* h; (h = SipUrlHeaders_next(src, srcPool, &i));) {
        SipUrlHeader* d = SipUrlHeaders_alloc(dst, dstPool);
        if (!d) {
            SIP_WARNING("sipurl");
            // A full table costs this header but does not stop the copy, so dst may end up with
            // fewer headers than src.
            continue;
        }
        const char* name = SipPool_text(srcPool, h->name);
        const char* value = SipPool_text(srcPool, h->value);
        d->name = SipPool_addText(dstPool, name, uint32_t(strlen(name)));
        d->value = value ? SipPool_addText(dstPool, value, uint32_t(strlen(value))) : 0;
        if (!d->name) releaseHeader(dst, dstPool, d);
    }
}

bool SipUrlHeaders_equal(const SipUrlHeaderSet* a, const StrPool* poolA, const SipUrlHeaderSet* b,
                         const StrPool* poolB)
{
    // One pass shows only that the headers of x are in y. With s=1 in a, and s=1 and p=2 in b, the
    // first pass succeeds and the second, with the sides swapped, fails on p.
    for (int pass = 0; pass < 2; ++pass) {
        const SipUrlHeaderSet* x = pass ? b : a;
        const SipUrlHeaderSet* y = pass ? a : b;
        const StrPool* px = pass ? poolB : poolA;
        const StrPool* py = pass ? poolA : poolB;
        int i = 0;
        for (const SipUrlHeader* h; (h = SipUrlHeaders_next(x, px, &i));) {
            const SipUrlHeader* o = SipUrlHeaders_find(y, SipPool_text(px, h->name), py);
            if (!o || !valueEqual(nullptr, SipPool_text(px, h->value), nullptr, SipPool_text(py, o->value)))
                return false;
        }
    }
    return true;
}

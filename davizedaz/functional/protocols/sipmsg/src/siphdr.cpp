/*
 * Decodes, copies, compares and prints the values of SIP headers. A header id selects a kind
 * through one table, and the kind selects the member of the shared slot that is used and the
 * branch taken in init, copy, decode and encode. A slot goes through SipHdr_init first; decoding
 * then sets flag bits as parts are read, and copying and encoding consult those bits to tell what
 * is present. Decoded strings are copied into the caller's pool, and failures return false, mostly
 * with a message stored in the lexer.
 */
#include "sipmsg/siphdr.h"

#include <cstdio>
#include <initializer_list>

#include "sipint.h"
#include "sipmsg/sipmsg.h"

namespace {

// Headers of one kind share a slot layout. A new kind needs its own case in the copy, decode and
// encode switches, and one in SipHdr_init if all-zero fields are not a correct empty value for it.
enum Kind {
    K_TEXT,
    K_NUMBER,
    K_CSEQ,
    K_VIA,
    K_NAMEADDR,
    K_CONTACT,
    K_TEXTPARAMS,
    K_AUTH,
    K_REFERSUB,
    K_TIMESTAMP,
    K_DATE,
    K_RACK,
    K_CALLINFO,
    K_SESSIONEXPIRES,
    K_WARNING,
    K_REASON,
};

// Indexed by header id, so the order must follow the SIPHDR_ constants: entry 2 is K_VIA and
// describes the header with id 2. Inserting an id shifts all entries after it. An entry left out
// at the end would silently become K_TEXT, since that enumerator is 0.
const Kind kKinds[SIPHDR_COUNT] = {
    K_CSEQ,       K_TEXT,     K_VIA,      K_NAMEADDR,   K_TEXT,       K_NUMBER,     K_TEXTPARAMS,   // 0-6
    K_CONTACT,    K_NAMEADDR, K_REFERSUB, K_NAMEADDR,   K_NAMEADDR,   K_NAMEADDR,   K_NUMBER,       // 7-13
    K_TIMESTAMP,  K_NAMEADDR, K_NAMEADDR, K_NAMEADDR,   K_TEXT,       K_TEXT,       K_TEXT,         // 14-20
    K_TEXT,       K_NUMBER,   K_NUMBER,   K_NUMBER,     K_NUMBER,     K_DATE,       K_AUTH,         // 21-27
    K_AUTH,       K_AUTH,     K_AUTH,     K_AUTH,       K_TEXTPARAMS, K_TEXT,       K_TEXT,         // 28-34
    K_TEXT,       K_TEXT,     K_NUMBER,   K_RACK,       K_CALLINFO,   K_TEXTPARAMS, K_TEXTPARAMS,   // 35-41
    K_SESSIONEXPIRES, K_NUMBER, K_TEXT,   K_NAMEADDR,   K_NAMEADDR,   K_TEXT,       K_TEXT,         // 42-48
    K_TEXT,       K_NAMEADDR, K_TEXTPARAMS, K_TEXT,     K_TEXT,       K_TEXT,       K_WARNING,      // 49-55
    K_REASON,     K_TEXT,                                                                         // 56-57
};

// Size in bytes of the buffer for escaped text, terminator included, so at most 285 bytes stand
// between the quotes.
#define DISPLAY_NAME_MAX 286

// The host forms accepted for a Via sent-by and a Warning agent; the 0 ends the list.
const LexKind kHostKinds[] = {SIPTOK_HOSTNAME, SIPTOK_IPV4, SIPTOK_IPV6_REFERENCE, 0};

// Returns false so that a decoder can store its message and leave in one statement. The text goes
// through "%s", so a percent sign in it is not taken as a format directive.
inline bool fail(Lexer* lex, const char* text)
{
    Lexer_storeError(lex, "%s", text);
    return false;
}

char* copyTok(StrPool* pool, const char* t, uint32_t n) { return sipPoolCopy(pool, t, n); }

// A quoted text without its quotes, quoted pairs resolved.
char* copyUnquoted(StrPool* pool, const char* t, uint32_t n)
{
    // Texts of up to 1144 bytes (286 * 4) are handled on the stack and longer ones on the heap.
    // The output never needs more than n bytes, because the quotes are dropped and a quoted pair
    // shrinks to one byte.
    char buf[DISPLAY_NAME_MAX * 4];
    char* heap = nullptr;
    char* out = buf;
    if (n > sizeof buf) out = heap = static_cast<char*>(g_malloc(n));
    uint32_t k = 0;
    // Runs over the bytes between the two quotes. For the six bytes "a\"b" it copies a, skips the
    // backslash, copies the inner quote and then b, giving three bytes.
    for (uint32_t i = 1; i + 1 < n; ++i) {
        // The second condition keeps a backslash that stands right before the closing quote as an
        // ordinary character; skipping it would copy the closing quote into the result.
        if (t[i] == '\\' && i + 2 < n) ++i;
        out[k++] = t[i];
    }
    char* r = sipPoolCopy(pool, out, k);
    // heap is still null when the stack buffer was enough, and g_free ignores null.
    g_free(heap);
    return r;
}

// Leading white space of a token that carries it (quoted strings).
void trimLeading(const char** t, uint32_t* n)
{
    while (*n && (**t == ' ' || **t == '\t' || **t == '\r' || **t == '\n')) ++*t, --*n;
}

// Picks the set of parameters known for a name-addr header. Ids without a case of their own get
// the From set, so a new header of this kind needs a case here if its parameters differ.
const SipParamGroup* nameAddrGroup(int id)
{
    switch (id) {
    case SIPHDR_REMOTE_PARTY_ID: return &sipParamGroup_remotePartyId;
    case SIPHDR_REFER_TO: return &sipParamGroup_referTo;
    case SIPHDR_REFERRED_BY: return &sipParamGroup_referredBy;
    case SIPHDR_TO: return &sipParamGroup_to;
    case SIPHDR_ROUTE: return &sipParamGroup_route;
    case SIPHDR_RECORD_ROUTE:
    case SIPHDR_PATH: return &sipParamGroup_recordRoute;
    default: return &sipParamGroup_from;
    }
}

// The same choice for headers made of a text and parameters; ids not listed get the
// Subscription-State set.
const SipParamGroup* textParamsGroup(int id)
{
    switch (id) {
    case SIPHDR_CONTENT_TYPE: return &sipParamGroup_contact;
    case SIPHDR_MS_KEEP_ALIVE: return &sipParamGroup_msKeepAlive;
    case SIPHDR_EVENT: return &sipParamGroup_event;
    case SIPHDR_REPLACES: return &sipParamGroup_replaces;
    default: return &sipParamGroup_subscriptionState;
    }
}

// Stores no error when no digits follow, so the caller supplies a message that fits its header.
// The target is left untouched in that case.
bool digits(Lexer* lex, uint32_t* value)
{
    const char* t;
    uint32_t n;
    if (!siptok_get(lex, SIPTOK_DIGITS, &t, &n)) return false;
    *value = sipDigits(t, n);
    return true;
}

// Like digits, it fails without a message and without touching the output.
bool token(Lexer* lex, StrPool* pool, char** out)
{
    const char* t;
    uint32_t n;
    if (!siptok_get(lex, SIPTOK_TOKEN, &t, &n)) return false;
    *out = copyTok(pool, t, n);
    return true;
}

// Call-ID grammar: word ["@" word]; the texts both ways with the "@".
bool decodeCallId(Lexer* lex, StrPool* pool, char** out, const char* errFirst, const char* errSecond)
{
    // The value is copied as one stretch of the input from this position, so the "@" and both
    // words stay together in a single string.
    uint32_t start = Lexer_getPos(lex);
    if (!siptok_get(lex, SIPTOK_WORD)) return fail(lex, errFirst);
    if (siptok_get(lex, LexKind('@')) && !siptok_get(lex, SIPTOK_WORD)) return fail(lex, errSecond);
    *out = copyTok(pool, lex->text + start, Lexer_getPos(lex) - start);
    return true;
}

// Content-Type part: a token, or "X-" and a token.
bool mediaPart(Lexer* lex)
{
    if (siptok_get(lex, SIPTOK_X_DASH)) {
        if (!siptok_get(lex, SIPTOK_TOKEN)) return fail(lex, "Bad extension");
        return true;
    }
    // The message is stored only when the token is missing, because || does not evaluate fail
    // after a match.
    return siptok_get(lex, SIPTOK_TOKEN) || fail(lex, "Bad extension");
}

// A number of the Timestamp header: integer digits, optionally "." and fraction digits.
bool decimal(Lexer* lex, bool mayStartWithDot, float* value)
{
    const char* t;
    uint32_t n;
    double v = 0;
    bool any = false;
    if (siptok_get(lex, SIPTOK_DIGITS, &t, &n)) {
        v = sipDigits(t, n);
        any = true;
    }
    // A dot is consumed only after integer digits or when the caller permits a leading dot, so a
    // refused dot stays in the input.
    if ((any || mayStartWithDot) && siptok_get(lex, LexKind('.'))) {
        if (siptok_get(lex, SIPTOK_DIGITS, &t, &n)) {
            double scale = 1;
            // One factor of ten for each fraction digit keeps leading zeros significant: "05" is 5
            // / 100, not 5 / 10.
            for (uint32_t i = 0; i < n; ++i) scale *= 10;
            v += sipDigits(t, n) / scale;
        }
        any = true;
    }
    *value = float(v);
    return any;
}

bool decodeNameAddrParams(SipHdrNameAddrParams* h, Lexer* lex, StrPool* pool, int id)
{
    if (!SipNameAddr_decode(&h->nameAddr, lex, pool)) return false;
    // Set before the parameters are read, so after a parameter error the slot still shows a
    // decoded address.
    h->flags |= 1;
    if (!SipParams_decode(&h->params, lex, pool, nameAddrGroup(id))) return false;
    // For Referred-By these three parameters are parsed like the rest and then removed from the
    // list, so later copies and encodings of the slot don't carry them.
    if (id == SIPHDR_REFERRED_BY) {
        for (const char* n : {"ms-identity", "ms-identity-info", "ms-identity-alg"})
            SipParams_remove(&h->params, pool, n, SIP_PARAM_MODE_HEADER);
    }
    return true;
}

// Reads text up to the line end. An empty value is a success too: the flag then stays clear and
// text keeps the null from SipHdr_init, so callers must test the flag and not just the result.
bool decodeFreeText(SipHdrText* h, Lexer* lex, StrPool* pool, const char* name)
{
    static const LexKind kinds[] = {SIPTOK_TEXT, SIPTOK_CRLF, 0};
    const char* t;
    uint32_t n;
    LexKind k = Lexer_mGet(lex, kinds, &t, &n, false);
    if (k == SIPTOK_TEXT) {
        h->text = copyTok(pool, t, n);
        h->flags |= 1;
        return true;
    }
    if (k == SIPTOK_CRLF) {
        // n is the length of the line end just consumed, so this moves the cursor back to its
        // start.
        Lexer_setPos(lex, Lexer_getPos(lex) - n);  // the line end stays for the caller
        return true;
    }
    if (k == LEX_END) {
        Lexer_storeError(lex, "Premature end of text in %s", name);
        return false;
    }
    Lexer_storeError(lex, "Invalid text in %s", name);
    return false;
}

// Headers with a grammar of their own return from inside the switch. The others only choose an
// error message there and share the single-token read at the end. Bit 1 is set only when text was
// stored, so a true result with the bit clear means an empty entry.
bool decodeText(SipHdrText* h, Lexer* lex, StrPool* pool, int id)
{
    const char* err = nullptr;
    switch (id) {
    case SIPHDR_CALL_ID:
        if (!decodeCallId(lex, pool, &h->text, "Invalid initial part of Call-ID", "Invalid token after @ in Call-ID"))
            return false;
        h->flags |= 1;
        return true;
    case SIPHDR_SUBJECT:
    case SIPHDR_ASSENT_SERVER: return decodeFreeText(h, lex, pool, SipHdr_name(id));
    case SIPHDR_SERVER:
    case SIPHDR_USER_AGENT: {
        const char* t;
        uint32_t n;
        // Takes the rest of the header as it stands, because these values may hold several
        // products and comments that a single token would not cover.
        if (!siptok_get(lex, SIPTOK_HEADER_REST, &t, &n)) return false;
        if (memchr(t, '\0', n)) return false;  // the stored text would end at the NUL: no value is left whole
        h->text = copyTok(pool, t, n);
        h->flags |= 1;
        return true;
    }
    case SIPHDR_ERROR_INFO:
        // The stored text excludes the angle brackets; SipHdr_encodeValue puts them back for this
        // id.
        if (!SipHdr_decodeAngleUri(lex, pool, &h->text)) return false;
        h->flags |= 1;
        return true;
    case SIPHDR_ACCEPT: {
        // The media range is validated in three steps but stored as one string, cut from the input
        // between this position and the cursor after the last token.
        uint32_t start = Lexer_getPos(lex);
        if (!siptok_get(lex, SIPTOK_TOKEN)) return fail(lex, "Error before / in Accept");
        if (!siptok_get(lex, SIPTOK_SLASH)) return fail(lex, "Missing / in Accept");
        if (!siptok_get(lex, SIPTOK_TOKEN)) return fail(lex, "Error after / in Accept");
        h->text = copyTok(pool, lex->text + start, Lexer_getPos(lex) - start);
        h->flags |= 1;
        return true;
    }
    case SIPHDR_SUPPORTED: {
        uint32_t pos = 0;
        if (siptok_at(lex, SIPTOK_CRLF, &pos)) return true;  // an entry without text
        err = "Invalid Supported option";
        break;
    }
    case SIPHDR_ALLOW: err = "Invalid Allow method"; break;
    case SIPHDR_PROXY_REQUIRE: err = "Invalid Proxy-Require option"; break;
    case SIPHDR_UNSUPPORTED: err = "Invalid Unsupported option"; break;
    case SIPHDR_REQUIRE: err = "Invalid Require option"; break;
    case SIPHDR_ALLOW_EVENTS: err = "Invalid Accept content"; break;
    default: break;  // the identifiers fail without a text of their own
    }
    // With no message chosen above, the failure is passed on without storing one here.
    if (!token(lex, pool, &h->text)) return err ? fail(lex, err) : false;
    h->flags |= 1;
    return true;
}

bool decodeNumber(SipHdrNumber* h, Lexer* lex, int id)
{
    // The default text serves Expires and any other number header without a case below.
    const char* err = "No delta-seconds in expires";
    switch (id) {
    case SIPHDR_CONTENT_LENGTH: err = "Invalid Content-Length size"; break;
    case SIPHDR_MAX_FORWARDS: err = "Invalid characters in Max-Forwards hops"; break;
    case SIPHDR_RETRY_AFTER: err = "No delta-seconds in retry-after"; break;
    case SIPHDR_MIN_EXPIRES: err = "No delta-seconds in Min-Expires"; break;
    case SIPHDR_FLOW_TIMER: err = "No delta-seconds in Flow-Timer"; break;
    case SIPHDR_MIN_SE: err = "No delta-seconds in Min-SE"; break;
    case SIPHDR_RSEQ: err = "Invalid RSeq size"; break;
    default: break;
    }
    if (!digits(lex, &h->value)) return fail(lex, err);
    // Hops must fit in 0 to 255. The value is already stored when 256 or more is refused, but the
    // flag stays clear, so the slot does not count as filled.
    if (id == SIPHDR_MAX_FORWARDS && h->value >= 256) {
        Lexer_storeError(lex, "Hops value too large: %d", int(h->value));
        return false;
    }
    h->flags |= 1;
    return true;
}

// Reads protocol, transport, host, optional port and parameters, setting bits 1, 2, 4 and 8 as the
// first four are stored. "SIP/2.0/UDP host:5060" gives protocol "SIP/2.0", transport "UDP", host
// "host" and port 5060. After an error the bits show how far decoding came.
bool decodeVia(SipHdrVia* h, Lexer* lex, StrPool* pool)
{
    const char* t;
    uint32_t n;
    uint32_t start = Lexer_getPos(lex);
    if (!siptok_get(lex, SIPTOK_TOKEN)) return fail(lex, "Invalid protocol-name in Via");
    if (!siptok_get(lex, SIPTOK_SLASH)) return fail(lex, "Missing / in Via protocol");
    if (!siptok_get(lex, SIPTOK_TOKEN)) return fail(lex, "Invalid protocol version in Via");
    // Name and version are kept together with the slash between them; the slash before the
    // transport is read afterwards and belongs to neither string.
    h->protocol = copyTok(pool, lex->text + start, Lexer_getPos(lex) - start);
    h->flags |= 1;
    if (!siptok_get(lex, SIPTOK_SLASH)) return fail(lex, "Missing / in Via protocol");
    if (!token(lex, pool, &h->transport)) return fail(lex, "Invalid transport in Via protocol");
    h->flags |= 2;
    if (!siptok_skipLWS(lex)) return fail(lex, "Missing LWS between protocol and sent-by in Via");
    // Lexer_mGet returns the kind that matched; a result below LEX_TABLE_BASE means that none of
    // the host forms was found.
    if (Lexer_mGet(lex, kHostKinds, &t, &n, false) < LEX_TABLE_BASE) return fail(lex, "Invalid sent-by host in Via");
    h->host = copyTok(pool, t, n);
    h->flags |= 4;
    if (siptok_get(lex, SIPTOK_COLON)) {
        // 0xFFFFFFFF is refused as a port along with missing digits. No tighter upper limit is
        // applied here.
        if (!digits(lex, &h->port) || h->port == 0xFFFFFFFFu) return fail(lex, "Invalid Via port");
        h->flags |= 8;
    }
    return SipParams_decode(&h->params, lex, pool, &sipParamGroup_via);
}

// Reads code, agent with optional port, and quoted text, setting bits 1, 2, 4 and 8 in that order.
// SipHdr_encodeValue needs bits 1, 2 and 8 before it prints anything, so these values must stay in
// step with its mask.
bool decodeWarning(SipHdrWarning* h, Lexer* lex, StrPool* pool)
{
    const char* t;
    uint32_t n;
    if (!digits(lex, &h->code)) return fail(lex, "Invalid warn-code");
    // Leading zeros don't count, since the value and not the number of digits is tested.
    if (h->code >= 1000) return fail(lex, "warn-code is more than 3DIGIT");
    h->flags |= 1;
    if (!siptok_skipLWS(lex)) return fail(lex, "Missing LWS between warn-code and warn-agent in Warning");
    if (Lexer_mGet(lex, kHostKinds, &t, &n, false) < LEX_TABLE_BASE) return fail(lex, "Invalid warn-agent in Warning");
    h->agent = copyTok(pool, t, n);
    h->flags |= 2;
    if (siptok_get(lex, LexKind(':'))) {
        uint32_t port;
        if (!digits(lex, &port)) return fail(lex, "Invalid warn-agent port");
        if (port == 0xFFFFFFFFu) return fail(lex, "Invalid Via port");
        // The field is signed because SipHdr_init puts -1 there for an agent without a port.
        h->port = int32_t(port);
        h->flags |= 4;
    }
    if (!siptok_skipLWS(lex)) return fail(lex, "Missing LWS between warn-agent and warn-text in Warning");
    if (!siptok_get(lex, SIPTOK_QUOTED_STRING, &t, &n))
        return fail(lex, "Invalid quoted-string for warn-text in Warning");
    trimLeading(&t, &n);
    // Checked after the white space is removed, because n must still cover both quotes for
    // copyUnquoted.
    if (n < 2) return fail(lex, "Quoted string not long enough");
    h->text = copyUnquoted(pool, t, n);
    h->flags |= 8;
    return true;
}

// A missing interval does not stop decoding: the error is stored, a refresher that follows is
// still read, and the result is false at the end. A caller may therefore find bit 2 set without
// bit 1.
bool decodeSessionExpires(SipHdrSessionExpires* h, Lexer* lex, StrPool* pool)
{
    bool ok = true;
    if (digits(lex, &h->interval)) {
        h->flags |= 1;
    } else {
        Lexer_storeError(lex, "No delta-seconds in Session-Expires");
        ok = false;
    }
    if (siptok_get(lex, SIPTOK_SEMI)) {
        if (!siptok_get(lex, SIPTOK_TOKEN)) return fail(lex, "Invalid Session-Expires refresher parameter");
        if (!siptok_get(lex, SIPTOK_EQUAL)) return fail(lex, "Missing = in Session-Expires refresher parameter");
        if (!token(lex, pool, &h->refresher)) return fail(lex, "Invalid Session-Expires refresher");
        h->flags |= 2;
    }
    return ok;
}

// Escapes text for a quoted string: a backslash before '"', '\\' and the
// control characters that may stand only as quoted pairs. What does not fit
// size bytes (terminator included) is cut at a character boundary; the result
// is false when anything was cut.
bool escapeQuoted(const char* text, char* out, size_t size)
{
    size_t k = 0;
    for (const char* p = text; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        // Tab, carriage return and line feed pass unescaped so that folded text keeps its form;
        // the other control characters and DEL get a backslash.
        bool escape = c == '"' || c == '\\' || (c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7F;
        // An escaped character needs two bytes and is written whole or not at all. Using >= keeps
        // one byte for the terminator: with size 286, at most 285 bytes are written.
        if (k + (escape ? 2 : 1) >= size) {
            // Never end inside a UTF-8 character or a folded line end.
            while (k > 0 && (static_cast<unsigned char>(out[k - 1]) & 0xC0) == 0x80) --k;
            // The loop above removed the continuation bytes (10xxxxxx), so a byte of 0xC0 or more
            // here is the lead byte of that same character and has to go with them.
            if (k > 0 && static_cast<unsigned char>(out[k - 1]) >= 0xC0) --k;
            while (k > 0 && (out[k - 1] == '\r' || out[k - 1] == '\n' || out[k - 1] == ' ' || out[k - 1] == '\t')) --k;
            if (k > 0 && out[k - 1] == '\\') {
                // A lone backslash would escape the closing quote: drop the pair it began.
                size_t run = 0;
                while (run < k && out[k - 1 - run] == '\\') ++run;
                // Backslashes are counted in pairs: a run of two is one escaped backslash and
                // stays, while a run of three ends in one that has no partner.
                if (run % 2) --k;
            }
            out[k] = '\0';
            return false;
        }
        if (escape) out[k++] = '\\';
        out[k++] = char(c);
    }
    out[k] = '\0';
    return true;
}

// Writes a display name or warning text between double quotes, escaped; a
// text too long for the 286-byte field is cut, never left out.
void putQuoted(StrBuf* sink, const char* text, bool cutLogged)
{
    char escaped[DISPLAY_NAME_MAX];
    // The cut text is used whatever the result; cutLogged only decides whether a debug line
    // reports its length.
    if (!escapeQuoted(text, escaped, sizeof escaped) && cutLogged)
        g_log("SIP", G_LOG_LEVEL_DEBUG, "Display name cut to %d characters", int(strlen(escaped)));
    StrBuf_putChar(sink, '"');
    StrBuf_putString(sink, escaped);
    StrBuf_putChar(sink, '"');
}

// Reports a header about to be printed without its main value. It only warns, so encoding goes on
// and the output may lack that part. Ids that are not listed may be empty without notice.
void warnIfAbsent(const SipHdrSlot* slot, int id)
{
    switch (id) {
    case SIPHDR_CALL_ID:
    case SIPHDR_CONTENT_LENGTH:
    case SIPHDR_MAX_FORWARDS:
    case SIPHDR_EXPIRES:
    case SIPHDR_MIN_EXPIRES:
    case SIPHDR_FLOW_TIMER:
    case SIPHDR_RETRY_AFTER:
    case SIPHDR_MIN_SE:
    case SIPHDR_DATE:
    case SIPHDR_SESSION_EXPIRES:
    case SIPHDR_TIMESTAMP:
    case SIPHDR_CONTACT:
        // A Contact is also complete with bit 2, which marks the "*" form that has no address.
        if (!(slot->flags & 1) && !(id == SIPHDR_CONTACT && (slot->flags & 2))) SIP_WARNING("sip_autogen");
        break;
    default: break;
    }
    if (id == SIPHDR_MAX_FORWARDS && (slot->flags & 1) && slot->number.value >= 256) SIP_WARNING("sip_autogen");
}

// Comparison rule handed to SipParams_equal for Via parameters. A null nameB never matches, and a
// parameter without a value equals only another without one. Branch values are compared without
// regard to case, all other values exactly.
bool viaParamMatch(const char* nameA, const char* valueA, const char* nameB, const char* valueB)
{
    if (!nameB) return false;
    if (!valueA || !valueB) return valueA == valueB;
    if (g_ascii_strcasecmp(nameA, "branch") == 0) return g_ascii_strcasecmp(valueA, valueB) == 0;
    return strcmp(valueA, valueB) == 0;
}

}  // namespace

// ---- name-addr ---------------------------------------------------------------

void SipNameAddr_init(SipNameAddr* na)
{
    na->displayName = nullptr;
    SipUrl_init(&na->url);
}

// Accepts three forms: a quoted name with a bracketed address, a bracketed address alone, and
// either a name of plain tokens or a bare address. The last two start alike, so the input is
// scanned ahead before the choice is made. The name stays null when there is none.
bool SipNameAddr_decode(SipNameAddr* na, Lexer* lex, StrPool* pool)
{
    SipNameAddr_init(na);
    const char* t;
    uint32_t n;
    if (siptok_get(lex, SIPTOK_QUOTED_STRING, &t, &n)) {
        trimLeading(&t, &n);
        if (n < 2) return fail(lex, "Quoted string not long enough");
        na->displayName = copyUnquoted(pool, t, n);
        if (!siptok_get(lex, SIPTOK_LAQUOT)) return fail(lex, "Missing < after quoted-string");
        if (!SipUrl_decode(&na->url, lex, pool)) return false;
        if (!siptok_get(lex, SIPTOK_RAQUOT)) return fail(lex, "Missing > after URL");
        return true;
    }
    if (siptok_get(lex, LexKind('<'))) {
        if (!SipUrl_decode(&na->url, lex, pool)) return false;
        if (!siptok_get(lex, SIPTOK_RAQUOT)) return fail(lex, "Missing > after URL");
        return true;
    }
    // A display name of tokens, or a bare address.
    uint32_t start = Lexer_getPos(lex);
    // The scan below works on its own positions and leaves the lexer's cursor at the start, which
    // lets a bare address be decoded from its first character.
    uint32_t pos = start;
    uint32_t lastEnd = 0;
    bool first = true;
    bool bare = false;
    // Each round takes one token and looks at what follows. In "Bob Smith <" the first token ends
    // at 3 and white space moves pos to 4; the second ends at 9 and pos becomes 10, where no token
    // starts, so the loop ends with lastEnd 9 and the name "Bob Smith". In "sip:bob" the first
    // token ends before the colon, which makes it a bare address.
    for (;;) {
        uint32_t p = pos;
        if (!siptok_at(lex, SIPTOK_TOKEN, &p)) {
            // Without any token there is neither a name nor an address; after at least one token
            // the same miss just ends the name.
            if (first) return fail(lex, "Rubbish in Name-Addr");
            break;
        }
        if (p >= lex->length) {
            bare = true;
            break;
        }
        uint32_t after = p;
        if (siptok_at(lex, SIPTOK_LWS, &after)) {
            lastEnd = p;
            first = false;
            pos = after;
            if (pos >= lex->length) {
                bare = true;
                break;
            }
            continue;
        }
        // A bracket directly after a token, as in "Bob<", ends the name without white space
        // between them.
        if (lex->text[p] == '<') {
            lastEnd = p;
            break;
        }
        // Only the first token can turn out to be the start of an address. After a token and white
        // space the text must be a name, so another character here is an error.
        if (first) {
            bare = true;
            break;
        }
        return fail(lex, "Rubbish display-name");
    }
    // Uses the variant without parameters: outside angle brackets, SIP assigns what follows a
    // semicolon to the header and not to the URL.
    if (bare) return SipUrl_decodeNoParams(&na->url, lex, pool);
    na->displayName = copyTok(pool, lex->text + start, lastEnd - start);
    // Moves the cursor past the name only; white space before the bracket is left for the
    // SIPTOK_LAQUOT match.
    Lexer_setPos(lex, lastEnd);
    if (!siptok_get(lex, SIPTOK_LAQUOT)) return fail(lex, "Missing <");
    if (!SipUrl_decode(&na->url, lex, pool)) return false;
    siptok_skipLWS(lex);
    if (!siptok_get(lex, SIPTOK_RAQUOT)) return fail(lex, "Missing >");
    return true;
}

// A name is printed in quotes even if it was read as plain tokens, and the address gets brackets
// in both cases, which keeps URL parameters apart from the header parameters that callers append.
void SipNameAddr_encode(const SipNameAddr* na, StrBuf* sink, const StrPool* pool)
{
    if (na->displayName) {
        putQuoted(sink, na->displayName, true);
        StrBuf_putString(sink, " <");
    } else {
        StrBuf_putChar(sink, '<');
    }
    SipUrl_encode(&na->url, sink, pool);
    StrBuf_putChar(sink, '>');
}

// The strings are duplicated into dstPool, so the copy does not depend on the source's pool.
void SipNameAddr_copy(SipNameAddr* dst, StrPool* dstPool, const SipNameAddr* src, const StrPool* srcPool)
{
    dst->displayName = sipPoolDup(dstPool, src->displayName);
    SipUrl_init(&dst->url);
    SipUrl_copy(&dst->url, dstPool, &src->url, srcPool);
}

// ---- per-kind helpers other parts call -------------------------------------

bool SipHdr_decodeAngleUri(Lexer* lex, StrPool* pool, char** text)
{
    static const LexKind kinds[] = {SIPTOK_HNVCHAR, LexKind('@'), 0};
    if (!siptok_get(lex, LexKind('<'))) return false;
    uint32_t start = Lexer_getPos(lex);
    const char* t;
    uint32_t n;
    // k starts as an accepted kind only to enter the loop, which goes on until neither an allowed
    // character nor "@" follows.
    for (LexKind k = SIPTOK_HNVCHAR; k == SIPTOK_HNVCHAR || k == LexKind('@');)
        k = Lexer_mGet(lex, kinds, &t, &n, false);
    // Taken before the closing bracket is read, so the bracket stays out of the stored text.
    uint32_t end = Lexer_getPos(lex);
    if (!siptok_get(lex, SIPTOK_RAQUOT)) return false;
    *text = copyTok(pool, lex->text + start, end - start);
    return true;
}

// Text and parameters of Replaces, where the text follows the Call-ID grammar and not the single
// token used by most headers of this kind. It expects an initialised slot, because it only adds to
// the flags.
bool SipHdr_decodeReplaces(SipHdrSlot* slot, Lexer* lex, StrPool* pool)
{
    SipHdrTextParams* h = &slot->textParams;
    if (!decodeCallId(lex, pool, &h->text, "Invalid initial part of Call-ID in replaces",
                      "Invalid token after @ in Call-ID"))
        return false;
    h->flags |= 1;
    return SipParams_decode(&h->params, lex, pool, &sipParamGroup_replaces);
}

// SipHdr_init uses an id only to look up its kind, so From can stand for every header that has the
// same kind.
void SipHdr_initNameAddr(SipHdrSlot* slot) { SipHdr_init(slot, SIPHDR_FROM); }

// The flags decide what is taken over: method belongs to bit 1 and number to bit 2. A part whose
// bit is clear becomes null or 0 in the copy, whatever the source field holds.
void SipHdr_copyCSeq(SipHdrCSeq* dst, StrPool* dstPool, const SipHdrCSeq* src, const StrPool*)
{
    dst->flags = src->flags;
    dst->method = (src->flags & 1) ? sipPoolDup(dstPool, src->method) : nullptr;
    dst->number = (src->flags & 2) ? src->number : 0;
}

void SipHdr_copyVia(SipHdrVia* dst, StrPool* dstPool, const SipHdrVia* src, const StrPool* srcPool)
{
    dst->flags = src->flags;
    dst->protocol = (src->flags & 1) ? sipPoolDup(dstPool, src->protocol) : nullptr;
    dst->transport = (src->flags & 2) ? sipPoolDup(dstPool, src->transport) : nullptr;
    dst->host = (src->flags & 4) ? sipPoolDup(dstPool, src->host) : nullptr;
    dst->port = (src->flags & 8) ? src->port : 0;
    SipParams_copy(&dst->params, dstPool, &src->params, srcPool);
}

void SipHdr_copyNameAddr(SipHdrNameAddrParams* dst, StrPool* dstPool, const SipHdrNameAddrParams* src,
                         const StrPool* srcPool)
{
    dst->flags = src->flags;
    // Without a decoded address the target is still initialised, so its name and URL have a
    // defined empty state.
    if (src->flags & 1) SipNameAddr_copy(&dst->nameAddr, dstPool, &src->nameAddr, srcPool);
    else SipNameAddr_init(&dst->nameAddr);
    SipParams_copy(&dst->params, dstPool, &src->params, srcPool);
}

void SipHdr_copyAuth(SipHdrAuth* dst, StrPool* dstPool, const SipHdrAuth* src, const StrPool* srcPool)
{
    dst->flags = src->flags;
    dst->scheme = (src->flags & 1) ? sipPoolDup(dstPool, src->scheme) : nullptr;
    SipParams_copy(&dst->params, dstPool, &src->params, srcPool);
}

// Protocol and host are compared without regard to case, then port and parameters, the latter
// through viaParamMatch. The warning does not end the comparison.
bool SipHdr_viaEqual(const SipHdrVia* a, const StrPool* poolA, const SipHdrVia* b, const StrPool* poolB)
{
    if (!(a->flags & 5) || !(b->flags & 5)) SIP_WARNING("sipmsg");
    if (!sipEqualNoCase(a->protocol, b->protocol) || !sipEqualNoCase(a->host, b->host)) return false;
    // A port must be present on both sides or on neither: "host" and "host:5060" differ, with no
    // default port filled in.
    if ((a->flags & 8) != (b->flags & 8)) return false;
    if ((a->flags & 8) && a->port != b->port) return false;
    return SipParams_equal(&a->params, poolA, &b->params, poolB, SIP_PARAM_MODE_HEADER, viaParamMatch);
}

// The method is compared exactly, case included, and two missing methods count as equal.
bool SipHdr_cseqEqual(const SipHdrCSeq* a, const StrPool*, const SipHdrCSeq* b, const StrPool*)
{
    if (!(a->flags & 3) || !(b->flags & 3)) SIP_WARNING("sipmsg");
    if (a->number != b->number) return false;
    if (!a->method || !b->method) return a->method == b->method;
    return strcmp(a->method, b->method) == 0;
}

void SipHdr_printVia(const SipHdrVia* via, const StrPool* pool)
{
    char* buf = static_cast<char*>(g_malloc(4000));
    StrBuf sb;
    // The StrBuf gets one byte less than the buffer holds, which leaves room for the terminator
    // added below.
    StrBuf_init(&sb, buf, 3999);
    // The cast relies on the Via value starting at the same address as the slot, with its flags
    // where slot->flags is read; SipHdrVia must keep that layout.
    SipHdr_encodeValue(reinterpret_cast<const SipHdrSlot*>(via), &sb, SIPHDR_VIA, pool);
    buf[sb.length < 3999 ? sb.length : 3999] = '\0';
    printf("%s\n", buf);
    g_free(buf);
}

void SipHdr_printCSeq(const SipHdrCSeq* cseq, const StrPool* pool)
{
    char buf[4000];
    StrBuf sb;
    StrBuf_init(&sb, buf, sizeof buf - 1);
    SipHdr_encodeValue(reinterpret_cast<const SipHdrSlot*>(cseq), &sb, SIPHDR_CSEQ, pool);
    // The length is limited to 3999 before it is used as an index, so the terminator lands inside
    // the buffer.
    buf[sb.length < sizeof buf - 1 ? sb.length : sizeof buf - 1] = '\0';
    printf("%s\n", buf);
}

// ---- the three tables ---------------------------------------------------------

void SipHdr_init(SipHdrSlot* slot, int id)
{
    if (id < 0 || id >= SIPHDR_COUNT) {
        SIP_WARNING("sip_autogen");
        return;
    }
    // Clears the whole slot and not just the member in use, so nothing of a previous header
    // remains. The address initialisers must come afterwards or their defaults would be wiped out.
    memset(slot, 0, sizeof *slot);
    switch (kKinds[id]) {
    case K_NAMEADDR: SipNameAddr_init(&slot->nameAddr.nameAddr); break;
    case K_CONTACT: SipNameAddr_init(&slot->contact.nameAddr); break;
    // -1 stands for no port, which plain zeroing could not express.
    case K_WARNING: slot->warning.port = -1; break;
    default: break;
    }
}

// Makes dst an independent value: strings are duplicated into dstPool and guarded by their flag
// bits, while plain numbers are mostly copied as they are. The previous content of dst is
// overwritten, not released.
void SipHdr_copy(SipHdrSlot* dst, StrPool* dstPool, const SipHdrSlot* src, const StrPool* srcPool, int id)
{
    if (id < 0 || id >= SIPHDR_COUNT) {
        SIP_WARNING("sip_autogen");
        return;
    }
    // Gives fields that the branch below skips, such as a Contact address without bit 1, their
    // empty state. It also clears the flags, so they have to be assigned after it.
    SipHdr_init(dst, id);
    uint32_t f = src->flags;
    dst->flags = f;
    switch (kKinds[id]) {
    case K_TEXT: dst->text.text = (f & 1) ? sipPoolDup(dstPool, src->text.text) : nullptr; break;
    case K_NUMBER: dst->number.value = (f & 1) ? src->number.value : 0; break;
    case K_CSEQ: SipHdr_copyCSeq(&dst->cseq, dstPool, &src->cseq, srcPool); break;
    case K_VIA: SipHdr_copyVia(&dst->via, dstPool, &src->via, srcPool); break;
    case K_NAMEADDR: SipHdr_copyNameAddr(&dst->nameAddr, dstPool, &src->nameAddr, srcPool); break;
    case K_CONTACT:
        if (f & 1) SipNameAddr_copy(&dst->contact.nameAddr, dstPool, &src->contact.nameAddr, srcPool);
        dst->contact.bStar = src->contact.bStar;
        SipParams_copy(&dst->contact.params, dstPool, &src->contact.params, srcPool);
        break;
    case K_TEXTPARAMS:
        dst->textParams.text = (f & 1) ? sipPoolDup(dstPool, src->textParams.text) : nullptr;
        SipParams_copy(&dst->textParams.params, dstPool, &src->textParams.params, srcPool);
        break;
    case K_AUTH: SipHdr_copyAuth(&dst->auth, dstPool, &src->auth, srcPool); break;
    case K_REFERSUB: dst->referSub.value = src->referSub.value; break;
    case K_TIMESTAMP:
        dst->timestamp.stamp = src->timestamp.stamp;
        dst->timestamp.delay = src->timestamp.delay;
        break;
    case K_DATE: dst->date.date = src->date.date; break;
    case K_RACK:
        dst->rack.responseNumber = src->rack.responseNumber;
        dst->rack.cseqNumber = src->rack.cseqNumber;
        dst->rack.method = (f & 4) ? sipPoolDup(dstPool, src->rack.method) : nullptr;
        break;
    case K_CALLINFO:
        dst->callInfo.uri = (f & 1) ? sipPoolDup(dstPool, src->callInfo.uri) : nullptr;
        dst->callInfo.raw = (f & 2) ? sipPoolDup(dstPool, src->callInfo.raw) : nullptr;
        SipParams_copy(&dst->callInfo.params, dstPool, &src->callInfo.params, srcPool);
        break;
    case K_SESSIONEXPIRES:
        dst->sessionExpires.interval = src->sessionExpires.interval;
        dst->sessionExpires.refresher = (f & 2) ? sipPoolDup(dstPool, src->sessionExpires.refresher) : nullptr;
        break;
    case K_WARNING:
        dst->warning.code = src->warning.code;
        dst->warning.agent = (f & 2) ? sipPoolDup(dstPool, src->warning.agent) : nullptr;
        dst->warning.port = src->warning.port;
        dst->warning.text = (f & 8) ? sipPoolDup(dstPool, src->warning.text) : nullptr;
        break;
    case K_REASON:
        dst->reason.protocol = (f & 1) ? sipPoolDup(dstPool, src->reason.protocol) : nullptr;
        dst->reason.cause = src->reason.cause;
        // Unlike protocol, this text has no flag bit to consult, so it is passed on whatever it
        // holds.
        dst->reason.text = sipPoolDup(dstPool, src->reason.text);
        SipParams_copy(&dst->reason.params, dstPool, &src->reason.params, srcPool);
        break;
    }
}

// Decodes one value into a slot prepared by SipHdr_init for the same id, which must lie between 0
// and SIPHDR_COUNT - 1 as it indexes the table directly. On false the slot may be partly filled,
// with flag bits for the parts that were read.
bool SipHdr_decodeValue(SipHdrSlot* slot, Lexer* lex, StrPool* pool, int id)
{
    const char* t;
    uint32_t n;
    switch (kKinds[id]) {
    case K_TEXT: return decodeText(&slot->text, lex, pool, id);
    case K_NUMBER: return decodeNumber(&slot->number, lex, id);
    case K_CSEQ: {
        SipHdrCSeq* h = &slot->cseq;
        if (!digits(lex, &h->number)) return fail(lex, "Invalid CSeq sequence number");
        // The number comes first in the text but owns bit 2, and the method owns bit 1. Copying
        // and encoding use the same assignment.
        h->flags |= 2;
        if (!siptok_skipLWS(lex)) return fail(lex, "Missing LWS in CSeq");
        if (!token(lex, pool, &h->method)) return fail(lex, "Invalid CSeq method");
        h->flags |= 1;
        return true;
    }
    case K_VIA: return decodeVia(&slot->via, lex, pool);
    case K_NAMEADDR: return decodeNameAddrParams(&slot->nameAddr, lex, pool, id);
    case K_CONTACT: {
        SipHdrContact* h = &slot->contact;
        // "*" is tried first, since it is a complete value without address or parameters. Both
        // bStar and bit 2 are set, and the encoder requires both.
        if (siptok_get(lex, SIPTOK_STAR)) {
            h->bStar = 1;
            h->flags |= 2;
            return true;
        }
        if (!SipNameAddr_decode(&h->nameAddr, lex, pool)) return false;
        h->flags |= 1;
        return SipParams_decode(&h->params, lex, pool, &sipParamGroup_contact);
    }
    case K_TEXTPARAMS: {
        SipHdrTextParams* h = &slot->textParams;
        if (id == SIPHDR_REPLACES) return SipHdr_decodeReplaces(slot, lex, pool);
        if (id == SIPHDR_CONTENT_TYPE) {
            // Type and subtype are checked separately, then stored as one string with the slash,
            // cut from the input.
            uint32_t start = Lexer_getPos(lex);
            if (!mediaPart(lex)) return false;
            if (!siptok_get(lex, SIPTOK_SLASH)) return fail(lex, "Missing / in content-type");
            if (!mediaPart(lex)) return false;
            h->text = copyTok(pool, lex->text + start, Lexer_getPos(lex) - start);
        } else {
            if (!token(lex, pool, &h->text)) return id == SIPHDR_EVENT ? fail(lex, "Invalid Event method") : false;
        }
        h->flags |= 1;
        return SipParams_decode(&h->params, lex, pool, textParamsGroup(id));
    }
    case K_AUTH: {
        SipHdrAuth* h = &slot->auth;
        if (!token(lex, pool, &h->scheme)) return fail(lex, "Missing challenge / auth-type in Authenticate");
        h->flags |= 1;
        return SipAuthParams_decode(&h->params, lex, pool);
    }
    case K_REFERSUB:
        if (!siptok_get(lex, SIPTOK_ALPHA, &t, &n)) return fail(lex, "Invalid Refer-Sub");
        // The length is compared first, so a shorter word such as "tru" or a longer one such as
        // "trueish" is refused and not matched by its beginning.
        if (n == 4 && g_ascii_strncasecmp(t, "true", 4) == 0) slot->referSub.value = 1;
        else if (n == 5 && g_ascii_strncasecmp(t, "false", 5) == 0) slot->referSub.value = 0;
        else return fail(lex, "Invalid Refer-Sub");
        slot->referSub.flags |= 1;
        return true;
    case K_TIMESTAMP: {
        SipHdrTimestamp* h = &slot->timestamp;
        if (!decimal(lex, true, &h->stamp)) return fail(lex, "Failed to decode stamp");
        h->flags |= 1;
        // White space after the stamp announces a delay, so once it has been consumed a missing
        // number is an error. The delay, unlike the stamp, may not begin with a dot.
        if (siptok_skipLWS(lex)) {
            if (!decimal(lex, false, &h->delay)) return fail(lex, "Failed to decode delay");
            h->flags |= 2;
        }
        return true;
    }
    case K_DATE:
        if (!Rfc1123Date_decode(&slot->date.date, lex, pool)) return false;
        slot->date.flags |= 1;
        return true;
    // Two numbers and a method with white space between them: "776 10 INVITE" gives responseNumber
    // 776, cseqNumber 10 and method "INVITE", with bits 1, 2 and 4 set in that order.
    case K_RACK: {
        SipHdrRAck* h = &slot->rack;
        if (!digits(lex, &h->responseNumber)) return fail(lex, "Invalid RAck -1st number\n");
        h->flags |= 1;
        if (!siptok_skipLWS(lex)) return fail(lex, "Missing LWS in Rack");
        if (!digits(lex, &h->cseqNumber)) return fail(lex, "Invalid RAck 2nd number\n");
        h->flags |= 2;
        if (!siptok_skipLWS(lex)) return fail(lex, "Missing LWS in Rack");
        if (!token(lex, pool, &h->method)) return fail(lex, "Invalid RAck method");
        h->flags |= 4;
        return true;
    }
    case K_CALLINFO: {
        SipHdrCallInfo* h = &slot->callInfo;
        // Remembered ahead of the opening bracket so that raw covers the brackets and parameters
        // too, while uri holds only the text between the brackets.
        uint32_t start = Lexer_getPos(lex);
        if (!SipHdr_decodeAngleUri(lex, pool, &h->uri)) return false;
        h->flags |= 1;
        if (!SipParams_decode(&h->params, lex, pool, &sipParamGroup_callInfo)) return false;
        h->raw = copyTok(pool, lex->text + start, Lexer_getPos(lex) - start);
        h->flags |= 2;
        return true;
    }
    case K_SESSIONEXPIRES: return decodeSessionExpires(&slot->sessionExpires, lex, pool);
    case K_WARNING: return decodeWarning(&slot->warning, lex, pool);
    case K_REASON: {
        static const LexKind kinds[] = {SIPTOK_SIP, SIPTOK_Q850, SIPTOK_TOKEN, 0};
        SipHdrReason* h = &slot->reason;
        // Any token is accepted as the protocol. Parameters that follow go into params; cause and
        // text keep the values from SipHdr_init.
        if (Lexer_mGet(lex, kinds, &t, &n, false) < LEX_TABLE_BASE) return false;
        h->protocol = copyTok(pool, t, n);
        h->flags |= 1;
        return SipParams_decode(&h->params, lex, pool, &sipParamGroup_reason);
    }
    }
    return false;
}

// Appends the value without header name or line end. Missing parts are generally skipped while
// fixed separators are still written, so an incomplete slot gives incomplete text and no error
// result.
void SipHdr_encodeValue(const SipHdrSlot* slot, StrBuf* sink, int id, const StrPool* pool)
{
    // Must stay ahead of the kind lookup below, which uses id as an array index.
    if (id < 0 || id >= SIPHDR_COUNT) {
        SIP_WARNING("sip_autogen");
        return;
    }
    warnIfAbsent(slot, id);
    uint32_t f = slot->flags;
    switch (kKinds[id]) {
    case K_TEXT:
        if (!(f & 1) || !slot->text.text) break;
        if (id == SIPHDR_ERROR_INFO) {
            StrBuf_putChar(sink, '<');
            StrBuf_putString(sink, slot->text.text);
            StrBuf_putChar(sink, '>');
        } else {
            StrBuf_putString(sink, slot->text.text);
        }
        break;
    case K_NUMBER:
        if (f & 1) StrBuf_putUInt(sink, slot->number.value);
        break;
    case K_CSEQ:
        if (f & 2) StrBuf_putUInt(sink, slot->cseq.number);
        StrBuf_putChar(sink, ' ');
        if (f & 1) StrBuf_putString(sink, slot->cseq.method);
        break;
    case K_VIA: {
        const SipHdrVia* h = &slot->via;
        if (f & 1) StrBuf_putString(sink, h->protocol);
        StrBuf_putChar(sink, '/');
        if (f & 2) StrBuf_putString(sink, h->transport);
        StrBuf_putChar(sink, ' ');
        if (f & 4) StrBuf_putString(sink, h->host);
        // The colon depends on the port's flag and not its value, so port 0 is printed if it was
        // decoded.
        if (f & 8) {
            StrBuf_putChar(sink, ':');
            StrBuf_putUInt(sink, h->port);
        }
        SipParams_encode(&h->params, sink, pool);
        break;
    }
    case K_NAMEADDR:
        SipNameAddr_encode(&slot->nameAddr.nameAddr, sink, pool);
        SipParams_encode(&slot->nameAddr.params, sink, pool);
        break;
    case K_CONTACT:
        // The star form is printed alone, even if the slot also holds an address or parameters.
        if ((f & 2) && slot->contact.bStar) {
            StrBuf_putChar(sink, '*');
            break;
        }
        SipNameAddr_encode(&slot->contact.nameAddr, sink, pool);
        SipParams_encode(&slot->contact.params, sink, pool);
        break;
    case K_TEXTPARAMS:
        if (f & 1) StrBuf_putString(sink, slot->textParams.text);
        SipParams_encode(&slot->textParams.params, sink, pool);
        break;
    case K_AUTH:
        if (f & 1) StrBuf_putString(sink, slot->auth.scheme);
        StrBuf_putChar(sink, ' ');
        SipAuthParams_encode(&slot->auth.params, sink, pool);
        break;
    case K_REFERSUB: StrBuf_putString(sink, slot->referSub.value ? "true" : "false"); break;
    case K_TIMESTAMP:
        StrBuf_putFloat3(sink, slot->timestamp.stamp);
        if (f & 2) {
            StrBuf_putChar(sink, ' ');
            StrBuf_putFloat3(sink, slot->timestamp.delay);
        }
        break;
    case K_DATE: Rfc1123Date_encode(&slot->date.date, sink); break;
    case K_RACK:
        StrBuf_putUInt(sink, slot->rack.responseNumber);
        StrBuf_putChar(sink, ' ');
        StrBuf_putUInt(sink, slot->rack.cseqNumber);
        StrBuf_putChar(sink, ' ');
        if (f & 4) StrBuf_putString(sink, slot->rack.method);
        break;
    case K_CALLINFO: {
        // A null uri is treated as empty, which prints "<sip:>".
        const char* uri = slot->callInfo.uri ? slot->callInfo.uri : "";
        StrBuf_putChar(sink, '<');
        bool schemed = false;
        // Compares the start of the uri with each known scheme, ignoring case. If none fits,
        // "sip:" is put in front, so a uri beginning with "HTTPS:" stays as it is while one with
        // another scheme, such as "tel:", also gets the prefix.
        for (const char* s : {"sip:", "http:", "https:", "mailto:"})
            if (g_ascii_strncasecmp(uri, s, strlen(s)) == 0) schemed = true;
        if (!schemed) StrBuf_putString(sink, "sip:");
        StrBuf_putString(sink, uri);
        StrBuf_putChar(sink, '>');
        SipParams_encode(&slot->callInfo.params, sink, pool);
        break;
    }
    case K_SESSIONEXPIRES:
        StrBuf_putUInt(sink, slot->sessionExpires.interval);
        if ((f & 2) && slot->sessionExpires.refresher) {
            StrBuf_putString(sink, ";refresher=");
            StrBuf_putString(sink, slot->sessionExpires.refresher);
        }
        break;
    case K_WARNING: {
        const SipHdrWarning* h = &slot->warning;
        // 0xB is 1 + 2 + 8: code, agent and text must all be present or nothing is printed. The
        // port, bit 4, is optional and tested separately.
        if ((f & 0xB) != 0xB) break;
        // The remainder limits the output to three digits even if the code was set by something
        // other than decodeWarning.
        StrBuf_putUInt(sink, h->code % 1000);
        StrBuf_putChar(sink, ' ');
        StrBuf_putString(sink, h->agent);
        if (f & 4) {
            StrBuf_putChar(sink, ':');
            StrBuf_putUInt(sink, uint32_t(h->port));
        }
        StrBuf_putChar(sink, ' ');
        StrBuf_putChar(sink, '"');
        char buf[DISPLAY_NAME_MAX];
        // The result is ignored: a text that is too long is sent cut to at most 285 bytes, without
        // the debug line that putQuoted can write.
        escapeQuoted(h->text, buf, sizeof buf);
        StrBuf_putString(sink, buf);
        StrBuf_putChar(sink, '"');
        break;
    }
    case K_REASON: {
        const SipHdrReason* h = &slot->reason;
        if (!(f & 1)) break;
        StrBuf_putString(sink, h->protocol);
        // Cause and text are printed only when set, 0 meaning no cause; parameters held in params
        // follow after them.
        if (h->cause) {
            StrBuf_putString(sink, " ;cause=");
            StrBuf_putUInt(sink, h->cause);
        }
        if (h->text && *h->text) {
            StrBuf_putString(sink, " ;text=\"");
            StrBuf_putString(sink, h->text);
            StrBuf_putChar(sink, '"');
        }
        SipParams_encode(&h->params, sink, pool);
        break;
    }
    }
}

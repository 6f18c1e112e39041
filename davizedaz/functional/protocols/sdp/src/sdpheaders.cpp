// Reads the "a=" lines of a session description into typed records, answers queries about them and
// writes them back as text. Sets that use the same StrPool share one fixed array of records in it,
// and a set is just a bit mask over that array. SdpAttr_initStore has to run first on an empty
// pool, because the array is found by a fixed offset. SdpAttr_parseLine takes a record, looks up
// its type and lets the parser for that type fill it; on failure the record goes back. Finders,
// counters, the iterator and the writer walk the array up to the first free record.
#define G_LOG_DOMAIN "SIP"
#include "sdpheaders.h"

#include <glib.h>

#include <cassert>
#include <cstdio>
#include <cstring>

#include "sdpint.h"
#include "sdpmsg.h"
#include "sockaddr_util.h"

using namespace sdpint;

// The position of a name is the number kept in a record or returned by a lookup: "sendonly" is 2
// in an extmap's direction and from SdpAttr_getDirection. Reordering this table changes the
// meaning of those numbers.
const char* const sdp_directionNames[4] = {"inactive", "recvonly", "sendonly", "sendrecv"};
const char* const sdp_contentNames[7] = {"slides", "speaker", "sl", "main", "alt", "userfloor", "ext"};
const char* const sdp_floorctrlNames[3] = {"c-only", "s-only", "c-s"};
const char* const sdp_setupNames[4] = {"active", "passive", "actpass", "holdconn"};
const char* const sdp_connectionNames[2] = {"new", "existing"};
const char* const sdp_answerNames[1] = {"full"};
// The position of a name is the record's type, so the order has to match the SDP_ATTR_ constants.
// The table is constexpr because the grouping by length below is worked out from it at compile
// time.
constexpr const char* const sdp_attrNames[SDP_ATTR_NAMED_COUNT] = {
    "rtpmap", "fmtp",      "content",           "floorctrl", "confid",    "userid",  "floorid", "setup",
    "connection", "label", "rtcp",              "rtcp-fb",   "crypto",    "answer",  "candidate",
    "remote-candidates",   "ice-lite",          "ice-ufrag", "ice-pwd",   "accept-types", "path", "ixmap",
    "extmap",   "rtcp-mux"};

namespace {

#define SDP_FILLER_TAG 0xFFFF

// Every "a=" line looks its name up: the names are grouped by length so that
// only the few of the token's length are compared.
constexpr uint32_t kMaxAttrName = 20;
// For a length n, the entries of order from first[n] up to but not including first[n + 1] are the
// indexes of the names with that length. The shortest names, "fmtp", "rtcp" and "path", have 4
// characters, so first[4] is 0, first[5] is 3 and order starts with 1, 10, 20.
struct AttrNamesByLength {
    // One start for each length from 0 to kMaxAttrName, plus one closing entry.
    uint8_t first[kMaxAttrName + 2] = {};  // start of each length's group in order
    uint8_t order[SDP_ATTR_NAMED_COUNT] = {};
    constexpr AttrNamesByLength()
    {
        uint32_t k = 0;
        for (uint32_t len = 0; len <= kMaxAttrName; ++len) {
            // Set before the names of this length are added. A length that no name has gets the
            // same start as the next one, which makes its group empty.
            first[len] = uint8_t(k);
            for (uint32_t i = 0; i < SDP_ATTR_NAMED_COUNT; ++i) {
                uint32_t n = 0;
                while (sdp_attrNames[i][n]) ++n;
                if (n == len) order[k++] = uint8_t(i);
            }
        }
        // Closes the last group, so that attrIndex can read first[n + 1] for n equal to
        // kMaxAttrName as well.
        first[kMaxAttrName + 1] = uint8_t(k);
    }
};
constexpr AttrNamesByLength kAttrNamesByLength{};
// A name longer than kMaxAttrName would land in no group and never be recognised. The total then
// falls short and the build stops here.
static_assert(kAttrNamesByLength.first[kMaxAttrName + 1] == SDP_ATTR_NAMED_COUNT, "every name is grouped");

// The index of a known attribute name, -1 for any other.
int attrIndex(const char* t, uint32_t n)
{
    // Has to come before the table is used: a longer token would index past the end of first.
    if (n > kMaxAttrName) return -1;
    for (uint32_t j = kAttrNamesByLength.first[n]; j < kAttrNamesByLength.first[n + 1]; ++j) {
        const uint32_t i = kAttrNamesByLength.order[j];
        if (tokEq(t, n, sdp_attrNames[i])) return int(i);
    }
    return -1;
}

// Record i is bit i % 32 of word i / 32; record 37, for example, is bit 5 of word 1.
bool inSet(const SdpAttrSet* set, uint32_t i) { return (set->bits[i / 32] >> (i % 32)) & 1u; }

// Finds the record number n, counted from 0, among those of the set that have the type and satisfy
// match. Type and membership are tested first, so match can rely on the value member that belongs
// to the type. The result points into the store, not to a copy.
template <typename F>
SdpAttrRecord* findNth(const SdpAttrSet* set, StrPool* pool, int type, uint32_t n, F match)
{
    SdpAttrRecord* store = SdpAttr_store(pool);
    for (uint32_t i = 0; i < SDP_MAX_ATTRS && store[i].type != SDP_ATTR_FREE; ++i) {
        if (store[i].type != type || !inSet(set, i) || !match(store[i])) continue;
        // Compares the old value and then lowers it, so n = 0 returns the first match and n = 1
        // passes over one.
        if (n-- == 0) return &store[i];
    }
    return nullptr;
}

SdpAttrRecord* findType(const SdpAttrSet* set, StrPool* pool, int type, uint32_t n = 0)
{
    return findNth(set, pool, type, n, [](const SdpAttrRecord&) { return true; });
}

// Walks like findNth but counts across the whole set; 0 when there is none.
uint32_t countType(const SdpAttrSet* set, StrPool* pool, int type)
{
    uint32_t c = 0;
    SdpAttrRecord* store = SdpAttr_store(pool);
    for (uint32_t i = 0; i < SDP_MAX_ATTRS && store[i].type != SDP_ATTR_FREE; ++i)
        if (store[i].type == type && inSet(set, i)) ++c;
    return c;
}

// Skips the rest of a line a parser gave up on, so nothing of it is taken
// for the next line.
void skipLine(Lexer* lx)
{
    // The search stops in front of the line end, which stays for the caller to read, or at the end
    // of the text.
    uint32_t p = lx->position;
    while (p < lx->length && lx->text[p] != '\r' && lx->text[p] != '\n') ++p;
    Lexer_setPos(lx, p);
}

bool colon(Lexer* lx, const char* err)
{
    if (get(lx, ':')) return true;
    Lexer_storeError(lx, "%s", err);
    return false;
}

// Takes the value as it stands, without checking it against the known names. The token points into
// the lexer's text and has no terminator, so it goes into the pool by pointer and length.
bool restText(Lexer* lx, StrPool* pool, SdpTextAttr* v)
{
    const char* t;
    uint32_t n;
    if (!get(lx, SDPTOK_REST_OF_LINE, &t, &n)) return false;
    v->text = StrPool_addStringN(pool, t, n);
    v->length = n;
    return true;
}

// Reads payload, encoding name, clock rate and optional parameters: ":96 H264/90000" gives 96,
// "H264", 90000 and null parameters, while ":97 opus/48000/2" has the parameters "2". Texts
// already put in the pool stay there when a later part fails; the caller gives back only the
// record.
bool parseRtpmap(Lexer* lx, StrPool* pool, SdpRtpmapAttr* v)
{
    const char* t;
    uint32_t n, pt;
    if (!colon(lx, "Missing : in RtpMap")) return false;
    // The limit keeps the number within the 16 bits it is stored in, so the cast below loses
    // nothing.
    if (!digits32(lx, &pt, 0xFFFF)) {
        Lexer_storeError(lx, "Invalid payload format");
        return false;
    }
    v->payload = uint16_t(pt);
    if (!get(lx, SDPTOK_BLANKS)) {
        Lexer_storeError(lx, "Missing whitespace in rtpmap attr");
        return false;
    }
    if (!get(lx, SDPTOK_UPTO_SLASH, &t, &n)) {
        Lexer_storeError(lx, "Missing encoding");
        return false;
    }
    v->name = StrPool_addStringN(pool, t, n);
    get(lx, '/');
    if (!digits32(lx, &v->clockRate)) {
        Lexer_storeError(lx, "Invalid clock rate");
        return false;
    }
    // Null records that no second slash was there, and the writer then leaves that slash out too.
    v->params = nullptr;
    if (get(lx, '/')) {
        if (!get(lx, SDPTOK_REST_OF_LINE, &t, &n)) {
            Lexer_storeError(lx, "Invalid encoding params");
            return false;
        }
        v->params = StrPool_addStringN(pool, t, n);
    }
    return true;
}

// Reads a payload number, blanks and the remaining line. The parameters stay one text and are not
// taken apart here.
bool parseFmtpLike(Lexer* lx, StrPool* pool, SdpFmtpAttr* v, const char* errColon, const char* errWs)
{
    const char* t;
    uint32_t n, pt;
    if (!colon(lx, errColon)) return false;
    if (!digits32(lx, &pt, 0xFFFF)) {
        Lexer_storeError(lx, "Invalid payload format");
        return false;
    }
    v->payload = uint16_t(pt);
    if (!get(lx, SDPTOK_BLANKS)) {
        Lexer_storeError(lx, "%s", errWs);
        return false;
    }
    if (!get(lx, SDPTOK_REST_OF_LINE, &t, &n)) return false;
    v->params = StrPool_addStringN(pool, t, n);
    v->length = n;
    return true;
}

// Expects an id, blanks and a protocol name, as in ":1 ping". The name runs to the end of the line
// and is not compared with any list.
bool parseIxmap(Lexer* lx, StrPool* pool, SdpIxmapAttr* v)
{
    const char* t;
    uint32_t n, id;
    if (!colon(lx, "Missing : in IxMap")) return false;
    if (!digits32(lx, &id, 0xFFFF)) {
        Lexer_storeError(lx, "Invalid payload format");
        return false;
    }
    v->id = uint16_t(id);
    if (!get(lx, SDPTOK_BLANKS)) {
        Lexer_storeError(lx, "Missing whitespace in ixmap attr");
        return false;
    }
    if (!get(lx, SDPTOK_REST_OF_LINE, &t, &n)) {
        Lexer_storeError(lx, "Missing iX protocol");
        return false;
    }
    v->protocol = StrPool_addStringN(pool, t, n);
    return true;
}

// Reads an id, an optional direction and the uri: ":3/sendonly urn:x" gives id 3, direction 2 and
// "urn:x".
bool parseExtmap(Lexer* lx, StrPool* pool, SdpExtmapAttr* v)
{
    const char* t;
    uint32_t n, id;
    if (!colon(lx, "Missing : in ExtMap")) return false;
    if (!digits32(lx, &id, 0xFFFF)) {
        Lexer_storeError(lx, "Invalid payload format");
        return false;
    }
    v->id = uint16_t(id);
    // Both defaults are set before the optional parts, so a line without "/" keeps no direction.
    v->direction = SDP_DIR_NONE;
    v->ext = nullptr;
    if (get(lx, '/')) {
        if (!get(lx, SDPTOK_LOWER, &t, &n)) {
            Lexer_storeError(lx, "Missing direction after /");
            return false;
        }
        int d = lookup(t, n, sdp_directionNames, 4);
        // A slash promises a direction, so an unknown word after it fails the line instead of
        // being ignored.
        if (d < 0) {
            Lexer_storeError(lx, "Failed decoding direction");
            return false;
        }
        v->direction = int8_t(d);
    }
    if (!get(lx, SDPTOK_BLANKS)) {
        Lexer_storeError(lx, "Missing whitespace in extmap attr");
        return false;
    }
    if (!get(lx, SDPTOK_REST_OF_LINE, &t, &n)) {
        Lexer_storeError(lx, "Missing ext uri");
        return false;
    }
    // The uri takes the rest of the line. Extension attributes behind it stay part of this text
    // and ext remains null, so the writer puts the same characters out again.
    v->uri = StrPool_addStringN(pool, t, n);
    return true;
}

// The leading digits of the text from start to the lexer's position, 0 when
// there are none; false past 32 bits (wrapped, 4294967297 was read as 1).
// The lexer stays at the end of the text.
bool leadingNumber32(Lexer* lx, uint32_t start, uint32_t* v)
{
    // Both ends of the text are remembered: the digits are read from start, and the position is
    // put back here afterwards, whether or not the number fitted.
    const uint32_t end = lx->position;
    Lexer_setPos(lx, start);
    uint64_t x = 0;
    // Without a leading digit nothing is read and x stays 0, which counts as success: "12ab" gives
    // 12 and "ab" gives 0.
    const bool ok = !peekDigit(lx) || digitsUpTo(lx, UINT32_MAX, &x);
    Lexer_setPos(lx, end);
    if (ok) *v = uint32_t(x);
    return ok;
}

// Takes the whole line first and then reads its leading digits, so characters behind the number do
// not fail the line and the lexer still ends up behind them. A number past 32 bits does fail it.
bool parseNumber(Lexer* lx, SdpNumberAttr* v, const char* errColon, const char* errValue)
{
    if (!colon(lx, errColon)) return false;
    const uint32_t start = lx->position;
    if (!get(lx, SDPTOK_REST_OF_LINE)) return false;
    if (!leadingNumber32(lx, start, &v->value)) {
        Lexer_storeError(lx, "%s", errValue);
        return false;
    }
    return true;
}

// Expects a floor id and a stream id, as in ":1 mstrm:2". The word "mstrm" has to be there; no
// other word is accepted in its place.
bool parseFloorid(Lexer* lx, SdpFlooridAttr* v)
{
    const char* t;
    uint32_t n;
    if (!colon(lx, "Missing : in floorid attribute")) return false;
    if (!digits32(lx, &v->floorId)) {
        Lexer_storeError(lx, "Invalid floorID format");
        return false;
    }
    // A missing blank is only noted as an error and reading goes on; the test for "mstrm" below
    // decides whether the line is accepted.
    if (!get(lx, ' ')) Lexer_storeError(lx, "Missing ' ' after attribute");
    if (!get(lx, SDPTOK_ALNUM, &t, &n) || !tokEq(t, n, "mstrm")) {
        Lexer_storeError(lx, "Missing mstrm in floorid attribute");
        return false;
    }
    if (!get(lx, ':')) {
        Lexer_storeError(lx, "Missing ' ' after attribute");
        return false;
    }
    // The stream id is one alphanumeric token of which the leading digits count, so the start is
    // kept for leadingNumber32.
    const uint32_t start = lx->position;
    if (!get(lx, SDPTOK_ALNUM) || !leadingNumber32(lx, start, &v->streamId)) {
        Lexer_storeError(lx, "Invalid mstrm ID in floorid attribute");
        return false;
    }
    return true;
}

// The address is optional: ":5000" alone is complete and leaves the address as SdpAddr_init set it
// up.
bool parseRtcp(Lexer* lx, StrPool* pool, SdpRtcpAttr* v)
{
    if (!colon(lx, "Missing : in rtcp attribute")) return false;
    SdpAddr_init(&v->addr);
    if (!digits32(lx, &v->port, 0xFFFF)) {
        Lexer_storeError(lx, "Invalid portnum format");
        return false;
    }
    // Only remembered for now: blanks behind the port may end the line, but an address has to be
    // separated from the port by at least one.
    bool blanks = get(lx, SDPTOK_BLANKS);
    if (atLineEnd(lx)) return true;
    if (!blanks) {
        Lexer_storeError(lx, "RtcpAttr; Unexpected token after portno");
        return false;
    }
    return SdpAddr_parse(&v->addr, lx, pool, true);
}

// RFC 4585's outline of a feedback line: ":" then "*" or a payload type, a
// blank and a token. Lines of that shape are kept even when the record cannot
// hold their type or parameters.
bool rtcpFbShape(const char* t, uint32_t n)
{
    // Each read is guarded by a length test before it, so a short text ends in false. ":*
    // goog-remb" and ":96 transport-cc" pass, while ": nack" fails because neither "*" nor a digit
    // follows the colon.
    uint32_t i = 0;
    if (i >= n || t[i++] != ':') return false;
    if (i < n && t[i] == '*') {
        ++i;
    } else {
        const uint32_t digitsAt = i;
        while (i < n && t[i] >= '0' && t[i] <= '9') ++i;
        if (i == digitsAt) return false;
    }
    if (i >= n || t[i++] != ' ') return false;
    return i < n && isTokenChar(t[i]);
}

// Fills the record from a line such as ":96 nack pli", which gives payload 96, type nack and
// parameter bit 1. False does not always mean a bad line: parseValue then checks the outline and
// may keep the line as a generic attribute.
bool parseRtcpFb(Lexer* lx, SdpRtcpFbAttr* v)
{
    const char* t;
    uint32_t n;
    if (!colon(lx, "Missing ':' in rtcp-fb attribute")) return false;
    v->wildcard = false;
    v->payload = 0;
    v->type = SDP_RTCPFB_NONE;
    v->params = 0;
    if (get(lx, '*')) {
        v->wildcard = true;
    } else if (!digits32(lx, &v->payload)) {
        Lexer_storeError(lx, "Missing * or digit in rtcp-fb attribute");
        return false;
    }
    if (!get(lx, ' ')) Lexer_storeError(lx, "Missing ' ' after wildcard/idx");
    if (!get(lx, SDPTOK_LOWER, &t, &n)) {
        Lexer_storeError(lx, "Missing ack/nack");
        return false;
    }
    if (tokEq(t, n, "ack"))
        v->type = SDP_RTCPFB_ACK;
    else if (tokEq(t, n, "nack"))
        v->type = SDP_RTCPFB_NACK;
    else if (tokEq(t, n, "ccm"))
        v->type = SDP_RTCPFB_CCM;
    else {
        Lexer_storeError(lx, "Missing ack/nack");
        return false;
    }
    // Has to come before the blank is asked for. Only nack may stand alone; ack and ccm need a
    // parameter.
    if (v->type == SDP_RTCPFB_NACK && atLineEnd(lx)) return true;  // generic NACK (RFC 4585)
    if (!get(lx, ' ')) {
        Lexer_storeError(lx, "Missing ' ' after nack|ack");
        return false;
    }
    LexKind k = Lexer_get(lx, SDPTOK_LOWER, &t, &n, false);
    if (k != SDPTOK_LOWER) {
        Lexer_storeError(lx, "rtcp-fb could not get parameter... found token %d\n", int(k));
        return false;
    }
    // The position of a name is its bit number. SdpAttr_write has its own table in the same order,
    // and the two must stay alike.
    static const char* const params[] = {"pli", "sli", "rpsi", "app", "fir", "tmmbr"};
    int p = lookup(t, n, params, 6);
    if (p < 0) {
        // The caller keeps such a line as it came.
        Lexer_storeError(lx, "Unknown parameter: %.*s\n", int(n < 7 ? n : 7), t);
        return false;
    }
    // The bit follows from the table position: pli is 1, fir is 16 and tmmbr is 32.
    v->params = uint8_t(1u << p);
    return true;
}

// Reads one key with its options. "inline:KEY|2^31|1:4" stores the key text, lifetime 31, MKI 1
// and MKI length 4. The key stays base64 text here and is not decoded.
bool parseCryptoKey(Lexer* lx, StrPool* pool, SdpCryptoKeyParam* k)
{
    const char* t;
    uint32_t n;
    memset(k, 0, sizeof *k);
    // Both get a value first because the log call below uses them even when no token was found; a
    // length of 0 then prints nothing.
    t = nullptr;
    n = 0;
    if (!get(lx, SDPTOK_ALNUM, &t, &n) || !tokEq(t, n, "inline")) {
        g_debug("Unsupported key desc sceme: %.*s", int(n < 10 ? n : 10), t ? t : "");
        return false;
    }
    if (!get(lx, ':')) {
        g_debug("could not find \":\"\n");
        return false;
    }
    if (!get(lx, SDPTOK_BASE64, &t, &n)) {
        g_debug("Could not find key\n");
        return false;
    }
    k->key = StrPool_addStringN(pool, t, n);
    // The sign behind the first number tells the options apart: "^" means a lifetime, ":" an MKI
    // with its length. They may come in either order, and a number followed by neither is read
    // past.
    while (get(lx, '|')) {
        uint32_t v;
        if (!digits32(lx, &v)) {
            Lexer_storeError(lx, "Invalid SDES key param format");
            return false;
        }
        if (get(lx, '^')) {
            uint32_t e;
            if (!digits32(lx, &e, 0xFF)) {
                Lexer_storeError(lx, "Invalid SDES key param format 2");
                return false;
            }
            // Only the exponent is kept, limited to 0xFF so that it fits one byte; writeCrypto
            // puts "2^" in front of it again.
            k->lifetime = uint8_t(e);
        } else if (get(lx, ':')) {
            uint32_t len;
            if (!digits32(lx, &len, 0xFF)) {
                Lexer_storeError(lx, "Invalid SDES key param format");
                return false;
            }
            k->mki = v;
            k->mkiLength = uint8_t(len);
        }
    }
    return true;
}

// Reads one session parameter behind the keys and adds it to the record. WSH and KDR need "=" and
// a number; without them the whole crypto line fails.
bool parseCryptoParam(Lexer* lx, SdpCryptoAttr* v)
{
    const char* t;
    uint32_t n;
    const LexKind kinds[] = {SDPTOK_ALNUM_UNDERSCORE, 0};
    if (Lexer_mGet(lx, kinds, &t, &n, false) != SDPTOK_ALNUM_UNDERSCORE) return false;
    if (tokEq(t, n, "UNENCRYPTED_SRTP")) {
        v->flags |= SDP_CRYPTO_UNENCRYPTED_SRTP;
    } else if (tokEq(t, n, "UNENCRYPTED_SRTCP")) {
        v->flags |= SDP_CRYPTO_UNENCRYPTED_SRTCP;
    } else if (tokEq(t, n, "UNAUTHENTICATED_SRTP")) {
        v->flags |= SDP_CRYPTO_UNAUTHENTICATED_SRTP;
    } else if (tokEq(t, n, "WSH") || tokEq(t, n, "KDR")) {
        // Only the two names tested above get here, so the first letter is enough to choose the
        // field.
        bool wsh = t[0] == 'W';
        uint32_t x;
        if (!get(lx, '=') || !digits32(lx, &x)) return false;
        (wsh ? v->wsh : v->kdr) = x;
    } else {
        // Parameters we do not know end the list.
        uint32_t p = lx->position;
        while (p < lx->length && lx->text[p] != '\r' && lx->text[p] != '\n') ++p;
        Lexer_setPos(lx, p);
    }
    return true;
}

// Fills up to SDP_MAX_ACCEPT_TYPES entries; ":message/cpim text/plain *" gives two pairs and a
// third entry with the type "*" and no subtype. Apart from a missing colon nothing fails the line:
// a bad word ends the list and the entries before it are kept.
bool parseAcceptTypes(Lexer* lx, StrPool* pool, SdpAcceptTypesAttr* v)
{
    const char* t;
    uint32_t n;
    if (!colon(lx, "Missing : in accept-types")) return false;
    // The entries not reached stay null, and the writer skips those.
    memset(v, 0, sizeof *v);
    // Each entry is one word: "*" or type "/" subtype. A subtype is taken up
    // to the blank, so "im-iscomposing+xml" stays whole; past five, the rest
    // of the list is dropped.
    for (int i = 0; i < SDP_MAX_ACCEPT_TYPES; ++i) {
        if (!wordInLine(lx, &t, &n)) break;
        const char* slash = static_cast<const char*>(memchr(t, '/', n));
        // A "*" covers every type, so whatever follows it is not read into the record.
        if (n == 1 && t[0] == '*') {
            v->t[i].type = StrPool_addStringN(pool, "*", 1);
            break;
        }
        if (!slash || slash == t) {
            skipLine(lx);
            break;
        }
        v->t[i].type = StrPool_addStringN(pool, t, uint32_t(slash - t));
        // For "text/plain", n is 10 and the slash is at 4, which leaves 10 - 4 - 1 = 5 characters.
        // With nothing behind the slash the subtype stays null.
        uint32_t sn = uint32_t(t + n - slash - 1);
        if (sn) v->t[i].subtype = StrPool_addStringN(pool, slash + 1, sn);
        get(lx, SDPTOK_BLANKS);
    }
    // Reached from each way out of the loop, so the lexer stands at the line end even when words
    // were left over.
    skipLine(lx);
    return true;
}

bool parsePath(Lexer* lx, StrPool* pool, SdpPathAttr* v)
{
    const char* t;
    uint32_t n;
    if (!colon(lx, "Missing : in path attribute")) return false;
    if (!get(lx, SDPTOK_UPTO_COLON, &t, &n)) {
        Lexer_storeError(lx, "missing 'msrp:' in path attribute");
        return false;
    }
    v->scheme = StrPool_addStringN(pool, t, n);
    if (!get(lx, ':')) {
        Lexer_storeError(lx, "missing ':'in path attribute");
        return false;
    }
    if (!get(lx, '/') || !get(lx, '/')) {
        Lexer_storeError(lx, "missing '/'in path attribute");
        return false;
    }
    // The address may be numeric or a host name; the 0 ends the list of accepted kinds.
    const LexKind kinds[] = {SDPTOK_IPV4, SDPTOK_IPV6, SDPTOK_HOSTNAME, 0};
    if (!isMatchKind(Lexer_mGet(lx, kinds, &t, &n, false))) {
        Lexer_storeError(lx, "could not get remote addr in path attribute");
        return false;
    }
    v->addr = StrPool_addStringN(pool, t, n);
    if (!get(lx, ':')) {
        Lexer_storeError(lx, "missing ':' in path attribute");
        return false;
    }
    if (!digits32(lx, &v->port)) {
        Lexer_storeError(lx, "Invalid msrp port in path attribute");
        return false;
    }
    if (!get(lx, '/')) {
        Lexer_storeError(lx, "missing '/' in path attribute");
        return false;
    }
    if (!get(lx, SDPTOK_ALNUM, &t, &n)) {
        Lexer_storeError(lx, "Invalid transport method in path attribute");
        return false;
    }
    v->sessionId = StrPool_addStringN(pool, t, n);
    if (!get(lx, ';')) {
        Lexer_storeError(lx, "missing ';' before transport in path attribute");
        return false;
    }
    if (!get(lx, SDPTOK_ALNUM, &t, &n)) {
        Lexer_storeError(lx, "Invalid transport method in path attribute");
        return false;
    }
    v->transport = StrPool_addStringN(pool, t, n);
    return true;
}

// Keeps any attribute by name and value, for unknown names as well as for feedback lines the typed
// record cannot hold. The name comes from the caller, whose token has already been read.
bool parseGeneric(Lexer* lx, StrPool* pool, SdpGenericAttr* v, const char* name, uint32_t nameLen)
{
    const char* t;
    uint32_t n;
    v->name = StrPool_addStringN(pool, name, nameLen);
    // Null marks an attribute without a colon, and the writer then puts out just the name.
    v->value = nullptr;
    if (get(lx, ':')) {
        if (!get(lx, SDPTOK_REST_OF_LINE, &t, &n)) {
            Lexer_storeError(lx, "Invalid attribute value");
            return false;
        }
        v->value = StrPool_addStringN(pool, t, n);
        return true;
    }
    const LexKind ends[] = {SDPTOK_EOL, 0};
    // Without a colon the name must be followed directly by the line end: "a=sendrecv" is
    // accepted, "a=foo bar" is not. A text that stops right behind the name, with no line end,
    // fails as well.
    uint32_t at = lx->position;
    if (lx->position < lx->length && Lexer_mGetAt(lx, ends, &at) == SDPTOK_EOL) return true;
    Lexer_storeError(lx, "Invalid attribute syntax.");
    return false;
}

// Chooses the parser by the type the caller has set and may change that type, so the caller must
// not rely on its old value afterwards. False tells the caller to give the record back.
bool parseValue(SdpAttrRecord* r, Lexer* lx, StrPool* pool, const char* name, uint32_t nameLen)
{
    switch (r->type) {
    case SDP_ATTR_RTPMAP: {
        bool ok = parseRtpmap(lx, pool, &r->v.rtpmap);
        if (!ok) skipLine(lx);
        return ok;
    }
    case SDP_ATTR_FMTP:
        return parseFmtpLike(lx, pool, &r->v.fmtp, "Missing : in ftmp attribute", "Missing whitespace in fmtp attr");
    case SDP_ATTR_CONTENT: return colon(lx, "Missing : in content attribute") && restText(lx, pool, &r->v.text);
    case SDP_ATTR_FLOORCTRL:
        return colon(lx, "Missing : in Floorctrl attribute") && restText(lx, pool, &r->v.text);
    case SDP_ATTR_SETUP: return colon(lx, "Missing : in setup attribute") && restText(lx, pool, &r->v.text);
    case SDP_ATTR_CONNECTION:
        return colon(lx, "Missing : in connection attribute") && restText(lx, pool, &r->v.text);
    case SDP_ATTR_ANSWER: return colon(lx, "Missing : in answer attribute") && restText(lx, pool, &r->v.text);
    case SDP_ATTR_LABEL: return colon(lx, "Missing : in label attribute") && restText(lx, pool, &r->v.text);
    case SDP_ATTR_CONFID:
        return parseNumber(lx, &r->v.number, "Missing : in confid attribute", "Invalid confid format");
    case SDP_ATTR_USERID:
        return parseNumber(lx, &r->v.number, "Missing : in userid attribute", "Invalid userid format");
    case SDP_ATTR_FLOORID: return parseFloorid(lx, &r->v.floorid);
    case SDP_ATTR_RTCP: return parseRtcp(lx, pool, &r->v.rtcp);
    case SDP_ATTR_RTCP_FB: {
        // Feedback the record can hold exactly (nack alone, or a known type
        // with a known parameter) is kept as such; any other feedback line
        // (goog-remb, transport-cc, trr-int, further parameters) is kept as
        // it came and written back unchanged.
        const uint32_t start = lx->position;
        if (parseRtcpFb(lx, &r->v.rtcpFb) && restIsBlank(lx) &&
            (r->v.rtcpFb.params != 0 || r->v.rtcpFb.type == SDP_RTCPFB_NACK))
            return true;
        if (!rtcpFbShape(lx->text + start, lx->length - start)) {
            skipLine(lx);
            return false;
        }
        // Goes back to the colon, because the failed attempt has already read part of the line.
        Lexer_setPos(lx, start);
        // The type has to change along with the value member, since writer and finders go by the
        // type. SdpAttr_findRtcpFb therefore passes over such a record, while SdpAttr_countNamed
        // still counts it under "rtcp-fb".
        r->type = SDP_ATTR_GENERIC;
        return parseGeneric(lx, pool, &r->v.generic, name, nameLen);
    }
    case SDP_ATTR_CRYPTO: return SdpAttr_parseCrypto(&r->v.crypto, lx, pool);
    case SDP_ATTR_CANDIDATE: return SdpAttr_parseCandidate(&r->v.candidate, lx, pool);
    case SDP_ATTR_REMOTE_CANDIDATES:
    // For ice-lite and rtcp-mux the existence of the record is the whole information, so there is
    // no value to read.
    case SDP_ATTR_ICE_LITE:
    case SDP_ATTR_RTCP_MUX: return true;
    case SDP_ATTR_ICE_UFRAG: return SdpAttr_parseIceUfrag(&r->v.text, lx, pool);
    case SDP_ATTR_ICE_PWD: return SdpAttr_parseIcePwd(&r->v.text, lx, pool);
    case SDP_ATTR_ACCEPT_TYPES: return parseAcceptTypes(lx, pool, &r->v.acceptTypes);
    case SDP_ATTR_PATH: return parsePath(lx, pool, &r->v.path);
    case SDP_ATTR_IXMAP: {
        bool ok = parseIxmap(lx, pool, &r->v.ixmap);
        if (!ok) skipLine(lx);
        return ok;
    }
    case SDP_ATTR_EXTMAP: {
        bool ok = parseExtmap(lx, pool, &r->v.extmap);
        if (!ok) skipLine(lx);
        return ok;
    }
    // Names that attrIndex does not know arrive here with the type -1.
    default: return parseGeneric(lx, pool, &r->v.generic, name, nameLen);
    }
}

void writeText(StrBuf* sb, const char* text)
{
    sb->putChar(sb, ':');
    putS(sb, text);
}

// Writes what SdpAttr_parseCrypto reads. With redact set only the key texts are left out; tag,
// suite, lifetime, MKI and flags still show.
void writeCrypto(StrBuf* sb, const SdpCryptoAttr* c, bool redact)
{
    // Only the part behind the name is left out; SdpAttr_write has already put "a=crypto" and
    // still ends the line.
    if (!c->suite || !c->suite[0]) {
        g_debug("SdpCryptoAttribute_encode: Keys not initialized - creating empty SDP\n");
        return;
    }
    sb->putChar(sb, ':');
    putU(sb, c->tag);
    sb->putChar(sb, ' ');
    putS(sb, c->suite);
    sb->putChar(sb, ' ');
    for (uint32_t i = 0; i < c->keyCount && i < SDP_MAX_CRYPTO_KEYS; ++i) {
        const SdpCryptoKeyParam* k = &c->keys[i];
        if (i) sb->putChar(sb, ';');
        sb->putString(sb, "inline:");
        if (!redact) putS(sb, k->key);
        // Lifetime 0 means none was given: 2^0 would expire the key after one packet.
        if (k->lifetime) {
            sb->putString(sb, "|2^");
            putU(sb, k->lifetime);
        }
        // The length decides, not the value, because 0 can be a real MKI. MKI 1 with length 4
        // becomes "|1:4".
        if (k->mkiLength) {
            sb->putChar(sb, '|');
            putU(sb, k->mki);
            sb->putChar(sb, ':');
            putU(sb, k->mkiLength);
        }
    }
    // 0 is what a zeroed record holds, so it stands for a rate that was not given.
    if (c->kdr) {
        sb->putString(sb, " KDR=");
        putU(sb, c->kdr);
    }
    // Window hints below 64 are not written, which also covers the 0 of a record without one.
    if (c->wsh >= 64) {
        sb->putString(sb, " WSH=");
        putU(sb, c->wsh);
    }
    if (c->flags & SDP_CRYPTO_UNENCRYPTED_SRTCP) sb->putString(sb, " UNENCRYPTED_SRTCP");
    if (c->flags & SDP_CRYPTO_UNENCRYPTED_SRTP) sb->putString(sb, " UNENCRYPTED_SRTP");
    if (c->flags & SDP_CRYPTO_UNAUTHENTICATED_SRTP) sb->putString(sb, " UNAUTHENTICATED_SRTP");
}

// Puts the fixed fields first and the optional ones behind them, giving for example ":1 1 UDP 100
// host 5000 typ host".
void writeCandidate(StrBuf* sb, const SdpCandidateAttr* c)
{
    // Indexed by the candidate type; entry 0 is empty, so a candidate of type 0 gets no "typ" at
    // all. Each text brings its own leading blank.
    static const char* const types[] = {"", " typ host", " typ srflx", " typ relay", " typ prflx"};
    sb->putChar(sb, ':');
    putS(sb, c->foundation);
    sb->putChar(sb, ' ');
    putU(sb, c->component);
    sb->putString(sb, c->transport == 1 ? " UDP " : " none ");
    putU(sb, c->priority);
    sb->putChar(sb, ' ');
    putS(sb, c->addr);
    sb->putChar(sb, ' ');
    putU(sb, c->port);
    // Keeps the index inside the five entries of the table.
    if (c->type <= SDP_CAND_PRFLX) sb->putString(sb, types[c->type]);
    if (c->relAddr) {
        sb->putString(sb, " raddr ");
        putS(sb, c->relAddr);
    }
    // 0 is written like any other port; only -1 means none.
    if (c->relPort != -1) {
        sb->putString(sb, " rport ");
        putU(sb, uint32_t(c->relPort));
    }
    // Already holds names and values joined by blanks, as SdpAttr_parseCandidate collected them.
    if (c->ext) {
        sb->putChar(sb, ' ');
        putS(sb, c->ext);
    }
}

} // namespace

// The filler block's 8 data bytes hold the lowest record that may be free,
// so taking a record does not walk the taken ones, and the count of records
// ever taken. Only those and the free one behind them are ever read (every
// walk stops at the first free record), so a fresh store marks one record
// instead of all of them.
static uint32_t* freeHint(const StrPool* pool) { return reinterpret_cast<uint32_t*>(pool->buffer + 4); }
// The block's head takes bytes 0 to 3 and the hint bytes 4 to 7, so this count fills bytes 8 to
// 11, the last of the filler.
static uint32_t* highWater(const StrPool* pool) { return reinterpret_cast<uint32_t*>(pool->buffer + 8); }

// Has to be the first use of an empty pool: the filler and the store must be its first two blocks,
// because SdpAttr_store does not search for them. False when the pool has no room for either.
bool SdpAttr_initStore(StrPool* pool)
{
    // The filler is there for alignment as well. Its 4-byte head and 8 bytes make 12, and the
    // store's own 4-byte head brings the records to offset 16, a multiple of 8.
    if (!StrPool_addTagged(pool, SDP_FILLER_TAG, 8)) return false;
    // The block size is passed as 16 bits, so SDP_MAX_ATTRS times the record size has to stay
    // below 65536.
    if (!StrPool_addTagged(pool, SDP_ATTR_STORE_TAG, uint16_t(SDP_MAX_ATTRS * sizeof(SdpAttrRecord)))) return false;
    SdpAttrRecord* store = SdpAttr_store(pool);
    // Checks in debug builds that the fixed offset and the tagged block agree; changing the
    // filler's size would show up here.
    assert(static_cast<void*>(store) == StrPool_findTagged(pool, SDP_ATTR_STORE_TAG, nullptr));
    assert((reinterpret_cast<uintptr_t>(store) & 7) == 0);
    // One mark is enough to make the store empty, as every walk stops at it. SdpAttr_alloc marks
    // the next record each time it goes further.
    store[0].type = SDP_ATTR_FREE;
    *freeHint(pool) = 0;
    *highWater(pool) = 0;
    return true;
}

// Gives the first record by offset alone, without a check, so SdpAttr_initStore must have
// succeeded on this pool before.
SdpAttrRecord* SdpAttr_store(const StrPool* pool)
{
    // The store is the second block, right behind the 12-byte filler.
    return reinterpret_cast<SdpAttrRecord*>(pool->buffer + 16);
}

// Takes the lowest free record, puts it in the set and returns it zeroed, or null when the store
// is full. The search can start at the hint because no record below it is free.
SdpAttrRecord* SdpAttr_alloc(SdpAttrSet* set, StrPool* pool)
{
    SdpAttrRecord* store = SdpAttr_store(pool);
    for (uint32_t i = *freeHint(pool); i < SDP_MAX_ATTRS; ++i) {
        if (store[i].type != SDP_ATTR_FREE) continue;
        // This bit is the only link between a record and its set, so a record belongs to the set
        // it was taken for.
        set->bits[i / 32] |= 1u << (i % 32);
        // The record may have been used before. Parsers and adders rely on null texts and zero
        // counts in what they do not fill.
        memset(&store[i].v, 0, sizeof store[i].v);
        // Marks the record as taken at once, whatever type the caller gives it later.
        store[i].type = SDP_ATTR_GENERIC;
        *freeHint(pool) = i + 1;
        // This record is used for the first time, so the one behind it still holds arbitrary bytes
        // and has to be marked free before a walk gets there. For a reused record the next one
        // already has a valid type and must not be touched.
        if (i == *highWater(pool)) {
            *highWater(pool) = i + 1;
            if (i + 1 < SDP_MAX_ATTRS) store[i + 1].type = SDP_ATTR_FREE;
        }
        return &store[i];
    }
    *freeHint(pool) = SDP_MAX_ATTRS;
    // With the hint at the end, later calls fail without a search until SdpAttr_free lowers it
    // again.
    return nullptr;
}

// Gives back a record of this set. Walks end at the first free record, so freeing one with taken
// records behind it would hide those until the slot is filled again; the callers here only free
// the record they have just taken. Its texts are not removed from the pool.
void SdpAttr_free(SdpAttrSet* set, StrPool* pool, SdpAttrRecord* rec)
{
    SdpAttrRecord* store = SdpAttr_store(pool);
    uint32_t i = uint32_t(rec - store);
    assert(i < SDP_MAX_ATTRS);
    rec->type = SDP_ATTR_FREE;
    set->bits[i / 32] &= ~(1u << (i % 32));
    // Keeps the rule that no record below the hint is free. The high-water count stays, because
    // this record has been marked and can be read.
    if (i < *freeHint(pool)) *freeHint(pool) = i;
}

// Reads one attribute, starting at its name, into a new record of the set. False leaves the set as
// it was, but the lexer is not moved back.
bool SdpAttr_parseLine(SdpAttrSet* set, Lexer* lex, StrPool* pool)
{
    SdpAttrRecord* r = SdpAttr_alloc(set, pool);
    if (!r) {
        Lexer_storeError(lex, "Too many attributes");
        return false;
    }
    const char* t;
    uint32_t n;
    if (!get(lex, SDPTOK_ALNUM_DASH, &t, &n)) {
        Lexer_storeError(lex, "Invalid attribute ID");
        SdpAttr_free(set, pool, r);
        return false;
    }
    int type = attrIndex(t, n);
    // Set before parseValue, which chooses its parser by it.
    r->type = type;
    if (!parseValue(r, lex, pool, t, n)) {
        // Takes the half-filled record back, so that no finder or writer meets it.
        SdpAttr_free(set, pool, r);
        return false;
    }
    return true;
}

// Writes one complete line, from "a=" to the line end. The redact flag affects two types only, the
// keys of crypto lines and the ICE password; everything else is written in full.
void SdpAttr_write(const SdpAttrRecord* r, StrBuf* sb, bool redact)
{
    sb->putString(sb, "a=");
    sb->putString(sb, SdpAttr_getName(r));
    const SdpAttrValue& v = r->v;
    switch (r->type) {
    case SDP_ATTR_RTPMAP:
        sb->putChar(sb, ':');
        putU(sb, v.rtpmap.payload);
        sb->putChar(sb, ' ');
        putS(sb, v.rtpmap.name);
        sb->putChar(sb, '/');
        putU(sb, v.rtpmap.clockRate);
        if (v.rtpmap.params) {
            sb->putChar(sb, '/');
            putS(sb, v.rtpmap.params);
        }
        break;
    case SDP_ATTR_FMTP:
        sb->putChar(sb, ':');
        putU(sb, v.fmtp.payload);
        sb->putChar(sb, ' ');
        putS(sb, v.fmtp.params);
        break;
    case SDP_ATTR_IXMAP:
        sb->putChar(sb, ':');
        putU(sb, v.ixmap.id);
        sb->putChar(sb, ' ');
        putS(sb, v.ixmap.protocol);
        break;
    case SDP_ATTR_CONFID:
    case SDP_ATTR_USERID:
        sb->putChar(sb, ':');
        putU(sb, v.number.value);
        break;
    case SDP_ATTR_FLOORID:
        sb->putChar(sb, ':');
        putU(sb, v.floorid.floorId);
        sb->putString(sb, " mstrm:");
        putU(sb, v.floorid.streamId);
        break;
    case SDP_ATTR_RTCP:
        sb->putChar(sb, ':');
        putU(sb, v.rtcp.port);
        // A netType of -1 means that no address was given, and the line then ends behind the port.
        if (v.rtcp.addr.netType != -1) {
            sb->putChar(sb, ' ');
            SdpAddr_write(&v.rtcp.addr, sb);
        }
        break;
    case SDP_ATTR_RTCP_FB: {
        sb->putChar(sb, ':');
        if (v.rtcpFb.wildcard)
            sb->putChar(sb, '*');
        else
            putU(sb, v.rtcpFb.payload);
        sb->putChar(sb, ' ');
        switch (v.rtcpFb.type) {
        case SDP_RTCPFB_ACK: sb->putString(sb, "ack"); break;
        case SDP_RTCPFB_NACK: sb->putString(sb, "nack"); break;
        case SDP_RTCPFB_CCM: sb->putString(sb, "ccm"); break;
        default: g_debug("SdpRtcpFbAttribute_encode: Unknown type: %d!", v.rtcpFb.type);
        }
        // A generic NACK has no parameter and no blank after it.
        if (v.rtcpFb.params && v.rtcpFb.type >= SDP_RTCPFB_ACK && v.rtcpFb.type <= SDP_RTCPFB_CCM)
            sb->putChar(sb, ' ');
        static const char* const params[] = {"pli", "sli", "rpsi", "app", "fir", "tmmbr"};
        for (int i = 0; i < 6; ++i)
            if (v.rtcpFb.params & (1u << i)) sb->putString(sb, params[i]);
        break;
    }
    case SDP_ATTR_CRYPTO: writeCrypto(sb, &v.crypto, redact); break;
    case SDP_ATTR_CANDIDATE: writeCandidate(sb, &v.candidate); break;
    case SDP_ATTR_REMOTE_CANDIDATES:
        sb->putChar(sb, ':');
        for (uint32_t i = 0; i < v.remoteCandidates.count && i < SDP_MAX_REMOTE_CANDIDATES; ++i) {
            const SdpRemoteCandidate& c = v.remoteCandidates.c[i];
            if (i) sb->putChar(sb, ' ');
            putU(sb, c.component);
            sb->putChar(sb, ' ');
            putS(sb, c.addr);
            sb->putChar(sb, ' ');
            putU(sb, c.port);
        }
        break;
    // When redacted, the name and the colon stay, so a log still shows that a password was
    // present.
    case SDP_ATTR_ICE_PWD:
        sb->putChar(sb, ':');
        if (!redact) putS(sb, v.text.text);
        break;
    case SDP_ATTR_ACCEPT_TYPES:
        sb->putChar(sb, ':');
        for (int i = 0; i < SDP_MAX_ACCEPT_TYPES; ++i) {
            // An entry without a type is unused, and later ones may still be filled, so the loop
            // goes on.
            if (!v.acceptTypes.t[i].type) continue;
            putS(sb, v.acceptTypes.t[i].type);
            const char* st = v.acceptTypes.t[i].subtype;
            // An entry without a subtype, such as "*", is written as the type alone. The blank
            // follows each type/subtype pair and separates it from the next entry.
            if (st && st[0] != '\r' && st[0] != '\n') {
                sb->putChar(sb, '/');
                putS(sb, st);
                sb->putChar(sb, ' ');
            }
        }
        break;
    case SDP_ATTR_PATH:
        sb->putChar(sb, ':');
        putS(sb, v.path.scheme);
        sb->putString(sb, "://");
        putS(sb, v.path.addr);
        sb->putChar(sb, ':');
        putU(sb, v.path.port);
        sb->putChar(sb, '/');
        putS(sb, v.path.sessionId);
        sb->putChar(sb, ';');
        putS(sb, v.path.transport);
        break;
    case SDP_ATTR_EXTMAP:
        sb->putChar(sb, ':');
        putU(sb, v.extmap.id);
        if (v.extmap.direction >= 0 && v.extmap.direction < 4) {
            sb->putChar(sb, '/');
            sb->putString(sb, sdp_directionNames[int(v.extmap.direction)]);
        }
        sb->putChar(sb, ' ');
        putS(sb, v.extmap.uri);
        if (v.extmap.ext) {
            sb->putChar(sb, ' ');
            putS(sb, v.extmap.ext);
        }
        break;
    case SDP_ATTR_ICE_LITE:
    case SDP_ATTR_RTCP_MUX: break;
    case SDP_ATTR_GENERIC:
        if (v.generic.value) writeText(sb, v.generic.value);
        break;
    // The types without a case of their own (content, floorctrl, setup, connection, label, answer
    // and ice-ufrag) all keep their value in the text member. A new type that uses another member
    // needs its own case above.
    default: writeText(sb, v.text.text); break;
    }
    sb->putString(sb, "\r\n");
}

// Writes the set's records in store order and skips the records of other sets in the same pool.
void SdpAttr_writeSet(const SdpAttrSet* set, StrBuf* sb, StrPool* pool, bool redact)
{
    SdpAttrIter it;
    SdpAttr_iterInit(&it, set, pool);
    while (SdpAttrRecord* r = SdpAttr_iterNext(&it)) SdpAttr_write(r, sb, redact);
}

// The iterator keeps pointers to set and pool and copies nothing, so both must outlive it.
void SdpAttr_iterInit(SdpAttrIter* it, const SdpAttrSet* set, StrPool* pool)
{
    it->set = set;
    it->pool = pool;
    it->next = 0;
}

SdpAttrRecord* SdpAttr_iterNext(SdpAttrIter* it)
{
    SdpAttrRecord* store = SdpAttr_store(it->pool);
    // The position moves on before the membership test, so each record is looked at once. Null
    // means that the first free record or the end of the store was reached.
    while (it->next < SDP_MAX_ATTRS && store[it->next].type != SDP_ATTR_FREE) {
        uint32_t i = it->next++;
        if (inSet(it->set, i)) return &store[i];
    }
    return nullptr;
}

// Named types take their name from the table, others from the generic value. The result is never
// null, so callers can compare it directly.
const char* SdpAttr_getName(const SdpAttrRecord* rec)
{
    if (rec->type >= 0 && rec->type < SDP_ATTR_NAMED_COUNT) return sdp_attrNames[rec->type];
    return rec->v.generic.name ? rec->v.generic.name : "";
}

// Compares names instead of types, so it also counts attributes kept as generic ones.
uint32_t SdpAttr_countNamed(const SdpAttrSet* set, StrPool* pool, const char* name)
{
    uint32_t c = 0;
    SdpAttrIter it;
    SdpAttr_iterInit(&it, set, pool);
    while (SdpAttrRecord* r = SdpAttr_iterNext(&it))
        if (strcmp(SdpAttr_getName(r), name) == 0) ++c;
    return c;
}

// Directions have no named type and are stored as generic attributes, so they are found by name.
// The first one in store order wins; SDP_DIR_NONE when the set has none.
int SdpAttr_getDirection(const SdpAttrSet* set, StrPool* pool)
{
    SdpAttrIter it;
    SdpAttr_iterInit(&it, set, pool);
    while (SdpAttrRecord* r = SdpAttr_iterNext(&it)) {
        const char* name = SdpAttr_getName(r);
        for (int d = 0; d < 4; ++d)
            if (strcmp(name, sdp_directionNames[d]) == 0) return d;
    }
    return SDP_DIR_NONE;
}

// Finds the mapping of one payload number, the first if there are several, or null. The pointer
// leads into the store, so changes made through it change the record.
SdpRtpmapAttr* SdpAttr_findRtpmap(const SdpAttrSet* set, StrPool* pool, uint32_t payload)
{
    SdpAttrRecord* r =
        findNth(set, pool, SDP_ATTR_RTPMAP, 0, [&](const SdpAttrRecord& x) { return x.v.rtpmap.payload == payload; });
    return r ? &r->v.rtpmap : nullptr;
}

// Same search by payload number over the fmtp records; null when the payload has no such line.
SdpFmtpAttr* SdpAttr_findFmtp(const SdpAttrSet* set, StrPool* pool, uint32_t payload)
{
    SdpAttrRecord* r =
        findNth(set, pool, SDP_ATTR_FMTP, 0, [&](const SdpAttrRecord& x) { return x.v.fmtp.payload == payload; });
    return r ? &r->v.fmtp : nullptr;
}

// Generates a finder for a type that may occur several times. The member given must be the one the
// parser fills for that type, since nothing checks that the two belong together.
#define SDP_FINDER_N(fn, T, type, member)                                    \
    T* fn(const SdpAttrSet* set, StrPool* pool, uint32_t n)                 \
    {                                                                        \
        SdpAttrRecord* r = findType(set, pool, type, n);                     \
        return r ? &r->v.member : nullptr;                                   \
    }
// The same for types of which only the first record matters.
#define SDP_FINDER(fn, T, type, member)                                      \
    T* fn(const SdpAttrSet* set, StrPool* pool)                             \
    {                                                                        \
        SdpAttrRecord* r = findType(set, pool, type);                        \
        return r ? &r->v.member : nullptr;                                   \
    }

// Calling these with n = 0, 1, 2 and so on until null visits all records of the type in store
// order.
SDP_FINDER_N(SdpAttr_findCandidate, SdpCandidateAttr, SDP_ATTR_CANDIDATE, candidate)
SDP_FINDER_N(SdpAttr_findCrypto, SdpCryptoAttr, SDP_ATTR_CRYPTO, crypto)
SDP_FINDER_N(SdpAttr_findExtmap, SdpExtmapAttr, SDP_ATTR_EXTMAP, extmap)
SDP_FINDER_N(SdpAttr_findIxmap, SdpIxmapAttr, SDP_ATTR_IXMAP, ixmap)
SDP_FINDER_N(SdpAttr_findRtcpFb, SdpRtcpFbAttr, SDP_ATTR_RTCP_FB, rtcpFb)
SDP_FINDER(SdpAttr_findContent, SdpTextAttr, SDP_ATTR_CONTENT, text)
SDP_FINDER(SdpAttr_findFloorctrl, SdpTextAttr, SDP_ATTR_FLOORCTRL, text)
SDP_FINDER(SdpAttr_findConfid, SdpNumberAttr, SDP_ATTR_CONFID, number)
SDP_FINDER(SdpAttr_findUserid, SdpNumberAttr, SDP_ATTR_USERID, number)
SDP_FINDER(SdpAttr_findFloorid, SdpFlooridAttr, SDP_ATTR_FLOORID, floorid)
SDP_FINDER(SdpAttr_findSetup, SdpTextAttr, SDP_ATTR_SETUP, text)
SDP_FINDER(SdpAttr_findConnection, SdpTextAttr, SDP_ATTR_CONNECTION, text)
SDP_FINDER(SdpAttr_findLabel, SdpTextAttr, SDP_ATTR_LABEL, text)
SDP_FINDER(SdpAttr_findRtcp, SdpRtcpAttr, SDP_ATTR_RTCP, rtcp)
SDP_FINDER(SdpAttr_findAnswer, SdpTextAttr, SDP_ATTR_ANSWER, text)
SDP_FINDER(SdpAttr_findIceUfrag, SdpTextAttr, SDP_ATTR_ICE_UFRAG, text)
SDP_FINDER(SdpAttr_findIcePwd, SdpTextAttr, SDP_ATTR_ICE_PWD, text)
SDP_FINDER(SdpAttr_findAcceptTypes, SdpAcceptTypesAttr, SDP_ATTR_ACCEPT_TYPES, acceptTypes)
SDP_FINDER(SdpAttr_findPath, SdpPathAttr, SDP_ATTR_PATH, path)

bool SdpAttr_hasRtcpMux(const SdpAttrSet* set, StrPool* pool) { return findType(set, pool, SDP_ATTR_RTCP_MUX); }
// Counts crypto lines, not keys; one line can hold several.
uint32_t SdpAttr_countCrypto(const SdpAttrSet* set, StrPool* pool) { return countType(set, pool, SDP_ATTR_CRYPTO); }
uint32_t SdpAttr_countIxmap(const SdpAttrSet* set, StrPool* pool) { return countType(set, pool, SDP_ATTR_IXMAP); }

// ---- single-line parsers ----

bool SdpAttr_parseCrypto(SdpCryptoAttr* v, Lexer* lx, StrPool* pool)
{
    // Reads the tag, the suite, one or more keys separated by ";" and then the session parameters,
    // in this order.
    const char* t;
    uint32_t n;
    // Sets the defaults the writer relies on: no keys, no flags, and 0 for a KDR or WSH that was
    // not given.
    memset(v, 0, sizeof *v);
    if (!colon(lx, "Missing : in crypto SDES attribute")) return false;
    if (!digits32(lx, &v->tag)) {
        Lexer_storeError(lx, "Invalid SDES profile index format");
        return false;
    }
    if (!get(lx, SDPTOK_BLANKS) || !wordInLine(lx, &t, &n)) {
        Lexer_storeError(lx, "Missing crypto profile!");
        return false;
    }
    // The suite is kept as text and not compared with the known ones, so an unknown suite does not
    // fail the line here.
    v->suite = StrPool_addStringN(pool, t, n);
    if (!get(lx, SDPTOK_BLANKS)) {
        Lexer_storeError(lx, "Missing crypto profile!");
        return false;
    }
    if (!parseCryptoKey(lx, pool, &v->keys[0])) {
        g_debug("KEY DECODE FAILED!\n");
        return false;
    }
    v->keyCount = 1;
    // Keys past SDP_MAX_CRYPTO_KEYS are read but not stored. They must still be well formed, or
    // the whole line fails.
    while (get(lx, ';')) {
        SdpCryptoKeyParam k;
        if (!parseCryptoKey(lx, pool, &k)) {
            g_debug("KEY DECODE FAILED!\n");
            return false;
        }
        if (v->keyCount < SDP_MAX_CRYPTO_KEYS) v->keys[v->keyCount++] = k;
    }
    get(lx, SDPTOK_BLANKS);
    // Parameters may come in any order. The loop also ends after an unknown one, because
    // parseCryptoParam then moves to the end of the line.
    while (alnumAhead(lx)) {
        if (!parseCryptoParam(lx, v)) {
            g_debug("PARAMETER DECODE FAILED!\n");
            return false;
        }
        get(lx, SDPTOK_BLANKS);
    }
    return true;
}

bool SdpAttr_parseCandidate(SdpCandidateAttr* v, Lexer* lx, StrPool* pool)
{
    // Reads six fixed fields and then name and value pairs. In ":1 1 udp 100 host 5000 typ host
    // generation 0" the component is 1, the priority 100 and the port 5000, "typ" sets the type
    // and "generation 0" becomes the extension text.
    const char* t;
    uint32_t n;
    memset(v, 0, sizeof *v);
    // Must follow the memset: 0 would count as a given related port and be written.
    v->relPort = -1;
    if (!colon(lx, "Missing : in candidate attribute")) return false;
    if (!get(lx, SDPTOK_BASE64_NOPAD, &t, &n)) {
        Lexer_storeError(lx, "Invalid Candidate foundation format");
        return false;
    }
    v->foundation = StrPool_addStringN(pool, t, n);
    v->foundationLength = n;
    get(lx, SDPTOK_BLANKS);
    if (!digits32(lx, &v->component)) {
        Lexer_storeError(lx, "Invalid Candidate componentid format");
        return false;
    }
    get(lx, SDPTOK_BLANKS);
    if (!wordInLine(lx, &t, &n)) {
        Lexer_storeError(lx, "Missing Candidate transport!");
        return false;
    }
    // ASCII case-insensitive "UDP".
    if (!(n == 3 && (t[0] | 0x20) == 'u' && (t[1] | 0x20) == 'd' && (t[2] | 0x20) == 'p')) return false;
    // Only UDP gets this far in either letter case; a line with another transport, such as TCP,
    // has been refused as a whole.
    v->transport = 1;
    get(lx, SDPTOK_BLANKS);
    if (!digits32(lx, &v->priority)) {
        Lexer_storeError(lx, "Invalid Candidate priority format");
        return false;
    }
    get(lx, SDPTOK_BLANKS);
    if (!wordInLine(lx, &t, &n)) {
        Lexer_storeError(lx, "Missing Candidate connection address!");
        return false;
    }
    v->addr = StrPool_addStringN(pool, t, n);
    v->addrLength = n;
    get(lx, SDPTOK_BLANKS);
    uint32_t port;
    if (!digits32(lx, &port, 0xFFFF)) {
        Lexer_storeError(lx, "Invalid Candidate port format");
        return false;
    }
    v->port = uint16_t(port);
    get(lx, SDPTOK_BLANKS);
    // Collects the extensions before they go to the pool as one text, since their number is not
    // known in advance.
    char ext[256];
    StrBuf extBuf;
    StrBuf_init(&extBuf, ext, sizeof ext);
    // Extension names are tokens (RFC 5245 with RFC 4566): "network-id" and
    // "network-cost" come from browsers and other standard agents.
    while (tokenAhead(lx)) {
        if (!tokenInLine(lx, &t, &n)) {
            g_debug("Could not find PARAM!\n");
            g_debug("PARAMETER DECODE FAILED!\n");
            return false;
        }
        get(lx, SDPTOK_BLANKS);
        const char* vt;
        uint32_t vn;
        // The branches below only clear this flag, so that each failure leaves through the one log
        // line behind them.
        bool ok = true;
        if (tokEq(t, n, "typ")) {
            if (!get(lx, SDPTOK_ALNUM, &vt, &vn)) {
                Lexer_storeError(lx, "Invalid Candidate type");
                ok = false;
            } else if (tokEq(vt, vn, "host"))
                v->type = SDP_CAND_HOST;
            else if (tokEq(vt, vn, "srflx"))
                v->type = SDP_CAND_SRFLX;
            else if (tokEq(vt, vn, "relay"))
                v->type = SDP_CAND_RELAY;
            else if (tokEq(vt, vn, "prflx"))
                v->type = SDP_CAND_PRFLX;
            else {
                g_debug("Unknown candidate type '%.*s'\n", int(vn), vt);
                // An unknown type is logged but does not fail the line; the candidate is kept
                // without a type.
                v->type = SDP_CAND_NONE;
            }
        } else if (tokEq(t, n, "raddr")) {
            if (!wordInLine(lx, &vt, &vn)) {
                Lexer_storeError(lx, "Missing Candidate rel address!");
                ok = false;
            } else {
                // The related address is stored as the word found; it is not checked to be an
                // address.
                v->relAddr = StrPool_addStringN(pool, vt, vn);
                v->relAddrLength = vn;
            }
        } else if (tokEq(t, n, "rport")) {
            uint32_t rp;
            if (!digits32(lx, &rp, 0xFFFF)) {
                Lexer_storeError(lx, "Invalid Candidate rel port");
                ok = false;
            } else {
                v->relPort = int32_t(rp);
            }
        } else {
            if (!wordInLine(lx, &vt, &vn)) {
                Lexer_storeError(lx, "Missing Candidate unknown extension value!");
                ok = false;
            } else {
                // Extensions are kept as one text, in arrival order.
                if (extBuf.length) extBuf.putChar(&extBuf, ' ');
                // The tokens have no terminator, so they are added by length. Each pair is joined
                // by one blank, however many stood in the line.
                extBuf.putBytes(&extBuf, t, n);
                extBuf.putChar(&extBuf, ' ');
                extBuf.putBytes(&extBuf, vt, vn);
            }
        }
        if (!ok) {
            g_debug("PARAMETER DECODE FAILED!\n");
            return false;
        }
        get(lx, SDPTOK_BLANKS);
    }
    // When the pairs do not fit, all of them are left out, so no cut name or value is stored. The
    // candidate itself is still accepted.
    if (StrBuf_getOverflow(&extBuf)) {
        g_debug("Candidate extensions past %u characters left out\n", unsigned(sizeof ext - 1));
    } else if (extBuf.length) {
        v->ext = StrPool_addStringN(pool, ext, extBuf.length);
        v->extLength = extBuf.length;
    }
    return true;
}

static bool parseIceText(SdpTextAttr* v, Lexer* lx, StrPool* pool, const char* what, uint32_t max,
                         const char* errColon, const char* errFormat, const char* errLength)
{
    // Shared by ufrag and password, which differ in limit and messages only.
    const char* t;
    uint32_t n;
    if (!colon(lx, errColon)) return false;
    if (!get(lx, SDPTOK_BASE64_NOPAD, &t, &n)) {
        Lexer_storeError(lx, "%s", errFormat);
        return false;
    }
    // A credential cut to the record's room never matches the peer's: ICE
    // would fail without a word.
    if (n > max) {
        // The log gets the kind and the length, not the credential itself. A text of exactly max
        // characters is still accepted.
        g_debug("%s of %u characters refused: at most %u are kept\n", what, n, max);
        Lexer_storeError(lx, "%s", errLength);
        return false;
    }
    v->text = StrPool_addStringN(pool, t, n);
    v->length = n;
    get(lx, SDPTOK_BLANKS);
    return true;
}

bool SdpAttr_parseIceUfrag(SdpTextAttr* v, Lexer* lx, StrPool* pool)
{
    return parseIceText(v, lx, pool, "ice-ufrag", SDP_ICE_UFRAG_MAX, "Missing : in ufrag attribute",
                        "Invalid ufrag format", "ufrag too long");
}

bool SdpAttr_parseIcePwd(SdpTextAttr* v, Lexer* lx, StrPool* pool)
{
    // The limit matches the room in the ICE records, whose arrays have SDP_ICE_PWD_MAX + 1 bytes:
    // the longest accepted password fits together with its terminator.
    return parseIceText(v, lx, pool, "ice-pwd", SDP_ICE_PWD_MAX, "Missing : in ice-pwd attribute",
                        "Invalid ice-pwd format", "ice-pwd too long");
}

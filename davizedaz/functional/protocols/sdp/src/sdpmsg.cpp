// Turns SDP text into a fixed-size SdpMsg, writes one back as text, and lets callers build or
// query one. SdpMsg_decode takes the text line by line: sectionRow says whether a line may follow
// the last accepted one, a parse function for its section fills the message, and validate judges
// the result. Bits in the flags fields record which lines are present, and encode and the
// connection lookup go by them. Texts and attribute records live in the message's own pool, so
// SdpMsg_init must run before any setter; decoding runs it itself. G_LOG_DOMAIN has to be defined
// before glib.h is included.
#define G_LOG_DOMAIN "SIP"
#include "sdpmsg.h"

#include <glib.h>

#include <cassert>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "bitset.h"
#include "sdpint.h"
#include "sdptok.h"

using namespace sdpint;

// lookup returns a position in this array, and that position is stored as mediaType and compared
// with the SDP_MEDIA_ constants. The order must therefore match them: "message" is 5.
const char* const sdp_mediaTypeNames[6] = {"audio", "video", "audio_video", "application", "data", "message"};
// Same rule as for the media types: the position is the SDP_TRANSPORT_ value, so a new name needs
// its constant at the same place and a higher SDP_TRANSPORT_COUNT.
const char* const sdp_transportNames[SDP_TRANSPORT_COUNT] = {
    "RTP/AVP",  "RTP/AVPF", "TCP",      "UDP/BFCP", "TCP/BFCP",   "TCP/TLS/BFCP",
    "RTP/SAVP", "RTP/SAVPF", "TCP/MSRP", "UDP/MSRP", "UDP/UDT/IX", "UDP/UDT/TLS/IX"};

namespace {

// The position of a letter is its SDP_LINE_ value, for example 'c' is 7. SdpMsg_decode searches
// the string to get the type and SdpMsg_lineLetter indexes it to get the letter back, so the order
// ties both to the constants.
const char kLetters[] = "vosiuepcbzkatrm";
const char* const kNetTypes[] = {"IN"};
// Positions are the SDP_ADDRTYPE_ values, as lookup's result goes straight into addrType.
const char* const kAddrTypes[] = {"IP4", "IP6"};

// SEC_NONE lasts until a first line is accepted. The numbers rise in the order of the text, from
// the session head through the times and the session's extras to the media.
enum Section { SEC_NONE = -1, SEC_HEAD = 0, SEC_TIMING = 1, SEC_EXTRAS = 2, SEC_MEDIA = 3 };

// Lets the table below name line types by their letter: B(C) is the bit of SDP_LINE_C.
#define B(x) SDP_BIT(SDP_LINE_##x)

// The three switching masks are subsets of allowed. A type that is allowed but in none of them
// stays in the current section, which is how an a= after an m= remains with the media.
struct SectionRow {
    uint32_t allowed;
    uint32_t toTiming, toExtras, toMedia;  // types switching to that section
};

// Rows indexed by [section][type of the last accepted line].
SectionRow sectionRow(int section, int type)
{
    // The tail shared by the optional head lines. Each row drops the types that come before its
    // own, so these lines may be left out but not reordered or repeated.
    const uint32_t headTail = B(C) | B(B) | B(T);
    switch (section) {
    case SEC_HEAD:
        switch (type) {
        case SDP_LINE_V: return {B(O), 0, 0, 0};
        case SDP_LINE_O: return {B(S), 0, 0, 0};
        case SDP_LINE_S: return {B(I) | B(U) | B(E) | B(P) | headTail, B(T), 0, 0};
        case SDP_LINE_I: return {B(U) | B(E) | B(P) | headTail, B(T), 0, 0};
        case SDP_LINE_U: return {B(E) | B(P) | headTail, B(T), 0, 0};
        case SDP_LINE_E: return {B(P) | headTail, B(T), 0, 0};
        case SDP_LINE_P: return {headTail, B(T), 0, 0};
        // The mask headTail does not fit here, since it would let a second c= through.
        case SDP_LINE_C: return {B(B) | B(T), B(T), 0, 0};
        case SDP_LINE_B: return {B(T), B(T), 0, 0};
        }
        break;
    case SEC_TIMING:
        switch (type) {
        case SDP_LINE_T: return {B(Z) | B(K) | B(A) | B(R) | B(M), 0, B(Z) | B(K) | B(A), B(M)};
        case SDP_LINE_R: return {B(Z) | B(K) | B(A) | B(T) | B(M), 0, B(Z) | B(K) | B(A), B(M)};
        }
        break;
    case SEC_EXTRAS:
        switch (type) {
        case SDP_LINE_Z: return {B(K) | B(A) | B(M), 0, 0, B(M)};
        case SDP_LINE_K: return {B(A) | B(M), 0, 0, B(M)};
        case SDP_LINE_A: return {B(A) | B(M), 0, 0, B(M)};
        }
        break;
    case SEC_MEDIA:
        switch (type) {
        // No row of this section switches. A further m= stays in SEC_MEDIA and parseMedia opens a
        // new description for it.
        case SDP_LINE_M: return {B(I) | B(C) | B(B) | B(K) | B(A) | B(M), 0, 0, 0};
        case SDP_LINE_I: return {B(C) | B(B) | B(K) | B(A) | B(M), 0, 0, 0};
        case SDP_LINE_C: return {B(B) | B(K) | B(A) | B(M), 0, 0, 0};
        // Unlike in the session head, b= may follow b= here, because a media description holds
        // several bandwidths.
        case SDP_LINE_B: return {B(B) | B(K) | B(A) | B(M), 0, 0, 0};
        case SDP_LINE_K: return {B(A) | B(M), 0, 0, 0};
        case SDP_LINE_A: return {B(A) | B(M), 0, 0, 0};
        }
        break;
    }
    // A pair without a row allows nothing.
    return {0, 0, 0, 0};
}

// Sets an entry to the state of a media description with nothing read yet. parseMediaLine relies
// on it: it writes portCount only when the line has a "/" and counts formats up from zero.
void initMedia(SdpMedia* m)
{
    memset(m, 0, sizeof *m);
    m->line.portCount = 1;
    m->line.transport = SDP_TRANSPORT_UNKNOWN;
    m->line.formatKind = SDP_FMT_NONE;
    m->line.mediaType = SDP_MEDIA_NONE;
    SdpAddr_init(&m->conn);
}

// Gives the records of one set back to the store. The store is shared by the session and the
// media, and bit i of a set stands for record i in it: record 37 is bit 5 of word 1.
void freeSet(SdpAttrSet* set, StrPool* pool)
{
    SdpAttrRecord* store = SdpAttr_store(pool);
    for (uint32_t i = 0; i < SDP_MAX_ATTRS; ++i)
        if (set->bits[i / 32] & (1u << (i % 32))) SdpAttr_free(set, pool, &store[i]);
}

// An empty text is accepted and becomes "". Failure means that no CR or LF follows, so a last line
// without a line end is refused. A full pool is not noticed here; the decode loop and validate ask
// StrPool_overflowed.
bool parseText(Lexer* lx, StrPool* pool, const char** out, const char* err)
{
    if (restOrEmpty(lx, pool, out)) return true;
    Lexer_storeError(lx, "%s", err);
    return false;
}

// Reads "modifier:value". bw is written after the whole line has parsed, so a refused line leaves
// it as it was. Whatever follows the number is skipped by SdpMsg_decode.
bool parseBandwidth(Lexer* lx, StrPool* pool, SdpBandwidth* bw)
{
    const char* t;
    uint32_t n;
    if (!get(lx, SDPTOK_ALNUM, &t, &n)) {
        Lexer_storeError(lx, "Invalid bandwidth modifier");
        return false;
    }
    const char* mod = StrPool_addStringN(pool, t, n);
    if (!get(lx, ':')) {
        Lexer_storeError(lx, "Missing : in bandwidth");
        return false;
    }
    uint32_t v;
    if (!digits32(lx, &v)) {
        Lexer_storeError(lx, "Invalid bandwidth value");
        return false;
    }
    bw->modifier = mod;
    bw->value = v;
    return true;
}

// Both the colon and a key of at least one character are required, because SDPTOK_REST_OF_LINE
// fails on an empty rest where parseText would accept it. As with the bandwidth, key is filled at
// the very end.
bool parseKey(Lexer* lx, StrPool* pool, SdpKey* key)
{
    const char* t;
    uint32_t n;
    if (!get(lx, SDPTOK_UPTO_COLON, &t, &n)) {
        Lexer_storeError(lx, "Invalid encryption method");
        return false;
    }
    const char* method = StrPool_addStringN(pool, t, n);
    if (!get(lx, ':')) {
        Lexer_storeError(lx, "Missing : in encryption");
        return false;
    }
    if (!get(lx, SDPTOK_REST_OF_LINE, &t, &n)) {
        Lexer_storeError(lx, "Missing encryption key");
        return false;
    }
    key->method = method;
    key->key = StrPool_addStringN(pool, t, n);
    return true;
}

// Reads user, session id, version and address, with one or more blanks between them. The fields
// are written as they are read, so after a failure o is partly filled; the missing SDP_LINE_O flag
// is what tells validate that the origin did not parse.
bool parseOrigin(Lexer* lx, StrPool* pool, SdpOrigin* o)
{
    const char* t;
    uint32_t n;
    if (!wordInLine(lx, &t, &n)) {
        Lexer_storeError(lx, "No username in origin");
        return false;
    }
    o->user = StrPool_addStringN(pool, t, n);
    if (!get(lx, SDPTOK_BLANKS)) {
        Lexer_storeError(lx, "Missing blank in origin");
        return false;
    }
    // The full 64 bits are taken. A larger number is refused rather than wrapped, since a wrapped
    // id would name another session.
    if (!digits64(lx, &o->sessionId)) {
        Lexer_storeError(lx, "No session ID in origin");
        return false;
    }
    if (!get(lx, SDPTOK_BLANKS)) {
        Lexer_storeError(lx, "Missing blank in origin");
        return false;
    }
    if (!digits64(lx, &o->sessionVersion)) {
        Lexer_storeError(lx, "No version in origin");
        return false;
    }
    if (!get(lx, SDPTOK_BLANKS)) {
        Lexer_storeError(lx, "Missing blank in origin");
        return false;
    }
    // The last argument forbids a "/ttl" suffix, which belongs to connection addresses.
    return SdpAddr_parse(&o->addr, lx, pool, false);
}

bool isBfcp(int tr) { return tr == SDP_TRANSPORT_UDP_BFCP || tr == SDP_TRANSPORT_TCP_BFCP; }
bool isIx(int tr) { return tr == SDP_TRANSPORT_UDP_UDT_IX || tr == SDP_TRANSPORT_UDP_UDT_TLS_IX; }
bool isMsrp(int tr) { return tr == SDP_TRANSPORT_TCP_MSRP || tr == SDP_TRANSPORT_UDP_MSRP; }

// Needs an entry fresh from initMedia. "audio 5004/2 RTP/AVP 0 8" gives port 5004, portCount 2,
// formats 0 and 8 and SDP_FMT_RTP.
bool parseMediaLine(Lexer* lx, StrPool* pool, SdpMediaLine* ml)
{
    const char* t;
    uint32_t n;
    if (!wordInLine(lx, &t, &n)) {
        Lexer_storeError(lx, "Invalid media type");
        return false;
    }
    // The text is kept next to the looked-up value, so encode can write back a media type the
    // table does not know, for which lookup gives -1. The transport is treated the same way.
    ml->mediaTypeText = StrPool_addStringN(pool, t, n);
    ml->mediaType = lookup(t, n, sdp_mediaTypeNames, 6);
    if (!get(lx, SDPTOK_BLANKS)) {
        Lexer_storeError(lx, "Missing whitespace in media");
        return false;
    }
    if (!peekDigit(lx)) {
        Lexer_storeError(lx, "Invalid port number");
        return false;
    }
    // A port past 65535 is refused, not wrapped: 65536 would become 0 and
    // reject the stream, 65545 the placeholder 9.
    uint32_t port;
    // Accepted are 0, 9 and 1024 to 65535: 1024 passes, 80 is refused. The limit given to digits32
    // also makes the cast to 16 bits lossless.
    if (!digits32(lx, &port, 0xFFFF) || !(port == 0 || port == 9 || port > 1023)) {
        Lexer_storeError(lx, "Port number not within valid range");
        return false;
    }
    ml->port = uint16_t(port);
    if (get(lx, '/')) {
        uint32_t count;
        if (!digits32(lx, &count, 0xFFFF)) {
            Lexer_storeError(lx, "Invalid port count");
            return false;
        }
        ml->portCount = uint16_t(count);
    }
    if (!get(lx, SDPTOK_BLANKS)) {
        Lexer_storeError(lx, "Missing whitespace in media");
        return false;
    }
    if (!wordInLine(lx, &t, &n)) {
        Lexer_storeError(lx, "Missing whitespace in media");
        return false;
    }
    ml->transportText = StrPool_addStringN(pool, t, n);
    ml->transport = lookup(t, n, sdp_transportNames, SDP_TRANSPORT_COUNT);
    // Blanks are required after the transport even when no format follows; a line that ends right
    // behind the transport is refused.
    if (!get(lx, SDPTOK_BLANKS)) {
        Lexer_storeError(lx, "Missing whitespace in media");
        return false;
    }
    if (atLineEnd(lx)) {
        // Blanks and nothing more: the transport alone decides.
        int kind = isBfcp(ml->transport) ? SDP_FMT_BFCP
                   : isMsrp(ml->transport) ? SDP_FMT_MSRP
                   : isIx(ml->transport)   ? SDP_FMT_IX
                                           : SDP_FMT_NONE;
        ml->formatKind = kind;
        // The '*' is stored as a format of its own, as if it had been written in the line, so
        // encode has something to put out.
        if (kind != SDP_FMT_NONE) {
            ml->formats[0] = '*';
            ml->formatCount = 1;
        }
        return true;
    }
    // Takes formats until something other than a digit follows the blanks. A word that is neither
    // a number nor "*" ends the list without an error, and SdpMsg_decode skips it with the rest of
    // the line.
    for (;;) {
        uint32_t v;
        if (peekDigit(lx)) {
            if (!digits32(lx, &v, 0xFFFF)) {
                Lexer_storeError(lx, "Invalid media format");
                return false;
            }
            // Checked before the write, as formats has room for exactly SDP_MAX_FORMATS entries.
            if (ml->formatCount >= SDP_MAX_FORMATS) {
                Lexer_storeError(lx, "Too many media formats");
                return false;
            }
            ml->formats[ml->formatCount++] = uint16_t(v);
            ml->formatKind = SDP_FMT_RTP;
            if (!get(lx, SDPTOK_BLANKS)) break;
            continue;
        }
        if (get(lx, '*')) {
            ml->formats[0] = '*';
            ml->formatCount = 1;
            // A message stream counts as MSRP whatever its transport, while an application stream
            // needs a transport that isBfcp or isIx knows.
            if (ml->mediaType == SDP_MEDIA_MESSAGE)
                ml->formatKind = SDP_FMT_MSRP;
            else if (ml->mediaType == SDP_MEDIA_APPLICATION && isBfcp(ml->transport))
                ml->formatKind = SDP_FMT_BFCP;
            else if (ml->mediaType == SDP_MEDIA_APPLICATION && isIx(ml->transport))
                ml->formatKind = SDP_FMT_IX;
            get(lx, SDPTOK_BLANKS);
        }
        break;
    }
    return true;
}

// Reads "start stop", each at most 4294967295. "0 0" is valid. tm may be half filled on failure,
// which dropAdded clears again.
bool parseTime(Lexer* lx, SdpTime* tm)
{
    if (!digits32(lx, &tm->start)) {
        Lexer_storeError(lx, "Invalid start time");
        return false;
    }
    if (!get(lx, SDPTOK_BLANKS)) {
        Lexer_storeError(lx, "Missing space in Time");
        return false;
    }
    if (!digits32(lx, &tm->stop)) {
        Lexer_storeError(lx, "Invalid stop time");
        return false;
    }
    return true;
}

// Made anew for every line, so addedDescr speaks of the current line alone.
struct DecodeState {
    SdpMsg* msg;
    Lexer* lx;
    bool addedDescr;  // a t= or m= line added its description
};

// Sets the flag of the line after it has parsed. A refused line may leave values behind, but
// without its flag the field counts as absent.
bool parseHead(DecodeState& st, int type)
{
    SdpMsg* m = st.msg;
    Lexer* lx = st.lx;
    StrPool* pool = &m->pool;
    bool ok = false;
    switch (type) {
    case SDP_LINE_V:
        // Any number that fits 32 bits is taken; it is not compared with a known version.
        ok = digits32(lx, &m->version);
        if (!ok) Lexer_storeError(lx, "Bad SDP version");
        break;
    case SDP_LINE_O: ok = parseOrigin(lx, pool, &m->origin); break;
    case SDP_LINE_S: ok = parseText(lx, pool, &m->name, "Bogus session name"); break;
    case SDP_LINE_I: ok = parseText(lx, pool, &m->info, "Bogus session info"); break;
    case SDP_LINE_U: ok = parseText(lx, pool, &m->uri, "Bogus URI"); break;
    case SDP_LINE_E: ok = parseText(lx, pool, &m->email, "Bogus email"); break;
    case SDP_LINE_P: ok = parseText(lx, pool, &m->phone, "Bogus Phone"); break;
    case SDP_LINE_C: ok = SdpAddr_parse(&m->conn, lx, pool, true); break;
    case SDP_LINE_B: ok = parseBandwidth(lx, pool, &m->bw); break;
    // Reached while no line has been accepted yet: SdpMsg_decode then assumes SEC_HEAD without
    // asking the table, so a text starting with "m=" or "a=" ends up here.
    default: return false;
    }
    if (ok) m->flags |= SDP_BIT(type);
    return ok;
}

// A t= opens a new time entry and an r= is attached to the latest one.
bool parseTiming(DecodeState& st, int type)
{
    SdpMsg* m = st.msg;
    Lexer* lx = st.lx;
    if (type == SDP_LINE_T) {
        if (m->timeCount >= SDP_MAX_TIME) {
            Lexer_storeError(lx, "Too many time descrs in message");
            return false;
        }
        SdpTime* tm = &m->times[m->timeCount++];
        memset(tm, 0, sizeof *tm);
        // Set once the count has been raised and before parsing. If parseTime fails, SdpMsg_decode
        // knows there is an entry to take back; after "Too many time descrs" there is none, and
        // undoing would remove a good entry.
        st.addedDescr = true;
        if (!parseTime(lx, tm)) return false;
        tm->flags |= SDP_BIT(SDP_LINE_T);
        return true;
    }
    if (type == SDP_LINE_R) {
        if (m->timeCount == 0) return true;
        SdpTime* tm = &m->times[m->timeCount - 1];
        if (!parseText(lx, &m->pool, &tm->repeat, "Bogus Repeat")) return false;
        tm->flags |= SDP_BIT(SDP_LINE_R);
        return true;
    }
    return false;
}

// Handles the lines between the times and the first m=. Their flags are kept in extra, apart from
// those of the head.
bool parseExtras(DecodeState& st, int type)
{
    SdpMsg* m = st.msg;
    Lexer* lx = st.lx;
    bool ok = false;
    switch (type) {
    case SDP_LINE_Z: ok = parseText(lx, &m->pool, &m->extra.timeZone, "Bogus Timezone"); break;
    case SDP_LINE_K: ok = parseKey(lx, &m->pool, &m->extra.key); break;
    case SDP_LINE_A: ok = SdpAttr_parseLine(&m->extra.attrs, lx, &m->pool); break;
    default: return false;
    }
    if (ok) m->extra.flags |= SDP_BIT(type);
    return ok;
}

// An m= opens a new entry at the end of media; the other types go into the latest one. Because the
// table puts them after an m=, a line needs no media number.
bool parseMedia(DecodeState& st, int type)
{
    SdpMsg* m = st.msg;
    Lexer* lx = st.lx;
    StrPool* pool = &m->pool;
    if (type == SDP_LINE_M) {
        if (m->mediaCount >= SDP_MAX_MEDIA) {
            Lexer_storeError(lx, "Too many media descrs in message");
            return false;
        }
        SdpMedia* md = &m->media[m->mediaCount++];
        initMedia(md);
        st.addedDescr = true;
        if (!parseMediaLine(lx, pool, &md->line)) return false;
        md->flags |= SDP_BIT(SDP_LINE_M);
        return true;
    }
    if (m->mediaCount == 0) return false;
    SdpMedia* md = &m->media[m->mediaCount - 1];
    bool ok = false;
    switch (type) {
    case SDP_LINE_I: ok = parseText(lx, pool, &md->info, "Bogus session info"); break;
    case SDP_LINE_C: ok = SdpAddr_parse(&md->conn, lx, pool, true); break;
    case SDP_LINE_B:
        // A bandwidth too many is refused on its own; the media description keeps those it has.
        if (md->bwCount >= SDP_MAX_MEDIA_BW) {
            g_debug("Max Number of Bandwidth modifiers in SDP exceeded (%i)", SDP_MAX_MEDIA_BW);
            return false;
        }
        ok = parseBandwidth(lx, pool, &md->bw[md->bwCount]);
        // Raised after success, so a line that fails leaves its slot free for the next b=.
        if (ok) ++md->bwCount;
        break;
    case SDP_LINE_K: ok = parseKey(lx, pool, &md->key); break;
    case SDP_LINE_A: ok = SdpAttr_parseLine(&md->attrs, lx, pool); break;
    default: return false;
    }
    if (ok) md->flags |= SDP_BIT(type);
    return ok;
}

// Undoes a t= or m= line that failed after adding its description.
void dropAdded(SdpMsg* m, int type)
{
    if (type == SDP_LINE_T) {
        // Lowering the count first makes it the index of the entry to clear: with 3 times it
        // becomes 2, and times[2] is the last one.
        --m->timeCount;
        memset(&m->times[m->timeCount], 0, sizeof m->times[0]);
    } else {
        SdpMedia* md = &m->media[--m->mediaCount];
        // Must come before initMedia, which clears the bits that say which records belong to this
        // set; the store would then keep them as taken.
        freeSet(&md->attrs, &m->pool);
        initMedia(md);
    }
}

// Runs once after the last line and decides alone whether the decode succeeds. Refused lines do
// not fail a message by themselves, only through what is missing because of them.
bool validate(SdpMsg* m, Lexer* lx)
{
    // Comes first, since with an exhausted pool texts may be missing although their flags are set.
    if (StrPool_overflowed(&m->pool)) {
        Lexer_storeError(lx, "StringPool is exhausted");
        return false;
    }
    // s= needs no test of its own: the table lets nothing but s= follow o=, so a message with an
    // origin and a time has had one.
    if (!(m->flags & SDP_BIT(SDP_LINE_V)) || !(m->flags & SDP_BIT(SDP_LINE_O)) || m->timeCount == 0 ||
        m->mediaCount == 0) {
        Lexer_storeError(lx, "Missing mandatory field/section");
        return false;
    }
    // Without a connection for the session, each media description must bring its own. Those with
    // port 0 are exempt, as a rejected stream has nowhere to send to.
    if (!(m->flags & SDP_BIT(SDP_LINE_C))) {
        for (uint32_t i = 0; i < m->mediaCount; ++i) {
            const SdpMedia* md = &m->media[i];
            if (md->line.port != 0 && !(md->flags & SDP_BIT(SDP_LINE_C))) {
                Lexer_storeError(lx, "Missing connection for media line %u", i);
                return false;
            }
        }
    }
    // One walk over the session's attributes counts all four directions.
    uint32_t dirs = 0;
    if (!Bitset_isEmpty(m->extra.attrs.bits, SDP_MAX_ATTRS)) {
        SdpAttrIter it;
        SdpAttr_iterInit(&it, &m->extra.attrs, &m->pool);
        while (SdpAttrRecord* r = SdpAttr_iterNext(&it)) {
            const char* name = SdpAttr_getName(r);
            for (int d = 0; d < 4; ++d)
                if (strcmp(name, sdp_directionNames[d]) == 0) ++dirs;
        }
    }
    // Counts occurrences, not different names: "sendonly" together with "recvonly" gives 2 and is
    // refused, and so is the same direction twice. None at all is fine.
    if (dirs > 1) {
        Lexer_storeError(lx, "Too many media direction attrs in session descr");
        return false;
    }
    return true;
}

// Asks GLib whether its default writer would drop a debug message of this domain, so that the cost
// of encoding a dump is paid only when it can be seen.
bool debugEnabled() { return !g_log_writer_default_would_drop(G_LOG_LEVEL_DEBUG, G_LOG_DOMAIN); }

void writeText(StrBuf* sb, const char* prefix, const char* text)
{
    sb->putString(sb, prefix);
    putS(sb, text);
    sb->putString(sb, "\r\n");
}

void writeBandwidth(StrBuf* sb, const SdpBandwidth* bw)
{
    sb->putString(sb, "b=");
    putS(sb, bw->modifier);
    sb->putChar(sb, ':');
    putU(sb, bw->value);
    sb->putString(sb, "\r\n");
}

// With redact the method stays and the key is left out, giving "k=base64:". parseKey refuses such
// a line, so redacted text is for reading, not for decoding.
void writeKey(StrBuf* sb, const SdpKey* k, bool redact)
{
    sb->putString(sb, "k=");
    putS(sb, k->method);
    sb->putChar(sb, ':');
    if (!redact) putS(sb, k->key);
    sb->putString(sb, "\r\n");
}

void writeConn(StrBuf* sb, const SdpAddr* a)
{
    sb->putString(sb, "c=");
    SdpAddr_write(a, sb);
    sb->putString(sb, "\r\n");
}

// Writes the lines in the order the section table accepts, so a change of order must be made in
// both places. v=, o= and s= are written whatever the flags say; the optional lines need theirs.
// Single writes are not checked.
bool encode(SdpMsg* m, StrBuf* sb, bool redact)
{
    const uint32_t f = m->flags;
    sb->putString(sb, "v=");
    putU(sb, m->version);
    sb->putString(sb, "\r\no=");
    putS(sb, m->origin.user);
    sb->putChar(sb, ' ');
    putU(sb, m->origin.sessionId);
    sb->putChar(sb, ' ');
    putU(sb, m->origin.sessionVersion);
    sb->putChar(sb, ' ');
    SdpAddr_write(&m->origin.addr, sb);
    sb->putString(sb, "\r\n");
    writeText(sb, "s=", m->name);
    if (f & SDP_BIT(SDP_LINE_I)) writeText(sb, "i=", m->info);
    if (f & SDP_BIT(SDP_LINE_U)) writeText(sb, "u=", m->uri);
    if (f & SDP_BIT(SDP_LINE_E)) writeText(sb, "e=", m->email);
    if (f & SDP_BIT(SDP_LINE_P)) writeText(sb, "p=", m->phone);
    if (f & SDP_BIT(SDP_LINE_C)) writeConn(sb, &m->conn);
    if (f & SDP_BIT(SDP_LINE_B)) writeBandwidth(sb, &m->bw);
    // Each r= directly follows its own t=, which is how parseTiming finds the time it belongs to.
    for (uint32_t i = 0; i < m->timeCount; ++i) {
        const SdpTime* t = &m->times[i];
        sb->putString(sb, "t=");
        putU(sb, t->start);
        sb->putChar(sb, ' ');
        putU(sb, t->stop);
        sb->putString(sb, "\r\n");
        if (t->flags & SDP_BIT(SDP_LINE_R)) writeText(sb, "r=", t->repeat);
    }
    if (m->extra.flags & SDP_BIT(SDP_LINE_Z)) writeText(sb, "z=", m->extra.timeZone);
    if (m->extra.flags & SDP_BIT(SDP_LINE_K)) writeKey(sb, &m->extra.key, redact);
    SdpAttr_writeSet(&m->extra.attrs, sb, &m->pool, redact);
    for (uint32_t i = 0; i < m->mediaCount; ++i) {
        const SdpMedia* md = &m->media[i];
        const SdpMediaLine* ml = &md->line;
        sb->putString(sb, "m=");
        putS(sb, ml->mediaTypeText);
        sb->putChar(sb, ' ');
        putU(sb, ml->port);
        // A count of 1 is the default and is left out, so "5004/1" comes back as "5004".
        if (ml->portCount > 1) {
            sb->putChar(sb, '/');
            putU(sb, ml->portCount);
        }
        sb->putChar(sb, ' ');
        putS(sb, ml->transportText);
        // A "*" whose transport names no kind is still a "*", not format 42.
        const bool star = ml->formatKind == SDP_FMT_BFCP || ml->formatKind == SDP_FMT_MSRP ||
                          ml->formatKind == SDP_FMT_IX ||
                          (ml->formatKind == SDP_FMT_NONE && ml->formatCount == 1 && ml->formats[0] == '*');
        if (star) {
            sb->putString(sb, " *");
        } else {
            for (uint32_t k = 0; k < ml->formatCount; ++k) {
                sb->putChar(sb, ' ');
                putU(sb, ml->formats[k]);
            }
        }
        sb->putString(sb, "\r\n");
        if (md->flags & SDP_BIT(SDP_LINE_I)) writeText(sb, "i=", md->info);
        if (md->flags & SDP_BIT(SDP_LINE_C)) writeConn(sb, &md->conn);
        for (uint32_t k = 0; k < md->bwCount; ++k) writeBandwidth(sb, &md->bw[k]);
        if (md->flags & SDP_BIT(SDP_LINE_K)) writeKey(sb, &md->key, redact);
        SdpAttr_writeSet(&md->attrs, sb, &m->pool, redact);
    }
    // The one check for the whole run. False means that the buffer was too small or that the pool
    // ran out while the message was built; what sb holds is then not to be used as a message.
    return !StrPool_overflowed(&m->pool) && StrBuf_getOverflow(sb) == 0;
}

} // namespace

// The reverse of the search in SdpMsg_decode. A number outside the range gives a blank instead of
// reading past the letters.
char SdpMsg_lineLetter(int line) { return line >= 0 && line < SDP_LINE_COUNT ? kLetters[line] : ' '; }

void SdpAddr_init(SdpAddr* a)
{
    a->netType = -1;
    a->addrType = -1;
    a->isHostName = false;
    // -1 stands for no TTL, because 0 is a value a line can carry.
    a->ttl = -1;
    a->addr = nullptr;
}

// Reads "IN", the address type, the address and an optional "/ttl". The address is reset first, so
// nothing of an earlier value survives a failure. On success addr is a copy in the pool and does
// not depend on the lexer's text.
bool SdpAddr_parse(SdpAddr* a, Lexer* lx, StrPool* pool, bool allowTtl)
{
    const char* t;
    uint32_t n;
    SdpAddr_init(a);
    if (!wordInLine(lx, &t, &n)) {
        Lexer_storeError(lx, "Missing network type");
        return false;
    }
    a->netType = int8_t(lookup(t, n, kNetTypes, 1));
    if (a->netType < 0) {
        Lexer_storeError(lx, "Unknown network type. Only IN supported");
        return false;
    }
    if (!get(lx, SDPTOK_BLANKS)) {
        Lexer_storeError(lx, "Missing blank");
        return false;
    }
    if (!wordInLine(lx, &t, &n)) {
        Lexer_storeError(lx, "Missing address type");
        return false;
    }
    a->addrType = int8_t(lookup(t, n, kAddrTypes, 2));
    if (a->addrType < 0) {
        Lexer_storeError(lx, "Unknown address type");
        return false;
    }
    if (!get(lx, SDPTOK_BLANKS)) {
        Lexer_storeError(lx, "Missing blank");
        return false;
    }
    const LexKind kinds[] = {SDPTOK_IPV4, SDPTOK_IPV6, SDPTOK_HOSTNAME, 0};
    const uint32_t start = lx->position;
    LexKind k = Lexer_mGet(lx, kinds, &t, &n, false);
    if (k == SDPTOK_IPV4) {
        // A name such as "10.0.0.1.example.com" starts like an address.
        uint32_t end = start;
        // Matches a host name from the same start without moving the lexer and prefers it if it is
        // longer. In the example the address covers 8 characters and the name 20, so n becomes 20;
        // t already points at the start. At equal length it stays an IPv4 address.
        if (Lexer_getAt(lx, SDPTOK_HOSTNAME, &end) == SDPTOK_HOSTNAME && end > start + n) {
            Lexer_setPos(lx, end);
            n = end - start;
            k = SDPTOK_HOSTNAME;
        }
    }
    // An address ends at a blank, "/" or the line end; "2001:" or
    // "1.2.3.4x" is not an address with something after it.
    if (isMatchKind(k) && !atLineEnd(lx) && !peekChar(lx, '/') && !peekChar(lx, ' ') && !peekChar(lx, '\t')) {
        Lexer_storeError(lx, "Invalid address");
        return false;
    }
    if (k == SDPTOK_IPV4) {
        if (a->addrType == SDP_ADDRTYPE_IP6) {
            Lexer_storeError(lx, "Address type mismatch");
            return false;
        }
    } else if (k == SDPTOK_IPV6) {
        if (a->addrType == SDP_ADDRTYPE_IP4) {
            Lexer_storeError(lx, "Address type mismtach");
            return false;
        }
    } else if (k == SDPTOK_HOSTNAME) {
        // Host names are recognised in order to refuse them with their own error. isHostName is
        // left set for the caller, while addr stays null.
        a->isHostName = true;
        Lexer_storeError(lx, "SDP addr is hostname");
        return false;
    } else {
        Lexer_storeError(lx, "Invalid address");
        return false;
    }
    a->addr = StrPool_addStringN(pool, t, n);
    if (get(lx, '/')) {
        uint32_t ttl;
        if (!digits32(lx, &ttl)) {
            Lexer_storeError(lx, "Invalid TTL value");
            return false;
        }
        // Keeps the value within one byte, so the cast to int16_t below cannot turn it into a
        // negative number or the -1 for no TTL.
        if (ttl > 255) {
            Lexer_storeError(lx, "TTL out of range");
            return false;
        }
        if (!allowTtl) {
            Lexer_storeError(lx, "TTL not allowed in origin");
            return false;
        }
        a->ttl = int16_t(ttl);
    }
    return true;
}

// The counterpart of SdpAddr_parse. An unset type is written as an empty field with its blank
// kept, so such a line cannot be parsed again.
void SdpAddr_write(const SdpAddr* a, StrBuf* sb)
{
    sb->putString(sb, a->netType == SDP_NETTYPE_IN ? "IN" : "");
    sb->putChar(sb, ' ');
    sb->putString(sb, a->addrType == SDP_ADDRTYPE_IP4 ? "IP4" : a->addrType == SDP_ADDRTYPE_IP6 ? "IP6" : "");
    sb->putChar(sb, ' ');
    putS(sb, a->addr);
    if (a->ttl != -1) {
        sb->putChar(sb, '/');
        putU(sb, uint32_t(a->ttl));
    }
}

// Copies the plain fields and then replaces the borrowed text by one in pool, so that dst outlives
// the buffer src points to. src must not be null. When the pool is full the result is false and
// dst->addr is null.
bool SdpAddr_copy(SdpAddr* dst, const SdpAddr* src, StrPool* pool)
{
    *dst = *src;
    if (src->addr) {
        dst->addr = StrPool_addString(pool, src->addr);
        if (!dst->addr) return false;
    }
    return true;
}

// Clears everything declared from pool onwards. A new field of SdpMsg that must start at zero has
// to stand after pool. Texts and attribute records of an earlier use are gone afterwards, and so
// are pointers to them.
void SdpMsg_init(SdpMsg* msg)
{
    assert(msg);
    // The pool storage needs no zeroing: the store's records are marked free
    // and texts are written before they are read.
    memset(&msg->pool, 0, sizeof *msg - offsetof(SdpMsg, pool));
    StrPool_init(&msg->pool, msg->poolStorage, sizeof msg->poolStorage);
    // The store is placed in the pool, so this has to follow StrPool_init and come before the
    // first attribute.
    bool ok = SdpAttr_initStore(&msg->pool);
    assert(ok);
    (void)ok;
    SdpAddr_init(&msg->origin.addr);
    SdpAddr_init(&msg->conn);
    // Zero is not the empty state of a media entry: portCount must be 1 and the address types and
    // TTL -1.
    for (auto& md : msg->media) initMedia(&md);
}

// Returns how many characters were read, or 0 when the message is refused. Null or empty text
// returns before msg is touched; otherwise its former content is lost, also on failure. A line
// that is refused is skipped and reading goes on with the next.
uint32_t SdpMsg_decode(SdpMsg* msg, char* text, uint32_t length)
{
    if (!text || length == 0) return 0;
    char errBuf[200];
    // Error texts get a small pool of their own, so that a text with many bad lines does not use
    // up the message's pool and fail validate for it.
    StrPool errPool;
    StrPool_init(&errPool, errBuf, sizeof errBuf);
    Lexer lxs;
    Lexer* lx = &lxs;
    Lexer_init(lx, text, length, &sdptok_table, &errPool);
    SdpMsg_init(msg);

    // One search over the whole text spares the usual message, which has no NUL, the extra scan of
    // each line further down.
    const bool mayHoldNul = memchr(text, '\0', length) != nullptr;
    int curSection = SEC_NONE, curType = -1, prevSection = SEC_NONE;
    bool dropping = false;
    for (;;) {
        const char* t;
        uint32_t n;
        bool ok = false;
        int type = -1;
        DecodeState st{msg, lx, false};
        // The loop runs once; a break leaves the current line and lands at the shared code below
        // that logs the error and moves on to the next line.
        do {
            // Texts are kept as C strings: a NUL inside a line would cut them short.
            uint32_t eol = lx->position;
            while (mayHoldNul && eol < lx->length && lx->text[eol] != '\r' && lx->text[eol] != '\n') ++eol;
            if (mayHoldNul && memchr(lx->text + lx->position, '\0', eol - lx->position)) {
                Lexer_storeError(lx, "NUL character in line");
                break;
            }
            // The token takes a whole run of lower-case letters, so "ab=" gives n = 2 and is
            // refused instead of being read as "a".
            if (!get(lx, SDPTOK_LOWER, &t, &n) || n != 1) {
                Lexer_storeError(lx, "Rubbish token at start of header");
                break;
            }
            char letter = t[0];
            if (!get(lx, '=')) {
                Lexer_storeError(lx, "Missing = in header \"%c\"", letter);
                break;
            }
            const char* p = strchr(kLetters, letter);
            if (!p) {
                Lexer_storeError(lx, "Unknown header \"%c\"", letter);
                break;
            }
            type = int(p - kLetters);
            int section = SEC_HEAD;
            // The first line has no predecessor to look up and is taken as a head line; parseHead
            // refuses what does not belong there.
            if (curSection != SEC_NONE) {
                SectionRow row = sectionRow(curSection, curType);
                // A refused line leaves curSection and curType alone. After "v=" a "t=" is
                // skipped, and the line behind it must still be "o=".
                if (!(row.allowed & SDP_BIT(type))) {
                    g_debug("Header '%c' not allowd in this section - skipping header\n", letter);
                    Lexer_storeError(lx, "Cannot determine current section");
                    break;
                }
                section = (row.toTiming & SDP_BIT(type))   ? SEC_TIMING
                          : (row.toExtras & SDP_BIT(type)) ? SEC_EXTRAS
                          : (row.toMedia & SDP_BIT(type))  ? SEC_MEDIA
                                                           : curSection;
            }
            if (dropping && section == prevSection) {
                ok = true;
            } else {
                dropping = false;
                switch (section) {
                case SEC_HEAD: ok = parseHead(st, type); break;
                case SEC_TIMING: ok = parseTiming(st, type); break;
                case SEC_EXTRAS: ok = parseExtras(st, type); break;
                case SEC_MEDIA: ok = parseMedia(st, type); break;
                }
                if (!ok && (type == SDP_LINE_T || type == SDP_LINE_M)) {
                    // The rest of a refused time or media description must not
                    // land in the one before it.
                    if (st.addedDescr) dropAdded(msg, type);
                    dropping = true;
                }
            }
            if (ok) {
                prevSection = curSection;
                curSection = section;
                curType = type;
            }
        } while (false);
        if (!ok && Lexer_getError(lx) && debugEnabled()) {
            g_debug("Error: %s\n", Lexer_getError(lx));
            SdpMsg_dump(msg);
        }
        get(lx, SDPTOK_REST_OF_LINE);
        // A line end that is not the last thing in the text starts a next line.
        const uint32_t p = lx->position;
        if (p >= lx->length) break;
        // Length of the line end: 2 for CR LF, 1 for a single CR or LF, 0 when the rest of the
        // text has none. An empty line fails above, and is passed over here, so every round that
        // goes on moves forward.
        uint32_t e = lx->text[p] == '\r' ? (p + 1 < lx->length && lx->text[p + 1] == '\n' ? 2 : 1)
                     : lx->text[p] == '\n' ? 1
                                           : 0;
        // With e == 0 the position stays in front of the unread tail, and the returned count does
        // not include it.
        if (e == 0 || p + e == lx->length) {
            Lexer_setPos(lx, p + e);
            break;
        }
        Lexer_setPos(lx, p + e);
        // Further lines could not be stored, and validate refuses the message for the same reason.
        if (StrPool_overflowed(&msg->pool)) break;
    }
    if (!validate(msg, lx)) {
        if (debugEnabled()) {
            g_debug("Error: %s\n", Lexer_getError(lx) ? Lexer_getError(lx) : "");
            SdpMsg_dump(msg);
        }
        return 0;
    }
    // 0 is the sign of failure, so a valid message must have moved the lexer.
    assert(Lexer_getPos(lx) != 0);
    return Lexer_getPos(lx);
}

// Writes keys in full, for text that is to be sent. False means that the text is incomplete, as
// described at encode.
bool SdpMsg_encode(SdpMsg* msg, StrBuf* sb) { return encode(msg, sb, false); }

// For logs: leaves out the keys of k= lines and hands the same wish on to SdpAttr_writeSet.
bool SdpMsg_encodeRedacted(SdpMsg* msg, StrBuf* sb) { return encode(msg, sb, true); }

void SdpMsg_dump(SdpMsg* msg)
{
    if (!debugEnabled()) return;
    g_debug("SdpMsg_dump\n");
    if (msg->mediaCount == 0) {
        g_debug(" No Media Descr - SdpMsg probably not populated\n");
        return;
    }
    // Static, so that 10000 bytes do not go on the stack, and one per thread, so that two threads
    // can dump at once.
    static thread_local char buf[10000];
    StrBuf sb;
    StrBuf_init(&sb, buf, sizeof buf);
    // Redacted, since the text goes to the log.
    encode(msg, &sb, true);
    g_debug("%s", buf);
}

uint32_t SdpMsg_getMediaCount(const SdpMsg* msg) { return msg->mediaCount; }

// A media description's own connection takes precedence over the session's. An index past the last
// media also gets the session's connection, not null. The result points into msg and holds until
// the message is initialised or decoded again.
const SdpAddr* SdpMsg_MD_getConnection(const SdpMsg* msg, uint32_t media)
{
    if (media < msg->mediaCount && (msg->media[media].flags & SDP_BIT(SDP_LINE_C))) return &msg->media[media].conn;
    if (msg->flags & SDP_BIT(SDP_LINE_C)) return &msg->conn;
    g_debug("SdpMsg_MD_getConnection: No connection in message\n");
    return nullptr;
}

// Returns 0 for an index out of range too, which is also the port of a rejected stream; compare
// with SdpMsg_getMediaCount to tell them apart.
uint16_t SdpMsg_MD_getPort(const SdpMsg* msg, uint32_t media)
{
    return media < msg->mediaCount ? msg->media[media].line.port : 0;
}

void SdpMsg_setVersion(SdpMsg* msg)
{
    msg->version = 0;
    msg->flags |= SDP_BIT(SDP_LINE_V);
}

// A null user becomes "-", the usual SDP sign for no user name. addr is copied into the pool and
// must not be null. The flag is set even if the pool is full, so the result has to be checked.
bool SdpMsg_setOrigin(SdpMsg* msg, const char* user, uint64_t sessionId, uint64_t sessionVersion,
                      const SdpAddr* addr)
{
    msg->origin.user = StrPool_addString(&msg->pool, user ? user : "-");
    msg->origin.sessionId = sessionId;
    msg->origin.sessionVersion = sessionVersion;
    bool ok = SdpAddr_copy(&msg->origin.addr, addr, &msg->pool) && msg->origin.user;
    msg->flags |= SDP_BIT(SDP_LINE_O);
    return ok;
}

// A null text gives an empty name, as encode writes s= in any case.
bool SdpMsg_setSessionName(SdpMsg* msg, const char* text)
{
    msg->name = StrPool_addString(&msg->pool, text ? text : "");
    msg->flags |= SDP_BIT(SDP_LINE_S);
    return msg->name != nullptr;
}

// Copies addr into the pool, so the caller's buffer may go afterwards. False means that the pool
// is full; the flag is set nonetheless.
bool SdpMsg_setConnection(SdpMsg* msg, const SdpAddr* addr)
{
    msg->flags |= SDP_BIT(SDP_LINE_C);
    return SdpAddr_copy(&msg->conn, addr, &msg->pool);
}

// The session has a single bandwidth, so a second call replaces the first, unlike
// SdpMsg_MD_addBandwidth.
bool SdpMsg_setBandwidth(SdpMsg* msg, const char* modifier, uint32_t value)
{
    msg->bw.modifier = StrPool_addString(&msg->pool, modifier);
    msg->bw.value = value;
    msg->flags |= SDP_BIT(SDP_LINE_B);
    return msg->bw.modifier != nullptr;
}

// Returns the index of the new entry, 0 for the first, or -1 when SDP_MAX_TIME entries are in use.
int SdpMsg_addTime(SdpMsg* msg, uint32_t start, uint32_t stop)
{
    if (msg->timeCount >= SDP_MAX_TIME) return -1;
    SdpTime* t = &msg->times[msg->timeCount];
    memset(t, 0, sizeof *t);
    t->start = start;
    t->stop = stop;
    t->flags = SDP_BIT(SDP_LINE_T);
    return int(msg->timeCount++);
}

// The media description must exist already; an index past the last one is refused rather than
// creating it.
bool SdpMsg_MD_setConnection(SdpMsg* msg, uint32_t media, const SdpAddr* addr)
{
    if (media >= msg->mediaCount) return false;
    msg->media[media].flags |= SDP_BIT(SDP_LINE_C);
    return SdpAddr_copy(&msg->media[media].conn, addr, &msg->pool);
}

bool SdpMsg_MD_addBandwidth(SdpMsg* msg, uint32_t media, const char* modifier, uint32_t value)
{
    if (media >= msg->mediaCount) return false;
    SdpMedia* md = &msg->media[media];
    if (md->bwCount >= SDP_MAX_MEDIA_BW) return false;
    SdpBandwidth* bw = &md->bw[md->bwCount];
    bw->modifier = StrPool_addString(&msg->pool, modifier);
    bw->value = value;
    // Leaves before the count is raised, so an entry without a modifier is not written and the
    // slot is used by the next call.
    if (!bw->modifier) return false;
    ++md->bwCount;
    md->flags |= SDP_BIT(SDP_LINE_B);
    return true;
}

void SdpAddr_getNetAddr(const SdpAddr* a, NetAddr* out, int port, NetProto proto)
{
    if (!a || !a->addr) {
        NetAddr_init(out);
        return;
    }
    if (a->netType != SDP_NETTYPE_IN) {
        g_debug("SdpAddr_getNetAddr: Unknown network type: %d\n", a->netType);
        return;
    }
    if (a->addrType == SDP_ADDRTYPE_IP6) {
        if (!NetAddr_initFromIPv6String(out, a->addr, port, proto))
            g_debug("SdpAddr_getNetAddr: could not decode '%s'\n", a->addr);
    } else if (a->addrType == SDP_ADDRTYPE_IP4) {
        // SdpAddr_parse does not return a host name together with a text, so this concerns
        // addresses filled in by a caller.
        if (a->isHostName)
            g_debug("SdpAddr_getNetAddr: does not support host names\n");
        else if (!NetAddr_initFromIPv4String(out, a->addr, port, proto))
            g_debug("SdpAddr_getNetAddr: could not decode '%s'\n", a->addr);
    } else {
        g_debug("SdpAddr_getNetAddr: Unknown addrtype: %d\n", a->addrType);
    }
}

// addr points at buffer and is not a copy. The buffer needs MAX_NET_ADDR_STRING_SIZE bytes and
// must live as long as a is used, or until a setter such as SdpMsg_setConnection has copied it.
// Pass -1 as ttl for none.
void SdpAddr_initFromNetAddr(SdpAddr* a, const NetAddr* n, int16_t ttl, char* buffer)
{
    SdpAddr_init(a);
    buffer[0] = '\0';
    NetAddr_toString(n, false, buffer, MAX_NET_ADDR_STRING_SIZE);
    a->addr = buffer;
    a->ttl = ttl;
    if (n->type == NET_ADDR_TYPE_IPV4) {
        a->netType = SDP_NETTYPE_IN;
        a->addrType = SDP_ADDRTYPE_IP4;
    } else if (n->type == NET_ADDR_TYPE_IPV6) {
        a->netType = SDP_NETTYPE_IN;
        a->addrType = SDP_ADDRTYPE_IP6;
    } else {
        g_debug("SdpAddr_initFromNetAddr: Unknown address type\n");
    }
}

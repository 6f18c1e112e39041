// Maps RTP payload types to and from SDP text: codec names, static payload numbers, fmtp
// parameters and SRTP key attributes. Incoming fmtp text is copied into an FmtpText and read by a
// lexer loop that fills a codec's option struct; outgoing text is built by SdpPayload_buildFmtp
// from the same structs and put into an SdpAttrSet by the SdpAttr_add functions. The parsers write
// just the fields they find, so set defaults before parsing. Strings kept in attribute records
// come from the caller's StrPool and depend on it. G_LOG_DOMAIN has to stay above glib.h, which
// otherwise supplies its own default.
#define G_LOG_DOMAIN "SIP"
#include <glib.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "sdpint.h"
#include "sipmedia.h"

using namespace sdpint;

namespace {

// Indexed by the SDP_PT_ ids, so the order here must follow that enum. SdpPayload_mediaClass also
// tests literal positions in this list, so a name inserted in the middle shifts its ranges too.
const char* const kPayloadNames[SDP_PT_COUNT] = {
    "PCMU", "1016", "G726-32", "GSM",  "G723", "DVI4", "LPC",  "PCMA",  "G722",      "L16",  "QCELP", "MPA",
    "G728", "G729", "GSM-HR",  "GSM-EFR", "L8", "RED", "VDVI", "telephone-event", "CelB", "JPEG", "nv", "H261",
    "MPV",  "MP2T", "H263",    "BT656", "H263-1998", "MP1S", "MP2P", "BMPEG", "G7221", "H264", "MP4A-LATM",
    "H264-RCDO", "H224"};

// One fixed RTP payload number with the codec id, clock rate and channel count it implies. Several
// numbers may share one id: DVI4 appears four times, told apart by its clock.
struct StaticPt {
    uint8_t number;
    uint8_t id;
    uint32_t clock;
    uint8_t channels;
};
// Searched by number, not indexed, since the numbers have gaps such as 13 and 19. The 90000 Hz
// rows hold 255 in the channels field, and callers receive it unchanged.
const StaticPt kStatic[] = {
    {0, SDP_PT_PCMU, 8000, 1},      {1, SDP_PT_1016, 8000, 1},   {2, SDP_PT_G726_32, 8000, 1},
    {3, SDP_PT_GSM, 8000, 1},       {4, SDP_PT_G723, 8000, 1},   {5, SDP_PT_DVI4, 8000, 1},
    {6, SDP_PT_DVI4, 16000, 1},     {7, SDP_PT_LPC, 8000, 1},    {8, SDP_PT_PCMA, 8000, 1},
    {9, SDP_PT_G722, 8000, 1},      {10, SDP_PT_L16, 44100, 2},  {11, SDP_PT_L16, 44100, 1},
    {12, SDP_PT_QCELP, 8000, 1},    {14, SDP_PT_MPA, 90000, 255}, {15, SDP_PT_G728, 8000, 1},
    {16, SDP_PT_DVI4, 11025, 1},    {17, SDP_PT_DVI4, 22050, 1}, {18, SDP_PT_G729, 8000, 1},
    {25, SDP_PT_CELB, 90000, 255},  {26, SDP_PT_JPEG, 90000, 255}, {28, SDP_PT_NV, 90000, 255},
    {31, SDP_PT_H261, 90000, 255},  {32, SDP_PT_MPV, 90000, 255}, {33, SDP_PT_MP2T, 90000, 255},
    {34, SDP_PT_H263, 90000, 255},
};

// H.264 level_idc values in ascending order. The position gives the internal level code, 15 + 7 *
// index, so inserting or reordering entries changes the codes of the levels after them.
const uint8_t kLevelIdc[] = {10, 11, 12, 13, 20, 21, 22, 30, 31, 32, 40, 41, 42, 50, 51};

// A writable copy of an fmtp text for the lexer.
struct FmtpText {
    char buf[1024];
    uint32_t length;
    char errBuf[64];
    StrPool errPool;
    Lexer lx;
    // The lexer and error pool are set up with addresses inside this object, so build it where it
    // is used and do not copy it.
    FmtpText(const char* text, uint32_t n)
    {
        // Text beyond 1024 bytes is dropped without notice. No terminator is added, so every
        // reader has to stay within length.
        length = n < sizeof buf ? n : uint32_t(sizeof buf);
        memcpy(buf, text, length);
        StrPool_init(&errPool, errBuf, sizeof errBuf);
        Lexer_init(&lx, buf, length, &sdptok_table, &errPool);
    }
};

// The slash counts as a separator beside the semicolon and blanks, so "CIF=1/QCIF=2" splits into
// two parameters.
bool isSep(char c) { return c == ';' || c == ' ' || c == '\t' || c == '/'; }

// Moves past any run of separators, so leading, doubled or trailing ones never produce an empty
// parameter. Each parser calls it before testing for the end of the line.
void skipSeps(Lexer* lx)
{
    uint32_t p = lx->position;
    while (p < lx->length && isSep(lx->text[p])) ++p;
    Lexer_setPos(lx, p);
}

// Stops on the separator or line break without consuming it, so the next skipSeps and atLineEnd
// calls see it. A comma does not stop it, which lets one call drop the rest of a "custom=x,y,mpi"
// value.
void skipValue(Lexer* lx)
{
    uint32_t p = lx->position;
    while (p < lx->length && !isSep(lx->text[p]) && lx->text[p] != '\r' && lx->text[p] != '\n') ++p;
    Lexer_setPos(lx, p);
}

// t points into the lexer buffer and has no terminator. Comparing lengths first keeps the byte
// comparison within n and stops a prefix such as "max" from matching "max-fs".
bool nameIs(const char* t, uint32_t n, const char* name, bool caseless)
{
    return strlen(name) == n && (caseless ? strncasecmp(t, name, n) == 0 : memcmp(t, name, n) == 0);
}

// Missing means no digit at the current position, which the parsers treat as a syntax error.
// PastField means a well-formed number too large for its field, which the looping parsers skip
// before reading on.
enum class FmtpNum { Ok, Missing, PastField };

// An fmtp value up to max. Past it the lexer stays before the digits, so the
// caller can leave the value out and read on.
FmtpNum fmtpNumber(Lexer* lx, uint64_t max, uint32_t* v)
{
    if (!peekDigit(lx)) return FmtpNum::Missing;
    uint64_t x;
    // *v is written only on Ok. The narrowing below loses nothing as long as max is at most
    // UINT32_MAX, as it is for all callers here. With max 0xFF, "255" gives Ok and "257" gives
    // PastField.
    if (!digitsUpTo(lx, max, &x)) return FmtpNum::PastField;
    *v = uint32_t(x);
    return FmtpNum::Ok;
}

// Returns -1 for anything but a hex digit, so callers can test a character and convert it with the
// same function.
int hexv(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

// Never returns null: an id outside the table yields a fixed marker string, so the result can go
// straight into a log or string pool.
const char* SdpPayload_payloadString(int id)
{
    return id >= 0 && id < SDP_PT_COUNT ? kPayloadNames[id] : "unknown-SdpPayload_payloadString";
}

// Inverse of SdpPayload_payloadString, ignoring case. Null and unknown names both give -1.
int SdpPayload_fromName(const char* name)
{
    if (!name) return -1;
    for (int i = 0; i < SDP_PT_COUNT; ++i)
        if (strcasecmp(name, kPayloadNames[i]) == 0) return i;
    return -1;
}

// Sorts an id by its position in kPayloadNames: 1 for the video codecs, 2 for MP2T, 3 for H224,
// and 0 for the remaining names, which are audio. Ids past H224 give -2.
int SdpPayload_mediaClass(int id)
{
    if (id > SDP_PT_H224) return -2;
    if ((id >= 20 && id <= 24) || (id >= 26 && id <= 31) || id == 33 || id == 35) return 1;
    if (id == 25) return 2;
    if (id == 36) return 3;
    return 0;
}

// On false the three outputs are left untouched, so the caller must check the result before using
// them. Payload 10 gives L16 at 44100 Hz with 2 channels, while 11 gives the same codec with 1.
bool SdpPayload_static(uint32_t number, int* id, uint32_t* clockRate, uint8_t* channels)
{
    for (const StaticPt& s : kStatic) {
        if (s.number != number) continue;
        *id = s.id;
        *clockRate = s.clock;
        *channels = s.channels;
        return true;
    }
    return false;
}

uint8_t SdpPayload_h264LevelCode(uint8_t levelIdc)
{
    // Level 3.1 has level_idc 31 at index 8, so its code is 15 + 7 * 8 = 71.
    for (uint32_t i = 0; i < sizeof kLevelIdc; ++i)
        if (kLevelIdc[i] == levelIdc) return uint8_t(15 + 7 * i);
    // A level_idc outside the table gets code 10. No table entry has that code, since they start
    // at 15.
    return 10;
}

// Reverse of SdpPayload_h264LevelCode: 71 gives 31 again. A code that matches no entry, including
// the fallback code 10, reads as level_idc 10, the lowest level.
uint8_t SdpPayload_h264LevelIdc(uint8_t levelCode)
{
    for (uint32_t i = 0; i < sizeof kLevelIdc; ++i)
        if (15 + 7 * i == levelCode) return kLevelIdc[i];
    return 10;
}

// Baseline profile (0x42) at the lowest level: code 15 stands for level_idc 10. The nonzero level
// code also marks the options as set, because SdpPayload_buildFmtp writes nothing for H.264 when
// it is 0.
void SdpPayload_defaultH264(SipH264Options* o)
{
    memset(o, 0, sizeof *o);
    o->profileIdc = 0x42;
    o->levelCode = 15;
}

void SdpPayload_defaultAac(SipAacOptions* o)
{
    memset(o, 0, sizeof *o);
    // These two follow the memset because their defaults are not zero. cpresent in particular must
    // be true when the fmtp text does not mention it.
    o->profileLevelId = 30;
    o->cpresent = true;
}

// Reads "name=value" parameters in any order, matching names without regard to case. Returns false
// on a missing '=' or a missing number; fields stored before that point keep their new values, so
// on false the caller should not assume *o is unchanged.
bool SdpPayload_parseH264Fmtp(const char* text, uint32_t length, SipH264Options* o)
{
    FmtpText f(text, length);
    Lexer* lx = &f.lx;
    const char* t;
    uint32_t n;
    for (;;) {
        skipSeps(lx);
        if (atLineEnd(lx)) break;
        if (!get(lx, SDPTOK_UPTO_EQUALS, &t, &n) || !get(lx, '=')) {
            g_debug("Problem parsing H.264 fmtp param\n");
            return false;
        }
        if (nameIs(t, n, "profile-level-id", true)) {
            const char* v;
            uint32_t vn;
            if (!get(lx, SDPTOK_ALNUM, &v, &vn)) break;
            // Only exactly six hex digits are split up. "42e01f" gives profileIdc 0x42, profileIop
            // 0xE0 and level_idc 0x1f = 31, stored as level code 71.
            bool hex = vn == 6;
            for (uint32_t i = 0; hex && i < 6; ++i) hex = hexv(v[i]) >= 0;
            if (hex) {
                o->profileIdc = uint8_t(hexv(v[0]) << 4 | hexv(v[1]));
                o->profileIop = uint8_t(hexv(v[2]) << 4 | hexv(v[3]));
                o->levelCode = SdpPayload_h264LevelCode(uint8_t(hexv(v[4]) << 4 | hexv(v[5])));
            } else {
                // A malformed value is not an error. The profile fields keep what they held and
                // the level gets the fallback code, which reads back as level_idc 10.
                o->levelCode = 10;
            }
            continue;
        }
        uint32_t* target32 = nullptr;
        bool known = true;
        if (nameIs(t, n, "max-br", true) || nameIs(t, n, "max-mbps", true) || nameIs(t, n, "max-smbps", true) ||
            nameIs(t, n, "max-fs", true) || nameIs(t, n, "packetization-mode", true)) {
            if (!peekDigit(lx)) {
                g_debug("Missing value in H.264 fmtp param\n");
                return false;
            }
            // A value its field cannot hold is left out: wrapped, max-fs=65537
            // read as 1 and packetization-mode=257 as 1.
            const uint64_t max = nameIs(t, n, "max-br", true)   ? UINT32_MAX / 12
                                 : nameIs(t, n, "max-fs", true) ? 0xFFFF
                                 : nameIs(t, n, "packetization-mode", true) ? 0xFF
                                                                            : UINT32_MAX;
            uint64_t v64;
            if (!digitsUpTo(lx, max, &v64)) {
                g_debug("H.264 fmtp value out of range: %.*s\n", int(n), t);
                // The lexer still stands before the digits, so they have to be skipped here or the
                // next round would take them for a parameter name.
                skipValue(lx);
                continue;
            }
            // max-br is stored multiplied by 12, so its limit is UINT32_MAX / 12 = 357913941, the
            // largest value whose product fits 32 bits. SdpPayload_buildFmtp divides by 12 again,
            // so the number survives a round trip.
            const uint32_t v = uint32_t(v64);
            if (nameIs(t, n, "max-br", true))
                o->maxBr = v * 12;
            else if (nameIs(t, n, "max-mbps", true))
                o->maxMbps = v;
            else if (nameIs(t, n, "max-smbps", true))
                o->maxSmbps = v;
            else if (nameIs(t, n, "max-fs", true))
                o->maxFs = uint16_t(v);
            else
                o->packetizationMode = uint8_t(v);
        } else {
            known = false;
        }
        (void)target32;
        // Values of other parameters (sprop-parameter-sets ...) are not ours.
        if (!known) skipValue(lx);
    }
    return true;
}

// Reads picture sizes with their MPI, the annex letters and maxbr. Unlike the H.264 parser, it
// accepts a bare name without '=', so names are read as alphanumeric tokens.
bool SdpPayload_parseH263Fmtp(const char* text, uint32_t length, SipH263Options* o)
{
    FmtpText f(text, length);
    Lexer* lx = &f.lx;
    const char* t;
    uint32_t n;
    struct Size {
        uint32_t x, y;
        uint16_t flag;
    };
    // The custom sizes that have a flag of their own. A "custom" entry with any other dimensions
    // is parsed and then ignored without error.
    static const Size sizes[] = {{512, 288, SIP_H263_512x288},   {1024, 576, SIP_H263_1024x576},
                                 {352, 240, SIP_H263_352x240},   {1280, 720, SIP_H263_1280x720},
                                 {720, 480, SIP_H263_720x480},   {640, 480, SIP_H263_640x480},
                                 {800, 600, SIP_H263_800x600},   {1024, 768, SIP_H263_1024x768},
                                 {1280, 1024, SIP_H263_1280x1024}};
    // The flag must be exactly one set bit, because its bit number is the index into mpi[].
    // SdpPayload_buildFmtp finds the value through the same index. A size given twice keeps the
    // later MPI.
    auto setMpi = [o](uint16_t flag, uint32_t mpi) {
        o->flags |= flag;
        int bit = __builtin_ctz(flag);
        o->mpi[bit] = uint8_t(mpi);
    };
    for (;;) {
        skipSeps(lx);
        if (atLineEnd(lx)) break;
        if (!get(lx, SDPTOK_ALNUM, &t, &n)) {
            g_debug("Missing param string (CIF, Annex or other) in fmtp\n");
            return false;
        }
        // Used when the name stands alone: "cif" without a value means an MPI of 1. If '=' does
        // follow, a number is required.
        uint32_t value = 1;
        if (nameIs(t, n, "custom", true)) {
            uint32_t x = 0, y = 0, mpi = 0;
            FmtpNum r = get(lx, '=') ? fmtpNumber(lx, UINT32_MAX, &x) : FmtpNum::Missing;
            if (r == FmtpNum::Missing) {
                g_debug("Missing value in fmtp param (mpi, hor or other\n");
                return false;
            }
            // Each further part of "custom=x,y,mpi" is read only while r is Ok. An oversized
            // number anywhere falls through to the PastField branch below, while a missing number
            // or comma ends the parse with false.
            if (r == FmtpNum::Ok) {
                if (!get(lx, ',')) {
                    g_debug("Missing ',' in custom format\n");
                    return false;
                }
                r = fmtpNumber(lx, UINT32_MAX, &y);
                if (r == FmtpNum::Missing) {
                    g_debug("Missing ymax in custom format\n");
                    return false;
                }
            }
            if (r == FmtpNum::Ok) {
                if (!get(lx, ',')) {
                    g_debug("Missing ',' in custom format before mpi\n");
                    return false;
                }
                r = fmtpNumber(lx, 0xFF, &mpi);
                if (r == FmtpNum::Missing) {
                    g_debug("Missing mpi in custom format\n");
                    return false;
                }
            }
            if (r == FmtpNum::PastField) {
                g_debug("H.263 fmtp value out of range: %.*s\n", int(n), t);
                // Skips from the oversized number to the next separator. In
                // "custom=5000000000,240,2" this drops ",240,2" as well, since a comma is not a
                // separator, and parsing resumes at the next parameter.
                skipValue(lx);
                continue;
            }
            for (const Size& s : sizes)
                if (s.x == x && s.y == y) setMpi(s.flag, mpi);
            continue;
        }
        // An MPI is one byte and maxbr 16 bits: wrapped, cif=257 read as
        // 1 (the fastest rate) and maxbr=65636 as 100.
        const bool isMpi = nameIs(t, n, "cif", true) || nameIs(t, n, "qcif", true) || nameIs(t, n, "sqcif", true) ||
                           nameIs(t, n, "4cif", true) || nameIs(t, n, "cif4", true);
        const uint64_t max = isMpi ? 0xFF : nameIs(t, n, "maxbr", true) ? 0xFFFF : UINT32_MAX;
        if (get(lx, '=')) {
            const FmtpNum r = fmtpNumber(lx, max, &value);
            if (r == FmtpNum::Missing) {
                g_debug("Missing value in fmtp param (mpi, hor or other\n");
                return false;
            }
            if (r == FmtpNum::PastField) {
                g_debug("H.263 fmtp value out of range: %.*s\n", int(n), t);
                skipValue(lx);
                continue;
            }
        }
        if (nameIs(t, n, "cif", true))
            setMpi(SIP_H263_CIF, value);
        else if (nameIs(t, n, "qcif", true))
            setMpi(SIP_H263_QCIF, value);
        else if (nameIs(t, n, "sqcif", true))
            setMpi(SIP_H263_SQCIF, value);
        else if (nameIs(t, n, "4cif", true) || nameIs(t, n, "cif4", true))
            setMpi(SIP_H263_CIF4, value);
        else if (nameIs(t, n, "n", true))
            o->n = true;
        else if (nameIs(t, n, "w", true))
            o->w = true;
        else if (nameIs(t, n, "l", true))
            o->l = true;
        else if (nameIs(t, n, "maxbr", true))
            o->maxbr = uint16_t(value);
    }
    return true;
}

// Names are matched with exact case here, unlike in the H.263 and H.264 parsers. Text without a
// further "name=" ends the loop with success, and only a known name without a number gives false.
bool SdpPayload_parseAacFmtp(const char* text, uint32_t length, SipAacOptions* o)
{
    FmtpText f(text, length);
    Lexer* lx = &f.lx;
    const char* t;
    uint32_t n;
    for (;;) {
        skipSeps(lx);
        if (atLineEnd(lx)) break;
        if (!get(lx, SDPTOK_UPTO_EQUALS, &t, &n) || !get(lx, '=')) break;
        bool known = nameIs(t, n, "profile-level-id", false) || nameIs(t, n, "object", false) ||
                     nameIs(t, n, "bitrate", false) || nameIs(t, n, "cpresent", false);
        // Unknown parameters are skipped before any number is read, so their values may be any
        // text.
        if (!known) {
            skipValue(lx);
            continue;
        }
        uint32_t v;
        // All values are read as decimal, profile-level-id included, which matches the %u that
        // SdpPayload_buildFmtp writes.
        const FmtpNum r = fmtpNumber(lx, UINT32_MAX, &v);
        if (r == FmtpNum::Missing) {
            g_debug("Missing value in AAC fmtp param\n");
            return false;
        }
        if (r == FmtpNum::PastField) {
            g_debug("AAC fmtp value out of range: %.*s\n", int(n), t);
            skipValue(lx);
            continue;
        }
        if (nameIs(t, n, "profile-level-id", false))
            o->profileLevelId = v;
        else if (nameIs(t, n, "object", false))
            o->object = v;
        else if (nameIs(t, n, "bitrate", false))
            o->bitrate = v;
        else
            o->cpresent = v == 1;
    }
    return true;
}

// Looks at the first parameter only, which must be "bitrate" in lower case. Each failure returns
// 0, so the caller cannot tell a bad text from an explicit bitrate of 0.
uint32_t SdpPayload_parseG7221Fmtp(const char* text, uint32_t length)
{
    FmtpText f(text, length);
    Lexer* lx = &f.lx;
    const char* t;
    uint32_t n;
    skipSeps(lx);
    if (!get(lx, SDPTOK_UPTO_EQUALS, &t, &n)) {
        g_debug("Error: Missing '=' in G.722.1 fmtp\n");
        return 0;
    }
    if (!nameIs(t, n, "bitrate", false)) {
        g_debug("Error: Missing 'bitrate' in G.722.1 fmtp\n");
        return 0;
    }
    get(lx, '=');
    uint32_t v;
    const FmtpNum r = fmtpNumber(lx, UINT32_MAX, &v);
    if (r == FmtpNum::Missing) {
        g_debug("Error: Missing bitrate value in G.722.1 fmtp\n");
        return 0;
    }
    if (r == FmtpNum::PastField) {
        g_debug("G.722.1 fmtp bitrate out of range\n");
        return 0;
    }
    return v;
}

// Writes the codec's parameters into out and returns false if they did not fit. A codec without
// parameters leaves the text empty and still succeeds. o may be null: the separator is then ';',
// no size is left out for compatibility and maxbr is not capped.
bool SdpPayload_buildFmtp(const SipMediaPayload* p, int mediaType, const SipFmtpOptions* o, char* out, uint32_t size)
{
    StrBuf sb;
    StrBuf_init(&sb, out, size);
    const char sep = o && o->spaceSeparator ? ' ' : ';';
    char tmp[64];
    bool first = true;
    // Puts the separator before each parameter but the first, so the text never starts or ends
    // with one. Parameters have to go through here, or first goes stale.
    auto add = [&](const char* text) {
        if (!first) sb.putChar(&sb, sep);
        first = false;
        sb.putString(&sb, text);
    };
    const uint32_t compat = o ? o->compatibilityLevel : 0;
    if (mediaType == SDP_MEDIA_AUDIO) {
        switch (p->encoding) {
        case SDP_PT_G729: add(p->opts.g729AnnexB ? "annexb=yes" : "annexb=no"); break;
        case SDP_PT_TELEPHONE_EVENT:
            snprintf(tmp, sizeof tmp, "%d-%d", p->opts.dtmf.first, p->opts.dtmf.last);
            add(tmp);
            break;
        case SDP_PT_G7221:
            snprintf(tmp, sizeof tmp, "bitrate=%u", p->opts.g7221Bitrate);
            add(tmp);
            break;
        case SDP_PT_MP4A_LATM:
            snprintf(tmp, sizeof tmp, "profile-level-id=%u", p->opts.aac.profileLevelId);
            add(tmp);
            // Zero means not given for object and bitrate, so they are left out, while
            // profile-level-id is always written.
            if (p->opts.aac.object) {
                snprintf(tmp, sizeof tmp, "object=%u", p->opts.aac.object);
                add(tmp);
            }
            if (p->opts.aac.bitrate) {
                snprintf(tmp, sizeof tmp, "bitrate=%u", p->opts.aac.bitrate);
                add(tmp);
            }
            break;
        }
    } else if (mediaType == SDP_MEDIA_VIDEO) {
        switch (p->encoding) {
        case SDP_PT_H261:
        case SDP_PT_H263:
        case SDP_PT_H263_1998: {
            const SipH263Options& h = p->opts.h263;
            // Ties a size flag to its text. fmt must take exactly one int, the MPI.
            struct Form {
                uint16_t flag;
                const char* fmt;
                uint32_t dropAbove;  // compatibility level above which it is left out
            };
            // Listed from the largest picture to the smallest, which is also the order in the
            // output. A limit of ~0u can never be exceeded, so those sizes are sent at every
            // compatibility level.
            static const Form forms[] = {
                {SIP_H263_1280x1024, "custom=1280,1024,%d", 19}, {SIP_H263_1280x720, "custom=1280,720,%d", 9},
                {SIP_H263_1024x768, "custom=1024,768,%d", 19},   {SIP_H263_1024x576, "custom=1024,576,%d", 9},
                {SIP_H263_800x600, "custom=800,600,%d", 19},     {SIP_H263_CIF4, "cif4=%d", ~0u},
                {SIP_H263_720x480, "custom=720,480,%d", 9},      {SIP_H263_640x480, "custom=640,480,%d", 19},
                {SIP_H263_512x288, "custom=512,288,%d", ~0u},    {SIP_H263_CIF, "cif=%d", ~0u},
                {SIP_H263_352x240, "custom=352,240,%d", 9},      {SIP_H263_QCIF, "qcif=%d", ~0u},
                {SIP_H263_SQCIF, "sqcif=%d", ~0u}};
            for (const Form& f : forms) {
                // At compatibility level 10 the entries with limit 9 disappear, such as 1280x720,
                // while those with limit 19 remain until level 20.
                if (!(h.flags & f.flag) || compat > f.dropAbove) continue;
                snprintf(tmp, sizeof tmp, f.fmt, h.mpi[__builtin_ctz(f.flag)]);
                add(tmp);
            }
            if (h.maxbr) {
                // maxbr counts units of 100 bit/s, while maxBitRate is in bit/s. With maxBitRate
                // 64000 the cap is 640, so a stored maxbr of 1000 goes out as "maxbr=640". With no
                // limit set, the cap is the value itself.
                uint32_t cap = o && o->maxBitRate ? o->maxBitRate / 100 : h.maxbr;
                snprintf(tmp, sizeof tmp, "maxbr=%u", h.maxbr < cap ? h.maxbr : cap);
                add(tmp);
            }
            break;
        }
        case SDP_PT_H264:
        case SDP_PT_H264_RCDO: {
            const SipH264Options& h = p->opts.h264;
            if (h.levelCode == 0) break;  // options not set
            if (!h.suppressProfileLevelId) {
                // The first two bytes are always 42 80, whatever profile is stored, and only the
                // level varies: code 71 becomes level_idc 31 and gives "42801f".
                snprintf(tmp, sizeof tmp, "profile-level-id=%05x", 0x428000u | SdpPayload_h264LevelIdc(h.levelCode));
                add(tmp);
            }
            // From here on a zero field means not set and is left out. For packetization-mode,
            // leaving it out also says mode 0, the default.
            if (h.maxBr) {
                snprintf(tmp, sizeof tmp, "max-br=%u", h.maxBr / 12);
                add(tmp);
            }
            if (h.maxMbps) {
                snprintf(tmp, sizeof tmp, "max-mbps=%u", h.maxMbps);
                add(tmp);
            }
            if (h.maxFs) {
                snprintf(tmp, sizeof tmp, "max-fs=%u", h.maxFs);
                add(tmp);
            }
            if (h.maxSmbps) {
                snprintf(tmp, sizeof tmp, "max-smbps=%u", h.maxSmbps);
                add(tmp);
            }
            if (h.packetizationMode) {
                snprintf(tmp, sizeof tmp, "packetization-mode=%u", h.packetizationMode);
                add(tmp);
            }
            break;
        }
        }
    }
    return StrBuf_getOverflow(&sb) == 0;
}

// ---- crypto ----

const char* SipCrypto_suiteName(int id)
{
    switch (id) {
    case SIP_CRYPTO_AES_CM_128_HMAC_SHA1_32: return "AES_CM_128_HMAC_SHA1_32";
    case SIP_CRYPTO_AES_CM_128_HMAC_SHA1_80: return "AES_CM_128_HMAC_SHA1_80";
    case SIP_CRYPTO_AES_CM_256_HMAC_SHA1_80: return "AES_CM_256_HMAC_SHA1_80";
    case SIP_CRYPTO_F8_128_HMAC_SHA1_80: return "F8_128_HMAC_SHA1_80";
    }
    return nullptr;
}

// Splits a base64 inline key into master key and salt. The suite decides the key length: 32 bytes
// for AES-256, 16 for the others. The salt follows directly.
bool SipCrypto_decodeInlineKey(const char* base64, int suite, SipCryptoKey* key)
{
    // Cleared before anything can fail, so after a false return both lengths are 0 and the key
    // reads as empty.
    key->masterKeyLength = 0;
    key->masterSaltLength = 0;
    if (!base64) return false;
    size_t len = strlen(base64);
    BIO* mem = BIO_new_mem_buf(base64, int(len));
    BIO* b64 = BIO_new(BIO_f_base64());
    if (!mem || !b64) {
        g_debug("SIPMEDIALIB BIO_new has returned null \n");
        // The two BIOs are not linked yet, so each is freed by itself. BIO_free accepts null,
        // which covers the one that failed.
        BIO_free(mem);
        BIO_free(b64);
        return false;
    }
    // Without this flag OpenSSL's base64 filter expects text broken into lines and would not
    // decode a key given as one long line.
    BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
    BIO_push(b64, mem);
    // One byte larger than the longest accepted key, so an overlong input shows up as n above
    // SIP_CRYPTO_INLINE_MAX instead of looking like a full-length one.
    uint8_t bytes[SIP_CRYPTO_INLINE_MAX + 1];
    int n = BIO_read(b64, bytes, sizeof bytes);
    // Frees the whole chain, mem included, so mem must not be freed again.
    BIO_free_all(b64);
    const uint32_t keyLen = suite == SIP_CRYPTO_AES_CM_256_HMAC_SHA1_80 ? 32 : 16;
    // The cast to int matters: n is 0 or negative when decoding fails, and in an unsigned
    // comparison a negative n would pass as a huge length. Bytes after key and salt, up to the
    // maximum, are accepted and ignored.
    bool ok = n >= int(keyLen + SIP_CRYPTO_SALT_BYTES) && n <= SIP_CRYPTO_INLINE_MAX;
    if (ok) {
        memcpy(key->masterKey, bytes, keyLen);
        key->masterKeyLength = keyLen;
        memcpy(key->masterSalt, bytes + keyLen, SIP_CRYPTO_SALT_BYTES);
        key->masterSaltLength = SIP_CRYPTO_SALT_BYTES;
    } else {
        g_debug("SIPMEDIA_MD_getCryptoParams: inline key of %d bytes refused (suite %d needs %u to %d)\n",
                n < 0 ? 0 : n, suite, keyLen + SIP_CRYPTO_SALT_BYTES, SIP_CRYPTO_INLINE_MAX);
    }
    // Wipes the raw key from the stack on success and refusal alike. OPENSSL_cleanse is used
    // because a plain memset of a buffer about to go out of scope may be optimised away.
    OPENSSL_cleanse(bytes, sizeof bytes);
    return ok;
}

// Base64 (no line breaks) of master key and salt; false when an encoder
// cannot be set up or the text does not fit.
static bool encodeKey(const SipCryptoKey* k, char* out, uint32_t size)
{
    BIO* b64 = BIO_new(BIO_f_base64());
    if (!b64) {
        g_debug("SdpCryptoAttribute_set: BIO_new for b64 failed!\n");
        return false;
    }
    BIO* mem = BIO_new(BIO_s_mem());
    if (!mem) {
        g_debug("SdpCryptoAttribute_set: BIO_new for mem failed!\n");
        BIO_free(b64);
        return false;
    }
    BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
    BIO_push(b64, mem);
    uint8_t bytes[2 * SIP_CRYPTO_MAX_KEY_BYTES];
    // Both lengths are capped at SIP_CRYPTO_MAX_KEY_BYTES, so key and salt together always fit
    // into bytes.
    uint32_t kl = k->masterKeyLength > SIP_CRYPTO_MAX_KEY_BYTES ? SIP_CRYPTO_MAX_KEY_BYTES : k->masterKeyLength;
    uint32_t sl = k->masterSaltLength > SIP_CRYPTO_MAX_KEY_BYTES ? SIP_CRYPTO_MAX_KEY_BYTES : k->masterSaltLength;
    memcpy(bytes, k->masterKey, kl);
    memcpy(bytes + kl, k->masterSalt, sl);
    // The flush writes the last base64 group and its padding. For 46 bytes the text is 64
    // characters, and without the flush its end would be missing.
    bool ok = BIO_write(b64, bytes, int(kl + sl)) == int(kl + sl) && BIO_flush(b64) == 1;
    OPENSSL_cleanse(bytes, sizeof bytes);
    char* data = nullptr;
    long n = BIO_get_mem_data(mem, &data);
    // Strictly less than size, to leave room for the terminator.
    ok = ok && n >= 0 && uint32_t(n) < size;
    if (ok) {
        memcpy(out, data, size_t(n));
        out[n] = '\0';
    }
    // data points into the memory BIO, so the chain may be freed only after the copy above.
    BIO_free_all(b64);
    return ok;
}

// Adds one crypto attribute with up to SDP_MAX_CRYPTO_KEYS local keys; further ones are left out.
// False means that no record could be allocated.
bool SdpAttr_addCrypto(SdpAttrSet* set, const SipCryptoSuite* suite, StrPool* pool)
{
    SdpAttrRecord* r = SdpAttr_alloc(set, pool);
    if (!r) {
        g_debug("SDPCRYPTO attribute space exhausted\n");
        return false;
    }
    r->type = SDP_ATTR_CRYPTO;
    SdpCryptoAttr* c = &r->v.crypto;
    const char* name = SipCrypto_suiteName(suite->suite);
    c->suite = name ? StrPool_addString(pool, name) : nullptr;
    c->flags = suite->flags;
    c->kdr = suite->kdr;
    c->tag = suite->tag;
    c->wsh = suite->wsh;
    for (uint32_t i = 0; i < suite->localCount && i < SDP_MAX_CRYPTO_KEYS; ++i) {
        // Room for 256 base64 characters and the terminator. encodeKey refuses a longer result
        // instead of cutting it.
        char text[257];
        if (!encodeKey(&suite->local[i], text, sizeof text)) {
            memset(c, 0, sizeof *c);
            return true;
        }
        SdpCryptoKeyParam& k = c->keys[c->keyCount++];
        k.key = StrPool_addString(pool, text);
        // The pool must hold its own copy by now, since this local text is wiped here and reused
        // for the next key.
        OPENSSL_cleanse(text, sizeof text);
        k.lifetime = suite->local[i].lifetime;
        k.mki = suite->local[i].mki;
        k.mkiLength = suite->local[i].mkiLength;
    }
    return true;
}

bool SdpAttr_addRtpmap(SdpAttrSet* set, uint16_t payload, const SipMediaPayload* p, StrPool* pool)
{
    SdpAttrRecord* r = SdpAttr_alloc(set, pool);
    if (!r) {
        g_debug("SDP attribute space exhausted\n");
        return false;
    }
    r->type = SDP_ATTR_RTPMAP;
    r->v.rtpmap.payload = payload;
    r->v.rtpmap.name = StrPool_addString(pool, SdpPayload_payloadString(p->encoding));
    r->v.rtpmap.clockRate = p->clockRate;
    r->v.rtpmap.params = nullptr;
    // The channel count is written only for audio with two or more channels, so stereo L16 gets
    // "2" and mono gets nothing. The class test also keeps the 255 that kStatic gives its video
    // rows out of the text.
    if (SdpPayload_mediaClass(p->encoding) == SDP_CLASS_AUDIO && p->channels >= 2)
        r->v.rtpmap.params = StrPool_printf(pool, "%u", unsigned(p->channels));
    return true;
}

// params must be a terminated, non-null string, as its length is taken with strlen. The text is
// stored as given, without checking it against the codec.
bool SdpAttr_addFmtpText(SdpAttrSet* set, uint16_t payload, const char* params, StrPool* pool)
{
    SdpAttrRecord* r = SdpAttr_alloc(set, pool);
    if (!r) {
        g_debug("SDP attribute space exhausted\n");
        return false;
    }
    r->type = SDP_ATTR_FMTP;
    r->v.fmtp.payload = payload;
    r->v.fmtp.params = StrPool_addString(pool, params);
    r->v.fmtp.length = uint32_t(strlen(params));
    return true;
}

bool SdpAttr_addFmtp(SdpAttrSet* set, uint16_t payload, const SipMediaPayload* p, const SipFmtpOptions* o,
                     StrPool* pool)
{
    char text[512];
    // Everything that is not video is built as audio. MP2T and H224 have no case there, so they
    // end up with empty text.
    int cls = SdpPayload_mediaClass(p->encoding);
    if (!SdpPayload_buildFmtp(p, cls == SDP_CLASS_VIDEO ? SDP_MEDIA_VIDEO : SDP_MEDIA_AUDIO, o, text, sizeof text))
        return false;
    // A codec with nothing to say is a success without an fmtp attribute. The text is built before
    // any record is allocated, so neither this case nor a text over the buffer size uses up a
    // record.
    if (!text[0]) return true;
    return SdpAttr_addFmtpText(set, payload, text, pool);
}

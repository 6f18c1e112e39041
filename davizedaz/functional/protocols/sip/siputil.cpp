/*
 * Supplies the helpers the SIP code shares: random tags and Call-IDs, bounded text and body
 * copies, REFER progress taken from a NOTIFY, route sets and a device UUID. Identifiers are made
 * by filling a KqBigNum with random bits, emitting it as bytes and writing those as lower-case
 * hex. Message bodies and reasons are copied into fixed buffers, cut to fit and terminated, so
 * most results do not depend on the message they came from. Route sets differ: their texts are
 * copied into a pool the caller supplies.
 */
#include "sip/siputil.h"

#include <glib.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cassert>
#include <cstdio>
#include <cstring>

#include "fsm/fsm.h"
#include "sip/sipmodule.h"

namespace {

// strnlen stops at size - 1, so a longer source is cut and need not be terminated within that
// range. A null source gives an empty string; size 0 writes nothing at all.
void copyText(char* dst, size_t size, const char* src) {
    if (!size) return;
    if (!src) src = "";
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

}  // namespace

// Returns only with a non-zero number, drawing again when all words are zero. A bit count outside
// the range silently becomes the maximum. For 70 bits, words is 2 and 12 bytes are drawn, then the
// top word is masked with 0x3f to keep 6 bits; for 64 bits the third word is set to 0.
void KQBIGNUM_setRandom(KqBigNum* number, int bits) {
    if (bits <= 0 || bits > KQBIGNUM_MAX_BITS) bits = KQBIGNUM_MAX_BITS;
    int words = bits / 32;
    size_t bytes = size_t(words) * 4 + 4;
    for (;;) {
        memset(number, 0, sizeof *number);
        if (RAND_bytes(reinterpret_cast<unsigned char*>(number->words), int(bytes)) != 1) {
            g_log("SIP", G_LOG_LEVEL_CRITICAL, "KQBIGNUM: random generator failed");
            continue;
        }
        int rest = bits % 32;
        number->words[words] = rest ? number->words[words] & ((1u << rest) - 1) : 0;
        for (int i = 0; i <= words; ++i)
            if (number->words[i]) return;
    }
}

// Emits the most significant byte first, whatever the byte order of the machine. For 40 bits from
// word 0, count is 5, topWord 1 and pos 0: the low byte of word 1 comes first, then the four bytes
// of word 0 from high to low. bits must be at least 1.
void KQBIGNUM_UINtoBytes(const KqBigNum* number, uint8_t* bytes, int firstWord, int bits) {
    int count = ((bits - 1) >> 3) + 1;
    int topWord = firstWord + (bits - 1) / 32;
    // Byte position of the first emitted byte inside the top word.
    int pos = ((bits - 1) % 32) / 8;
    int w = topWord;
    for (int i = 0; i < count; ++i) {
        bytes[i] = uint8_t(number->words[w] >> (pos * 8));
        if (--pos < 0) {
            pos = 3;
            --w;
        }
    }
    if (bits % 8) bytes[count - 1] &= uint8_t(0xff << (8 - bits % 8));
}

// The result is the number of bytes encoded, not of characters written: 40 bits return 5 but need
// room for 10 digits and the terminator. A buffer that is too small returns 0 and is left
// untouched.
int KQBIGNUM_UINtoPrintable(const KqBigNum* number, uint8_t* buffer, int size, int bits) {
    int count = ((bits - 1) >> 3) + 1;
    if (size < 2 * count + 1) return 0;
    uint8_t bytes[KQBIGNUM_MAX_BITS / 8 + 4];
    KQBIGNUM_UINtoBytes(number, bytes, 0, bits);
    SIP_hexEncode(bytes, count, reinterpret_cast<char*>(buffer), size_t(size));
    return count;
}

void SIP_generateTag(char* buffer, int size) {
    assert(size > NUM_TAG_RANDOM_CHARS && "iSize > NUM_TAG_RANDOM_CHARS");
    KqBigNum r;
    KQBIGNUM_setRandom(&r, NUM_TAG_RANDOM_BITS);
    int printed = KQBIGNUM_UINtoPrintable(&r, reinterpret_cast<uint8_t*>(buffer), size, NUM_TAG_RANDOM_BITS);
    assert(printed != 0);
    (void)printed;
}

void SIPUA_generateCallID(char* buffer, int size, const char* localAddress) {
    char addr[100];
    if (!localAddress) localAddress = "";
    // A colon marks an IPv6 address, which needs brackets after the '@': fe80::1 becomes
    // [fe80::1]. One that already starts with a bracket is copied as it is.
    if (strchr(localAddress, ':') && localAddress[0] != '[')
        snprintf(addr, sizeof addr, "[%s]", localAddress);
    else
        copyText(addr, sizeof addr, localAddress);
    // Subtracts the address and the '@'; what remains must exceed the random digits by at least
    // one, for the terminator.
    int room = size - int(strlen(addr)) - 1;
    assert(room > 0 && "iSize > 0");
    assert(room > NUM_CALLID_RANDOM_CHARS && "iSize > NUM_CALLID_RANDOM_CHARS");
    (void)room;
    KqBigNum r;
    KQBIGNUM_setRandom(&r, NUM_CALLID_RANDOM_BITS);
    // The size passed is that of the random part alone, so its terminator lands at index
    // NUM_CALLID_RANDOM_CHARS, where the '@' then replaces it. This relies on the bit count
    // filling exactly that many digits.
    KQBIGNUM_UINtoPrintable(&r, reinterpret_cast<uint8_t*>(buffer), NUM_CALLID_RANDOM_CHARS + 1,
                            NUM_CALLID_RANDOM_BITS);
    buffer[NUM_CALLID_RANDOM_CHARS] = '@';
    copyText(buffer + NUM_CALLID_RANDOM_CHARS + 1, size_t(size - NUM_CALLID_RANDOM_CHARS - 1), addr);
}

// The upper bound of g_rand_int_range is exclusive, so each byte lies in 1 to 254 and the result
// is never 0. GRand is not a cryptographic generator; tags and Call-IDs use RAND_bytes instead.
uint16_t SIP_random16() {
    GRand* rand = g_rand_new();
    uint8_t b[4];
    for (uint8_t& x : b) x = uint8_t(g_rand_int_range(rand, 1, 255));
    g_rand_free(rand);
    return uint16_t(b[0] << 8 | b[1]);
}

void SIP_hexEncode(const uint8_t* bytes, int count, char* buffer, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    if (!size) return;
    size_t n = 0;
    // Writes whole digit pairs only: with size 6 and three bytes, two pairs fit and the output is
    // 4 digits plus the terminator.
    for (int i = 0; i < count && n + 2 <= size - 1; ++i) {
        buffer[n++] = kDigits[bytes[i] >> 4];
        buffer[n++] = kDigits[bytes[i] & 15];
    }
    buffer[n] = '\0';
}

// A null tag on either side matches anything, while an empty string matches just another empty
// string.
bool SIP_tagMatch(const char* a, const char* b) { return !a || !b || strcmp(a, b) == 0; }

void SipReason_init(SipReason* r) {
    r->kind = SIP_REASON_NONE;
    r->status = 0;
    r->text[0] = '\0';
}

void SipReason_set(SipReason* r, int kind, int status, const char* text) {
    r->kind = kind;
    r->status = status;
    copyText(r->text, sizeof r->text, text);
}

bool SipReason_isSet(const SipReason* r) { return r->kind != SIP_REASON_NONE; }
bool SipReason_isUnset(const SipReason* r) { return r->kind == SIP_REASON_NONE; }

void SipBody_clear(SipBody* b) {
    b->length = 0;
    b->text[0] = b->contentType[0] = b->boundary[0] = '\0';
}

// Copying a body onto itself is skipped, since memcpy must not overlap. from->length has to be in
// range, because it is used here without a check.
void SipBody_copy(SipBody* to, const SipBody* from) {
    if (to == from) return;
    to->length = from->length;
    memcpy(to->text, from->text, size_t(from->length));
    to->text[from->length] = '\0';
    copyText(to->contentType, sizeof to->contentType, from->contentType);
    copyText(to->boundary, sizeof to->boundary, from->boundary);
}

void SipBody_set(SipBody* b, const char* text, int length, const char* contentType, const char* boundary) {
    if (!text) text = "";
    // A length of 0 or less means "measure the text", so passing 0 with a non-empty text stores
    // all of it, up to SIP_BODY_MAX.
    size_t n = length > 0 ? size_t(length) : strlen(text);
    if (n > SIP_BODY_MAX) n = SIP_BODY_MAX;
    memcpy(b->text, text, n);
    b->text[n] = '\0';
    b->length = int32_t(n);
    copyText(b->contentType, sizeof b->contentType, contentType);
    copyText(b->boundary, sizeof b->boundary, boundary);
}

void SipBody_fromMsg(SipBody* b, const SipMsg* msg) {
    SipBody_clear(b);
    if (msg->szContent && msg->iContentLength) {
        size_t n = msg->iContentLength > SIP_BODY_MAX ? SIP_BODY_MAX : msg->iContentLength;
        memcpy(b->text, msg->szContent, n);
        b->text[n] = '\0';
        b->length = int32_t(n);
    }
    const SipHdrSlot* ct = SipMsg_getHeader(msg, SIPHDR_CONTENT_TYPE);
    if (!ct || !(ct->flags & 1)) return;
    copyText(b->contentType, sizeof b->contentType, ct->textParams.text);
    const char* boundary = SipParams_getValue(&ct->textParams.params, &msg->pool, "boundary", SIP_PARAM_MODE_NOCASE);
    if (!boundary) return;
    // The opening quote is skipped before the copy and the closing one removed after it, so "abc"
    // in quotes is stored as abc. A boundary without quotes passes through unchanged.
    if (*boundary == '"') ++boundary;
    copyText(b->boundary, sizeof b->boundary, boundary);
    size_t n = strlen(b->boundary);
    if (n && b->boundary[n - 1] == '"') b->boundary[n - 1] = '\0';
}

SipReferProgress SIP_referNotifyProgress(const SipMsg* notify, SipMsg* scratch) {
    SipReferProgress p{};
    const SipHdrSlot* ct = SipMsg_getHeader(notify, SIPHDR_CONTENT_TYPE);
    if (ct && (ct->flags & 1) && ct->textParams.text && strcmp(ct->textParams.text, "message/sipfrag") == 0 &&
        notify->szContent && notify->iContentLength) {
        const char* body = notify->szContent;
        uint32_t n = 0;
        while (n < notify->iContentLength && body[n] != '\r' && body[n] != '\n') ++n;
        // The start-line decoder wants its line ended.
        char line[512];
        // Room for the line, CR, LF and the terminator: a first line of up to 509 characters is
        // decoded, and a longer one leaves the status at 0.
        if (n + 3 <= sizeof line) {
            memcpy(line, body, n);
            memcpy(line + n, "\r\n", 3);
            SipMsg_init(scratch, false);
            if (SipMsg_decodeStartLine(scratch, line, n + 2) && !SipMsg_isRequest(scratch)) {
                int code = SipMsg_getStatusCode(scratch);
                // These codes are not reported: the status stays 0, so a NOTIFY carrying 488 ends
                // the transfer only if its Subscription-State is terminated.
                if (code != 413 && code != 415 && code != 421 && code != 488 && code != 606) {
                    p.status = code;
                    copyText(p.reason, sizeof p.reason, SipMsg_getReasonPhrase(scratch));
                }
            }
        }
    }
    // Either sign ends the transfer: a terminated subscription or a final status. With an active
    // subscription, 180 gives ended false and 200 gives ended true.
    const SipHdrSlot* ss = SipMsg_getHeader(notify, SIPHDR_SUBSCRIPTION_STATE);
    if (ss && (ss->flags & 1) && ss->textParams.text && strcmp(ss->textParams.text, "terminated") == 0)
        p.ended = true;
    else
        p.ended = p.status >= 200;
    return p;
}

namespace {

// Payload of SIPUA_NotifyRefer_Ind, so its layout is shared with the receiver; the sender clears
// the whole record first, which also zeroes pad.
struct NotifyReferInd {
    int32_t userID;
    int32_t stackID;
    int32_t id3;
    int32_t pad;
    int32_t status;
    char reason[100];
};

}  // namespace

bool SIP_processReferNotify(FsmTask* task, uint32_t destSpec, uint32_t destInd, const SipMsg* notify,
                            const int32_t ids[3], SipMsg* scratch) {
    SipReferProgress p = SIP_referNotifyProgress(notify, scratch);
    if (p.status && task) {
        MsgBuf* buf = fsm_getBuf(task, sizeof(NotifyReferInd));
        if (buf) {
            auto* ind = static_cast<NotifyReferInd*>(fsm_msgData(buf));
            memset(ind, 0, sizeof *ind);
            ind->userID = ids[0];
            ind->stackID = ids[1];
            ind->id3 = ids[2];
            ind->status = p.status;
            copyText(ind->reason, sizeof ind->reason, p.reason);
            // A failed send leaves the buffer with this function, which must return it. The result
            // reports whether the transfer has ended, even when no indication could be sent.
            if (!fsm_sendMsg(task, SIPUA_NotifyRefer_Ind, destSpec, destInd, buf)) fsm_returnMsgBuf(task, buf);
        }
    }
    return p.ended;
}

bool SipRouteSet_fromRecordRoute(SipRouteSet* set, StrPool* pool, const SipMsg* msg) {
    uint32_t n = SipMsg_numHeaders(msg, SIPHDR_RECORD_ROUTE);
    if (n > SIP_MAX_ROUTES) return false;
    bool request = SipMsg_isRequest(msg);
    for (uint32_t i = 0; i < n; ++i) {
        // A request's Record-Route values are taken in order and a response's in reverse, as SIP
        // requires for the called and the calling side. With three values in a response, i = 0
        // reads index 2.
        const SipHdrSlot* rr = SipMsg_getHeaderAt(msg, SIPHDR_RECORD_ROUTE, request ? i : n - 1 - i);
        SipHdr_copyNameAddr(&set->routes[i], pool, &rr->nameAddr, &msg->pool);
    }
    set->count = n;
    return true;
}

// Builds a name-based UUID from SHA-1 over the namespace and the text, so the same text gives the
// same UUID on every start. The text is hashed as written, so a change of letter case or
// separators gives another UUID. out must hold 37 bytes.
bool SIP_makeInstanceUuid(char* out, const char* macText) {
    static const uint8_t kNamespace[16] = {0x03, 0xFB, 0xAC, 0xFC, 0x73, 0x8A, 0xEF, 0x46,
                                           0x91, 0xB1, 0xE5, 0xEB, 0xEE, 0xAB, 0xA4, 0xFE};
    if (!out || !macText) return false;
    size_t n = strlen(macText);
    if (n > 20) return false;
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx, kNamespace, sizeof kNamespace) == 1 && EVP_DigestUpdate(ctx, macText, n) == 1 &&
              EVP_DigestFinal_ex(ctx, digest, &len) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok || len < 16) return false;
    // Sets the version digit to 5 and the variant bits to binary 10, as the UUID format demands;
    // of the 20 digest bytes only the first 16 are used.
    digest[6] = uint8_t((digest[6] & 0x0f) | 0x50);
    digest[8] = uint8_t((digest[8] & 0x3f) | 0x80);
    char hex[33];
    SIP_hexEncode(digest, 16, hex, sizeof hex);
    snprintf(out, 37, "%.8s-%.4s-%.4s-%.4s-%.12s", hex, hex + 8, hex + 12, hex + 16, hex + 20);
    return true;
}

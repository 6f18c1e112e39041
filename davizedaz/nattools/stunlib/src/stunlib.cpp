// The low-level digests keep the codec free of allocations and of the
// per-call provider look-ups of the high-level interface.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "stunlib.h"

#include <arpa/inet.h>
#include <glib.h>
#include <openssl/crypto.h>
#include <openssl/md5.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>

namespace {

// debugWanted asks about this same domain, so the g_log and g_logv calls below must keep using it
// for the test to fit.
const char* const kLogDomain = "SIP";

// Lines for GLib are formatted only while its default writer would show them.
bool debugWanted() { return !g_log_writer_default_would_drop(G_LOG_LEVEL_DEBUG, kLogDomain); }

// Decoder and encoder lines: to the trace file when one is given, else to the
// debug log.
void traceLine(FILE* file, const char* fmt, ...) G_GNUC_PRINTF(2, 3);
void traceLine(FILE* file, const char* fmt, ...)
{
    // Returning here saves the formatting but not the work of building the arguments, so callers
    // with costly ones test trace or debugWanted themselves.
    if (!file && !debugWanted()) return;
    va_list ap;
    va_start(ap, fmt);
    if (file) {
        vfprintf(file, fmt, ap);
        fflush(stderr);
    } else {
        g_logv(kLogDomain, G_LOG_LEVEL_DEBUG, fmt, ap);
    }
    va_end(ap);
}

// Texts of the attribute helpers. They describe what a peer sent, so without
// tracing they stay in the debug log: a peer must not be able to flood the
// console.
void helperLine(FILE* file, const char* fmt, ...) G_GNUC_PRINTF(2, 3);
void helperLine(FILE* file, const char* fmt, ...)
{
    if (!file && !debugWanted()) return;
    va_list ap;
    va_start(ap, fmt);
    if (file) {
        vfprintf(stderr, fmt, ap);
    } else {
        g_logv(kLogDomain, G_LOG_LEVEL_DEBUG, fmt, ap);
    }
    va_end(ap);
}

// Numbers on the wire are big-endian. These helpers go byte by byte, so they work at unaligned
// offsets and on any host, but they check no bounds: the caller must have done so.
inline uint16_t rd16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t rd32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint64_t rd64(const uint8_t* p) { return (uint64_t(rd32(p)) << 32) | rd32(p + 4); }
inline void wr16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void wr32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline void wr64(uint8_t* p, uint64_t v)
{
    wr32(p, uint32_t(v >> 32));
    wr32(p + 4, uint32_t(v));
}

// For example 5 with unit 4 gives (5 + 3) / 4 * 4 = 8, and 8 stays 8. Unit 1 returns the length
// unchanged. The unit must not be zero.
inline size_t roundUp(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }

// Microsoft mode sends these without padding.
size_t padUnit(uint16_t type, bool msft)
{
    // Standard STUN aligns each attribute to four bytes. The decoder and the encoder both ask this
    // function, which keeps their idea of the layout the same.
    if (!msft) return 4;
    switch (type) {
    case STUN_ATTR_Username:
    case STUN_ATTR_ErrorCode:
    case STUN_ATTR_Realm:
    case STUN_ATTR_Nonce:
    case STUN_ATTR_Software:
    case STUN_ATTR_Data:
        return 1;
    case STUN_ATTR_MsftCandidateIdentifier:
        return 4;
    default:
        return 4;
    }
}

// Serves to pick the padding in Microsoft mode, where the decoder takes a type not listed here as
// unpadded. Leaving a padded type out would make the decoder lose its place in such messages.
bool isKnownType(uint16_t t)
{
    switch (t) {
    case STUN_ATTR_MappedAddress: case STUN_ATTR_Username: case STUN_ATTR_MessageIntegrity:
    case STUN_ATTR_ErrorCode: case STUN_ATTR_UnknownAttribute: case STUN_ATTR_ChannelNumber:
    case STUN_ATTR_Lifetime: case STUN_ATTR_AlternateServerMsft: case STUN_ATTR_MsftMagicCookie:
    case STUN_ATTR_Bandwidth: case STUN_ATTR_DestinationAddress: case STUN_ATTR_XorPeerAddress:
    case STUN_ATTR_Data: case STUN_ATTR_Realm: case STUN_ATTR_Nonce: case STUN_ATTR_XorRelayAddress:
    case STUN_ATTR_RequestedAddrFamily: case STUN_ATTR_EvenPort: case STUN_ATTR_RequestedTransport:
    case STUN_ATTR_DontFragment: case STUN_ATTR_XorMappedAddress: case STUN_ATTR_ReservationToken:
    case STUN_ATTR_Priority: case STUN_ATTR_UseCandidate: case STUN_ATTR_MsftVersion:
    case STUN_ATTR_XorMappedAddressOld: case STUN_ATTR_Software: case STUN_ATTR_AlternateServer:
    case STUN_ATTR_FingerPrint: case STUN_ATTR_ICEControlled: case STUN_ATTR_ICEControlling:
    case STUN_ATTR_MsftSequenceNumber: case STUN_ATTR_MsftCandidateIdentifier:
        return true;
    default:
        return false;
    }
}

// ---- HMAC-SHA1 (RFC 2104) over up to three pieces ----

void hmacSha1(const uint8_t* key, size_t keyLen, const uint8_t* p1, size_t n1, const uint8_t* p2, size_t n2,
              uint8_t out[SHA_DIGEST_LENGTH])
{
    // The key block starts as zeros, which is the padding HMAC asks for when a key is shorter than
    // the 64-byte block.
    uint8_t k[SHA_CBLOCK] = {};
    // HMAC replaces a key longer than one block by its SHA-1 digest, which fills the first 20
    // bytes of the block.
    if (keyLen > SHA_CBLOCK) {
        SHA1(key, keyLen, k);
    } else if (keyLen) {
        memcpy(k, key, keyLen);
    }
    uint8_t pad[SHA_CBLOCK];
    SHA_CTX c;
    // The inner hash covers this padded key and then the message pieces in order. Taking two
    // pieces lets stunlib_checkIntegrity hash a changed header followed by the untouched body
    // without copying the message.
    for (size_t i = 0; i < SHA_CBLOCK; ++i) pad[i] = k[i] ^ 0x36;
    SHA1_Init(&c);
    SHA1_Update(&c, pad, sizeof pad);
    if (n1) SHA1_Update(&c, p1, n1);
    if (n2) SHA1_Update(&c, p2, n2);
    uint8_t inner[SHA_DIGEST_LENGTH];
    SHA1_Final(inner, &c);
    // The outer hash runs over the key with the second pad and the inner digest. out is written
    // only by the last step, so it may lie in the same buffer as the message, behind the hashed
    // part.
    for (size_t i = 0; i < SHA_CBLOCK; ++i) pad[i] = k[i] ^ 0x5c;
    SHA1_Init(&c);
    SHA1_Update(&c, pad, sizeof pad);
    SHA1_Update(&c, inner, sizeof inner);
    SHA1_Final(out, &c);
    // Both arrays hold the key or a plain function of it. OPENSSL_cleanse is used because the
    // compiler may drop a memset on memory that is not read again.
    OPENSSL_cleanse(k, sizeof k);
    OPENSSL_cleanse(pad, sizeof pad);
}

// Kernel randomness for a whole block, OpenSSL's generator when getrandom is
// not there.
void fillBlock(uint8_t* out, size_t n)
{
    // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop goes on
    // until the block is full. The fallback fills just the part that is still open.
    size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(out + got, n - got, 0);
        if (r > 0) {
            got += size_t(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (RAND_bytes(out + got, int(n - got)) == 1) return;
        // g_error ends the process. Going on would hand out ids from a block that was not filled.
        g_error("stunlib: no random source for transaction ids");
    }
}

// Transaction ids and channel numbers are drawn many times a second: one
// system call per id costs more than the whole encoding. Each thread keeps a
// block of kernel randomness and hands it out once; used bytes are wiped. A
// fork child starts with a fresh block, so it never repeats its parent's ids.
std::atomic<unsigned> g_forkGeneration{0};
// Runs in the child after fork. It only raises a counter; the child's pool notices the change at
// its next use in fillRandom.
void afterForkInChild() { g_forkGeneration.fetch_add(1, std::memory_order_relaxed); }

struct RandomPool {
    static constexpr size_t kSize = 512;
    uint8_t bytes[kSize];
    // Offset of the next unused byte. Starting at kSize marks the pool as empty, so the first
    // request fills it.
    size_t used = kSize;
    unsigned generation = 0;
    // Wipes what a finished thread had not yet handed out.
    ~RandomPool() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

void fillRandom(uint8_t* out, size_t n)
{
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    // pthread_once makes sure the handler is registered a single time, whichever thread comes
    // first.
    pthread_once(&once, [] { pthread_atfork(nullptr, nullptr, afterForkInChild); });
    thread_local RandomPool pool;
    unsigned generation = g_forkGeneration.load(std::memory_order_relaxed);
    // After a fork the child holds a copy of its parent's pool. The changed generation makes it
    // wipe those bytes and mark the pool empty, so that the loop below fetches new ones.
    if (pool.generation != generation) {
        OPENSSL_cleanse(pool.bytes, sizeof pool.bytes);
        pool.used = RandomPool::kSize;
        pool.generation = generation;
    }
    // A request may span two blocks. With 12-byte ids, 42 of them use 504 of the 512 bytes; the
    // next takes the last 8 and then 4 from a fresh block.
    while (n > 0) {
        if (pool.used == RandomPool::kSize) {
            fillBlock(pool.bytes, RandomPool::kSize);
            pool.used = 0;
        }
        size_t take = std::min(n, RandomPool::kSize - pool.used);
        memcpy(out, pool.bytes + pool.used, take);
        // Wiped as soon as they are handed out, so the pool keeps no copy of ids already in use.
        memset(pool.bytes + pool.used, 0, take);
        pool.used += take;
        out += take;
        n -= take;
    }
}

// ---- decoding ----

bool decodeAddress(const uint8_t* v, size_t len, StunIPAddress* out, bool xorred, const StunMsgHdr& hdr,
                   FILE* trace)
{
    // The value is a reserved byte, the family, a two-byte port and then the address. Four bytes
    // are needed to read the family and port; the full length, 8 or 20, is checked once the family
    // is known.
    if (len < 4) {
        helperLine(trace, "Decode IP: attribute too short (%d)\n", int(len));
        return false;
    }
    uint8_t family = v[1];
    uint16_t port = rd16(v + 2);
    if (family == STUN_ADDR_IPv4Family) {
        if (len < 8) {
            helperLine(trace, "Decode IP: attribute too short (%d)\n", int(len));
            return false;
        }
        uint32_t a = rd32(v + 4);
        if (xorred) {
            // The port is masked with the upper half of the cookie, 0x2112. Port 3478 is 0x0D96
            // and travels as 0x2C84; the same XOR turns it back.
            port ^= uint16_t(STUN_MAGIC_COOKIE >> 16);
            a ^= STUN_MAGIC_COOKIE;
        }
        out->familyType = family;
        out->port = port;
        // Stored in host order, unlike the IPv6 bytes, which stay in wire order.
        out->addr.v4Addr = a;
        return true;
    }
    if (family == STUN_ADDR_IPv6Family) {
        if (len < 20) {
            helperLine(trace, "Decode IP: attribute too short (%d)\n", int(len));
            return false;
        }
        out->familyType = family;
        memcpy(out->addr.v6Addr, v + 4, 16);
        if (xorred) {
            port ^= uint16_t(STUN_MAGIC_COOKIE >> 16);
            uint8_t mask[16];
            // The IPv6 mask is the cookie followed by the 12-byte transaction id. The message
            // header must therefore be parsed before any address attribute.
            wr32(mask, STUN_MAGIC_COOKIE);
            memcpy(mask + 4, hdr.id.octet, 12);
            for (int i = 0; i < 16; ++i) out->addr.v6Addr[i] ^= mask[i];
        }
        out->port = port;
        return true;
    }
    helperLine(trace, "Decode IP: Got unfamiliar IP family type: %02x\n", family);
    return false;
}

// Keeps at most STUN_MAX_STRING bytes and adds no closing NUL, so readers must go by sizeValue.
void decodeString(const uint8_t* v, size_t len, StunAtrString* s)
{
    size_t keep = len < STUN_MAX_STRING ? len : STUN_MAX_STRING;
    memcpy(s->value, v, keep);
    s->sizeValue = uint16_t(keep);
}

// Checks a minimum: longer values pass, and the bytes beyond what the caller reads are skipped
// with the attribute.
bool need(size_t len, size_t want, uint16_t type, FILE* trace)
{
    if (len >= want) return true;
    helperLine(trace, "stunDecodeAttribute 0x%04x: failed atrLen %d, needs %d\n", type, int(len), int(want));
    return false;
}

// ---- encoding ----

struct Writer {
    // Appends attributes behind the space for the header. The invariant is pos <= cap, which keeps
    // the subtraction in room from wrapping. The put methods and fill check nothing, so a
    // successful head must come before them.
    uint8_t* buf;
    size_t cap;
    size_t pos;

    bool room(size_t n) const { return n <= cap - pos; }
    void put16(uint16_t v) { wr16(buf + pos, v), pos += 2; }
    void put32(uint32_t v) { wr32(buf + pos, v), pos += 4; }
    void put64(uint64_t v) { wr64(buf + pos, v), pos += 8; }
    void put8(uint8_t v) { buf[pos++] = v; }
    void putBytes(const void* p, size_t n)
    {
        if (n) memcpy(buf + pos, p, n);
        pos += n;
    }
    void fill(uint8_t c, size_t n)
    {
        memset(buf + pos, c, n);
        pos += n;
    }
    // Reserves the whole attribute in one test: four bytes of head plus the padded value. After
    // success the caller must write exactly paddedLen bytes; fewer would make the next attribute
    // start too early. The length field holds valueLen, without the padding.
    bool head(uint16_t type, size_t valueLen, size_t paddedLen)
    {
        if (valueLen > 0xFFFF || !room(4 + paddedLen)) return false;
        put16(type);
        put16(uint16_t(valueLen));
        return true;
    }
};

// Five characters with unit 4 give a length field of 5 and 8 bytes of value, the last three being
// padChar. With unit 1 there is no padding.
bool encodeString(Writer& w, uint16_t type, const StunAtrString& s, size_t unit, uint8_t padChar)
{
    size_t len = s.sizeValue > STUN_MAX_STRING ? STUN_MAX_STRING : s.sizeValue;
    size_t padded = roundUp(len, unit);
    if (!w.head(type, len, padded)) return false;
    w.putBytes(s.value, len);
    w.fill(padChar, padded - len);
    return true;
}

// The mirror of decodeAddress: port and IPv4 address come in host order and, when xorred, get the
// same masks. A family other than the two known ones fails, and with it the whole encoding.
bool encodeAddress(Writer& w, uint16_t type, const StunIPAddress& a, bool xorred, const StunMsgId& id, FILE* trace)
{
    uint16_t port = a.port;
    if (xorred) port ^= uint16_t(STUN_MAGIC_COOKIE >> 16);
    if (a.familyType == STUN_ADDR_IPv4Family) {
        if (!w.head(type, 8, 8)) return false;
        w.put8(0);
        w.put8(STUN_ADDR_IPv4Family);
        w.put16(port);
        w.put32(xorred ? a.addr.v4Addr ^ STUN_MAGIC_COOKIE : a.addr.v4Addr);
        return true;
    }
    if (a.familyType == STUN_ADDR_IPv6Family) {
        if (!w.head(type, 20, 20)) return false;
        w.put8(0);
        w.put8(STUN_ADDR_IPv6Family);
        w.put16(port);
        // Masked in a local copy, so the caller's record keeps the plain address.
        uint8_t bytes[16];
        memcpy(bytes, a.addr.v6Addr, 16);
        if (xorred) {
            uint8_t mask[16];
            wr32(mask, STUN_MAGIC_COOKIE);
            memcpy(mask + 4, id.octet, 12);
            for (int i = 0; i < 16; ++i) bytes[i] ^= mask[i];
        }
        w.putBytes(bytes, 16);
        return true;
    }
    helperLine(trace, "unknown IP family type (%02x) to encode!\n", a.familyType);
    return false;
}

bool encodeValue32(Writer& w, uint16_t type, uint32_t v)
{
    if (!w.head(type, 4, 4)) return false;
    w.put32(v);
    return true;
}

bool encodeValue64(Writer& w, uint16_t type, uint64_t v)
{
    if (!w.head(type, 8, 8)) return false;
    w.put64(v);
    return true;
}

// The attribute's presence is the whole message, so it has a head and a length of zero.
bool encodeFlag(Writer& w, uint16_t type) { return w.head(type, 0, 0); }

bool encodeError(Writer& w, const StunAtrError& e, bool msft)
{
    // A 10-character reason is padded to 12, and with the reserved, class and number bytes the
    // length field says 16. In Microsoft mode nothing is padded and it says 14.
    size_t len = e.sizeReason > STUN_MAX_STRING ? STUN_MAX_STRING : e.sizeReason;
    size_t padded = roundUp(len, padUnit(STUN_ATTR_ErrorCode, msft));
    // The length counts the padding too; peers read the reason with it.
    if (!w.head(STUN_ATTR_ErrorCode, padded + 4, padded + 4)) return false;
    w.put16(0);
    w.put8(e.errorClass & 0x07);
    w.put8(e.number);
    w.putBytes(e.reason, len);
    w.fill(e.padChar, padded - len);
    return true;
}

bool encodeUnknown(Writer& w, const StunAtrUnknown& u)
{
    // Each type takes two bytes, so an odd count needs one more 16-bit zero to reach the four-byte
    // boundary. Three types give a length of 6 and a padded size of 8.
    size_t n = u.numAttributes > STUN_MAX_UNKNOWN_ATTRIBUTES ? STUN_MAX_UNKNOWN_ATTRIBUTES : u.numAttributes;
    size_t padded = roundUp(n * 2, 4);
    if (!w.head(STUN_ATTR_UnknownAttribute, n * 2, padded)) return false;
    for (size_t i = 0; i < n; ++i) w.put16(u.attrType[i]);
    if (n % 2) w.put16(0);
    return true;
}

std::string formatAddress(const char* name, const StunIPAddress& a)
{
    char line[256];
    if (a.familyType == STUN_ADDR_IPv4Family) {
        uint32_t v = a.addr.v4Addr;
        snprintf(line, sizeof line, "%s \t= {%d.%d.%d.%d:%d}\n", name, int(v >> 24), int((v >> 16) & 0xFF),
                 int((v >> 8) & 0xFF), int(v & 0xFF), a.port);
    } else if (a.familyType == STUN_ADDR_IPv6Family) {
        const uint8_t* b = a.addr.v6Addr;
        snprintf(line, sizeof line,
                 "  %s \t= { %02x%02x : %02x%02x : %02x%02x : %02x%02x : %02x%02x : %02x%02x : %02x%02x : %02x%02x - "
                 "%d}\n",
                 name, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                 b[15], a.port);
    } else {
        snprintf(line, sizeof line, "  %s \t [Illegal IP family type: %02x]\n", name, a.familyType);
    }
    return line;
}

// Built from pointer and length, because the stored value has no closing NUL.
std::string formatString(const char* name, const StunAtrString& s)
{
    std::string v(s.value, s.sizeValue > STUN_MAX_STRING ? STUN_MAX_STRING : s.sizeValue);
    return std::string("  ") + name + " \t= \"" + v + "\"\n";
}

} // namespace

// ---------------------------------------------------------------------------

bool stunlib_DecodeMessage(const uint8_t* buf, size_t bufLen, StunMsg* msg, StunAtrUnknownList* unknowns,
                           FILE* trace, bool msftMode)
{
    if (!buf || !msg) {
        if (trace) fprintf(stderr, "No buffer or no message recieved\n");
        return false;
    }
    // Clears every has flag, so after decoding a set flag means that the attribute was in this
    // message. On failure the record may be partly filled and should not be used.
    memset(msg, 0, sizeof(*msg));
    if (unknowns) unknowns->numAttributes = 0;
    if (trace) {
        traceLine(trace, "STUN_parse, buffer to parse: \n");
        stunlib_printBuffer(trace, buf, bufLen, "STUN");
    }
    if (bufLen < STUN_HEADER_SIZE) {
        traceLine(trace, "stunlib_DecodeMessage: Failed to decode message header! (%d, %p)\n", int(bufLen),
                  static_cast<const void*>(buf));
        return false;
    }
    StunMsgHdr& hdr = msg->msgHdr;
    hdr.msgType = rd16(buf);
    hdr.msgLength = rd16(buf + 2);
    hdr.cookie = rd32(buf + 4);
    memcpy(hdr.id.octet, buf + 8, STUN_MSG_ID_SIZE);
    // bufLen is at least the header size here, so the subtraction cannot wrap. Bytes behind the
    // announced length are allowed and ignored.
    if (hdr.msgLength > bufLen - STUN_HEADER_SIZE) {
        traceLine(trace, "stunlib_DecodeMessage: Failed to decode message header! (%d, %p)\n", int(bufLen),
                  static_cast<const void*>(buf));
        return false;
    }
    if (trace) {
        traceLine(trace, "After parsed header:\n");
        // No attribute is parsed yet and all flags are clear, so this prints the header alone.
        stunlib_printMsg(trace, msg);
    }
    const size_t end = STUN_HEADER_SIZE + size_t(hdr.msgLength);
    size_t pos = STUN_HEADER_SIZE;
    // Each turn moves pos by at least the four bytes of the attribute head, so the loop ends even
    // when the values are empty.
    while (pos < end) {
        if (end - pos < 4) {
            traceLine(trace, "stunlib_DecodeMessage: Failed to parse Attribute head (%d)\n", int(end - pos));
            return false;
        }
        if (trace) traceLine(trace, "Parsing attribute head with restlen=%d at %p\n", int(end - pos),
                             static_cast<const void*>(buf + pos));
        const uint16_t type = rd16(buf + pos);
        const size_t len = rd16(buf + pos + 2);
        if (trace) traceLine(trace, "Attribute Header parsed: type == %d, length == %d\n", type, int(len));
        const size_t vpos = pos + 4;
        // A wrong unit would shift every later attribute. In standard mode this is 4 for all
        // types; in Microsoft mode a type that is not known counts as unpadded.
        const size_t unit = isKnownType(type) ? padUnit(type, msftMode) : (msftMode ? 1 : 4);
        const size_t padded = roundUp(len, unit);
        // The padded length is compared with what is left, so every value byte, and the padding
        // too, lies inside the message. The cases below need to check only their own minimum.
        if (padded > end - vpos) {
            traceLine(trace, "<stunmsg> Message length or attribute length error.\n");
            return false;
        }
        const uint8_t* v = buf + vpos;
        bool ok = true;
        switch (type) {
        case STUN_ATTR_MappedAddress:
            // In Microsoft mode this type carries the relay address, masked, and so it lands in
            // xorRelayAddress.
            if (msftMode) ok = (msg->hasXorRelayAddress = decodeAddress(v, len, &msg->xorRelayAddress, true, hdr, trace));
            else ok = (msg->hasMappedAddress = decodeAddress(v, len, &msg->mappedAddress, false, hdr, trace));
            break;
        case STUN_ATTR_XorRelayAddress:
            ok = (msg->hasXorRelayAddress = decodeAddress(v, len, &msg->xorRelayAddress, true, hdr, trace));
            break;
        case STUN_ATTR_XorMappedAddress:
        case STUN_ATTR_XorMappedAddressOld:
            ok = (msg->hasXorMappedAddress = decodeAddress(v, len, &msg->xorMappedAddress, true, hdr, trace));
            break;
        case STUN_ATTR_XorPeerAddress:
        case STUN_ATTR_DestinationAddress: {
            // Both types fill the same list. Only the peer address of standard mode is masked; the
            // destination address, and either type in Microsoft mode, is read as it stands.
            bool xorred = type == STUN_ATTR_XorPeerAddress && !msftMode;
            StunIPAddress a;
            ok = decodeAddress(v, len, &a, xorred, hdr, trace);
            // Entries beyond the table are still checked for their form but then dropped, without
            // failing the message.
            if (ok && msg->xorPeerAddrEntries < STUN_MAX_PEER_ADDR) {
                msg->xorPeerAddress[msg->xorPeerAddrEntries++] = a;
                msg->hasXorPeerAddress = true;
            }
            break;
        }
        case STUN_ATTR_AlternateServerMsft:
        case STUN_ATTR_AlternateServer:
            ok = (msg->hasAlternateServer = decodeAddress(v, len, &msg->alternateServer, false, hdr, trace));
            break;
        case STUN_ATTR_Username:
            decodeString(v, len, &msg->username);
            msg->hasUsername = true;
            break;
        case STUN_ATTR_Realm:
            decodeString(v, len, &msg->realm);
            msg->hasRealm = true;
            break;
        case STUN_ATTR_Nonce:
            decodeString(v, len, &msg->nonce);
            msg->hasNonce = true;
            break;
        case STUN_ATTR_Software:
            decodeString(v, len, &msg->softwareName);
            msg->hasSoftware = true;
            break;
        case STUN_ATTR_MsftCandidateIdentifier:
            decodeString(v, len, &msg->msftCandidateIdentifier);
            msg->hasMsftCandidateIdentifier = true;
            break;
        case STUN_ATTR_MessageIntegrity:
            // The offset of the attribute head is kept because stunlib_checkIntegrity hashes
            // exactly the bytes before it. It is stored in 16 bits, so a position beyond 0xFFFF is
            // refused. The hash itself is not checked here, as the decoder has no key.
            if ((ok = need(len, STUN_SHA1_SIZE, type, trace) && pos <= 0xFFFF)) {
                msg->integrity.offset = uint16_t(pos);
                memcpy(msg->integrity.hash, v, STUN_SHA1_SIZE);
                msg->hasMessageIntegrity = true;
            }
            break;
        case STUN_ATTR_ErrorCode:
            if (len < 4) {
                helperLine(trace, "stunDecodeErrorAtr: failed nBufLen %d atrLen %d\n", int(end - vpos), int(len));
                ok = false;
                break;
            }
            msg->errorCode.reserved = rd16(v);
            // The class is the low 3 bits; the rest of the byte is reserved.
            msg->errorCode.errorClass = v[2] & 0x07;
            msg->errorCode.number = v[3];
            {
                // What follows the four fixed bytes is the reason text, cut to the size of the
                // record.
                size_t keep = len - 4 < STUN_MAX_STRING ? len - 4 : STUN_MAX_STRING;
                memcpy(msg->errorCode.reason, v + 4, keep);
                msg->errorCode.sizeReason = uint16_t(keep);
            }
            msg->hasErrorCode = true;
            break;
        case STUN_ATTR_UnknownAttribute: {
            // Two bytes per type; an odd last byte is ignored, and so are types beyond the table.
            size_t n = len / 2;
            if (n > STUN_MAX_UNKNOWN_ATTRIBUTES) n = STUN_MAX_UNKNOWN_ATTRIBUTES;
            for (size_t i = 0; i < n; ++i) msg->unknownAttributes.attrType[i] = rd16(v + 2 * i);
            msg->unknownAttributes.numAttributes = uint16_t(n);
            msg->hasUnknownAttributes = true;
            break;
        }
        case STUN_ATTR_ChannelNumber:
            if ((ok = need(len, 4, type, trace))) {
                msg->channelNumber.channelNumber = rd16(v);
                msg->channelNumber.rffu = rd16(v + 2);
                msg->hasChannelNumber = true;
            }
            break;
        case STUN_ATTR_Lifetime:
            if ((ok = need(len, 4, type, trace))) msg->lifetime.value = rd32(v), msg->hasLifetime = true;
            break;
        case STUN_ATTR_Bandwidth:
            if ((ok = need(len, 4, type, trace))) msg->bandwidth.value = rd32(v), msg->hasBandwidth = true;
            break;
        case STUN_ATTR_Priority:
            if ((ok = need(len, 4, type, trace))) msg->priority.value = rd32(v), msg->hasPriority = true;
            break;
        case STUN_ATTR_MsftMagicCookie:
            if (len != 4) {
                helperLine(trace, "stunDecodeMagicCookieAtr() failed len %d, should be 4\n", int(len));
                ok = false;
                break;
            }
            msg->msftMagicCookie.value = rd32(v);
            msg->hasMsftMagicCookie = true;
            break;
        case STUN_ATTR_Data:
            msg->data.dataLen = uint32_t(len);
            msg->data.offset = uint32_t(vpos);
            // Points into the caller's buffer and copies nothing, so buf must outlive any use of
            // msg->data.
            msg->data.pData = v;
            msg->hasData = true;
            break;
        case STUN_ATTR_RequestedAddrFamily:
            if ((ok = need(len, 4, type, trace))) {
                msg->requestedAddrFamily.family = v[0];
                memcpy(msg->requestedAddrFamily.rffu, v + 1, 3);
                msg->hasRequestedAddrFamily = true;
            }
            break;
        case STUN_ATTR_EvenPort:
            if ((ok = need(len, 1, type, trace))) {
                msg->evenPort.evenPort = v[0];
                // The wire value is one byte; the padding behind it is ours to read.
                for (size_t i = 1; i < 4 && i < padded; ++i) msg->evenPort.pad[i - 1] = v[i];
                msg->hasEvenPort = true;
            }
            break;
        case STUN_ATTR_RequestedTransport:
            if ((ok = need(len, 4, type, trace))) {
                msg->requestedTransport.protocol = v[0];
                memcpy(msg->requestedTransport.rffu, v + 1, 3);
                msg->hasRequestedTransport = true;
            }
            break;
        case STUN_ATTR_DontFragment:
            msg->hasDontFragment = true;
            break;
        case STUN_ATTR_UseCandidate:
            msg->hasUseCandidate = true;
            break;
        case STUN_ATTR_ReservationToken:
            if ((ok = need(len, 8, type, trace))) msg->reservationToken.value = rd64(v), msg->hasReservationToken = true;
            break;
        case STUN_ATTR_ICEControlled:
            if ((ok = need(len, 8, type, trace))) msg->controlled.value = rd64(v), msg->hasControlled = true;
            break;
        case STUN_ATTR_ICEControlling:
            if ((ok = need(len, 8, type, trace))) msg->controlling.value = rd64(v), msg->hasControlling = true;
            break;
        case STUN_ATTR_MsftVersion:
            if ((ok = need(len, 4, type, trace))) msg->msftVersion.value = rd32(v), msg->hasMsftVersion = true;
            break;
        case STUN_ATTR_MsftSequenceNumber:
            // A connection id followed by the sequence number at offset 20, so
            // STUN_MSFT_CONNECTION_ID_SIZE must be 20 for the two to meet.
            if ((ok = need(len, 24, type, trace))) {
                memcpy(msg->msftSeqNum.connectionId, v, STUN_MSFT_CONNECTION_ID_SIZE);
                msg->msftSeqNum.sequenceNum = rd32(v + 20);
                msg->hasMsftSeqNum = true;
            }
            break;
        case STUN_ATTR_FingerPrint:
            if (len != 4) {
                helperLine(trace, "stunDecodeFingerprint: failed atrLen %d, should be 4\n", int(len));
                ok = false;
                break;
            }
            // A wrong CRC is only logged and decoding goes on. Callers who want to refuse such a
            // message must check it themselves, as stunclient.cpp does for responses.
            if (!stunlib_checkFingerprint(buf, vpos)) traceLine(trace, "stunlib_DecodeMessage: --Fingerprint CRC error");
            break;
        default:
            // Types below 0x8000 are those a receiver must understand, so they are listed for the
            // caller to report. Unknown types from 0x8000 up are optional and are skipped without
            // a note.
            if (type < 0x8000 && unknowns && unknowns->numAttributes < STUN_MAX_UNKNOWN_ATTRIBUTES)
                unknowns->attrType[unknowns->numAttributes++] = type;
            break;
        }
        if (!ok) return false;
        // Steps over the padded size, not the length field, since the next head starts after the
        // padding.
        pos = vpos + padded;
    }
    if (trace) {
        traceLine(trace, "STUN_parse, message parsed: \n");
        stunlib_printMsg(trace, msg);
        if (unknowns && unknowns->numAttributes) {
            traceLine(trace, "STUN_parse, Unknown attributes encountered\n");
            std::string line = "  unknownAttribute = [" + std::to_string(unknowns->numAttributes) + "]{";
            for (int i = 0; i < unknowns->numAttributes; ++i) {
                char item[16];
                snprintf(item, sizeof item, "%c%04x ", i ? ',' : ' ', unknowns->attrType[i]);
                line += item;
            }
            traceLine(trace, "%s\n", line.c_str());
        }
    }
    return true;
}

// Writes the attributes whose has flags are set in a fixed order, then signs them, then adds the
// CRC. It returns the total size including the header, or 0 on failure, when the buffer may be
// partly written. msg is changed as well: it receives the length, the cookie and, with a key, the
// integrity fields.
uint32_t stunlib_encodeMessage(StunMsg* msg, uint8_t* buf, uint32_t bufLen, const uint8_t* key, uint32_t keyLen,
                               FILE* trace, bool msftMode)
{
    if (!msg || !buf || bufLen < STUN_HEADER_SIZE) {
        traceLine(trace, "invalid arguments (%p, %p, %d)\n", static_cast<void*>(msg), static_cast<void*>(buf),
                  int(bufLen));
        return 0;
    }
    // The capacity is held to 65535 bytes behind the header, because the length field has 16 bits.
    // Writing starts after the header, which is filled in once the length is known.
    Writer w{buf, bufLen < STUN_HEADER_SIZE + 0xFFFFu ? size_t(bufLen) : size_t(STUN_HEADER_SIZE + 0xFFFFu),
             STUN_HEADER_SIZE};
    const StunMsgId& id = msg->msgHdr.id;
// Runs the encoder only when the attribute is present, and leaves the whole function with 0 if it
// fails. The text is used as a format string, so it must not hold a percent sign.
#define STUN_ENCODE(cond, expr, text)   \
    if ((cond) && !(expr)) {            \
        traceLine(trace, text);         \
        return 0;                       \
    }
    if (msftMode) {
        // Must stay the first attribute: stunlib_isStunMsg looks for this cookie at offset 24,
        // right behind the 20-byte header and the four-byte attribute head.
        STUN_ENCODE(msg->hasMsftMagicCookie, encodeValue32(w, STUN_ATTR_MsftMagicCookie, STUN_MSFT_MAGIC_COOKIE),
                    "Invalid MagicCookie attribute\n");
        STUN_ENCODE(msg->hasMsftVersion, encodeValue32(w, STUN_ATTR_MsftVersion, msg->msftVersion.value),
                    "Invalid STUN_ATTR_MS2_MsVersion\n");
    }
    STUN_ENCODE(msg->hasSoftware,
                encodeString(w, STUN_ATTR_Software, msg->softwareName, padUnit(STUN_ATTR_Software, msftMode),
                             msg->softwareName.padChar),
                "Invalid Software (Name)\n");
    STUN_ENCODE(msg->hasPriority, encodeValue32(w, STUN_ATTR_Priority, msg->priority.value),
                "Invalid Priority attribute\n");
    STUN_ENCODE(msg->hasControlled, encodeValue64(w, STUN_ATTR_ICEControlled, msg->controlled.value),
                "Invalid ICEControlled\n");
    STUN_ENCODE(msg->hasUsername,
                encodeString(w, STUN_ATTR_Username, msg->username, padUnit(STUN_ATTR_Username, msftMode),
                             msg->username.padChar),
                "Invalid Username\n");
    STUN_ENCODE(msg->hasNonce,
                encodeString(w, STUN_ATTR_Nonce, msg->nonce, padUnit(STUN_ATTR_Nonce, msftMode), msg->nonce.padChar),
                "Invalid Nonce attribute\n");
    STUN_ENCODE(msg->hasRealm,
                encodeString(w, STUN_ATTR_Realm, msg->realm, padUnit(STUN_ATTR_Realm, msftMode), msg->realm.padChar),
                "Invalid Realm attribute\n");
    STUN_ENCODE(msg->hasLifetime, encodeValue32(w, STUN_ATTR_Lifetime, msg->lifetime.value),
                "Invalid Lifetime attribute\n");
    if (msftMode) {
        STUN_ENCODE(msg->hasBandwidth, encodeValue32(w, STUN_ATTR_Bandwidth, msg->bandwidth.value),
                    "Invalid Bandwidth attribute\n");
        STUN_ENCODE(msg->hasDestinationAddress,
                    encodeAddress(w, STUN_ATTR_DestinationAddress, msg->destinationAddress, false, id, trace),
                    "Invalid Destination Address\n");
    }
    if (msg->hasRequestedTransport) {
        if (!w.head(STUN_ATTR_RequestedTransport, 4, 4)) {
            traceLine(trace, "Invalid RequestedTransport attribute\n");
            return 0;
        }
        w.put8(msg->requestedTransport.protocol);
        w.fill(0, 3);
    }
    if (msg->hasRequestedAddrFamily) {
        if (!w.head(STUN_ATTR_RequestedAddrFamily, 4, 4)) {
            traceLine(trace, "Invalid RequestedAddressFamily attribute\n");
            return 0;
        }
        w.put8(msg->requestedAddrFamily.family);
        w.fill(0, 3);
    }
    STUN_ENCODE(msg->hasControlling, encodeValue64(w, STUN_ATTR_ICEControlling, msg->controlling.value),
                "Invalid IceControlling\n");
    STUN_ENCODE(msg->hasMappedAddress, encodeAddress(w, STUN_ATTR_MappedAddress, msg->mappedAddress, false, id, trace),
                "mappedAddress failed \n");
    STUN_ENCODE(msg->hasErrorCode, encodeError(w, msg->errorCode, msftMode), "Invalid Error attribute\n");
    STUN_ENCODE(msg->hasUnknownAttributes, encodeUnknown(w, msg->unknownAttributes), "Invalid unknown attribute\n");
    STUN_ENCODE(msg->hasXorMappedAddress,
                encodeAddress(w, STUN_ATTR_XorMappedAddress, msg->xorMappedAddress, true, id, trace),
                "Invalid xorMappedAddress\n");
    if (msg->hasChannelNumber) {
        if (!w.head(STUN_ATTR_ChannelNumber, 4, 4)) {
            traceLine(trace, "Invalid ChannelNumber attribute\n");
            return 0;
        }
        w.put16(msg->channelNumber.channelNumber);
        w.put16(0);
    }
    STUN_ENCODE(msg->hasAlternateServer,
                encodeAddress(w, STUN_ATTR_AlternateServer, msg->alternateServer, false, id, trace),
                "Invalid Alternate Server\n");
    if (msg->hasXorPeerAddress) {
        // Held to the table size, so a count set too high by the caller cannot lead to reading
        // past the array.
        uint32_t n = msg->xorPeerAddrEntries < STUN_MAX_PEER_ADDR ? msg->xorPeerAddrEntries : STUN_MAX_PEER_ADDR;
        for (uint32_t i = 0; i < n; ++i) {
            if (!encodeAddress(w, STUN_ATTR_XorPeerAddress, msg->xorPeerAddress[i], !msftMode, id, trace)) {
                traceLine(trace, "Invalid Peer Address entry  %d\n", int(i));
                return 0;
            }
        }
    }
    STUN_ENCODE(msg->hasXorRelayAddress,
                encodeAddress(w, STUN_ATTR_XorRelayAddress, msg->xorRelayAddress, true, id, trace),
                "xorRelayAddress failed \n");
    STUN_ENCODE(msg->hasUseCandidate, encodeFlag(w, STUN_ATTR_UseCandidate), "Invalid UseCandidate\n");
    STUN_ENCODE(msg->hasDontFragment, encodeFlag(w, STUN_ATTR_DontFragment), "Invalid DontFragment\n");
    if (msg->hasEvenPort) {
        // The value is one byte and the length field says 1, but four are reserved, so the three
        // pad bytes must follow.
        if (!w.head(STUN_ATTR_EvenPort, 1, 4)) {
            traceLine(trace, "Invalid EvenPort attribute\n");
            return 0;
        }
        w.put8(msg->evenPort.evenPort);
        w.putBytes(msg->evenPort.pad, 3);
    }
    STUN_ENCODE(msg->hasReservationToken,
                encodeValue64(w, STUN_ATTR_ReservationToken, msg->reservationToken.value),
                "Invalid Reservation Token attribute\n");
    if (msftMode) {
        if (msg->hasMsftSeqNum) {
            if (!w.head(STUN_ATTR_MsftSequenceNumber, 24, 24)) {
                traceLine(trace, "Invalid Sequence attribute\n");
                return 0;
            }
            w.putBytes(msg->msftSeqNum.connectionId, STUN_MSFT_CONNECTION_ID_SIZE);
            w.put32(msg->msftSeqNum.sequenceNum);
        }
        if (msg->hasMsftServiceQuality) {
            if (!w.head(STUN_ATTR_MsftServiceQuality, 4, 4)) {
                traceLine(trace, "Invalid ServiceQuality attribute\n");
                return 0;
            }
            w.put16(msg->msftServiceQuality.streamType);
            w.put16(msg->msftServiceQuality.serviceQuality);
        }
        STUN_ENCODE(msg->hasMsftCandidateIdentifier,
                    encodeString(w, STUN_ATTR_MsftCandidateIdentifier, msg->msftCandidateIdentifier, 4, 0),
                    "Invalid CandidateIdentifier attribute\n");
    }
    if (msg->hasData) {
        size_t len = msg->data.dataLen;
        size_t padded = roundUp(len, padUnit(STUN_ATTR_Data, msftMode));
        // A length without a pointer is refused before anything is copied. Zero-length data needs
        // no pointer.
        if ((len && !msg->data.pData) || !w.head(STUN_ATTR_Data, len, padded)) {
            if (trace) fprintf(stderr, "<stunEncodeDataAtr> Unable to encode data attr!!\n");
            traceLine(trace, "Invalid Data attribute\n");
            return 0;
        }
        w.putBytes(msg->data.pData, len);
        w.fill(0xFF, padded - len);
    }
    size_t integrityPos = 0;
    // A null key means a message without MESSAGE-INTEGRITY. The attribute comes after all those
    // above because the hash covers only what stands before it.
    if (key) {
        if (!w.head(STUN_ATTR_MessageIntegrity, STUN_SHA1_SIZE, STUN_SHA1_SIZE)) {
            traceLine(trace, "Faild to encode integrity!\n");
            return 0;
        }
        // head has already moved past the four bytes of type and length, so this steps back to the
        // start of the attribute. The zeros hold the place of the hash until the header is
        // complete.
        integrityPos = w.pos - 4;
        w.fill(0, STUN_SHA1_SIZE);
    }
#undef STUN_ENCODE
    // The hash covers the header too, so the length must be final for this stage: it counts
    // MESSAGE-INTEGRITY but not the FINGERPRINT. With 40 bytes of attributes, integrityPos is 60,
    // pos is 84 and the length is 64.
    msg->msgHdr.msgLength = uint16_t(w.pos - STUN_HEADER_SIZE);
    msg->msgHdr.cookie = STUN_MAGIC_COOKIE;
    wr16(buf, msg->msgHdr.msgType);
    wr16(buf + 2, msg->msgHdr.msgLength);
    wr32(buf + 4, STUN_MAGIC_COOKIE);
    memcpy(buf + 8, id.octet, STUN_MSG_ID_SIZE);
    if (key) {
        // Hashes everything before the attribute, 60 bytes in the example above, and puts the
        // digest right behind the attribute's four-byte head.
        hmacSha1(key, keyLen, buf, integrityPos, nullptr, 0, buf + integrityPos + 4);
        msg->hasMessageIntegrity = true;
        msg->integrity.offset = uint16_t(integrityPos);
        memcpy(msg->integrity.hash, buf + integrityPos + 4, STUN_SHA1_SIZE);
    }
    const uint16_t type = msg->msgHdr.msgType;
    // Microsoft mode and the Send and Data indications go out without a FINGERPRINT.
    if (!msftMode && type != STUN_MSG_SendIndicationMsg && type != STUN_MSG_DataIndicationMsg) {
        if (!w.room(8) || w.pos + 8 - STUN_HEADER_SIZE > 0xFFFF) {
            traceLine(trace, "Faild to add CRC Fingerprint\n");
            return 0;
        }
        // The CRC covers a header that already counts the FINGERPRINT, so the length grows by 8
        // first. In the example it becomes 72, the CRC runs over the first 84 bytes, and the
        // message is 92 bytes long. The integrity hash, made with 64, is not redone.
        msg->msgHdr.msgLength = uint16_t(msg->msgHdr.msgLength + 8);
        wr16(buf + 2, msg->msgHdr.msgLength);
        uint32_t crc = stunlib_calculateFingerprint(buf, w.pos);
        w.put16(STUN_ATTR_FingerPrint);
        w.put16(4);
        w.put32(crc);
    }
    if (trace) stunlib_printMsg(trace, msg);
    return uint32_t(msg->msgHdr.msgLength) + STUN_HEADER_SIZE;
}

// Recomputes the hash and compares it with the one the decoder stored. msg must have been decoded
// from this same buf, because its offset tells which bytes to hash.
bool stunlib_checkIntegrity(const uint8_t* buf, size_t bufLen, const StunMsg* msg, const uint8_t* key,
                            uint32_t keyLen)
{
    if (!buf || !msg) return false;
    if (!msg->hasMessageIntegrity) {
        if (debugWanted()) g_log(kLogDomain, G_LOG_LEVEL_DEBUG, "<stunmsg> Missing integrity attribute\n");
        return false;
    }
    size_t off = msg->integrity.offset;
    // Keeps the attribute inside the buffer, and keeps the subtraction of the header size below
    // from wrapping.
    if (off < STUN_HEADER_SIZE || off + 4 + STUN_SHA1_SIZE > bufLen) return false;
    uint8_t hdr[STUN_HEADER_SIZE];
    memcpy(hdr, buf, STUN_HEADER_SIZE);
    // The sender hashed the header with a length that ends at MESSAGE-INTEGRITY, before any
    // FINGERPRINT was counted. That value is put into a copy, so buf stays unchanged. For an
    // offset of 60 it is 60 + 4 + 20 - 20 = 64, the same as in the encoder.
    wr16(hdr + 2, uint16_t(off + 4 + STUN_SHA1_SIZE - STUN_HEADER_SIZE));
    uint8_t mac[SHA_DIGEST_LENGTH];
    hmacSha1(key, key ? keyLen : 0, hdr, STUN_HEADER_SIZE, buf + STUN_HEADER_SIZE, off - STUN_HEADER_SIZE, mac);
    // Takes the same time wherever the first difference lies, so the timing does not tell how much
    // of a hash was right.
    return CRYPTO_memcmp(mac, msg->integrity.hash, STUN_SHA1_SIZE) == 0;
}

// Makes the key for long-term credentials: the MD5 of user name, realm and password joined by
// colons. The 16 bytes are passed as the key when a message is encoded or checked. A null part
// counts as an empty one.
void stunlib_createMD5Key(uint8_t key[STUN_MD5_KEY_SIZE], const char* userName, const char* realm,
                          const char* password)
{
    // Hashed piecewise: long credentials give the true key, never a cut one.
    MD5_CTX c;
    MD5_Init(&c);
    const char* parts[] = {userName ? userName : "", ":", realm ? realm : "", ":", password ? password : ""};
    for (const char* p : parts) MD5_Update(&c, p, strlen(p));
    MD5_Final(key, &c);
}

// The two unnamed arguments have no influence; the id is wholly random.
void stunlib_createTransId(StunMsgId* id, uint32_t, uint8_t)
{
    if (!id) return;
    fillRandom(id->octet, STUN_MSG_ID_SIZE);
}

// Gives a bare header with a length of zero: no attributes, no integrity and no FINGERPRINT. The
// result is the number of bytes to send, or 0 if an argument is null or the buffer is too small.
uint32_t stunlib_encodeKeepAlive(bool indication, const StunMsgId* id, uint8_t* buf, uint32_t bufLen)
{
    if (!id || !buf || bufLen < STUN_HEADER_SIZE) return 0;
    wr16(buf, indication ? STUN_MSG_BindIndicationMsg : STUN_MSG_BindRequestMsg);
    wr16(buf + 2, 0);
    wr32(buf + 4, STUN_MAGIC_COOKIE);
    memcpy(buf + 8, id->octet, STUN_MSG_ID_SIZE);
    return STUN_HEADER_SIZE;
}

bool stunlib_isStunMsg(const uint8_t* buf, size_t len, bool* isMsft)
{
    // Set before any return, so the caller never reads an old value when the buffer is not STUN.
    if (isMsft) *isMsft = false;
    // The two top bits of a STUN message are zero, so its first byte is at most 63. Together with
    // the cookie this tells it from other traffic on the same socket, such as channel data, which
    // starts at 0x40.
    if (!buf || len < STUN_HEADER_SIZE || buf[0] > 63 || rd32(buf + 4) != STUN_MAGIC_COOKIE) return false;
    // Works only if the Microsoft cookie is the first attribute: its value then fills bytes 24 to
    // 27, hence the minimum of 28.
    if (isMsft && len >= 28 && rd32(buf + 24) == STUN_MSFT_MAGIC_COOKIE) *isMsft = true;
    return true;
}

// The bits 0x0110 of the type hold the class: 0x0000 request, 0x0010 indication, 0x0100 success
// and 0x0110 error. Type 0x0001 is a request, while 0x0011 is an indication and so neither request
// nor response.
bool stunlib_isRequest(uint16_t msgType) { return (msgType & 0x0110) == 0x0000; }
bool stunlib_isResponse(uint16_t msgType)
{
    // Success and error responses both count. For 0x0111 the mask leaves 0x0110, an error
    // response.
    return (msgType & 0x0110) == 0x0100 || (msgType & 0x0110) == 0x0110;
}

uint16_t stunlib_errorCodeValue(const StunAtrError* e)
{
    // Anything else could add up to a code taken for another: 200 for success,
    // 401 for a challenge, 487 for a role conflict.
    if (!e || e->errorClass < 3 || e->errorClass > 6 || e->number >= 100) return 0;
    // Class 4 with number 87 gives 487. Class 3 with number 187 would give 487 as well, which is
    // why the number must stay below 100. Valid results run from 300 to 699, so 0 is free to mean
    // an invalid code.
    return uint16_t(e->errorClass * 100 + e->number);
}

// Channel numbers run from 0x4000 to 0x7FFF, so the first byte alone decides. No STUN message can
// match, since its first byte is below 0x40.
bool stunlib_isChannelData(const uint8_t* buf) { return buf && buf[0] >= 0x40 && buf[0] <= 0x7F; }

// The length on the wire leaves out the 20-byte header, so the whole message is that much longer.
// At least four bytes must be readable.
uint16_t stunlib_getMsgLength(const uint8_t* hdr) { return rd16(hdr + 2); }

const char* stunlib_getMsgName(uint16_t t)
{
    switch (t) {
    case 0x0001: return "BindRequest";
    case 0x0101: return "BindResponse";
    case 0x0003: return "AllocateRequest";
    case 0x0103: return "AllocateResponse";
    case 0x0004: return "RefreshRequest";
    case 0x0104: return "RefreshResponse";
    case 0x0006: return "SetActiveDestReq";
    case 0x0106: return "SetActiveDestResp";
    case 0x0008: return "CreatePermissionReq";
    case 0x0108: return "CreatePermissionResp";
    case 0x0009: return "ChannelBindRequest";
    case 0x0109: return "ChannelBindResponse";
    case 0x0011: return "BindInd";
    case 0x0111: return "BindErrorResponse";
    case 0x0016: return "STUN_MSG_SendInd";
    case 0x0113: return "AllocateErrorResponse";
    case 0x0017: return "DataIndication";
    case 0x0114: return "RefreshErrorResponse";
    case 0x0115: return "DataIndication";
    case 0x0116: return "SetActiveDestErrorResp";
    case 0x0118: return "CreatePermissionError";
    case 0x0119: return "ChannelBindErrorResponse";
    default: return "???";
    }
}

// The length is that of the payload, without these four bytes. Sending the payload and any padding
// is left to the caller.
uint32_t stunlib_encodeChannelDataHeader(uint16_t channel, uint16_t length, uint8_t out[4])
{
    wr16(out, channel);
    wr16(out + 2, length);
    return 4;
}

// Reads four bytes without checking what they hold; stunlib_isChannelData can tell beforehand
// whether they start a channel message. The caller must compare the length with what was received.
uint32_t stunlib_decodeChannelDataHeader(uint16_t* channel, uint16_t* length, const uint8_t in[4])
{
    *channel = rd16(in);
    *length = rd16(in + 2);
    return 4;
}

uint16_t stunlib_createChannelNumber()
{
    uint8_t r[2];
    fillRandom(r, sizeof r);
    // Keeps 14 random bits and sets the top two to 01, which gives 0x4000 to 0x7FFF. For example
    // 0xC123 becomes 0x0123 and then 0x4123.
    return uint16_t(0x4000 | (rd16(r) & 0x3FFF));
}

uint32_t stunlib_calculateFingerprint(const uint8_t* buf, size_t len)
{
    // zlib gives the start value of the CRC when called with a null buffer. The final XOR sets the
    // result apart from a plain CRC-32 that the data might carry itself.
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, buf, uInt(len));
    return uint32_t(crc) ^ STUN_FINGERPRINT_XOR;
}

bool stunlib_checkFingerprint(const uint8_t* msg, size_t valuePos)
{
    // valuePos is the offset of the four CRC bytes, not of the attribute head. The head lies four
    // bytes earlier and marks the end of the checked range. The caller must make sure that
    // valuePos + 4 is still inside the message.
    if (!msg || valuePos < STUN_HEADER_SIZE + 4) return false;
    return rd32(msg + valuePos) == stunlib_calculateFingerprint(msg, valuePos - 4);
}

void stunlib_printBuffer(FILE* file, const uint8_t* buf, size_t len, const char* label)
{
    if (!file && !debugWanted()) return;
    std::string out;
    char item[64];
    snprintf(item, sizeof item, "%s Buffer (%i) = [\n", label ? label : "", int(len));
    out += item;
    // Four bytes to a line, the unit in which STUN aligns its fields. A null buffer prints as an
    // empty list.
    for (size_t i = 0; buf && i < len; ++i) {
        snprintf(item, sizeof item, " %02x", buf[i]);
        out += item;
        if (i % 4 == 3) out += "\n";
    }
    out += "];\n";
    // Passed on as one string, so a dump is not mixed with lines from other threads in the debug
    // log.
    traceLine(file, "%s", out.c_str());
}

void stunlib_printMsg(FILE* file, const StunMsg* msg)
{
    // Prints just the attributes whose has flag is set, so msg must have been cleared before it
    // was filled.
    if (!msg || !debugWanted()) return;
    std::string o = "STUN message \n{\n";
    char line[256];
    snprintf(line, sizeof line, "  msgHdr.type \t= %d\n", msg->msgHdr.msgType);
    o += line;
    snprintf(line, sizeof line, "  msgHdr.length \t= %d\n", msg->msgHdr.msgLength);
    o += line;
    o += "  msgHdr.id[] \t = ";
    for (uint8_t b : msg->msgHdr.id.octet) {
        snprintf(line, sizeof line, " %02x", b);
        o += line;
    }
    o += "\n";
    if (msg->hasMappedAddress) o += formatAddress("mappedAddress", msg->mappedAddress);
    if (msg->hasUsername) o += formatString("username", msg->username);
    if (msg->hasMessageIntegrity) {
        snprintf(line, sizeof line, "  integrity.offset = %02u", unsigned(msg->integrity.offset));
        o += line;
        o += "  integrity.hash[] = ";
        for (uint8_t b : msg->integrity.hash) {
            snprintf(line, sizeof line, "%02x ", b);
            o += line;
        }
        o += "\n";
    }
    if (msg->hasErrorCode) {
        std::string reason(msg->errorCode.reason, msg->errorCode.sizeReason);
        snprintf(line, sizeof line, "  error = {%d %d, \"", msg->errorCode.errorClass, msg->errorCode.number);
        o += line + reason;
        snprintf(line, sizeof line, "\"[%d]}\n", msg->errorCode.sizeReason);
        o += line;
    }
    if (msg->hasXorMappedAddress) o += formatAddress("xorMappedAddress", msg->xorMappedAddress);
    if (msg->hasSoftware) o += formatString("softwareName", msg->softwareName);
    if (msg->hasLifetime) {
        snprintf(line, sizeof line, "  %s \t= 0x%04x\n", "lifetime", msg->lifetime.value);
        o += line;
    }
    if (msg->hasAlternateServer) o += formatAddress("alternateServer", msg->alternateServer);
    // Bounded by both the count and the table size, since the count may come from a record that a
    // caller filled.
    for (uint32_t i = 0; msg->hasXorPeerAddress && i < msg->xorPeerAddrEntries && i < STUN_MAX_PEER_ADDR; ++i)
        o += formatAddress("xorPeerAddress", msg->xorPeerAddress[i]);
    if (msg->hasData) {
        snprintf(line, sizeof line, "  %s \t= %p (%d)\n", "data", static_cast<const void*>(msg->data.pData),
                 int(msg->data.dataLen));
        o += line;
    }
    if (msg->hasNonce) o += formatString("nonce", msg->nonce);
    if (msg->hasRealm) o += formatString("realm", msg->realm);
    if (msg->hasXorRelayAddress) o += formatAddress("xorRelayAddress", msg->xorRelayAddress);
    if (msg->hasPriority) {
        snprintf(line, sizeof line, "  %s \t= 0x%04x\n", "priority", msg->priority.value);
        o += line;
    }
    if (msg->hasControlling) {
        snprintf(line, sizeof line, "  %s \t= 0x%llx\n", "controlling", (unsigned long long)msg->controlling.value);
        o += line;
    }
    if (msg->hasControlled) {
        snprintf(line, sizeof line, "  %s \t= 0x%llx\n", "controlled", (unsigned long long)msg->controlled.value);
        o += line;
    }
    if (msg->hasEvenPort) {
        snprintf(line, sizeof line, "  %s \t= 0x%02x\n", "evenPort", msg->evenPort.evenPort);
        o += line;
    }
    if (msg->hasReservationToken) {
        snprintf(line, sizeof line, "  %s \t= 0x%llx\n", "reservationToken",
                 (unsigned long long)msg->reservationToken.value);
        o += line;
    }
    if (msg->hasUseCandidate) o += "  useCandidate \t= true\n";
    if (msg->hasDontFragment) o += "  Dontfragment \t= true\n";
    o += "}\n";
    // One debug line, trace file or not.
    (void)file;
    g_log(kLogDomain, G_LOG_LEVEL_DEBUG, "%s", o.c_str());
}

// ---- record setters ----

namespace {
// Does not check the length: callers must have limited it to what the record holds. The text is
// stored without a closing NUL, and padChar is what the encoder later writes behind it.
void setString(StunAtrString* s, const char* text, size_t len, char padChar)
{
    memcpy(s->value, text, len);
    s->sizeValue = uint16_t(len);
    s->padChar = uint8_t(padChar);
}
} // namespace

bool stunlib_addUserName(StunMsg* msg, const char* userName, char padChar)
{
    if (!msg || !userName) return false;
    size_t len = strlen(userName);
    // An overlong name is refused rather than cut, because a cut one would name somebody else. The
    // message is then left unchanged.
    if (len > STUN_MAX_STRING) return false;
    setString(&msg->username, userName, len, padChar);
    msg->hasUsername = true;
    return true;
}

bool stunlib_addRealm(StunMsg* msg, const char* realm, char padChar)
{
    if (!msg || !realm) return false;
    size_t len = strlen(realm);
    // Realms have their own limit, separate from the one for other strings. As with the user name,
    // one that is too long is refused, not cut.
    if (len > STUN_MAX_REALM) return false;
    setString(&msg->realm, realm, len, padChar);
    msg->hasRealm = true;
    return true;
}

bool stunlib_addNonce(StunMsg* msg, const char* nonce, char padChar)
{
    if (!msg || !nonce) return false;
    // Unlike user name and realm, a long nonce is cut to the record's size and the call still
    // succeeds. strnlen stops at the limit and does not read the rest.
    setString(&msg->nonce, nonce, strnlen(nonce, STUN_MAX_STRING), padChar);
    msg->hasNonce = true;
    return true;
}

bool stunlib_addSoftware(StunMsg* msg, const char* software, char padChar)
{
    if (!msg || !software) return false;
    // Also cut when too long; this text is only information for the peer.
    setString(&msg->softwareName, software, strnlen(software, STUN_MAX_STRING), padChar);
    msg->hasSoftware = true;
    return true;
}

bool stunlib_addRequestedTransport(StunMsg* msg, uint8_t protocol)
{
    if (!msg) return false;
    msg->requestedTransport.protocol = protocol;
    memset(msg->requestedTransport.rffu, 0, 3);
    msg->hasRequestedTransport = true;
    return true;
}

// Takes the socket constant, not the STUN number, and maps it. Any family other than the two
// listed returns false and leaves the message as it was.
bool stunlib_addRequestedAddrFamily(StunMsg* msg, int sockFamily)
{
    if (!msg) return false;
    uint8_t f;
    if (sockFamily == AF_INET) f = STUN_ADDR_IPv4Family;
    else if (sockFamily == AF_INET6) f = STUN_ADDR_IPv6Family;
    else return false;
    msg->requestedAddrFamily.family = f;
    memset(msg->requestedAddrFamily.rffu, 0, 3);
    msg->hasRequestedAddrFamily = true;
    return true;
}

// The number is not checked against the range 0x4000 to 0x7FFF; stunlib_createChannelNumber yields
// values inside it.
bool stunlib_addChannelNumber(StunMsg* msg, uint16_t channel)
{
    if (!msg) return false;
    msg->channelNumber.channelNumber = channel;
    msg->channelNumber.rffu = 0;
    msg->hasChannelNumber = true;
    return true;
}

bool stunlib_addMsftVersion(StunMsg* msg, uint32_t value)
{
    if (!msg) return false;
    msg->msftVersion.value = value;
    // The encoder writes this attribute in Microsoft mode only; in standard mode the flag has no
    // effect.
    msg->hasMsftVersion = true;
    return true;
}

bool stunlib_addMsftSeqNum(StunMsg* msg, const StunAtrSequenceNum* seq)
{
    if (!msg || !seq) return false;
    // Copies the whole record, so seq need not outlive the call.
    msg->msftSeqNum = *seq;
    msg->hasMsftSeqNum = true;
    return true;
}

bool stunlib_addMsftMagicCookie(StunMsg* msg)
{
    if (!msg) return false;
    // Stored for readers of the record. The encoder writes the constant itself and looks only at
    // the flag.
    msg->msftMagicCookie.value = STUN_MSFT_MAGIC_COOKIE;
    msg->hasMsftMagicCookie = true;
    return true;
}

// ---- mutex helpers ----

struct Stun_Mutex {
    // Wrapped in a struct so that users can hold a pointer without knowing about pthreads.
    pthread_mutex_t m;
};

// The caller owns the new mutex and must give it back through Stun_MutexDestroy. The second
// argument, a name, is ignored.
bool Stun_MutexCreate(Stun_Mutex** m, const char*)
{
    if (!m) return false;
    *m = new Stun_Mutex;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Critical sections re-enter on the owning thread.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&(*m)->m, &attr);
    pthread_mutexattr_destroy(&attr);
    return true;
}

// A thread that already holds the mutex gets it again at once, and must then unlock it as many
// times as it locked it. A null mutex is a no-op that also returns true.
bool Stun_MutexLock(Stun_Mutex* m)
{
    if (m) pthread_mutex_lock(&m->m);
    return true;
}

// Must be called by the thread that holds the mutex. Other threads can enter only after the unlock
// that matches the first lock.
bool Stun_MutexUnlock(Stun_Mutex* m)
{
    if (m) pthread_mutex_unlock(&m->m);
    return true;
}

// Nobody may hold the mutex or wait for it at this point. The memory is freed, so the caller's
// pointer must not be used again; null is accepted.
bool Stun_MutexDestroy(Stun_Mutex* m)
{
    if (m) {
        pthread_mutex_destroy(&m->m);
        delete m;
    }
    return true;
}

/*
 * Exercises a C STUN/TURN codec through its public functions, with byte vectors as the ground
 * truth. Messages go both ways: newMsg gives a zeroed StunMsg, a test fills fields and flags,
 * stunlib_encodeMessage writes the bytes, and stunlib_DecodeMessage reads them back for
 * comparison, while hand-built byte arrays reach the decoder's limits and refusals. The integrity
 * check runs on the raw bytes together with the StunMsg decoded from them, so decoding comes
 * first. The remaining tests cover keys, transaction ids, channel headers, setters, log output and
 * the mutex. The log tests change GLib's process-wide debug state and restore it through a scoped
 * helper.
 */
#include <gtest/gtest.h>
#include <glib.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "stunlib.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Published sample messages (short-term credentials).
const uint8_t kSampleId[12] = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
const char kSamplePassword[] = "VOgYmcXo6WrTqBz/QlBxDz";

// The header's length field leaves out the 20-byte header: 0x0058 is 88, so the whole message is
// 108 bytes. The 9-byte USERNAME is padded to 12 with spaces (0x20), which is why the encode test
// passes ' ' as pad character; zero padding would change the bytes, and with them the integrity
// value and the fingerprint.
const Bytes kSampleRequest = {
    0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87,
    0xdf, 0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73, 0x74, 0x20, 0x63, 0x6c,
    0x69, 0x65, 0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff, 0x80, 0x29, 0x00, 0x08, 0x93, 0x2f,
    0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36, 0x00, 0x06, 0x00, 0x09, 0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76,
    0x59, 0x20, 0x20, 0x20, 0x00, 0x08, 0x00, 0x14, 0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e,
    0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49, 0xc1, 0xb5, 0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf};

// Length 0x003c is 60, so 80 bytes in all, the number that the trace test expects in its buffer
// heading. The 11-byte SOFTWARE value takes one space of padding.
const Bytes kSampleResponse = {
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87,
    0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20,
    0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43, 0x00, 0x08, 0x00, 0x14, 0x2b, 0x91,
    0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9, 0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7,
    0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};

const uint8_t* pw() { return reinterpret_cast<const uint8_t*>(kSamplePassword); }
// The terminating NUL is not part of the key, hence the minus one; counting it would give a
// different HMAC.
const uint32_t kPwLen = sizeof kSamplePassword - 1;

// The has... flags start out false, so a message carries just what the test switches on. The magic
// cookie is not set here either: the encoder has to supply it, as the byte-for-byte comparison
// with the samples shows.
StunMsg newMsg(uint16_t type)
{
    StunMsg m;
    memset(&m, 0, sizeof m);
    m.msgHdr.msgType = type;
    memcpy(m.msgHdr.id.octet, kSampleId, 12);
    return m;
}

// Attribute types in wire order.
std::vector<uint16_t> attrTypes(const uint8_t* b, size_t len, bool msft = false)
{
    // Walks the type-length-value chain from the end of the 20-byte header and stops when fewer
    // than four bytes remain for another attribute head. It does not check that a value fits the
    // buffer, so it suits encoder output, not malformed input. An encode result of 0 gives an
    // empty list.
    std::vector<uint16_t> out;
    size_t pos = 20;
    while (pos + 4 <= len) {
        uint16_t t = uint16_t(b[pos] << 8 | b[pos + 1]);
        size_t l = size_t(b[pos + 2] << 8 | b[pos + 3]);
        out.push_back(t);
        // In this mode the text attributes, the error code and DATA are followed directly by the
        // next attribute, so the step is the raw length. Rounding here would land inside the
        // following attribute and report wrong types.
        bool unpadded = msft && (t == 0x0006 || t == 0x0009 || t == 0x0014 || t == 0x0015 || t == 0x8022 || t == 0x0013);
        // Rounds the value up to a multiple of four, as the length field counts the value without
        // its padding: a length of 9 moves 4 + 12 = 16 bytes on, a length of 8 moves 4 + 8 = 12.
        pos += 4 + (unpadded ? l : (l + 3) / 4 * 4);
    }
    return out;
}

TEST(StunSamples, DecodePublishedRequestAndResponse)
{
    StunMsg m;
    // The null arguments are the list for unknown attributes and the trace file, both optional;
    // the last one selects the Microsoft variant of the format.
    ASSERT_TRUE(stunlib_DecodeMessage(kSampleRequest.data(), kSampleRequest.size(), &m, nullptr, nullptr, false));
    EXPECT_EQ(m.msgHdr.msgType, STUN_MSG_BindRequestMsg);
    // sizeValue is the length without padding, so the string is built from pointer and size, not
    // by looking for a terminator.
    EXPECT_EQ(std::string(m.softwareName.value, m.softwareName.sizeValue), "STUN test client");
    EXPECT_EQ(std::string(m.username.value, m.username.sizeValue), "evtj:h6vY");
    ASSERT_TRUE(m.hasPriority);
    EXPECT_EQ(m.priority.value, 0x6e0001ffu);
    ASSERT_TRUE(m.hasControlled);
    EXPECT_EQ(m.controlled.value, 0x932ff9b151263b36ull);
    EXPECT_TRUE(stunlib_checkIntegrity(kSampleRequest.data(), kSampleRequest.size(), &m, pw(), kPwLen));
    // The same password cut by one byte has to fail, which proves that the key length passed in is
    // honoured.
    EXPECT_FALSE(stunlib_checkIntegrity(kSampleRequest.data(), kSampleRequest.size(), &m, pw(), kPwLen - 1));
    // The length handed over ends before the four CRC bytes that close the message: 108 - 4 = 104
    // for this sample.
    EXPECT_TRUE(stunlib_checkFingerprint(kSampleRequest.data(), kSampleRequest.size() - 4));

    ASSERT_TRUE(stunlib_DecodeMessage(kSampleResponse.data(), kSampleResponse.size(), &m, nullptr, nullptr, false));
    ASSERT_TRUE(m.hasXorMappedAddress);
    EXPECT_EQ(m.xorMappedAddress.familyType, STUN_ADDR_IPv4Family);
    // The wire holds the port XORed with the upper half of the magic cookie: 0xa147 ^ 0x2112 =
    // 0x8055 = 32853. The address is XORed with the whole cookie: 0xe112a643 ^ 0x2112a442 =
    // 0xc0000201, which is 192.0.2.1.
    EXPECT_EQ(m.xorMappedAddress.port, 32853);
    EXPECT_EQ(m.xorMappedAddress.addr.v4Addr, 0xC0000201u);
    EXPECT_TRUE(stunlib_checkIntegrity(kSampleResponse.data(), kSampleResponse.size(), &m, pw(), kPwLen));
}

TEST(StunSamples, EncodeReproducesPublishedBytes)
{
    StunMsg req = newMsg(STUN_MSG_BindRequestMsg);
    stunlib_addSoftware(&req, "STUN test client", ' ');
    req.hasPriority = true;
    req.priority.value = 0x6e0001ff;
    req.hasControlled = true;
    req.controlled.value = 0x932ff9b151263b36ull;
    stunlib_addUserName(&req, "evtj:h6vY", ' ');
    uint8_t buf[512];
    // Passing a key makes the encoder append MESSAGE-INTEGRITY. The comparison covers header
    // length, attribute order, padding, HMAC and CRC at once, so a change to any of them in the
    // encoder shows up here.
    uint32_t n = stunlib_encodeMessage(&req, buf, sizeof buf, pw(), kPwLen, nullptr, false);
    EXPECT_EQ(Bytes(buf, buf + n), kSampleRequest);

    StunMsg resp = newMsg(STUN_MSG_BindResponseMsg);
    stunlib_addSoftware(&resp, "test vector", ' ');
    resp.hasXorMappedAddress = true;
    resp.xorMappedAddress.familyType = STUN_ADDR_IPv4Family;
    resp.xorMappedAddress.port = 32853;
    resp.xorMappedAddress.addr.v4Addr = 0xC0000201;
    n = stunlib_encodeMessage(&resp, buf, sizeof buf, pw(), kPwLen, nullptr, false);
    EXPECT_EQ(Bytes(buf, buf + n), kSampleResponse);
}

TEST(StunEncode, IceRequestOrderIntegrityAndFingerprint)
{
    StunMsg m = newMsg(STUN_MSG_BindRequestMsg);
    m.hasPriority = true;
    m.priority.value = 1862270975;
    m.hasControlling = true;
    m.controlling.value = 0x0102030405060708ull;
    stunlib_addUserName(&m, "remote:local", ' ');
    m.hasUseCandidate = true;
    uint8_t buf[256];
    uint32_t n = stunlib_encodeMessage(&m, buf, sizeof buf, pw(), kPwLen, nullptr, false);
    ASSERT_GT(n, 20u);
    // The length field must count everything after the header, including the integrity and
    // fingerprint attributes that are appended last.
    EXPECT_EQ(size_t(buf[2] << 8 | buf[3]) + 20, n);
    // The order is the encoder's, not the order in which the test filled the message: the
    // tie-breaker was set before the user name, yet USERNAME (0x0006) precedes ICE-CONTROLLING
    // (0x802A) on the wire. MESSAGE-INTEGRITY must come after what it protects, and FINGERPRINT
    // must be last.
    EXPECT_EQ(attrTypes(buf, n), (std::vector<uint16_t>{0x0024, 0x0006, 0x802A, 0x0025, 0x0008, 0x8028}));

    // Left uninitialised on purpose of the check further down: hasControlled can be relied on to
    // be false only because decoding resets the whole message before filling it.
    StunMsg d;
    ASSERT_TRUE(stunlib_DecodeMessage(buf, n, &d, nullptr, nullptr, false));
    EXPECT_EQ(d.priority.value, m.priority.value);
    EXPECT_EQ(d.controlling.value, m.controlling.value);
    EXPECT_TRUE(d.hasUseCandidate);
    EXPECT_FALSE(d.hasControlled);
    EXPECT_EQ(std::string(d.username.value, d.username.sizeValue), "remote:local");
    EXPECT_TRUE(stunlib_checkIntegrity(buf, n, &d, pw(), kPwLen));
    const uint8_t other[] = "another key";
    EXPECT_FALSE(stunlib_checkIntegrity(buf, n, &d, other, sizeof other - 1));
    EXPECT_TRUE(stunlib_checkFingerprint(buf, n - 4));

    // A flipped value byte breaks the integrity and the fingerprint.
    buf[25] ^= 1;
    // Byte 25 is the second byte of the PRIORITY value (20 header, 4 attribute head, then the
    // value), so types and lengths stay intact and the message still parses. A successful decode
    // therefore says nothing about authenticity; callers have to run the integrity check as well.
    ASSERT_TRUE(stunlib_DecodeMessage(buf, n, &d, nullptr, nullptr, false));  // fingerprint errors are tolerated
    EXPECT_FALSE(stunlib_checkIntegrity(buf, n, &d, pw(), kPwLen));
    EXPECT_FALSE(stunlib_checkFingerprint(buf, n - 4));

    // Without integrity the check refuses.
    StunMsg plain = newMsg(STUN_MSG_BindRequestMsg);
    n = stunlib_encodeMessage(&plain, buf, sizeof buf, nullptr, 0, nullptr, false);
    // 20 header bytes plus the 8-byte fingerprint; without a key no integrity attribute is
    // written.
    EXPECT_EQ(n, 28u);
    ASSERT_TRUE(stunlib_DecodeMessage(buf, n, &d, nullptr, nullptr, false));
    EXPECT_FALSE(stunlib_checkIntegrity(buf, n, &d, pw(), kPwLen));
}

TEST(StunEncode, FingerprintOnlyWhereDue)
{
    struct Case {
        uint16_t type;
        bool msft;
        bool fingerprint;
    } cases[] = {
        {STUN_MSG_BindRequestMsg, false, true},     {STUN_MSG_AllocateRequestMsg, false, true},
        {STUN_MSG_SendIndicationMsg, false, false}, {STUN_MSG_DataIndicationMsg, false, false},
        {STUN_MSG_BindRequestMsg, true, false},     {STUN_MSG_AllocateRequestMsg, true, false},
    };
    // Requests in standard mode end in a fingerprint, while Send and Data indications and both
    // Microsoft-mode messages do not. The messages hold no other attributes, so attrTypes can be
    // used without its msft flag, and an empty list counts as no fingerprint.
    for (const auto& c : cases) {
        StunMsg m = newMsg(c.type);
        uint8_t buf[64];
        uint32_t n = stunlib_encodeMessage(&m, buf, sizeof buf, nullptr, 0, nullptr, c.msft);
        auto types = attrTypes(buf, n);
        bool has = !types.empty() && types.back() == STUN_ATTR_FingerPrint;
        EXPECT_EQ(has, c.fingerprint) << std::hex << c.type << " msft=" << c.msft;
    }
}

TEST(StunAddress, XorFormsOnTheWire)
{
    StunMsg m = newMsg(STUN_MSG_BindResponseMsg);
    m.hasXorMappedAddress = true;
    m.xorMappedAddress.familyType = STUN_ADDR_IPv4Family;
    m.xorMappedAddress.port = 32853;
    m.xorMappedAddress.addr.v4Addr = 0xC0000201;
    uint8_t buf[256];
    uint32_t n = stunlib_encodeMessage(&m, buf, sizeof buf, nullptr, 0, nullptr, false);
    // The comparison below reads 12 bytes from offset 20, so at least 32 must have been written.
    ASSERT_GT(n, 32u);
    const uint8_t want[] = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43};
    EXPECT_EQ(memcmp(buf + 20, want, sizeof want), 0);

    // IPv6 addresses mix in the transaction id; every address attribute round-trips.
    StunMsg v6 = newMsg(STUN_MSG_AllocateResponseMsg);
    // The family selects which form of the address is used, so it is set together with the
    // matching addr member. The XOR mask for IPv6 is the cookie followed by the 12-byte
    // transaction id, 16 bytes in all.
    StunIPAddress a6{};
    a6.familyType = STUN_ADDR_IPv6Family;
    a6.port = 5349;
    const uint8_t bytes[16] = {0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0x78, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    memcpy(a6.addr.v6Addr, bytes, 16);
    StunIPAddress a4{};
    a4.familyType = STUN_ADDR_IPv4Family;
    a4.port = 1;
    a4.addr.v4Addr = 0x7F000001;
    v6.hasXorRelayAddress = true;
    v6.xorRelayAddress = a6;
    v6.hasXorMappedAddress = true;
    v6.xorMappedAddress = a4;
    v6.hasMappedAddress = true;
    v6.mappedAddress = a6;
    v6.hasAlternateServer = true;
    v6.alternateServer = a4;
    v6.hasXorPeerAddress = true;
    v6.xorPeerAddrEntries = 2;
    // One IPv4 and one IPv6 entry, so that the repeated attribute is tested with differing lengths
    // and the order of the entries can be checked after decoding.
    v6.xorPeerAddress[0] = a4;
    v6.xorPeerAddress[1] = a6;
    n = stunlib_encodeMessage(&v6, buf, sizeof buf, nullptr, 0, nullptr, false);
    ASSERT_GT(n, 20u);
    // Only the plain MAPPED-ADDRESS (first, value at 28) shows the IPv6 bytes in clear.
    EXPECT_EQ(std::search(buf, buf + n, bytes, bytes + 16) - buf, 28);
    // Starting one byte further skips that match. The relayed address and the second peer hold the
    // same IPv6 address, so finding it again would mean that one of them was written without the
    // XOR.
    EXPECT_EQ(std::search(buf + 29, buf + n, bytes, bytes + 16), buf + n);
    StunMsg d;
    ASSERT_TRUE(stunlib_DecodeMessage(buf, n, &d, nullptr, nullptr, false));
    // Compares just the address form that the family selects; the bytes of the other form carry no
    // meaning, so a memcmp over the whole struct could fail for equal addresses.
    auto same = [](const StunIPAddress& x, const StunIPAddress& y) {
        if (x.familyType != y.familyType || x.port != y.port) return false;
        return x.familyType == STUN_ADDR_IPv4Family ? x.addr.v4Addr == y.addr.v4Addr
                                                    : memcmp(x.addr.v6Addr, y.addr.v6Addr, 16) == 0;
    };
    EXPECT_TRUE(same(d.xorRelayAddress, a6));
    EXPECT_TRUE(same(d.xorMappedAddress, a4));
    EXPECT_TRUE(same(d.mappedAddress, a6));
    EXPECT_TRUE(same(d.alternateServer, a4));
    ASSERT_EQ(d.xorPeerAddrEntries, 2u);
    EXPECT_TRUE(same(d.xorPeerAddress[0], a4));
    EXPECT_TRUE(same(d.xorPeerAddress[1], a6));

    StunMsg bad = newMsg(STUN_MSG_BindResponseMsg);
    bad.hasXorMappedAddress = true;
    bad.xorMappedAddress.familyType = 3;
    // An unknown family makes the whole encode return 0 instead of leaving the attribute out.
    EXPECT_EQ(stunlib_encodeMessage(&bad, buf, sizeof buf, nullptr, 0, nullptr, false), 0u);
}

TEST(StunStrings, PaddingPerMode)
{
    for (bool msft : {false, true}) {
        StunMsg m = newMsg(STUN_MSG_AllocateRequestMsg);
        stunlib_addUserName(&m, "alice", ' ');
        stunlib_addNonce(&m, "n", ' ');
        uint8_t buf[128];
        uint32_t n = stunlib_encodeMessage(&m, buf, sizeof buf, nullptr, 0, nullptr, msft);
        ASSERT_GT(n, 0u);
        // USERNAME comes first here: length field 5 in both modes.
        EXPECT_EQ(buf[20] << 8 | buf[21], 0x0006);
        EXPECT_EQ(buf[22] << 8 | buf[23], 5);
        // Bytes 24 to 31 show the difference. Standard mode pads "alice" with three spaces.
        // Microsoft mode goes straight on with the NONCE head, 00 15 00 01, whose first three
        // bytes complete the eight; the last of them is the literal's own terminating NUL, which
        // the explicit size of 8 includes.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 24), 8), msft ? std::string("alice\0\x15", 8) : "alice   ");
        StunMsg d;
        // The decoder needs the same mode as the encoder, since the bytes alone decide nothing
        // about where an unpadded value's successor begins.
        ASSERT_TRUE(stunlib_DecodeMessage(buf, n, &d, nullptr, nullptr, msft)) << msft;
        EXPECT_EQ(std::string(d.username.value, d.username.sizeValue), "alice");
        EXPECT_EQ(std::string(d.nonce.value, d.nonce.sizeValue), "n");
    }
}

TEST(StunStrings, LongValueKeepsPrefixAndNextAttribute)
{
    Bytes b = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    b.insert(b.end(), {0x00, 0x06, 0x02, 0x58});  // USERNAME, 600 bytes
    // 600 is a multiple of four, so no padding is needed, and the letters repeat every 26 bytes so
    // that a value at a given index can be predicted.
    for (int i = 0; i < 600; ++i) b.push_back(uint8_t('a' + i % 26));
    b.insert(b.end(), {0x00, 0x24, 0x00, 0x04, 0x00, 0x00, 0x00, 0x2a});  // PRIORITY 42
    // The body is 604 + 8 = 612 bytes, 0x0264, so both length bytes are needed.
    b[2] = uint8_t((b.size() - 20) >> 8);
    b[3] = uint8_t(b.size() - 20);
    StunMsg d;
    ASSERT_TRUE(stunlib_DecodeMessage(b.data(), b.size(), &d, nullptr, nullptr, false));
    // The stored value is cut at 512 bytes, but the decoder must still advance by the full 600 on
    // the wire; otherwise it would read letters as the next attribute head and miss PRIORITY.
    // Index 511 is the last one kept: 511 % 26 = 17, the letter 'r'.
    EXPECT_EQ(d.username.sizeValue, 512);
    EXPECT_EQ(d.username.value[511], 'a' + 511 % 26);
    EXPECT_TRUE(d.hasPriority);
    EXPECT_EQ(d.priority.value, 42u);
}

TEST(StunDecode, UnknownAttributes)
{
    Bytes b = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    b.insert(b.end(), {0x80, 0x03, 0x00, 0x01, 0xff, 0, 0, 0});  // optional: not listed
    for (uint16_t t = 0x0040; t < 0x0049; ++t)                    // nine required ones
        b.insert(b.end(), {uint8_t(t >> 8), uint8_t(t), 0x00, 0x02, 0xaa, 0xbb, 0, 0});
    b.insert(b.end(), {0x00, 0x03, 0x00, 0x00});  // an unknown one with no value
    b.insert(b.end(), {0x00, 0x0D, 0x00, 0x04, 0, 0, 0x02, 0x58});  // LIFETIME 600
    // The body is 8 + 72 + 4 + 8 = 92 bytes, so the low length byte is enough.
    b[3] = uint8_t(b.size() - 20);
    StunAtrUnknownList unk;
    StunMsg d;
    ASSERT_TRUE(stunlib_DecodeMessage(b.data(), b.size(), &d, &unk, nullptr, false));
    // Ten unknown attributes with types below 0x8000 are present, but the list holds eight, in
    // wire order: 0x0040 to 0x0047. Those beyond it are dropped without failing the decode, and
    // LIFETIME after them is still read.
    ASSERT_EQ(unk.numAttributes, 8);
    EXPECT_EQ(unk.attrType[0], 0x0040);
    EXPECT_EQ(unk.attrType[7], 0x0047);
    EXPECT_EQ(d.lifetime.value, 600u);
    // A list with one entry.
    Bytes one = {0x00, 0x01, 0x00, 0x04, 0x21, 0x12, 0xa4, 0x42, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x03, 0x00, 0x00};
    // The list is reused on purpose: a count of 1 shows that each decode starts it afresh instead
    // of adding to the eight entries from before.
    ASSERT_TRUE(stunlib_DecodeMessage(one.data(), one.size(), &d, &unk, nullptr, false));
    ASSERT_EQ(unk.numAttributes, 1);
    EXPECT_EQ(unk.attrType[0], 0x0003);
}

// ERROR-CODE as servers send it: 21 reserved bits, the class in the low 3
// bits of the third byte, the number; reserved bits set by a server are
// ignored. The code is a code only for class 3 to 6 and a number below 100.
TEST(StunDecode, ErrorCodeClassIsItsLowThreeBits)
{
    // Worked rows: 0xfc is 11111100 in binary, its low three bits are 4, so number 1 gives 401.
    // 0xfe gives class 6, and 0x63 is 99, the highest number allowed, so 699. 0xbb is 187, too
    // large, so the code is 0 although class 3 is valid. Classes 0, 2 and 7 give 0 as well.
    struct {
        uint8_t reserved0, classByte, number;
        uint8_t wantClass;
        uint16_t wantCode;
    } cases[] = {
        {0x00, 0x04, 0x01, 4, 401}, {0x00, 0xfc, 0x01, 4, 401}, {0xff, 0x0b, 0x00, 3, 300},
        {0x00, 0x44, 0x57, 4, 487}, {0x00, 0xf8, 0x00, 0, 0},   {0x00, 0x0a, 0x00, 2, 0},
        {0x00, 0x07, 0x00, 7, 0},   {0x00, 0x03, 0xbb, 3, 0},   {0x00, 0xfe, 0x63, 6, 699},
    };
    for (const auto& c : cases) {
        // The body is 12 bytes: a 4-byte head and an 8-byte value made of the four code bytes and
        // the reason "Nope", which needs no padding.
        Bytes b = {0x01, 0x13, 0x00, 0x0c, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                   0x00, 0x09, 0x00, 0x08, c.reserved0, 0x00, c.classByte, c.number, 'N', 'o', 'p', 'e'};
        StunMsg d;
        // An impossible code does not fail the decode: class and number are kept as received, and
        // stunlib_errorCodeValue reports 0 for them. Callers must treat 0 as no usable code.
        ASSERT_TRUE(stunlib_DecodeMessage(b.data(), b.size(), &d, nullptr, nullptr, false)) << int(c.classByte);
        ASSERT_TRUE(d.hasErrorCode);
        EXPECT_EQ(d.errorCode.errorClass, c.wantClass) << int(c.classByte);
        EXPECT_EQ(d.errorCode.number, c.number);
        EXPECT_EQ(std::string(d.errorCode.reason, d.errorCode.sizeReason), "Nope");
        EXPECT_EQ(stunlib_errorCodeValue(&d.errorCode), c.wantCode) << int(c.classByte) << "/" << int(c.number);
    }
}

TEST(StunDecode, MalformedInputIsRefused)
{
    const Bytes hdr = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // Fixes the length field to match the bytes added, so that a refusal comes from the attribute
    // itself and not from a wrong message length.
    auto with = [&](std::initializer_list<uint8_t> attrs) {
        Bytes b = hdr;
        b.insert(b.end(), attrs);
        b[3] = uint8_t(b.size() - 20);
        return b;
    };
    // Cases that need a wrong length or a missing byte build their bytes in place instead of
    // relying on the helper alone. The missing-padding row, for instance, drops the last byte and
    // sets the length to 7: the value "abc" fits, but its pad byte does not, and that is refused
    // too.
    struct Case {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"short header", Bytes(hdr.begin(), hdr.begin() + 19)},
        {"length beyond the buffer", [&] { Bytes b = hdr; b[3] = 8; b.insert(b.end(), {0, 0x25, 0, 0}); return b; }()},
        {"truncated attribute head", with({0x00, 0x25})},
        {"value beyond the message", with({0x00, 0x24, 0x00, 0x08, 0, 0, 0, 1})},
        {"missing padding", [&] { Bytes b = with({0x00, 0x06, 0x00, 0x03, 'a', 'b', 'c', 0}); b.pop_back(); b[3] = uint8_t(b.size() - 20); return b; }()},
        {"short address", with({0x00, 0x20, 0x00, 0x04, 0x00, 0x01, 0x00, 0x01})},
        {"IPv6 address too short", with({0x00, 0x20, 0x00, 0x08, 0x00, 0x02, 0x00, 0x01, 1, 2, 3, 4})},
        {"unknown family", with({0x00, 0x01, 0x00, 0x08, 0x00, 0x03, 0x00, 0x01, 1, 2, 3, 4})},
        {"short integrity", with({0x00, 0x08, 0x00, 0x04, 1, 2, 3, 4})},
        {"short error code", with({0x00, 0x09, 0x00, 0x02, 0, 0, 0, 0})},
        {"cookie attribute of 8", with({0x00, 0x0F, 0x00, 0x08, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"short tie-breaker", with({0x80, 0x2A, 0x00, 0x04, 0, 0, 0, 0})},
        {"short sequence number", with({0x80, 0x50, 0x00, 0x04, 0, 0, 0, 0})},
        {"fingerprint of 2", with({0x80, 0x28, 0x00, 0x02, 0, 0, 0, 0})},
    };
    // One malformed attribute refuses the whole message, even where its type is optional to
    // understand, such as the fingerprint or the tie-breaker.
    for (const auto& c : cases) {
        StunMsg d;
        EXPECT_FALSE(stunlib_DecodeMessage(c.bytes.data(), c.bytes.size(), &d, nullptr, nullptr, false)) << c.what;
    }
    StunMsg d;
    // Null input and null output are refused with false, not dereferenced.
    EXPECT_FALSE(stunlib_DecodeMessage(nullptr, 20, &d, nullptr, nullptr, false));
    EXPECT_FALSE(stunlib_DecodeMessage(hdr.data(), hdr.size(), nullptr, nullptr, nullptr, false));
    // Bytes past the declared length are not part of the message.
    Bytes extra = hdr;
    // The header declares an empty body. Reading on would meet two stray bytes, too few for an
    // attribute head, and fail like the truncated case above.
    extra.insert(extra.end(), {0xde, 0xad});
    EXPECT_TRUE(stunlib_DecodeMessage(extra.data(), extra.size(), &d, nullptr, nullptr, false));
}

TEST(StunDecode, PeerAddressListStopsAtTen)
{
    StunMsg m = newMsg(STUN_MSG_CreatePermissionRequestMsg);
    m.hasXorPeerAddress = true;
    m.xorPeerAddrEntries = 10;
    for (uint32_t i = 0; i < 10; ++i) {
        m.xorPeerAddress[i].familyType = STUN_ADDR_IPv4Family;
        m.xorPeerAddress[i].port = uint16_t(1000 + i);
        m.xorPeerAddress[i].addr.v4Addr = 0x0A000001 + i;
    }
    uint8_t buf[512];
    uint32_t n = stunlib_encodeMessage(&m, buf, sizeof buf, nullptr, 0, nullptr, false);
    ASSERT_GT(n, 0u);
    // Splice an eleventh entry in front of the fingerprint.
    Bytes b(buf, buf + n - 8);
    b.insert(b.end(), {0x00, 0x12, 0x00, 0x08, 0x00, 0x01, 0x00, 0x00, 1, 2, 3, 4});
    // The length must be written again after the change: 10 * 12 + 12 = 132 bytes of attributes.
    b[2] = uint8_t((b.size() - 20) >> 8);
    b[3] = uint8_t(b.size() - 20);
    StunMsg d;
    ASSERT_TRUE(stunlib_DecodeMessage(b.data(), b.size(), &d, nullptr, nullptr, false));
    // The surplus entry is ignored and the message still accepted. Port 1009 in the last slot
    // shows that the eleventh did not overwrite the tenth.
    EXPECT_EQ(d.xorPeerAddrEntries, 10u);
    EXPECT_EQ(d.xorPeerAddress[9].port, 1009);
}

TEST(StunEncode, TurnAndVendorAttributesRoundTrip)
{
    for (bool msft : {false, true}) {
        StunMsg m = newMsg(STUN_MSG_AllocateRequestMsg);
        if (msft) {
            stunlib_addMsftMagicCookie(&m);
            stunlib_addMsftVersion(&m, 6);
            StunAtrSequenceNum seq{};
            memset(seq.connectionId, 0x5c, sizeof seq.connectionId);
            seq.sequenceNum = 77;
            stunlib_addMsftSeqNum(&m, &seq);
            m.hasBandwidth = true;
            m.bandwidth.value = 640;
            m.hasMsftCandidateIdentifier = true;
            memcpy(m.msftCandidateIdentifier.value, "cand1", 5);
            m.msftCandidateIdentifier.sizeValue = 5;
        }
        // 17 is the IP protocol number of UDP.
        stunlib_addRequestedTransport(&m, 17);
        // Takes the socket constant and stores the STUN family; the decoded value below is
        // compared with the STUN one.
        ASSERT_TRUE(stunlib_addRequestedAddrFamily(&m, AF_INET6));
        stunlib_addChannelNumber(&m, 0x4001);
        stunlib_addRealm(&m, "example.org", ' ');
        m.hasLifetime = true;
        m.lifetime.value = 600;
        m.hasEvenPort = true;
        m.evenPort.evenPort = 0x80;
        m.hasReservationToken = true;
        m.reservationToken.value = 0x1122334455667788ull;
        m.hasDontFragment = true;
        m.hasErrorCode = true;
        m.errorCode.errorClass = 4;
        m.errorCode.number = 1;
        memcpy(m.errorCode.reason, "Unauthorized", 12);
        m.errorCode.sizeReason = 12;
        m.errorCode.padChar = ' ';
        m.hasUnknownAttributes = true;
        // Three 16-bit types make 6 bytes, a value length that is not a multiple of four.
        m.unknownAttributes.numAttributes = 3;
        m.unknownAttributes.attrType[0] = 0x0031;
        m.unknownAttributes.attrType[1] = 0x0032;
        m.unknownAttributes.attrType[2] = 0x0033;
        const uint8_t payload[] = {1, 2, 3, 4, 5};
        m.hasData = true;
        m.data.dataLen = sizeof payload;
        // The message holds a pointer to the payload, so the array has to live until the encode
        // call has returned.
        m.data.pData = payload;
        uint8_t buf[512];
        uint32_t n = stunlib_encodeMessage(&m, buf, sizeof buf, pw(), kPwLen, nullptr, msft);
        ASSERT_GT(n, 0u) << msft;
        // Starts with the opposite of the expected answer, so the test passes only if
        // stunlib_isStunMsg really writes the flag.
        bool isMsft = !msft;
        ASSERT_TRUE(stunlib_isStunMsg(buf, n, &isMsft));
        EXPECT_EQ(isMsft, msft);
        StunMsg d;
        StunAtrUnknownList unk;
        ASSERT_TRUE(stunlib_DecodeMessage(buf, n, &d, &unk, nullptr, msft)) << msft;
        // Zero here means that the decoder knows every attribute type that the encoder wrote,
        // including the Microsoft ones.
        EXPECT_EQ(unk.numAttributes, 0);
        EXPECT_EQ(d.requestedTransport.protocol, 17);
        EXPECT_EQ(d.requestedAddrFamily.family, STUN_ADDR_IPv6Family);
        EXPECT_EQ(d.channelNumber.channelNumber, 0x4001);
        EXPECT_EQ(std::string(d.realm.value, d.realm.sizeValue), "example.org");
        EXPECT_EQ(d.lifetime.value, 600u);
        EXPECT_EQ(d.evenPort.evenPort, 0x80);
        EXPECT_EQ(d.reservationToken.value, 0x1122334455667788ull);
        EXPECT_TRUE(d.hasDontFragment);
        EXPECT_EQ(d.errorCode.errorClass, 4);
        EXPECT_EQ(d.errorCode.number, 1);
        EXPECT_EQ(std::string(d.errorCode.reason, 12), "Unauthorized");
        ASSERT_EQ(d.unknownAttributes.numAttributes, 3);
        EXPECT_EQ(d.unknownAttributes.attrType[2], 0x0033);
        ASSERT_TRUE(d.hasData);
        EXPECT_EQ(d.data.dataLen, 5u);
        // Decoded data is not copied: pData points into the receive buffer at data.offset, so it
        // is valid only as long as that buffer lives and stays unchanged.
        EXPECT_EQ(d.data.pData, buf + d.data.offset);
        EXPECT_EQ(memcmp(d.data.pData, payload, 5), 0);
        EXPECT_TRUE(stunlib_checkIntegrity(buf, n, &d, pw(), kPwLen));
        if (msft) {
            EXPECT_TRUE(d.hasMsftMagicCookie);
            EXPECT_EQ(d.msftVersion.value, 6u);
            EXPECT_EQ(d.msftSeqNum.sequenceNum, 77u);
            EXPECT_EQ(d.msftSeqNum.connectionId[19], 0x5c);
            EXPECT_EQ(d.bandwidth.value, 640u);
            EXPECT_EQ(std::string(d.msftCandidateIdentifier.value, 5), "cand1");
        }
    }
}

TEST(StunEncode, SmallBuffersFail)
{
    StunMsg m = newMsg(STUN_MSG_BindRequestMsg);
    stunlib_addUserName(&m, "user", ' ');
    uint8_t buf[256];
    uint32_t full = stunlib_encodeMessage(&m, buf, sizeof buf, pw(), kPwLen, nullptr, false);
    ASSERT_GT(full, 0u);
    for (uint32_t len = 0; len < full; ++len) {
        // One byte more than the encoder is told about, filled with a marker. If the marker at
        // index len changes, the encoder wrote past its limit; since that byte belongs to the
        // vector, the test can detect this without damaging other memory.
        Bytes small(len + 1, 0xEE);
        // Each length below the full size must give 0, so a cut can fall anywhere: in the header,
        // the user name, the integrity or the fingerprint.
        EXPECT_EQ(stunlib_encodeMessage(&m, small.data(), len, pw(), kPwLen, nullptr, false), 0u) << len;
        EXPECT_EQ(small[len], 0xEE) << "wrote past " << len;
    }
    EXPECT_EQ(stunlib_encodeMessage(nullptr, buf, sizeof buf, nullptr, 0, nullptr, false), 0u);
}

TEST(StunHelpers, KeysIdsKeepAlivesAndClassification)
{
    // Long-term key: MD5 of "user:realm:pass".
    auto md5 = [](const std::string& s) {
        Bytes out(16);
        unsigned int n = 0;
        EVP_Digest(s.data(), s.size(), out.data(), &n, EVP_md5(), nullptr);
        return out;
    };
    uint8_t key[16];
    stunlib_createMD5Key(key, "user", "realm", "pass");
    EXPECT_EQ(Bytes(key, key + 16), md5("user:realm:pass"));
    // Long credentials are hashed whole, never cut.
    std::string longPass(2000, 'p');
    // A 2000-character password exposes any fixed-size buffer in the key function, because a
    // shortened input would give another digest.
    stunlib_createMD5Key(key, "user", "realm", longPass.c_str());
    EXPECT_EQ(Bytes(key, key + 16), md5("user:realm:" + longPass));

    std::set<std::string> ids;
    StunMsgId id;
    // One counter for each of the 96 id bits. The arguments 7 and 1 never change, so the ids can't
    // owe their difference to them. A fair random bit stays zero through 200 draws with a chance
    // of 2^-200, so a counter left at 0 points to a bit that is fixed.
    std::vector<int> bitsSeen(96, 0);
    for (int i = 0; i < 200; ++i) {
        stunlib_createTransId(&id, 7, 1);
        ids.insert(std::string(reinterpret_cast<char*>(id.octet), 12));
        for (int b = 0; b < 96; ++b) bitsSeen[b] += (id.octet[b / 8] >> (b % 8)) & 1;
    }
    EXPECT_EQ(ids.size(), 200u);
    for (int b = 0; b < 96; ++b) EXPECT_GT(bitsSeen[b], 0) << "bit " << b << " never set";

    uint8_t buf[20];
    // A keep-alive is a bare 20-byte header, so 19 bytes of room must give 0. The first argument
    // chooses the type: true for a Binding indication (0x0011), false for a Binding request
    // (0x0001).
    EXPECT_EQ(stunlib_encodeKeepAlive(true, &id, buf, 19), 0u);
    ASSERT_EQ(stunlib_encodeKeepAlive(true, &id, buf, 20), 20u);
    EXPECT_EQ(buf[0] << 8 | buf[1], 0x0011);
    EXPECT_EQ(stunlib_getMsgLength(buf), 0);
    EXPECT_EQ(memcmp(buf + 8, id.octet, 12), 0);
    ASSERT_EQ(stunlib_encodeKeepAlive(false, &id, buf, 20), 20u);
    EXPECT_EQ(buf[0] << 8 | buf[1], 0x0001);
    bool msft = true;
    EXPECT_TRUE(stunlib_isStunMsg(buf, 20, &msft));
    EXPECT_FALSE(msft);
    EXPECT_FALSE(stunlib_isStunMsg(buf, 19, &msft));
    // The two top bits of the first byte tell the traffic apart: 00 is STUN, 01 is channel data.
    // 0x40 is therefore channel data, and 0x80, with top bits 10, is not.
    buf[0] = 0x40;
    EXPECT_FALSE(stunlib_isStunMsg(buf, 20, &msft));
    EXPECT_TRUE(stunlib_isChannelData(buf));
    buf[0] = 0x80;
    EXPECT_FALSE(stunlib_isChannelData(buf));
    buf[0] = 0;
    // The type is valid again, but the first cookie byte is no longer 0x21, so the buffer must not
    // pass as STUN.
    buf[4] = 0;
    EXPECT_FALSE(stunlib_isStunMsg(buf, 20, &msft));

    // The numbers are checked over many draws, and must stay in the range whose top bits mark
    // channel data, 0x4000 to 0x7FFF.
    for (int i = 0; i < 2000; ++i) {
        uint16_t c = stunlib_createChannelNumber();
        ASSERT_GE(c, 0x4000);
        ASSERT_LE(c, 0x7FFF);
    }
    uint8_t cd[4];
    EXPECT_EQ(stunlib_encodeChannelDataHeader(0x4ABC, 300, cd), 4u);
    EXPECT_EQ(cd[0], 0x4A);
    // 300 is 0x012C, so the low byte is 0x2C and the high byte goes into cd[2]: both fields are
    // big-endian.
    EXPECT_EQ(cd[3], 300 & 0xFF);
    uint16_t ch = 0, len = 0;
    EXPECT_EQ(stunlib_decodeChannelDataHeader(&ch, &len, cd), 4u);
    EXPECT_EQ(ch, 0x4ABC);
    EXPECT_EQ(len, 300);

    struct {
        uint16_t type;
        bool req, resp;
        const char* name;
    } types[] = {{0x0001, true, false, "BindRequest"},       {0x0101, false, true, "BindResponse"},
                 {0x0111, false, true, "BindErrorResponse"}, {0x0003, true, false, "AllocateRequest"},
                 {0x0115, false, true, "DataIndication"},    {0x0017, false, false, "DataIndication"},
                 {0x0016, false, false, "STUN_MSG_SendInd"}, {0x0119, false, true, "ChannelBindErrorResponse"},
                 {0x0002, true, false, "???"}};
    for (const auto& t : types) {
        EXPECT_EQ(stunlib_isRequest(t.type), t.req) << t.type;
        EXPECT_EQ(stunlib_isResponse(t.type), t.resp) << t.type;
        EXPECT_STREQ(stunlib_getMsgName(t.type), t.name);
    }
}

TEST(StunSetters, LimitsAndFamilies)
{
    StunMsg m = newMsg(STUN_MSG_AllocateRequestMsg);
    // Realm and user name are refused when too long, at 129 and 513 characters, and their flag
    // stays false. A nonce is shortened to 512 and accepted, so callers can't treat the setters
    // alike.
    EXPECT_FALSE(stunlib_addRealm(&m, std::string(129, 'r').c_str(), ' '));
    EXPECT_FALSE(m.hasRealm);
    EXPECT_TRUE(stunlib_addRealm(&m, std::string(128, 'r').c_str(), ' '));
    EXPECT_FALSE(stunlib_addUserName(&m, std::string(513, 'u').c_str(), ' '));
    EXPECT_FALSE(m.hasUsername);
    EXPECT_TRUE(stunlib_addNonce(&m, std::string(700, 'n').c_str(), ' '));
    EXPECT_EQ(m.nonce.sizeValue, 512);
    EXPECT_TRUE(stunlib_addRequestedAddrFamily(&m, AF_INET));
    // The stored value is the STUN family number 1, not the platform's AF_INET.
    EXPECT_EQ(m.requestedAddrFamily.family, 1);
    // Cleared because the successful call before had set it; otherwise the refused call could not
    // be shown to leave it false.
    m.hasRequestedAddrFamily = false;
    EXPECT_FALSE(stunlib_addRequestedAddrFamily(&m, AF_UNIX));
    EXPECT_FALSE(m.hasRequestedAddrFamily);
}

void keepDebugLine(const gchar*, GLogLevelFlags, const gchar* message, gpointer data)
{
    // The pointer is the vector given when the handler was registered. The text is copied into a
    // string, since GLib owns the message and may release it after the call.
    static_cast<std::vector<std::string>*>(data)->push_back(message);
}

// Keeps the debug lines of "SIP" while it lives, with GLib's debug output
// on or off as asked (the codec writes only what would be shown), and puts
// both back after.
struct SipDebugLines {
    std::vector<std::string> lines;
    // Member initialisers run in declaration order and before the constructor body, so the old
    // debug flag and environment value are saved before the body changes them.
    const gboolean debugWas = g_log_get_debug_enabled();
    const char* envWas = getenv("G_MESSAGES_DEBUG");
    // A copy, because the pointer from getenv may not survive unsetenv. After that envWas only
    // tells whether the variable was set at all.
    const std::string envKept = envWas ? envWas : "";
    guint handler = 0;
    explicit SipDebugLines(bool debugOn)
    {
        // The variable can enable debug output for a domain by itself, so it must go for the flag
        // alone to decide.
        unsetenv("G_MESSAGES_DEBUG");
        g_log_set_debug_enabled(debugOn);
        // GLib keeps the address of lines, so the object has to stay where it is and must not be
        // copied while the handler is installed.
        handler = g_log_set_handler("SIP", G_LOG_LEVEL_DEBUG, keepDebugLine, &lines);
    }
    ~SipDebugLines()
    {
        // Runs before the members are destroyed, so no message can reach lines once it is gone.
        g_log_remove_handler("SIP", handler);
        g_log_set_debug_enabled(debugWas);
        if (envWas) setenv("G_MESSAGES_DEBUG", envKept.c_str(), 1);
    }
    size_t count(const std::string& start) const
    {
        // rfind with position 0 can match only at the start, so this counts lines by prefix,
        // without searching the whole text.
        return size_t(std::count_if(lines.begin(), lines.end(),
                                    [&](const std::string& l) { return l.rfind(start, 0) == 0; }));
    }
};

// Decoder lines go to the trace file; the record dump is one debug line of "SIP".
TEST(StunTrace, TraceFileGetsTheLinesAndTheLogTheDump)
{
    char* text = nullptr;
    size_t size = 0;
    // The stream allocates its own memory; text and size are dependable only after a flush or
    // fclose, and the memory is the caller's to free. Hence the order below: close, copy into a
    // string, free.
    FILE* f = open_memstream(&text, &size);
    ASSERT_NE(f, nullptr);
    std::vector<std::string> debug;
    {
        SipDebugLines listen(true);
        StunMsg d;
        ASSERT_TRUE(stunlib_DecodeMessage(kSampleResponse.data(), kSampleResponse.size(), &d, nullptr, f, false));
        // Copied out while the helper still exists, so the checks can run after the GLib settings
        // are back.
        debug = listen.lines;
    }
    fclose(f);
    std::string out(text, size);
    free(text);
    EXPECT_NE(out.find("STUN_parse, buffer to parse: \n"), std::string::npos);
    // The heading gives the full size, 80 bytes, and the first row holds four bytes, here type and
    // length.
    EXPECT_NE(out.find("STUN Buffer (80) = [\n 01 01 00 3c\n"), std::string::npos);
    EXPECT_NE(out.find("STUN_parse, message parsed: \n"), std::string::npos);
    // The record dump must stay out of the trace file even though that file is what was passed to
    // the decoder.
    EXPECT_EQ(out.find("xorMappedAddress"), std::string::npos);
    std::vector<std::string> dumps;
    for (const std::string& line : debug)
        if (line.rfind("STUN message \n{\n", 0) == 0) dumps.push_back(line);
    ASSERT_EQ(dumps.size(), 2u);  // after the header and after the message
    // After the header no attribute has been read, so the address can appear only in the second
    // dump.
    EXPECT_EQ(dumps[0].find("xorMappedAddress"), std::string::npos);
    EXPECT_NE(dumps[1].find("xorMappedAddress \t= {192.0.2.1:32853}\n"), std::string::npos);
    EXPECT_NE(dumps[1].find("  softwareName \t= \"test vector\"\n"), std::string::npos);
}

// Without a trace file the codec's lines go to the debug log of "SIP" and are
// formatted only while GLib's default writer would show them; a trace file
// gets its lines either way.
TEST(StunTrace, DebugLinesOnlyWhenShown)
{
    // A well-formed message of 12 body bytes whose MAPPED-ADDRESS has family 3, so the failure is
    // logged by the address decoder and not by the header check.
    const Bytes unknownFamily = {0x00, 0x01, 0x00, 0x0c, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                                 0x00, 0x01, 0x00, 0x08, 0x00, 0x03, 0x00, 0x01, 1, 2, 3, 4};
    for (bool debugOn : {false, true}) {
        SCOPED_TRACE(debugOn ? "debug output on" : "debug output off");
        SipDebugLines listen(debugOn);
        StunMsg d;
        EXPECT_FALSE(stunlib_DecodeMessage(unknownFamily.data(), unknownFamily.size(), &d, nullptr, nullptr, false));
        EXPECT_FALSE(stunlib_DecodeMessage(unknownFamily.data(), 19, &d, nullptr, nullptr, false));
        ASSERT_TRUE(stunlib_DecodeMessage(kSampleResponse.data(), kSampleResponse.size(), &d, nullptr, nullptr, false));
        // Zeroed, so it claims no integrity attribute; the check reports that as missing although
        // the bytes passed along do contain one.
        StunMsg plain;
        memset(&plain, 0, sizeof plain);
        EXPECT_FALSE(stunlib_checkIntegrity(kSampleResponse.data(), kSampleResponse.size(), &plain, pw(), 0));
        stunlib_printMsg(nullptr, &d);
        stunlib_printBuffer(nullptr, kSampleResponse.data(), 4, "STUN");

        char* text = nullptr;
        size_t size = 0;
        FILE* f = open_memstream(&text, &size);
        ASSERT_NE(f, nullptr);
        // Repeats two of the calls with a trace file. Their text must appear there in both rounds
        // and must not add to the debug lines counted below.
        stunlib_printBuffer(f, kSampleResponse.data(), 4, "STUN");
        EXPECT_FALSE(stunlib_DecodeMessage(unknownFamily.data(), 19, &d, nullptr, f, false));
        fclose(f);
        const std::string traced(text, size);
        free(text);
        EXPECT_EQ(traced.rfind("STUN Buffer (4) = [\n 01 01 00 3c\n];\n", 0), 0u) << traced;
        EXPECT_NE(traced.find("stunlib_DecodeMessage: Failed to decode message header! (19, "), std::string::npos);

        const size_t want = debugOn ? 1 : 0;
        EXPECT_EQ(listen.count("Decode IP: Got unfamiliar IP family type: 03\n"), want);
        EXPECT_EQ(listen.count("stunlib_DecodeMessage: Failed to decode message header! (19, "), want);
        EXPECT_EQ(listen.count("<stunmsg> Missing integrity attribute\n"), want);
        EXPECT_EQ(listen.count("STUN message \n{\n"), want);
        EXPECT_EQ(listen.count("STUN Buffer (4) = [\n 01 01 00 3c\n];\n"), want);
        // Five calls without a file leave one line each: two failed decodes, the integrity check
        // and the two print functions. The successful decode without a file leaves none, so its
        // dumps appear only when a trace file is given.
        EXPECT_EQ(listen.lines.size(), debugOn ? 5u : 0u);
    }
}

// Ids come from per-thread blocks of kernel randomness: threads never share a
// block, and a fork child never repeats what its parent draws next.
TEST(StunTransId, ThreadsAndForkedChildrenDrawDistinctIds)
{
    auto idText = [] {
        StunMsgId id;
        stunlib_createTransId(&id, 0, 0);
        return std::string(reinterpret_cast<char*>(id.octet), STUN_MSG_ID_SIZE);
    };
    // Each vector belongs to one thread and is read after the joins, so no lock is needed. Ids are
    // gathered as strings of fixed length, because they may contain zero bytes.
    std::vector<std::string> a, b;
    std::thread ta([&] { for (int i = 0; i < 300; ++i) a.push_back(idText()); });
    std::thread tb([&] { for (int i = 0; i < 300; ++i) b.push_back(idText()); });
    ta.join();
    tb.join();
    std::set<std::string> all(a.begin(), a.end());
    all.insert(b.begin(), b.end());
    // 300 ids from each thread, so any duplicate, within a thread or between the two, makes the
    // set smaller than 600.
    EXPECT_EQ(all.size(), 600u);

    idText();  // this thread's block is now part used
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The child inherits a copy of the half-used block. If it went on drawing from that copy, its
    // next id would equal the parent's next one, which the last check rules out.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string id = idText();
        // _exit skips the exit handlers and stdio buffers copied from the parent, so the child
        // doesn't run the test program's shutdown or print its output twice. The exit code reports
        // whether the whole id was written.
        _exit(write(fds[1], id.data(), id.size()) == ssize_t(id.size()) ? 0 : 1);
    }
    // With the parent's write end closed, a child that dies early makes read return 0, not wait
    // forever.
    close(fds[1]);
    std::string parentNext = idText();
    char childId[STUN_MSG_ID_SIZE];
    // One read is enough: a 12-byte pipe write is far below PIPE_BUF and arrives whole.
    ASSERT_EQ(read(fds[0], childId, sizeof childId), ssize_t(sizeof childId));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(std::string(childId, sizeof childId), parentNext);
}

TEST(StunMutex, CreateLockUnlock)
{
    Stun_Mutex* m = nullptr;
    ASSERT_TRUE(Stun_MutexCreate(&m, "t"));
    EXPECT_TRUE(Stun_MutexLock(m));
    // The second lock from the same thread must succeed, so the mutex has to be recursive; a plain
    // one would block here. Each lock is matched by an unlock before the mutex is destroyed.
    EXPECT_TRUE(Stun_MutexLock(m));
    EXPECT_TRUE(Stun_MutexUnlock(m));
    EXPECT_TRUE(Stun_MutexUnlock(m));
    EXPECT_TRUE(Stun_MutexDestroy(m));
}

} // namespace

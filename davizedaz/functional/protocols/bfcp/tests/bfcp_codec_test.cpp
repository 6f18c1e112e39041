// The floor control codec against hand-written wire bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bfcp/bfcp.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The bytes are copied without a size check, so a test input must fit into the packet's data
// array.
BfcpPacket packetOf(const Bytes& bytes) {
    BfcpPacket p;
    bfcp_packet_clear(&p);
    memcpy(p.data, bytes.data(), bytes.size());
    p.length = static_cast<uint32_t>(bytes.size());
    return p;
}

// Only the octets within length are compared, so whatever lies behind them in the buffer does not
// matter.
Bytes bytesOf(const BfcpPacket& p) { return Bytes(p.data, p.data + p.length); }

// Header: version 1, primitive, payload words, conference 0x01020304, transaction 0x0506, user 0x0708.
Bytes header(uint8_t primitive, uint16_t words, uint8_t first = 0x20) {
    // The default first octet 0x20 is version 1 shifted left by five. Tests pass 0x30 to add the
    // responder bit used for sending, or 0x48 for version 2 with the bit read on receipt.
    return {first, primitive, uint8_t(words >> 8), uint8_t(words), 1, 2, 3, 4, 5, 6, 7, 8};
}

// Takes the first part by value, so the caller's bytes stay unchanged and can be compared later.
Bytes join(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Pins the exact octets the encoder produces, so a change in attribute order, nested lengths or
// padding shows up here even if the decoder would still accept the result.
TEST(BfcpEncode, GoldenMessages) {
    BfcpPacket p;
    BfcpMessage m;

    // FloorStatus: FLOOR-ID then FLOOR-REQUEST-INFORMATION with request id 5.
    EXPECT_EQ(36u, bfcp_build_floor_status(&p, &m, 0x01020304, 9, 0x0708, BFCP_GRANTED, 0x8001, 0x0042));
    // The request id 5 is not among the arguments; the build function supplies it. The 24 octets
    // after the header make the 6 payload words.
    EXPECT_EQ((Bytes{0x30, 8,    0, 6,   1, 2, 3, 4, 0x80, 0x01, 7, 8,  // header, responder bit
                     0x04, 0x04, 0, 9,                                  // FLOOR-ID 9
                     0x1E, 20,   0, 5,                                  // FLOOR-REQUEST-INFORMATION id 5
                     0x24, 8,    0, 5,                                  // OVERALL-REQUEST-STATUS id 5
                     0x0A, 4,    3, 0,                                  // REQUEST-STATUS GRANTED, position 0
                     0x22, 4,    0, 9,                                  // FLOOR-REQUEST-STATUS floor 9
                     0x20, 4,    0, 0x42}),                             // REQUESTED-BY-INFORMATION
              bytesOf(p));

    // HelloAck: the two fixed SUPPORTED lists, 44 octets, payload 8 words.
    ASSERT_TRUE(bfcp_build_reply(&p, &m, BFCP_HELLO_ACK, 0x01020304, 0x0708, 0x0506, 0));
    // The attribute list has length 12 and ends on a word boundary. The primitive list has length
    // 18 and is followed by two zero octets that its length does not count.
    EXPECT_EQ((Bytes{0x20, 12,   0,    8,    1,    2,    3,    4,    5,    6,    7,    8,    0x14, 0x0C, 0x04,
                     0x06, 0x08, 0x0A, 0x0C, 0x14, 0x16, 0x1E, 0x22, 0x20, 0x16, 0x12, 0x01, 0x02, 0x04, 0x07,
                     0x08, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x5B, 0x5C, 0x5D, 0,    0}),
              bytesOf(p));

    // Hello: header only; the encoder reports the empty payload.
    EXPECT_FALSE(bfcp_build_hello(&p, &m, 0x01020304, 0x0708, 0x0506));
    // The false result above means no payload, not a failed encode, so the twelve header octets
    // must still be right.
    EXPECT_EQ(header(BFCP_HELLO, 0), bytesOf(p));

    // FloorRequest with floor id 0: no FLOOR-ID attribute at all.
    bfcp_msg_clear(&m);
    // The request id 0x22 is passed on purpose: FloorRequest has no use for it, and it must not
    // show up in the bytes.
    bfcp_msg_init(&m, BFCP_FLOOR_REQUEST, 0x01020304, 0x0506, 0x0708, 0, 0x22, 0, 0, 0, 0);
    EXPECT_FALSE(bfcp_msg_encode(&p, &m));
    EXPECT_EQ(header(BFCP_FLOOR_REQUEST, 0), bytesOf(p));

    // FloorRelease: FLOOR-REQUEST-ID then FLOOR-ID.
    bfcp_msg_clear(&m);
    bfcp_msg_init(&m, BFCP_FLOOR_RELEASE, 0x01020304, 0x0506, 0x0708, 3, 0x22, 0, 0, 0, 0);
    ASSERT_TRUE(bfcp_msg_encode(&p, &m));
    EXPECT_EQ(join(header(BFCP_FLOOR_RELEASE, 2), {0x06, 4, 0, 0x22, 0x04, 4, 0, 3}), bytesOf(p));

    // Error: ERROR-CODE with its padding octet.
    bfcp_msg_clear(&m);
    // The last argument sets the responder flag, which turns the first octet from 0x20 into 0x30.
    bfcp_msg_init(&m, BFCP_ERROR, 0x01020304, 0x0506, 0x0708, 0, 0, 0, 4, 0, 1);
    ASSERT_TRUE(bfcp_msg_encode(&p, &m));
    EXPECT_EQ(join(header(BFCP_ERROR, 1, 0x30), {0x0C, 4, 4, 0}), bytesOf(p));
    EXPECT_EQ(0x0506, bfcp_packet_transaction_id(&p));
}

// Round trip through encoder and decoder. The responder flag is left out, because sending and
// receiving use different bits.
TEST(BfcpDecode, BuiltMessagesReadBack) {
    BfcpPacket p;
    BfcpMessage m, d;
    // Starts as true so that the check below proves the decoder resets it.
    bool more = true;
    bfcp_build_floor_status(&p, &m, 77, 9, 12, BFCP_REVOKED, 32770, 44);
    ASSERT_TRUE(bfcp_msg_decode(&d, &p, &more));
    EXPECT_FALSE(more);
    EXPECT_EQ(1, d.version);
    EXPECT_EQ(BFCP_FLOOR_STATUS, d.primitive);
    EXPECT_EQ(6, d.payloadLength);
    EXPECT_EQ(77u, d.conferenceId);
    EXPECT_EQ(32770, d.transactionId);
    EXPECT_EQ(12, d.userId);
    // FLOOR-ID and FLOOR-REQUEST-STATUS both name floor 9.
    EXPECT_EQ(9, d.floorIds[0]);
    // The second entry comes from the status nested in FLOOR-REQUEST-INFORMATION, which the
    // decoder adds to the same array. The third slot stays 0.
    EXPECT_EQ(9, d.floorIds[1]);
    EXPECT_EQ(0, d.floorIds[2]);
    EXPECT_EQ(5, d.floorRequestId);
    EXPECT_EQ(BFCP_REVOKED, d.requestStatus);
    EXPECT_EQ(44, d.requestedById);

    bfcp_build_reply(&p, &m, BFCP_HELLO_ACK, 1, 2, 3, 0);
    ASSERT_TRUE(bfcp_msg_decode(&d, &p, &more));
    // The one-octet form is shifted right on receipt: 0x04 reads back as 2, 0x14 as 10 and 0x22 as
    // 17.
    EXPECT_EQ((Bytes{2, 3, 4, 5, 6, 10, 11, 15, 17, 16}), Bytes(d.supportedAttributes, d.supportedAttributes + 10));
    EXPECT_EQ(0, d.supportedAttributes[10]);
    // Sixteenth and last entry of the fixed list; primitives are stored as sent, without a shift.
    EXPECT_EQ(0x5D, d.supportedPrimitives[15]);
}

// The first decode must consume exactly the 12-octet Hello and leave the query at the start of the
// same packet, ready for a second call.
TEST(BfcpDecode, TwoMessagesInOneDatagram) {
    const Bytes hello = header(BFCP_HELLO, 0);
    const Bytes query = join(header(BFCP_FLOOR_QUERY, 1), {0x04, 4, 0, 7});
    BfcpPacket p = packetOf(join(hello, query));
    BfcpMessage m;
    bool more = false;
    ASSERT_TRUE(bfcp_msg_decode(&m, &p, &more));
    EXPECT_EQ(BFCP_HELLO, m.primitive);
    EXPECT_TRUE(more);
    // Equality with the query covers both the moved octets and the reduced length.
    EXPECT_EQ(query, bytesOf(p));
    ASSERT_TRUE(bfcp_msg_decode(&m, &p, &more));
    EXPECT_EQ(BFCP_FLOOR_QUERY, m.primitive);
    EXPECT_EQ(7, m.floorIds[0]);
    EXPECT_FALSE(more);
}

TEST(BfcpDecode, AttributeForms) {
    struct Case {
        const char* name;
        Bytes attributes;
        void (*check)(const BfcpMessage&);
    };
    // Each row is a complete attribute area, padding included. Several rows end with an ordinary
    // attribute after the unusual one, which is found only if the decoder stepped over the right
    // number of octets. In the status info row, length 5 is padded to 8 and the unknown type's
    // length 2 to 4, so the FLOOR-ID starts at offset 12.
    const Case cases[] = {
        {"priority takes the top three bits",
         {0x08, 4, 0xE0, 0},
         [](const BfcpMessage& m) { EXPECT_EQ(7u, m.priority); }},
        {"floor ids beyond three are dropped",
         {0x04, 4, 0, 1, 0x04, 4, 0, 2, 0x04, 4, 0, 3, 0x04, 4, 0, 4},
         [](const BfcpMessage& m) { EXPECT_EQ(3, m.floorIds[2]); }},
        {"error code with details skips the details",
         {0x0D, 7, 4, 0x41, 0x42, 0x43, 0x44, 0, 0x04, 4, 0, 5},
         [](const BfcpMessage& m) {
             // The type octet 0x0D has its lowest bit set and still reads as type 6, the same as
             // 0x0C. Length 7 is padded to 8, where the FLOOR-ID begins.
             EXPECT_EQ(4u, m.errorCode);
             EXPECT_EQ(5, m.floorIds[0]);
         }},
        {"supported attributes as 16-bit entries",
         {0x14, 7, 0, 2, 0, 3, 0, 0},
         [](const BfcpMessage& m) {
             // The leading zero octet selects the 16-bit form, whose entries are taken without a
             // shift. Length 7 yields (7 - 3) / 2 = 2 entries, so the third slot stays 0.
             EXPECT_EQ(2, m.supportedAttributes[0]);
             EXPECT_EQ(3, m.supportedAttributes[1]);
             EXPECT_EQ(0, m.supportedAttributes[2]);
         }},
        {"status info and unknown types are skipped",
         {0x12, 5, 'o', 'k', 'x', 0, 0, 0, 0x3E, 2, 0, 0, 0x04, 4, 0, 6},
         [](const BfcpMessage& m) { EXPECT_EQ(6, m.floorIds[0]); }},
        {"beneficiary information nests a user uri",
         {0x1C, 8, 0, 9, 0x1A, 4, 'a', 'b', 0x06, 4, 0, 0x11},
         [](const BfcpMessage& m) { EXPECT_EQ(0x11, m.floorRequestId); }},
        {"supported primitives keep 22",
         Bytes{0x16, 26, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 0, 0},
         [](const BfcpMessage& m) { EXPECT_EQ(22, m.supportedPrimitives[21]); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The header counts payload in words. A row of uneven size would be cut by the division
        // below, leaving a remainder that looks like another message.
        ASSERT_EQ(0u, c.attributes.size() % 4);
        BfcpPacket p = packetOf(join(header(BFCP_FLOOR_STATUS, uint16_t(c.attributes.size() / 4)), c.attributes));
        BfcpMessage m;
        bool more = true;
        ASSERT_TRUE(bfcp_msg_decode(&m, &p, &more));
        EXPECT_FALSE(more);
        c.check(m);
    }
}

// A refused packet must have no side effects: the message, the packet bytes and the length stay as
// they were, and moreFollows is false.
TEST(BfcpDecode, RejectedPacketsAreLeftAlone) {
    struct Case {
        const char* name;
        Bytes bytes;
    };
    // The rows sit close to the limits: 19, 90 and 94 lie just outside the accepted primitive
    // ranges. The 255-word row carries all of its 1020 octets, so the payload cap refuses it and
    // not a short packet. In the row with an attribute past the payload, the octets exist in the
    // packet but lie behind the one word the header announces.
    const Case cases[] = {
        {"eleven octets", {0x20, BFCP_HELLO, 0, 0, 1, 2, 3, 4, 5, 6, 7}},
        {"payload of one word in a 12-octet packet", header(BFCP_FLOOR_REQUEST, 1)},
        {"version 0", header(BFCP_HELLO, 0, 0x00)},
        {"primitive 19", header(19, 0)},
        {"primitive 90", header(90, 0)},
        {"primitive 94", header(94, 0)},
        {"payload of 255 words", join(header(BFCP_HELLO, 255), Bytes(1020, 0))},
        // An attribute of length 0 or 1 would never move the reader on.
        {"zero-length attribute", join(header(BFCP_HELLO, 1), {0x3E, 0, 0, 0})},
        {"one-length attribute", join(header(BFCP_HELLO, 1), {0x3E, 1, 0, 0})},
        {"floor id shorter than its value", join(header(BFCP_FLOOR_QUERY, 1), {0x04, 2, 0, 0})},
        {"error code without its code", join(header(BFCP_ERROR, 1), {0x0C, 2, 0, 0})},
        {"attribute past the payload", join(header(BFCP_FLOOR_QUERY, 1), {0x12, 8, 'a', 'b', 0, 0, 0, 0})},
        {"group past the payload", join(header(BFCP_FLOOR_STATUS, 2), {0x1E, 20, 0, 5, 0x24, 4, 0, 5})},
        // Counts of supported lists used to underflow below two octets.
        {"supported primitives of length 1", join(header(BFCP_HELLO_ACK, 1), {0x16, 1, 0, 0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BfcpPacket p = packetOf(c.bytes);
        BfcpMessage m;
        bfcp_msg_clear(&m);
        // Marker value: if the decoder wrote to the message before refusing the packet, the check
        // at the end of the loop would no longer find it.
        m.userId = 0x4242;
        bool more = true;
        EXPECT_FALSE(bfcp_msg_decode(&m, &p, &more));
        EXPECT_FALSE(more);
        EXPECT_EQ(c.bytes, bytesOf(p));
        EXPECT_EQ(0x4242, m.userId);
    }
}

TEST(BfcpDecode, AcceptedHeaders) {
    // Legacy acks, version 2 and the responder bit as peers send it.
    for (uint8_t prim : {uint8_t(BFCP_LEGACY_FLOOR_REQUEST_STATUS_ACK), uint8_t(BFCP_LEGACY_FLOOR_STATUS_ACK),
                         uint8_t(BFCP_GOODBYE_ACK), uint8_t(0)}) {
        // 0x48 combines version 2 (0x40) with the responder bit 0x08.
        BfcpPacket p = packetOf(header(prim, 0, 0x48));
        BfcpMessage m;
        bool more = true;
        // The cast makes a failure print the number; a uint8_t would be streamed as a character.
        ASSERT_TRUE(bfcp_msg_decode(&m, &p, &more)) << int(prim);
        EXPECT_EQ(prim, m.primitive);
        EXPECT_EQ(2, m.version);
        EXPECT_EQ(1, m.responderFlag);
        EXPECT_EQ(0x01020304u, m.conferenceId);
        EXPECT_EQ(0x0506, m.transactionId);
        EXPECT_EQ(0x0708, m.userId);
    }
}

TEST(BfcpNames, LogLines) {
    BfcpPacket p;
    BfcpMessage m;
    char line[160];
    bfcp_build_floor_status(&p, &m, 1, 2, 3, BFCP_GRANTED, 32771, 4);
    bfcp_msg_log_text(line, sizeof line, &m, "sending");
    // Floor status messages show the request status in parentheses. The legacy ack below has none.
    EXPECT_STREQ("sending BFCP packet with primitive: BFCP_FLOOR_STATUS (GRANTED), trans id 32771", line);
    bfcp_build_reply(&p, &m, BFCP_LEGACY_FLOOR_STATUS_ACK, 1, 2, 3, 0);
    bfcp_msg_log_text(line, sizeof line, &m, "received");
    EXPECT_STREQ("received BFCP packet with primitive: ZUL BFCP_FLOOR_STATUS_ACK, trans id 3", line);
    // Only primitive and status change; the transaction id 3 remains from the reply built above.
    // Status 9 has no name and must give the fallback text.
    m.primitive = BFCP_FLOOR_REQUEST_STATUS;
    m.requestStatus = 9;
    bfcp_msg_log_text(line, sizeof line, &m, "received");
    EXPECT_STREQ("received BFCP packet with primitive: BFCP_FLOOR_REQUEST_STATUS (Unknown status), trans id 3", line);

    // The lookups differ in their fallbacks: the log name gives UNKNOWN even for the defined
    // BFCP_USER_QUERY, while the list name gives UNKNOWN_PRIMITIVE.
    EXPECT_STREQ("UNKNOWN", bfcp_primitive_log_name(BFCP_USER_QUERY));
    EXPECT_STREQ("UNKNOWN", bfcp_primitive_log_name(200));
    EXPECT_STREQ(".", bfcp_primitive_list_name(0));
    EXPECT_STREQ("ZUL_ERROR_ACK", bfcp_primitive_list_name(92));
    EXPECT_STREQ("UNKNOWN_PRIMITIVE", bfcp_primitive_list_name(50));
    EXPECT_STREQ("UNKNOWN", bfcp_fp_status_name(0));
    EXPECT_STREQ("BFCP_REVOKED", bfcp_fp_status_name(7));
    EXPECT_STREQ("UNKNOWN_2", bfcp_fp_status_name(8));
    EXPECT_STREQ("Unknown status", bfcp_request_status_name(0));
}

// The two counters use separate halves of the 16-bit range, so ids created by the two sides do not
// collide. Both wrap and out-of-range starting values are tried.
TEST(BfcpTransactionIds, CountersWrap) {
    uint16_t fcs = BFCP_FCS_FIRST_TRANSACTION_ID;
    EXPECT_EQ(32770, bfcp_next_fcs_transaction_id(&fcs));
    fcs = 65534;
    EXPECT_EQ(65535, bfcp_next_fcs_transaction_id(&fcs));
    // The wrap goes to 32769, the first id, and not to 32768.
    EXPECT_EQ(32769, bfcp_next_fcs_transaction_id(&fcs));
    fcs = 5;  // outside the server's range
    EXPECT_EQ(32769, bfcp_next_fcs_transaction_id(&fcs));

    uint16_t fp = 0;
    EXPECT_EQ(1, bfcp_next_fp_transaction_id(&fp));
    fp = 32766;
    EXPECT_EQ(32767, bfcp_next_fp_transaction_id(&fp));
    EXPECT_EQ(1, bfcp_next_fp_transaction_id(&fp));
    fp = 40000;
    EXPECT_EQ(1, bfcp_next_fp_transaction_id(&fp));
}

TEST(BfcpQueue, BoundedAndInOrder) {
    // Zero-initialised before the reset, because reset frees whatever the queue says it holds.
    BfcpPacketQueue q{};
    bfcp_queue_reset(&q);
    EXPECT_TRUE(bfcp_queue_is_empty(&q));
    EXPECT_EQ(nullptr, bfcp_queue_peek(&q));
    BfcpPacket p, out;
    BfcpMessage m;
    uint16_t next = 0;
    for (int i = 1; i <= BFCP_QUEUE_SLOTS; ++i) {
        bfcp_build_hello(&p, &m, 1, 1, uint16_t(i));
        // A push returns the number of packets now queued. A full queue gives -1 and takes
        // nothing.
        EXPECT_EQ(i, bfcp_queue_push(&q, &p, p.length));
    }
    EXPECT_EQ(-1, bfcp_queue_push(&q, &p, p.length));
    ASSERT_TRUE(bfcp_queue_pop(&q, &out));
    EXPECT_EQ(1, bfcp_packet_transaction_id(&out));
    bfcp_build_hello(&p, &m, 1, 1, 11);
    // The pop freed one slot, so this push fills the queue again and returns the full count. Id 11
    // follows on from the ids pushed in the loop.
    EXPECT_EQ(BFCP_QUEUE_SLOTS, bfcp_queue_push(&q, &p, p.length));
    // The head may be changed in place while it stays queued.
    bfcp_queue_peek(&q)->retransmissions = 3;
    // A second peek sees the new value, so peek hands out the queued packet itself and not a copy.
    EXPECT_EQ(3, bfcp_queue_peek(&q)->retransmissions);
    next = 2;
    while (!bfcp_queue_is_empty(&q)) {
        // Ids 2 to 11 must come out in push order, across the point where a slot was freed and
        // filled again. The counter then stands at 12.
        EXPECT_EQ(next++, bfcp_packet_transaction_id(bfcp_queue_peek(&q)));
        EXPECT_TRUE(bfcp_queue_drop(&q));
    }
    EXPECT_EQ(12, next);
    // Drop and pop on an empty queue report false.
    EXPECT_FALSE(bfcp_queue_drop(&q));
    EXPECT_FALSE(bfcp_queue_pop(&q, &out));
    // Reset frees what is still queued (checked under the address sanitizer).
    bfcp_queue_push(&q, &p, p.length);
    bfcp_queue_push(&q, &p, p.length);
    bfcp_queue_reset(&q);
    EXPECT_TRUE(bfcp_queue_is_empty(&q));
}

}  // namespace

// Floor control codec: header, attributes, several messages per datagram.
#include "bfcp/bfcp.h"

#include <cstring>

namespace {

// Fixed lists this side announces in HelloAck: attribute types shifted left
// by one, then the primitives (the last three are the legacy acks).
const uint8_t kSupportedAttributes[] = {0x04, 0x06, 0x08, 0x0A, 0x0C, 0x14, 0x16, 0x1E, 0x22, 0x20};
// Sixteen entries plus the two header octets give length 18, so the encoder adds two zero octets
// to reach a word boundary. The ten attribute entries above make 12 and need no padding. If the
// size of either list changes, its padding in bfcp_msg_encode has to change too, since the payload
// is counted in whole words.
const uint8_t kSupportedPrimitives[] = {0x01, 0x02, 0x04, 0x07, 0x08, 0x0B, 0x0C, 0x0D,
                                        0x0E, 0x0F, 0x10, 0x11, 0x12, 0x5B, 0x5C, 0x5D};

constexpr uint8_t kVersion = 1;
constexpr uint8_t kResponderBitSend = 0x10;
// Receipt reads the responder flag from this bit (what the floor peers we
// talk to have always been answered with).
constexpr uint8_t kResponderBitRecv = 0x08;

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t get32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Bounded cursor over packet data. pos advances even when an octet falls outside the buffer and is
// dropped, so it counts the octets asked for, not the octets stored. All multi-octet values go out
// high octet first.
struct Writer {
    uint8_t* data;
    uint32_t pos;
    void u8(uint8_t v) {
        if (pos < BFCP_PACKET_SIZE) data[pos] = v;
        ++pos;
    }
    void u16(uint16_t v) {
        u8(uint8_t(v >> 8));
        u8(uint8_t(v));
    }
    void u32(uint32_t v) {
        u16(uint16_t(v >> 16));
        u16(uint16_t(v));
    }
    // The type sits in the upper seven bits and the lowest bit stays 0. The length counts these
    // two header octets as well as the value, so a 16-bit value needs length 4.
    void attr(uint8_t type, uint8_t length) {
        u8(uint8_t(type << 1));
        u8(length);
    }
};

// Smallest length each attribute type can have; anything shorter is malformed.
uint32_t minimumLength(uint8_t type) {
    // The lengths include the two header octets: 4 covers the two value octets the decoder reads
    // for these types, 3 covers the single error code octet. The default of 2 matters for unknown
    // types as well, because a length below the header size would let the read position stand
    // still.
    switch (type) {
    case BFCP_BENEFICIARY_ID:
    case BFCP_FLOOR_ID:
    case BFCP_FLOOR_REQUEST_ID:
    case BFCP_PRIORITY:
    case BFCP_REQUEST_STATUS:
    case BFCP_BENEFICIARY_INFORMATION:
    case BFCP_FLOOR_REQUEST_INFORMATION:
    case BFCP_REQUESTED_BY_INFORMATION:
    case BFCP_FLOOR_REQUEST_STATUS_ATTR:
    case BFCP_OVERALL_REQUEST_STATUS: return 4;
    case BFCP_ERROR_CODE: return 3;
    default: return 2;
    }
}

// Each of these types starts with two value octets, followed by further complete attributes. The
// decoder steps into them instead of over them.
bool isGrouped(uint8_t type) {
    return type == BFCP_BENEFICIARY_INFORMATION || type == BFCP_FLOOR_REQUEST_INFORMATION ||
           type == BFCP_REQUESTED_BY_INFORMATION || type == BFCP_FLOOR_REQUEST_STATUS_ATTR ||
           type == BFCP_OVERALL_REQUEST_STATUS;
}

// Rounds up to the next multiple of four: 7 becomes 8, while 8 stays 8.
uint32_t padded(uint32_t pos) { return (pos + 3u) & ~3u; }

// Zero marks a free slot, so ids fill the array in arrival order and an id of 0 takes up no room.
// Once every slot is used, further ids are dropped without an error. Duplicates are kept.
void addFloorId(BfcpMessage* msg, uint16_t id) {
    for (uint16_t& slot : msg->floorIds)
        if (slot == 0) {
            slot = id;
            return;
        }
}

// Reads the attributes in [12, end). False on a malformed attribute.
bool decodeAttributes(BfcpMessage* msg, const uint8_t* data, uint32_t end) {
    uint32_t pos = BFCP_HEADER_SIZE;
    while (pos < end) {
        // Attributes sit on 4-octet boundaries inside a whole number of words,
        // so at least 4 octets remain here.
        const uint8_t type = data[pos] >> 1;
        const uint32_t length = data[pos + 1];
        // The length is compared with the payload end, not the packet end, so an attribute cannot
        // reach into a following message. With one payload word, end is 16, and an attribute at 12
        // with length 8 is refused because 20 exceeds 16.
        if (length < minimumLength(type) || pos + length > end) return false;
        const uint8_t* value = data + pos + 2;
        if (isGrouped(type) || type == BFCP_FLOOR_ID || type == BFCP_FLOOR_REQUEST_ID || type == BFCP_BENEFICIARY_ID ||
            type == BFCP_PRIORITY || type == BFCP_REQUEST_STATUS) {
            // Groups are flattened: their ids land in the same message fields as the stand-alone
            // attributes. A later FLOOR-REQUEST-ID or group id overwrites an earlier one, while
            // floor ids accumulate. A FloorStatus naming floor 9 in FLOOR-ID and again inside its
            // group therefore fills two slots.
            switch (type) {
            case BFCP_FLOOR_ID:
            case BFCP_FLOOR_REQUEST_STATUS_ATTR: addFloorId(msg, get16(value)); break;
            case BFCP_FLOOR_REQUEST_ID:
            case BFCP_FLOOR_REQUEST_INFORMATION:
            case BFCP_OVERALL_REQUEST_STATUS: msg->floorRequestId = get16(value); break;
            case BFCP_REQUESTED_BY_INFORMATION: msg->requestedById = get16(value); break;
            // The priority is held in the top three bits of the first value octet, so 0xE0 yields
            // 7.
            case BFCP_PRIORITY: msg->priority = value[0] >> 5; break;
            case BFCP_REQUEST_STATUS:
                msg->requestStatus = value[0];
                msg->queuePosition = value[1];
                break;
            default: break;  // beneficiary id and information: value skipped
            }
            // Grouped attributes: their nested attributes are read next.
            pos += isGrouped(type) ? 4 : padded(length);
            continue;
        }
        // Cannot wrap below zero, since minimumLength already demanded at least 2.
        const uint32_t valueLength = length - 2;
        switch (type) {
        case BFCP_ERROR_CODE: msg->errorCode = value[0]; break;
        case BFCP_SUPPORTED_ATTRIBUTES: {
            int n = 0;
            // A non-zero first octet selects the one-octet form, where each entry carries its type
            // shifted left by one. A leading zero is taken as the high octet of a 16-bit entry.
            if (valueLength > 0 && value[0] != 0) {
                for (uint32_t i = 0; i < valueLength && n < BFCP_MAX_ATTRIBUTES; ++i)
                    msg->supportedAttributes[n++] = value[i] >> 1;
            } else if (length >= 3) {
                // Some servers send the list as 16-bit entries.
                const uint32_t entries = (length - 3) / 2;
                // Only the low octet of each entry is used, and it is not shifted. Length 7 with
                // values 0, 2, 0, 3, 0 gives two entries, read at offsets 1 and 3 as types 2 and
                // 3.
                for (uint32_t i = 0; i < entries && n < BFCP_MAX_ATTRIBUTES; ++i)
                    msg->supportedAttributes[n++] = value[2 * i + 1];
            }
            break;
        }
        case BFCP_SUPPORTED_PRIMITIVES: {
            int n = 0;
            // Primitives are plain octets without a shift. Entries beyond BFCP_MAX_PRIMITIVES are
            // ignored, but the attribute is still skipped at its full length.
            for (uint32_t i = 0; i < valueLength && n < BFCP_MAX_PRIMITIVES; ++i)
                msg->supportedPrimitives[n++] = value[i];
            break;
        }
        default: break;  // informational texts and unknown types are skipped
        }
        // Every leaf attribute, ERROR-CODE with its details included, ends at its length.
        pos = padded(pos + length);
    }
    return true;
}

}  // namespace

void bfcp_packet_clear(BfcpPacket* packet) { memset(packet, 0, sizeof *packet); }
// The zero state carries meaning: a 0 in attributeList ends the list, and a 0 in floorIds is a
// free slot.
void bfcp_msg_clear(BfcpMessage* msg) { memset(msg, 0, sizeof *msg); }

// Two ranges are accepted, 0 to 18 and the legacy acks 91 to 93. Both the datagram decoder and the
// stream splitter depend on this test.
bool bfcp_primitive_known(uint32_t primitive) {
    return primitive <= BFCP_GOODBYE_ACK ||
           (primitive >= BFCP_LEGACY_FLOOR_REQUEST_STATUS_ACK && primitive <= BFCP_LEGACY_FLOOR_STATUS_ACK);
}

// Fills the header fields and chooses which attributes the encoder writes, and in which order. It
// does not clear the message: callers run bfcp_msg_clear first, otherwise old attributeList
// entries behind the new ones would be encoded too. Arguments that the primitive does not use are
// ignored.
void bfcp_msg_init(BfcpMessage* msg, uint32_t primitive, uint32_t conferenceId, uint16_t transactionId, uint16_t userId,
                   uint16_t floorId, uint16_t floorRequestId, uint32_t requestStatus, uint32_t errorCode,
                   uint16_t requestedById, uint8_t responderFlag) {
    msg->version = kVersion;
    msg->primitive = primitive;
    msg->conferenceId = conferenceId;
    msg->transactionId = transactionId;
    msg->userId = userId;
    msg->responderFlag = responderFlag;
    uint8_t* list = msg->attributeList;
    switch (primitive) {
    case BFCP_FLOOR_REQUEST:
    case BFCP_FLOOR_QUERY:
        msg->floorIds[0] = floorId;
        list[0] = BFCP_FLOOR_ID;
        break;
    case BFCP_FLOOR_RELEASE:
        msg->floorIds[0] = floorId;
        msg->floorRequestId = floorRequestId;
        list[0] = BFCP_FLOOR_REQUEST_ID;
        list[1] = BFCP_FLOOR_ID;
        break;
    case BFCP_FLOOR_REQUEST_STATUS:
    case BFCP_FLOOR_STATUS:
        msg->floorIds[0] = floorId;
        msg->floorRequestId = floorRequestId;
        msg->requestStatus = requestStatus;
        msg->requestedById = requestedById;
        msg->queuePosition = 0;
        // FLOOR-REQUEST-INFORMATION already carries the first floor id in its nested status. Only
        // FloorStatus names the floor in a separate FLOOR-ID ahead of it.
        if (primitive == BFCP_FLOOR_STATUS) {
            list[0] = BFCP_FLOOR_ID;
            list[1] = BFCP_FLOOR_REQUEST_INFORMATION;
        } else {
            list[0] = BFCP_FLOOR_REQUEST_INFORMATION;
        }
        break;
    case BFCP_HELLO_ACK:
        list[0] = BFCP_SUPPORTED_ATTRIBUTES;
        list[1] = BFCP_SUPPORTED_PRIMITIVES;
        break;
    case BFCP_ERROR:
        msg->errorCode = errorCode;
        list[0] = BFCP_ERROR_CODE;
        break;
    default: break;
    }
}

// Writes the header, then the attributes in attributeList order up to the first zero entry, and
// finally patches the payload length. The result says whether there is a payload: a header-only
// message such as Hello returns false, yet the packet is complete with length 12.
bool bfcp_msg_encode(BfcpPacket* packet, const BfcpMessage* msg) {
    bfcp_packet_clear(packet);
    Writer w{packet->data, 0};
    w.u8(uint8_t((msg->version << 5) | (msg->responderFlag ? kResponderBitSend : 0)));
    w.u8(uint8_t(msg->primitive));
    // Placeholder for the payload length, which is known only after the attributes are written.
    w.u16(0);
    w.u32(msg->conferenceId);
    w.u16(msg->transactionId);
    w.u16(msg->userId);
    for (int i = 0; i < BFCP_MAX_ATTRIBUTES && msg->attributeList[i] != 0; ++i) {
        switch (msg->attributeList[i]) {
        case BFCP_BENEFICIARY_ID:
            w.attr(BFCP_BENEFICIARY_ID, 4);
            w.u16(msg->beneficiaryId);
            break;
        case BFCP_FLOOR_ID:
            // One attribute goes out per non-zero slot. A FloorRequest for floor 0 thus ends up
            // without any attribute.
            for (uint16_t id : msg->floorIds)
                if (id != 0) {
                    w.attr(BFCP_FLOOR_ID, 4);
                    w.u16(id);
                }
            break;
        case BFCP_FLOOR_REQUEST_ID:
            w.attr(BFCP_FLOOR_REQUEST_ID, 4);
            w.u16(msg->floorRequestId);
            break;
        case BFCP_PRIORITY:
            w.attr(BFCP_PRIORITY, 4);
            w.u8(uint8_t(msg->priority << 5));
            w.u8(0);
            break;
        case BFCP_REQUEST_STATUS:
            w.attr(BFCP_REQUEST_STATUS, 4);
            w.u8(uint8_t(msg->requestStatus));
            w.u8(msg->queuePosition);
            break;
        case BFCP_ERROR_CODE:
            w.attr(BFCP_ERROR_CODE, 4);
            w.u8(uint8_t(msg->errorCode));
            w.u8(0);
            break;
        case BFCP_SUPPORTED_ATTRIBUTES:
            w.attr(BFCP_SUPPORTED_ATTRIBUTES, 2 + sizeof kSupportedAttributes);
            for (uint8_t v : kSupportedAttributes) w.u8(v);
            break;
        case BFCP_SUPPORTED_PRIMITIVES:
            w.attr(BFCP_SUPPORTED_PRIMITIVES, 2 + sizeof kSupportedPrimitives);
            for (uint8_t v : kSupportedPrimitives) w.u8(v);
            w.u16(0);
            break;
        case BFCP_FLOOR_REQUEST_INFORMATION:
            // The outer length spans the whole group: 4 octets of its own, 8 for the overall
            // status and 4 each for the floor status and the requester. The 8 of
            // OVERALL-REQUEST-STATUS in turn includes the nested REQUEST-STATUS.
            w.attr(BFCP_FLOOR_REQUEST_INFORMATION, 20);
            w.u16(msg->floorRequestId);
            w.attr(BFCP_OVERALL_REQUEST_STATUS, 8);
            w.u16(msg->floorRequestId);
            w.attr(BFCP_REQUEST_STATUS, 4);
            w.u8(uint8_t(msg->requestStatus));
            w.u8(msg->queuePosition);
            w.attr(BFCP_FLOOR_REQUEST_STATUS_ATTR, 4);
            w.u16(msg->floorIds[0]);
            w.attr(BFCP_REQUESTED_BY_INFORMATION, 4);
            w.u16(msg->requestedById);
            break;
        case BFCP_FLOOR_REQUEST_STATUS_ATTR:
            w.attr(BFCP_FLOOR_REQUEST_STATUS_ATTR, 4);
            w.u16(msg->floorIds[0]);
            break;
        default: break;
        }
    }
    // At most 19 attributes of at most 20 octets each: far below the buffer.
    packet->length = w.pos;
    // Exact only because every case above writes a multiple of four octets. A 36-octet FloorStatus
    // gives (36 - 12) / 4 = 6 words.
    const uint32_t words = (w.pos - BFCP_HEADER_SIZE) / 4;
    packet->data[2] = uint8_t(words >> 8);
    packet->data[3] = uint8_t(words);
    return w.pos > BFCP_HEADER_SIZE;
}

// Takes the first message from the packet. On success with data left over, the rest moves to the
// front and moreFollows is set, so the caller can repeat the call on the same packet. On failure
// neither msg nor packet is changed.
bool bfcp_msg_decode(BfcpMessage* msg, BfcpPacket* packet, bool* moreFollows) {
    *moreFollows = false;
    if (packet->length < BFCP_HEADER_SIZE || packet->length > BFCP_PACKET_SIZE) return false;
    const uint8_t* d = packet->data;
    // Decoding into a local copy keeps msg untouched when an attribute turns out to be malformed
    // halfway through.
    BfcpMessage m;
    bfcp_msg_clear(&m);
    m.version = d[0] >> 5;
    m.responderFlag = (d[0] & kResponderBitRecv) ? 1 : 0;
    m.primitive = d[1];
    m.payloadLength = get16(d + 2);
    m.conferenceId = get32(d + 4);
    m.transactionId = get16(d + 8);
    m.userId = get16(d + 10);
    if (m.version < 1 || m.version > 9 || m.payloadLength > BFCP_MAX_PAYLOAD_WORDS ||
        !bfcp_primitive_known(m.primitive))
        return false;
    const uint32_t end = BFCP_HEADER_SIZE + 4u * m.payloadLength;
    if (packet->length < end) return false;
    if (!decodeAttributes(&m, d, end)) return false;
    *msg = m;
    if (end < packet->length) {
        // memmove is needed because source and destination can overlap. With a 12-octet Hello
        // before a 16-octet FloorQuery, 16 octets move to offset 0 and the length drops from 28 to
        // 16.
        memmove(packet->data, packet->data + end, packet->length - end);
        packet->length -= end;
        *moreFollows = true;
    }
    return true;
}

void bfcp_stream_append(BfcpStream* stream, const uint8_t* data, uint32_t length) {
    if (data && length) stream->pending.insert(stream->pending.end(), data, data + length);
}

// Cuts one message at a time from the collected bytes. Call it again after each Message until it
// reports NeedMore. Only the header is checked here; the attributes are left to bfcp_msg_decode.
BfcpStreamResult bfcp_stream_next(BfcpStream* stream, BfcpPacket* packet) {
    std::vector<uint8_t>& d = stream->pending;
    // The first four octets hold version, primitive and payload length, enough to judge the header
    // and find the total size.
    if (d.size() < 4) return BfcpStreamResult::NeedMore;
    const uint8_t version = d[0] >> 5;
    const uint16_t words = get16(d.data() + 2);
    if (version < 1 || version > 9 || !bfcp_primitive_known(d[1]) || words > BFCP_MAX_PAYLOAD_WORDS) {
        // Without a believable length there is no way to find the next message boundary, so all
        // collected bytes are dropped.
        d.clear();
        return BfcpStreamResult::Broken;
    }
    const size_t total = BFCP_HEADER_SIZE + 4u * words;
    if (d.size() < total) return BfcpStreamResult::NeedMore;
    bfcp_packet_clear(packet);
    memcpy(packet->data, d.data(), total);
    packet->length = uint32_t(total);
    d.erase(d.begin(), d.begin() + long(total));
    return BfcpStreamResult::Message;
}

void bfcp_stream_clear(BfcpStream* stream) { stream->pending.clear(); }

// Reads octets 8 and 9 without looking at the length, so the packet must hold a full header.
uint16_t bfcp_packet_transaction_id(const BfcpPacket* packet) { return get16(packet->data + 8); }

// Keeps the ids in 1 to 32767: 32767 is followed by 1, and a counter outside the range, such as
// 40000, also restarts at 1.
uint16_t bfcp_next_fp_transaction_id(uint16_t* counter) {
    uint32_t next = uint32_t(*counter) + 1;
    if (next < 1 || next >= 32768) next = 1;
    *counter = uint16_t(next);
    return *counter;
}

// Uses the upper half of the id space. The sum is formed in 32 bits, so 65535 + 1 is seen as 65536
// and restarts at BFCP_FCS_FIRST_TRANSACTION_ID, as does a low counter such as 5.
uint16_t bfcp_next_fcs_transaction_id(uint16_t* counter) {
    uint32_t next = uint32_t(*counter) + 1;
    if (next < 32768 || next > 65535) next = BFCP_FCS_FIRST_TRANSACTION_ID;
    *counter = uint16_t(next);
    return *counter;
}

// Floor control messages: the packet buffer, the decoded message record, the
// codec, the builders both floor species use, and the server's resend queue.
// The codec is pure: it works on records the caller owns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#define BFCP_PACKET_SIZE 4096
#define BFCP_HEADER_SIZE 12
#define BFCP_MAX_FLOOR_IDS 3
#define BFCP_MAX_ATTRIBUTES 19
#define BFCP_MAX_PRIMITIVES 22
#define BFCP_QUEUE_SLOTS 10
// Largest payload length (in 32-bit words) a header may carry.
#define BFCP_MAX_PAYLOAD_WORDS 254

enum BfcpPrimitive : uint32_t {
    BFCP_PRIM_NONE = 0,
    BFCP_FLOOR_REQUEST = 1,
    BFCP_FLOOR_RELEASE = 2,
    BFCP_FLOOR_REQUEST_QUERY = 3,
    BFCP_FLOOR_REQUEST_STATUS = 4,
    BFCP_USER_QUERY = 5,
    BFCP_USER_STATUS = 6,
    BFCP_FLOOR_QUERY = 7,
    BFCP_FLOOR_STATUS = 8,
    BFCP_CHAIR_ACTION = 9,
    BFCP_CHAIR_ACTION_ACK = 10,
    BFCP_HELLO = 11,
    BFCP_HELLO_ACK = 12,
    BFCP_ERROR = 13,
    BFCP_FLOOR_REQUEST_STATUS_ACK = 14,
    BFCP_ERROR_ACK = 15,
    BFCP_FLOOR_STATUS_ACK = 16,
    BFCP_GOODBYE = 17,
    BFCP_GOODBYE_ACK = 18,
    // Header-only acknowledgements for servers that do not list 14, 15, 16.
    BFCP_LEGACY_FLOOR_REQUEST_STATUS_ACK = 91,
    BFCP_LEGACY_ERROR_ACK = 92,
    BFCP_LEGACY_FLOOR_STATUS_ACK = 93,
};

enum BfcpRequestStatus : uint32_t {
    BFCP_STATUS_NONE = 0,
    BFCP_PENDING = 1,
    BFCP_ACCEPTED = 2,
    BFCP_GRANTED = 3,
    BFCP_DENIED = 4,
    BFCP_CANCELLED = 5,
    BFCP_RELEASED = 6,
    BFCP_REVOKED = 7,
};

enum BfcpAttribute : uint8_t {
    BFCP_ATTR_END = 0,
    BFCP_BENEFICIARY_ID = 1,
    BFCP_FLOOR_ID = 2,
    BFCP_FLOOR_REQUEST_ID = 3,
    BFCP_PRIORITY = 4,
    BFCP_REQUEST_STATUS = 5,
    BFCP_ERROR_CODE = 6,
    BFCP_ERROR_INFO = 7,
    BFCP_PARTICIPANT_PROVIDED_INFO = 8,
    BFCP_STATUS_INFO = 9,
    BFCP_SUPPORTED_ATTRIBUTES = 10,
    BFCP_SUPPORTED_PRIMITIVES = 11,
    BFCP_USER_DISPLAY_NAME = 12,
    BFCP_USER_URI = 13,
    BFCP_BENEFICIARY_INFORMATION = 14,
    BFCP_FLOOR_REQUEST_INFORMATION = 15,
    BFCP_REQUESTED_BY_INFORMATION = 16,
    BFCP_FLOOR_REQUEST_STATUS_ATTR = 17,
    BFCP_OVERALL_REQUEST_STATUS = 18,
};

struct BfcpPacket {
    uint32_t length;
    uint8_t data[BFCP_PACKET_SIZE];
    uint8_t retransmissions;
};

struct BfcpMessage {
    uint8_t version;
    uint32_t primitive;
    uint16_t payloadLength;  // 32-bit words
    uint32_t conferenceId;
    uint16_t transactionId;
    uint16_t userId;
    uint16_t floorIds[BFCP_MAX_FLOOR_IDS];  // 0 = unused
    uint16_t floorRequestId;
    uint32_t priority;
    uint32_t requestStatus;
    uint8_t queuePosition;
    uint32_t errorCode;
    uint8_t attributeList[BFCP_MAX_ATTRIBUTES];  // to encode, ended by 0
    uint8_t supportedAttributes[BFCP_MAX_ATTRIBUTES];
    uint8_t supportedPrimitives[BFCP_MAX_PRIMITIVES];
    uint16_t beneficiaryId;
    uint16_t requestedById;
    uint8_t responderFlag;
};

struct BfcpQueueSlot {
    BfcpPacket* packet;  // owned heap copy
    uint32_t size;
};

struct BfcpPacketQueue {
    BfcpQueueSlot slots[BFCP_QUEUE_SLOTS];
    int head;
    int tail;
    int count;
};

void bfcp_packet_clear(BfcpPacket* packet);
void bfcp_msg_clear(BfcpMessage* msg);
bool bfcp_primitive_known(uint32_t primitive);

void bfcp_msg_init(BfcpMessage* msg, uint32_t primitive, uint32_t conferenceId, uint16_t transactionId, uint16_t userId,
                   uint16_t floorId, uint16_t floorRequestId, uint32_t requestStatus, uint32_t errorCode,
                   uint16_t requestedById, uint8_t responderFlag);
// True when the encoded message carries a payload.
bool bfcp_msg_encode(BfcpPacket* packet, const BfcpMessage* msg);
// Decodes the first message of the packet. When more octets follow it they are
// moved to the front of the packet and *moreFollows is set. A packet that does
// not decode is left as it was.
bool bfcp_msg_decode(BfcpMessage* msg, BfcpPacket* packet, bool* moreFollows);
uint16_t bfcp_packet_transaction_id(const BfcpPacket* packet);

// Builders: clear both records, build, encode; the first three log the message.
bool bfcp_build_reply(BfcpPacket* packet, BfcpMessage* msg, uint32_t primitive, uint32_t conferenceId, uint16_t userId,
                      uint16_t transactionId, uint8_t responderFlag);
bool bfcp_build_hello(BfcpPacket* packet, BfcpMessage* msg, uint32_t conferenceId, uint16_t userId,
                      uint16_t transactionId);
bool bfcp_build_floor_query(BfcpPacket* packet, BfcpMessage* msg, uint32_t conferenceId, uint16_t floorId,
                            uint16_t userId, uint16_t transactionId);
uint32_t bfcp_build_floor_request_status(BfcpPacket* packet, BfcpMessage* msg, uint32_t conferenceId,
                                         uint16_t transactionId, uint16_t userId, uint16_t floorId,
                                         uint16_t floorRequestId, uint32_t requestStatus, uint16_t requestedById);
uint32_t bfcp_build_floor_status(BfcpPacket* packet, BfcpMessage* msg, uint32_t conferenceId, uint16_t floorId,
                                 uint16_t userId, uint32_t requestStatus, uint16_t transactionId,
                                 uint16_t requestedById);

// Log names of primitives (message log and the participant's supported list)
// and the two sets of request-state texts.
const char* bfcp_primitive_log_name(uint32_t primitive);
const char* bfcp_primitive_list_name(uint32_t primitive);
const char* bfcp_request_status_name(uint32_t status);
const char* bfcp_fp_status_name(uint32_t status);
// One debug line in the default log domain; logContext is not read.
void bfcp_msg_log(const void* logContext, const BfcpMessage* msg, const char* direction);
// The line bfcp_msg_log writes, into buf.
void bfcp_msg_log_text(char* buf, size_t size, const BfcpMessage* msg, const char* direction);

// Transaction ids: the participant counts 1..32767, the server 32769..65535.
uint16_t bfcp_next_fp_transaction_id(uint16_t* counter);
uint16_t bfcp_next_fcs_transaction_id(uint16_t* counter);
#define BFCP_FCS_FIRST_TRANSACTION_ID 32769

// A TCP connection hands over reads, not messages: a message may be cut
// anywhere and one read may carry several. The stream keeps the octets of an
// unfinished message until the rest arrives.
struct BfcpStream {
    std::vector<uint8_t> pending;
};
enum class BfcpStreamResult { Message, NeedMore, Broken };
void bfcp_stream_append(BfcpStream* stream, const uint8_t* data, uint32_t length);
// Moves the next whole message (header and the payload it announces) into
// packet. Broken: what should be a header is none (version, primitive or a
// payload length past the limit), so no later message can be found; the
// stream is emptied.
BfcpStreamResult bfcp_stream_next(BfcpStream* stream, BfcpPacket* packet);
void bfcp_stream_clear(BfcpStream* stream);

void bfcp_queue_reset(BfcpPacketQueue* queue);
// -1 when full, else the new count.
int bfcp_queue_push(BfcpPacketQueue* queue, const BfcpPacket* packet, uint32_t size);
BfcpPacket* bfcp_queue_peek(BfcpPacketQueue* queue);
bool bfcp_queue_pop(BfcpPacketQueue* queue, BfcpPacket* into);
bool bfcp_queue_drop(BfcpPacketQueue* queue);
bool bfcp_queue_is_empty(const BfcpPacketQueue* queue);

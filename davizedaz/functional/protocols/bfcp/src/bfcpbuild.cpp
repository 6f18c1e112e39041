// Builders, log texts and the server's resend queue.
#include "bfcp/bfcp.h"

#include <glib.h>

#include <cstdio>
#include <cstring>

namespace {

// One row of the name table. logName is what the packet log prints, and listName is used when a
// server's list of supported primitives is written out. The two are not interchangeable:
// BFCP_USER_QUERY logs as "UNKNOWN" but lists as "USER_QUERY".
struct PrimitiveNames {
    uint32_t primitive;
    const char* logName;
    const char* listName;
};

const PrimitiveNames kPrimitiveNames[] = {
    {BFCP_PRIM_NONE, "UNKNOWN", "."},
    {BFCP_FLOOR_REQUEST, "BFCP_FLOOR_REQUEST", "FLOOR_REQUEST"},
    {BFCP_FLOOR_RELEASE, "BFCP_FLOOR_RELEASE", "FLOOR_RELEASE"},
    {BFCP_FLOOR_REQUEST_QUERY, "UNKNOWN", "FLOOR_REQUEST_QUERY"},
    {BFCP_FLOOR_REQUEST_STATUS, "BFCP_FLOOR_REQUEST_STATUS", "FLOOR_REQUEST_STATUS"},
    {BFCP_USER_QUERY, "UNKNOWN", "USER_QUERY"},
    {BFCP_USER_STATUS, "UNKNOWN", "USER_STATUS"},
    {BFCP_FLOOR_QUERY, "BFCP_FLOOR_QUERY", "FLOOR_QUERY"},
    {BFCP_FLOOR_STATUS, "BFCP_FLOOR_STATUS", "FLOOR_STATUS"},
    {BFCP_CHAIR_ACTION, "UNKNOWN", "CHAIR_ACTION"},
    {BFCP_CHAIR_ACTION_ACK, "UNKNOWN", "CHAIR_ACTION_ACK"},
    {BFCP_HELLO, "BFCP_HELLO", "HELLO"},
    {BFCP_HELLO_ACK, "BFCP_HELLO_ACK", "HELLO_ACK"},
    {BFCP_ERROR, "BFCP_ERROR", "ERROR"},
    {BFCP_FLOOR_REQUEST_STATUS_ACK, "BFCP_NEW_FLOOR_REQ_STATUS_ACK", "FLOOR_REQ_STATUS_ACK"},
    {BFCP_ERROR_ACK, "BFCP_NEW_ERROR_ACK", "ERROR_ACK"},
    {BFCP_FLOOR_STATUS_ACK, "BFCP_NEW_FLOOR_STATUS_ACK", "FLOOR_STATUS_ACK"},
    {BFCP_GOODBYE, "BFCP_GOODBYE", "GOODBYE"},
    {BFCP_GOODBYE_ACK, "BFCP_GOODBYE_ACK", "GOODBYE_ACK"},
    {BFCP_LEGACY_FLOOR_REQUEST_STATUS_ACK, "ZUL BFCP_FLOOR_REQ_STATUS_ACK", "ZUL_FLOOR_REQ_STATUS_ACK"},
    {BFCP_LEGACY_ERROR_ACK, "ZUL BFCP_ERROR_ACK", "ZUL_ERROR_ACK"},
    {BFCP_LEGACY_FLOOR_STATUS_ACK, "ZUL BFCP_FLOOR_STATUS_ACK", "ZUL_FLOOR_STATUS_ACK"},
};

// Returns a pointer into the static table, or nullptr when no row matches, so that the two name
// functions below can each choose their own fallback text.
const PrimitiveNames* findPrimitive(uint32_t primitive) {
    for (const PrimitiveNames& row : kPrimitiveNames)
        if (row.primitive == primitive) return &row;
    return nullptr;
}

// There is no entry for 0, so bfcp_request_status_name subtracts one: status 3 reads index 2,
// "GRANTED". The table after it keeps a slot for 0 and is indexed directly: status 3 reads index
// 3, "BFCP_GRANTED".
const char* const kStatusNames[] = {"PENDING", "ACCEPTED", "GRANTED", "DENIED", "CANCELLED", "RELEASED", "REVOKED"};
const char* const kFpStatusNames[] = {"UNKNOWN",     "BFCP_PENDING",   "BFCP_ACCEPTED", "BFCP_GRANTED",
                                      "BFCP_DENIED", "BFCP_CANCELLED", "BFCP_RELEASED", "BFCP_REVOKED"};

// The builders below all go through here. The transaction id comes before the user id, while
// bfcp_build_reply and bfcp_build_hello take the two the other way round. Both are uint16_t, so a
// swapped pair compiles without complaint.
bool buildAndEncode(BfcpPacket* packet, BfcpMessage* msg, uint32_t primitive, uint32_t conferenceId,
                    uint16_t transactionId, uint16_t userId, uint16_t floorId, uint16_t floorRequestId,
                    uint32_t requestStatus, uint16_t requestedById, uint8_t responderFlag) {
    // Both buffers are cleared first, so a caller may reuse them without carrying over fields of
    // an earlier message.
    bfcp_packet_clear(packet);
    bfcp_msg_clear(msg);
    bfcp_msg_init(msg, primitive, conferenceId, transactionId, userId, floorId, floorRequestId, requestStatus, 0,
                  requestedById, responderFlag);
    return bfcp_msg_encode(packet, msg);
}

// The floor request id every FloorStatus carries.
constexpr uint16_t kFloorStatusRequestId = 5;

}  // namespace

const char* bfcp_primitive_log_name(uint32_t primitive) {
    const PrimitiveNames* row = findPrimitive(primitive);
    return row ? row->logName : "UNKNOWN";
}

const char* bfcp_primitive_list_name(uint32_t primitive) {
    const PrimitiveNames* row = findPrimitive(primitive);
    return row ? row->listName : "UNKNOWN_PRIMITIVE";
}

const char* bfcp_request_status_name(uint32_t status) {
    // Both ends are checked, since a status of 0 would otherwise give an index below the array.
    if (status >= BFCP_PENDING && status <= BFCP_REVOKED) return kStatusNames[status - 1];
    return "Unknown status";
}

const char* bfcp_fp_status_name(uint32_t status) {
    // No lower check is needed: the value is unsigned and slot 0 exists.
    if (status <= BFCP_REVOKED) return kFpStatusNames[status];
    return "UNKNOWN_2";
}

void bfcp_msg_log_text(char* buf, size_t size, const BfcpMessage* msg, const char* direction) {
    // Only these two primitives get their status written into the line.
    if (msg->primitive == BFCP_FLOOR_REQUEST_STATUS || msg->primitive == BFCP_FLOOR_STATUS)
        snprintf(buf, size, "%s BFCP packet with primitive: %s (%s), trans id %d", direction,
                 bfcp_primitive_log_name(msg->primitive), bfcp_request_status_name(msg->requestStatus),
                 msg->transactionId);
    else
        snprintf(buf, size, "%s BFCP packet with primitive: %s, trans id %d", direction,
                 bfcp_primitive_log_name(msg->primitive), msg->transactionId);
}

void bfcp_msg_log(const void* /*logContext*/, const BfcpMessage* msg, const char* direction) {
    // A longer text is cut to 159 characters by snprintf and is still terminated.
    char line[160];
    bfcp_msg_log_text(line, sizeof line, msg, direction);
    // The finished text is passed as an argument and not as the format, so a percent sign in it is
    // not read as a conversion.
    g_log(nullptr, G_LOG_LEVEL_DEBUG, "%s", line);
}

// For messages without floor, request or status fields, which go in as 0. Callers answering a
// message pass that message's own conference, user and transaction ids, so that the other side can
// match the reply.
bool bfcp_build_reply(BfcpPacket* packet, BfcpMessage* msg, uint32_t primitive, uint32_t conferenceId, uint16_t userId,
                      uint16_t transactionId, uint8_t responderFlag) {
    bool ok = buildAndEncode(packet, msg, primitive, conferenceId, transactionId, userId, 0, 0, 0, 0, responderFlag);
    bfcp_msg_log(nullptr, msg, "sending");
    return ok;
}

bool bfcp_build_hello(BfcpPacket* packet, BfcpMessage* msg, uint32_t conferenceId, uint16_t userId,
                      uint16_t transactionId) {
    bool ok = buildAndEncode(packet, msg, BFCP_HELLO, conferenceId, transactionId, userId, 0, 0, 0, 0, 0);
    bfcp_msg_log(nullptr, msg, "sending");
    return ok;
}

bool bfcp_build_floor_query(BfcpPacket* packet, BfcpMessage* msg, uint32_t conferenceId, uint16_t floorId,
                            uint16_t userId, uint16_t transactionId) {
    bool ok = buildAndEncode(packet, msg, BFCP_FLOOR_QUERY, conferenceId, transactionId, userId, floorId, 0, 0, 0, 0);
    bfcp_msg_log(nullptr, msg, "sending");
    return ok;
}

// Returns the encoded length, read back from the packet, where the builders above return success.
// It writes no log line; BfcpFcs::sendPacket logs what leaves by UDP. The final 1 is the responder
// flag, which the hello and floor query builders set to 0.
uint32_t bfcp_build_floor_request_status(BfcpPacket* packet, BfcpMessage* msg, uint32_t conferenceId,
                                         uint16_t transactionId, uint16_t userId, uint16_t floorId,
                                         uint16_t floorRequestId, uint32_t requestStatus, uint16_t requestedById) {
    buildAndEncode(packet, msg, BFCP_FLOOR_REQUEST_STATUS, conferenceId, transactionId, userId, floorId, floorRequestId,
                   requestStatus, requestedById, 1);
    return packet->length;
}

uint32_t bfcp_build_floor_status(BfcpPacket* packet, BfcpMessage* msg, uint32_t conferenceId, uint16_t floorId,
                                 uint16_t userId, uint32_t requestStatus, uint16_t transactionId,
                                 uint16_t requestedById) {
    buildAndEncode(packet, msg, BFCP_FLOOR_STATUS, conferenceId, transactionId, userId, floorId, kFloorStatusRequestId,
                   requestStatus, requestedById, 1);
    return packet->length;
}

// On entry each slot must hold null or a packet this queue owns, because every pointer is deleted.
void bfcp_queue_reset(BfcpPacketQueue* queue) {
    for (BfcpQueueSlot& slot : queue->slots) {
        delete slot.packet;
        slot = BfcpQueueSlot{};
    }
    queue->head = 0;
    // push advances tail before it writes, so tail starts on the last slot: one step wraps it to
    // 0, which is head, and the first packet lands where peek looks.
    queue->tail = BFCP_QUEUE_SLOTS - 1;
    queue->count = 0;
}

// Returns the new count, or -1 with nothing stored when the ring is full. A result of 1 means the
// queue was empty before, and BfcpFcs::queuePacket relies on that to decide whether to send at
// once.
int bfcp_queue_push(BfcpPacketQueue* queue, const BfcpPacket* packet, uint32_t size) {
    if (queue->count >= BFCP_QUEUE_SLOTS) return -1;
    queue->count++;
    queue->tail = (queue->tail + 1) % BFCP_QUEUE_SLOTS;
    BfcpQueueSlot& slot = queue->slots[queue->tail];
    delete slot.packet;
    // The queue keeps its own copy, so callers can pass a packet that lives on their stack.
    slot.packet = new BfcpPacket(*packet);
    slot.size = size;
    return queue->count;
}

// The pointer still belongs to the queue and is dead after the next drop, pop or reset. Changes
// made through it last: BfcpFcs::onRetransmitTimeout counts resends in the queued packet itself.
BfcpPacket* bfcp_queue_peek(BfcpPacketQueue* queue) {
    if (queue->count == 0) return nullptr;
    return queue->slots[queue->head].packet;
}

bool bfcp_queue_drop(BfcpPacketQueue* queue) {
    if (queue->count == 0) return false;
    BfcpQueueSlot& slot = queue->slots[queue->head];
    delete slot.packet;
    // Clearing the slot leaves no stale pointer that a later push or reset would delete a second
    // time.
    slot = BfcpQueueSlot{};
    queue->head = (queue->head + 1) % BFCP_QUEUE_SLOTS;
    queue->count--;
    return true;
}

// The packet is copied out before the drop deletes it. When the queue is empty, into is left
// untouched.
bool bfcp_queue_pop(BfcpPacketQueue* queue, BfcpPacket* into) {
    if (queue->count == 0) return false;
    *into = *queue->slots[queue->head].packet;
    return bfcp_queue_drop(queue);
}

bool bfcp_queue_is_empty(const BfcpPacketQueue* queue) { return queue->count == 0; }

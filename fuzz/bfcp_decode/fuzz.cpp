// Any datagram: decode every message in it; what decodes is rebuilt with the
// same header and ids, and must decode again to the same values.
#include <cstdlib>
#include <cstring>

#include "bfcp/bfcp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static BfcpPacket packet;
    // The packet and queue are static and outlive the call, so both are reset here to keep one
    // input from affecting the next.
    bfcp_packet_clear(&packet);
    // Input longer than the packet buffer is cut to BFCP_PACKET_SIZE, which also bounds the memcpy
    // below.
    packet.length = uint32_t(size < BFCP_PACKET_SIZE ? size : BFCP_PACKET_SIZE);
    memcpy(packet.data, data, packet.length);
    static BfcpPacketQueue queue{};
    bfcp_queue_reset(&queue);
    bool more = true;
    while (more) {
        const uint32_t before = packet.length;
        BfcpMessage msg;
        if (!bfcp_msg_decode(&msg, &packet, &more)) {
            // A failed decode must consume nothing and must clear more, or this loop would never
            // end.
            if (packet.length != before || more) abort();
            break;
        }
        // payloadLength counts 4-byte words: with a value of 3, the length must drop by the header
        // plus 12 bytes.
        if (more && packet.length + BFCP_HEADER_SIZE + 4u * msg.payloadLength != before) abort();
        // The last message has to fill exactly what was left, with no trailing bytes.
        if (!more && BFCP_HEADER_SIZE + 4u * msg.payloadLength != before) abort();
        if (msg.version < 1 || msg.version > 7 || !bfcp_primitive_known(msg.primitive)) abort();
        char line[160];
        bfcp_msg_log_text(line, sizeof line, &msg, "received");

        static BfcpPacket out;
        BfcpMessage built, again;
        bfcp_msg_clear(&built);
        bfcp_msg_init(&built, msg.primitive, msg.conferenceId, msg.transactionId, msg.userId, msg.floorIds[0],
                      msg.floorRequestId, msg.requestStatus, msg.errorCode, msg.requestedById, msg.responderFlag);
        bfcp_msg_encode(&out, &built);
        bool more2 = true;
        // The rebuilt packet holds a single message, so a second one reported through more2 is an
        // error.
        if (!bfcp_msg_decode(&again, &out, &more2) || more2) abort();
        if (again.primitive != msg.primitive || again.conferenceId != msg.conferenceId ||
            again.transactionId != msg.transactionId || again.userId != msg.userId)
            abort();
        if (msg.primitive == BFCP_FLOOR_STATUS && again.floorIds[0] != msg.floorIds[0]) abort();
        if (bfcp_queue_push(&queue, &out, out.length) < 0) bfcp_queue_drop(&queue);
    }
    bfcp_queue_reset(&queue);
    return 0;
}

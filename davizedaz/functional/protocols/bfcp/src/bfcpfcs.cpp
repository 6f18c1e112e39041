// Floor control server: participants, floor hand-over and the resend queue.
#include "bfcp/bfcpfcs.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

constexpr uint32_t kHelloIntervalSeconds = 1;
// floorStop gets no floor id from its caller, so its messages carry this one.
constexpr uint16_t kFloorStopFloorId = 2;

}  // namespace

// No timer runs after construction; a timer id of 0 means "not running" throughout the class. The
// hello timer is first started when a remote UDP participant is added.
BfcpFcs::BfcpFcs(BfcpFcsPort& port)
    : port_(port), counter_(BFCP_FCS_FIRST_TRANSACTION_ID), helloInterval_(kHelloIntervalSeconds), helloTimer_(0) {}

// Stopping the timers calls into the port, so the port must still be alive when the server is
// destroyed. Connections are not released here; stop and removeParticipant do that.
BfcpFcs::~BfcpFcs() {
    for (int i = 0; i < BFCP_FCS_MAX_PARTICIPANTS; ++i) freeSlot(i);
    if (helloTimer_) port_.stopTimer(helloTimer_);
}

void BfcpFcs::logf(const char* format, ...) {
    // Text beyond 511 characters is cut by vsnprintf.
    char line[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    port_.log(line);
}

// The first match is the only one, because addParticipant removes any participant with the same
// user id before it fills a slot. The pointer is valid only until that participant is removed, so
// code that may trigger a removal has to look it up again.
BfcpFcsParticipant* BfcpFcs::find(uint32_t userId) {
    for (auto& p : slots_)
        if (p && p->userId == userId) return p.get();
    return nullptr;
}

const BfcpFcsParticipant* BfcpFcs::participant(uint32_t userId) const {
    for (const auto& p : slots_)
        if (p && p->userId == userId) return p.get();
    return nullptr;
}

// Decides whether a message may speak for p. A local participant never matches, as nothing of its
// own arrives over the network.
bool BfcpFcs::cameFrom(const BfcpFcsParticipant* p, int connectionId, const char* address) const {
    if (p->local) return false;
    // When both addresses are known they alone decide, and the connection id is not looked at. TCP
    // data arrives without an address, so there the ids are compared.
    if (address && address[0] && p->address[0]) return strcmp(p->address, address) == 0;
    return p->connectionId == connectionId;
}

// Does not touch the participant's connection: a caller that wants it closed calls releaseAccepted
// first, while the participant still exists.
void BfcpFcs::freeSlot(int slot) {
    BfcpFcsParticipant* p = slots_[slot].get();
    if (!p) return;
    // The timer id is stored in the participant, so the timer has to be stopped before the slot is
    // reset or nobody could stop it any more.
    if (p->retransmitTimer) port_.stopTimer(p->retransmitTimer);
    // The queue holds raw pointers, and this is what deletes the packets still waiting.
    bfcp_queue_reset(&p->queue);
    slots_[slot].reset();
}

// Takes the first free slot and returns false when all BFCP_FCS_MAX_PARTICIPANTS are in use.
bool BfcpFcs::addParticipant(const char* address, int connectionId, uint32_t conferenceId, uint32_t userId, bool local,
                             bool udp) {
    // Adding a known user id replaces the old entry: its accepted connection is released and its
    // queue discarded. This also frees a slot, so a replacement succeeds even when the table was
    // full.
    removeParticipant(userId);
    for (auto& slot : slots_) {
        if (slot) continue;
        slot.reset(new BfcpFcsParticipant());
        BfcpFcsParticipant* p = slot.get();
        if (address) snprintf(p->address, sizeof p->address, "%s", address);
        p->conferenceId = conferenceId;
        p->userId = userId;
        p->connectionId = connectionId;
        p->local = local;
        p->udp = udp;
        p->holdsFloor = false;
        // -1 stands for no request; floorRelease and revokeOthers put the same value back.
        p->floorRequestId = -1;
        p->retransmitInterval = BFCP_FCS_RETRANSMIT_MS;
        p->retransmitTimer = 0;
        bfcp_queue_reset(&p->queue);
        return true;
    }
    logf("fcs_add_participant failed");
    return false;
}

bool BfcpFcs::removeParticipant(uint32_t userId) {
    for (int i = 0; i < BFCP_FCS_MAX_PARTICIPANTS; ++i)
        if (slots_[i] && slots_[i]->userId == userId) {
            // Nobody else knows the accepted connection: left open, it would
            // stay so for as long as its peer keeps it.
            releaseAccepted(slots_[i].get());
            freeSlot(i);
            return true;
        }
    return false;
}

// Does nothing for local or UDP participants or when no connection was accepted. Clearing the flag
// makes a second call harmless, so an id is handed back only once per accepted connection.
void BfcpFcs::releaseAccepted(BfcpFcsParticipant* p) {
    if (p->local || p->udp || !p->accepted) return;
    logf("FCS releasing the TCP connection %d of user %u", p->connectionId, p->userId);
    port_.releaseConnection(p->connectionId);
    p->accepted = false;
}

// Local participants are also marked as UDP. The local flag is therefore what must be tested first
// wherever packets would be sent, as revokeOthers and floorStatusToAllBut do.
bool BfcpFcs::addLocalParticipant(uint32_t conferenceId, uint32_t userId) {
    logf("FCS adding local FP: user_id:%u, to conference %u", userId, conferenceId);
    return addParticipant(nullptr, BFCP_FCS_LOCAL_CONNECTION, conferenceId, userId, true, true);
}

bool BfcpFcs::addRemoteParticipant(const char* address, int connectionId, uint32_t conferenceId, uint32_t userId) {
    // The address may be null, and passing null for %s is undefined, hence the empty text.
    logf("FCS adding remote FP: user_id:%u, conn_id: %d and ip: %s", userId, connectionId, address ? address : "");
    if (!addParticipant(address, connectionId, conferenceId, userId, false, true)) return false;
    restartHelloTimer(userId);
    return true;
}

// Only a remote TCP participant needs an id of its own; the others are stored with connection id
// 0. This is also why tcpParticipantOn filters on the transport and not on the id alone.
bool BfcpFcs::callConnect(uint32_t userId, uint32_t conferenceId, const char* address, bool local, bool udp) {
    int connectionId = 0;
    if (!local && !udp) {
        // The accepted connection takes this id at the handler, which refuses
        // one already held: two TCP participants sharing 0 would clash.
        connectionId = port_.allocateConnection();
        if (connectionId < 0) {
            logf("fcs_add_participant failed: no connection id for user %u", userId);
            return false;
        }
    }
    logf("bfcp_fcs_Ready_doBFCPFcsCallConnect adding participant : %u ( conn_id %d)", userId, connectionId);
    if (!addParticipant(address, connectionId, conferenceId, userId, local, udp)) return false;
    logf("bfcp_fcs_Ready_doBFCPFcsCallConnect conn_id %d, user_id %u local_fp: %d************", connectionId, userId,
         local ? 1 : 0);
    if (!local && udp) restartHelloTimer(userId);
    return true;
}

// One timer serves the whole server, so each call replaces the previous one and the user id passed
// last is the one it carries. The interval is kept in seconds while the port takes milliseconds: 1
// becomes 1000.
void BfcpFcs::restartHelloTimer(uint32_t userId) {
    if (helloTimer_) port_.stopTimer(helloTimer_);
    helloTimer_ = port_.startTimer(BfcpFcsTimer::Hello, helloInterval_ * 1000, userId);
}

// Sends without touching the queue. Every send also restarts the participant's single retransmit
// timer, so the wait is counted from the latest packet.
void BfcpFcs::sendPacket(BfcpFcsParticipant* p, const BfcpPacket& packet) {
    if (p->udp) {
        // Decoding consumes octets from the packet it is given, so the log text is made from a
        // copy and the original goes out whole.
        BfcpPacket copy = packet;
        BfcpMessage msg;
        bool more = false;
        char direction[200];
        snprintf(direction, sizeof direction, "UDP BFCP packet to %s (connID %d), FCS Sending:", p->address,
                 p->connectionId);
        if (bfcp_msg_decode(&msg, &copy, &more)) bfcp_msg_log(nullptr, &msg, direction);
        port_.sendDatagram(p->connectionId, p->address, packet.data, packet.length);
    } else {
        logf("FCS Sending TCP BFCP packet (connID %d)", p->connectionId);
        port_.sendTcp(p->connectionId, packet.data, packet.length);
    }
    if (p->retransmitTimer) port_.stopTimer(p->retransmitTimer);
    p->retransmitTimer = port_.startTimer(BfcpFcsTimer::Retransmit, p->retransmitInterval, p->userId);
}

// With UDP the head is only peeked at: it stays queued until acknowledge drops it, so that it can
// be sent again. TCP does its own resending, so there the packet is removed as it is sent.
void BfcpFcs::sendNext(BfcpFcsParticipant* p) {
    if (p->udp) {
        BfcpPacket* head = bfcp_queue_peek(&p->queue);
        if (head) sendPacket(p, *head);
        return;
    }
    BfcpPacket packet;
    if (bfcp_queue_pop(&p->queue, &packet)) sendPacket(p, packet);
}

// True when the packet went out at once (the queue was empty).
bool BfcpFcs::queuePacket(BfcpFcsParticipant* p, const BfcpPacket& packet) {
    // Suppose three packets are queued for an idle UDP participant. The first push returns 1 and
    // is sent, while the others return 2 and 3 and wait for their turn. A full queue returns -1,
    // and the packet is not kept. For TCP the queue is emptied by each send, so every packet goes
    // out at once.
    if (bfcp_queue_push(&p->queue, &packet, packet.length) != 1) return false;
    sendNext(p);
    return true;
}

// Moves a UDP participant's queue on by one packet, provided the id is that of the head. This is
// the normal way the next waiting packet gets sent.
void BfcpFcs::acknowledge(uint32_t userId, uint16_t transactionId) {
    BfcpFcsParticipant* p = find(userId);
    if (!p) return;
    if (p->udp) {
        BfcpPacket* head = bfcp_queue_peek(&p->queue);
        if (head && bfcp_packet_transaction_id(head) == transactionId)
            bfcp_queue_drop(&p->queue);
        else
            logf("Got ACK out of order or unknown trans_id %d?", transactionId);
    }
    // After a match this sends the next packet. After a mismatch the head is still the same
    // packet, and it is sent again at once.
    if (!bfcp_queue_is_empty(&p->queue)) sendNext(p);
}

// The reply copies the transaction id of the message and bypasses the queue, so it overtakes
// waiting packets and is not resent on a timeout. If it is lost, the peer has to ask again.
void BfcpFcs::answer(const BfcpMessage& msg, uint32_t primitive) {
    BfcpFcsParticipant* p = find(msg.userId);
    if (!p || p->connectionId == BFCP_FCS_LOCAL_CONNECTION) return;
    BfcpPacket packet;
    BfcpMessage reply;
    bfcp_build_reply(&packet, &reply, primitive, msg.conferenceId, msg.userId, msg.transactionId, 0);
    sendPacket(p, packet);
}

// Takes the floor from every holder in the conference except keep. The result is 1 or 0 for
// "someone was revoked", not a count.
int BfcpFcs::revokeOthers(uint32_t conferenceId, uint16_t floorId, uint32_t keep) {
    BfcpFcsParticipant* last = nullptr;
    for (auto& slot : slots_) {
        BfcpFcsParticipant* p = slot.get();
        if (!p || p->conferenceId != conferenceId || p->userId == keep || !p->holdsFloor) continue;
        if (p->local) {
            port_.toLocalParticipant(BfcpFcsLocalSignal::FloorRequestStatus, p->userId, BFCP_REVOKED);
        } else {
            BfcpPacket packet;
            BfcpMessage msg;
            // The server starts this exchange itself, so the message gets a fresh id from the
            // server's counter, which the participant's ACK must then repeat.
            bfcp_build_floor_request_status(&packet, &msg, conferenceId, bfcp_next_fcs_transaction_id(&counter_),
                                            uint16_t(p->userId), floorId, uint16_t(p->floorRequestId), BFCP_REVOKED, 0);
            if (queuePacket(p, packet)) logf("FCS sending Floor_Request_status : BFCP_REVOKED");
        }
        // The state changes as soon as the message is queued, without waiting for the ACK.
        p->holdsFloor = false;
        p->floorRequestId = -1;
        last = p;
    }
    // One announcement is made after the loop, leaving out the last holder revoked, who has
    // already been told by its own FloorRequestStatus.
    if (last) floorStatusToAllBut(conferenceId, floorId, last->userId, BFCP_REVOKED);
    return last ? 1 : 0;
}

// The excluded user is also written into each message as the one the status is about. Each remote
// recipient gets its own transaction id, so its ACK can be matched against its own queue.
void BfcpFcs::floorStatusToAllBut(uint32_t conferenceId, uint16_t floorId, uint32_t except, uint32_t status) {
    for (auto& slot : slots_) {
        BfcpFcsParticipant* p = slot.get();
        if (!p || p->conferenceId != conferenceId) continue;
        logf("Found user %u in conference :%u ", p->userId, conferenceId);
        if (p->userId == except) {
            logf("Will NOT send floor_status to floor Requestor (%u)", except);
        } else if (p->local) {
            port_.toLocalParticipant(BfcpFcsLocalSignal::FloorStatus, p->userId, status);
            logf("Sending floor_status to %u on connection %d", p->userId, p->connectionId);
        } else {
            BfcpPacket packet;
            BfcpMessage msg;
            bfcp_build_floor_status(&packet, &msg, conferenceId, floorId, uint16_t(p->userId), status,
                                    bfcp_next_fcs_transaction_id(&counter_), uint16_t(except));
            queuePacket(p, packet);
        }
    }
}

// Say A holds the floor and B asks for it, with C also in the conference. A gets
// FloorRequestStatus REVOKED, and B and C get FloorStatus REVOKED. Then B gets FloorRequestStatus
// GRANTED, and A and C get FloorStatus GRANTED. Over UDP, B's GRANTED waits in the queue until B
// has acknowledged the REVOKED before it.
void BfcpFcs::floorRequest(const BfcpMessage& msg) {
    const uint32_t conference = msg.conferenceId, user = msg.userId;
    const uint16_t floor = msg.floorIds[0];
    revokeOthers(conference, floor, user);
    BfcpFcsParticipant* p = find(user);
    if (!p || p->connectionId == BFCP_FCS_LOCAL_CONNECTION) return;
    BfcpPacket packet;
    BfcpMessage out;
    // The status carries the request id the participant held before this one.
    bfcp_build_floor_request_status(&packet, &out, p->conferenceId, msg.transactionId, uint16_t(user), floor,
                                    uint16_t(p->floorRequestId), BFCP_GRANTED, uint16_t(user));
    if (queuePacket(p, packet)) logf("FCS sending Floor_Request_status : GRANTED");
    floorStatusToAllBut(conference, floor, user, BFCP_GRANTED);
    p->holdsFloor = true;
    // Kept because a later release or revocation has to name this request. It is stored only after
    // the GRANTED message was built with the previous value.
    p->floorRequestId = msg.floorRequestId;
}

// The reply repeats the transaction id of the release, which lets the participant stop its
// resends. The request id is read into the message before the last line resets it.
void BfcpFcs::floorRelease(const BfcpMessage& msg) {
    BfcpFcsParticipant* p = find(msg.userId);
    if (!p || p->connectionId == BFCP_FCS_LOCAL_CONNECTION) return;
    const uint16_t floor = msg.floorIds[0];
    BfcpPacket packet;
    BfcpMessage out;
    bfcp_build_floor_request_status(&packet, &out, p->conferenceId, msg.transactionId, uint16_t(msg.userId), floor,
                                    uint16_t(p->floorRequestId), BFCP_RELEASED, uint16_t(msg.userId));
    if (queuePacket(p, packet)) logf("FCS sending Floor_Request_status : BFCP_RELEASED");
    floorStatusToAllBut(msg.conferenceId, floor, msg.userId, BFCP_RELEASED);
    p->holdsFloor = false;
    p->floorRequestId = -1;
}

// The answer has status ACCEPTED whether or not anyone holds the floor. It goes through the queue
// under the query's own transaction id, so an ACK with that id removes it.
void BfcpFcs::floorQuery(const BfcpMessage& msg) {
    BfcpFcsParticipant* p = find(msg.userId);
    if (!p) return;
    BfcpPacket packet;
    BfcpMessage out;
    bfcp_build_floor_status(&packet, &out, msg.conferenceId, msg.floorIds[0], uint16_t(msg.userId), BFCP_ACCEPTED,
                            msg.transactionId, 0);
    queuePacket(p, packet);
}

BfcpFcsParticipant* BfcpFcs::tcpParticipantOn(int connectionId) {
    for (auto& slot : slots_) {
        BfcpFcsParticipant* p = slot.get();
        if (p && !p->local && !p->udp && p->connectionId == connectionId) return p;
    }
    return nullptr;
}

// The first whole message on a connection from a shared address names its
// participant; the stream, that message included, becomes the participant's.
// False: more is needed, or the connection was closed.
bool BfcpFcs::claimPending(size_t index) {
    BfcpFcsPendingConnection& c = pending_[index];
    // Reading takes the message out of the stream, so this works on a copy. The original is handed
    // to the participant complete, and the first message is then handled like any other.
    BfcpStream peek = c.stream;
    BfcpPacket packet;
    const BfcpStreamResult r = bfcp_stream_next(&peek, &packet);
    if (r == BfcpStreamResult::NeedMore) return false;
    BfcpMessage msg;
    bool more = false;
    BfcpFcsParticipant* p = nullptr;
    if (r == BfcpStreamResult::Message && bfcp_msg_decode(&msg, &packet, &more)) {
        p = find(msg.userId);
        // The message must name a TCP participant of the same conference at the address the
        // connection came from. Anything else counts as no match, just like a broken or
        // undecodable message, and the connection is closed.
        if (p && (p->local || p->udp || p->conferenceId != msg.conferenceId || strcmp(p->address, c.address) != 0))
            p = nullptr;
    }
    // Copied because c refers into pending_, and the erase below destroys that entry before the id
    // is used.
    const int connectionId = c.connectionId;
    if (!p) {
        logf("FCS closing the TCP connection %d from %s: its first message names no participant there", connectionId,
             c.address);
        pending_.erase(pending_.begin() + long(index));
        port_.releaseConnection(connectionId);
        return false;
    }
    // The participant connected again: its earlier connection is done with.
    if (p->connectionId != connectionId) releaseAccepted(p);
    logf("FCS - TCP connection %d from %s is user %u's", connectionId, c.address, p->userId);
    // From here on tcpParticipantOn and cameFrom find the participant under the new id, replacing
    // the one callConnect allocated or an earlier claim set.
    p->connectionId = connectionId;
    p->accepted = true;
    p->stream = std::move(c.stream);
    pending_.erase(pending_.begin() + long(index));
    return true;
}

void BfcpFcs::onIncomingPacket(int connectionId, const char* address, const uint8_t* data, uint32_t length) {
    // Presence of an address is what tells a datagram from TCP data.
    const bool datagram = address && address[0];
    if (!datagram) {
        for (size_t i = 0; i < pending_.size(); ++i) {
            if (pending_[i].connectionId != connectionId) continue;
            bfcp_stream_append(&pending_[i].stream, data, length);
            // On false the entry may already be gone and index i stale, so nothing more may be
            // done with it here.
            if (!claimPending(i)) return;
            length = 0;  // what was read is in the participant's stream now
            break;
        }
    }
    BfcpFcsParticipant* tcp = datagram ? nullptr : tcpParticipantOn(connectionId);
    if (tcp) {
        // A TCP read: whole messages are taken from the participant's stream.
        if (length) bfcp_stream_append(&tcp->stream, data, length);
        // The id is remembered instead of the pointer, which may dangle after a message has been
        // handled.
        const uint32_t userId = tcp->userId;
        for (;;) {
            // A message handled may remove or replace the participant.
            tcp = find(userId);
            if (!tcp || tcp->connectionId != connectionId || tcp->udp) return;
            BfcpPacket packet;
            const BfcpStreamResult r = bfcp_stream_next(&tcp->stream, &packet);
            // An incomplete message stays in the stream until the next read completes it.
            if (r == BfcpStreamResult::NeedMore) return;
            if (r == BfcpStreamResult::Broken) {
                logf("FCS dropped the TCP data of connID %d: no BFCP header where a message must start", connectionId);
                return;
            }
            BfcpMessage msg;
            bool more = false;
            if (!bfcp_msg_decode(&msg, &packet, &more)) {
                logf("FCS dropped a BFCP packet that does not decode (%u octets, connID %d)", packet.length,
                     connectionId);
                // The stream has already moved past this message, so the ones behind it can still
                // be handled.
                continue;
            }
            bfcp_msg_log(nullptr, &msg, "received");
            handleMessage(connectionId, address, msg);
        }
    }
    if (length >= BFCP_PACKET_SIZE) return;
    BfcpPacket packet;
    bfcp_packet_clear(&packet);
    memcpy(packet.data, data, length);
    packet.length = length;
    BfcpMessage msg;
    bool more = false;
    if (!bfcp_msg_decode(&msg, &packet, &more)) {
        logf("FCS dropped a BFCP packet that does not decode (%u octets, connID %d)", length, connectionId);
        return;
    }
    bfcp_msg_log(nullptr, &msg, "received");
    handleMessage(connectionId, address, msg);
    // A datagram may hold several messages. Decoding left the remainder in packet, and it goes
    // back through the port as a new delivery instead of being looped over here.
    if (more) {
        logf("FCS has received a packet with more than 1 bfcp msg. (%u) byte data left", packet.length);
        port_.repost(connectionId, address, packet.data, packet.length);
    }
}

void BfcpFcs::handleMessage(int connectionId, const char* address, const BfcpMessage& msg) {
    // dispatch does nothing with these three, so they need no check of the sender. All others must
    // come from a known participant at its own address or connection.
    const bool notice =
        msg.primitive == BFCP_FLOOR_REQUEST_STATUS || msg.primitive == BFCP_FLOOR_STATUS || msg.primitive == BFCP_ERROR;
    const BfcpFcsParticipant* named = find(msg.userId);
    if (!notice && !named) {
        // Nobody we serve: a request from it would still revoke the holders.
        logf("FCS dropped %s from connID %d: user %u is no participant", bfcp_primitive_log_name(msg.primitive),
             connectionId, msg.userId);
    } else if (!notice && !cameFrom(named, connectionId, address)) {
        // Someone else's userId: acting on it would let any host take or end
        // another participant's floor.
        logf("FCS dropped %s from connID %d: user %u is not on that connection", bfcp_primitive_log_name(msg.primitive),
             connectionId, msg.userId);
    } else {
        dispatch(msg);
    }
}

// New and legacy ACKs are handled alike, and a HELLO_ACK also counts as an acknowledgement. A
// GOODBYE is only answered: the participant keeps its slot until removeParticipant or stop.
void BfcpFcs::dispatch(const BfcpMessage& msg) {
    switch (msg.primitive) {
    case BFCP_FLOOR_REQUEST: floorRequest(msg); break;
    case BFCP_FLOOR_RELEASE: floorRelease(msg); break;
    case BFCP_FLOOR_REQUEST_STATUS:
    case BFCP_FLOOR_STATUS:
    case BFCP_ERROR: break;
    case BFCP_FLOOR_QUERY: floorQuery(msg); break;
    case BFCP_HELLO: answer(msg, BFCP_HELLO_ACK); break;
    case BFCP_GOODBYE: answer(msg, BFCP_GOODBYE_ACK); break;
    case BFCP_HELLO_ACK: acknowledge(msg.userId, msg.transactionId); break;
    case BFCP_FLOOR_REQUEST_STATUS_ACK:
    case BFCP_ERROR_ACK:
    case BFCP_FLOOR_STATUS_ACK:
    case BFCP_LEGACY_FLOOR_REQUEST_STATUS_ACK:
    case BFCP_LEGACY_ERROR_ACK:
    case BFCP_LEGACY_FLOOR_STATUS_ACK:
        logf(" bfcp FCS received ACK: %u ", msg.primitive);
        acknowledge(msg.userId, msg.transactionId);
        break;
    default: logf(" bfcp FCS received unknown bfcp msg *** %u ", msg.primitive); break;
    }
}

// Returns the connection id to use, or -2 to refuse. With one TCP participant at the address, its
// existing id is returned. With two or more, the connection gets a new id and waits in pending_
// until claimPending reads who it belongs to.
int BfcpFcs::onIncomingConnection(const char* address) {
    if (!address || !address[0]) return -2;
    BfcpFcsParticipant* match = nullptr;
    int matches = 0;
    for (auto& slot : slots_) {
        BfcpFcsParticipant* p = slot.get();
        if (!p || p->local || p->udp || strcmp(p->address, address) != 0) continue;
        if (!match) match = p;
        ++matches;
    }
    if (!match) return -2;
    logf("FCS - got incoming connection from %s ************", address);
    if (matches == 1) {
        // A new connection starts a new stream.
        bfcp_stream_clear(&match->stream);
        match->accepted = true;
        return match->connectionId;
    }
    // The address alone cannot tell these participants apart.
    if (pending_.size() >= BFCP_FCS_MAX_PARTICIPANTS) {
        logf("FCS refused a TCP connection from %s: %zu connections wait for their first message", address,
             pending_.size());
        return -2;
    }
    const int connectionId = port_.allocateConnection();
    if (connectionId < 0) {
        logf("FCS refused a TCP connection from %s: no connection id", address);
        return -2;
    }
    BfcpFcsPendingConnection c;
    c.connectionId = connectionId;
    snprintf(c.address, sizeof c.address, "%s", address);
    pending_.push_back(std::move(c));
    return connectionId;
}

// The id is already gone, so nothing is released. Clearing accepted keeps releaseAccepted from
// closing it later. The participant itself stays and may connect again; half a message from the
// old connection must not be joined to the new stream.
void BfcpFcs::onConnectionLost(int connectionId) {
    for (size_t i = 0; i < pending_.size(); ++i)
        if (pending_[i].connectionId == connectionId) {
            pending_.erase(pending_.begin() + long(i));
            return;
        }
    if (BfcpFcsParticipant* p = tcpParticipantOn(connectionId)) {
        p->accepted = false;
        bfcp_stream_clear(&p->stream);
    }
}

void BfcpFcs::onRetransmitTimeout(uint32_t userId) {
    BfcpFcsParticipant* p = find(userId);
    if (!p || !p->udp) return;
    // Without this, sendPacket would try to stop a timer that has already expired.
    p->retransmitTimer = 0;  // this expiry was it
    BfcpPacket* head = bfcp_queue_peek(&p->queue);
    if (!head) return;
    // The first send is not counted, so a packet sent at once goes out up to 1 +
    // BFCP_FCS_MAX_RETRANSMISSIONS times before it is dropped.
    if (head->retransmissions < BFCP_FCS_MAX_RETRANSMISSIONS) {
        head->retransmissions++;
        sendPacket(p, *head);
        return;
    }
    bfcp_queue_drop(&p->queue);
    logf("dropping packet for user %u, since it has been retransmitted %d times", userId, BFCP_FCS_MAX_RETRANSMISSIONS);
    // The next waiting packet is not sent here. It goes out when this timer expires, and that send
    // already counts as its first retransmission.
    p->retransmitTimer = port_.startTimer(BfcpFcsTimer::Retransmit, p->retransmitInterval, p->userId);
}

// The counterpart of floorRequest for a participant in the same process: it is told through the
// port and no packet is built for it. Excluding user 0 means the FloorStatus names 0 as the user
// it is about.
void BfcpFcs::localFloorRequest(uint32_t userId, uint16_t floorId, uint32_t conferenceId) {
    logf("bfcp_fcs_Ready_doBFCPFcsLocalFloorRequest ************");
    revokeOthers(conferenceId, floorId, userId);
    floorStatusToAllBut(conferenceId, floorId, 0, BFCP_GRANTED);
    port_.toLocalParticipant(BfcpFcsLocalSignal::FloorRequestStatus, userId, BFCP_GRANTED);
    if (BfcpFcsParticipant* p = find(userId)) {
        p->holdsFloor = true;
        p->floorRequestId = 0;
    }
}

void BfcpFcs::localFloorRelease(uint32_t userId, uint16_t floorId, uint32_t conferenceId) {
    logf("bfcp_fcs_Ready_doBFCPFcsLocalFloorRelease ************");
    port_.toLocalParticipant(BfcpFcsLocalSignal::FloorRequestStatus, userId, BFCP_RELEASED);
    floorStatusToAllBut(conferenceId, floorId, userId, BFCP_RELEASED);
    if (BfcpFcsParticipant* p = find(userId)) {
        p->holdsFloor = false;
        p->floorRequestId = 0;
    }
}

// Covers remote holders in all conferences, each addressed with its own conference and request id.
void BfcpFcs::floorStop() {
    for (auto& slot : slots_) {
        BfcpFcsParticipant* p = slot.get();
        if (!p || p->local || !p->holdsFloor) continue;
        BfcpPacket packet;
        BfcpMessage msg;
        bfcp_build_floor_request_status(&packet, &msg, p->conferenceId, bfcp_next_fcs_transaction_id(&counter_),
                                        uint16_t(p->userId), kFloorStopFloorId, uint16_t(p->floorRequestId),
                                        BFCP_REVOKED, 0);
        if (queuePacket(p, packet)) logf("FCS is stopping the floor, sending Floor_Request_status : BFCP_REVOKED");
        port_.toLocalParticipant(BfcpFcsLocalSignal::FloorStatus, 0, BFCP_RELEASED);
    }
}

// Puts the object back into the state the constructor leaves, so participants can be added again
// afterwards. Releasing comes before freeSlot, which destroys the connection id.
void BfcpFcs::stop() {
    logf("bfcp_Fcs_Ready_doBFCPFcsStop");
    for (int i = 0; i < BFCP_FCS_MAX_PARTICIPANTS; ++i) {
        BfcpFcsParticipant* p = slots_[i].get();
        if (!p) continue;
        if (!p->local) {
            logf("Found connection %d to user %u: freeing if TCP", p->connectionId, p->userId);
            // Only a connection that was accepted: an id nothing answers to
            // would be a close of nothing, or of someone else's.
            releaseAccepted(p);
        }
        freeSlot(i);
    }
    // These ids were allocated in onIncomingConnection and belong to no participant, so the loop
    // above did not reach them.
    for (const BfcpFcsPendingConnection& c : pending_) port_.releaseConnection(c.connectionId);
    pending_.clear();
    counter_ = BFCP_FCS_FIRST_TRANSACTION_ID;
    helloInterval_ = kHelloIntervalSeconds;
    if (helloTimer_) port_.stopTimer(helloTimer_);
    helloTimer_ = 0;
}

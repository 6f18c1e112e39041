// The floor control server: up to ten participants, last requester wins,
// status fan-out, and resending its own messages to UDP participants until
// they are acknowledged. The machine owns no transport and no clock: it
// sends, arms timers and talks to the local participant through a port, and
// takes input through its methods (the species adapter or a test drives it).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "bfcp/bfcp.h"

#define BFCP_FCS_MAX_PARTICIPANTS 10
#define BFCP_FCS_RETRANSMIT_MS 700
#define BFCP_FCS_MAX_RETRANSMISSIONS 3
#define BFCP_FCS_ADDRESS_SIZE 100
// Connection id of participants that are reached by signals, not packets.
#define BFCP_FCS_LOCAL_CONNECTION (-1)

enum class BfcpFcsTimer { Hello, Retransmit };
enum class BfcpFcsLocalSignal { FloorRequestStatus, FloorStatus };

class BfcpFcsPort {
public:
    virtual ~BfcpFcsPort() = default;
    virtual void sendDatagram(int connectionId, const char* address, const uint8_t* data, uint32_t length) = 0;
    virtual void sendTcp(int connectionId, const uint8_t* data, uint32_t length) = 0;
    // Returns a timer id, never 0; the expiry comes back as onRetransmitTimeout
    // or (ignored) hello expiry with the value given.
    virtual uint32_t startTimer(BfcpFcsTimer kind, uint32_t milliseconds, uint32_t userId) = 0;
    virtual void stopTimer(uint32_t timerId) = 0;
    virtual void toLocalParticipant(BfcpFcsLocalSignal signal, uint32_t userId, uint32_t requestStatus) = 0;
    // The octets after the first message of a datagram, to be handled as a new
    // incoming packet after the current one.
    virtual void repost(int connectionId, const char* address, const uint8_t* data, uint32_t length) = 0;
    // Closes an accepted TCP connection (one answered with onIncomingConnection's id).
    virtual void releaseConnection(int connectionId) = 0;
    // A connection id nobody holds at the connection handler; negative when
    // none can be had, as for a port that serves no TCP participants.
    virtual int allocateConnection() { return -1; }
    virtual void log(const char* line) = 0;
};

struct BfcpFcsParticipant {
    char address[BFCP_FCS_ADDRESS_SIZE + 1];
    uint32_t conferenceId;
    uint32_t userId;
    int connectionId;
    bool local;
    bool udp;
    BfcpPacketQueue queue;
    bool holdsFloor;
    int32_t floorRequestId;  // -1 when none
    uint32_t retransmitInterval;
    uint32_t retransmitTimer;  // 0 when none
    BfcpStream stream;         // TCP: octets of a message not yet whole
    bool accepted;             // TCP: a connection was accepted under connectionId and is open
};

// An accepted TCP connection from an address that several participants
// share, until its first message says whose it is.
struct BfcpFcsPendingConnection {
    int connectionId;
    char address[BFCP_FCS_ADDRESS_SIZE + 1];
    BfcpStream stream;
};

class BfcpFcs {
public:
    explicit BfcpFcs(BfcpFcsPort& port);
    ~BfcpFcs();
    BfcpFcs(const BfcpFcs&) = delete;
    BfcpFcs& operator=(const BfcpFcs&) = delete;

    // A participant with the same userId is replaced; false when all ten slots are taken.
    bool addParticipant(const char* address, int connectionId, uint32_t conferenceId, uint32_t userId, bool local,
                        bool udp);
    bool addLocalParticipant(uint32_t conferenceId, uint32_t userId);
    bool addRemoteParticipant(const char* address, int connectionId, uint32_t conferenceId, uint32_t userId);
    // A remote TCP participant gets a connection id of its own, which the
    // connection it opens to us will carry; the others get 0.
    bool callConnect(uint32_t userId, uint32_t conferenceId, const char* address, bool local, bool udp);
    // A remote TCP participant's accepted connection is released with it.
    bool removeParticipant(uint32_t userId);

    // A packet from the connection handler. address: the sender's IP address
    // for datagrams, empty for TCP. Messages whose userId is not the
    // participant behind that connection or address are dropped.
    void onIncomingPacket(int connectionId, const char* address, const uint8_t* data, uint32_t length);
    // The connection id an accepted TCP connection from this address takes, or
    // -2 when no TCP participant has that address. When several have it, the
    // connection gets an id of its own and belongs to the participant its
    // first message names (userId and conferenceId); a first message naming
    // no participant behind that address, or none at all, closes it.
    int onIncomingConnection(const char* address);
    // The connection handler lost this connection (its peer went away).
    void onConnectionLost(int connectionId);
    void onRetransmitTimeout(uint32_t userId);
    void localFloorRequest(uint32_t userId, uint16_t floorId, uint32_t conferenceId);
    void localFloorRelease(uint32_t userId, uint16_t floorId, uint32_t conferenceId);
    void floorStop();
    void stop();

    const BfcpFcsParticipant* participant(uint32_t userId) const;
    uint16_t transactionCounter() const { return counter_; }

private:
    BfcpFcsParticipant* find(uint32_t userId);
    bool cameFrom(const BfcpFcsParticipant* p, int connectionId, const char* address) const;
    void freeSlot(int slot);
    void restartHelloTimer(uint32_t userId);
    void sendPacket(BfcpFcsParticipant* p, const BfcpPacket& packet);
    bool queuePacket(BfcpFcsParticipant* p, const BfcpPacket& packet);
    void sendNext(BfcpFcsParticipant* p);
    void acknowledge(uint32_t userId, uint16_t transactionId);
    void answer(const BfcpMessage& msg, uint32_t primitive);
    int revokeOthers(uint32_t conferenceId, uint16_t floorId, uint32_t keep);
    void floorStatusToAllBut(uint32_t conferenceId, uint16_t floorId, uint32_t except, uint32_t status);
    void floorRequest(const BfcpMessage& msg);
    void floorRelease(const BfcpMessage& msg);
    void floorQuery(const BfcpMessage& msg);
    void dispatch(const BfcpMessage& msg);
    void handleMessage(int connectionId, const char* address, const BfcpMessage& msg);
    BfcpFcsParticipant* tcpParticipantOn(int connectionId);
    bool claimPending(size_t index);
    void releaseAccepted(BfcpFcsParticipant* p);
    void logf(const char* format, ...) __attribute__((format(printf, 2, 3)));

    BfcpFcsPort& port_;
    std::unique_ptr<BfcpFcsParticipant> slots_[BFCP_FCS_MAX_PARTICIPANTS];
    std::vector<BfcpFcsPendingConnection> pending_;
    uint16_t counter_;
    uint32_t helloInterval_;
    uint32_t helloTimer_;
};

// The floor participant: asks the floor server for the floor and lets it go,
// in one of three modes: LocalMode (the server of this process, reached by
// signals), UdpMode (keep-alive Hellos, its own requests resent every 2 s up
// to four sends) and TcpMode. Like the server it owns no transport and no
// clock: everything outside goes through a port.
#pragma once

#include <cstdint>

#include "bfcp/bfcp.h"

#define BFCP_FP_ADDRESS_SIZE 100
#define BFCP_FP_RETRANSMIT_SECONDS 2
#define BFCP_FP_MAX_SENDS 4
#define BFCP_FP_FIRST_HELLO_INTERVAL 1
#define BFCP_FP_HELLO_INTERVAL 30
// Timer Hellos in UdpMode stop once this many went unanswered.
#define BFCP_FP_MAX_UNANSWERED_HELLOS 10
// Floor request id every FloorRequest carries (not encoded).
#define BFCP_FP_FLOOR_REQUEST_ID 0x22

enum class BfcpFpState { Idle, Common, LocalMode, UdpMode, TcpMode };
const char* bfcp_fp_state_name(BfcpFpState state);

enum class BfcpFpTimer { Hello, Retransmit };
enum class BfcpFpServerSignal { LocalFloorRequest, LocalFloorRelease, FloorStop, Stop };

typedef void (*BfcpFpConnectedCb)(uint32_t userData, int connectionId, uint32_t userId);
typedef void (*BfcpFpStatusCb)(uint32_t userData, int connectionId, uint32_t userId, uint32_t requestStatus);

struct BfcpConnectRequest {
    uint32_t userData;
    int connectionId;
    uint32_t userId;
    uint32_t conferenceId;
    uint32_t floorId;
    char serverAddress[BFCP_FP_ADDRESS_SIZE];
    uint32_t portOrFlag;  // TCP: the server's port; UDP: first octet = query the floor after Hello
};

class BfcpFpPort {
public:
    virtual ~BfcpFpPort() = default;
    virtual void sendDatagram(int connectionId, const char* address, const uint8_t* data, uint32_t length) = 0;
    virtual void sendTcp(int connectionId, const uint8_t* data, uint32_t length) = 0;
    virtual uint32_t startTimer(BfcpFpTimer kind, uint32_t seconds) = 0;  // never 0
    virtual void stopTimer(uint32_t timerId) = 0;
    virtual void toServer(BfcpFpServerSignal signal, uint32_t userId, uint32_t floorId, uint32_t conferenceId) = 0;
    // A new connection id at the connection handler, then the TCP connect.
    virtual int allocateConnection() = 0;
    virtual void connectTcp(int connectionId, const char* address, uint32_t port) = 0;
    virtual void releaseConnection(int connectionId) = 0;
    // This machine becomes the connection's owner, bound to address (no port).
    virtual void takeOver(int connectionId, const char* address) = 0;
    virtual void repost(int connectionId, const uint8_t* data, uint32_t length) = 0;
    // BFCP_Fp_GoToIdle to itself: call onGoToIdle after the current input.
    virtual void postGoToIdle() = 0;
    virtual void log(const char* line) = 0;
};

class BfcpFp {
public:
    explicit BfcpFp(BfcpFpPort& port);
    ~BfcpFp();
    BfcpFp(const BfcpFp&) = delete;
    BfcpFp& operator=(const BfcpFp&) = delete;

    // Inputs; each returns false when the current state does not take it
    // (the runtime's unexpected-message case), after logging it.
    bool config(uint32_t userData, BfcpFpConnectedCb onConnected, BfcpFpStatusCb onFloorRequestStatus,
                BfcpFpStatusCb onFloorStatus);
    bool tcpConnectReq(const BfcpConnectRequest& req);
    bool udpClientModeReq(const BfcpConnectRequest& req);
    bool localMode(int connectionId, uint32_t conferenceId, uint32_t userId);
    bool disconnectReq(int connectionId);
    bool floorRequest(int connectionId, uint32_t floorId);
    bool floorRelease(int connectionId, uint32_t floorId);
    bool floorStop(int connectionId);
    bool onGoToIdle();
    bool onHelloTimer();
    bool onRetransmitTimer();
    bool localFloorRequestStatus(uint32_t userId, uint32_t requestStatus);
    bool localFloorStatus(uint32_t userId, uint32_t requestStatus);
    bool connectionCnf(int connectionId);
    bool connectionRej();
    bool packetSendRej();
    bool incomingPacket(int connectionId, const uint8_t* data, uint32_t length);

    BfcpFpState state() const { return state_; }
    uint32_t helloInterval() const { return helloInterval_; }
    bool serverLists(uint32_t primitive) const;

private:
    struct Pending {
        bool set;
        uint32_t sendCount;
        int connectionId;
        uint32_t conferenceId, floorId, userId;
        uint16_t transactionId;
        bool isRequest;
    };

    void setState(BfcpFpState next);
    void reset();
    uint16_t nextTransactionId();
    void restartHelloTimer();
    void stopHelloTimer();
    void enterLocalMode(int connectionId, uint32_t conferenceId, uint32_t userId);
    void tcpConnect(const BfcpConnectRequest& req);
    void tcpConnected(int connectionId);
    void udpStart(const BfcpConnectRequest& req);
    void udpDisconnect(int connectionId);
    void tcpDisconnect(int connectionId);
    bool udpSend(bool isRequest, int connectionId, uint32_t conferenceId, uint32_t floorId, uint32_t userId,
                 uint16_t transactionId);
    void sendFloorMessage(bool isRequest, int connectionId, uint32_t conferenceId, uint32_t floorId, uint32_t userId,
                          uint16_t transactionId, bool tcp);
    void sendHello(int connectionId, bool tcp);
    void stopRetransmit(uint16_t transactionId);
    void saveServerPrimitives(const BfcpMessage& msg);
    void udpIncoming(int connectionId, const BfcpMessage& msg);
    void tcpIncoming(int connectionId, const BfcpMessage& msg);
    void reply(int connectionId, const BfcpMessage& msg, uint32_t primitive);
    void requestStatus(int connectionId, uint32_t userId, uint32_t status);
    void floorStatus(int connectionId, uint32_t userId, uint32_t status);
    bool unexpected(const char* input);
    void logf(const char* format, ...) __attribute__((format(printf, 2, 3)));

    BfcpFpPort& port_;
    BfcpFpState state_;
    uint32_t userData_;
    BfcpFpConnectedCb onConnected_;
    BfcpFpStatusCb onFloorRequestStatus_;
    BfcpFpStatusCb onFloorStatus_;
    int udpConnectionId_;
    int tcpConnectionId_;
    char serverAddress_[BFCP_FP_ADDRESS_SIZE + 1];
    uint32_t serverPrimitives_[BFCP_MAX_PRIMITIVES];
    uint16_t transactionCounter_;
    uint32_t conferenceId_;
    uint32_t userId_;
    uint32_t floorId_;
    uint16_t floorRequestId_;
    bool queryFloorAfterHello_;
    bool floorRequested_;
    uint32_t helloInterval_;
    uint32_t helloTimer_;
    uint32_t unansweredHellos_;
    uint32_t retransmitInterval_;
    uint32_t retransmitTimer_;
    Pending pending_;
    BfcpStream tcpStream_;  // octets of a message from the server not yet whole
};

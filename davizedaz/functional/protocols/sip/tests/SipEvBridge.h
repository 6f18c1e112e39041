// A stand-in for the user agent and the transport in the event species'
// tests against real peers: what the species hands down (SIPUA_Trans_Req)
// goes out over UDP on loopback, with the Via the transport would write;
// answers come back as SIPTrans_Cnf (a 401 as SIPTrans_Auth_Challenge) by
// branch, requests as SIPTrans_Ind, and the species' SIPTrans_Res goes back
// to where its request came from.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "SipEvTestHarness.h"
#include "SipMsgText.h"
#include "sip/sipmodule.h"

namespace sipev {

struct Bridge {
    using Clock = std::chrono::steady_clock;
    // Bounds only a fault; generous for sanitizer trees and loaded machines.
    static constexpr std::chrono::seconds kDeadline{40};

    Bridge(int ownPort, int serverPort) : ownPort(ownPort), serverPort(serverPort) {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(ownPort));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Bridge() { close(fd); }

    void sendTo(const std::string& text, const sockaddr_in& to) {
        if (sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) !=
            ssize_t(text.size()))
            ADD_FAILURE() << "sendto failed";
    }
    sockaddr_in server() const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(serverPort));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return to;
    }

    // Moves what is waiting on either side once; waits up to ms for a datagram.
    void pump(Runtime& rt, int ms) {
        Runtime::settle();
        auto reqs = Runtime::seen(SIPUA_Trans_Req);
        for (size_t i = requestsOut; i < reqs.size(); ++i) {
            std::string t = reqs[i].text;
            // What the transport writes into the Via it is given.
            const std::string from = "SIP/2.0/TCP 127.0.0.1;";
            const size_t at = t.find(from);
            if (at != std::string::npos)
                t.replace(at, from.size(), "SIP/2.0/UDP 127.0.0.1:" + std::to_string(ownPort) + ";rport;");
            const std::string via = headerOf(t, "Via");
            const std::string branch = via.substr(via.find("branch=") + 7);
            branches[branch] = reqs[i].cookie;
            requestOf[branch] = reqs[i].text;
            sendTo(t, server());
            sent.push_back(t);
        }
        requestsOut = reqs.size();
        auto rsps = Runtime::seen(SIPTrans_Res);
        for (size_t i = responsesOut; i < rsps.size(); ++i) {
            answers[rsps[i].transId] += 1;
            auto src = sources.find(rsps[i].transId);
            if (src != sources.end()) sendTo(rsps[i].text, src->second);
        }
        responsesOut = rsps.size();

        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return;
        char buf[65536];
        sockaddr_in src{};
        socklen_t len = sizeof src;
        const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &len);
        if (n <= 0) return;
        const std::string text(buf, size_t(n));
        received.push_back(text);
        auto m = siptext::parse(text);
        if (!m) {
            ADD_FAILURE() << "the server's message does not decode:\n" << text;
            return;
        }
        MsgBuf* out;
        SipTransUserMsg* u = Runtime::build<SipTransUserMsg>(kUa, &out);
        SipMsg_copy(&u->Msg, m.get());
        NetAddr_initAsLoopback(&u->LocalAddr, NET_ADDR_TYPE_IPV4);
        NetAddr_initAsLoopback(&u->RemoteAddr, NET_ADDR_TYPE_IPV4);
        if (SipMsg_isRequest(m.get())) {
            // A retransmission of a request already taken goes to the same transaction.
            const std::string key = headerOf(text, "Via") + headerOf(text, "CSeq");
            auto known = transOfRequest.find(key);
            if (known != transOfRequest.end()) {
                sys_freeBuf(out);
                return;
            }
            u->iTransId = nextTrans++;
            transOfRequest[key] = u->iTransId;
            sources[u->iTransId] = src;
            Runtime::send(SIPTrans_Ind, rt.subject(), kUa, out);
            return;
        }
        const int status = SipMsg_getStatusCode(m.get());
        const std::string via = headerOf(text, "Via");
        std::string branch = via.substr(via.find("branch=") + 7);
        branch = branch.substr(0, branch.find(';'));
        auto owner = branches.find(branch);
        if (status < 200 || owner == branches.end() || !finished.insert(branch).second) {
            sys_freeBuf(out);
            return;
        }
        if (status == 401) {
            sys_freeBuf(out);
            auto request = siptext::parse(requestOf[branch]);
            ASSERT_TRUE(request);
            SipTransAuthChallenge* c = Runtime::build<SipTransAuthChallenge>(kUa, &out);
            c->iTransId = 3;
            c->iUserRef = owner->second;
            SipMsg_copy(&c->Request, request.get());
            SipMsg_copy(&c->Response, m.get());
            Runtime::send(SIPTrans_Auth_Challenge, rt.subject(), kUa, out);
            return;
        }
        u->iTransId = 3;
        u->iUserRef = owner->second;
        Runtime::send(SIPTrans_Cnf, rt.subject(), kUa, out);
    }

    // Pumps until the condition holds or the deadline passes.
    bool until(Runtime& rt, const std::function<bool()>& done) {
        const auto end = Clock::now() + kDeadline;
        while (Clock::now() < end) {
            pump(rt, 20);
            if (done()) return true;
        }
        return false;
    }

    int ownPort, serverPort;
    int fd = -1;
    bool bound = false;
    std::map<std::string, std::string> requestOf;
    size_t requestsOut = 0, responsesOut = 0;
    int32_t nextTrans = 500;
    std::map<std::string, int32_t> branches;
    std::set<std::string> finished;
    std::map<std::string, int32_t> transOfRequest;
    std::map<int32_t, sockaddr_in> sources;
    std::map<int32_t, int> answers;
    std::vector<std::string> sent, received;
};

}  // namespace sipev

// The transport species on the running runtime with the real socket handler,
// recording species in the places of the transaction layer (its user) and of
// the registrations (told of lost flows), and plain sockets of the test's own
// as the far ends. Everything the recorders get is kept, with the messages
// encoded at once.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "FsmResourceCheck.h"
#include "FsmTestSupport.h"
#include "cfg/applstrt.h"
#include "sip/sipmodule.h"
#include "sip/siptrans.h"
#include "sip/siptrnsp.h"
#include "sipmsg/sippartialdecoder.h"
#include "sockhandler/socklib.h"
#include "strbuf.h"

namespace trnsptest {

// Deadlines bound faults only; sanitizer trees run slower.
inline int scaled(int ms) { return getenv("TOLQ_SANITIZED") || getenv("ASAN_OPTIONS") ? ms * 5 : ms; }

struct Seen {
    uint32_t signal = 0;
    uint32_t at = 0;  // species
    uint32_t instance = 0;
    int32_t transId = -1;
    int32_t exception = 0;
    int32_t socketId = -1;
    uint8_t secure = 0;
    uint8_t verified = 0;
    std::string addr;  // source or destination, "ip:port"
    std::string text;  // the message, encoded
};

inline std::string encode(const SipMsg* m) {
    std::string out(30000, '\0');
    StrBuf sink;
    StrBuf_init(&sink, &out[0], uint32_t(out.size()));
    SipMsg_encode(m, &sink);
    out.resize(StrBuf_length(&sink));
    return out;
}

inline std::string addrText(const NetAddr* a) {
    char text[MAX_NET_ADDR_STRING_SIZE];
    if (!NetAddr_toString(a, true, text, sizeof text)) return "[bad]";
    return text;
}

inline std::unique_ptr<SipMsg> parse(const std::string& text) {
    std::unique_ptr<SIPPartialDecoder> d(new SIPPartialDecoder);
    SIPPartialDecoder_init(d.get());
    std::string copy = text;
    uint32_t unconsumed = 0;
    const int rc = SIPPartialDecoder_process(d.get(), &copy[0], uint32_t(copy.size()), false, &unconsumed);
    EXPECT_EQ(rc, SIP_PARTIAL_COMPLETE) << text;
    std::unique_ptr<SipMsg> m(new SipMsg);
    SipMsg_copy(m.get(), &d->msg);
    return m;
}

constexpr FsmAddr kLayer{SPEC_SipTrLay, 0};
constexpr FsmAddr kTransport{SPEC_SipTrnsp, 0};
constexpr FsmAddr kSockHandler{FSM_ID(FSMMOD_SOCKHANDLER, 0), 0};

class Recorder {
public:
    static Recorder& get() {
        static Recorder r;
        return r;
    }
    void add(const Seen& s) {
        std::lock_guard<std::mutex> guard(lock_);
        seen_.push_back(s);
        cond_.notify_all();
    }
    std::vector<Seen> all(uint32_t signal) {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<Seen> out;
        for (const Seen& s : seen_)
            if (s.signal == signal) out.push_back(s);
        return out;
    }
    // Waits until n of the signal arrived; the n-th.
    bool waitFor(uint32_t signal, size_t n = 1, int ms = 10000, Seen* out = nullptr) {
        std::unique_lock<std::mutex> guard(lock_);
        auto count = [&] {
            size_t c = 0;
            for (const Seen& s : seen_)
                if (s.signal == signal && ++c == n) {
                    if (out) *out = s;
                    return true;
                }
            return false;
        };
        return cond_.wait_for(guard, std::chrono::milliseconds(scaled(ms)), count);
    }
    void clear() {
        std::lock_guard<std::mutex> guard(lock_);
        seen_.clear();
    }
    // Run on the loop thread for every message a recorder gets (after it is kept).
    // Set from the test thread while the loop runs, so both sides take the lock.
    void setOnMessage(std::function<void(FsmTask*)> hook) {
        std::lock_guard<std::mutex> guard(lock_);
        onMessage_ = std::move(hook);
    }
    std::function<void(FsmTask*)> onMessage() {
        std::lock_guard<std::mutex> guard(lock_);
        return onMessage_;
    }

private:
    std::function<void(FsmTask*)> onMessage_;
    std::mutex lock_;
    std::condition_variable cond_;
    std::vector<Seen> seen_;
};

void recordTask(FsmTask* task);
extern const SPEC_DESC kRecorderDesc;

// The default configuration: listeners on the given UDP and TCP ports of IPv4.
SipConfig baseConfig(int udpPort, int tcpPort, int tlsPort = 0);

class Rig {
public:
    // Starts the runtime: socket handler, transport, recorders (and, when asked,
    // the real transactions and layer with a recording user agent).
    void start(bool manualClock = false, bool withTransactions = false);
    void stop();
    bool running() const { return running_; }

    void post(uint32_t signal, FsmAddr to, FsmAddr from, const void* body, size_t size);
    void configure(const SipConfig& cfg, FsmAddr from = kLayer);
    // SipTrnsp_Send_Msg_Req from the layer.
    void send(const std::string& text, int32_t transId, bool secure = false);
    void settle() { EXPECT_TRUE(fsmtest::settleLoop()); }
    // Manual clock: moves it, firing every timer on the way.
    void advanceBy(uint64_t ms);

    fsmtest::ResourceCheck resources;

private:
    bool running_ = false;
    bool manual_ = false;
    bool withTransactions_ = false;
};

// ---- plain sockets of the test's own -----------------------------------------------------------

class Sock {
public:
    Sock() = default;
    Sock(const Sock&) = delete;
    Sock& operator=(const Sock&) = delete;
    ~Sock() { close(); }
    // UDP or TCP listener on 127.0.0.1:port (0: any); false when the port is taken.
    bool bindUdp(int port) { return open(SOCK_DGRAM, port, false); }
    bool listenTcp(int port) { return open(SOCK_STREAM, port, true); }
    bool connectTcp(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback(port);
        return fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    // The next accepted connection, or null at the deadline.
    std::unique_ptr<Sock> accept(int ms = 10000) {
        if (!readable(ms)) return nullptr;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return nullptr;
        std::unique_ptr<Sock> s(new Sock);
        s->fd_ = c;
        return s;
    }
    int port() const {
        sockaddr_in a{};
        socklen_t n = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        return ntohs(a.sin_port);
    }
    bool sendTo(const std::string& data, int port) {
        sockaddr_in a = loopback(port);
        return sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
               ssize_t(data.size());
    }
    bool write(const std::string& data) { return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == ssize_t(data.size()); }
    // One datagram (with its source port), or one read of a stream; empty at the deadline or the end.
    std::string recv(int ms = 10000, int* fromPort = nullptr) {
        if (!readable(ms)) return "";
        char buf[65536];
        sockaddr_in a{};
        socklen_t n = sizeof a;
        ssize_t r = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&a), &n);
        if (r <= 0) return "";
        if (fromPort) *fromPort = ntohs(a.sin_port);
        return std::string(buf, size_t(r));
    }
    // Stream bytes until the text holds `until` (a whole message ends with its blank line).
    std::string recvUntil(const std::string& until, int ms = 10000) {
        std::string all;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(scaled(ms));
        while (all.find(until) == std::string::npos && std::chrono::steady_clock::now() < end) {
            std::string more = recv(200);
            if (more.empty() && eof_) break;
            all += more;
        }
        return all;
    }
    // True when the peer closed the stream before the deadline.
    bool waitClosed(int ms = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(scaled(ms));
        while (std::chrono::steady_clock::now() < end) {
            if (!readable(100)) continue;
            char c;
            ssize_t r = ::recv(fd_, &c, 1, 0);
            if (r <= 0) return true;
        }
        return false;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }

private:
    static sockaddr_in loopback(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    bool open(int type, int port, bool listening) {
        fd_ = socket(AF_INET, type, 0);
        if (fd_ < 0) return false;
        int one = 1;
        if (listening) setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = loopback(port);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        return !listening || ::listen(fd_, 8) == 0;
    }
    bool readable(int ms) {
        pollfd p{fd_, POLLIN, 0};
        const int r = poll(&p, 1, scaled(ms));
        if (r > 0 && (p.revents & (POLLHUP | POLLERR))) eof_ = true;
        return r > 0;
    }
    int fd_ = -1;
    bool eof_ = false;
};

// A request as a far end writes it.
inline std::string request(const std::string& method, const std::string& uri, const std::string& via,
                           const std::string& extra = "", int cseq = 1, const std::string& cseqMethod = "") {
    return method + " " + uri + " SIP/2.0\r\nVia: " + via + "\r\nMax-Forwards: 70\r\n" +
           "From: <sip:alice@127.0.0.1>;tag=fa1\r\nTo: <sip:bob@127.0.0.1>\r\nCall-ID: c1-" + method + "@test\r\n" +
           "CSeq: " + std::to_string(cseq) + " " + (cseqMethod.empty() ? method : cseqMethod) + "\r\n" + extra +
           "Content-Length: 0\r\n\r\n";
}

// A header's value (first occurrence), "" when absent.
inline std::string header(const std::string& msg, const std::string& name) {
    const std::string key = "\r\n" + name + ":";
    size_t at = msg.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    while (at < msg.size() && msg[at] == ' ') ++at;
    return msg.substr(at, msg.find("\r\n", at) - at);
}

// The 200 a far end answers a request with (its Via, From, To with a tag, Call-ID, CSeq).
inline std::string answer200(const std::string& req, const std::string& extra = "") {
    return "SIP/2.0 200 OK\r\nVia: " + header(req, "Via") + "\r\nFrom: " + header(req, "From") +
           "\r\nTo: " + header(req, "To") + ";tag=far9\r\nCall-ID: " + header(req, "Call-ID") +
           "\r\nCSeq: " + header(req, "CSeq") + "\r\n" + extra + "Content-Length: 0\r\n\r\n";
}

}  // namespace trnsptest

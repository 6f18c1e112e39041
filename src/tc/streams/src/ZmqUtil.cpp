/*
 * Turns ZeroMQ exceptions into plain results: false, an empty string, a code or a null socket. A
 * send or receive that would block looks the same to the caller as one that failed. Both socket
 * polls end in PollItems, which alone retries after a signal; its error code reaches their callers
 * as "nothing ready".
 */
#include "ZmqUtil.h"

#include <cerrno>
#include <chrono>

namespace QzcCommunication {

bool SendString(const SocketPtr& socket, const char* data, size_t size, zmq::send_flags flags) {
    if (!socket) return false;
    try {
        zmq::message_t message(data, size);
        return socket->send(message, flags).has_value();
    } catch (const zmq::error_t&) {
        return false;
    }
}

std::string ReceiveString(const SocketPtr& socket, zmq::recv_flags flags) {
    if (!socket) return std::string();
    try {
        zmq::message_t message;
        // A message of zero length also comes back as an empty string, so callers cannot tell it
        // from no message.
        if (!socket->recv(message, flags)) return std::string();
        return std::string(static_cast<const char*>(message.data()), message.size());
    } catch (const zmq::error_t&) {
        return std::string();
    }
}

int PollItems(zmq::pollitem_t* items, size_t count, long timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    long wait = timeoutMs < 0 ? -1 : timeoutMs;
    for (;;) {
        try {
            return zmq::poll(items, count, std::chrono::milliseconds(wait)) > 0 ? 1 : 0;
        } catch (const zmq::error_t& e) {
            if (e.num() != EINTR) return -1;
        }
        if (timeoutMs >= 0) {
            // Rounded up so that a part of a millisecond still counts: with 100 ms asked and 30.5
            // ms gone, the next wait is 70 ms.
            const long left = static_cast<long>(
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count());
            // Its time is over: a storm of signals must not keep it polling.
            if (left <= 0) return 0;
            wait = left;
        }
    }
}

bool PollSockets(long timeoutMs, const SocketPtr& a, const SocketPtr& b, const SocketPtr& c) {
    return PollSocketsEach(timeoutMs, a, b, c) != 0;
}

int PollSocketsEach(long timeoutMs, const SocketPtr& a, const SocketPtr& b, const SocketPtr& c) {
    zmq::pollitem_t items[3];
    // Null sockets leave no gap in items, so bits keeps each one's place: with a null, b and c sit
    // at 0 and 1 with bits 2 and 4.
    int bits[3];
    int n = 0;
    int bit = 1;
    for (const SocketPtr* s : {&a, &b, &c}) {
        if (*s) {
            items[n] = zmq::pollitem_t{s->get()->handle(), 0, ZMQ_POLLIN, 0};
            bits[n++] = bit;
        }
        bit <<= 1;
    }
    if (n == 0 || PollItems(items, static_cast<size_t>(n), timeoutMs) <= 0) return 0;
    int ready = 0;
    for (int i = 0; i < n; ++i)
        if (items[i].revents & ZMQ_POLLIN) ready |= bits[i];
    return ready;
}

SocketPtr MakeSocket(zmq::context_t& context, int type) {
    try {
        auto socket = std::make_shared<zmq::socket_t>(context, type);
        socket->set(zmq::sockopt::linger, 0);
        socket->set(zmq::sockopt::sndhwm, 0);
        socket->set(zmq::sockopt::rcvhwm, 0);
        return socket;
    } catch (const zmq::error_t&) {
        return SocketPtr();
    }
}

// The socket closes here only if this holder was its last owner.
void DropSocket(SocketPtr& socket) {
    try {
        socket.reset();
    } catch (...) {
    }
}

}  // namespace QzcCommunication

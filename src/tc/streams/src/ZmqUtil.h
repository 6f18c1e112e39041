// Small socket helpers of the stream library. None of them lets a ZeroMQ error out.
#pragma once

#include <zmq.hpp>

#include <memory>
#include <string>

namespace QzcCommunication {

using SocketPtr = std::shared_ptr<zmq::socket_t>;

// Sends text as one message; false when it would block, on any error, or without socket.
bool SendString(const SocketPtr& socket, const char* data, size_t size, zmq::send_flags flags);
inline bool SendString(const SocketPtr& socket, const std::string& text, zmq::send_flags flags) {
    return SendString(socket, text.data(), text.size(), flags);
}

// One message as text; empty when nothing is there, on any error, or without socket.
std::string ReceiveString(const SocketPtr& socket, zmq::recv_flags flags);

// zmq::poll over the items for up to timeoutMs (negative: without limit). A signal
// that interrupts it does not end the wait: it goes on for what is left of the time.
// 1 when some item is ready, 0 on a time-out, -1 on any other error.
int PollItems(zmq::pollitem_t* items, size_t count, long timeoutMs);

// Waits for input on any of the given sockets (null ones are skipped); a negative
// time-out waits without limit. True when some socket has input.
bool PollSockets(long timeoutMs, const SocketPtr& a, const SocketPtr& b = SocketPtr(),
                 const SocketPtr& c = SocketPtr());

// The same wait, saying which sockets have input: bit 0 for a, bit 1 for b, bit 2
// for c; 0 when none has any, on a time-out or an error.
int PollSocketsEach(long timeoutMs, const SocketPtr& a, const SocketPtr& b = SocketPtr(),
                    const SocketPtr& c = SocketPtr());

// A socket of the type with linger 0 and unlimited queues, not yet attached.
SocketPtr MakeSocket(zmq::context_t& context, int type);

// Releases the holder's socket, swallowing errors of the close.
void DropSocket(SocketPtr& socket);

}  // namespace QzcCommunication

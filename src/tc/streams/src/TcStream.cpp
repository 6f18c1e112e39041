#include "TcStream.h"

#include "BusProtocol.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <vector>

namespace QzcCommunication {

namespace {

constexpr int kConnectPauseMs = 100;
constexpr int kReplyWaitMs = 2000;
constexpr int kInputWaitMs = 200;
// A reply wait is sliced so that a stop does not sit out the whole wait.
constexpr int kReplySliceMs = 100;
constexpr int kMaxSendFailures = 10;
constexpr int kProcessCheckMs = 100;
constexpr int kBusyPassesPerClockRead = 16;

int SocketTypeFor(int direction, bool publish) {
    if (direction == 0) return publish ? ZMQ_PUB : ZMQ_PUSH;
    return publish ? ZMQ_SUB : ZMQ_PULL;
}

// Replies of every stream in the process are read one at a time.
std::mutex& ReplyParseLock() {
    static std::mutex lock;
    return lock;
}

bool ProcessExists(const std::string& id) {
    if (!bus::IsValidProcessId(id)) return false;
    const pid_t pid = static_cast<pid_t>(std::strtol(id.c_str(), nullptr, 10));
    return kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

TcStream::TcStream(const std::string& queueName, int direction, bool publish, bool callbackMode)
    : context_(1),
      queueName_(queueName),
      direction_(direction),
      socketType_(SocketTypeFor(direction, publish)),
      socketTypeName_(bus::SocketTypeName(socketType_)),
      callbackMode_(callbackMode),
      queueKey_(queueName + " " + socketTypeName_) {
    dataSocket_ = MakeSocket(context_, socketType_);
    if (!dataSocket_) throw zmq::error_t();
}

TcStream::~TcStream() {
    StopWorker();
    DropDataSocket();
    DropSocket(notificationSocket_);
}

void TcStream::RegisterObserver(IStreamObserver* observer) {
    if (!observer) return;
    std::lock_guard<std::recursive_mutex> lock(observerLock_);
    observers_.insert(observer);
}

void TcStream::UnregisterObserver(IStreamObserver* observer) {
    std::lock_guard<std::recursive_mutex> lock(observerLock_);
    observers_.erase(observer);
}

bool TcStream::IsAvailable() { return available_.load(); }

int TcStream::Send(const char* data, int size) {
    if (direction_ != 0) return STREAM_NOT_ALLOWED;
    if (!available_.load()) return STREAM_NOT_AVAILABLE;
    if (size < 0 || (!data && size > 0)) return STREAM_NO_CONNECTION;

    bool notify = false;
    {
        std::lock_guard<std::mutex> lock(socketLock_);
        // The worker clears the flag before it replaces the socket: checked again
        // under the lock, no message goes into a socket on its way out.
        if (!available_.load()) return STREAM_NOT_AVAILABLE;
        if (!dataSocket_) return STREAM_NO_CONNECTION;
        // Copied into one frame by ZeroMQ itself; a refusal (it would block) and an
        // error count alike.
        if (zmq_send(dataSocket_->handle(), data, static_cast<size_t>(size), ZMQ_DONTWAIT) >= 0) {
            sendFailures_ = 0;
            return STREAM_OK;
        }
        if (++sendFailures_ > kMaxSendFailures) {
            notify = available_.exchange(false);
            resend_ = true;
            sendFailures_ = 0;
        }
    }
    // Observers hear of it only once the socket lock is free: an observer that
    // sends, or a worker callback that sends meanwhile, must not deadlock.
    if (notify) NotifyStateChange(false);
    return STREAM_TRANSPORT_ERROR;
}

int TcStream::Receive(char** data, int* size, int timeoutMs) {
    if (callbackMode_ || direction_ != 1) return STREAM_NOT_ALLOWED;
    if (!data || !size) return STREAM_TRANSPORT_ERROR;
    std::lock_guard<std::mutex> lock(receiveLock_);
    const SocketPtr socket = dataSocket_;
    if (!socket) return STREAM_TRANSPORT_ERROR;
    if (!PollSockets(timeoutMs, socket)) return STREAM_TIMEOUT;
    receiveBuffer_ = ReceiveString(socket, zmq::recv_flags::dontwait);
    if (receiveBuffer_.empty()) return STREAM_TRANSPORT_ERROR;
    *data = &receiveBuffer_[0];
    *size = static_cast<int>(receiveBuffer_.size());
    return STREAM_OK;
}

int TcStream::StartWorker() {
    std::unique_lock<std::mutex> lock(workerLock_);
    if (running_.load()) return STREAM_NOT_ALLOWED;
    running_ = true;
    started_ = false;
    try {
        worker_.reset(new std::thread(&TcStream::Run, this));
    } catch (...) {
        running_ = false;
        return STREAM_THREAD_NOT_STARTED;
    }
    startCondition_.wait(lock, [this] { return started_; });
    return STREAM_OK;
}

void TcStream::StopWorker() {
    std::lock_guard<std::mutex> lock(workerLock_);
    if (!running_.load() && !worker_) return;
    running_ = false;
    if (worker_ && worker_->joinable()) worker_->join();
    worker_.reset();
}

void TcStream::DropDataSocket() {
    std::lock_guard<std::mutex> receive(receiveLock_);
    std::lock_guard<std::mutex> socket(socketLock_);
    DropSocket(dataSocket_);
    attachedAddress_.clear();
}

void TcStream::Run() {
    {
        std::lock_guard<std::mutex> lock(workerLock_);
        started_ = true;
    }
    startCondition_.notify_all();

    notificationSocket_ = ConnectSocket(bus::kNotificationQueueAddress, ZMQ_SUB);
    if (notificationSocket_) {
        if (RequestVirtualChannelStatus()) pendingNotice_ = bus::kChannelUpNotice;
        while (running_.load()) {
            // Socket and reply errors are handled where they occur; anything else
            // (memory) costs one pass, never the worker.
            try {
                RunPass();
            } catch (...) {
            }
        }
    }

    std::lock_guard<std::mutex> receive(receiveLock_);
    DropSocket(notificationSocket_);
    std::lock_guard<std::mutex> socket(socketLock_);
    DropSocket(dataSocket_);
}

void TcStream::RunPass() {
    if (!pendingNotice_.empty()) {
        if (!ActOnNotice(pendingNotice_)) return;  // repeat the channel-up step next pass
        pendingNotice_.clear();
    }

    // At most one notice and one data message per pass. What the data socket already
    // holds is taken without a poll; the pass waits only when it is empty, on both
    // sockets at once, and reads only those that have input.
    bool gotMessage = false;
    bool waited = false;
    std::chrono::steady_clock::time_point now;
    bool clockRead = false;
    if (direction_ == 1 && callbackMode_ && available_.load()) {
        std::unique_lock<std::mutex> lock(receiveLock_);
        if (dataSocket_) {
            gotMessage = TakeMessage(dataSocket_, message_);
            if (gotMessage) {
                // While data streams in, a clock reading costs about what the rest of
                // the pass does, and looking at an empty notification socket costs
                // system calls: the clock is read once in kBusyPassesPerClockRead
                // passes, and by it the notices are looked at once a millisecond.
                if (++busyPasses_ >= kBusyPassesPerClockRead) {
                    busyPasses_ = 0;
                    now = std::chrono::steady_clock::now();
                    clockRead = true;
                    if (now - lastNoticeCheck_ >= std::chrono::milliseconds(1)) {
                        lastNoticeCheck_ = now;
                        TakeNotice();
                    }
                }
            } else {
                waited = true;
                const int ready = PollSocketsEach(kInputWaitMs, notificationSocket_, dataSocket_);
                if (ready & 1) TakeNotice();
                if (ready & 2) gotMessage = TakeMessage(dataSocket_, message_);
            }
        } else {
            lock.unlock();
            waited = true;
            if (PollSockets(kInputWaitMs, notificationSocket_)) TakeNotice();
        }
    } else {
        waited = true;
        if (PollSockets(kInputWaitMs, notificationSocket_)) TakeNotice();
    }

    // An empty data message is not delivered.
    if (gotMessage && message_.size() > 0)
        NotifyMessage(static_cast<const char*>(message_.data()), static_cast<int>(message_.size()));

    WatchAgentProcess(waited, clockRead ? &now : nullptr);

    if (resend_.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> lock(socketLock_);
        if (resend_) {
            resend_ = false;
            pendingNotice_ = bus::kChannelUpNotice;
        }
    }
}

bool TcStream::TakeMessage(const SocketPtr& socket, zmq::message_t& message) {
    try {
        return socket->recv(message, zmq::recv_flags::dontwait).has_value();
    } catch (const zmq::error_t&) {
        return false;
    }
}

bool TcStream::TakeNotice() {
    zmq::message_t notice;
    if (!TakeMessage(notificationSocket_, notice)) return false;
    pendingNotice_.assign(static_cast<const char*>(notice.data()), notice.size());
    return true;
}

bool TcStream::ActOnNotice(const std::string& notice) {
    const bus::NoticeEffect effect = bus::ApplyNotice(notice, queueKey_, agentProcessId_);
    if (effect.channelUpStep) return ChannelUpStep();
    // Unavailable before the socket goes, so that a concurrent Send answers
    // "not available" instead of writing into a socket being closed.
    if (effect.changesAvailability && !effect.availability) SetAvailable(false);
    if (effect.dropSocket) DropDataSocket();
    if (effect.changesAvailability && effect.availability) SetAvailable(true);
    return true;
}

bool TcStream::ChannelUpStep() {
    const std::string address = RequestQueueAddress();
    if (address.empty()) return false;
    bool keep;
    {
        std::lock_guard<std::mutex> socket(socketLock_);
        keep = dataSocket_ && address == attachedAddress_;
    }
    // The agent keeps a live queue at its address: a socket already there stays,
    // with what is queued in it. Only a real change replaces it, unavailable first.
    if (!keep) {
        SetAvailable(false);
        std::lock_guard<std::mutex> receive(receiveLock_);
        std::lock_guard<std::mutex> socket(socketLock_);
        DropSocket(dataSocket_);
        dataSocket_ = direction_ == 0 ? BindSocket(address, socketType_) : ConnectSocket(address, socketType_);
        attachedAddress_ = dataSocket_ ? address : std::string();
    }
    SetAvailable(RequestQueueStatus());
    return true;
}

void TcStream::SetAvailable(bool available) {
    if (available && !available_.load()) AwaitPeer();
    if (available_.exchange(available) != available) NotifyStateChange(available);
}

void TcStream::AwaitPeer() {
    // The agent calls a sending queue routable once its own end is through the
    // handshake; ours can be a moment behind, and until it is through, a message
    // is refused. An observer sends at once when told, so the stream is announced
    // once its socket takes a message, or after a reply wait at most (then sends
    // fail and count as before). Senders meet "not available" meanwhile and leave
    // the socket to this wait.
    if (socketType_ != ZMQ_PUSH) return;
    for (int waited = 0; waited <= kReplyWaitMs && running_.load(); waited += kReplySliceMs) {
        std::lock_guard<std::mutex> lock(socketLock_);
        if (!dataSocket_) return;
        zmq::pollitem_t item{dataSocket_->handle(), 0, ZMQ_POLLOUT, 0};
        // A signal (the host's SIGCHLD, say) does not end the wait early.
        if (PollItems(&item, 1, waited == 0 ? 0 : kReplySliceMs) != 0) return;
    }
}

void TcStream::WatchAgentProcess(bool idlePass, const std::chrono::steady_clock::time_point* now) {
    if (agentProcessId_.empty()) return;
    // Checked after every pass that waited, and at least every 100 ms while data
    // streams in: a process check per message would cost a system call each.
    if (idlePass) {
        lastProcessCheck_ = std::chrono::steady_clock::now();
    } else {
        if (!now || *now - lastProcessCheck_ < std::chrono::milliseconds(kProcessCheckMs)) return;
        lastProcessCheck_ = *now;
    }
    if (!ProcessExists(agentProcessId_) && available_.exchange(false)) NotifyStateChange(false);
}

bool TcStream::RequestVirtualChannelStatus() {
    const std::string reply = Request(bus::MakeChannelStatusRequest());
    if (reply.empty()) return false;
    std::lock_guard<std::mutex> lock(ReplyParseLock());
    const bus::ChannelStatusReply status = bus::ParseChannelStatusReply(reply);
    if (!status.usable) return false;
    if (!status.processId.empty()) agentProcessId_ = status.processId;
    return status.active;
}

std::string TcStream::RequestQueueAddress() {
    const std::string reply = Request(bus::MakeQueueAddressRequest(queueName_, socketTypeName_));
    if (reply.empty()) return std::string();
    std::lock_guard<std::mutex> lock(ReplyParseLock());
    return bus::ParseQueueAddressReply(reply);
}

bool TcStream::RequestQueueStatus() {
    const std::string reply = Request(bus::MakeQueueStatusRequest(queueName_, socketTypeName_));
    if (reply.empty()) return false;
    std::lock_guard<std::mutex> lock(ReplyParseLock());
    return bus::ParseQueueStatusReply(reply);
}

std::string TcStream::Request(const std::string& text) {
    SocketPtr socket = ConnectSocket(bus::kCommandQueueAddress, ZMQ_REQ);
    std::string reply;
    if (socket && SendString(socket, text, zmq::send_flags::dontwait)) {
        for (int waited = 0; waited < kReplyWaitMs && running_.load(); waited += kReplySliceMs) {
            if (PollSockets(kReplySliceMs, socket)) {
                reply = ReceiveString(socket, zmq::recv_flags::dontwait);
                break;
            }
        }
    }
    DropSocket(socket);
    return reply;
}

SocketPtr TcStream::ConnectSocket(const std::string& address, int type) {
    SocketPtr socket = MakeSocket(context_, type);
    if (!socket) return socket;
    try {
        socket->connect(address);
        std::this_thread::sleep_for(std::chrono::milliseconds(kConnectPauseMs));
        if (type == ZMQ_SUB) socket->set(zmq::sockopt::subscribe, "");
    } catch (const zmq::error_t&) {
        DropSocket(socket);
    }
    return socket;
}

SocketPtr TcStream::BindSocket(const std::string& address, int type) {
    if (address.empty()) return SocketPtr();
    SocketPtr socket = MakeSocket(context_, type);
    if (!socket) return socket;
    try {
        socket->bind(address);
    } catch (const zmq::error_t&) {
        DropSocket(socket);
    }
    return socket;
}

void TcStream::NotifyStateChange(bool available) {
    std::lock_guard<std::recursive_mutex> lock(observerLock_);
    const std::vector<IStreamObserver*> snapshot(observers_.begin(), observers_.end());
    for (IStreamObserver* observer : snapshot) {
        if (observers_.count(observer)) observer->OnStreamStateChange(this, available);
    }
}

void TcStream::NotifyMessage(const char* data, int size) {
    std::lock_guard<std::recursive_mutex> lock(observerLock_);
    if (observers_.size() == 1) {
        // The usual case: one observer, no copy of the set.
        (*observers_.begin())->OnStreamMessageReceived(this, data, size);
        return;
    }
    // Only the worker delivers messages, so one reused snapshot serves every call.
    messageSnapshot_.assign(observers_.begin(), observers_.end());
    for (IStreamObserver* observer : messageSnapshot_) {
        if (observers_.count(observer)) observer->OnStreamMessageReceived(this, data, size);
    }
}

}  // namespace QzcCommunication

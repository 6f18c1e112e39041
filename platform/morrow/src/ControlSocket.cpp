/*
 * Serves text commands on a Unix domain socket, so that another process can act as the far end of
 * calls and operate the local ones. The constructor binds the socket and starts a thread; run
 * takes one client at a time, serve cuts its bytes into lines, and execute turns a line into calls
 * on the manager and one answer line. The manager is held weakly and locked for each command, so
 * an idle connection does not keep it alive. Both loops wake at least every 200 ms to look at
 * stop_, which the destructor sets.
 */
#include "ControlSocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "cantlow/ZvfLogger.h"
#include "morrow/Control.h"
#include "morrow/VideoSource.h"

namespace mrw {
namespace engine {

namespace {
ZvfLogger* logger = ZvfLogger_getLogger("mrw.control");

// Bounds the unfinished line that serve keeps between reads.
const size_t kMaxLine = 4096;

// Splits at whitespace; runs of it give no empty words, and a blank line gives an empty list,
// which execute answers with the usage text.
std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// The rest of the line after the first n words, for names with blanks.
std::string restAfter(const std::string& line, size_t n) {
    // Each round skips blanks and then one word. For "incoming 100 Front Desk" and n = 2, pos ends
    // up after "100" and the result is "Front Desk"; with fewer than n words, or nothing after
    // them, it is empty.
    size_t pos = 0;
    for (size_t i = 0; i < n; ++i) {
        pos = line.find_first_not_of(' ', pos);
        if (pos == std::string::npos) return std::string();
        pos = line.find(' ', pos);
        if (pos == std::string::npos) return std::string();
    }
    pos = line.find_first_not_of(' ', pos);
    return pos == std::string::npos ? std::string() : line.substr(pos);
}

// Null when no device is registered as well as when the id is unknown; ids are compared as text.
CC_CallPtr findCall(const CallControlManagerPtr& m, const std::string& id) {
    CC_DevicePtr device = m->getActiveDevice();
    if (!device) return CC_CallPtr();
    CC_DeviceInfoPtr info = device->getDeviceInfo();
    if (!info) return CC_CallPtr();
    for (const CC_CallPtr& c : info->getCalls())
        if (c && c->getCallId() == id) return c;
    return CC_CallPtr();
}

std::string ok(bool done) { return done ? "OK" : "ERR"; }

// A whole decimal int: atoi took "64x" as 64 and wrapped 4294967936 to 640.
bool number(const std::string& text, int* out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    // end must reach the end of the text, which refuses trailing characters; errno catches values
    // beyond long long and the INT limits those beyond int. On failure *out is left untouched.
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end != text.c_str() + text.size() || v < INT_MIN || v > INT_MAX) return false;
    *out = static_cast<int>(v);
    return true;
}

const char* kUsage =
    "ERR commands: incoming NUMBER [NAME], remoteanswer ID, remotehangup ID, remotehold ID 0|1, "
    "line 0|1, calls, dial NUMBER, answer ID, end ID, hold ID, resume ID, digit ID D, "
    "video ID FORMAT WIDTH HEIGHT FPS COUNT";
}  // namespace

ControlServer::ControlServer(std::weak_ptr<CallControlManager> manager, std::string path)
    : manager_(std::move(manager)), path_(std::move(path)) {
    sockaddr_un addr{};
    // The path needs room for its terminating null, so a path as long as sun_path is already too
    // long.
    if (path_.empty() || path_.size() >= sizeof(addr.sun_path)) {
        ZVF_LOG(logger, ZVF_LOG_ERROR, "control socket path unusable: " << path_);
        return;
    }
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    addr.sun_family = AF_UNIX;
    // Copies the null as well. The unlink after it removes a socket file left from an earlier run,
    // with which bind would fail.
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    ::unlink(path_.c_str());
    // Only the owner may drive the library.
    mode_t old = ::umask(0077);
    int rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::umask(old);
    if (rc != 0 || ::listen(fd_, 4) != 0) {
        ZVF_LOG(logger, ZVF_LOG_ERROR, "control socket " << path_ << ": " << std::strerror(errno));
        ::close(fd_);
        // Back to -1, so that listening() says false and the destructor does not close the
        // descriptor a second time.
        fd_ = -1;
        return;
    }
    ZVF_LOG(logger, ZVF_LOG_INFO, "control socket listening on " << path_);
    // Started last, because run uses fd_ straight away.
    thread_ = std::thread(&ControlServer::run, this);
}

ControlServer::~ControlServer() {
    stop_ = true;
    if (thread_.joinable()) {
        // The manager may die on this thread while a command holds it.
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
}

void ControlServer::run() {
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // A timeout and an error both lead back to the check of stop_.
        if (::poll(&p, 1, 200) <= 0) continue;
        int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        serve(client);
        ::close(client);
    }
}

void ControlServer::serve(int client) {
    std::string buffer;
    char chunk[512];
    while (!stop_) {
        pollfd p{client, POLLIN, 0};
        int r = ::poll(&p, 1, 200);
        if (r == 0) continue;
        if (r < 0) return;
        ssize_t n = ::recv(client, chunk, sizeof(chunk), 0);
        // 0 means the client closed, a negative value an error; either way an unfinished line is
        // dropped.
        if (n <= 0) return;
        buffer.append(chunk, static_cast<size_t>(n));
        size_t nl;
        // One read may bring several commands or part of one. If "calls", "end 3" and the start
        // "ho" arrive together, two answers go out and "ho" waits in buffer for its line end.
        while ((nl = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            std::string answer;
            {
                // The strong reference lives only in this block, so it is gone before send, which
                // may block on a slow client.
                CallControlManagerPtr m = manager_.lock();
                answer = m ? execute(m, line) : std::string("ERR no manager");
            }
            answer += '\n';
            // MSG_NOSIGNAL turns writing to a closed connection into an error return instead of a
            // SIGPIPE that would end the process.
            if (::send(client, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) return;
        }
        // Complete lines have been taken out by now, so this measures only the unfinished rest.
        if (buffer.size() > kMaxLine) {
            ZVF_LOG(logger, ZVF_LOG_WARN, "control line too long; connection dropped");
            return;
        }
    }
}

// The number of words is part of each match: a known command with too few or too many words gets
// the usage text, like an unknown one.
std::string ControlServer::execute(const CallControlManagerPtr& m, const std::string& line) {
    std::vector<std::string> w = words(line);
    if (w.empty()) return kUsage;
    const std::string& cmd = w[0];
    ZVF_LOG(logger, ZVF_LOG_INFO, "control: " << line);

    if (cmd == "incoming" && w.size() >= 2) {
        // Without a name the number serves as the name too.
        std::string name = restAfter(line, 2);
        CC_CallPtr call = control::incomingCall(m, w[1], name.empty() ? w[1] : name);
        return call ? "OK " + call->getCallId() : "ERR not registered";
    }
    if (cmd == "video" && w.size() == 7) {  // video CALL FORMAT WIDTH HEIGHT FPS COUNT
        int v[5];
        // v takes words 2 to 6: format, width, height, fps, count. Their ranges are left to
        // startVideoPattern.
        for (std::size_t i = 0; i < 5; ++i)
            if (!number(w[i + 2], &v[i])) return "ERR not a number: " + w[i + 2];
        return ok(control::startVideoPattern(m, w[1], v[0], v[1], v[2], v[3], v[4]));
    }
    if (cmd == "remoteanswer" && w.size() == 2) return ok(control::remoteAnswer(m, w[1]));
    if (cmd == "remotehangup" && w.size() == 2) return ok(control::remoteHangUp(m, w[1]));
    if (cmd == "remotehold" && w.size() == 3) return ok(control::remoteHold(m, w[1], w[2] == "1"));
    if (cmd == "line" && w.size() == 2) {
        control::setLineRegistered(m, w[1] == "1");
        return "OK";
    }
    if (cmd == "calls" && w.size() == 1) {
        std::string out = "CALLS";
        CC_DevicePtr device = m->getActiveDevice();
        CC_DeviceInfoPtr info = device ? device->getDeviceInfo() : CC_DeviceInfoPtr();
        if (info)
            for (const CC_CallPtr& c : info->getCalls()) {
                CC_CallInfoPtr ci = c->getCallInfo();
                out += " " + c->getCallId() + ":" + CC_CallStateEnum::toString(ci ? ci->getCallState() : 1);
            }
        return out;
    }
    if (cmd == "dial" && w.size() == 2) {
        // Dialling takes two steps, creating the call and then originating it with video direction
        // 0 (inactive).
        CC_DevicePtr device = m->getActiveDevice();
        CC_CallPtr call = device ? device->createCall() : CC_CallPtr();
        if (!call) return "ERR no device";
        return call->originateCall(0, w[1]) ? "OK " + call->getCallId() : "ERR";
    }
    if (w.size() >= 2) {
        CC_CallPtr call = findCall(m, w[1]);
        if (cmd == "answer" && w.size() == 2) return call ? ok(call->answerCall(0)) : "ERR no call";
        if (cmd == "end" && w.size() == 2) return call ? ok(call->endCall()) : "ERR no call";
        if (cmd == "hold" && w.size() == 2) return call ? ok(call->hold(0)) : "ERR no call";
        if (cmd == "resume" && w.size() == 2) return call ? ok(call->resume(0)) : "ERR no call";
        if (cmd == "digit" && w.size() == 3 && w[2].size() == 1)
            return call ? ok(call->sendDigit(static_cast<unsigned char>(w[2][0]))) : "ERR no call";
    }
    return kUsage;
}

}  // namespace engine
}  // namespace mrw

/*
 * Serves a line-based text protocol on a Unix stream socket, through which another process drives
 * a Bexon library. The constructor claims the path and starts one thread, which takes one client
 * at a time, cuts its bytes into lines and passes each to execute; the answer goes back with a
 * newline. execute needs no server object, so it also works without a socket. A constructor that
 * gives up leaves fd_ at -1 and starts no thread, and the destructor stops and joins the thread
 * before it closes the socket.
 */
#include "ControlSocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

namespace dqv {

namespace {

const size_t kMaxLine = 4096;

void logLine(const std::string& text) { std::fprintf(stderr, "bexon: %s\n", text.c_str()); }

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// Writes out only on success, so a caller's default survives a bad number. Eleven characters are
// enough for "-2147483648". strtol stops at the first character it can't use, so with a range of 0
// to 100 "100" passes, while "10x" and "101" are refused.
bool toInt(const std::string& text, int low, int high, int& out) {
    if (text.empty() || text.size() > 11) return false;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (*end != '\0' || v < low || v > high) return false;
    out = static_cast<int>(v);
    return true;
}

// The finite check refuses "nan" and "inf", which strtof accepts, and "1e99", which overflows to
// infinity. There is no range check: a negative level passes.
bool toLevel(const std::string& text, float& out) {
    if (text.empty() || text.size() > 32) return false;
    char* end = nullptr;
    float v = std::strtof(text.c_str(), &end);
    if (*end != '\0' || !std::isfinite(v)) return false;
    out = v;
    return true;
}

// "ID TYPE [hw=X] [vid=X] [pid=X] [vol=N] NAME..." into a profile.
bool parseProfile(const std::vector<std::string>& w, DeviceProfile& p, std::string& error) {
    if (w.size() < 4) {
        error = "ERR usage: add|change ID TYPE [hw=X] [vid=X] [pid=X] [vol=N] NAME...";
        return false;
    }
    p.id = w[1];
    if (!toInt(w[2], 0, 7, p.type)) {
        error = "ERR type must be 0..7 (1 record, 2 playout, 4 capture)";
        return false;
    }
    // Options count only before the name; the first word that is none of them starts it. "add spk
    // 2 vol=30 Desk vol=9" gives volume 30 and the name "Desk vol=9".
    size_t i = 3;
    for (; i < w.size(); ++i) {
        const std::string& o = w[i];
        if (o.compare(0, 3, "hw=") == 0)
            p.hardwareId = o.substr(3);
        else if (o.compare(0, 4, "vid=") == 0)
            p.vendorId = o.substr(4);
        else if (o.compare(0, 4, "pid=") == 0)
            p.productId = o.substr(4);
        else if (o.compare(0, 4, "vol=") == 0) {
            if (!toInt(o.substr(4), 0, 100, p.applicationVolume)) {
                error = "ERR vol must be 0..100";
                return false;
            }
        } else
            break;
    }
    // The words are joined with one space each, so runs of blanks in the name shrink to one.
    for (; i < w.size(); ++i) p.name += (p.name.empty() ? "" : " ") + w[i];
    if (p.name.empty()) {
        error = "ERR a device needs a name";
        return false;
    }
    // The type is a bit mask, so type 3 fills both the record and the playout fields with the same
    // id and name.
    if (p.type & DEVICE_RECORD) p.recordId = p.id, p.recordName = p.name;
    if (p.type & DEVICE_PLAYOUT) p.playoutId = p.id, p.playoutName = p.name;
    if (p.type & DEVICE_CAPTURE) p.captureId = p.id, p.captureName = p.name;
    return true;
}

const char* kUsage =
    "ERR commands: add ID TYPE [hw=X] [vid=X] [pid=X] [vol=N] NAME..., change ID TYPE ... NAME..., remove ID, "
    "peaks ID LEVEL... | peaks ID none, appvolume ID LEVEL, gain ID LEVEL, list, levels ID, idle";

}  // namespace

ControlServer::ControlServer(Bexon& library, std::string path) : library_(library), path_(std::move(path)) {
    sockaddr_un addr{};
    // The comparison is >= because sun_path must also hold the terminating zero, which the copy
    // below includes.
    if (path_.empty() || path_.size() >= sizeof(addr.sun_path)) {
        logLine("control socket path unusable: " + path_);
        return;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    // Only a stale socket of an earlier run is replaced: never another file, nor
    // the socket of a library that still serves on it.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            logLine("control socket path is taken by another file, left as it is: " + path_);
            return;
        }
        // A socket file outlives the process that bound it, so its presence proves nothing. A
        // connect that succeeds shows that somebody still listens there.
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        if (probe >= 0) ::close(probe);
        if (live) {
            logLine("control socket " + path_ + " is served by another process, left as it is");
            return;
        }
        ::unlink(path_.c_str());
    }
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    // Only the owner may plug devices into the library. The socket's own mode
    // is what bind gives the file (less the umask), so the process's umask is
    // never touched.
    int rc = ::fchmod(fd_, 0600);
    if (rc == 0) rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    // The order matters: until listen succeeds no client can connect, so the file has its final
    // mode before the first one gets in. The chain stops at the first failure, and errno then
    // tells of that call.
    if (rc != 0 || ::chmod(path_.c_str(), 0600) != 0 || ::listen(fd_, 4) != 0) {
        logLine("control socket " + path_ + ": " + std::strerror(errno));
        ::close(fd_);
        fd_ = -1;
        return;
    }
    logLine("control socket listening on " + path_);
    // Started last, since run polls fd_ as soon as it begins.
    thread_ = std::thread(&ControlServer::run, this);
}

// Joining can take one poll timeout, about 200 ms, or longer while a command is being executed.
// The path is unlinked only if this server bound it, so a file left to another owner stays.
ControlServer::~ControlServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
}

void ControlServer::run() {
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The timeout lets the loop look at stop_ without a client. While serve is busy, further
        // clients wait in the listen queue.
        if (::poll(&p, 1, 200) <= 0) continue;
        int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        serve(client);
        ::close(client);
    }
}

void ControlServer::serve(int client) {
    // Holds what has arrived but has no line end yet. If one recv brings "list\nid", "list" is
    // answered and "id" waits for the next chunk; when the client closes, such a rest is dropped.
    std::string buffer;
    char chunk[512];
    while (!stop_) {
        pollfd p{client, POLLIN, 0};
        int r = ::poll(&p, 1, 200);
        if (r == 0) continue;
        if (r < 0) return;
        ssize_t n = ::recv(client, chunk, sizeof(chunk), 0);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<size_t>(n));
        size_t nl;
        while ((nl = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            std::string answer = execute(library_, line) + "\n";
            // Without MSG_NOSIGNAL, writing to a client that has gone would raise SIGPIPE, which
            // by default ends the whole program.
            if (::send(client, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) return;
        }
        // Complete lines are already cut out here, so the limit applies to an unfinished one and
        // keeps the buffer from growing without end.
        if (buffer.size() > kMaxLine) {
            logLine("control line too long; connection dropped");
            return;
        }
    }
}

std::string ControlServer::execute(Bexon& lib, const std::string& line) {
    std::vector<std::string> w = words(line);
    // An empty line gets the usage text as well, so a client can count on one answer per line. A
    // known command with the wrong number of words falls through to the same text at the end.
    if (w.empty()) return kUsage;
    const std::string& cmd = w[0];
    BexonControl& c = lib.control();

    if (cmd == "add" || cmd == "change") {
        // Starts from the defaults of DeviceProfile, not from the device's present values, so
        // "change" passes on a default for each option left out.
        DeviceProfile p;
        std::string error;
        if (!parseProfile(w, p, error)) return error;
        if (cmd == "add") {
            c.addDevice(p);
            return "OK";
        }
        return c.changeDevice(p) ? "OK" : "ERR unknown device " + p.id;
    }
    if (cmd == "remove" && w.size() == 2) return c.removeDevice(w[1]) ? "OK" : "ERR unknown device " + w[1];
    if (cmd == "peaks" && w.size() >= 3) {
        if (!lib.getDeviceMonitor()->getDeviceInfo(w[1])) return "ERR unknown device " + w[1];
        std::vector<float> levels;
        // "none" counts only as the sole word and gives an empty list; in "peaks mic none 0.5" it
        // is refused as a level. All words are parsed before setPeakLevels is called, so one bad
        // level changes nothing.
        if (!(w.size() == 3 && w[2] == "none")) {
            for (size_t i = 2; i < w.size(); ++i) {
                float v;
                if (!toLevel(w[i], v)) return "ERR not a level: " + w[i];
                levels.push_back(v);
            }
        }
        c.setPeakLevels(w[1], levels);
        return "OK";
    }
    if ((cmd == "appvolume" || cmd == "gain") && w.size() == 3) {
        int level;
        if (!toInt(w[2], 0, 100, level)) return "ERR level must be 0..100";
        if (!lib.getDeviceMonitor()->getDeviceInfo(w[1])) return "ERR unknown device " + w[1];
        if (cmd == "appvolume")
            c.reportApplicationVolume(w[1], level);
        else
            c.reportInputGain(w[1], level);
        return "OK";
    }
    if (cmd == "list" && w.size() == 1) {
        std::string out = "DEVICES";
        // Gives, for instance, "DEVICES spk:2 mic:1", or the bare word "DEVICES" when there are
        // none.
        for (const DeviceInfoPtr& d : lib.getDeviceMonitor()->getAllDeviceInfos())
            out += " " + d->getId() + ":" + std::to_string(d->getType());
        return out;
    }
    if (cmd == "levels" && w.size() == 2) {
        // A negative volume is the sign of an unknown device, so this lookup doubles as the
        // existence check.
        int app = lib.getVolumeControl()->getApplicationVolume(w[1]);
        if (app < 0) return "ERR unknown device " + w[1];
        return "LEVELS application=" + std::to_string(app) + " volume=" + std::to_string(c.deviceVolume(w[1])) +
               " gain=" + std::to_string(c.inputGain(w[1])) + " meter=" + (c.isPeakMeterRunning(w[1]) ? "on" : "off");
    }
    if (cmd == "idle" && w.size() == 1) {
        // Blocks the server thread, so the "OK" reaches the script only after waitIdle has
        // returned.
        c.waitIdle();
        return "OK";
    }
    return kUsage;
}

}  // namespace dqv

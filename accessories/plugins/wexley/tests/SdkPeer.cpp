/*
 * Runs a loopback TCP server on its own thread as the far end of the plug-in's link, and sets up
 * the temporary folder and registry root that tests use. The constructor publishes the port in a
 * file, then run() serves one client at a time: it greets the client, cuts incoming bytes into
 * documents, stores them under a mutex and answers the connection request. Tests read copies of
 * that store or poll it through waitFor(). The registry setters write to whichever root the
 * Profile constructor last selected, so a Profile must be alive when they are called.
 */
#include "SdkPeer.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "MessageCutter.h"
#include "SdkMessage.h"
#include "win32/Registry.h"

namespace wexleytest {

using namespace std::chrono_literals;

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last check after the deadline catches a condition that came true during the final sleep,
    // and means a zero limit still tests it once.
    return cond();
}

SdkPeer::SdkPeer(const std::string& localAppData, int sfid) : sfid_(sfid) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname()
    // reads it back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 4);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    std::string dir = localAppData + "/Oskarn/SDKCore";
    std::system(("mkdir -p '" + dir + "'").c_str());
    // Written only after listen(), so a client that finds the port can connect before the thread
    // has started; the backlog holds it.
    if (FILE* f = std::fopen((dir + "/NurvoSFSDK.dat").c_str(), "w")) {
        std::fprintf(f, "<NurvoSFSDK><PortNumber>%d</PortNumber></NurvoSFSDK>\n", port_);
        std::fclose(f);
    }
    thread_ = std::thread(&SdkPeer::run, this);
}

SdkPeer::~SdkPeer() {
    stop_ = true;
    // The loop sees stop_ within one 20 ms poll when idle. Joining first keeps the thread from
    // using descriptors closed below.
    thread_.join();
    if (peer_ >= 0) ::close(peer_);
    ::close(listener_);
}

std::string SdkPeer::event(const std::string& name, const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string doc = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<" + name + ">\n";
    for (auto& f : fields) {
        std::string v;
        // Only values are escaped, so a<b goes out as a&lt;b; names are written as given.
        for (char ch : f.second) v += ch == '&' ? std::string("&amp;") : ch == '<' ? std::string("&lt;") : std::string(1, ch);
        doc += "    <" + f.first + ">" + v + "</" + f.first + ">\n";
    }
    return doc + "</" + name + ">\n";
}

void SdkPeer::send(const std::string& bytes) {
    int fd = peer_;
    // With no client the bytes are dropped silently, so wait for connected() before sending.
    if (fd < 0) return;
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed socket into an error instead of a SIGPIPE that
        // would end the test process.
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

void SdkPeer::sendEvent(const std::string& name, const std::vector<std::pair<std::string, std::string>>& fields) {
    send(event(name, fields));
}

void SdkPeer::run() {
    wexley::MessageCutter cutter;
    while (!stop_) {
        if (peer_ < 0) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            peer_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer_ >= 0) sendEvent("EvtSocketConnected");
            continue;
        }
        pollfd p{peer_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        char buf[4096];
        ssize_t n = ::recv(peer_, buf, sizeof buf, 0);
        // Zero means the client closed, negative an error; both return to accepting, so a client
        // can reconnect.
        if (n <= 0) {
            ::close(peer_);
            peer_ = -1;
            continue;
        }
        // One read may complete no document, or several.
        for (const std::string& doc : cutter.push(buf, static_cast<size_t>(n))) {
            wexley::CSDKMessage m;
            m.fromXml(doc.c_str());
            {
                // Stored before the reply goes out, so a client holding the acknowledgement
                // implies its request is already countable.
                std::lock_guard<std::mutex> g(m_);
                received_.push_back({m.getName(), doc});
            }
            if (m.getName() == "ReqEstablishConnection")
                sendEvent("AckEstablishConnection", {{"SFID", std::to_string(sfid_)}});
        }
    }
}

std::vector<Received> SdkPeer::received() {
    std::lock_guard<std::mutex> g(m_);
    return received_;
}

std::vector<std::string> SdkPeer::names() {
    std::vector<std::string> out;
    for (auto& r : received()) out.push_back(r.name);
    return out;
}

int SdkPeer::count(const std::string& name) {
    int n = 0;
    for (auto& r : received())
        if (r.name == name) ++n;
    return n;
}

// Counts everything since the last clear(), including documents that arrived before this call.
bool SdkPeer::waitName(const std::string& name, int times) {
    return waitFor([&] { return count(name) >= times; });
}

void SdkPeer::clear() {
    std::lock_guard<std::mutex> g(m_);
    received_.clear();
}

Accessory_CallInfo_v1_0_t call(int id, int state, int direction, const char* number) {
    Accessory_CallInfo_v1_0_t c{};
    c.callId = id;
    c.callState = state;
    c.callDirection = direction;
    std::snprintf(c.remotePartyNumber, sizeof c.remotePartyNumber, "%s", number);
    return c;
}

Profile::Profile() {
    // A writable array, because mkdtemp() replaces the X characters in place.
    char templ[] = "/tmp/wexley-XXXXXX";
    root = ::mkdtemp(templ);
    ::mkdir((root + "/local").c_str(), 0755);
    win32::setRegistryRoot(root + "/registry");
    ::setenv("LOCALAPPDATA", localAppData().c_str(), 1);
}

Profile::~Profile() {
    win32::setRegistryRoot("");
    std::system(("rm -rf '" + root + "'").c_str());
}

void Profile::setRelease(uint32_t release) {
    win32::regSetDword(win32::Hive::LocalMachine, "Software\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full", "Release",
                       release);
}

void Profile::setNet35(uint32_t install, const std::string& version) {
    const char* key = "Software\\Microsoft\\NET Framework Setup\\NDP\\v3.5";
    win32::regSetDword(win32::Hive::LocalMachine, key, "Install", install);
    win32::regSetString(win32::Hive::LocalMachine, key, "Version", version);
}

void Profile::setSdkFolder(const std::string& folder) {
    win32::regSetString(win32::Hive::LocalMachine,
                        "SOFTWARE\\Norvel Systems, Inc.\\Orvaine\\Tolq Accessories\\OskarnPlugin", "DestinationDir",
                        folder);
}

}  // namespace wexleytest

// A stand-in for the second headset vendor's SDK process. Started as
// "NurvoSDK.exe -initiateListener", it listens on a loopback port, writes that
// port into its port file under $LOCALAPPDATA, greets a softphone that connects,
// answers its handshake with the SFID of $FAKE_SDK_SFID (default 1234), logs
// every request to $FAKE_SDK_LOG and replays events written as lines to the FIFO
// $FAKE_SDK_CONTROL. With $FAKE_SDK_LISTEN_FD it serves on that inherited listening
// socket instead (see sdk-socket.cpp), whose port file is written already.
// Control lines:
//     send <Name> [Key=Value ...]    one event message
//     batch <n>                      the next n messages go out in one write
//     split                          the next message goes out in two writes
//     close                          closes the softphone's connection
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "PortFile.h"

namespace {

// Runs a message server for one connection at a time on the main thread and, when a control path
// is set, a second thread that turns text lines into messages. serve cuts the incoming bytes into
// documents with documentEnd and passes each to handleRequest; the greeting, replies and scripted
// events all leave through emit. The threads share the peer descriptor and the batch and split
// settings under gLock, and gStop ends the loops of both. The socket must be listening before the
// port file is written.
std::atomic<bool> gStop{false};
std::mutex gLock;
// The connected softphone's descriptor, or -1; emit drops messages while it is -1.
int gPeer = -1;
// Messages still to be collected before gBatch is written; 0 means that no batch is open.
int gBatchLeft = 0;
std::string gBatch;
bool gSplitNext = false;

void logLine(const std::string& line) {
    const char* file = std::getenv("FAKE_SDK_LOG");
    if (!file || !*file) return;
    if (FILE* f = std::fopen(file, "a")) {
        // The file is opened and closed for each line, so a line can be read by others as soon as
        // this returns.
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

std::string unescape(std::string s) {
    // The ampersand comes last so that its result is not decoded again as another entity:
    // "&amp;lt;" becomes "&lt;" and stays so.
    const std::pair<const char*, const char*> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
    for (auto& e : entities)
        for (size_t p; (p = s.find(e.first)) != std::string::npos;) s.replace(p, std::strlen(e.first), e.second);
    return s;
}

std::string document(const std::string& name, const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string doc = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<" + name + ">\n";
    for (auto& f : fields) doc += "  <" + f.first + ">" + escape(f.second) + "</" + f.first + ">\n";
    return doc + "</" + name + ">\n";
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a vanished peer into an
// error instead of a SIGPIPE that would end the process; on an error the rest is dropped.
void writeAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

// Takes gLock itself, and the mutex is not recursive, so callers must not hold it. An open batch
// goes before a split: after "batch 3" the counter runs 3, 2, 1, 0 and the third message triggers
// the single write, while a pending split waits for the first message after the batch.
void emit(const std::string& doc) {
    std::lock_guard<std::mutex> g(gLock);
    if (gPeer < 0) return;
    if (gBatchLeft > 0) {
        gBatch += doc;
        if (--gBatchLeft == 0) {
            writeAll(gPeer, gBatch);
            gBatch.clear();
        }
        return;
    }
    if (gSplitNext) {
        gSplitNext = false;
        size_t half = doc.size() / 2;
        writeAll(gPeer, doc.substr(0, half));
        // The pause makes it likely that the reader receives the halves separately. The lock stays
        // held, so no other message can land between them; 101 bytes go out as 50 and 51.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        writeAll(gPeer, doc.substr(half));
        return;
    }
    writeAll(gPeer, doc);
}

void handleRequest(const std::string& doc) {
    static const std::regex root(R"(<([A-Za-z_][\w.-]*)[\s>/])");
    // Matches only elements without attributes or nested elements, since the text may hold no "<"
    // and the closing name must equal the opening one.
    static const std::regex child(R"(<([A-Za-z_][\w.-]*)>([^<]*)</\1>)");
    std::string body = doc;
    size_t decl = body.find("?>");
    if (decl != std::string::npos) body = body.substr(decl + 2);
    std::smatch m;
    if (!std::regex_search(body, m, root)) {
        logLine("recv ?");
        return;
    }
    std::string name = m[1];
    std::string line = "recv " + name;
    // The search for fields starts behind the root's name, so that a root holding only text is not
    // taken for its own child.
    std::string rest = m.suffix();
    std::string reqId;
    for (std::sregex_iterator it(rest.begin(), rest.end(), child), end; it != end; ++it) {
        line += " " + (*it)[1].str() + "=" + unescape((*it)[2].str());
        if ((*it)[1] == "ReqID") reqId = (*it)[2];
    }
    logLine(line);
    if (name == "ReqEstablishConnection") {
        const char* sfid = std::getenv("FAKE_SDK_SFID");
        emit(document("AckEstablishConnection", {{"ReqID", reqId}, {"SFID", sfid && *sfid ? sfid : "1234"}}));
    }
}

// The end of the first whole document in `buf`, or 0.
size_t documentEnd(const std::string& buf) {
    size_t start = 0;
    // Skips the XML declaration, comments and the like, which open with "<?" or "<!", to reach the
    // root element. If the text ends before the root's name begins, the result is 0 and the caller
    // waits for more bytes.
    while ((start = buf.find('<', start)) != std::string::npos && start + 1 < buf.size() &&
           (buf[start + 1] == '?' || buf[start + 1] == '!'))
        start = buf.find('>', start);
    if (start == std::string::npos || start + 1 >= buf.size()) return 0;
    size_t tagEnd = buf.find('>', start);
    if (tagEnd == std::string::npos) return 0;
    // An empty element such as "<Ping/>" has no closing tag and ends here.
    if (buf[tagEnd - 1] == '/') return tagEnd + 1;
    size_t nameEnd = buf.find_first_of(" \t\r\n/>", start + 1);
    std::string close = "</" + buf.substr(start + 1, nameEnd - start - 1) + ">";
    // The end lies just behind the closing tag: in "<A>x</A><B" the tag is found at 4 and is 4
    // long, giving 8, and "<B" stays for the next round.
    size_t at = buf.find(close, tagEnd);
    return at == std::string::npos ? 0 : at + close.size();
}

void serve(int peer) {
    {
        std::lock_guard<std::mutex> g(gLock);
        // Must be set before the greeting below, which emit would otherwise drop.
        gPeer = peer;
    }
    logLine("connected");
    emit(document("EvtSocketConnected", {}));
    std::string buf;
    char chunk[4096];
    while (!gStop) {
        pollfd p{peer, POLLIN, 0};
        // The timeout brings the loop back to gStop at least every 100 ms when the peer is silent.
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t n = ::recv(peer, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
        // One read may bring several documents or only part of one, so whole ones are handled in
        // turn and the remainder stays in buf.
        for (size_t end; (end = documentEnd(buf)) != 0;) {
            handleRequest(buf.substr(0, end));
            buf.erase(0, end);
        }
    }
    std::lock_guard<std::mutex> g(gLock);
    // Cleared under the lock and before the close, so that the control thread cannot write to or
    // shut down a descriptor number that is no longer this connection.
    if (gPeer == peer) gPeer = -1;
    ::close(peer);
    logLine("disconnected");
}

void control(const std::string& path) {
    // Opening the FIFO for reading and writing keeps a writer present, so there is no end of file
    // when an outside writer closes.
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    std::string pending;
    while (!gStop) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[1024];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) continue;
        pending.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            std::istringstream in(pending.substr(0, nl));
            pending.erase(0, nl + 1);
            std::string verb;
            in >> verb;
            if (verb == "send") {
                std::string name, kv;
                in >> name;
                std::vector<std::pair<std::string, std::string>> fields;
                while (in >> kv) {
                    // Splits at the first "=", so "Key=a=b" gives the value "a=b". Words without
                    // one are skipped, and a value cannot contain spaces.
                    size_t eq = kv.find('=');
                    if (eq != std::string::npos) fields.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
                }
                emit(document(name, fields));
            } else if (verb == "batch") {
                std::lock_guard<std::mutex> g(gLock);
                in >> gBatchLeft;
            } else if (verb == "split") {
                std::lock_guard<std::mutex> g(gLock);
                gSplitNext = true;
            } else if (verb == "close") {
                std::lock_guard<std::mutex> g(gLock);
                // Only shuts the connection down: recv in serve then returns 0, and serve, which
                // owns the descriptor, closes it.
                if (gPeer >= 0) ::shutdown(gPeer, SHUT_RDWR);
            }
        }
    }
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "-initiateListener") != 0) {
        std::fprintf(stderr, "usage: %s -initiateListener\n", argv[0]);
        return 2;
    }
    // The handlers only set the atomic flag; the polling loops do the actual stopping.
    std::signal(SIGTERM, [](int) { gStop = true; });
    std::signal(SIGINT, [](int) { gStop = true; });
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int listener = -1;
    if (const char* handed = std::getenv("FAKE_SDK_LISTEN_FD"); handed && *handed) {
        listener = std::atoi(handed);
        int listening = 0;
        socklen_t size = sizeof listening;
        // SO_ACCEPTCONN tells a listening socket from any other descriptor, and getsockname fills
        // addr with the port needed below.
        if (listener < 0 || ::getsockopt(listener, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            std::fprintf(stderr, "FAKE_SDK_LISTEN_FD=%s is no listening socket\n", handed);
            return 1;
        }
        ::fcntl(listener, F_SETFD, FD_CLOEXEC);
    } else {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in addr is 0, so bind picks a free one and getsockname reads back which.
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener, 4) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            std::perror("listen");
            return 1;
        }
    }
    int port = ntohs(addr.sin_port);
    if (!writePortFile(port)) {
        std::perror("port file");
        return 1;
    }
    logLine("listening " + std::to_string(port));
    std::thread controller;
    if (const char* c = std::getenv("FAKE_SDK_CONTROL"); c && *c) controller = std::thread(control, std::string(c));
    while (!gStop) {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        // Returns only when this connection ends; further clients wait in the listen queue
        // meanwhile.
        if (peer >= 0) serve(peer);
    }
    // gStop is set by now, so the control thread leaves at its next check. A joinable thread must
    // be joined before its destructor runs.
    if (controller.joinable()) controller.join();
    ::close(listener);
    return 0;
}

// Plays the Windows service control manager on one machine: installed services
// by name, started as processes that connect back to take their controls, every
// status report they send kept. See README.md for the requests.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kStopped = 1;
constexpr int kStartPending = 2;

// One entry per service name, made with these defaults the first time START, QUERY, CONTROL or
// REPORTS looks it up. Nothing erases an entry, so state and reports outlive both the process and
// a DELETE. A pid of 0 means no process is running.
struct Service {
    pid_t pid = 0;
    int state = kStopped, controls = 0, win32Exit = 0, specific = 0, checkPoint = 0, waitHint = 0;
    // Connection that takes the service's controls, or -1. DISPATCH sets it and closeConn clears
    // it.
    int dispatcher = -1;
    // Connection whose START is still unanswered, or -1. It gets at most one answer: OK at
    // DISPATCH, ERR 1067 when the process ends first, or ERR 1053 once startDeadline has passed.
    int startWaiter = -1;
    Clock::time_point startDeadline;
    std::vector<std::string> startArgs;
    std::vector<std::string> reports;
};

struct Conn {
    int fd;
    std::string buffer;
    std::string dispatching;  // the service this process runs, once dispatched
};

std::string g_dir;
int g_startLimitMs = 30000;
std::map<std::string, Service> g_services;
std::vector<Conn> g_conns;

// An empty field between two tabs is kept, but a tab at the very end adds no field. An empty line
// gives no fields at all, which handleClientLine has to test before it reads f[0].
std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> out;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, '\t')) out.push_back(field);
    return out;
}

// The name becomes a file name under services and one field of a tab-separated line, so slashes,
// tabs and line ends are refused. The rule on a leading dot also shuts out "." and "..".
bool plainName(const std::string& name) {
    if (name.empty() || name.size() > 200 || name[0] == '.') return false;
    for (char c : name)
        if (c == '/' || c == '\t' || c == '\n' || c == '\0') return false;
    return true;
}

std::string serviceFile(const std::string& name) { return g_dir + "/services/" + name; }

// A service file holds one command-line argument per line, and blank lines are skipped. With a
// null command only the file's presence is tested. A true result can still leave command empty, so
// START checks for that itself.
bool installed(const std::string& name, std::vector<std::string>* command = nullptr) {
    if (!plainName(name)) return false;
    std::ifstream in(serviceFile(name));
    if (!in) return false;
    std::string arg;
    while (command && std::getline(in, arg))
        if (!arg.empty()) command->push_back(arg);
    return true;
}

// write may take only part of the line, so the loop goes on from done. Any error but EINTR ends it
// without a word to the caller: a peer that has gone shows up at the main loop's read, which then
// calls closeConn.
void sendLine(int fd, const std::string& line) {
    const std::string out = line + "\n";
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        done += static_cast<size_t>(n);
    }
}

std::string statusText(const Service& s) {
    return std::to_string(s.state) + " " + std::to_string(s.controls) + " " + std::to_string(s.win32Exit) + " " +
           std::to_string(s.specific) + " " + std::to_string(s.checkPoint) + " " + std::to_string(s.waitHint);
}

// Keeps the report for REPORTS, appends it to the log and prints it. State 4 with controls 1 and
// the rest zero is kept as "4 1 0 0 0 0".
void record(const std::string& name, Service& s) {
    const std::string text = statusText(s);
    s.reports.push_back(text);
    std::ofstream log(g_dir + "/reports.log", std::ios::app);
    log << name << " " << text << "\n";
    std::printf("scm: %s reports %s\n", name.c_str(), text.c_str());
    std::fflush(stdout);
}

// Forgetting the waiter here is what limits a START to one answer: whichever of dispatch, exit or
// time limit comes later finds -1 and sends nothing.
void answerStart(Service& s, const std::string& answer) {
    if (s.startWaiter >= 0) sendLine(s.startWaiter, answer);
    s.startWaiter = -1;
}

// The caller must have checked that no process runs for s. The waiter hears at once only if fork
// fails, and s is then left as it was; otherwise the answer comes later through answerStart.
void launch(const std::string& name, Service& s, const std::vector<std::string>& command,
            const std::vector<std::string>& args, int waiter) {
    std::vector<std::string> argv = command;
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = ::fork();
    if (pid < 0) {
        sendLine(waiter, "ERR 8");
        return;
    }
    // The child must leave through execvp or _exit. Returning from here would run a second copy of
    // the main loop on the same listener.
    if (pid == 0) {
        for (const Conn& c : g_conns) ::close(c.fd);
        ::setenv("TOLQ_SCM_SERVICE", name.c_str(), 1);
        std::vector<char*> v;
        // The pointers lead into argv's own strings, so argv must not change before execvp. The
        // null pointer added next ends the list.
        for (std::string& a : argv) v.push_back(&a[0]);
        v.push_back(nullptr);
        ::execvp(v[0], v.data());
        std::fprintf(stderr, "scm: cannot run %s: %s\n", v[0], std::strerror(errno));
        ::_exit(127);
    }
    s.pid = pid;
    s.state = kStartPending;
    s.controls = s.win32Exit = s.specific = s.checkPoint = s.waitHint = 0;
    s.startWaiter = waiter;
    // The service gets these twice: at the end of its command line, and in the ARGS line that
    // DISPATCH builds from this copy.
    s.startArgs = args;
    s.startDeadline = Clock::now() + std::chrono::milliseconds(g_startLimitMs);
    std::printf("scm: started %s (pid %d)\n", name.c_str(), static_cast<int>(pid));
    std::fflush(stdout);
}

void handleClientLine(Conn& c, const std::string& line) {
    const std::vector<std::string> f = split(line);
    if (f.empty()) return;
    const std::string& cmd = f[0];
    const std::string name = f.size() > 1 ? f[1] : std::string();
    if (cmd == "INSTALL") {
        if (!plainName(name) || f.size() < 3) return sendLine(c.fd, "ERR 87");
        if (installed(name)) return sendLine(c.fd, "ERR 1073");
        std::ofstream out(serviceFile(name));
        for (size_t i = 2; i < f.size(); ++i) out << f[i] << "\n";
        return sendLine(c.fd, out ? "OK" : "ERR 5");
    }
    if (cmd == "DELETE") {
        if (!installed(name)) return sendLine(c.fd, "ERR 1060");
        // Only the file goes. A running process keeps its connection and can still report, but
        // CONTROL and QUERY now answer ERR 1060.
        std::remove(serviceFile(name).c_str());
        return sendLine(c.fd, "OK");
    }
    if (cmd == "OPEN") return sendLine(c.fd, installed(name) ? "OK" : "ERR 1060");
    if (cmd == "START") {
        std::vector<std::string> command;
        if (!installed(name, &command) || command.empty()) return sendLine(c.fd, "ERR 1060");
        Service& s = g_services[name];
        if (s.pid > 0) return sendLine(c.fd, "ERR 1056");
        // installed() refuses an empty name, so f has at least two fields here and f.begin() + 2
        // is in range, giving no arguments when the name came last.
        return launch(name, s, command, std::vector<std::string>(f.begin() + 2, f.end()), c.fd);
    }
    if (cmd == "QUERY") {
        if (!installed(name)) return sendLine(c.fd, "ERR 1060");
        const Service& s = g_services[name];
        return sendLine(c.fd, "OK " + statusText(s) + " " + std::to_string(s.pid));
    }
    if (cmd == "CONTROL") {
        if (!installed(name)) return sendLine(c.fd, "ERR 1060");
        Service& s = g_services[name];
        if (s.dispatcher < 0 || s.state == kStopped) return sendLine(c.fd, "ERR 1062");
        // OK tells the caller that the control was passed on, not that the service acted on it. A
        // missing code is sent as 0.
        sendLine(s.dispatcher, "CONTROL\t" + (f.size() > 2 ? f[2] : std::string("0")));
        return sendLine(c.fd, "OK");
    }
    if (cmd == "REPORTS") {
        // There is no test for installation, so reports can still be read after a DELETE. The
        // count goes first because it tells the reader how many lines follow; an unknown name gets
        // "OK 0".
        const Service& s = g_services[name];
        sendLine(c.fd, "OK " + std::to_string(s.reports.size()));
        for (const std::string& r : s.reports) sendLine(c.fd, r);
        return;
    }
    if (cmd == "DISPATCH") {
        auto it = g_services.find(name);
        const pid_t pid = f.size() > 2 ? static_cast<pid_t>(std::atoi(f[2].c_str())) : 0;
        // The pid sent must be that of the process launch() started, and only one connection may
        // dispatch for it. The test for pid <= 0 matters because an idle service also has pid 0,
        // which a missing or unreadable field would otherwise match.
        if (it == g_services.end() || it->second.pid != pid || pid <= 0 || it->second.dispatcher >= 0)
            return sendLine(c.fd, "ERR 1063");
        Service& s = it->second;
        s.dispatcher = c.fd;
        c.dispatching = name;
        sendLine(c.fd, "OK");
        std::string args = "ARGS\t" + name;
        for (const std::string& a : s.startArgs) args += "\t" + a;
        sendLine(c.fd, args);
        // The starter is answered last, so its OK means that the service has already been sent its
        // arguments.
        answerStart(s, "OK");
        return;
    }
    // The word and six numbers make seven fields. The service is taken from the connection, not
    // from the line, so a process can report only for the service it dispatched. No reply is sent.
    if (cmd == "STATUS" && !c.dispatching.empty() && f.size() >= 7) {
        Service& s = g_services[c.dispatching];
        s.state = std::atoi(f[1].c_str());
        s.controls = std::atoi(f[2].c_str());
        s.win32Exit = std::atoi(f[3].c_str());
        s.specific = std::atoi(f[4].c_str());
        s.checkPoint = std::atoi(f[5].c_str());
        s.waitHint = std::atoi(f[6].c_str());
        record(c.dispatching, s);
        return;
    }
    std::fprintf(stderr, "scm: unknown request dropped\n");
    sendLine(c.fd, "ERR 1");
}

// Forgets the connection in every service before closing it. The system may give the same
// descriptor number to the next client, which would otherwise receive another's answers or
// controls.
void closeConn(size_t i) {
    Conn& c = g_conns[i];
    for (auto& [name, s] : g_services) {
        if (s.dispatcher == c.fd) {
            s.dispatcher = -1;
            // A service that drops its link without reporting a stop counts as stopped from here
            // on. No report is recorded for this change.
            if (s.state != kStopped) {
                s.state = kStopped;
                s.controls = 0;
            }
        }
        if (s.startWaiter == c.fd) s.startWaiter = -1;
    }
    ::close(c.fd);
    g_conns.erase(g_conns.begin() + static_cast<long>(i));
}

void reapChildren() {
    int status = 0;
    pid_t pid;
    // One pass may find several ended children, so this goes on until none is left, without
    // blocking. The status printed is the raw wait status: a failed execvp, exit code 127, shows
    // as 32512.
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
        for (auto& [name, s] : g_services) {
            if (s.pid != pid) continue;
            s.pid = 0;
            answerStart(s, "ERR 1067");
            // While the dispatcher link is open the state is left alone, since last reports may
            // still be unread in the socket. closeConn settles it when the link ends.
            if (s.dispatcher < 0) s.state = kStopped;
            std::printf("scm: %s ended (status %d)\n", name.c_str(), status);
            std::fflush(stdout);
        }
    }
}

void checkStartLimits() {
    const auto now = Clock::now();
    for (auto& [name, s] : g_services) {
        if (s.startWaiter < 0 || now < s.startDeadline) continue;
        answerStart(s, "ERR 1053");
        // pid is not cleared here: reapChildren does that once the process has really ended, and
        // until then a new START gets ERR 1056.
        if (s.pid > 0) ::kill(s.pid, SIGKILL);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string socketPath;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--dir" && i + 1 < argc)
            g_dir = argv[++i];
        else if (a == "--socket" && i + 1 < argc)
            socketPath = argv[++i];
        else if (a == "--start-limit" && i + 1 < argc)
            g_startLimitMs = std::atoi(argv[++i]);
        else {
            std::fprintf(stderr, "usage: scm --dir DIR [--socket PATH] [--start-limit MS]\n");
            return 2;
        }
    }
    if (g_dir.empty()) {
        std::fprintf(stderr, "usage: scm --dir DIR [--socket PATH] [--start-limit MS]\n");
        return 2;
    }
    ::mkdir(g_dir.c_str(), 0700);
    ::mkdir((g_dir + "/services").c_str(), 0700);
    if (socketPath.empty()) socketPath = g_dir + "/scm.sock";
    ::signal(SIGPIPE, SIG_IGN);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "scm: socket path too long\n");
        return 1;
    }
    std::strcpy(addr.sun_path, socketPath.c_str());
    ::unlink(socketPath.c_str());
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 16) != 0) {
        std::fprintf(stderr, "scm: cannot listen on %s: %s\n", socketPath.c_str(), std::strerror(errno));
        return 1;
    }
    ::chmod(socketPath.c_str(), 0600);
    ::setenv("TOLQ_SCM_SOCKET", socketPath.c_str(), 1);
    std::printf("scm: listening on %s\n", socketPath.c_str());
    std::fflush(stdout);
    for (;;) {
        std::vector<pollfd> fds{{listener, POLLIN, 0}};
        // fds[k + 1] belongs to g_conns[k], as entry 0 is the listener. The 50 ms limit on the
        // poll lets ended children and passed start limits be noticed when no socket stirs.
        for (const Conn& c : g_conns) fds.push_back({c.fd, POLLIN, 0});
        ::poll(fds.data(), fds.size(), 50);
        reapChildren();
        checkStartLimits();
        if (fds[0].revents & POLLIN) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            // Added at the end, after fds was built, so the pairing of the older entries holds.
            // The new connection is first read in the next round.
            if (fd >= 0) g_conns.push_back({fd, std::string(), std::string()});
        }
        // Runs from the back because closeConn erases from g_conns: only entries already handled
        // move down, and each lower index still fits its fds entry.
        for (size_t i = fds.size() - 1; i >= 1; --i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const size_t index = i - 1;
            char buf[4096];
            const ssize_t n = ::read(g_conns[index].fd, buf, sizeof buf);
            if (n <= 0) {
                closeConn(index);
                continue;
            }
            g_conns[index].buffer.append(buf, static_cast<size_t>(n));
            // The cap covers everything buffered and is tested before lines are taken out, so a
            // client that never sends a newline cannot make the buffer grow without end.
            if (g_conns[index].buffer.size() > 65536) {
                std::fprintf(stderr, "scm: request too long, link dropped\n");
                closeConn(index);
                continue;
            }
            size_t nl;
            while ((nl = g_conns[index].buffer.find('\n')) != std::string::npos) {
                const std::string line = g_conns[index].buffer.substr(0, nl);
                g_conns[index].buffer.erase(0, nl + 1);
                handleClientLine(g_conns[index], line);
            }
        }
    }
}

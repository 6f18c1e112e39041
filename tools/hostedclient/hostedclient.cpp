// Plays the hosted UC client on the hosted desktop. It starts `hostedsim --agent`
// as a child (the far end of the virtual channel with its own channel agent),
// opens the hosted-side ends of the client's queues and talks to them through
// the simulator's line commands. It shares only the wire schemas with the
// thin-client program.
//
//   hostedclient --hostedsim PATH [--port N] [--packet-size N] [--cti SOCKET]
//                [--devices SOCKET] [--script FILE] [--timeout SECONDS]
//
// Prints "LISTENING <port>" once the simulator waits for the host tool. Every
// message received on "QzcQ" is printed decoded as "<< QzcQ ..." when it arrives,
// every message sent as ">> QUEUE ...", the simulator's own events as "sim: ...".
// The device dialogs (devices.cpp) print what arrives on "DeviceManagerPull" the
// same way; --devices (or BEXON_CONTROL_SOCKET) is the device library's control
// socket, for plugging and unplugging devices.
// Commands come from the script file (if given) and then from stdin; "help" lists
// them. A failed "wait" in a script ends the program with exit code 1.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HexText.h"
#include "LogPeer.h"
#include "VideoPeer.h"
#include "QZCCMessage.pb.h"
#include "devices.h"
#include "qzcsettings.pb.h"

namespace {

using toolsupport::FromHex;
using toolsupport::ToHex;

// Directions are seen from this side: messages arrive on the first queue and leave on the other
// two, which is why main opens them as PULL and PUSH.
const char* kReceiveQueue = "QzcQ";
const char* kClientQueue = "QzccLibQ";
const char* kSettingsQueue = "QzcSettingsQ";

// Guards the output, the history, the wait cursor and g_simEnded. It is not recursive, so Print
// must not be called while it is held.
std::mutex g_outMutex;
std::condition_variable g_outChanged;
std::vector<std::string> g_history;  // every line printed, for "wait"
size_t g_waitCursor = 0;              // lines before this were matched already
// Set by ReaderLoop when the simulator's output ends, so that a wait gives up at once instead of
// running out its time.
bool g_simEnded = false;

// Used by the command thread and the reader thread alike; the lock keeps lines whole and in the
// same order on screen and in the history. Each new line wakes WaitFor, which searches that
// history.
void Print(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_outMutex);
    std::cout << line << std::endl;
    g_history.push_back(line);
    g_outChanged.notify_all();
}

// The hostedsim child, its stdin and stdout.
class Simulator {
public:
    // Starts the child with pipes on its stdin and stdout. True means only that the fork and the
    // pipes worked: if exec fails, the child exits with 127 and the caller notices when the first
    // ReadLine finds the end of the output.
    bool Start(const std::string& path, const std::vector<std::string>& extra) {
        int in[2], out[2];
        // Close-on-exec drops the original pipe ends in the child, while the dup2 copies on 0 and
        // 1 survive. If the child kept the write end of its own stdin, it would not see end of
        // file when Stop closes this side.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            std::vector<std::string> args{path, "--agent"};
            args.insert(args.end(), extra.begin(), extra.end());
            std::vector<char*> argv;
            // The pointers lead into the strings of args, which must not change or go away before
            // execv.
            for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(path.c_str(), argv.data());
            std::perror("hostedclient: exec hostedsim");
            // Leaves without running the exit handlers or flushing the stdio buffers that fork
            // copied from the parent.
            _exit(127);
        }
        // The parent gives up the child's ends. With out[1] still open here, reading would not
        // reach end of file after the child is gone, and the reader thread would hang.
        close(in[0]);
        close(out[1]);
        toSim_ = in[1];
        fromSim_ = fdopen(out[0], "r");
        return fromSim_ != nullptr;
    }

    // Called from the command thread and, for "read" requests, from the reader thread; the lock
    // keeps their lines from mixing in the pipe.
    void Send(const std::string& line) {
        std::lock_guard<std::mutex> lock(writeMutex_);
        std::string l = line + "\n";
        const char* p = l.data();
        size_t n = l.size();
        // A pipe may take just part of a long line, so the rest is written in further rounds. A
        // failed write drops the line silently, and after Stop has set toSim_ to -1 the call does
        // nothing.
        while (n > 0 && toSim_ >= 0) {
            ssize_t w = write(toSim_, p, n);
            if (w <= 0) return;
            p += w;
            n -= static_cast<size_t>(w);
        }
    }

    // One line of the simulator's output; false at its end.
    bool ReadLine(std::string& line) {
        // fgets stops when the buffer is full, so a line longer than this arrives in pieces and
        // the loop joins them until the newline shows up.
        char buf[65536 * 2 + 256];
        line.clear();
        while (fgets(buf, sizeof(buf), fromSim_)) {
            line += buf;
            if (!line.empty() && line.back() == '\n') {
                line.pop_back();
                return true;
            }
        }
        // Text without a final newline still counts as a line; the call after it finds nothing
        // more and returns false.
        return !line.empty();
    }

    // Asks the child to quit, closes its stdin and waits up to 50 times 100 ms, about five
    // seconds, before killing it. The result is the raw waitpid status, not an exit code.
    int Stop() {
        Send("quit");
        {
            // Closing under the write lock keeps the reader thread from writing to a descriptor
            // number that is closed or already in use for something else.
            std::lock_guard<std::mutex> lock(writeMutex_);
            if (toSim_ >= 0) close(toSim_);
            toSim_ = -1;
        }
        int status = 0;
        for (int i = 0; i < 50; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) return status;
            usleep(100000);
        }
        kill(pid_, SIGKILL);
        // A killed child still has to be reaped, so this wait blocks until it is gone.
        waitpid(pid_, &status, 0);
        return status;
    }

    FILE* output() { return fromSim_; }

private:
    pid_t pid_ = -1;
    int toSim_ = -1;
    FILE* fromSim_ = nullptr;
    std::mutex writeMutex_;
};

Simulator g_sim;

std::string Describe(const NorvelParvoVC::QZCCMessage& m) {
    std::string type = NorvelParvoVC::QZCCMessageType_Name(m.type());
    std::string body = m.ShortDebugString();
    return "QZCCMessage " + type + " {" + body + "}";
}

// Reads the simulator's output: data on "QzcQ" is fetched and decoded, the rest
// is shown as the simulator's events.
void ReaderLoop() {
    std::string line;
    // Each line starts with an event word and, for queue events, the queue's name; what follows
    // depends on the word and is read further down.
    while (g_sim.ReadLine(line)) {
        std::istringstream in(line);
        std::string word, queue;
        in >> word >> queue;
        // The log peer looks first and claims the lines of its own queues; those it refuses go on
        // through the checks below.
        if (logpeer::HandleSimLine(word, queue, in)) continue;
        if (word == "ROUTE" && (queue == kReceiveQueue || queue == devices::ReceiveQueue())) {
            // ROUTE only announces something on the queue. The bytes have to be asked for and come
            // later as a DATA line with a count and hex text.
            g_sim.Send("read " + queue);
            continue;
        }
        if (word == "DATA" && queue == devices::ReceiveQueue()) {
            size_t count = 0;
            std::string hex, bytes;
            in >> count >> hex;
            // The count is checked against the decoded length, so a line that was cut short is
            // reported rather than decoded as a shorter message.
            if (!FromHex(hex, bytes) || bytes.size() != count)
                Print("<< " + queue + " unreadable data line");
            else
                devices::OnData(bytes);
            continue;
        }
        if (word == "DATA" && queue == kReceiveQueue) {
            size_t count = 0;
            std::string hex, bytes;
            in >> count >> hex;
            NorvelParvoVC::QZCCMessage m;
            if (!FromHex(hex, bytes) || bytes.size() != count) {
                Print("<< QzcQ unreadable data line");
            } else if (!m.ParseFromString(bytes)) {
                Print("<< QzcQ " + std::to_string(count) + " bytes that are no QZCCMessage: " + ToHex(bytes));
            } else {
                Print(std::string("<< QzcQ ") + Describe(m));
            }
            continue;
        }
        if ((word == "PUSHED" || word == "OK") && !queue.empty()) continue;  // our own sends, shown already
        Print("sim: " + line);
    }
    // Setting the flag under the lock means a thread in WaitFor cannot miss it between its check
    // and its sleep.
    std::lock_guard<std::mutex> lock(g_outMutex);
    g_simEnded = true;
    g_outChanged.notify_all();
}

void Push(const std::string& queue, const google::protobuf::Message& m) {
    std::string bytes;
    m.SerializeToString(&bytes);
    // Printed before it is sent: the answer is printed by the other thread, and this order keeps
    // the request ahead of it in the output and the history.
    Print(">> " + queue + " " + m.GetTypeName() + " {" + m.ShortDebugString() + "}");
    g_sim.Send("pushhex " + queue + " " + ToHex(bytes));
}

// Wraps one type and value pair as a CONFIGURATION message; with withValue false the value field
// is left alone.
void SendConfiguration(NorvelParvoVC::ConfigurationType type, const std::string& value, bool withValue = true) {
    NorvelParvoVC::QZCCMessage m;
    m.set_type(NorvelParvoVC::CONFIGURATION);
    m.mutable_configuration()->set_type(type);
    if (withValue) m.mutable_configuration()->set_value(value);
    Push(kClientQueue, m);
}

void SendSimple(NorvelParvoVC::QZCCMessageType type) {
    NorvelParvoVC::QZCCMessage m;
    m.set_type(type);
    Push(kClientQueue, m);
}

// The remote call control of the softphone: a line protocol on the call-control
// library's control socket (the call server's side in this setup).
class Cti {
public:
    // Just stores the path. The connection is made by the first Request, so an unused or absent
    // socket costs nothing at startup.
    void SetPath(const std::string& path) { path_ = path; }

    // Sends one line and blocks until one line comes back, without its newline. Failures are
    // returned as text starting with "ERR", which callers print like any answer. Each failure also
    // drops the connection, so the next call connects anew and cannot take a late answer to this
    // request for its own.
    std::string Request(const std::string& line) {
        if (fd_ < 0 && !Connect()) return "ERR nothing answers at '" + path_ + "'";
        std::string l = line + "\n";
        // MSG_NOSIGNAL turns a closed peer into an error return. A short send is treated as a lost
        // connection, because the far side would be left with half a line.
        if (send(fd_, l.data(), l.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(l.size())) {
            Drop();
            return "ERR call control connection lost";
        }
        std::string answer;
        char c;
        while (true) {
            pollfd p{fd_, POLLIN, 0};
            // The ten seconds start again for each byte, so a long answer may take more in total
            // as long as it keeps coming.
            if (poll(&p, 1, 10000) <= 0) {
                Drop();
                return "ERR no answer from call control";
            }
            // Reading single bytes stops exactly at the newline, so no part of a following line
            // has to be kept between calls.
            ssize_t n = recv(fd_, &c, 1, 0);
            if (n <= 0) {
                Drop();
                return "ERR call control connection lost";
            }
            if (c == '\n') return answer;
            answer += c;
        }
    }

    // The id of the first call in one of the given states ("" = any state).
    std::string FindCall(const std::string& state) {
        // For the answer "CALLS 3:HOLD 5:RINGIN", the state "RINGIN" gives "5" and an empty state
        // gives "3". An "ERR" answer fails the check on the first word and gives an empty id, the
        // same as no match.
        std::istringstream in(Request("calls"));
        std::string word;
        in >> word;
        if (word != "CALLS") return std::string();
        while (in >> word) {
            size_t colon = word.find(':');
            if (colon == std::string::npos) continue;
            if (state.empty() || word.substr(colon + 1) == state) return word.substr(0, colon);
        }
        return std::string();
    }

private:
    bool Connect() {
        sockaddr_un addr{};
        // The path is copied with its terminating zero, so it must be at least one byte shorter
        // than sun_path; longer ones are refused, not cut.
        if (path_.empty() || path_.size() >= sizeof(addr.sun_path)) return false;
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            // Brings fd_ back to -1; otherwise the next Request would take the unconnected socket
            // for a working one.
            Drop();
            return false;
        }
        return true;
    }
    void Drop() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    std::string path_;
    int fd_ = -1;
};

// Two connections with the same line protocol: one to call control, the other to the device
// library for the "device" command.
Cti g_cti;
Cti g_deviceLibrary;

// Looks for pattern as a plain substring in the printed lines from the cursor on, then sleeps
// until more are printed. Lines that came before the call count too, so an answer that was quicker
// than the script is still found.
bool WaitFor(const std::string& pattern, int seconds) {
    std::unique_lock<std::mutex> lock(g_outMutex);
    // One fixed end time for the whole wait; unrelated lines wake the loop but do not extend it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (true) {
        for (size_t i = g_waitCursor; i < g_history.size(); ++i)
            if (g_history[i].find(pattern) != std::string::npos) {
                // The next wait starts behind the matched line. A failed wait leaves the cursor
                // where it was, so the lines it searched can still match another pattern.
                g_waitCursor = i + 1;
                return true;
            }
        // Checked after the search, so lines printed just before the simulator ended are still
        // considered.
        if (g_simEnded) return false;
        if (g_outChanged.wait_until(lock, deadline) == std::cv_status::timeout) {
            // A line may have been printed just as the time ran out, so the history is searched
            // once more before giving up.
            for (size_t i = g_waitCursor; i < g_history.size(); ++i)
                if (g_history[i].find(pattern) != std::string::npos) {
                    g_waitCursor = i + 1;
                    return true;
                }
            return false;
        }
    }
}

const char* kHelp =
    "commands:\n"
    "  startup [NAME [VERSION]]          UC_CLIENT_STARTUP (default torlix 1.0)\n"
    "  auth DEVICE ADDRESS [srtp]        QzsMessage authenticationInfo AUTHENTICATED\n"
    "  unauth                            QzsMessage authenticationInfo NOT_AUTHENTICATED\n"
    "  emlogin USER PASSWORD [TFTP]      QzsMessage EmCredentials\n"
    "  emlogout                          EmCredentials of the user \"logout\"\n"
    "  preferredhead 0|1                 QzsMessage UcClientIsPreferredHead\n"
    "  vosk ADDRESS | devicename NAME | locale TEXT | mediapref TEXT | status TEXT\n"
    "  certs [TEXT] | certsnull | srtp CERT KEY\n"
    "  volume call|ringer LEVEL | ringtone NAME | muteringtones TEXT | dnd TEXT | testaudio\n"
    "  prt writing|detailed|flush [VALUE]\n"
    "  dial NUMBER | answer [ID] | end [ID] | hold [ID] | resume [ID] | digit [ID] D | calls\n"
    "                                    the softphone's calls through remote call control\n"
    "  farend LINE                       a line to the call-control side as it is (e.g. incoming 5001 Alice)\n"
    "  sim LINE                          a line to hostedsim as it is\n"
    "device dialogs:\n"
    "  wait PATTERN... [-t SECONDS]      until a printed line after the last match contains PATTERN\n"
    "  sleep MS | help | quit\n";

// Seconds a "wait" lasts without its own -t; --timeout changes it.
int g_waitSeconds = 20;

// One command; false when the program should end (quit, or a failed wait in a
// script when `strict`).
bool Execute(const std::string& line, bool strict, bool& failed) {
    std::istringstream in(line);
    std::string cmd;
    // Blank lines and lines starting with # are skipped, which allows comments in scripts.
    if (!(in >> cmd) || cmd[0] == '#') return true;
    std::vector<std::string> w;
    std::string word;
    while (in >> word) w.push_back(word);
    // The text after the command word with its inner spacing kept, which w has lost: "status a  b"
    // gives "a  b". Only blanks can stand before the command, so the first match of cmd is the
    // command itself.
    auto rest = [&line, &cmd]() {
        size_t pos = line.find(cmd) + cmd.size();
        pos = line.find_first_not_of(" \t", pos);
        return pos == std::string::npos ? std::string() : line.substr(pos);
    };
    auto usage = [&]() { Print("ERROR usage: " + line + " (try help)"); };

    if (cmd == "quit") return false;
    if (cmd == "help") {
        // Written straight to the output and not through Print, so the help text does not enter
        // the history and cannot satisfy a wait.
        std::cout << kHelp << logpeer::kHelp << devices::kHelp << videopeer::kHelp << std::flush;
    } else if (cmd == "device" && !w.empty()) {
        Print("device: " + rest() + " -> " + g_deviceLibrary.Request(rest()));
    } else if (devices::Command(cmd, w, line)) {
    } else if (cmd == "startup") {
        NorvelParvoVC::QZCCMessage m;
        m.set_type(NorvelParvoVC::UC_CLIENT_STARTUP);
        // Both words are optional: "startup abc" sends the name abc with version 1.0.
        m.mutable_ucclientstartup()->set_ucclientname(w.size() > 0 ? w[0] : "torlix");
        m.mutable_ucclientstartup()->set_version(w.size() > 1 ? w[1] : "1.0");
        Push(kClientQueue, m);
    } else if (cmd == "auth" && (w.size() == 2 || w.size() == 3)) {
        QzsMessage m;
        AuthenticationInfo* a = m.mutable_authenticationinfo();
        a->set_authenticationstatus(AUTHENTICATED);
        a->set_devicename(w[0]);
        a->set_tftpaddress(w[1]);
        // The field is left unset without a third word; with one, it is true for "srtp" and false
        // for anything else.
        if (w.size() == 3) a->set_srtpcheck(w[2] == "srtp");
        Push(kSettingsQueue, m);
    } else if (cmd == "unauth" && w.empty()) {
        QzsMessage m;
        m.mutable_authenticationinfo()->set_authenticationstatus(NOT_AUTHENTICATED);
        Push(kSettingsQueue, m);
    } else if (cmd == "emlogin" && (w.size() == 2 || w.size() == 3)) {
        QzsMessage m;
        m.mutable_emcredentials()->set_username(w[0]);
        m.mutable_emcredentials()->set_password(w[1]);
        m.mutable_emcredentials()->set_tftpaddress(w.size() == 3 ? w[2] : "");
        // The password stays off the screen.
        std::string bytes;
        // Serialized and sent here because Push would print the complete message; the line shown
        // is put together by hand instead.
        m.SerializeToString(&bytes);
        Print(">> " + std::string(kSettingsQueue) + " QzsMessage {EmCredentials { username: \"" + w[0] +
              "\" password: (hidden) }}");
        g_sim.Send("pushhex " + std::string(kSettingsQueue) + " " + ToHex(bytes));
    } else if (cmd == "emlogout" && w.empty()) {
        QzsMessage m;
        m.mutable_emcredentials()->set_username("logout");
        m.mutable_emcredentials()->set_password("logout");
        m.mutable_emcredentials()->set_tftpaddress("");
        Push(kSettingsQueue, m);
    } else if (cmd == "preferredhead" && w.size() == 1) {
        QzsMessage m;
        m.set_ucclientispreferredhead(w[0] == "1");
        Push(kSettingsQueue, m);
    } else if (cmd == "vosk" && w.size() == 1) {
        SendConfiguration(NorvelParvoVC::VOSK, w[0]);
    } else if (cmd == "devicename" && w.size() == 1) {
        SendConfiguration(NorvelParvoVC::DEVICENAME, w[0]);
    } else if (cmd == "locale" && w.size() == 1) {
        SendConfiguration(NorvelParvoVC::LOCALE, w[0]);
    } else if (cmd == "mediapref" && w.size() == 1) {
        SendConfiguration(NorvelParvoVC::MEDIATYPEPREF, w[0]);
    } else if (cmd == "status" && !w.empty()) {
        // Takes the rest of the line, so a status may contain blanks, unlike the settings above
        // that accept a single word.
        SendConfiguration(NorvelParvoVC::STATUS, rest());
    } else if (cmd == "certs") {
        SendConfiguration(NorvelParvoVC::CERTIFICATEFILESRESPONSE, rest());
    } else if (cmd == "certsnull" && w.empty()) {
        SendConfiguration(NorvelParvoVC::CERTIFICATESNULL, std::string());
    } else if (cmd == "srtp" && w.size() == 2) {
        NorvelParvoVC::QZCCMessage m;
        m.set_type(NorvelParvoVC::SRTP_STRING);
        m.mutable_srtpstatus()->set_srtpstring(w[0]);
        m.mutable_srtpstatus()->set_srtpkey(w[1]);
        Push(kClientQueue, m);
    } else if (cmd == "volume" && w.size() == 2 && (w[0] == "call" || w[0] == "ringer")) {
        NorvelParvoVC::QZCCMessage m;
        m.set_type(NorvelParvoVC::CONFIGURATION);
        NorvelParvoVC::Configuration* c = m.mutable_configuration();
        c->set_type(NorvelParvoVC::VOLUME);
        c->mutable_volume()->set_volumetype(w[0] == "call" ? NorvelParvoVC::CALL : NorvelParvoVC::RINGER);
        // atoi makes 0 of a word that is no number, so a mistyped level is sent as 0.
        c->mutable_volume()->set_volumelevel(std::atoi(w[1].c_str()));
        Push(kClientQueue, m);
    } else if (cmd == "ringtone" && w.size() == 1) {
        NorvelParvoVC::QZCCMessage m;
        m.set_type(NorvelParvoVC::CHANGE_RINGTONE);
        m.set_personalringtone(w[0]);
        Push(kClientQueue, m);
    } else if (cmd == "muteringtones" && w.size() == 1) {
        NorvelParvoVC::QZCCMessage m;
        m.set_type(NorvelParvoVC::MUTE_RINGTONES);
        m.set_muteringtones(w[0]);
        Push(kClientQueue, m);
    } else if (cmd == "dnd" && w.size() == 1) {
        NorvelParvoVC::QZCCMessage m;
        m.set_type(NorvelParvoVC::DNDSTATE_CHANGED);
        m.set_dndstate(w[0]);
        Push(kClientQueue, m);
    } else if (cmd == "testaudio" && w.empty()) {
        SendSimple(NorvelParvoVC::TEST_AUDIO);
    } else if (cmd == "prt" && (w.size() == 1 || w.size() == 2)) {
        NorvelParvoVC::QZCCMessage m;
        m.set_type(NorvelParvoVC::PRT);
        if (w[0] == "writing") m.mutable_prt()->set_type(NorvelParvoVC::LOGWRITING);
        else if (w[0] == "detailed") m.mutable_prt()->set_type(NorvelParvoVC::DETAILEDLOGGING);
        else if (w[0] == "flush") m.mutable_prt()->set_type(NorvelParvoVC::FLUSH);
        else return usage(), true;
        m.mutable_prt()->set_value(w.size() == 2 ? w[1] : "");
        Push(kClientQueue, m);
    } else if (cmd == "dial" && w.size() == 1) {
        Print("cti: dial " + w[0] + " -> " + g_cti.Request("dial " + w[0]));
    } else if ((cmd == "answer" || cmd == "end" || cmd == "hold" || cmd == "resume") && w.size() <= 1) {
        // Without an ID the call is picked by what the command needs: the first ringing one for
        // answer, the first held one for resume, and the first call in whatever state for end and
        // hold.
        std::string id = w.empty() ? g_cti.FindCall(cmd == "answer" ? "RINGIN" : cmd == "resume" ? "HOLD" : "")
                                   : w[0];
        if (id.empty()) {
            Print("cti: " + cmd + " -> ERR no call for it");
        } else {
            Print("cti: " + cmd + " " + id + " -> " + g_cti.Request(cmd + " " + id));
        }
    } else if (cmd == "digit" && (w.size() == 1 || w.size() == 2)) {
        // The digit is the last word either way; a leading ID is optional, and without it the
        // first connected call is used.
        std::string id = w.size() == 2 ? w[0] : g_cti.FindCall("CONNECTED");
        Print("cti: digit " + w.back() + " -> " + g_cti.Request("digit " + id + " " + w.back()));
    } else if (cmd == "calls" && w.empty()) {
        Print("cti: " + g_cti.Request("calls"));
    } else if (cmd == "farend" && !w.empty()) {
        Print("farend: " + rest() + " -> " + g_cti.Request(rest()));
    } else if (cmd == "sim" && !w.empty()) {
        // Any reply comes back through ReaderLoop and is shown there.
        g_sim.Send(rest());
    } else if (cmd == "wait" && !w.empty()) {
        int seconds = g_waitSeconds;
        // "wait QzcQ STATUS -t 5" gives 5 seconds and the pattern "QzcQ STATUS". Three words are
        // needed, so "wait -t 5" looks for the text "-t 5" instead.
        if (w.size() >= 3 && w[w.size() - 2] == "-t") {
            seconds = std::atoi(w.back().c_str());
            w.resize(w.size() - 2);
        }
        std::string pattern;
        for (size_t i = 0; i < w.size(); ++i) pattern += (i ? " " : "") + w[i];
        if (WaitFor(pattern, seconds)) {
            Print("MATCHED " + pattern);
        } else {
            Print("TIMEOUT " + pattern);
            // In a script a missed wait ends the run as failed; for typed commands it is only
            // reported and the session goes on.
            if (strict) {
                failed = true;
                return false;
            }
        }
    } else if (cmd == "sleep" && w.size() == 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(w[0].c_str())));
    } else if (logpeer::Execute(cmd, w) || videopeer::Execute(cmd, w)) {
    } else {
        // Reached by unknown commands and also by known ones with a wrong number of words, since
        // their conditions above did not hold.
        usage();
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    GOOGLE_PROTOBUF_VERIFY_VERSION;
    std::string simPath, script;
    std::vector<std::string> simArgs;
    // The environment gives the defaults; --cti and --devices replace them in the loop below.
    const char* envCti = std::getenv("MORROW_CONTROL_SOCKET");
    std::string cti = envCti ? envCti : "";
    const char* envDevices = std::getenv("BEXON_CONTROL_SOCKET");
    std::string deviceSocket = envDevices ? envDevices : "";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // An option that needs a value but stands last fails its condition and ends in the usage
        // text, so argv is not read past its end.
        bool more = i + 1 < argc;
        if (a == "--hostedsim" && more) simPath = argv[++i];
        else if ((a == "--port" || a == "--packet-size") && more) {
            // Not interpreted here: option and value are passed on to hostedsim, where they follow
            // "--agent".
            simArgs.push_back(a);
            simArgs.push_back(argv[++i]);
        } else if (a == "--cti" && more) cti = argv[++i];
        else if (a == "--devices" && more) deviceSocket = argv[++i];
        else if (a == "--script" && more) script = argv[++i];
        else if (a == "--timeout" && more) g_waitSeconds = std::atoi(argv[++i]);
        else {
            std::cerr << "usage: hostedclient --hostedsim PATH [--port N] [--packet-size N] [--cti SOCKET]"
                         " [--devices SOCKET] [--script FILE] [--timeout SECONDS]\n"
                      << kHelp;
            return 2;
        }
    }
    if (simPath.empty()) {
        std::cerr << "hostedclient: --hostedsim PATH is needed\n";
        return 2;
    }
    // Without this, writing to a simulator that has died would kill this program; now the write
    // fails and Simulator::Send returns.
    signal(SIGPIPE, SIG_IGN);
    g_cti.SetPath(cti);
    g_deviceLibrary.SetPath(deviceSocket);
    // Done before the reader thread exists, as that thread calls devices::OnData, which prints
    // through these callbacks.
    devices::Setup({Print, [](const std::string& l) { g_sim.Send(l); }});
    if (!g_sim.Start(simPath, simArgs)) {
        std::cerr << "hostedclient: cannot start " << simPath << "\n";
        return 1;
    }
    // The first line tells where the simulator listens; pass it on as it is.
    std::string first;
    while (true) {
        // Until the reader thread starts, this loop is the sole reader of the simulator's output.
        // An end here means the child gave up, or could not be executed, before it listened.
        if (!g_sim.ReadLine(first)) {
            std::cerr << "hostedclient: hostedsim did not start\n";
            g_sim.Stop();
            return 1;
        }
        // rfind with position 0 tests just the start of the line; anything that comes earlier is
        // shown as a simulator event.
        if (first.rfind("LISTENING ", 0) == 0) break;
        Print("sim: " + first);
    }
    Print(first);
    // Before the reader starts: it hands the log peer's lines to these callbacks.
    logpeer::Init(Print, [](const std::string& l) { g_sim.Send(l); });
    // Running before the queues are opened, so the replies to the open commands are read as they
    // come.
    std::thread reader(ReaderLoop);

    // The hosted-side ends: the client receives on QzcQ and sends on the other two.
    g_sim.Send(std::string("open ") + kReceiveQueue + " PULL");
    g_sim.Send(std::string("open ") + kClientQueue + " PUSH");
    g_sim.Send(std::string("open ") + kSettingsQueue + " PUSH");
    logpeer::OpenQueues();
    for (const std::string& open : devices::OpenCommands()) g_sim.Send(open);
    // This may come after the reader has started, because ReaderLoop does not call the video peer.
    videopeer::Init(Print, [](const std::string& l) { g_sim.Send(l); });
    videopeer::OpenQueues();

    bool failed = false;
    bool going = true;
    // The script runs first and stdin follows. A "quit", a failed wait or an unreadable script
    // clears going, and then stdin is not read at all.
    if (!script.empty()) {
        std::ifstream file(script);
        if (!file) {
            Print("ERROR cannot read " + script);
            failed = true;
            going = false;
        }
        std::string line;
        while (going && std::getline(file, line)) going = Execute(line, true, failed);
    }
    std::string line;
    while (going && std::getline(std::cin, line)) going = Execute(line, false, failed);

    // Has to come before the join: the reader ends when the simulator's output closes, which
    // happens once the child is gone. The other way round, join would wait for a child that nobody
    // has told to stop.
    g_sim.Stop();
    reader.join();
    // After the join, so this is the last line, behind all that the reader printed.
    Print(failed ? "hostedclient: failed" : "hostedclient: done");
    google::protobuf::ShutdownProtobufLibrary();
    return failed ? 1 : 0;
}

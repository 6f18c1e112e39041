// CPU time per answered OPTIONS over UDP loopback: SIPp sends 8000 at
// 2000/s to our transport, layer and transactions, where a user agent of the
// benchmark answers each 200; then the same stream goes to kamailio, which
// answers statelessly (sl_send_reply). Ours is the whole process's CPU time
// (getrusage), kamailio's the sum over its processes (/proc). Three rounds of
// 8000 each, the two in turn; the medians are compared.
//
// Our runtime runs on its manual clock, moved on by 40 s at every answer: a
// server transaction over UDP lingers 32 s after its answer (timer J), and
// the 30 transactions would otherwise be taken after 30 requests. The cost
// measured is the work per request, not the wait.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "Summary.h"
#include "cfg/applstrt.h"
#include "sip/sipconfig.h"
#include "sip/sipmodule.h"
#include "sip/siptrans.h"
#include "sip/siptrnsp.h"
#include "sockhandler/socklib.h"

// Passed on by spawn, so that SIPp and kamailio run with this process's environment.
extern char** environ;

namespace {

// Also the divisor that turns a round's CPU time into time per request. At kRate a round sends for
// about 4 s.
constexpr int kCalls = 8000;  // per round
// An odd number, so the median is a measured value: the middle one of the sorted three.
constexpr int kRounds = 3;   // ours and kamailio in turn; the medians compared
constexpr int kRate = 2000;

// Atomic because the user agent's task raises it while main reads it. It is never reset; main
// takes differences.
std::atomic<long> g_answered{0};

// ---- the user agent: every request answered 200 -----------------------------------------------

struct Priv {
    FsmStateJob state;
};

void answer(FsmTask* task) {
    // Everything but a full-sized transaction indication is ignored, so the cast below reads only
    // memory the message really has.
    if (task->signal != SIPTrans_Ind || !task->msg || task->msg->len < sizeof(SipTransUserMsg)) return;
    const auto* in = static_cast<const SipTransUserMsg*>(fsm_msgData(task->msg));
    MsgBuf* buf = fsm_getBuf(task, sizeof(SipTransUserMsg));
    auto* u = static_cast<SipTransUserMsg*>(fsm_msgData(buf));
    // Clears only the fields in front of Msg; SipMsg_initResponse fills in Msg itself from the
    // request.
    memset(u, 0, offsetof(SipTransUserMsg, Msg));
    // Ties the answer to the server transaction that delivered the request.
    u->iTransId = in->iTransId;
    u->iUserRef = 1;
    NetAddr_copy(&u->RemoteAddr, &in->RemoteAddr);
    NetAddr_copy(&u->LocalAddr, &in->LocalAddr);
    if (!SipMsg_initResponse(&u->Msg, &in->Msg, 200, "OK")) {
        // The buffer was not sent, so it still belongs to this task and must be given back. The
        // request then goes unanswered.
        fsm_returnMsgBuf(task, buf);
        return;
    }
    u->bSecure = 0;
    u->bTlsVerified = 0;
    u->iProfile = 0;
    // A successful send hands the buffer over. After a failed one it is still ours and is
    // returned, and the answer is not counted.
    if (fsm_sendMsg(task, SIPTrans_Res, SPEC_SipTrLay, 0, buf))
        ++g_answered;
    else
        fsm_returnMsgBuf(task, buf);
    // The transactions answered before this one linger on their timers; moving the
    // manual clock past them here frees them however late a thread of the machine is
    // scheduled, so a stream never meets a full transaction table.
    while (sys_manualClockFireNext(sys_manualClockNow() + 40000)) {
    }
}

// The only state. The helpers below pass its row count as a literal 1, which must grow with the
// table.
const FsmStateRow kStates[] = {{0, "Answering", answer}};
void construct(FsmTask* task) {
    auto* p = new Priv;
    // The task's first signal is already handled by answer; there is no start-up state.
    p->state = answer;
    task->privData = p;
}
void destruct(FsmTask* task) { delete static_cast<Priv*>(task->privData); }
const char* stateName(int i) { return fsm_stateTableName(kStates, 1, i); }
int stateIndex(const char* n) { return fsm_stateTableIndex(kStates, 1, n); }
int stateCurrent(const void* p) { return fsm_stateTableCurrent(kStates, 1, p); }
void stateSet(void* p, int i) { fsm_stateTableSet(kStates, 1, p, i); }
const SPEC_DESC kUaDesc = {fsm_runStateJob, construct, destruct, stateName, stateIndex, stateCurrent, stateSet};

const int kProc0[] = {0};
const FsmInstCfg kOne = {1, kProc0, nullptr, 0, 0, 0};
const FsmInstCfg kThirty = {-1, nullptr, fsm_spreadEven, 0, 0, SIPTRANS_COUNT};
// The FSM_NO_ID row ends the list, so new species go before it. The benchmark's user agent takes
// the SPEC_SipUa place, which the configuration in ours names as the receiver.
const FsmSpecCfg kSpecies[] = {
    {FSM_ID(FSMMOD_SOCKHANDLER, 0), &sockhandler_specDesc, 1, &kOne},
    {SPEC_SipTrnsp, &SipTrnsp_specDesc, 1, &kOne},
    {SPEC_SipTrLay, &SipTrLay_specDesc, 1, &kOne},
    {SPEC_SipTrans, &SipTrans_specDesc, 1, &kThirty},
    {SPEC_SipUa, &kUaDesc, 1, &kOne},
    {FSM_NO_ID, nullptr, -1, nullptr},
};

// ---- processes and ports ------------------------------------------------------------------------

int freeUdpPort() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    // The port stays 0, so the kernel picks a free one and getsockname tells which. Any failure
    // leaves the result at -1.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    int port = -1;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    // Closed before returning, so that the server or SIPp can bind the port itself.
    if (fd >= 0) close(fd);
    return port;
}

// Serves as the sign that a server is up: binding the port fails once someone else holds it.
bool udpPortTaken(int port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    // Gives the port back at once if the probe got it, as the server still has to bind it.
    close(fd);
    return taken;
}

// Starts a program found through PATH, with both output streams in one file, and returns its
// process id or -1.
pid_t spawn(std::vector<std::string> args, const std::string& out) {
    std::vector<char*> argv;
    // These pointers lead into args, which is held by value and so lives until the program is
    // started.
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Opened after stdout, which has created and emptied the file, so neither O_CREAT nor a mode
    // is needed here.
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, out.c_str(), O_WRONLY | O_APPEND, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// User and system CPU of one process, in seconds.
double cpuOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself hold spaces or parentheses, so the
    // fields are counted from the last closing one.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    // Skips the parenthesis and the space, which makes the first word read field 3 of the line.
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    long utime = 0, stime = 0;
    // Fields 14 and 15 are user and system time in clock ticks. With 100 ticks a second, 250 ticks
    // make 2.5 s.
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::atol(f.c_str());
        if (i == 15) stime = std::atol(f.c_str());
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

pid_t parentOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    // A process that has ended in the meantime has no text to read and gets -1, which matches no
    // parent.
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    long ppid = -1;
    fields >> state >> ppid;
    return pid_t(ppid);
}

// A process and its children (kamailio's workers).
double cpuOfTree(pid_t root) {
    double total = cpuOf(root);
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
            // Names that are not numbers turn into 0 and are skipped.
            const pid_t pid = pid_t(atoi(e->d_name));
            // Only direct children are added, not their own children.
            if (pid > 0 && pid != root && parentOf(pid) == root) total += cpuOf(pid);
        }
        closedir(d);
    }
    return total;
}

double selfCpu() {
    rusage r{};
    // Covers all threads of this process but not its child processes, so SIPp's own CPU time stays
    // out of our figure.
    getrusage(RUSAGE_SELF, &r);
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// SIPp sends the stream to the port; its exit code (0: every OPTIONS answered 200).
int runSipp(int port, const std::string& log) {
    // SIPp stops after kCalls calls. The timeout of 120 s together with -timeout_error turns a
    // stream that hangs into a failing exit code.
    const pid_t pid = spawn({"sipp", "127.0.0.1:" + std::to_string(port), "-sf", SIPP_OPTIONS_SCENARIO, "-i",
                             "127.0.0.1", "-p", std::to_string(freeUdpPort()), "-t", "u1", "-m",
                             std::to_string(kCalls), "-r", std::to_string(kRate), "-nostdin", "-timeout", "120s",
                             "-timeout_error", "-trace_err", "-error_file", log + ".err"},
                            log);
    if (pid <= 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    // An end by signal gives -1, the same as a failed start.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Asks up to 500 times, 10 ms apart, so it gives up after about 5 s.
bool waitFor(bool (*cond)(int), int arg) {
    for (int i = 0; i < 500; ++i) {
        if (cond(arg)) return true;
        usleep(10000);
    }
    return false;
}

// ---- the two sides ------------------------------------------------------------------------------

double ours(const std::string& dir, int* sippCode) {
    const int port = freeUdpPort();
    // The clock and the species table are set before the runtime starts, since it is to start with
    // both.
    sys_useManualClock(true);
    fsmcfg_setSpeciesConfig(kSpecies);
    // Returning 0 leaves the exit code at main's -1, and either of them marks the round as failed.
    if (start_zul_icemodule() != 0) return 0;
    SipConfig cfg;
    // Fields not set below stay zero.
    memset(&cfg, 0, sizeof cfg);
    cfg.stackAddr = {int32_t(SPEC_SipStack), 0};
    cfg.uaAddr = {int32_t(SPEC_SipUa), 0};
    cfg.trLayAddr = {int32_t(SPEC_SipTrLay), 0};
    cfg.trnspAddr = {int32_t(SPEC_SipTrnsp), 0};
    cfg.sockHandlerAddr = {int32_t(FSM_ID(FSMMOD_SOCKHANDLER, 0)), 0};
    cfg.profile.inUse = 1;
    cfg.profile.ipVersion = SIP_IP_V4;
    cfg.profile.udpPortV4 = port;
    cfg.profile.eDefaultTransport = SIP_DT_UDP;
    GlobData* glob = sys_getGlobData();
    MsgBuf* buf = sys_getBuf(glob, FsmAddr{SPEC_SipUa, 0}, sizeof cfg);
    memcpy(fsm_msgData(buf), &cfg, sizeof cfg);
    // The request is only queued here and carried out by the layer's task, hence the wait for the
    // port before SIPp is started.
    sys_postMsg(glob, SIP_Int_Config_Req, SPEC_SipTrLay, 0, SPEC_SipUa, 0, buf);
    waitFor(udpPortTaken, port);

    // Taken after start-up, and the second reading before the stop, so only the stream is
    // measured.
    const double before = selfCpu();
    *sippCode = runSipp(port, dir + "/sipp-ours.log");
    const double used = selfCpu() - before;
    // Undoes the setup completely, so that each round starts a new runtime on a new port.
    stop_zul_icemodule();
    fsmcfg_setSpeciesConfig(nullptr);
    sys_useManualClock(false);
    return used;
}

double kamailio(const std::string& dir, int* sippCode) {
    const int port = freeUdpPort();
    const std::string cfg = dir + "/kam.cfg";
    // The temporary stream closes at the end of this statement, so the configuration is fully
    // written before kamailio reads it.
    std::ofstream(cfg) << "#!KAMAILIO\nchildren=1\nlog_stderror=yes\ndebug=1\nauto_aliases=no\n"
                          "mpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\nloadmodule \"sl.so\"\n"
                          "request_route {\n    sl_send_reply(\"200\", \"OK\");\n    exit;\n}\n";
    const pid_t pid = spawn({KAMAILIO_EXE, "-f", cfg, "-DD", "-E", "-Y", dir, "-P", dir + "/kam.pid", "-m", "32", "-M",
                             "8", "-l", "udp:127.0.0.1:" + std::to_string(port)},
                            dir + "/kam.log");
    if (pid <= 0 || !waitFor(udpPortTaken, port)) return 0;
    usleep(200000);  // its workers up
    // Read once the workers exist, so that their start-up cost is in the first reading and cancels
    // out.
    const double before = cpuOfTree(pid);
    *sippCode = runSipp(port, dir + "/sipp-kam.log");
    // Must be read before the kill, because the /proc entries disappear with the processes.
    const double used = cpuOfTree(pid) - before;
    kill(pid, SIGTERM);
    // Waits until the main process is gone, which also leaves no zombie behind.
    waitpid(pid, nullptr, 0);
    return used;
}

}  // namespace

int main() {
    // mkdtemp replaces the six X in place, so the array has to be writable.
    char tmpl[] = "/tmp/bench-sip-transport-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    std::vector<double> oursCpu, kamCpu;
    bool measured = true;
    for (int round = 0; round < kRounds && measured; ++round) {
        // Starting at -1, a side that never gets as far as running SIPp counts as failed.
        int oursCode = -1, kamCode = -1;
        const long answeredBefore = g_answered.load();
        const double o = ours(dir, &oursCode);
        const long answered = g_answered.load() - answeredBefore;
        const double k = kamailio(dir, &kamCode);
        std::printf("round %d: ours %.3f s CPU for %d OPTIONS (%ld answered by the user agent, SIPp exit %d); "
                    "kamailio %.3f s CPU (SIPp exit %d)\n",
                    round + 1, o, kCalls, answered, oursCode, k, kamCode);
        // One failed round ends the loop, and no medians are then reported.
        measured = oursCode == 0 && kamCode == 0 && o > 0 && k > 0;
        oursCpu.push_back(o);
        kamCpu.push_back(k);
    }
    // Takes a copy, so sorting leaves the rounds' order alone. It is called only after all rounds
    // succeeded, so the vector is not empty.
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    // Seconds per round become nanoseconds per request: 0.4 s over 8000 calls is 50000 ns. A
    // failed run passes 0 for both sides.
    tolqbench::printSummary("SIP transport, layer and transactions: CPU per answered OPTIONS (UDP, SIPp 2000/s)",
                            "kamailio sl_send_reply", measured ? median(oursCpu) / kCalls * 1e9 : 0,
                            measured ? median(kamCpu) / kCalls * 1e9 : 0, "ns", 3.0);
    if (measured) {
        const std::string rm = "rm -rf " + dir;
        if (system(rm.c_str()) != 0) std::perror("rm");
    } else {
        std::printf("SIPp's logs kept in %s\n", dir.c_str());
    }
    return measured ? 0 : 1;
}

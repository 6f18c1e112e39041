// A program that ends while the module works: ports held, an ICE check in
// flight, no destroy(). exit() runs the static destructors of the program and
// of the library while the loop thread still runs; the program must still end
// with its own exit status, whichever thread calls exit(). Each case runs in a
// child process of its own (a fresh module), and the parent reads its status.
// Fixed port range: a network namespace of its own.
#include "ostrel/ostrelconnectionmanager.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace {

using Manager = Ostrel::ConnectionManager;

constexpr int kLowPort = 31000, kHighPort = 31999;
constexpr int kFaultMs = 20000;  // bounds a wait that a fault would make endless
constexpr unsigned kHangSeconds = 60;  // a child that hangs in exit dies of SIGALRM

// A UDP socket on loopback that receives the checks and never answers.
struct SilentPeer {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int port = 0;
  SilentPeer() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  bool received() const {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, kFaultMs) == 1;
  }
};

// Calls exit() from the loop thread: the notification of its allocation.
class ExitingListener : public Quenby::ConnectionListener {
 public:
  void on_ports_allocated(int, int, int, const std::string&, const std::string&, const std::string&, bool) override {
    std::exit(0);
  }
  void on_data_received(int, const void*, unsigned) override {}
  void on_port_freed(int, int, int, bool) override {}
};

// ForkedChild: a child of the program exits (as a failed exec would), then the
// program with its status.
enum class ExitFrom { MainThread, OtherThread, LoopThread, ForkedChild };

struct ExitCase {
  const char* name;
  int users;  // create() calls, none balanced by destroy()
  ExitFrom from;
};

void noConclusion(void*, int) {}

bool g_inForkedChild = false;

}  // namespace

// LeakSanitizer's hook: in a child forked from a threaded process it cannot
// scan the threads the child lacks, and would take what they hold for leaks.
extern "C" int __lsan_is_turned_off() { return g_inForkedChild ? 1 : 0; }

namespace {

// Runs in the child: a check in flight toward the silent peer, then exit.
// Returns only when the set-up fails.
void checkThenExit(const ExitCase& c) {
  alarm(kHangSeconds);
  // Held as a program would hold it for its whole run: exit lets go of it.
  static Lurcan::RefPtr<Manager> manager;
  for (int u = 0; u < c.users; ++u) manager = Manager::create();
  manager->set_local_ip("127.0.0.1");
  manager->configure("127.0.0.1", "", "", "", false);

  auto listener = Quenby::RecordingListener::create();
  const int allocation = manager->next_allocation_id();
  manager->allocate_ports(allocation, 2, kLowPort, kHighPort, listener);
  if (!listener->wait_for(2, kFaultMs)) return;
  const auto ports = listener->events();
  if (ports[0].port <= 0 || ports[1].port <= 0) return;

  const int ice = manager->ice_AllocateInstance(nullptr, noConclusion);
  if (ice < 0) return;
  const std::string local = "127.0.0.1:";
  if (!manager->ice_AddLocalMedialineAttributes(ice, 0, true, local + std::to_string(ports[0].port), "", "", 1,
                                                false) ||
      !manager->ice_AddLocalMedialineAttributes(ice, 0, false, local + std::to_string(ports[1].port), "", "", 1,
                                                false) ||
      !manager->ice_AddingLocalMedialinesCompleted(ice))
    return;
  SilentPeer rtp, rtcp;
  if (rtp.port == 0 || rtcp.port == 0) return;
  if (manager->ice_SetRemoteMedialineUfragAndPassword(ice, local + std::to_string(rtp.port), "a=ice-ufrag:qTr4",
                                                      "a=ice-pwd:Zk3dV9aLw2mYpQ7sHn0fXcB1") < 0 ||
      !manager->ice_AddRemoteMedialineAttributeLine(
          ice, 0, "a=candidate:1 1 UDP 2130706431 127.0.0.1 " + std::to_string(rtp.port) + " typ host") ||
      !manager->ice_AddRemoteMedialineAttributeLine(
          ice, 0, "a=candidate:1 2 UDP 2130706430 127.0.0.1 " + std::to_string(rtcp.port) + " typ host") ||
      !manager->ice_AddingRemoteMedialinesCompleted(ice))
    return;
  if (!rtp.received()) return;  // the check is on its way and will not be answered

  switch (c.from) {
    case ExitFrom::MainThread:
      std::exit(0);
    case ExitFrom::OtherThread: {
      std::thread([] { std::exit(0); }).detach();
      pause();
      return;
    }
    case ExitFrom::LoopThread: {
      Lurcan::RefPtr<Quenby::ConnectionListener> exiting(new ExitingListener);
      manager->allocate_ports(manager->next_allocation_id(), 1, kLowPort, kHighPort, exiting);
      pause();
      return;
    }
    case ExitFrom::ForkedChild: {
      const pid_t child = fork();
      if (child == 0) {
        g_inForkedChild = true;
        alarm(kHangSeconds);
        std::exit(0);
      }
      int status = 0;
      if (child < 0 || waitpid(child, &status, 0) != child) return;
      std::exit(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 4);
    }
  }
}

class OstrelExit : public ::testing::TestWithParam<ExitCase> {};

}  // namespace

TEST_P(OstrelExit, EndsWithItsOwnStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The set-up's failure exits 3, a forked child's failure 4, a hang dies of
  // SIGALRM, a crash of its signal.
  EXPECT_EXIT(
      {
        checkThenExit(GetParam());
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(WithACheckInFlight, OstrelExit,
                         ::testing::Values(ExitCase{"MainThread", 1, ExitFrom::MainThread},
                                           ExitCase{"MainThreadTwoUsers", 2, ExitFrom::MainThread},
                                           ExitCase{"OtherThread", 1, ExitFrom::OtherThread},
                                           ExitCase{"LoopThread", 1, ExitFrom::LoopThread},
                                           ExitCase{"ForkedChild", 1, ExitFrom::ForkedChild}),
                         [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

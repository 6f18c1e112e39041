#include "OstrelResourceCheck.h"
#include "ostrel/ostrelconnectionmanager.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <fstream>
#include <string>

namespace {

int countLoopThreads() {
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    n += name == "fsm-in-a-box";
  }
  closedir(dir);
  return n;
}

// A joined thread can linger in /proc for a moment, and a new one names itself
// shortly after it starts: wait a little for the expected count.
int loopThreads(int expected) {
  int n = countLoopThreads();
  for (int i = 0; i < 300 && n != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = countLoopThreads();
  }
  return n;
}

using Manager = Ostrel::ConnectionManager;
using ManagerPtr = Lurcan::RefPtr<Manager>;

// Each test creates and destroys the instance itself; the check follows.
class OstrelConnectionManager : public ::testing::Test {
 protected:
  void SetUp() override { resources_.begin(); }
  void TearDown() override { resources_.end(); }
  ostreltest::ResourceCheck resources_;
};

}  // namespace

TEST_F(OstrelConnectionManager, CreateCreateDestroyDestroy) {
  ASSERT_EQ(loopThreads(0), 0);
  ManagerPtr first = Manager::create();
  ASSERT_FALSE(first.is_null());
  EXPECT_EQ(loopThreads(1), 1);
  ManagerPtr second = Manager::create();
  EXPECT_TRUE(first == second);  // one process-wide instance
  EXPECT_EQ(loopThreads(1), 1);

  Manager::destroy();
  EXPECT_EQ(loopThreads(1), 1) << "one user is left";
  Manager::destroy();
  EXPECT_EQ(loopThreads(0), 0) << "the last destroy stops the module";

  // The caller's references still hold the object; dropping them stops nothing more.
  EXPECT_FALSE(first.is_null());
  first.reset();
  second.reset();
  EXPECT_EQ(loopThreads(0), 0);
}

TEST_F(OstrelConnectionManager, CreateAfterTheLastDestroyStartsAgain) {
  ManagerPtr old = Manager::create();
  Manager::destroy();
  ASSERT_EQ(loopThreads(0), 0);

  ManagerPtr fresh = Manager::create();
  EXPECT_FALSE(fresh == old);
  EXPECT_EQ(loopThreads(1), 1);
  // The old instance dies while the new one runs: the module must stay up.
  old.reset();
  EXPECT_EQ(loopThreads(1), 1);
  Manager::destroy();
  EXPECT_EQ(loopThreads(0), 0);
}

TEST_F(OstrelConnectionManager, HandleAndReferences) {
  ManagerPtr manager = Manager::create();
  EXPECT_EQ(manager.get_refcount(), 2);  // the global instance and ours
  QuenbyConnectionManager* handle = manager.c_handle();
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(G_TYPE_CHECK_INSTANCE_TYPE(handle, quenby_connection_manager_get_type()));

  ManagerPtr again = ManagerPtr::from_handle(handle);
  EXPECT_TRUE(again == manager);
  EXPECT_EQ(manager.get_refcount(), 3);
  auto asEngine = Lurcan::RefPtr<Quenby::ConnectionManager>::from_handle(handle);
  EXPECT_EQ(asEngine.operator->(), static_cast<Quenby::ConnectionManager*>(manager.operator->()));

  // Allocation ids count from 1000 while the connection handler runs.
  const int first = manager->next_allocation_id();
  EXPECT_GE(first, 1000);
  EXPECT_EQ(manager->next_allocation_id(), first + 1);
  Manager::destroy();
}

TEST(OstrelConnectionManagerDeathTest, DestroyWithoutCreateIsAProgrammingError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Manager::destroy(), "global_instance_use_count > 0");
}

namespace {
void neverCalled(void*, unsigned short) { ADD_FAILURE() << "a refused bandwidth test reported"; }
}  // namespace

TEST_F(OstrelConnectionManager, BandwidthTestAndTurnNeedTheirSettings) {
  ManagerPtr manager = Manager::create();
  int user = 0;
  // No local IP: TURN cannot be configured and nothing is measured.
  EXPECT_FALSE(manager->configure_turn("u", "p", "127.0.0.1", 20000, 20010, Ostrel::TURN_TRANSPORT_UDP));
  EXPECT_FALSE(manager->testbandwidth(&user, 4, 600, 20000, 20010, neverCalled));
  // A local IP but no TURN server.
  manager->configure("127.0.0.1", "", "u", "p", true);
  EXPECT_FALSE(manager->testbandwidth(&user, 4, 600, 20000, 20010, neverCalled));
  std::vector<Ostrel::TURNServer> servers;
  EXPECT_EQ(manager->get_turn_servers(servers), -1);
  Manager::destroy();
}

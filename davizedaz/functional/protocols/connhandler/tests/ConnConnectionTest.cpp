// A connection of its own through the running handler: a stream client to a
// listener of the test, its one-port allocation answered through the
// callback, bytes both ways, and the close reported as the port freed.
#include "FsmResourceCheck.h"
#include "cfg/applstrt.h"
#include "connhandler/connhandler.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace {

// Guards the results below: the callbacks change them under this lock and then notify, so a
// waiting predicate cannot miss a change.
std::mutex g_lock;
std::condition_variable g_cond;
// Zero means no answer yet. An empty list is stored as -1, which ends the wait at once and lets
// the comparison with 7000 fail, instead of running into the timeout.
int g_allocatedConn = 0;
std::string g_data;
bool g_freed = false;
int g_cleared = 0;

void allocated(void*, ConnList* list) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_allocatedConn = list->first ? list->first->connId : -1;
  g_cond.notify_all();
}
void received(void*, int connId, const uint8_t* bytes, int length) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (connId == 7000) g_data.append(reinterpret_cast<const char*>(bytes), size_t(length));
  g_cond.notify_all();
}
void cleared(void*, int connId) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (connId == 7000) ++g_cleared;
  g_cond.notify_all();
}
// The flag is overwritten on each call, so it holds only if the latest report named 7000 for both
// ids and was marked last.
void freed(void*, int allocationId, int connId, bool last) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_freed = allocationId == 7000 && connId == 7000 && last;
  g_cond.notify_all();
}

// The predicate runs with g_lock held, so it must not take the lock itself. After 30 seconds the
// result is whatever it returns then.
template <typename F>
bool waitFor(F done) {
  std::unique_lock<std::mutex> lock(g_lock);
  return g_cond.wait_for(lock, std::chrono::seconds(30), done);
}

TEST(ConnConnection, StreamClientBothWaysAndClosed) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t len = sizeof a;
  // The bind left the port at 0, so the system picked a free one; this reads it back for the
  // connection request.
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);

  ASSERT_EQ(start_zul_icemodule(), 0);
  fsmtest::ResourceCheck resources;
  resources.begin();
  const ConnCallbacks cb{allocated, received, cleared, freed};
  ASSERT_TRUE(connhandler_connection_req(7000, 0, "127.0.0.1", ntohs(a.sin_port), false, nullptr, &cb));
  const int peer = accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(waitFor([] { return g_allocatedConn != 0; }));
  EXPECT_EQ(g_allocatedConn, 7000);

  const uint8_t hello[] = "hello";
  ASSERT_TRUE(connhandler_send_tcp_packet(7000, hello, 5));
  // Zero-filled and longer than the five bytes expected, so the text stays terminated for the
  // string comparison.
  char in[16] = {};
  pollfd p{peer, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 30000), 1);
  EXPECT_EQ(recv(peer, in, sizeof in, 0), 5);
  EXPECT_STREQ(in, "hello");

  ASSERT_EQ(send(peer, "world", 5, 0), 5);
  // A stream may split the text: "wor" and then "ld" are appended to five bytes before the
  // comparison runs.
  ASSERT_TRUE(waitFor([] { return g_data.size() >= 5; }));
  EXPECT_EQ(g_data, "world");

  // Clearing the data callback tells its owner once; freeing then does not.
  ASSERT_TRUE(connhandler_clear_data_cb(7000));
  ASSERT_TRUE(waitFor([] { return g_cleared == 1; }));
  ASSERT_TRUE(connhandler_connection_free(7000, nullptr));
  ASSERT_TRUE(waitFor([] { return g_freed; }));
  EXPECT_EQ(g_cleared, 1);
  close(peer);
  close(listener);
  resources.end();
  stop_zul_icemodule();
}

}  // namespace

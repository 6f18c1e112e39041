// The end-of-test check of every state-machine test: armed timers and
// outstanding message buffers are back where they were when the test began,
// so a leak fails the test that made it.
#pragma once

#include "fsm/fsm.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace fsmtest {

// GLib hands a source's data to the loop thread under locks of its own that
// ThreadSanitizer cannot see. Passing through this lock after the data is made
// and before the source is attached, and again first thing in its callback,
// makes the hand-over visible.
inline void loopHandoff() {
  static std::mutex handoff;
  std::lock_guard<std::mutex> guard(handoff);
}

// Returns once the loop thread has handled everything that was ready: an idle
// of the lowest priority runs only then. True at once when no runtime runs.
inline bool settleLoop(int milliseconds = 20000) {
  GlobData* glob = sys_getGlobData();
  if (!glob || !glob->mainCtx) return true;
  struct Done {
    std::mutex lock;
    std::condition_variable cond;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  GSource* idle = g_idle_source_new();
  g_source_set_priority(idle, G_PRIORITY_LOW);
  g_source_set_callback(
      idle,
      [](gpointer data) -> gboolean {
        loopHandoff();
        auto* d = static_cast<std::shared_ptr<Done>*>(data);
        std::lock_guard<std::mutex> guard((*d)->lock);
        (*d)->done = true;
        (*d)->cond.notify_all();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Done>(done), [](gpointer data) { delete static_cast<std::shared_ptr<Done>*>(data); });
  loopHandoff();
  g_source_attach(idle, glob->mainCtx);
  g_source_unref(idle);
  std::unique_lock<std::mutex> guard(done->lock);
  return done->cond.wait_for(guard, std::chrono::milliseconds(milliseconds), [&] { return done->done; });
}

class ResourceCheck {
 public:
  // At the start of a test, with the runtime as the test finds it.
  void begin() {
    settleLoop();
    timers_ = sys_armedTimerCount();
    buffers_ = sys_outstandingBufCount();
  }
  // At its end, once the test's own clean-up is done.
  // Teardown can still be under way on the loop thread (a socket's close
  // answered a moment later), so the counts are given time to come back; a
  // leak never does, and the bound only ends the wait.
  void end() {
    EXPECT_TRUE(settleLoop()) << "the loop thread did not settle";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((sys_armedTimerCount() != timers_ || sys_outstandingBufCount() != buffers_) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      settleLoop();
    }
    EXPECT_EQ(sys_armedTimerCount(), timers_) << "timers left armed";
    EXPECT_EQ(sys_outstandingBufCount(), buffers_) << "message buffers left outstanding";
  }

 private:
  long timers_ = 0;
  long buffers_ = 0;
};

}  // namespace fsmtest

// A runtime with the test species and a SOCKHANDLER instance; connhandler 0
// (and the ice_fsm instances) act as clients of its socket library.
#pragma once

#include "FsmResourceCheck.h"
#include "FsmTestSupport.h"
#include "sockhandler/socklib.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace socktest {

using fsmtest::post;
using fsmtest::syncLoop;

constexpr FsmAddr kLib{FSM_ID(FSMMOD_SOCKHANDLER, 0), 0};
constexpr FsmAddr kConn{SPEC_connhandler, 0};

struct Received {
  FsmAddr self;
  FsmAddr sender;
  uint32_t signal;
  std::vector<uint8_t> payload;
  template <class T>
  const T& as() const {
    return *reinterpret_cast<const T*>(payload.data());
  }
  // The data of a NET_Recv_Ind.
  std::string data() const {
    const NET_RECV_IND& r = as<NET_RECV_IND>();
    return std::string(reinterpret_cast<const char*>(payload.data()) + r.params.offset, r.params.length);
  }
};

class SocklibTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Runs fn inside connhandler 0's handler (on the loop thread).
  void run(std::function<void(FsmTask*)> fn);
  // Waits (up to seconds) until count messages of signal have arrived.
  bool waitFor(uint32_t signal, size_t count, int seconds = 10);
  std::vector<Received> received(uint32_t signal);
  size_t count(uint32_t signal) { return received(signal).size(); }
  SocklibCtx* lib();

  // Calls fn for each NET_ message a client receives, after it is recorded. The hook
  // is read on the loop thread, so it is set there too (returns once it is).
  void setOnNet(std::function<void(FsmTask*)> fn);

  fsmtest::ResourceCheck resources_;

 private:
  static std::function<void(FsmTask*)> onNet;
};

NetAddr addr(const char* text, int proto);
std::string netText(const NetAddr& a);

}  // namespace socktest

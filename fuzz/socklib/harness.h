// A running runtime with a SOCKHANDLER instance and a small client species,
// shared by the socket-library fuzz targets. The client checks every
// indication it receives and reports the end of each input's exchange.
#pragma once

#include "sockhandler/socklib.h"

#include <cstdint>
#include <functional>

namespace fuzzsock {

constexpr FsmAddr kLib{FSM_ID(FSMMOD_SOCKHANDLER, 0), 0};

// Starts the runtime once per process.
void start();
// Runs fn in the client's handler and waits for it.
void run(std::function<void(FsmTask*)> fn);
// Called with each NET_ message the client receives (loop thread).
extern std::function<void(FsmTask*)> onNet;
// Marks the exchange done (loop thread) / waits for it (fuzz thread).
void done();
bool waitDone(int milliseconds);
void resetDone();

}  // namespace fuzzsock

// Keeps the display awake while calls exist: a worker resets the display idle
// timer once a second until told to stop.
#pragma once

#include <atomic>

#include "zvf/Thread.h"

namespace tolq {
namespace qzc {

class IdleStateManager : public zvf::Runnable {
public:
    IdleStateManager();
    // Stops and joins a running worker, so it never runs on a freed object.
    ~IdleStateManager() override;

    // Starts the worker; a second call while it runs does nothing.
    void disableIdleState();
    // Stops the worker and waits for it (at most about a second); the join result,
    // or 0 when nothing was to be done.
    int enableIdleState();
    void run() override;

    bool isKeepingAwake() const { return keepAwake_.load(); }

private:
    zvf::Thread worker_;
    std::atomic<bool> keepAwake_;
};

}  // namespace qzc
}  // namespace tolq

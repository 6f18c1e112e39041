#include "broker/IdleStateManager.h"

#include "cantlow/ZvfLogger.h"
#include "win32/KeepAwake.h"

namespace tolq {
namespace qzc {

namespace {
ZvfLogger* logger = ZvfLogger_getLogger("zvf.qzc.renderer");
}

IdleStateManager::IdleStateManager() : worker_("IdleStateThread"), keepAwake_(false) {}

IdleStateManager::~IdleStateManager() {
    if (keepAwake_.exchange(false)) worker_.join();
}

void IdleStateManager::disableIdleState() {
    bool expected = false;
    if (!keepAwake_.compare_exchange_strong(expected, true)) return;
    ZVF_LOG(logger, ZVF_LOG_DEBUG, "Idle State is now Disabled");
    worker_.start(this);
}

int IdleStateManager::enableIdleState() {
    if (!keepAwake_.exchange(false)) return 0;
    ZVF_LOG(logger, ZVF_LOG_DEBUG, "Idle State is now Enabled");
    return worker_.join();
}

void IdleStateManager::run() {
    while (keepAwake_.load()) {
        ZVF_LOG(logger, ZVF_LOG_TRACE, "Resetting idle state timer");
        win32::SetThreadExecutionState(win32::ES_DISPLAY_REQUIRED);
        zvf::Thread::sleep(1000);
    }
}

}  // namespace qzc
}  // namespace tolq

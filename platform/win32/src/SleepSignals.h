// Private to the window layer: the listener that turns the machine's sleep and
// wake news into power broadcasts.
#pragma once

namespace win32 {
namespace detail {

// Starts listening once per process; later calls return at once.
void startSleepSignals();

}  // namespace detail
}  // namespace win32

// The runtime's counts for the library's own tests: the runtime is hidden in
// the library, so a test that drives the exported class reads them here. The
// media engine has no use for them.
#pragma once

namespace Ostrel {
namespace TestSupport {

// Timers started and not yet fired or stopped, process-wide.
long armedTimerCount();
// Message buffers allocated and not yet freed, process-wide.
long outstandingBufCount();

}  // namespace TestSupport
}  // namespace Ostrel

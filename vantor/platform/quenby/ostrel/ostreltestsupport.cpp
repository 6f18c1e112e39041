/*
 * Forwards both counts unchanged from the runtime, keeping fsm.h out of the header.
 */
#include "ostreltestsupport.h"

#include "fsm/fsm.h"

namespace Ostrel {
namespace TestSupport {

long armedTimerCount() { return sys_armedTimerCount(); }

long outstandingBufCount() { return sys_outstandingBufCount(); }

}  // namespace TestSupport
}  // namespace Ostrel

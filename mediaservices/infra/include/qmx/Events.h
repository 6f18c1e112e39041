// Event values of the local media services service and their names.
#pragma once

#include "qmx/qmx_events.h"

namespace qmx {
const char* strevent(qmx_event value);
}

// Width and height of a video resolution: the call-control library's value type.
#pragma once

#include "morrow/Types.h"

namespace tolq {
namespace utilities {

using Resolution = mrw::Resolution;

}  // namespace utilities
}  // namespace tolq

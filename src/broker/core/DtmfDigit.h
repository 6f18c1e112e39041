// Keypad characters to the digit codes the call-control library takes.
#pragma once

namespace tolq {
namespace qzc {

// offset: the keypad character's code minus that of '#' (0 to 33; callers check
// the range). Characters that are no keypad digit give '+'.
int toDtmfDigit(int offset);

}  // namespace qzc
}  // namespace tolq

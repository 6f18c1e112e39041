// Width and height of a video resolution. Stands for the call-control library's
// value type until that library is part of the build; this header then becomes
// an alias of it.
#pragma once

namespace tolq {
namespace utilities {

struct Resolution {
    Resolution() = default;
    Resolution(unsigned w, unsigned h) : width(w), height(h) {}
    unsigned width = 0;
    unsigned height = 0;
};

}  // namespace utilities
}  // namespace tolq

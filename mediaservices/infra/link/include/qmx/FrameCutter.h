// Cuts a byte buffer into frames: a 24-bit big-endian body length, then the body.
#pragma once

#include <cstdint>

namespace qmx {

static const uint32_t maxFrameBody = 0xFFFFFF;
static const uint32_t maxReadPass = 3 + maxFrameBody;

// Hands every complete body to deliver(body, length) in stream order and
// returns the count of bytes consumed; an incomplete frame stays unconsumed.
template <typename Deliver>
uint32_t cutFrames(const unsigned char* buffer, uint32_t fill, Deliver&& deliver) {
    uint32_t p = 0;
    while (fill - p >= 3) {
        const uint32_t length = (uint32_t(buffer[p]) << 16) | (uint32_t(buffer[p + 1]) << 8) | buffer[p + 2];
        if (uint64_t(p) + 3 + length > fill) break;
        deliver(buffer + p + 3, length);
        p += 3 + length;
    }
    return p;
}

// As cutFrames, but stops before the first body take(body, length) refuses;
// returns the count of bytes consumed.
template <typename Take>
uint32_t cutFramesWhile(const unsigned char* buffer, uint32_t fill, Take&& take) {
    uint32_t p = 0;
    while (fill - p >= 3) {
        const uint32_t length = (uint32_t(buffer[p]) << 16) | (uint32_t(buffer[p + 1]) << 8) | buffer[p + 2];
        if (uint64_t(p) + 3 + length > fill || !take(buffer + p + 3, length)) break;
        p += 3 + length;
    }
    return p;
}

// True when the buffer opens with a complete frame.
inline bool holdsFrame(const unsigned char* buffer, uint32_t fill) {
    if (fill < 3) return false;
    const uint32_t length = (uint32_t(buffer[0]) << 16) | (uint32_t(buffer[1]) << 8) | buffer[2];
    return uint64_t(3) + length <= fill;
}

}  // namespace qmx

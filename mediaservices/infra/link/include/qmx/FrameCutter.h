// Cuts a byte buffer into frames: a 24-bit big-endian body length, then the body.
#pragma once

#include <cstdint>

namespace qmx {

static const uint32_t maxFrameBody = 0xFFFFFF;
static const uint32_t maxReadPass = 3 + maxFrameBody;

// The body length a frame's 3-byte prefix gives.
inline uint32_t frameBodyLength(const unsigned char* prefix) {
    return (uint32_t(prefix[0]) << 16) | (uint32_t(prefix[1]) << 8) | prefix[2];
}

// Hands complete bodies to take(body, length) in stream order and stops before
// the first one it refuses, or at an incomplete frame, which stays unconsumed;
// returns the count of bytes consumed.
template <typename Take>
uint32_t cutFramesWhile(const unsigned char* buffer, uint32_t fill, Take&& take) {
    uint32_t p = 0;
    while (fill - p >= 3) {
        const uint32_t length = frameBodyLength(buffer + p);
        if (uint64_t(p) + 3 + length > fill || !take(buffer + p + 3, length)) break;
        p += 3 + length;
    }
    return p;
}

// Hands every complete body to deliver(body, length); as cutFramesWhile otherwise.
template <typename Deliver>
uint32_t cutFrames(const unsigned char* buffer, uint32_t fill, Deliver&& deliver) {
    return cutFramesWhile(buffer, fill, [&deliver](const unsigned char* body, uint32_t length) {
        deliver(body, length);
        return true;
    });
}

// True when the buffer opens with a complete frame.
inline bool holdsFrame(const unsigned char* buffer, uint32_t fill) {
    return fill >= 3 && uint64_t(3) + frameBodyLength(buffer) <= fill;
}

}  // namespace qmx

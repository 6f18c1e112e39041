// Input: one byte of split seed, then the stream. The stream is fed in pieces
// chosen by the seed, as the transport's receive buffer does; the bodies must
// be the same as when the whole stream is cut at once, each delivered once.
// The cutter that stops at a refused body (what a waiting caller takes of the
// stream) consumes exactly the frames before it.
#include "qmx/FrameCutter.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> cutWhole(const uint8_t* d, uint32_t n, uint32_t& used) {
    std::vector<std::string> out;
    used = qmx::cutFrames(d, n, [&](const unsigned char* b, uint32_t len) { out.emplace_back(reinterpret_cast<const char*>(b), len); });
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    uint32_t seed = data[0];
    const uint8_t* stream = data + 1;
    const uint32_t n = static_cast<uint32_t>(size - 1);

    uint32_t wholeUsed = 0;
    const std::vector<std::string> whole = cutWhole(stream, n, wholeUsed);

    std::vector<std::string> pieces;
    std::vector<unsigned char> buffer;
    uint32_t pos = 0;
    while (pos < n) {
        seed = seed * 1103515245u + 12345u;
        uint32_t step = 1 + (seed >> 16) % 7;
        if (step > n - pos) step = n - pos;
        buffer.insert(buffer.end(), stream + pos, stream + pos + step);
        pos += step;
        const uint32_t used = qmx::cutFrames(buffer.data(), static_cast<uint32_t>(buffer.size()),
                                             [&](const unsigned char* b, uint32_t len) {
                                                 pieces.emplace_back(reinterpret_cast<const char*>(b), len);
                                             });
        if (used > buffer.size()) std::abort();
        buffer.erase(buffer.begin(), buffer.begin() + used);
    }
    if (pieces != whole) std::abort();
    // Stop before the body numbered by the seed (none when it is past the end).
    const size_t stopAt = whole.empty() ? 0 : seed % (whole.size() + 1);
    size_t taken = 0;
    const uint32_t partUsed = qmx::cutFramesWhile(stream, n, [&](const unsigned char* b, uint32_t len) {
        if (taken == stopAt) return false;
        if (whole[taken] != std::string(reinterpret_cast<const char*>(b), len)) std::abort();
        ++taken;
        return true;
    });
    uint64_t expected = 0;
    for (size_t i = 0; i < taken; ++i) expected += 3 + whole[i].size();
    if (partUsed != expected || taken != std::min(stopAt, whole.size())) std::abort();
    if (qmx::holdsFrame(stream + partUsed, n - partUsed) != (taken < whole.size())) std::abort();
    if (buffer.size() != n - wholeUsed) std::abort();
    // What stays behind is an incomplete frame: fewer than 3 bytes or a longer body.
    if (buffer.size() >= 3) {
        const uint32_t l = (uint32_t(buffer[0]) << 16) | (uint32_t(buffer[1]) << 8) | buffer[2];
        if (3 + uint64_t(l) <= buffer.size()) std::abort();
    }
    return 0;
}

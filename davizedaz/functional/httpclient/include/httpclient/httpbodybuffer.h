// A response body collected for one session: grows as pieces arrive, never
// beyond its cap, whatever length the server announced.
#pragma once

#include <cstddef>
#include <cstdint>

struct HttpBodyBuffer {
    char* data;  // NUL-terminated, null until the first bytes
    size_t length;
    size_t capacity;
    size_t cap;  // most body bytes accepted
};

void HttpBodyBuffer_init(HttpBodyBuffer* b, size_t cap);
void HttpBodyBuffer_free(HttpBodyBuffer* b);
// The expected total (0 when unknown) only reserves room, up to the cap.
// Returns the new length, or -1 when the bytes would pass the cap (nothing is
// appended then).
int64_t HttpBodyBuffer_append(HttpBodyBuffer* b, const char* bytes, size_t length, size_t expectedTotal);

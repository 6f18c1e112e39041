/*
 * Hands out pieces of one caller-owned buffer from front to back, without freeing or moving them.
 * Tagged blocks sit at the front and NUL-terminated strings follow: reserved marks the end of the
 * blocks and used the end of everything. The two are equal until a string is added, after which no
 * further block is accepted. A request that does not fit leaves the contents alone, sets an
 * overflow flag that lasts until the next init, and returns null or false.
 */
#include "strpool.h"

#include <cassert>
#include <cstdio>
#include <cstring>

namespace {

// A four-byte head plus the data rounded up to a multiple of four: length 5 takes 4 + 8 = 12
// bytes, length 0 takes 4.
inline uint32_t blockLength(uint16_t dataLength) { return 4u + ((uint32_t(dataLength) + 3u) & ~3u); }

char* addBytes(StrPool* pool, const char* text, uint32_t length)
{
    // The 64-bit sum keeps the largest length from wrapping to 0 once the NUL is added and so
    // passing the check.
    if (uint64_t(length) + 1 > uint64_t(pool->size - pool->used)) {
        pool->overflow = true;
        return nullptr;
    }
    char* dst = pool->buffer + pool->used;
    memcpy(dst, text, length);
    dst[length] = '\0';
    pool->used += length + 1;
    return dst;
}

} // namespace

void StrPool_init(StrPool* pool, char* buffer, uint32_t size)
{
    assert(pool);
    pool->buffer = buffer;
    pool->size = buffer ? size : 0;
    pool->used = 0;
    pool->reserved = 0;
    pool->overflow = false;
}

char* StrPool_addString(StrPool* pool, const char* text)
{
    assert(pool);
    if (!text) return nullptr;
    return addBytes(pool, text, uint32_t(strlen(text)));
}

char* StrPool_addStringN(StrPool* pool, const char* text, uint32_t length)
{
    assert(pool);
    if (!text) return nullptr;
    // Decoders keep many short texts: a plain scan costs less than the call.
    uint32_t n = 0;
    while (n < length && text[n] != '\0') ++n;
    return addBytes(pool, text, n);
}

char* StrPool_vprintf(StrPool* pool, const char* format, va_list ap)
{
    assert(pool && format);
    uint32_t room = pool->size - pool->used;
    va_list measure;
    // The arguments are read twice, first to measure and then to write, and a va_list cannot be
    // reused after vsnprintf has consumed it.
    va_copy(measure, ap);
    int n = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (n < 0 || uint64_t(n) + 1 > room) {
        pool->overflow = true;
        return nullptr;
    }
    char* dst = pool->buffer + pool->used;
    vsnprintf(dst, room, format, ap);
    pool->used += uint32_t(n) + 1;
    return dst;
}

char* StrPool_printf(StrPool* pool, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    char* r = StrPool_vprintf(pool, format, ap);
    va_end(ap);
    return r;
}

bool StrPool_addTagged(StrPool* pool, uint16_t tag, uint16_t length)
{
    assert(pool);
    if (pool->used != pool->reserved) return false;  // strings present: blocks come first
    uint32_t block = blockLength(length);
    if (pool->size - pool->used < block) {
        pool->overflow = true;
        return false;
    }
    char* head = pool->buffer + pool->reserved;
    // memcpy is used for the head because the buffer need not be aligned for 16-bit access.
    memcpy(head, &tag, 2);
    memcpy(head + 2, &length, 2);
    // Only the head has been written; the data area keeps its old bytes and is reached through
    // StrPool_findTagged.
    pool->reserved += block;
    pool->used += block;
    return true;
}

void* StrPool_findTagged(const StrPool* pool, uint16_t tag, uint16_t* length)
{
    assert(pool);
    uint32_t off = 0;
    while (off + 4 <= pool->reserved) {
        uint16_t t, l;
        memcpy(&t, pool->buffer + off, 2);
        memcpy(&l, pool->buffer + off + 2, 2);
        // The first block with the tag wins; a later duplicate is not reached.
        if (t == tag) {
            if (length) *length = l;
            return pool->buffer + off + 4;
        }
        off += blockLength(l);
    }
    // A block of length 0 also reports 0, so only the null pointer tells that the tag is absent.
    if (length) *length = 0;
    return nullptr;
}

void* StrPool_findTaggedRecord(const StrPool* pool, uint16_t tag, uint16_t* length)
{
    return StrPool_findTagged(pool, tag, length);
}

bool StrPool_overflowed(const StrPool* pool)
{
    assert(pool);
    return pool->overflow;
}

void StrPool_dump(const StrPool* pool)
{
    assert(pool);
    printf("Pool strings - dump start. Reserved: %d, Used: %d, Size: %d\n", int(pool->reserved), int(pool->used),
           int(pool->size));
    uint32_t off = pool->reserved;
    while (off < pool->used) {
        const char* s = pool->buffer + off;
        printf("(%d): %s\n", int(off - pool->reserved), s);
        off += uint32_t(strnlen(s, pool->used - off)) + 1;
    }
    printf("Pool strings - dump end. Reserved: %d, Used: %d, Size: %d\n", int(pool->reserved), int(pool->used),
           int(pool->size));
}

/*
 * Appends text, bytes and numbers to a caller-owned buffer of fixed size. Calls go through
 * function pointers set by StrBuf_init, so init has to come first. When space runs out the put
 * functions return 0 and the overflow count grows, after which StrBuf_length reports 0 until the
 * next init. A caller can therefore write everything and check once at the end.
 */
#include "strbuf.h"

#include <cassert>
#include <cstdio>
#include <cstring>

namespace {

void countOverflow(StrBuf* sb, uint32_t lost)
{
    // The extra one keeps overflow nonzero even when lost is 0, as for an empty string put into a
    // full buffer. With size 4, "abcdef" is cut to "abc" and overflow becomes 1 + 3 = 4.
    if (sb->overflow == 0) sb->overflow = 1;
    sb->overflow += lost;
}

// Includes the byte for the NUL, so n characters fit only if this is at least n + 1.
uint32_t room(const StrBuf* sb) { return sb->buffer && sb->size > sb->length ? sb->size - sb->length : 0; }

uint32_t putStringImpl(StrBuf* sb, const char* text)
{
    if (!text) return 0;
    size_t len = strlen(text);
    uint32_t free = room(sb);
    if (len + 1 <= free) {
        memcpy(sb->buffer + sb->length, text, len);
        sb->length += uint32_t(len);
        sb->buffer[sb->length] = '\0';
        return uint32_t(len);
    }
    uint32_t fits = free ? free - 1 : 0;
    if (fits) memcpy(sb->buffer + sb->length, text, fits);
    if (free) sb->buffer[sb->length + fits] = '\0';
    countOverflow(sb, uint32_t(len - fits));
    // Marking the buffer full makes room return 0, so a later short piece cannot land behind the
    // cut.
    sb->length = sb->size;
    return 0;
}

uint32_t putCharImpl(StrBuf* sb, char c)
{
    if (room(sb) < 2) {
        countOverflow(sb, 1);
        return 0;
    }
    sb->buffer[sb->length++] = c;
    sb->buffer[sb->length] = '\0';
    return 1;
}

uint32_t putBytesImpl(StrBuf* sb, const void* bytes, uint32_t count)
{
    uint32_t free = room(sb);
    if (uint64_t(count) + 1 <= free) {
        if (count) memcpy(sb->buffer + sb->length, bytes, count);
        sb->length += count;
        sb->buffer[sb->length] = '\0';
        return count;
    }
    uint32_t fits = free ? free - 1 : 0;
    countOverflow(sb, count - fits);
    uint64_t grown = uint64_t(sb->length) + count;
    sb->length = grown < sb->size ? uint32_t(grown) : sb->size;
    return 0;
}

void detachImpl(StrBuf* sb)
{
    // The memory stays with the caller and overflow keeps its value; later puts find no room.
    sb->buffer = nullptr;
    sb->size = 0;
    sb->length = 0;
}

} // namespace

void StrBuf_init(StrBuf* sb, char* buffer, uint32_t size)
{
    assert(sb);
    sb->putString = putStringImpl;
    sb->putChar = putCharImpl;
    sb->putBytes = putBytesImpl;
    sb->detach = detachImpl;
    sb->buffer = buffer;
    sb->size = buffer ? size : 0;
    sb->length = 0;
    sb->overflow = 0;
    if (sb->buffer && sb->size) sb->buffer[0] = '\0';
}

uint32_t StrBuf_putString(StrBuf* sb, const char* text) { return sb->putString(sb, text); }
uint32_t StrBuf_putChar(StrBuf* sb, char c) { return sb->putChar(sb, c); }
uint32_t StrBuf_putBytes(StrBuf* sb, const void* bytes, uint32_t count) { return sb->putBytes(sb, bytes, count); }
void StrBuf_detach(StrBuf* sb) { sb->detach(sb); }

uint32_t StrBuf_putUInt64(StrBuf* sb, uint64_t value)
{
    char digits[24];
    snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(value));
    return StrBuf_putString(sb, digits);
}

uint32_t StrBuf_putUInt(StrBuf* sb, uint32_t value) { return StrBuf_putUInt64(sb, value); }

uint32_t StrBuf_putFloat3(StrBuf* sb, double value)
{
    // Room for the widest finite double: 309 integer digits, sign, point, three decimals.
    char text[320];
    int n = snprintf(text, sizeof text, "%.3f", value);
    if (n <= 0 || size_t(n) >= sizeof text) return StrBuf_putString(sb, "nan");
    char* dot = strchr(text, '.');
    if (dot) {
        // Trailing zeros go, but one decimal stays: 2.500 becomes 2.5 and 3.000 becomes 3.0.
        char* end = text + n - 1;
        while (end > dot + 1 && *end == '0') *end-- = '\0';
    }
    return StrBuf_putString(sb, text);
}

uint32_t StrBuf_length(const StrBuf* sb) { return sb->overflow ? 0 : sb->length; }
uint32_t StrBuf_getOverflow(const StrBuf* sb) { return sb->overflow; }

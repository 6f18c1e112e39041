/*
 * Bounded copying and appending of C strings, number parsing and look-ups in null-terminated
 * string tables. The copy functions take the whole size of dst, cut what does not fit and write
 * the terminator themselves. The decimal parsers stop at the first character that is no digit,
 * while the hexadecimal one refuses the text with -1.
 */
#include "kqclib_string.h"

#include <glib.h>
#include <strings.h>

#include <cassert>
#include <cstring>

void kqclib_strcpy(char* dst, size_t size, const char* src)
{
    assert(dst && src && size > 0);
    size_t len = strlen(src);
    if (len > size) g_debug("kqclib_strcpy: strlen(src) > destsize)");
    if (len > size - 1) len = size - 1;
    memcpy(dst, src, len);
    dst[len] = '\0';
}

void kqclib_strncpy(char* dst, size_t size, const char* src, size_t n)
{
    assert(dst && src && size > 0);
    if (n > size) g_debug("kqclib_strncpy: n > destsize)");
    size_t len = strnlen(src, n);
    if (len > size - 1) len = size - 1;
    memcpy(dst, src, len);
    dst[len] = '\0';
}

uint32_t kqclib_strToUInt(const char* text, size_t length)
{
    // Keeps the low 32 bits of the 64-bit result, so "4294967297" gives 1.
    return uint32_t(kqclib_strToUInt64(text, length));
}

uint64_t kqclib_strToUInt64(const char* text, size_t length)
{
    if (!text) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < length && text[i] >= '0' && text[i] <= '9'; ++i) v = v * 10 + uint64_t(text[i] - '0');
    return v;
}

int32_t kqclib_hexToDecimal(const char* text, size_t length)
{
    if (!text || length > 8) return -1;
    // Eight digits fit an int32_t only when the first is 0 to 7: "7fffffff" is the largest value,
    // and -1 stays free to mean failure.
    if (length == 8 && !(text[0] >= '0' && text[0] <= '7')) return -1;
    int32_t v = 0;
    for (size_t i = 0; i < length && text[i] != '\0'; ++i) {
        char c = text[i];
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return -1;
        v = (v << 4) | d;
    }
    return v;
}

int kqclib_numDigits(uint32_t value)
{
    int n = 0;
    while (value) {
        ++n;
        value /= 10;
    }
    // The loop does not run for 0, so 0 has 0 digits, while 10 has 2.
    return n;
}

int kqclib_strTabIndex(const char* const* table, const char* text)
{
    if (!table || !text) return -1;
    for (int i = 0; table[i]; ++i)
        if (strcasecmp(table[i], text) == 0) return i;
    return -1;
}

int kqclib_strTabIndexN(const char* const* table, const char* text, size_t length, bool caseSensitive)
{
    if (!table || !text || length == 0) return -1;
    for (int i = 0; table[i]; ++i) {
        // Equal length is required first, so a table entry that merely starts with text does not
        // match.
        if (strlen(table[i]) != length) continue;
        int d = caseSensitive ? strncmp(table[i], text, length) : strncasecmp(table[i], text, length);
        if (d == 0) return i;
    }
    return -1;
}

size_t kqclib_strAppend(char* dst, size_t size, const char* text)
{
    assert(dst && text && size > 0);
    size_t cur = strnlen(dst, size);
    if (cur >= size) return 0;  // not terminated within size: nothing safe to do
    size_t room = size - cur - 1;
    // Reads at most room characters of text, which leaves one byte for the terminator.
    size_t len = strnlen(text, room);
    memcpy(dst + cur, text, len);
    dst[cur + len] = '\0';
    return len;
}

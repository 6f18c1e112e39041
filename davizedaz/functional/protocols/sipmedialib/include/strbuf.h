// Bounded output sink behind four operations; every encoder writes text
// through it and checks StrBuf_length or StrBuf_getOverflow at the end.
#pragma once

#include <cstdint>

struct StrBuf;
typedef uint32_t (*StrBufPutString)(StrBuf* sb, const char* text);
typedef uint32_t (*StrBufPutChar)(StrBuf* sb, char c);
typedef uint32_t (*StrBufPutBytes)(StrBuf* sb, const void* bytes, uint32_t count);
typedef void (*StrBufDetach)(StrBuf* sb);

struct StrBuf {
    StrBufPutString putString;
    StrBufPutChar putChar;
    StrBufPutBytes putBytes;
    StrBufDetach detach;
    char* buffer;
    uint32_t size;
    uint32_t length;
    uint32_t overflow;  // characters lost (counted from 1); 0 = none
};

void StrBuf_init(StrBuf* sb, char* buffer, uint32_t size);
uint32_t StrBuf_putString(StrBuf* sb, const char* text);
uint32_t StrBuf_putChar(StrBuf* sb, char c);
uint32_t StrBuf_putBytes(StrBuf* sb, const void* bytes, uint32_t count);
void StrBuf_detach(StrBuf* sb);
uint32_t StrBuf_putUInt(StrBuf* sb, uint32_t value);
uint32_t StrBuf_putUInt64(StrBuf* sb, uint64_t value);
uint32_t StrBuf_putFloat3(StrBuf* sb, double value);
uint32_t StrBuf_length(const StrBuf* sb);
uint32_t StrBuf_getOverflow(const StrBuf* sb);

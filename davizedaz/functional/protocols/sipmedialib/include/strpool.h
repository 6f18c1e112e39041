// Caller-owned text pool: every text a decoded message keeps is copied into
// one buffer, so the decoded message is freed in one piece.
#pragma once

#include <cstdarg>
#include <cstdint>

struct StrPool {
    char* buffer;
    uint32_t size;
    uint32_t used;      // offset of the first free byte
    uint32_t reserved;  // bytes at the front taken by tagged blocks
    bool overflow;      // sticky until StrPool_init
};

void StrPool_init(StrPool* pool, char* buffer, uint32_t size);
char* StrPool_addString(StrPool* pool, const char* text);
char* StrPool_addStringN(StrPool* pool, const char* text, uint32_t length);
char* StrPool_printf(StrPool* pool, const char* format, ...) __attribute__((format(printf, 2, 3)));
char* StrPool_vprintf(StrPool* pool, const char* format, va_list ap);
bool StrPool_addTagged(StrPool* pool, uint16_t tag, uint16_t length);
void* StrPool_findTagged(const StrPool* pool, uint16_t tag, uint16_t* length);
void* StrPool_findTaggedRecord(const StrPool* pool, uint16_t tag, uint16_t* length);
bool StrPool_overflowed(const StrPool* pool);
void StrPool_dump(const StrPool* pool);

// Small bounded string helpers of the connection manager.
#pragma once

#include <cstddef>
#include <cstdint>

void kqclib_strcpy(char* dst, size_t size, const char* src);
void kqclib_strncpy(char* dst, size_t size, const char* src, size_t n);
uint32_t kqclib_strToUInt(const char* text, size_t length);
uint64_t kqclib_strToUInt64(const char* text, size_t length);
int32_t kqclib_hexToDecimal(const char* text, size_t length);
int kqclib_numDigits(uint32_t value);
int kqclib_strTabIndex(const char* const* table, const char* text);
int kqclib_strTabIndexN(const char* const* table, const char* text, size_t length, bool caseSensitive);
// Appends text to the NUL-terminated dst of total size; returns characters appended.
size_t kqclib_strAppend(char* dst, size_t size, const char* text);

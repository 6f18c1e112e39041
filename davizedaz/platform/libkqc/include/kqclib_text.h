// Text helpers of the connection manager's protocol code.
#pragma once

#include <cstddef>

// In place: a backslash before every '\' and '"'. false (text unchanged) when
// the result and its terminator would not fit in size bytes.
bool kqclib_escapeQuoted(char* text, size_t size);

// Copies at most size - 1 characters of src into dst, turning "%XX" into the
// byte it encodes; always terminates dst when size > 0.
void kqclib_percentDecode(char* dst, const char* src, size_t size);

// URI part comparison with percent escapes decoded. A reserved character
// (tab, space, $ & + , / : ; = ? @) escaped on one side only differs.
bool kqclib_uriPartEqualEscaped(const char* a, const char* b, bool caseSensitive);
// The same, true for two nulls and false for one.
bool kqclib_uriPartEqual(const char* a, const char* b, bool caseSensitive);

// Two nulls are equal, one null is not.
bool kqclib_strEqual(const char* a, const char* b, bool caseInsensitive);

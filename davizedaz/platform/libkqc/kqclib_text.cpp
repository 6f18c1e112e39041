/*
 * Escapes quoted strings, decodes percent escapes and compares URI parts. The URI comparison walks
 * both texts through nextChar, which yields one decoded character at a time and tells whether it
 * was escaped, so neither text is copied. Only complete escapes count; any other '%' is an
 * ordinary character.
 */
#include "kqclib_text.h"

#include <cstring>
#include <strings.h>

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The tests run left to right and '\0' is no hex digit, so a text ending in "%" or "%4" is not
// read past its terminator.
bool isEscape(const char* p) { return p[0] == '%' && hexValue(p[1]) >= 0 && hexValue(p[2]) >= 0; }

// The URI delimiters and blanks that keep their meaning only when unescaped.
bool isReserved(unsigned char c) {
  switch (c) {
    case '\t': case ' ': case '$': case '&': case '+': case ',':
    case '/': case ':': case ';': case '=': case '?': case '@':
      return true;
    default:
      return false;
  }
}

// One character of a URI part: decoded, and whether it was escaped.
unsigned char nextChar(const char*& p, bool& escaped) {
  if (isEscape(p)) {
    unsigned char c = static_cast<unsigned char>(hexValue(p[1]) * 16 + hexValue(p[2]));
    p += 3;
    escaped = true;
    return c;
  }
  escaped = false;
  return static_cast<unsigned char>(*p++);
}

unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

}  // namespace

bool kqclib_escapeQuoted(char* text, size_t size) {
  if (!text) return false;
  size_t len = strlen(text);
  size_t count = 0;
  for (size_t i = 0; i < len; ++i) count += text[i] == '\\' || text[i] == '"';
  // Checked before the first write, so a refused text stays unchanged.
  if (len + count + 1 > size) return false;
  size_t out = len + count;
  text[out] = '\0';
  // Works from the end so that unread characters are not overwritten. For a"b, out starts at 4: b
  // goes to 3, the quote to 2, its backslash to 1 and a to 0.
  for (size_t i = len; i-- > 0;) {
    char c = text[i];
    text[--out] = c;
    if (c == '\\' || c == '"') text[--out] = '\\';
  }
  return true;
}

void kqclib_percentDecode(char* dst, const char* src, size_t size) {
  if (!dst || size == 0) return;
  size_t n = 0;
  while (src && *src && n + 1 < size) {
    if (isEscape(src)) {
      dst[n++] = static_cast<char>(hexValue(src[1]) * 16 + hexValue(src[2]));
      src += 3;
    } else {
      dst[n++] = *src++;
    }
  }
  dst[n] = '\0';
}

bool kqclib_uriPartEqualEscaped(const char* a, const char* b, bool caseSensitive) {
  while (*a && *b) {
    bool escA, escB;
    unsigned char ca = nextChar(a, escA);
    unsigned char cb = nextChar(b, escB);
    if (caseSensitive ? ca != cb : lower(ca) != lower(cb)) return false;
    // The reserved characters are no letters, so here ca equals cb even when case is ignored.
    if (escA != escB && isReserved(ca)) return false;
  }
  return *a == '\0' && *b == '\0';
}

bool kqclib_uriPartEqual(const char* a, const char* b, bool caseSensitive) {
  if (!a || !b) return a == b;
  return kqclib_uriPartEqualEscaped(a, b, caseSensitive);
}

bool kqclib_strEqual(const char* a, const char* b, bool caseInsensitive) {
  if (!a || !b) return a == b;
  return caseInsensitive ? strcasecmp(a, b) == 0 : strcmp(a, b) == 0;
}

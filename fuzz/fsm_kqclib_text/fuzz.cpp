// Percent decoding, URI part comparison and quoting of outside text.
#include "kqclib_text.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// Takes a size limit from the first byte and a text from the rest, then aborts when a decoded,
// compared or quoted result breaks its rule.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t limit = data[0] % 64;  // destination size for the bounded calls
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  text = text.c_str();  // texts end at the first NUL
  size_t half = text.size() / 2;
  std::string a = text.substr(0, half), b = text.substr(half);

  char decoded[64];
  // With this filling, a terminator inside the limit can only come from the decoder.
  memset(decoded, 'x', sizeof decoded);
  kqclib_percentDecode(decoded, text.c_str(), limit);
  if (limit > 0 && strlen(decoded) >= limit) abort();

  for (bool cs : {true, false}) {
    if (!kqclib_uriPartEqualEscaped(a.c_str(), a.c_str(), cs)) abort();
    bool ab = kqclib_uriPartEqual(a.c_str(), b.c_str(), cs);
    // Swapping the two sides must not change the answer.
    if (ab != kqclib_uriPartEqual(b.c_str(), a.c_str(), cs)) abort();
  }
  kqclib_strEqual(a.c_str(), b.c_str(), true);

  std::string buffer = text;
  // Leaves limit spare bytes after the terminator, so quoting sometimes fits and sometimes does
  // not.
  buffer.resize(text.size() + limit + 1, '\0');
  if (kqclib_escapeQuoted(&buffer[0], buffer.size())) {
    std::string unescaped;
    for (size_t i = 0; buffer[i]; ++i) {
      if (buffer[i] == '\\') ++i;
      unescaped += buffer[i];
    }
    if (unescaped != text) abort();
  } else if (buffer.compare(0, text.size() + 1, text.c_str(), text.size() + 1) != 0) {
    // Refused quoting must leave the text unchanged, terminator included.
    abort();
  }
  return 0;
}

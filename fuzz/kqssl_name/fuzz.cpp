// kqssl_name_match over two arbitrary texts split at the first NUL; a match
// must be explainable by the rule (equal, or a wildcard over one label).
#include "kqssl/kqssl.h"

#include <glib.h>

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string all(reinterpret_cast<const char*>(data), size);
  size_t nul = all.find('\0');
  std::string cert = all.substr(0, nul);
  std::string expected = nul == std::string::npos ? "" : all.substr(nul + 1);
  expected = expected.substr(0, expected.find('\0'));
  bool match = kqssl_name_match(cert.c_str(), expected.c_str());
  if (!match) return 0;
  if (g_ascii_strcasecmp(cert.c_str(), expected.c_str()) == 0) return 0;
  // Otherwise only "*.rest" matching "label.rest" with one label in front.
  if (cert.compare(0, 2, "*.") != 0) abort();
  size_t dot = expected.find('.');
  if (dot == std::string::npos || g_ascii_strcasecmp(expected.c_str() + dot + 1, cert.c_str() + 2) != 0) abort();
  return 0;
}

// The ICE interface's text inputs without a runtime: candidate lines (decoded
// before the instance is asked) and the two forms of ICE credentials.
#include "icefsm/icefsm.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* s = text.c_str();
  icefsm_AddRemoteMedialineAttributeLine(0, 0, s);
  icefsm_AddRemoteMedialineAttributeLine(0, 0, ("a=candidate:" + text).c_str());
  char out[512];
  icefsm_credentialValue(s, false, out, 257);
  icefsm_credentialValue(s, true, out, sizeof out);
  icefsm_credentialValue(("a=ice-ufrag:" + text).c_str(), false, out, 257);
  icefsm_credentialValue(("a=ice-pwd:" + text).c_str(), true, out, sizeof out);
  icefsm_candidateTypeOfText(s);
  return 0;
}

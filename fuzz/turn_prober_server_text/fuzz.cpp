// Host and port parts of a TURN server text, and literal candidates from it
// in every transport mode (no name look-ups).
#include <cstdlib>
#include <cstring>
#include <string>

#include "turn_prober/turn_prober_servers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* c = text.c_str();
  const std::string host = turn_prober_host_part(c);
  if (host.size() > strlen(c)) abort();
  const int port = turn_prober_port_part(c);
  if (port < 0 || port > 65535) abort();
  for (int mode = 1; mode <= 4; ++mode) {
    TpServerTable t{};
    t.current = -1;
    turn_prober_clear_table(&t);
    t.mode = mode;
    turn_prober_add_literal(&t, c);
    if (t.count > 3) abort();
    TurnServerList out;
    turn_prober_read_server_list(&t, &out);
  }
  return 0;
}

// A probe packet of the bandwidth test as it comes back from the relay: any
// bytes, embedded zeros, too many or too few fields.
#include <cstdint>
#include <cstdlib>

#include "turn_prober/turn_prober_servers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  int seq = -1;
  uint32_t sentAt = 1;
  if (!turn_prober_read_probe_packet(data, size, &seq, &sentAt) && (seq != 0 || sentAt != 0)) abort();
  return 0;
}

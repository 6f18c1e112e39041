// Reassembly of a relayed TURN stream. Byte 0 seeds the read sizes; the rest
// is the stream (STUN messages, ChannelData frames, padding, garbage), cut
// into reads of 1 to 64 bytes or whole input-buffer sizes.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "connhandlerfunc.h"

namespace {

size_t g_delivered = 0;

void onStun(void*, ConnEntry*, const uint8_t* m, size_t n)
{
  if (n < 20 || n != 20u + size_t(m[2] << 8 | m[3])) abort();
  g_delivered += n;
}

void onPacket(void*, ConnEntry*, uint16_t ch, const uint8_t* d, size_t n)
{
  if (ch < 0x4000 || ch > 0x7FFF || n == 0) abort();
  volatile uint8_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum = uint8_t(sum + d[i]);  // every byte readable
  g_delivered += n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 1) return 0;
  uint32_t seed = data[0];
  ++data;
  --size;
  auto e = std::make_unique<ConnEntry>();
  memset(e.get(), 0, sizeof(ConnEntry));
  const ConnStreamSink sink{onStun, onPacket, nullptr};
  g_delivered = 0;
  size_t pos = 0;
  while (pos < size) {
    seed = seed * 1103515245u + 12345u;
    size_t n = (seed >> 16) % 8 == 0 ? CONN_INPUT_BUF_SIZE : 1 + (seed >> 16) % 64;
    n = std::min(n, size - pos);
    connhandler_tcp_relay_input(e.get(), data + pos, n, &sink);
    if (e->partialFill > CONN_PARTIAL_BUF_SIZE) abort();
    pos += n;
  }
  if (g_delivered > size) abort();
  g_free(e->partial);
  return 0;
}

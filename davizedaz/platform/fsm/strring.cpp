// Small rings of remembered texts, looked up by key.
#include "fsmint.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr int kRings = 4;
constexpr int kSlots = 50;

struct Ring {
  // Each slot owns a buffer of `size` bytes, allocated by init and reused by every store until the
  // ring is freed.
  char* text[kSlots];
  uint32_t key[kSlots];
  size_t size;
  bool initialised;
  int next;
};

Ring g_rings[kRings];

}  // namespace

bool strRing_init(int ring, size_t size) {
  if (ring < 0 || ring >= kRings || size == 0) return false;
  Ring& r = g_rings[ring];
  if (r.initialised) strRing_free(ring);
  for (int i = 0; i < kSlots; ++i) {
    r.text[i] = static_cast<char*>(calloc(1, size));
    if (!r.text[i]) sys_fatalError("sys_fatalError");
    r.key[i] = FSM_NO_ID;
  }
  r.size = size;
  // Makes the first new key land in slot 0, since (49 + 1) % 50 is 0.
  r.next = kSlots - 1;
  r.initialised = true;
  return true;
}

const char* strRing_store(int ring, uint32_t key, const char* text) {
  if (ring < 0 || ring >= kRings || !g_rings[ring].initialised) return nullptr;
  Ring& r = g_rings[ring];
  int slot = -1;
  for (int k = 0; k < kSlots; ++k) {
    // Searches from the newest slot backwards; adding kSlots keeps the index non-negative, so next
    // 2 with k 5 gives -3, then 47.
    int i = ((r.next - k) % kSlots + kSlots) % kSlots;
    if (r.key[i] == key) {
      slot = i;
      break;
    }
  }
  // Only a new key advances next, overwriting the oldest slot once the ring is full; storing under
  // a known key leaves its age unchanged.
  if (slot < 0) {
    r.next = (r.next + 1) % kSlots;
    slot = r.next;
  }
  r.key[slot] = key;
  g_strlcpy(r.text[slot], text ? text : "", r.size);
  return r.text[slot];
}

void strRing_free(int ring) {
  if (ring < 0 || ring >= kRings || !g_rings[ring].initialised) return;
  Ring& r = g_rings[ring];
  for (int i = 0; i < kSlots; ++i) {
    free(r.text[i]);
    r.text[i] = nullptr;
    r.key[i] = FSM_NO_ID;
  }
  r.initialised = false;
}

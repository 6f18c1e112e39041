#include "kqos/ptrq.h"

#include <glib.h>

#include <atomic>
#include <deque>
#include <mutex>

// A plain mutex and deque rather than GAsyncQueue: the hand-over is then
// visible to ThreadSanitizer, and the cost is the same.
struct KQOS_ptrq {
  std::mutex lock;
  std::deque<void*> items;
  // items.size(), kept beside it under the lock: the loop looks at the length
  // before and after each wait without taking the lock.
  std::atomic<size_t> length{0};
  KQOS_ptrqPostFunc onPostFunc = nullptr;
  void* hookData = nullptr;
};

KQOS_ptrq* KQOS_ptrqCreate() { return new KQOS_ptrq; }

void KQOS_ptrqDestroy(KQOS_ptrq* q, void (*freeItem)(void*)) {
  if (!q) return;
  if (freeItem) {
    for (void* item : q->items) freeItem(item);
  }
  delete q;
}

void KQOS_ptrqOnPost(KQOS_ptrq* impl, KQOS_ptrqPostFunc func, void* hookData) {
  g_assert(impl->onPostFunc == NULL);
  impl->onPostFunc = func;
  impl->hookData = hookData;
}

void KQOS_ptrqPush(KQOS_ptrq* q, void* item) {
  KQOS_ptrqPostFunc hook;
  void* data;
  {
    std::lock_guard<std::mutex> guard(q->lock);
    // Only the first item wakes the consumer: it looks at the queue again
    // after each item it takes, so later pushes find it awake.
    const bool wasEmpty = q->items.empty();
    q->items.push_back(item);
    q->length.store(q->items.size(), std::memory_order_release);
    hook = wasEmpty ? q->onPostFunc : nullptr;
    data = q->hookData;
  }
  if (hook) hook(data);
}

void* KQOS_ptrqTryPop(KQOS_ptrq* q) {
  std::lock_guard<std::mutex> guard(q->lock);
  if (q->items.empty()) return nullptr;
  void* item = q->items.front();
  q->items.pop_front();
  q->length.store(q->items.size(), std::memory_order_release);
  return item;
}

size_t KQOS_ptrqLength(KQOS_ptrq* q) { return q->length.load(std::memory_order_acquire); }

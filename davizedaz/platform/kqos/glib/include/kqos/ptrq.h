// Thread-safe queue of pointers from any thread to the loop thread, with one
// hook called after a push that finds the queue empty (the runtime uses it to
// wake the loop, which looks at the queue again after each item it takes).
#pragma once

#include <cstddef>

struct KQOS_ptrq;

typedef void (*KQOS_ptrqPostFunc)(void* hookData);

KQOS_ptrq* KQOS_ptrqCreate();
// Items still queued are handed to freeItem (when given) before the queue goes.
void KQOS_ptrqDestroy(KQOS_ptrq* q, void (*freeItem)(void*));
// The hook may be set once; a second setting is a programming error.
void KQOS_ptrqOnPost(KQOS_ptrq* q, KQOS_ptrqPostFunc func, void* hookData);
void KQOS_ptrqPush(KQOS_ptrq* q, void* item);
// Next item or null when empty; never blocks.
void* KQOS_ptrqTryPop(KQOS_ptrq* q);
size_t KQOS_ptrqLength(KQOS_ptrq* q);

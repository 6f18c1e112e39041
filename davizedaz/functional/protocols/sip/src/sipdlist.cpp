/*
 * Keeps a first-in, first-out chain through pointers inside the caller's own elements: appending
 * works at the tail, removal at the head, and both reach the links by the byte offsets DList_init
 * stored, so it has to run first.
 */
#include "sipdlist.h"

namespace {

void*& linkAt(void* element, size_t offset) { return *reinterpret_cast<void**>(static_cast<char*>(element) + offset); }

}  // namespace

void DList_init(DList* list, size_t nextOffset, size_t prevOffset) {
    list->head = nullptr;
    list->tail = nullptr;
    list->count = 0;
    list->nextOffset = nextOffset;
    list->prevOffset = prevOffset;
}

void DList_append(DList* list, void* element) {
    linkAt(element, list->nextOffset) = nullptr;
    linkAt(element, list->prevOffset) = list->tail;
    if (list->tail)
        linkAt(list->tail, list->nextOffset) = element;
    else
        list->head = element;
    list->tail = element;
    ++list->count;
}

void* DList_removeFirst(DList* list) {
    void* first = list->head;
    if (!first) return nullptr;
    void* next = linkAt(first, list->nextOffset);
    list->head = next;
    // When the sole element leaves, tail is cleared as well, or the next append would write
    // through it.
    if (next)
        linkAt(next, list->prevOffset) = nullptr;
    else
        list->tail = nullptr;
    linkAt(first, list->nextOffset) = nullptr;
    linkAt(first, list->prevOffset) = nullptr;
    --list->count;
    return first;
}

int DList_getCount(const DList* list) { return list->count; }

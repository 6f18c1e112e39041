// Intrusive doubly linked list: the links live inside the elements, so
// linking never allocates. Elements are plain records; the list knows where
// their "next" and "previous" pointers sit.
#pragma once

#include <cstddef>

struct DList {
    void* head;
    void* tail;
    int count;
    size_t nextOffset;
    size_t prevOffset;
};

void DList_init(DList* list, size_t nextOffset, size_t prevOffset);
// Links the element at the tail, its own links cleared first.
void DList_append(DList* list, void* element);
// Unlinks and returns the head element; null when the list is empty.
void* DList_removeFirst(DList* list);
int DList_getCount(const DList* list);

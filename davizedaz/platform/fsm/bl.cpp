// Bounded buffer lists.
#include "api/bl.h"

#include "fsmint.h"

// Keeps message buffers in a singly linked, first-in first-out list whose count is compared with a
// limit on each add. blInit must run first, because the other two functions rely on its null ends,
// zero count and split mode byte: the low seven bits choose what an add over the limit does, and
// bit 0x80 silences the detailed warning. blAddTail links at the tail, and blRemHead unlinks the
// oldest buffer and hands it to the caller.
void blInit(BufferList* list, int max, uint8_t mode) {
  list->bl_count = 0;
  list->bl_head = nullptr;
  list->bl_tail = nullptr;
  list->max = max;
  list->mode = mode & 0x7f;
  list->warnings = (mode & BL_NO_WARNINGS) == 0;
}

int blAddTail(BufferList* pBufferList, MsgBuf* pMsgBuf) {
  g_assert(pBufferList);
  g_assert(pMsgBuf);
  if (pBufferList->bl_count > pBufferList->max) {
    if (pBufferList->warnings) {
      g_print("Warning: blAddTail excessive stores \n\t(Source = %s,%d)(Dest = %s,%d), pBufferList->bl_count=%d)\n",
              fsm_getSpecieName(pMsgBuf->sendSpec), static_cast<int>(pMsgBuf->sendInd),
              fsm_getSpecieName(pMsgBuf->recvSpec), static_cast<int>(pMsgBuf->recvInd), pBufferList->bl_count);
    }
    if (pBufferList->mode == BL_MODE_DROP_NEW) {
      g_print("Warning: Don't stored the FSM buffer\n");
      return 0;
    }
    // Ring mode makes room by freeing the oldest buffer. A mode that is neither of the two falls
    // through and appends without a bound.
    if (pBufferList->mode == BL_MODE_RING) {
      g_print("Warning: Ring buffer mode -> erase the first, add the last\n");
      sys_freeBuf(blRemHead(pBufferList));
    }
  }
  pMsgBuf->next = nullptr;
  if (pBufferList->bl_tail) pBufferList->bl_tail->next = pMsgBuf;
  else pBufferList->bl_head = pMsgBuf;
  pBufferList->bl_tail = pMsgBuf;
  ++pBufferList->bl_count;
  return 1;
}

MsgBuf* blRemHead(BufferList* pBufferList) {
  MsgBuf* head = pBufferList->bl_head;
  if (!head) return nullptr;
  // With one linked buffer and a count of 3, the count becomes 1 here, so the decrement below
  // reaches 0 and clears both ends.
  if (!head->next && pBufferList->bl_count > 1) {
    g_log(nullptr, G_LOG_LEVEL_DEBUG, "bl: error bl_head NULL and Count %d\n", pBufferList->bl_count);
    g_log(nullptr, G_LOG_LEVEL_DEBUG, "pBufferList->bl_head 0x%p\n", static_cast<void*>(pBufferList->bl_head));
    g_log(nullptr, G_LOG_LEVEL_DEBUG, "pBufferList->bl_tail 0x%p\n", static_cast<void*>(pBufferList->bl_tail));
    // The links are the truth: the list is empty after this head.
    pBufferList->bl_count = 1;
  }
  pBufferList->bl_head = head->next;
  if (--pBufferList->bl_count <= 0) {
    pBufferList->bl_count = 0;
    pBufferList->bl_head = nullptr;
    pBufferList->bl_tail = nullptr;
  }
  head->next = nullptr;
  return head;
}

// Bounded list of message buffers.
#pragma once

#include "fsm/fsm.h"

#define BL_MODE_DROP_NEW 1
#define BL_MODE_RING 2
#define BL_NO_WARNINGS 0x80

struct BufferList {
  int bl_count;
  MsgBuf* bl_head;
  MsgBuf* bl_tail;
  int max;
  uint8_t mode;
  bool warnings;
};

void blInit(BufferList* list, int max, uint8_t mode);
// 1 when added; 0 when the list is full in drop mode (the caller keeps the buffer).
int blAddTail(BufferList* list, MsgBuf* buf);
MsgBuf* blRemHead(BufferList* list);

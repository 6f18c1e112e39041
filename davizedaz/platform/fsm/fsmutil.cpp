/*
 * Small helpers; a null hash table counts as size 0.
 */
#include "fsmint.h"

void fsm_noop(...) {}

void pair_init(FsmPair* pair) {
  pair->flags = 0;
  pair->ptr = nullptr;
}

unsigned httplib_tableSize(GHashTable* table) { return table ? g_hash_table_size(table) : 0; }

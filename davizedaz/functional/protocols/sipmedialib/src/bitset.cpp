/*
 * Bitset_clear and Bitset_isEmpty work on whole words, including spare bits past the size, while
 * Bitset_count looks only at bits below it.
 */
#include "bitset.h"

void Bitset_clear(uint32_t* words, uint32_t bits)
{
    for (uint32_t i = 0; i < BITSET_WORDS(bits); ++i) words[i] = 0;
}

bool Bitset_isEmpty(const uint32_t* words, uint32_t bits)
{
    for (uint32_t i = 0; i < BITSET_WORDS(bits); ++i)
        if (words[i]) return false;
    return true;
}

uint32_t Bitset_count(const uint32_t* words, uint32_t bits)
{
    uint32_t n = 0;
    for (uint32_t b = 0; b < bits; ++b) n += (words[b / 32] >> (b % 32)) & 1u;
    return n;
}

// Bit sets of 32-bit words: bit n is bit (n % 32) of word n / 32.
#pragma once

#include <cstdint>

#define BITSET_WORDS(bits) ((((bits) + 7) / 8 + 3) / 4)

void Bitset_clear(uint32_t* words, uint32_t bits);
bool Bitset_isEmpty(const uint32_t* words, uint32_t bits);
uint32_t Bitset_count(const uint32_t* words, uint32_t bits);

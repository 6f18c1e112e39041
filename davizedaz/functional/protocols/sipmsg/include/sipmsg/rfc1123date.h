// Dates of the fixed RFC 1123 form, for example "Sun, 06 Nov 1994 08:49:37 GMT".
#pragma once

#include <cstdint>

#include "lexer.h"
#include "strbuf.h"
#include "strpool.h"

struct Rfc1123Date {
    int32_t weekday;  // 0 Sun .. 6 Sat, kept as read
    int32_t month;    // 0 Jan .. 11 Dec
    int32_t year;     // 0..9999
    uint8_t day;      // 1..31
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
};

// On false the lexer holds the error text and the record is partly filled.
bool Rfc1123Date_decode(Rfc1123Date* date, Lexer* lex, StrPool* pool);
void Rfc1123Date_encode(const Rfc1123Date* date, StrBuf* sink);
uint32_t Rfc1123Date_decodeNumber(Lexer* lex, StrPool* pool, uint32_t minimum, uint32_t maximum, bool* ok,
                                  const char* field);
int Rfc1123Date_monthIndex(const char* text, uint32_t length);

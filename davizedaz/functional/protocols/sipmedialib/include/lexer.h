// Cursor over a counted, writable text that matches token kinds at its
// position. A token may be NUL-terminated in place: the NUL is written only
// when the lexer next moves, so the character behind the token can still be
// matched first.
#pragma once

#include <cstdint>

#include "strpool.h"

// Token kinds.
#define LEX_NONE 0u
#define LEX_ERROR 1u
#define LEX_END 128u
#define LEX_TABLE_BASE 129u
// A token function's answer for "error".
#define LEX_TOKEN_ERROR 0xFFFFu

typedef uint32_t LexKind;
typedef uint32_t (*LexTokenFn)(const char* text, uint32_t remaining);

struct LexTokenEntry {
    LexKind kind;  // LEX_TABLE_BASE + index
    LexTokenFn fn;
};

struct LexTokenTable {
    const LexTokenEntry* entries;
    uint32_t count;
};

struct Lexer {
    char* text;
    uint32_t length;
    uint32_t position;
    const LexTokenTable* tokens;
    const char* lastError;
    StrPool* errorPool;
    uint32_t terminatorPos;
    bool terminatorPending;
};

#define LEXER_ERROR_MAX 1000

void Lexer_init(Lexer* lex, char* text, uint32_t length, const LexTokenTable* tokens, StrPool* errorPool);
// kinds: list ended by 0.
LexKind Lexer_mGet(Lexer* lex, const LexKind* kinds, const char** token, uint32_t* tokenLength, bool terminate);
LexKind Lexer_get(Lexer* lex, LexKind kind, const char** token, uint32_t* tokenLength, bool terminate);
LexKind Lexer_mGetAt(Lexer* lex, const LexKind* kinds, uint32_t* position);
LexKind Lexer_getAt(Lexer* lex, LexKind kind, uint32_t* position);
void Lexer_setPos(Lexer* lex, uint32_t position);
void Lexer_takeTo(Lexer* lex, uint32_t position, const char** token, uint32_t* tokenLength);
void Lexer_flushTerminate(Lexer* lex);
uint32_t Lexer_getPos(const Lexer* lex);
void Lexer_storeError(Lexer* lex, const char* format, ...) __attribute__((format(printf, 2, 3)));
const char* Lexer_getError(const Lexer* lex);

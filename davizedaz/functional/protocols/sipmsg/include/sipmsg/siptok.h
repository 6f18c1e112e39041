// Token table of every lexer that reads SIP text. Kinds 2..127 are the
// characters themselves; the kinds below are token functions.
#pragma once

#include <cstdint>

#include "lexer.h"

enum SipTok : LexKind {
    SIPTOK_SIP = 129,     // "SIP", any case
    SIPTOK_SIP_SCHEME,    // "sip:"
    SIPTOK_SIPS_SCHEME,   // "sips:"
    SIPTOK_X_DASH,        // "X-"
    SIPTOK_Q850,          // "Q.850"
    SIPTOK_FOO,           // "Foo" exactly (unused)
    SIPTOK_USER,
    SIPTOK_PASSWORD,
    SIPTOK_METHOD,
    SIPTOK_DIGITS,
    SIPTOK_PARAMCHAR,
    SIPTOK_HNVCHAR,
    SIPTOK_REASON_PHRASE,
    SIPTOK_TOKEN,
    SIPTOK_WORD,
    SIPTOK_ALPHA,
    SIPTOK_HOSTNAME,
    SIPTOK_IPV4,
    SIPTOK_IPV6_REFERENCE,
    SIPTOK_IPV6,
    SIPTOK_CRLF,
    SIPTOK_LWS,
    SIPTOK_HEADER_REST,
    SIPTOK_LINE_REST,
    SIPTOK_TEXT,
    SIPTOK_LWS2,
    SIPTOK_QUOTED_STRING,
    SIPTOK_HCOLON,
    SIPTOK_DASH,
    SIPTOK_DOT,
    SIPTOK_PERCENT,
    SIPTOK_BANG,
    SIPTOK_PLUS,
    SIPTOK_STAR,
    SIPTOK_SLASH,
    SIPTOK_TILDE,
    SIPTOK_EQUAL,
    SIPTOK_LPAREN,
    SIPTOK_RPAREN,
    SIPTOK_LT,
    SIPTOK_RAQUOT,  // ">" then LWS
    SIPTOK_LAQUOT,  // LWS then "<"
    SIPTOK_GT,
    SIPTOK_PIPE,
    SIPTOK_AT,
    SIPTOK_COMMA,
    SIPTOK_SEMI,
    SIPTOK_COLON,
    SIPTOK_DQUOTE,
    SIPTOK_LDQUOT,  // LWS then '"'
    SIPTOK_RDQUOT,  // '"' then LWS
    SIPTOK_LBRACE,
    SIPTOK_RBRACE,
    SIPTOK_LAST = SIPTOK_RBRACE,
};

extern const LexTokenTable siptok_table;

// One token function by kind (129..181); null outside the table.
LexTokenFn siptok_function(LexKind kind);

// Skips optional white space (folded once); true when any was skipped.
bool siptok_skipLWS(Lexer* lex);
// Length of the LWS at the start of text (0 when none).
uint32_t siptok_lws(const char* text, uint32_t length);
// Characters before the first CR or LF; 0xFFFF when that is 0.
uint32_t commontok_lineRest(const char* text, uint32_t length);

// The lexer's match test: true when kind matched at the lexer position and
// the lexer moved past it.
bool siptok_get(Lexer* lex, LexKind kind, const char** token = nullptr, uint32_t* length = nullptr);
// The same without moving: true when kind stands at *pos (0 = lexer position);
// *pos moves past it.
bool siptok_at(Lexer* lex, LexKind kind, uint32_t* pos);

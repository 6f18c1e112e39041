// Token table given to every SDP lexer.
#pragma once

#include "lexer.h"

// Values continue from LEX_TABLE_BASE without gaps, since an entry's kind is that base plus its
// index; the order here must follow the table's.
enum SdpTok : LexKind {
    SDPTOK_LOWER = 129,
    SDPTOK_DIGITS,
    SDPTOK_BLANKS,
    SDPTOK_ALNUM,
    SDPTOK_ALNUM_DASH,
    SDPTOK_ALNUM_UNDERSCORE,
    SDPTOK_BASE64,
    SDPTOK_BASE64_NOPAD,
    SDPTOK_WORD,
    SDPTOK_EOL,
    SDPTOK_FINAL_EOL,
    SDPTOK_IPV4,
    SDPTOK_IPV6,
    SDPTOK_HOSTNAME,
    SDPTOK_REST_OF_LINE,
    SDPTOK_UPTO_SLASH,
    SDPTOK_UPTO_COLON,
    SDPTOK_UPTO_SEMICOLON,
    SDPTOK_UPTO_EQUALS,
};

extern const LexTokenTable sdptok_table;

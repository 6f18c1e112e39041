// Token table of the response-head lexer (kinds 2..127 are the characters).
#pragma once

#include "lexer.h"

enum HttpTok : LexKind {
    HTTPTOK_PROTOCOL = 129,  // "HTTP", any case
    HTTPTOK_DIGITS,
    HTTPTOK_TOKEN,  // RFC 2616 token
    HTTPTOK_HEX,
    HTTPTOK_REST_OF_LINE,  // up to the CR LF that ends the (folded) line
    HTTPTOK_EOL,           // CR LF not followed by blank or tab
    HTTPTOK_WS,            // blanks, tabs and folding
};

extern const LexTokenTable httptok_table;

struct HttpMsg;
bool HttpMsg_decodeStatusLine(HttpMsg* msg, Lexer* lex);
bool HttpMsg_decodeHeader(HttpMsg* msg, Lexer* lex, int index);

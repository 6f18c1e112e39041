/*
 * Supplies the scanners that split a response head into tokens. Each looks at the n characters at
 * t and returns how many belong to its token, 0 for none, and httptok_table pairs them with the
 * token kinds. A CR LF followed by a blank or tab is folding and counts as white space, not as a
 * line end.
 */
#include "httptok.h"

namespace {

inline bool isBlank(char c) { return c == ' ' || c == '\t'; }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c)) return true;
    switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '~': return true;
    default: return false;
    }
}

// CR LF at t[i] that ends a line (not a fold).
inline bool lineEndAt(const char* t, uint32_t n, uint32_t i) {
    // A CR LF that closes the text counts as a line end, since nothing follows to fold it.
    return i + 1 < n && t[i] == '\r' && t[i + 1] == '\n' && (i + 2 == n || !isBlank(t[i + 2]));
}

uint32_t protocolTok(const char* t, uint32_t n) {
    static const char kHttp[] = "http";
    if (n < 4) return 0;
    // Setting bit 0x20 turns upper case into lower: 'H' is 0x48 and becomes 0x68, 'h'.
    for (uint32_t i = 0; i < 4; ++i)
        if ((t[i] | 0x20) != kHttp[i]) return 0;
    return 4;
}

template <bool (*Pred)(char)>
uint32_t runOf(const char* t, uint32_t n) {
    uint32_t i = 0;
    while (i < n && Pred(t[i])) ++i;
    return i;
}

uint32_t restOfLineTok(const char* t, uint32_t n) {
    uint32_t i = 0;
    while (i < n && !lineEndAt(t, n, i)) ++i;
    return i;
}

uint32_t eolTok(const char* t, uint32_t n) { return lineEndAt(t, n, 0) ? 2 : 0; }

uint32_t wsTok(const char* t, uint32_t n) {
    uint32_t i = 0;
    // For a blank, CR LF, a blank and "b" the scan takes 1, then 3 for the fold, and returns 4.
    for (;;) {
        if (i < n && isBlank(t[i]))
            ++i;
        else if (i + 2 < n && t[i] == '\r' && t[i + 1] == '\n' && isBlank(t[i + 2]))
            i += 3;
        else
            return i;
    }
}

const LexTokenEntry kEntries[] = {
    {HTTPTOK_PROTOCOL, protocolTok},
    {HTTPTOK_DIGITS, runOf<isDigit>},
    {HTTPTOK_TOKEN, runOf<isTokenChar>},
    {HTTPTOK_HEX, runOf<isHex>},
    {HTTPTOK_REST_OF_LINE, restOfLineTok},
    {HTTPTOK_EOL, eolTok},
    {HTTPTOK_WS, wsTok},
};

}  // namespace

const LexTokenTable httptok_table = {kEntries, sizeof kEntries / sizeof kEntries[0]};

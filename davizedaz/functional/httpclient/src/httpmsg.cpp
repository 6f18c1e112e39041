/*
 * Turns the head of an HTTP response into an HttpMsg record. HttpMsg_findHeadEnd tells how many
 * bytes the head takes, and HttpMsg_decode then resets the record and runs a lexer over them:
 * status line first, then header lines up to the empty one. Headers in the known table fill fields
 * of the record, while other lines go to the caller's callback. The decoders share the lexer's
 * position, so each must stop exactly where the next begins. The record keeps token pointers, not
 * copies, so the head buffer must outlive it.
 */
#include "httpclient/httpmsg.h"

#include <glib.h>

#include <cstring>

#include "httptok.h"
#include "strpool.h"

namespace {

const char kDefaultType[] = "text";
const char kDefaultSubtype[] = "HTML";
const char kDefaultConnection[] = "keep-alive";

// The order must match the HTTPHDR_ values: a name's position here is the index that
// HttpMsg_decodeHeader switches on.
const char* const kKnownHeaders[HTTPHDR_COUNT] = {"Content-Length", "Content-Type",     "Transfer-Encoding",
                                                  "Connection",     "Proxy-Connection", "Set-Cookie"};

const LexKind kEolOnly[] = {HTTPTOK_EOL, 0};

// Decimal value of a digit run, saturated at limit + 1 so that no run overflows.
int64_t digitsValue(const char* t, uint32_t n, int64_t limit) {
    int64_t v = 0;
    for (uint32_t i = 0; i < n; ++i) {
        v = v * 10 + (t[i] - '0');
        // Testing after each digit keeps v at or below limit before the next multiplication. With
        // limit 2147483647, "99999999999" stops at its tenth digit and gives 2147483648, which the
        // caller sees as too large.
        if (v > limit) return limit + 1;
    }
    return v;
}

// Lengths are compared first because the name is not NUL-terminated, and so that a mere prefix
// such as "Content" does not match. Case is ignored; -1 means unknown.
int knownHeaderIndex(const char* name, uint32_t length) {
    for (int i = 0; i < HTTPHDR_COUNT; ++i)
        if (strlen(kKnownHeaders[i]) == length && g_ascii_strncasecmp(name, kKnownHeaders[i], length) == 0) return i;
    return -1;
}

bool fail(Lexer* lex, const char* text) {
    Lexer_storeError(lex, "%s", text);
    return false;
}

}  // namespace

// The last argument of Lexer_get is true for just those tokens whose pointer the record keeps;
// digits and separators are used on the spot and pass false.
bool HttpMsg_decodeStatusLine(HttpMsg* msg, Lexer* lex) {
    const char* tok;
    uint32_t len;
    if (Lexer_get(lex, HTTPTOK_PROTOCOL, &tok, &len, true) != HTTPTOK_PROTOCOL)
        return fail(lex, "Failed to decode response version. Doest not start with HTTP");
    msg->protocol = tok;
    if (Lexer_get(lex, '/', nullptr, nullptr, false) != '/') return fail(lex, "No '/' in HTTP version");
    if (Lexer_get(lex, HTTPTOK_DIGITS, &tok, &len, false) != HTTPTOK_DIGITS)
        return fail(lex, "Invalid major HTTP version number");
    msg->major = int32_t(digitsValue(tok, len, 1000000));
    if (Lexer_get(lex, '.', nullptr, nullptr, false) != '.') return fail(lex, "Invalid major/minor version separator");
    if (Lexer_get(lex, HTTPTOK_DIGITS, &tok, &len, false) != HTTPTOK_DIGITS)
        return fail(lex, "Invalid minor HTTP version number");
    msg->minor = int32_t(digitsValue(tok, len, 1000000));
    if (Lexer_get(lex, ' ', nullptr, nullptr, false) != ' ') return fail(lex, "Missing space in status-line");
    if (Lexer_get(lex, HTTPTOK_DIGITS, &tok, &len, false) != HTTPTOK_DIGITS) return fail(lex, "Invalid status code");
    int32_t status = int32_t(digitsValue(tok, len, 1000000));
    // This also catches overlong digit runs, which digitsValue has cut to 1000001. The record's
    // status is set only once the range holds.
    if (status < 100 || status > 599) {
        Lexer_storeError(lex, "Response code out of range: %d", status);
        return false;
    }
    msg->status = status;
    if (Lexer_get(lex, ' ', nullptr, nullptr, false) != ' ') return fail(lex, "Missing space in status-line");
    if (Lexer_get(lex, HTTPTOK_REST_OF_LINE, &tok, &len, true) != HTTPTOK_REST_OF_LINE)
        return fail(lex, "Unable to get reasonphrase");
    msg->reason = tok;
    if (Lexer_get(lex, HTTPTOK_EOL, nullptr, nullptr, false) != HTTPTOK_EOL)
        return fail(lex, "No EOL at end of top header line");
    return true;
}

// Expects the lexer just behind the header name. It reads only as much of the value as it needs
// and leaves the rest of the line and its EOL to decodeLines.
bool HttpMsg_decodeHeader(HttpMsg* msg, Lexer* lex, int index) {
    if (Lexer_get(lex, ':', nullptr, nullptr, false) != ':') {
        Lexer_storeError(lex, "Missing colon after header %d", index);
        return false;
    }
    // The result is ignored because white space after the colon is optional.
    Lexer_get(lex, HTTPTOK_WS, nullptr, nullptr, false);
    const char* tok;
    uint32_t len;
    switch (index) {
    case HTTPHDR_CONTENT_LENGTH: {
        if (Lexer_get(lex, HTTPTOK_DIGITS, &tok, &len, false) != HTTPTOK_DIGITS) return fail(lex, "No content lenght!");
        // A length that does not fit the record is refused, never wrapped.
        int64_t v = digitsValue(tok, len, INT32_MAX);
        if (v > INT32_MAX) return fail(lex, "Content-Length out of range");
        // Two lengths that differ leave the body's end unknown (and which
        // bytes begin the next response); the same one repeated is harmless.
        if (msg->contentLengthPresent && msg->contentLength != v) return fail(lex, "Content-Length values differ");
        msg->contentLength = int32_t(v);
        msg->contentLengthPresent = 1;
        return true;
    }
    case HTTPHDR_CONTENT_TYPE:
        if (Lexer_get(lex, HTTPTOK_TOKEN, &tok, &len, true) != HTTPTOK_TOKEN)
            return fail(lex, "Error reading main content-type");
        msg->contentType = tok;
        if (Lexer_get(lex, '/', nullptr, nullptr, false) != '/') return fail(lex, "Missing slash in content-type");
        if (Lexer_get(lex, HTTPTOK_TOKEN, &tok, &len, true) != HTTPTOK_TOKEN)
            return fail(lex, "Error reading sub content-type");
        msg->contentSubtype = tok;
        return true;
    case HTTPHDR_TRANSFER_ENCODING:
        if (Lexer_get(lex, HTTPTOK_TOKEN, &tok, &len, false) != HTTPTOK_TOKEN)
            return fail(lex, "Invalid transfer-encoding");
        if (len == 7 && g_ascii_strncasecmp(tok, "chunked", 7) == 0) {
            msg->chunked = 1;
            msg->lastChunkSeen = 0;
        }
        return true;
    case HTTPHDR_CONNECTION:
    // Both headers fill the same field, so the later line wins.
    case HTTPHDR_PROXY_CONNECTION:
        if (Lexer_get(lex, HTTPTOK_TOKEN, &tok, &len, true) != HTTPTOK_TOKEN)
            return fail(lex, "Error reading connection");
        msg->connection = tok;
        return true;
    case HTTPHDR_SET_COOKIE:
        if (Lexer_get(lex, HTTPTOK_REST_OF_LINE, &tok, &len, true) == HTTPTOK_REST_OF_LINE) {
            msg->cookie = tok;
            msg->cookieLength = int32_t(len);
        } else {
            // An unreadable cookie does not fail the head: the error is stored, but decoding goes
            // on.
            Lexer_storeError(lex, "Error reading cookie!");
        }
        return true;
    default: g_debug("HttpMsg_decodeHeader: Unhandled header %d\n", index); return false;
    }
}

void HttpMsg_reset(HttpMsg* msg) {
    // Clearing by memset requires HttpMsg to stay plain data. The defaults come after it, so type,
    // subtype and connection are never null, even when the headers are absent.
    memset(msg, 0, sizeof *msg);
    msg->contentType = kDefaultType;
    msg->contentSubtype = kDefaultSubtype;
    msg->connection = kDefaultConnection;
}

// Returns the head's size including leading white space and the blank line, or 0 while the end is
// not there yet. "HTTP/1.1 200 OK" plus two CRLFs gives 15 + 4 = 19.
uint32_t HttpMsg_findHeadEnd(const char* bytes, uint32_t length) {
    uint32_t i = 0;
    while (i < length && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n')) ++i;
    // Leading white space is skipped first so that blank lines ahead of the status line are not
    // taken for the end of the head.
    if (i == length) return 0;
    // Written as i + 3 < length because length - 3 would wrap around for inputs under three bytes.
    for (; i + 3 < length; ++i)
        if (bytes[i] == '\r' && bytes[i + 1] == '\n' && bytes[i + 2] == '\r' && bytes[i + 3] == '\n') return i + 4;
    return 0;
}

namespace {

// strchr also matches the NUL ending its own list, hence the separate test that makes a NUL byte
// stop the skipping.
bool decodeLines(HttpMsg* msg, Lexer* lex, HttpHeaderFn onHeader, void* user) {
    // Leading white space was allowed by the head search.
    uint32_t start = 0;
    while (start < lex->length && strchr(" \t\r\n", lex->text[start]) && lex->text[start] != '\0') ++start;
    Lexer_setPos(lex, start);
    uint32_t probe = 0;
    // Looks ahead through its own position, leaving the token for HttpMsg_decodeStatusLine to read
    // again.
    if (Lexer_getAt(lex, HTTPTOK_PROTOCOL, &probe) != HTTPTOK_PROTOCOL)
        return fail(lex, "No HTTP response start token");
    if (!HttpMsg_decodeStatusLine(msg, lex)) return false;

    for (;;) {
        // Each pass starts at the beginning of a line, so an EOL here is the empty line that ends
        // the head. This is the only successful way out.
        if (Lexer_get(lex, HTTPTOK_EOL, nullptr, nullptr, false) == HTTPTOK_EOL) return true;
        const char* name;
        uint32_t nameLen;
        if (Lexer_get(lex, HTTPTOK_TOKEN, &name, &nameLen, false) != HTTPTOK_TOKEN)
            return fail(lex, "Unexpected token at start of header line");
        int index = knownHeaderIndex(name, nameLen);
        if (index < 0) {
            const char* rest;
            uint32_t restLen;
            if (Lexer_get(lex, HTTPTOK_REST_OF_LINE, &rest, &restLen, false) != HTTPTOK_REST_OF_LINE)
                return fail(lex, "Could not find end of unknown header");
            // The callback gets the whole line from the name on, colon included and without a
            // terminator: for "Server: abc" the length is 6 + 5 = 11.
            if (onHeader) onHeader(user, name, nameLen + restLen);
        } else {
            if (!HttpMsg_decodeHeader(msg, lex, index)) return false;
            uint32_t at = 0;
            // Peeks for the EOL first, so leftover text is skipped only when the value decoder has
            // stopped short of the line's end.
            if (Lexer_mGetAt(lex, kEolOnly, &at) != HTTPTOK_EOL &&
                Lexer_get(lex, HTTPTOK_REST_OF_LINE, nullptr, nullptr, false) != HTTPTOK_REST_OF_LINE)
                return fail(lex, "Could not find end of header (incompled decode)!");
        }
        if (Lexer_get(lex, HTTPTOK_EOL, nullptr, nullptr, false) != HTTPTOK_EOL)
            return fail(lex, "No EOL at end of header");
    }
}

}  // namespace

bool HttpMsg_decode(HttpMsg* msg, char* head, uint32_t length, HttpHeaderFn onHeader, void* user, char* error,
                    size_t errorSize) {
    HttpMsg_reset(msg);
    char poolBuffer[HTTPMSG_ERROR_POOL];
    StrPool pool;
    StrPool_init(&pool, poolBuffer, sizeof poolBuffer);
    Lexer lex;
    Lexer_init(&lex, head, length, &httptok_table, &pool);
    bool ok = decodeLines(msg, &lex, onHeader, user);
    // Runs after failures too, and only once all lexing is done.
    Lexer_flushTerminate(&lex);
    if (!ok && error && errorSize) {
        const char* why = Lexer_getError(&lex);
        // The text must be copied out here, since the lexer's pool lives in this function's stack
        // buffer. On success the caller's error buffer stays untouched.
        g_strlcpy(error, why ? why : "HTTP head not decoded", errorSize);
    }
    return ok;
}

/*
 * Reads an HTTP response from byte pieces of any size and hands its head and body to callbacks.
 * HttpReader_feed collects bytes until the head is whole, decodes it, then takes the body by the
 * framing the head names: chunks, a length, or up to the close. An interim head (status below 200)
 * restarts the reader for the next one. HttpReader_init must run first, HttpReader_restart readies
 * the same reader for another response, and HttpReader_closed decides whether the end of the
 * connection completes or breaks the response. A failure sticks until a restart.
 */
#include "httpclient/httpresponse.h"

#include <glib.h>

#include <cstring>

namespace {

// Eight hex digits hold 32 bits, so the int64_t sum in takeChunkSize cannot overflow before it is
// compared with INT32_MAX.
enum : uint32_t { kMaxChunkHexDigits = 8 };

struct StatusText {
    int code;
    const char* text;
};

const StatusText kStatusTexts[] = {
    {100, "100 Request-URI too long"},
    {101, "101 Switching Protocols"},
    {102, "102 Processing"},
    {103, "103 Checkpoint"},
    {122, "122 Request-URI too long"},
    {200, "200 OK"},
    {201, "201 Created"},
    {202, "202 Accepted"},
    {203, "203 Non-Authoritative Information"},
    {204, "204 No Content"},
    {205, "205 Reset Content"},
    {206, "206 Partial Content"},
    {207, "207 Multi-Status"},
    {226, "226 IM Used "},
    {300, "300 Multiple Choices"},
    {301, "301 Moved Permanently"},
    {302, "302 Found"},
    {303, "303 See Other"},
    {304, "304 Not Modified"},
    {305, "305 Use Proxy"},
    {306, "306 Switch Proxy"},
    {307, "307 Temporary Redirect"},
    {308, "308 Resume Incomplete"},
    {400, "400 Bad Request"},
    {401, "401 Unauthorized"},
    {402, "402 Payment Required"},
    {403, "403 Forbidden"},
    {404, "404 Not Found"},
    {405, "405 Method Not Allowed"},
    {406, "406 Not Acceptable"},
    {407, "407 Proxy Authentication Required"},
    {408, "408 Request Timeout"},
    {409, "409 Conflict"},
    {410, "410 Gone"},
    {411, "411 Length Required"},
    {412, "412 Precondition Failed"},
    {413, "413 Request Entity Too Large"},
    {414, "414 Request-URI Too Long"},
    {415, "415 Unsupported Media Type"},
    {416, "416 Requested Range Not Satisfiable"},
    {417, "417 Expectation Failed"},
    {418, "418 I'm a teapot (RFC 2324)"},
    {422, "422 Unprocessable Entity (WebDAV) (RFC 4918)"},
    {423, "423 Locked (WebDAV)"},
    {424, "424 Failed Dependency (WebDAV) "},
    {425, "425 Unordered Collection"},
    {426, "426 Upgrade Required "},
    {444, "444 No Response"},
    {449, "449 Retry With"},
    {450, "450 Blocked by Windows Parental Controls"},
    {499, "499 Client Closed Request"},
    {500, "500 Internal Server Error"},
    {501, "501 Not Implemented"},
    {502, "502 Bad Gateway"},
    {503, "503 Service Unavailable"},
    {504, "504 Gateway Timeout"},
    {505, "505 HTTP Version Not Supported"},
    {506, "506 Variant Also Negotiates"},
    {507, "507 Insufficient Storage"},
    {509, "509 Bandwidth Limit Exceeded"},
    {510, "510 Not Extended"},
    {598, "598 (Informal convention) network read timeout error"},
    {599, "599 (Informal convention) network connect timeout error"},
};

// Indexed directly by error code, so the order must follow the HTTP_ERR_ constants; slot 0 is a
// filler that HTTP_errorText does not reach.
const char* const kErrorTexts[] = {
    nullptr,
    "Invalid URL",
    "Not found in DNS",
    "Unable to connect",
    "Network failure",
    "HTTP protocol violation",
    "Authentication failure",
    "Invalid server",
    "Server error",
    "Internal error",
    "BAD data",
    "Certificate error",
    "SSL handshake error",
    "SSL rejected",
};

// Moves the reader to its sticky failed state and returns Failed, so that a caller can record the
// reason and leave in one statement.
HttpReadStatus failWith(HttpResponseReader* r, int code, const char* why) {
    r->phase = HttpReaderPhase::Failed;
    r->failCode = code;
    g_strlcpy(r->error, why, sizeof r->error);
    g_debug("HttpReader: %s (%s)", why, HTTP_errorText(code));
    return HttpReadStatus::Failed;
}

bool isHttp11(const HttpMsg* m) { return m->major > 1 || (m->major == 1 && m->minor >= 1); }
bool connectionClose(const HttpMsg* m) { return g_ascii_strcasecmp(m->connection, "close") == 0; }

// Responses that never carry a body.
bool bodyless(const HttpMsg* m) { return m->status < 200 || m->status == 204 || m->status == 304; }

// The body length is known from Content-Length.
bool lengthDelimited(const HttpMsg* m) { return !m->chunked && m->contentLengthPresent; }

// The body runs until the server closes: no length, no chunks, and either the
// server said close or it speaks HTTP/1.0 (which has no other way to end a
// body of unknown length).
bool closeDelimited(const HttpMsg* m) {
    return !bodyless(m) && !m->chunked && !m->contentLengthPresent && (connectionClose(m) || !isHttp11(m));
}

// Asked both before and after body bytes are taken. A bodyless status is complete at once whatever
// length its head names: a 204 with Content-Length 10 waits for nothing.
bool responseComplete(const HttpResponseReader* r) {
    const HttpMsg* m = &r->msg;
    if (bodyless(m)) return true;
    // Transfer coding wins over a Content-Length the server also sent.
    if (m->chunked) return m->chunk.done != 0;
    if (lengthDelimited(m)) return r->received >= m->contentLength;
    // HTTP/1.1 keeping the connection without a length: no body.
    return !closeDelimited(m);
}

// received counts within the current chunk or the announced length, bodyTotal over the whole body,
// so the cap has to be held against bodyTotal.
HttpReadStatus deliver(HttpResponseReader* r, const char* data, uint32_t n) {
    if (n == 0) return HttpReadStatus::More;
    // What fits under the cap is passed on first, so that the bytes seen
    // before the failure do not depend on how the reads were cut.
    bool over = r->maxBody > 0 && r->bodyTotal + n > r->maxBody;
    // With maxBody 4000, bodyTotal 3000 and n 1001, take is 1000: the callback gets those, then
    // the reader fails. A maxBody of 0 or less means no cap.
    uint32_t take = over ? uint32_t(r->maxBody - r->bodyTotal) : n;
    r->received += take;
    r->bodyTotal += take;
    if (take && r->cb.onData) r->cb.onData(r->cb.user, data, take);
    if (over) return failWith(r, HTTP_ERR_INTERNAL, "body over the size limit");
    return HttpReadStatus::More;
}

// Ends the chunk-size line in the size text; false when it is not a size.
bool takeChunkSize(HttpResponseReader* r) {
    HttpChunkState* c = &r->msg.chunk;
    uint32_t len = c->sizeLength;
    uint32_t digits = 0;
    int64_t value = 0;
    // Stops at the first character that is no hex digit, which drops a chunk extension: "5;ext=1"
    // gives 5, and "1a" gives 1 * 16 + 10 = 26.
    while (digits < len && g_ascii_isxdigit(c->sizeText[digits])) {
        // A ninth digit fails even where leading zeros keep the value small, as in "000000005".
        if (digits == kMaxChunkHexDigits) return false;
        value = value * 16 + g_ascii_xdigit_value(c->sizeText[digits]);
        ++digits;
    }
    // "80000000" has only eight digits but is one more than INT32_MAX and would not fit
    // contentLength.
    if (digits == 0 || value > INT32_MAX) return false;
    c->sizeLength = 0;
    // For a chunked body contentLength holds the size of the current chunk, and received starts
    // again from 0 to count towards it.
    r->msg.contentLength = int32_t(value);
    r->received = 0;
    // The chunk of size 0 carries no data; trailer lines follow, up to an empty one.
    if (value == 0) {
        r->msg.lastChunkSeen = 1;
        r->chunkPhase = HttpChunkPhase::Trailer;
        r->trailerLineLength = 0;
    } else {
        r->chunkPhase = HttpChunkPhase::Data;
    }
    return true;
}

// Consumes chunked body bytes; *used tells how many belonged to the body.
HttpReadStatus feedChunked(HttpResponseReader* r, const char* data, uint32_t n, uint32_t* used) {
    HttpChunkState* c = &r->msg.chunk;
    uint32_t i = 0;
    // The phase is kept in the reader, so a piece may end anywhere, even inside a size line. The
    // loop stops once the body is done and leaves bytes behind it uncounted, for HttpReader_feed
    // to find.
    while (i < n && !c->done) {
        switch (r->chunkPhase) {
        case HttpChunkPhase::Size: {
            char ch = data[i++];
            // CR LF behind chunk data (or stray line ends) before the size line.
            if (c->sizeLength == 0 && (ch == '\r' || ch == '\n')) break;
            if (ch == '\r') break;  // the line ends at its LF
            if (ch == '\n') {
                if (!takeChunkSize(r)) return failWith(r, HTTP_ERR_PROTOCOL, "Invalid Chunk Length token");
                break;
            }
            // sizeText needs room for this many characters and the closing NUL; without the check
            // an endless extension would run past it.
            if (c->sizeLength >= HTTPMSG_CHUNK_LINE_MAX)
                return failWith(r, HTTP_ERR_PROTOCOL, "chunk-size line too long");
            c->sizeText[c->sizeLength++] = ch;
            c->sizeText[c->sizeLength] = '\0';
            break;
        }
        case HttpChunkPhase::Data: {
            int64_t want = r->msg.contentLength - r->received;
            // Takes what the chunk still lacks or what the piece still holds, whichever is less: a
            // chunk of 5 with 3 received and 10 bytes at hand gives 2.
            uint32_t take = uint32_t(want < int64_t(n - i) ? want : int64_t(n - i));
            if (deliver(r, data + i, take) == HttpReadStatus::Failed) return HttpReadStatus::Failed;
            i += take;
            // The CR LF behind the data is then skipped by the Size phase.
            if (r->received >= r->msg.contentLength) r->chunkPhase = HttpChunkPhase::Size;
            break;
        }
        case HttpChunkPhase::Trailer: {
            char ch = data[i++];
            if (ch == '\n') {
                // CR is not counted, so a bare CR LF has length 0 and ends the body, while "X-T:
                // y" has length 6 and only resets the count.
                if (r->trailerLineLength == 0) c->done = 1;
                r->trailerLineLength = 0;
            } else if (ch != '\r') {
                ++r->trailerLineLength;
            }
            break;
        }
        }
    }
    *used = i;
    return HttpReadStatus::More;
}

}  // namespace

const char* HTTP_errorText(int code) {
    // Error codes and HTTP statuses share one number space, and the error range is looked at
    // first.
    if (code >= HTTP_ERR_INVALID_URL && code <= HTTP_ERR_SSL_REJECTED) return kErrorTexts[code];
    for (const StatusText& s : kStatusTexts)
        if (s.code == code) return s.text;
    return "Unknown HTTP Error";
}

void HttpReader_init(HttpResponseReader* r, const HttpReaderCallbacks* cb, int64_t maxBody) {
    // Leaves the callbacks null when cb is null; onHead and onData are tested before each call.
    memset(r, 0, sizeof *r);
    if (cb) r->cb = *cb;
    r->maxBody = maxBody;
    HttpReader_restart(r);
}

// Callbacks and maxBody stay as they are; only the progress of the current response is reset.
void HttpReader_restart(HttpResponseReader* r) {
    r->phase = HttpReaderPhase::Head;
    r->chunkPhase = HttpChunkPhase::Size;
    r->headFill = 0;
    r->received = 0;
    r->bodyTotal = 0;
    r->trailerLineLength = 0;
    r->failCode = 0;
    r->error[0] = '\0';
    HttpMsg_reset(&r->msg);
}

HttpReadStatus HttpReader_feed(HttpResponseReader* r, const char* data, uint32_t length) {
    uint32_t pos = 0;
    // One piece may hold an interim head, the final head and its body, so the loop goes through
    // the phases until the bytes run out or the response ends or fails.
    for (;;) {
        switch (r->phase) {
        case HttpReaderPhase::Failed: return HttpReadStatus::Failed;
        case HttpReaderPhase::Done:
            // With length 2 and the body bytes "okXY", pos stands at the X here and the response
            // fails.
            if (pos < length) return failWith(r, HTTP_ERR_PROTOCOL, "bytes after a complete response");
            return HttpReadStatus::Complete;
        case HttpReaderPhase::Head: {
            if (pos == length) return HttpReadStatus::More;
            uint32_t before = r->headFill;
            uint32_t room = HTTPMSG_HEAD_MAX - before;
            uint32_t take = length - pos < room ? length - pos : room;
            memcpy(r->head + before, data + pos, take);
            r->headFill += take;
            uint32_t end = HttpMsg_findHeadEnd(r->head, r->headFill);
            if (end == 0) {
                if (r->headFill >= HTTPMSG_HEAD_MAX) return failWith(r, HTTP_ERR_PROTOCOL, "response head too large");
                return HttpReadStatus::More;
            }
            // end counts from the start of the head, before is what earlier pieces brought: with
            // 30 held, 20 copied and end at 40, pos moves by 10 and the other 10 bytes are read
            // again from data as body.
            pos += end - before;
            // end can equal HTTPMSG_HEAD_MAX, so the buffer needs one byte beyond it.
            r->head[end] = '\0';
            if (!HttpMsg_decode(&r->msg, r->head, end, r->cb.onHeader, r->cb.user, r->error, sizeof r->error) ||
                !Msg_isResponse(&r->msg))
                return failWith(r, HTTP_ERR_PROTOCOL, r->error);
            r->headFill = 0;
            r->received = 0;
            r->bodyTotal = 0;
            r->chunkPhase = HttpChunkPhase::Size;
            bool interim = r->msg.status < 200;
            if (!interim) {
                // Fails on the announced length before onHead runs. A chunked body names no total
                // and is capped in deliver instead.
                if (r->maxBody > 0 && r->msg.contentLengthPresent && !r->msg.chunked &&
                    r->msg.contentLength > r->maxBody)
                    return failWith(r, HTTP_ERR_INTERNAL, "announced body over the size limit");
                if (r->cb.onHead) r->cb.onHead(r->cb.user, &r->msg);
            }
            // Bodyless and interim responses pass through Body as well, where responseComplete is
            // true at once.
            r->phase = HttpReaderPhase::Body;
            break;
        }
        case HttpReaderPhase::Body: {
            HttpMsg* m = &r->msg;
            if (!responseComplete(r) && pos < length) {
                uint32_t used = length - pos;
                if (m->chunked) {
                    if (feedChunked(r, data + pos, length - pos, &used) == HttpReadStatus::Failed)
                        return HttpReadStatus::Failed;
                } else if (lengthDelimited(m)) {
                    int64_t want = m->contentLength - r->received;
                    if (int64_t(used) > want) used = uint32_t(want);
                    if (deliver(r, data + pos, used) == HttpReadStatus::Failed) return HttpReadStatus::Failed;
                } else if (deliver(r, data + pos, used) == HttpReadStatus::Failed) {
                    return HttpReadStatus::Failed;
                }
                pos += used;
            }
            if (!responseComplete(r)) {
                if (pos < length) continue;  // cannot happen: every byte was taken
                return HttpReadStatus::More;
            }
            if (m->status < 200) {
                // Interim response: the final head follows.
                HttpReader_restart(r);
                break;
            }
            r->phase = HttpReaderPhase::Done;
            break;
        }
        }
    }
}

HttpReadStatus HttpReader_closed(HttpResponseReader* r, bool orderly) {
    switch (r->phase) {
    case HttpReaderPhase::Done: return HttpReadStatus::Complete;
    case HttpReaderPhase::Failed: return HttpReadStatus::Failed;
    case HttpReaderPhase::Body:
        // Only a body without any other end mark may finish here, and only on an orderly close; a
        // length one byte short or a reset is a failure.
        if (orderly && closeDelimited(&r->msg)) {
            r->phase = HttpReaderPhase::Done;
            return HttpReadStatus::Complete;
        }
        return failWith(r, HTTP_ERR_NETWORK, "connection closed before the response ended");
    case HttpReaderPhase::Head: break;
    }
    return failWith(r, HTTP_ERR_NETWORK, "connection closed before the response head");
}

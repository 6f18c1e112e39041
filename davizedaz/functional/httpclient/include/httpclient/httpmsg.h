// Response heads: the status line and the headers the client acts on. Values
// are not copied: they are terminated in place inside the caller's head
// buffer and the record points into it.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint32_t {
    HTTPMSG_HEAD_MAX = 2000,       // the connection's head buffer
    HTTPMSG_CHUNK_LINE_MAX = 255,  // chunk-size line without its CR LF
    HTTPMSG_ERROR_POOL = 200,      // bytes for the decoder's error text
};

// Header names the decoder knows, in table order.
enum HttpKnownHeader : int {
    HTTPHDR_CONTENT_LENGTH = 0,
    HTTPHDR_CONTENT_TYPE,
    HTTPHDR_TRANSFER_ENCODING,
    HTTPHDR_CONNECTION,
    HTTPHDR_PROXY_CONNECTION,
    HTTPHDR_SET_COOKIE,
    HTTPHDR_COUNT
};

struct HttpChunkState {
    uint8_t done;  // the empty line after the last chunk was read
    uint8_t sizeLength;
    char sizeText[HTTPMSG_CHUNK_LINE_MAX + 1];
};

struct HttpMsg {
    uint8_t isRequest;  // always 0
    const char* protocol;
    int32_t major;
    int32_t minor;
    int32_t status;
    const char* reason;
    const char* contentType;
    const char* contentSubtype;
    int32_t contentLength;
    int32_t contentLengthPresent;
    const char* connection;
    const char* cookie;
    int32_t cookieLength;
    uint8_t chunked;
    uint8_t lastChunkSeen;
    HttpChunkState chunk;
};

// Receives every header line the decoder does not know: the name's start and
// the length of the whole line without its CR LF (folded lines included).
typedef void (*HttpHeaderFn)(void* user, const char* line, uint32_t length);

inline bool Msg_isResponse(const HttpMsg* msg) { return msg->isRequest == 0; }

// Clears the record to the values a head starts with.
void HttpMsg_reset(HttpMsg* msg);
// Length of the head including its final empty line (leading white space
// counted), or 0 while it is not complete.
uint32_t HttpMsg_findHeadEnd(const char* bytes, uint32_t length);
// Decodes the head in head[0..length) in place. On false, error (when given)
// receives the reason; the record's pointers are then not to be used.
bool HttpMsg_decode(HttpMsg* msg, char* head, uint32_t length, HttpHeaderFn onHeader, void* user, char* error,
                    size_t errorSize);

// Reads one response at a time from a byte stream cut anywhere: the head,
// interim 1xx responses, and the body by Content-Length, chunked coding or
// the server's close. No sockets, timers or clocks; the connection feeds it.
#pragma once

#include <cstdint>

#include "httpclient/httpmsg.h"

// Error codes of a failed request (HTTP_errorText gives their texts).
enum HttpError : int {
    HTTP_ERR_INVALID_URL = 1,
    HTTP_ERR_DNS = 2,
    HTTP_ERR_CONNECT = 3,
    HTTP_ERR_NETWORK = 4,
    HTTP_ERR_PROTOCOL = 5,
    HTTP_ERR_AUTH = 6,
    HTTP_ERR_INVALID_SERVER = 7,
    HTTP_ERR_SERVER = 8,
    HTTP_ERR_INTERNAL = 9,
    HTTP_ERR_BAD_DATA = 10,
    HTTP_ERR_CERTIFICATE = 11,
    HTTP_ERR_SSL_HANDSHAKE = 12,
    HTTP_ERR_SSL_REJECTED = 13,
};

// Texts of the error codes above, and of HTTP status codes (100..599, each
// beginning with its number); "Unknown HTTP Error" for anything else.
const char* HTTP_errorText(int code);

enum class HttpReadStatus { More, Complete, Failed };

struct HttpReaderCallbacks {
    void* user;
    void (*onHead)(void* user, const HttpMsg* msg);  // final heads only
    void (*onData)(void* user, const char* data, uint32_t length);
    HttpHeaderFn onHeader;  // unknown header lines, interim heads included
};

enum class HttpReaderPhase : uint8_t { Head, Body, Done, Failed };
enum class HttpChunkPhase : uint8_t { Size, Data, Trailer };

struct HttpResponseReader {
    HttpReaderCallbacks cb;
    int64_t maxBody;  // 0: no cap
    HttpReaderPhase phase;
    HttpChunkPhase chunkPhase;
    char head[HTTPMSG_HEAD_MAX + 1];
    uint32_t headFill;
    HttpMsg msg;
    int64_t received;   // body bytes (of the current chunk when chunked)
    int64_t bodyTotal;  // body bytes of the final response
    uint32_t trailerLineLength;
    int failCode;
    char error[HTTPMSG_ERROR_POOL];
};

void HttpReader_init(HttpResponseReader* r, const HttpReaderCallbacks* cb, int64_t maxBody);
// Starts the next response on the same connection.
void HttpReader_restart(HttpResponseReader* r);
// Complete once the final response ended; any byte behind it fails.
HttpReadStatus HttpReader_feed(HttpResponseReader* r, const char* data, uint32_t length);
// The server closed the stream (orderly or not): ends a body that runs to the
// close; anything else still open fails with HTTP_ERR_NETWORK.
HttpReadStatus HttpReader_closed(HttpResponseReader* r, bool orderly);

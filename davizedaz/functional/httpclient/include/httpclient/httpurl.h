// Splits an "http://" or "https://" URL into host, port and path.
#pragma once

#include <cstdint>

enum : uint32_t {
    HTTPURL_TEXT_MAX = 2048,    // the URL without its scheme
    HTTPURL_HOST_MAX = 254,     // longer hosts are cut
    HTTPURL_DECODE_MAX = 2046,  // longer URLs are refused
    HTTPURL_PORT_DIGITS = 5,
};

struct HttpUrl {
    char text[HTTPURL_TEXT_MAX + 1];
    char host[HTTPURL_HOST_MAX + 1];  // an IPv6 literal keeps its brackets
    char* path;                       // heap copy from the first "/" (query included), or null
    int32_t port;                     // 0 when the URL names none
};

void HttpUrl_init(HttpUrl* url);
// Frees the path; the record is empty afterwards.
void HttpUrl_free(HttpUrl* url);
// On false the record is left as it was.
bool HttpUrl_decode(HttpUrl* url, const char* text);
const char* HttpUrl_getHost(const HttpUrl* url);

// URLs from text: what decodes has a host, a port in range, a path that
// begins with "/", no blank or control character in either (they go into the
// request as they are), and decodes the same when written back.
#include <cstdlib>
#include <cstring>
#include <string>

#include "httpclient/httpurl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();
    HttpUrl url;
    HttpUrl_init(&url);
    if (!HttpUrl_decode(&url, text.c_str())) return 0;
    size_t hostLen = strlen(url.host);
    if (hostLen == 0 || hostLen > HTTPURL_HOST_MAX) abort();
    if (url.port < 0 || url.port > 65535) abort();
    if (url.path && url.path[0] != '/') abort();
    for (const char* part : {static_cast<const char*>(url.host), static_cast<const char*>(url.path)})
        for (const char* c = part; c && *c; ++c)
            if (static_cast<unsigned char>(*c) <= ' ' || *c == 0x7f) abort();
    if (hostLen < HTTPURL_HOST_MAX && strchr(url.host, '/') == nullptr &&
        (url.host[0] == '[' || !strchr(url.host, '?'))) {
        std::string again = "http://" + std::string(url.host);
        if (url.port) again += ":" + std::to_string(url.port);
        if (url.path) again += url.path;
        HttpUrl other;
        HttpUrl_init(&other);
        if (again.size() <= HTTPURL_DECODE_MAX) {
            if (!HttpUrl_decode(&other, again.c_str())) abort();
            if (strcmp(other.host, url.host) != 0 || other.port != url.port) abort();
            if ((other.path == nullptr) != (url.path == nullptr)) abort();
            if (url.path && strcmp(other.path, url.path) != 0) abort();
        }
        HttpUrl_free(&other);
    }
    HttpUrl_free(&url);
    return 0;
}

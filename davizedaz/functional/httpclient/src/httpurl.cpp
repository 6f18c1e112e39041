#include "httpclient/httpurl.h"

#include <glib.h>

#include <cstring>

void HttpUrl_init(HttpUrl* url) {
    url->text[0] = '\0';
    url->host[0] = '\0';
    url->path = nullptr;
    url->port = 0;
}

void HttpUrl_free(HttpUrl* url) {
    g_free(url->path);
    HttpUrl_init(url);
}

bool HttpUrl_decode(HttpUrl* url, const char* text) {
    if (!url || !text) return false;
    size_t total = strlen(text);
    if (total > HTTPURL_DECODE_MAX) {
        g_debug("HttpUrl_decode: Url too large (%lu),max=%lu\n", (unsigned long)total,
                (unsigned long)HTTPURL_DECODE_MAX);
        return false;
    }
    // The URL's parts go into the request line and the Host header as they
    // are: a blank or a control character (CR LF above all) would end them
    // there and let the URL write lines of its own.
    for (size_t i = 0; i < total; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c <= ' ' || c == 0x7f) {
            g_debug("HttpUrl_decode: Invalid character 0x%02x in URL\n", c);
            return false;
        }
    }
    const char* rest;
    if (strncmp(text, "http://", 7) == 0)
        rest = text + 7;
    else if (strncmp(text, "https://", 8) == 0)
        rest = text + 8;
    else {
        g_debug("HttpUrl_decode: Not a http url: \"%s\"\n", text);
        return false;
    }

    const char* hostEnd;
    if (*rest == '[') {
        hostEnd = strchr(rest, ']');
        if (!hostEnd) {
            g_debug("HTTPUrl_decode: Invalid URL host\n");
            return false;
        }
        ++hostEnd;  // the brackets stay
    } else {
        hostEnd = rest + strcspn(rest, ":/?");
    }
    // No host at all can only fail later, and with a misleading error.
    if (hostEnd == rest) {
        g_debug("HTTPUrl_decode: Invalid URL host\n");
        return false;
    }

    int32_t port = 0;
    const char* p = hostEnd;
    if (*p == ':') {
        ++p;
        uint32_t digits = 0;
        int32_t value = 0;
        while (*p >= '0' && *p <= '9') {
            if (++digits > HTTPURL_PORT_DIGITS) break;
            value = value * 10 + (*p - '0');
            ++p;
        }
        if (digits > HTTPURL_PORT_DIGITS || value > 65535) {
            g_debug("HttpUrl_decode: Invalid URL port\n");
            return false;
        }
        port = value;
    }
    // The path begins at the first "/" that comes before any query.
    size_t toPath = strcspn(p, "/?");
    const char* path = p[toPath] == '/' ? p + toPath : nullptr;

    size_t hostLen = size_t(hostEnd - rest);
    if (hostLen > HTTPURL_HOST_MAX) hostLen = HTTPURL_HOST_MAX;
    g_free(url->path);
    g_strlcpy(url->text, rest, sizeof url->text);
    memcpy(url->host, rest, hostLen);
    url->host[hostLen] = '\0';
    url->path = path ? g_strdup(path) : nullptr;
    url->port = port;
    return true;
}

const char* HttpUrl_getHost(const HttpUrl* url) { return url->host; }

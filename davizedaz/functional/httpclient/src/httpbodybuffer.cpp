#include "httpclient/httpbodybuffer.h"

#include <glib.h>

#include <cstring>

void HttpBodyBuffer_init(HttpBodyBuffer* b, size_t cap) {
    b->data = nullptr;
    b->length = 0;
    b->capacity = 0;
    b->cap = cap;
}

void HttpBodyBuffer_free(HttpBodyBuffer* b) {
    g_free(b->data);
    HttpBodyBuffer_init(b, b->cap);
}

int64_t HttpBodyBuffer_append(HttpBodyBuffer* b, const char* bytes, size_t length, size_t expectedTotal) {
    if (length > b->cap || b->length > b->cap - length) return -1;
    size_t need = b->length + length;
    if (need > b->capacity || !b->data) {
        size_t want = b->capacity ? b->capacity * 2 : 4096;
        if (expectedTotal > want) want = expectedTotal;
        if (want < need) want = need;
        if (want > b->cap) want = b->cap;
        b->data = static_cast<char*>(g_realloc(b->data, want + 1));
        b->capacity = want;
    }
    if (length) memcpy(b->data + b->length, bytes, length);
    b->length = need;
    b->data[need] = '\0';
    return int64_t(need);
}

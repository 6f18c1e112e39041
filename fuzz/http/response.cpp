// Responses from bytes: the outcome (status, error code, body) is the same
// whole, cut in two where the first byte says, and fed in small pieces; a
// body never passes the cap.
#include <cstdlib>
#include <string>

#include "httpclient/httpresponse.h"

namespace {

struct Outcome {
    HttpReadStatus status = HttpReadStatus::More;
    int code = 0;
    std::string body;
};

void onData(void* user, const char* d, uint32_t n) { static_cast<std::string*>(user)->append(d, n); }

Outcome run(const std::string& bytes, size_t step, size_t cut, int64_t cap, bool close) {
    Outcome o;
    static HttpResponseReader r;  // 2 KB of head buffer: keep it off the stack
    HttpReaderCallbacks cb{};
    cb.user = &o.body;
    cb.onData = onData;
    HttpReader_init(&r, &cb, cap);
    size_t pos = 0;
    while (pos < bytes.size() && o.status != HttpReadStatus::Failed) {
        size_t n = step ? step : (pos < cut ? cut - pos : bytes.size() - pos);
        if (n > bytes.size() - pos) n = bytes.size() - pos;
        o.status = HttpReader_feed(&r, bytes.data() + pos, uint32_t(n));
        pos += n;
    }
    if (o.status != HttpReadStatus::Failed && close) o.status = HttpReader_closed(&r, true);
    o.code = r.failCode;
    if (cap > 0 && int64_t(o.body.size()) > cap) abort();
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > 16384) return 0;
    const size_t cut = (size_t(data[0]) << 8 | data[1]) % size;
    const bool close = data[2] & 1;
    const int64_t cap = (data[2] & 2) ? int64_t(data[2]) * 8 : 0;
    std::string bytes(reinterpret_cast<const char*>(data + 3), size - 3);
    Outcome whole = run(bytes, 0, bytes.size(), cap, close);
    Outcome two = run(bytes, 0, cut, cap, close);
    Outcome small = run(bytes, 1 + (data[2] >> 5), 0, cap, close);
    if (two.status != whole.status || two.code != whole.code || two.body != whole.body) abort();
    if (small.status != whole.status || small.code != whole.code || small.body != whole.body) abort();
    return 0;
}

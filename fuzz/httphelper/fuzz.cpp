// Input: a sequence of chunks [op][length][bytes]; op selects the write callback,
// the debug callback (with the info kind taken from op) or the progress callback.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "broker/CurlPP.h"
#include "cantlow/Capture.h"
#include "cantlow/ZvfLogger.h"

namespace capture = Zvf::cantlow::testing;
using tolq::qzc::CurlPP;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        Zvf::cantlow::LogController::GetInstance()->setLogLevel(ZVF_LOG_TRACE);
        return true;
    }();
    (void)once;
    capture::startCapture();
    CurlPP curl;
    std::string expected;
    bool cancelled = false;
    size_t at = 0;
    while (at + 2 <= size) {
        const uint8_t op = data[at];
        size_t len = data[at + 1];
        at += 2;
        if (len > size - at) len = size - at;
        char* bytes = reinterpret_cast<char*>(const_cast<uint8_t*>(data + at));
        switch (op % 4) {
        case 0: {  // body: split the chunk into size x count as libcurl may
            size_t itemSize = (op >> 2) % 4 + 1;
            size_t count = len / itemSize;
            size_t got = CurlPP::curlWriteCallback(bytes, itemSize, count, &curl);
            if (got != itemSize * count) std::abort();
            expected.append(bytes, itemSize * count);
            if (CurlPP::curlWriteCallback(bytes, 1, len, nullptr) != 0) std::abort();
            break;
        }
        case 1: {  // debug text of every kind
            curl_infotype kind = static_cast<curl_infotype>((op >> 2) % CURLINFO_END);
            if (tolq::qzc::curlDebugCallback(nullptr, kind, bytes, len, nullptr) != 0) std::abort();
            break;
        }
        case 2:  // progress, with and without a context
            if ((op >> 2) & 1) {
                curl.cancel();
                cancelled = true;
            }
            {
                int r = CurlPP::curlProgressCallback(nullptr, 0, 0, 0, 0);
                if (r != 0) std::abort();
            }
            break;
        default: {  // overflowing size x count is refused, not wrapped
            size_t got = CurlPP::curlWriteCallback(bytes, SIZE_MAX / 2 + 1 + len, 2, &curl);
            if (got != 0) std::abort();
            break;
        }
        }
        at += len;
    }
    if (curl.responseText() != expected) std::abort();
    if (curl.isCancelled() != cancelled) std::abort();
    for (const auto& e : capture::capturedEntries())
        if (e.function == "curlDebugCallback" && tolq::qzc::carriesCredential(e.text)) std::abort();
    capture::stopCapture();
    return 0;
}

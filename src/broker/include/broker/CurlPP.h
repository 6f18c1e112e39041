// One libcurl easy handle for exactly one transfer.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string>
#include <utility>

#include "tesk/Tesk.h"

namespace tolq {
namespace qzc {

// Handed to libcurl as the progress callback's user data.
struct CurlProgressContext {
    tesk::Mutex* cancelLock;
    bool* cancelled;
};

class CurlPP {
public:
    CurlPP();
    ~CurlPP();
    CurlPP(const CurlPP&) = delete;
    CurlPP& operator=(const CurlPP&) = delete;

    void cancel();
    bool isCancelled();

    CURLcode setOpt(CURLoption option, long value);
    CURLcode setOpt(CURLoption option, const std::string& value);
    CURLcode setOpt(CURLoption option, void* value);
    CURLcode addHeader(const std::pair<std::string, std::string>& header);
    // Runs the transfer; on success the received body replaces `body`.
    CURLcode performRequest(std::string& body);
    // A body longer than this ends the transfer (CURLE_WRITE_ERROR, or
    // CURLE_FILESIZE_EXCEEDED when announced up front); nothing of it is kept.
    void setMaxResponseBytes(size_t bytes);
    bool responseTooLarge() const { return tooLarge_; }
    CURLcode getInfo(CURLINFO info, long* value);
    bool hasHandle() const { return handle_ != nullptr; }

    static size_t curlWriteCallback(char* data, size_t size, size_t count, void* target);
    static int curlProgressCallback(void* context, double dlTotal, double dlNow, double ulTotal, double ulNow);

    // The body collected so far (the write callback's target text).
    const std::string& responseText() const { return response_; }

private:
    std::string response_;
    size_t maxResponseBytes_ = static_cast<size_t>(-1);
    bool tooLarge_ = false;
    CURL* handle_;
    curl_slist* headers_;
    tesk::Mutex cancelLock_;
    bool cancelled_;
    CurlProgressContext progress_;
};

// libcurl's debug output: informational texts only, and never one that carries a
// credential.
int curlDebugCallback(CURL* handle, curl_infotype kind, char* text, size_t length, void* userData);
// True when the text carries a credential marker and must not be logged.
bool carriesCredential(const std::string& text);

}  // namespace qzc
}  // namespace tolq

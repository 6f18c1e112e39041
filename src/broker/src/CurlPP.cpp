#include "broker/CurlPP.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

#include "cantlow/ZvfLogger.h"

namespace tolq {
namespace qzc {

namespace {
ZvfLogger* logger = ZvfLogger_getLogger("zvf.qzc.network");

void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}
}  // namespace

CurlPP::CurlPP() : handle_(nullptr), headers_(nullptr), cancelled_(false) {
    progress_.cancelLock = &cancelLock_;
    progress_.cancelled = &cancelled_;
    initialiseCurlOnce();
    ZVF_LOG(logger, ZVF_LOG_DEBUG, "construct CurlPP (curl version " << curl_version() << ")");
    handle_ = curl_easy_init();
    if (handle_ == nullptr) {
        ZVF_LOG(logger, ZVF_LOG_ERROR, "Error initializing curl");
        return;
    }
    setOpt(CURLOPT_NOSIGNAL, 1L);
    setOpt(CURLOPT_FOLLOWLOCATION, 1L);
    setOpt(CURLOPT_HEADER, 0L);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &CurlPP::curlWriteCallback);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(handle_, CURLOPT_DEBUGFUNCTION, &curlDebugCallback);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    curl_easy_setopt(handle_, CURLOPT_PROGRESSFUNCTION, &CurlPP::curlProgressCallback);
    curl_easy_setopt(handle_, CURLOPT_PROGRESSDATA, &progress_);
#pragma GCC diagnostic pop
    setOpt(CURLOPT_NOPROGRESS, 0L);
    setOpt(CURLOPT_CONNECTTIMEOUT, 10L);
    setOpt(CURLOPT_TIMEOUT, 20L);
    setOpt(CURLOPT_COOKIEFILE, std::string());
    setOpt(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1));
}

CurlPP::~CurlPP() {
    ZVF_LOG(logger, ZVF_LOG_DEBUG, "destruct CurlPP");
    if (headers_ != nullptr) curl_slist_free_all(headers_);
    if (handle_ != nullptr) curl_easy_cleanup(handle_);
}

void CurlPP::cancel() {
    std::lock_guard<tesk::Mutex> lock(cancelLock_);
    ZVF_LOG(logger, ZVF_LOG_DEBUG, "cancel CurlPP");
    cancelled_ = true;
}

bool CurlPP::isCancelled() {
    std::lock_guard<tesk::Mutex> lock(cancelLock_);
    return cancelled_;
}

CURLcode CurlPP::setOpt(CURLoption option, long value) {
    if (handle_ == nullptr) return CURLE_FAILED_INIT;
    return curl_easy_setopt(handle_, option, value);
}

CURLcode CurlPP::setOpt(CURLoption option, const std::string& value) {
    if (handle_ == nullptr) return CURLE_FAILED_INIT;
    // libcurl copies string options (COPYPOSTFIELDS included).
    return curl_easy_setopt(handle_, option, value.c_str());
}

CURLcode CurlPP::setOpt(CURLoption option, void* value) {
    if (handle_ == nullptr) return CURLE_FAILED_INIT;
    return curl_easy_setopt(handle_, option, value);
}

CURLcode CurlPP::addHeader(const std::pair<std::string, std::string>& header) {
    if (handle_ == nullptr || header.first.empty()) return CURLE_FAILED_INIT;
    const std::string line = header.first + ": " + header.second;
    curl_slist* list = curl_slist_append(headers_, line.c_str());
    if (list == nullptr) return CURLE_FAILED_INIT;
    headers_ = list;
    return curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
}

void CurlPP::setMaxResponseBytes(size_t bytes) {
    maxResponseBytes_ = bytes;
    setOpt(CURLOPT_MAXFILESIZE_LARGE, static_cast<long>(bytes));
}

CURLcode CurlPP::performRequest(std::string& body) {
    if (handle_ == nullptr) return CURLE_FAILED_INIT;
    response_.clear();
    tooLarge_ = false;
    ZVF_LOG(logger, ZVF_LOG_DEBUG, "perform request");
    CURLcode code = curl_easy_perform(handle_);
    if (headers_ != nullptr) {
        curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
        curl_slist_free_all(headers_);
        headers_ = nullptr;
    }
    if (code == CURLE_FILESIZE_EXCEEDED) tooLarge_ = true;
    if (tooLarge_) {
        ZVF_LOG(logger, ZVF_LOG_ERROR, "Response body over " << maxResponseBytes_ << " bytes refused");
        std::string().swap(response_);
    }
    if (code == CURLE_OK) body = response_;
    ZVF_LOG(logger, ZVF_LOG_DEBUG,
            "perform request return code " << static_cast<int>(code) << " : " << curl_easy_strerror(code));
    return code;
}

CURLcode CurlPP::getInfo(CURLINFO info, long* value) {
    if (handle_ == nullptr) return CURLE_FAILED_INIT;
    return curl_easy_getinfo(handle_, info, value);
}

size_t CurlPP::curlWriteCallback(char* data, size_t size, size_t count, void* target) {
    CurlPP* self = static_cast<CurlPP*>(target);
    if (self == nullptr) return 0;
    if (size != 0 && count > std::numeric_limits<size_t>::max() / size) return 0;
    const size_t bytes = size * count;
    if (bytes > 0 && data == nullptr) return 0;
    if (bytes > self->maxResponseBytes_ - std::min(self->maxResponseBytes_, self->response_.size())) {
        self->tooLarge_ = true;
        return 0;  // ends the transfer
    }
    self->response_.append(data, bytes);
    return bytes;
}

int CurlPP::curlProgressCallback(void* context, double, double, double, double) {
    CurlProgressContext* ctx = static_cast<CurlProgressContext*>(context);
    bool cancelled = false;
    if (ctx != nullptr && ctx->cancelled != nullptr) {
        if (ctx->cancelLock != nullptr) {
            std::lock_guard<tesk::Mutex> lock(*ctx->cancelLock);
            cancelled = *ctx->cancelled;
        } else {
            cancelled = *ctx->cancelled;
        }
    }
    if (cancelled) {
        ZVF_LOG(logger, ZVF_LOG_INFO, "curlProgressCallback returning -1");
        return -1;
    }
    if (ZvfLog_isTraceEnabled(logger)) ZVF_LOG(logger, ZVF_LOG_TRACE, "curlProgressCallback returning 0");
    return 0;
}

bool carriesCredential(const std::string& text) {
    static const char* const markers[] = {"Authorization: ", "with user '", "<getDevices><user>",
                                          "iPlanetDirectoryPro:"};
    for (const char* m : markers)
        if (text.find(m) != std::string::npos) return true;
    return false;
}

int curlDebugCallback(CURL*, curl_infotype kind, char* text, size_t length, void*) {
    if (kind != CURLINFO_TEXT || text == nullptr) return 0;
    const std::string line(text, length);
    if (carriesCredential(line)) return 0;
    ZVF_LOG_AT(logger, ZVF_LOG_DEBUG, __FILE__, "curlDebugCallback", line);
    return 0;
}

}  // namespace qzc
}  // namespace tolq

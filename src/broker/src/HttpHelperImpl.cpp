#include "broker/HttpHelperImpl.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "broker/CurlPP.h"
#include "cantlow/ZvfLogger.h"
#include "utilities/ConfigFile.h"
#include "zvf/Mutex.h"

namespace tolq {
namespace qzc {

namespace {
ZvfLogger* logger = ZvfLogger_getLogger("zvf.qzc.network");

std::mutex& caMutex() {
    static std::mutex m;
    return m;
}
std::string& caFile() {
    static std::string path = [] {
        const char* env = std::getenv("QZC_CA_FILE");
        return std::string(env ? env : "");
    }();
    return path;
}

enum class Kind { GetHoldingLock, Get, Post };
}  // namespace

// Outlives the helper while a request still uses it.
struct HttpHelperImpl::State {
    zvf::Mutex requestLock;
    std::shared_ptr<CurlPP> pending;
};

namespace {

void applyPeerChecks(CurlPP& curl) {
    curl.setOpt(CURLOPT_SSL_VERIFYPEER, 1L);
    curl.setOpt(CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string ca = HttpHelperImpl::trustedCaFile();
    if (!ca.empty()) curl.setOpt(CURLOPT_CAINFO, ca);
}

// The whole request. It touches only the shared state and its own transfer, never
// the helper object, which may already be gone when the transfer returns.
mrw::HttpResponse runRequest(const std::shared_ptr<HttpHelperImpl::State>& state, Kind kind,
                             const std::string& url, const mrw::HttpHeaderList& headers,
                             const mrw::SafeBuffer* body, std::string& response, long& httpStatus,
                             long* redirectCount) {
    const char* name = kind == Kind::Post ? "doPost" : "doGet";
    std::shared_ptr<CurlPP> curl;
    CURLcode code;
    {
        zvf::ScopedLock lock(state->requestLock);
        if (state->pending) {
            ZVF_LOG(logger, ZVF_LOG_WARN, "cannot " << name << " while pending request to " << url);
            return mrw::HttpResponseEnum::eAborted;
        }
        curl = std::make_shared<CurlPP>();
        curl->setMaxResponseBytes(HttpHelperImpl::maxResponseBytes());
        state->pending = curl;
        if (kind == Kind::Post) {
            curl->setOpt(CURLOPT_URL, url);
            curl->setOpt(CURLOPT_HEADER, 0L);
            curl->setOpt(CURLOPT_FOLLOWLOCATION, 1L);
            curl->setOpt(CURLOPT_VERBOSE, 1L);
            curl->setOpt(CURLOPT_CONNECTTIMEOUT, 10L);
            curl->setOpt(CURLOPT_TIMEOUT, 20L);
            curl->setOpt(CURLOPT_NOSIGNAL, 1L);
            applyPeerChecks(*curl);
        } else {
            curl->setOpt(CURLOPT_URL, url);
            curl->setOpt(CURLOPT_CONNECTTIMEOUT, 10L);
            curl->setOpt(CURLOPT_TIMEOUT, 20L);
            curl->setOpt(CURLOPT_NOSIGNAL, 1L);
            applyPeerChecks(*curl);
            curl->setOpt(CURLOPT_FOLLOWLOCATION, 1L);
        }
        for (const auto& header : headers)
            if (!header.first.empty()) curl->addHeader(header);
        if (kind == Kind::Post) {
            // The body is a text: its bytes up to the first zero, at most size().
            const char* data = reinterpret_cast<const char*>(body->data());
            std::size_t size = body->size();
            std::size_t length = 0;
            while (length < size && data[length] != '\0') ++length;
            curl->setOpt(CURLOPT_COPYPOSTFIELDS, std::string(data ? data : "", length));
        }

        if (kind == Kind::GetHoldingLock) {
            ZVF_LOG(logger, ZVF_LOG_DEBUG, "doGet(" << url << ")");
            httpStatus = 0;
            code = curl->performRequest(response);
            if (code == CURLE_OK) code = curl->getInfo(CURLINFO_RESPONSE_CODE, &httpStatus);
            if (state->pending == curl) state->pending.reset();
        }
    }
    if (kind != Kind::GetHoldingLock) {
        if (kind == Kind::Get) ZVF_LOG(logger, ZVF_LOG_DEBUG, "doGet(" << url << ")");
        httpStatus = 0;
        if (redirectCount != nullptr) *redirectCount = 0;
        code = curl->performRequest(response);
        if (code == CURLE_OK) {
            code = curl->getInfo(CURLINFO_RESPONSE_CODE, &httpStatus);
            if (redirectCount != nullptr) curl->getInfo(CURLINFO_REDIRECT_COUNT, redirectCount);
        }
        zvf::ScopedLock lock(state->requestLock);
        // The destructor may have cleared it already.
        if (state->pending == curl) state->pending.reset();
    }
    const mrw::HttpResponse result = HttpHelperImpl::mapCurlCode(code);
    ZVF_LOG(logger, ZVF_LOG_DEBUG, name << " - " << mrw::HttpResponseEnum::toString(result));
    return result;
}

}  // namespace

HttpHelperImpl::HttpHelperImpl() : state_(std::make_shared<State>()) {}

HttpHelperImpl::~HttpHelperImpl() {
    zvf::ScopedLock lock(state_->requestLock);
    if (state_->pending) {
        ZVF_LOG(logger, ZVF_LOG_DEBUG, "cancel pending request");
        state_->pending->cancel();
        state_->pending.reset();
    }
}

mrw::HttpResponse HttpHelperImpl::doGet(const std::string& url, int, const mrw::HttpHeaderList& headers, bool,
                                        std::string& response, long& httpStatus, const std::string&) {
    std::shared_ptr<State> state = state_;
    return runRequest(state, Kind::GetHoldingLock, url, headers, nullptr, response, httpStatus, nullptr);
}

mrw::HttpResponse HttpHelperImpl::doGet(const std::string& url, int, const mrw::HttpHeaderList& headers, bool,
                                        int, std::string& response, long& httpStatus, long& redirectCount,
                                        const std::string&) {
    std::shared_ptr<State> state = state_;
    return runRequest(state, Kind::Get, url, headers, nullptr, response, httpStatus, &redirectCount);
}

mrw::HttpResponse HttpHelperImpl::doPost(const std::string& url, int, const mrw::HttpHeaderList& headers,
                                         const mrw::SafeBuffer& body, std::string& response, long& httpStatus,
                                         const std::string&) {
    std::shared_ptr<State> state = state_;
    return runRequest(state, Kind::Post, url, headers, &body, response, httpStatus, nullptr);
}

mrw::HttpResponse HttpHelperImpl::doPost(const std::string& url, int, const mrw::HttpHeaderList& headers, bool,
                                         int, const mrw::SafeBuffer& body, std::string& response,
                                         long& httpStatus, const std::string&) {
    std::shared_ptr<State> state = state_;
    return runRequest(state, Kind::Post, url, headers, &body, response, httpStatus, nullptr);
}

mrw::HttpResponse HttpHelperImpl::doPut(const std::string& url, int, const mrw::HttpHeaderList&,
                                        const mrw::SafeBuffer&, std::string&, long&, const std::string&) {
    ZVF_LOG(logger, ZVF_LOG_DEBUG, "doPut(" << url << ") - Currently not supported!");
    return mrw::HttpResponseEnum::eOk;
}

mrw::HttpResponse HttpHelperImpl::doDelete(const std::string& url, int, const mrw::HttpHeaderList&, std::string&,
                                           long&, const std::string&) {
    ZVF_LOG(logger, ZVF_LOG_DEBUG, "doDelete(" << url << ") - Currently not supported!");
    return mrw::HttpResponseEnum::eOk;
}

mrw::HttpResponse HttpHelperImpl::doPatch(const std::string& url, int, const mrw::HttpHeaderList&,
                                          const mrw::SafeBuffer&, std::string&, long&, const std::string&) {
    ZVF_LOG(logger, ZVF_LOG_DEBUG, "doPatch(" << url << ") - Currently not supported!");
    return mrw::HttpResponseEnum::eOk;
}

namespace {
std::atomic<size_t>& maxBodySetting() {
    static std::atomic<size_t> value{[] {
        const std::string text = ConfigFile("norvel.conf").lookup("http", "max_response_bytes");
        char* end = nullptr;
        unsigned long long parsed = text.empty() ? 0 : std::strtoull(text.c_str(), &end, 10);
        if (parsed > 0 && end && *end == '\0') return static_cast<size_t>(parsed);
        if (!text.empty())
            ZVF_LOG(logger, ZVF_LOG_WARN, "Ignoring [http] max_response_bytes = " << text << "; using "
                                                                                  << HttpHelperImpl::kDefaultMaxResponseBytes);
        return HttpHelperImpl::kDefaultMaxResponseBytes;
    }()};
    return value;
}
}  // namespace

void HttpHelperImpl::setMaxResponseBytes(size_t bytes) { maxBodySetting().store(bytes); }

size_t HttpHelperImpl::maxResponseBytes() { return maxBodySetting().load(); }

void HttpHelperImpl::setTrustedCaFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(caMutex());
    caFile() = path;
}

std::string HttpHelperImpl::trustedCaFile() {
    std::lock_guard<std::mutex> lock(caMutex());
    return caFile();
}

mrw::HttpResponse HttpHelperImpl::mapCurlCode(int code) {
    switch (code) {
    case CURLE_OK: return mrw::HttpResponseEnum::eOk;
    case CURLE_COULDNT_RESOLVE_PROXY: return mrw::HttpResponseEnum::eCouldNotResolveProxy;
    case CURLE_COULDNT_RESOLVE_HOST: return mrw::HttpResponseEnum::eCouldNotResolveHost;
    case CURLE_COULDNT_CONNECT: return mrw::HttpResponseEnum::eCouldNotConnect;
    case CURLE_OPERATION_TIMEDOUT: return mrw::HttpResponseEnum::eTimedOut;
    case CURLE_ABORTED_BY_CALLBACK: return mrw::HttpResponseEnum::eAborted;
    case CURLE_TFTP_NOTFOUND: return mrw::HttpResponseEnum::eNotFound;
    case CURLE_REMOTE_DISK_FULL: return mrw::HttpResponseEnum::eDiskFull;
    default: return mrw::HttpResponseEnum::eUnknownError;
    }
}

}  // namespace qzc
}  // namespace tolq

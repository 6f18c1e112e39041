// The call-control library's HTTP helper over libcurl: one transfer at a time.
#pragma once

#include <memory>
#include <string>

#include "morrow/Interfaces.h"

namespace tolq {
namespace qzc {

class HttpHelperImpl : public mrw::HttpHelper {
public:
    HttpHelperImpl();
    // Cancels a running transfer. The requests hold the helper's state by shared
    // ownership, so a request still returning from an aborted transfer never
    // touches freed memory.
    ~HttpHelperImpl() override;

    // Holds the request lock for the whole transfer: a second request waits.
    mrw::HttpResponse doGet(const std::string& url, int timeoutSeconds, const mrw::HttpHeaderList& headers,
                            bool followRedirects, std::string& response, long& httpStatus,
                            const std::string& requestTag) override;
    // Releases the lock before the transfer: a second request is refused with 13
    // and the destructor can cancel this one.
    mrw::HttpResponse doGet(const std::string& url, int timeoutSeconds, const mrw::HttpHeaderList& headers,
                            bool followRedirects, int maxRedirects, std::string& response, long& httpStatus,
                            long& redirectCount, const std::string& requestTag) override;
    mrw::HttpResponse doPost(const std::string& url, int timeoutSeconds, const mrw::HttpHeaderList& headers,
                             const mrw::SafeBuffer& body, std::string& response, long& httpStatus,
                             const std::string& requestTag) override;
    mrw::HttpResponse doPost(const std::string& url, int timeoutSeconds, const mrw::HttpHeaderList& headers,
                             bool followRedirects, int maxRedirects, const mrw::SafeBuffer& body,
                             std::string& response, long& httpStatus, const std::string& requestTag) override;
    mrw::HttpResponse doPut(const std::string& url, int timeoutSeconds, const mrw::HttpHeaderList& headers,
                            const mrw::SafeBuffer& body, std::string& response, long& httpStatus,
                            const std::string& requestTag) override;
    mrw::HttpResponse doDelete(const std::string& url, int timeoutSeconds, const mrw::HttpHeaderList& headers,
                               std::string& response, long& httpStatus, const std::string& requestTag) override;
    mrw::HttpResponse doPatch(const std::string& url, int timeoutSeconds, const mrw::HttpHeaderList& headers,
                              const mrw::SafeBuffer& body, std::string& response, long& httpStatus,
                              const std::string& requestTag) override;

    // Certificate authorities the peer check trusts: a PEM bundle file, or empty
    // for the platform's roots. Process-wide; the default comes from QZC_CA_FILE.
    static void setTrustedCaFile(const std::string& path);
    static std::string trustedCaFile();

    // The longest response body taken; a longer one fails the request. Process-wide;
    // the default (kDefaultMaxResponseBytes) may be set in norvel.conf,
    // [http] max_response_bytes.
    static const size_t kDefaultMaxResponseBytes = 8 * 1024 * 1024;
    static void setMaxResponseBytes(size_t bytes);
    static size_t maxResponseBytes();

    // libcurl result code -> the library's result.
    static mrw::HttpResponse mapCurlCode(int code);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace qzc
}  // namespace tolq

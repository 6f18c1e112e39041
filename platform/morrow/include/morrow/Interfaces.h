// Interfaces the host program implements for the call-control library.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <openssl/types.h>

#include "morrow/Types.h"

namespace mrw {

// Declared here, not included, because CallControl.h includes this header and the reverse would be
// circular. Shared pointers to incomplete types are enough for the observer signatures below.
class CC_Device;
class CC_DeviceInfo;
class CC_Line;
class CC_LineInfo;
class CC_Call;
class CC_CallInfo;
typedef std::shared_ptr<CC_Device> CC_DevicePtr;
typedef std::shared_ptr<CC_DeviceInfo> CC_DeviceInfoPtr;
typedef std::shared_ptr<CC_Line> CC_LinePtr;
typedef std::shared_ptr<CC_LineInfo> CC_LineInfoPtr;
typedef std::shared_ptr<CC_Call> CC_CallPtr;
typedef std::shared_ptr<CC_CallInfo> CC_CallInfoPtr;

// Fetches and posts documents for the library. The arguments the library passes
// beyond URL, headers, body and outputs are hints a host may ignore.
class HttpHelper {
public:
    // All overloads are pure, so a host has to implement each of them. Overriding one doGet or
    // doPost in a derived class hides its other overload there, so calls through the derived type
    // may need a using declaration.
    virtual ~HttpHelper() {}
    // The text and the status come back through the reference arguments, while the return value is
    // a separate result. A caller has to look at both.
    virtual HttpResponse doGet(const std::string& url, int timeoutSeconds, const HttpHeaderList& headers,
                               bool followRedirects, std::string& response, long& httpStatus,
                               const std::string& requestTag) = 0;
    // Adds a redirect limit before the outputs and a count of redirects after the status, so its
    // arguments do not line up with the shorter form.
    virtual HttpResponse doGet(const std::string& url, int timeoutSeconds, const HttpHeaderList& headers,
                               bool followRedirects, int maxRedirects, std::string& response,
                               long& httpStatus, long& redirectCount, const std::string& requestTag) = 0;
    virtual HttpResponse doPost(const std::string& url, int timeoutSeconds, const HttpHeaderList& headers,
                                const SafeBuffer& body, std::string& response, long& httpStatus,
                                const std::string& requestTag) = 0;
    // Here the redirect arguments stand before the body, whereas the shorter form has the body
    // directly after the headers.
    virtual HttpResponse doPost(const std::string& url, int timeoutSeconds, const HttpHeaderList& headers,
                                bool followRedirects, int maxRedirects, const SafeBuffer& body,
                                std::string& response, long& httpStatus, const std::string& requestTag) = 0;
    virtual HttpResponse doPut(const std::string& url, int timeoutSeconds, const HttpHeaderList& headers,
                               const SafeBuffer& body, std::string& response, long& httpStatus,
                               const std::string& requestTag) = 0;
    // The one changing request here that carries no body.
    virtual HttpResponse doDelete(const std::string& url, int timeoutSeconds, const HttpHeaderList& headers,
                                  std::string& response, long& httpStatus, const std::string& requestTag) = 0;
    virtual HttpResponse doPatch(const std::string& url, int timeoutSeconds, const HttpHeaderList& headers,
                                 const SafeBuffer& body, std::string& response, long& httpStatus,
                                 const std::string& requestTag) = 0;
};
typedef std::shared_ptr<HttpHelper> HttpHelperPtr;

// The locally significant certificate as text and its private key.
typedef std::pair<std::string, SecureString> LocalCryptographicData;

// Keeps the library's records for it.
class StorageHelper {
public:
    virtual ~StorageHelper() {}
    // Reads return the content itself with no error result, so the signature does not tell a
    // missing record from an empty one. Writes report through their bool.
    virtual std::string readCTL(const std::string& identifier) = 0;
    virtual bool writeCTL(const std::string& identifier, const std::string& content) = 0;
    // Certificate and key travel as one pair, so an implementation should store and replace them
    // together. A key from one write with a certificate from another would not match.
    virtual LocalCryptographicData readLocalCryptographicData(const std::string& identifier) = 0;
    virtual bool writeLocalCryptographicData(const std::string& identifier,
                                             const LocalCryptographicData& data) = 0;
    // Uses SafeBuffer where most records are plain strings, so the content may hold any bytes and
    // its size must come from the buffer.
    virtual SafeBuffer readDeviceConfig(const std::string& name) = 0;
    virtual bool writeDeviceConfig(const std::string& name, const SafeBuffer& content) = 0;
    virtual std::string readADRs(const std::string& name) = 0;
    virtual bool writeADRs(const std::string& name, const std::string& content) = 0;
    virtual std::string readDLRs(const std::string& name) = 0;
    virtual bool writeDLRs(const std::string& name, const std::string& content) = 0;
    virtual std::string readSingleRegisterByDefault(const std::string& name) = 0;
    virtual bool writeSingleRegisterByDefault(const std::string& name, const std::string& content) = 0;
};
typedef std::shared_ptr<StorageHelper> StorageHelperPtr;

// Judges the certificates servers present to the library.
class CertificateVerifier {
public:
    virtual ~CertificateVerifier() {}
    // The certificate is borrowed through a raw OpenSSL pointer. An implementation that keeps it
    // beyond the call needs its own reference, taken with X509_up_ref.
    virtual bool verify(X509* certificate, const std::string& identifier) = 0;
    // Gives the whole verification context, from which the chain can be read, and several server
    // names instead of a single certificate. An implementation has to decide in both forms, as
    // either may be called.
    virtual bool verify(X509_STORE_CTX* context, const std::vector<std::string>& serverNames,
                        const std::string& identifier) = 0;
};

// Describes a frame apart from its bytes: the sink needs both, since the buffer knows its size but
// not its width, height or format.
class VideoFrameDescription {
public:
    VideoFrameDescription(int pixelFormat, int width, int height)
        : pixelFormat_(pixelFormat), width_(width), height_(height) {}
    virtual ~VideoFrameDescription() {}
    int getPixelFormat() const { return pixelFormat_; }
    int getWidth() const { return width_; }
    int getHeight() const { return height_; }

private:
    int pixelFormat_, width_, height_;
};

class VideoFrameBuffer {
public:
    // Takes the vector by value and moves it, so a caller that moves its bytes in avoids copying a
    // whole frame. Being explicit, it keeps a vector from turning into a frame buffer unnoticed.
    explicit VideoFrameBuffer(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {}
    virtual ~VideoFrameBuffer() {}
    // Valid only while this buffer exists. An empty buffer may give a null pointer, so check
    // getSize before reading.
    const unsigned char* getData() const { return bytes_.data(); }
    std::size_t getSize() const { return bytes_.size(); }

private:
    std::vector<unsigned char> bytes_;
};

// Draws decoded frames into one window; owned by the library once created.
class RenderSink {
public:
    // Must be virtual because the library destroys sinks through this base type.
    virtual ~RenderSink() {}
    // Both arguments are shared pointers, so a sink that draws later can keep them and the frame
    // stays alive until it lets go.
    virtual void render(std::shared_ptr<VideoFrameDescription> description,
                        std::shared_ptr<VideoFrameBuffer> buffer) = 0;
};

class RenderSinkFactory {
public:
    virtual ~RenderSinkFactory() {}
    // Ownership passes to the library with the returned pointer. Return a new object for each call
    // and do not delete it in the host, or the sink would be destroyed twice.
    virtual RenderSink* createRenderSink(void* windowHandle, int streamKind) = 0;
    virtual bool isAvailable(void* windowHandle) = 0;
};

// Corners of the region of interest inside a picture.
struct VideoRegion {
    // Right and bottom lie just past the region, since the size is a plain difference: left 80 and
    // right 560 give a width of 480. The defaults give an empty region of 0 by 0.
    int left = 0, top = 0, right = 0, bottom = 0;
    int getWidth() const { return right - left; }
    int getHeight() const { return bottom - top; }
};

// How the camera's picture is laid out: a layout code, its size and the region of interest.
class VideoLayout {
public:
    // Width and height are those of the whole picture; the size of the region comes from the
    // region itself. A 640x480 picture can thus carry a region 480 wide.
    VideoLayout(int layoutCode, int width, int height, VideoRegion roi)
        : layoutCode_(layoutCode), width_(width), height_(height), roi_(roi) {}
    int getLayoutCode() const { return layoutCode_; }
    int getWidth() const { return width_; }
    int getHeight() const { return height_; }
    // A reference into this layout, so copy the region if it is needed after the layout is gone.
    const VideoRegion& getRegionOfInterest() const { return roi_; }

private:
    int layoutCode_, width_, height_;
    VideoRegion roi_;
};

// Told about the picture of a preview window; called on the library's event thread.
class VideoRenderObserver {
public:
    virtual ~VideoRenderObserver() {}
    // The layout is shared, so an observer may keep it after returning. Work that belongs on
    // another thread, such as resizing a window, has to be handed over from here.
    virtual void onVideoResolutionChanged(int streamId, std::shared_ptr<VideoLayout> layout) = 0;
};

// Library events; every operation is called on the library's event thread.
class CC_Observer {
public:
    virtual ~CC_Observer() {}
    // The empty bodies let a host override just the events it needs. A signature that differs
    // slightly would compile and never be called, so mark overrides with override.
    virtual void onDeviceEvent(CC_DeviceEvent event, CC_DevicePtr device, CC_DeviceInfoPtr info) {}
    virtual void onDeviceInfoEvent(CC_DeviceInfoEvent event, CC_DeviceInfoPtr info) {}
    virtual void onLineEvent(CC_LineEvent event, CC_LinePtr line, CC_LineInfoPtr info) {}
    // Carries the live call along with a snapshot. Use the call to act and the info to see its
    // state, without asking for it again.
    virtual void onCallEvent(CC_CallEvent event, CC_CallPtr call, CC_CallInfoPtr info) {}
};
typedef std::shared_ptr<CC_Observer> CC_ObserverPtr;

class Media_Observer {
public:
    virtual ~Media_Observer() {}
    // Start and stop arrive as separate calls, so a host that plays a ring tone has to keep it
    // going between them, for the call named here.
    virtual void onRingStart(CC_CallPtr call) {}
    virtual void onRingStop(CC_CallPtr call) {}
};

class Mrw_Observer {
public:
    virtual ~Mrw_Observer() {}
    // Only the name is passed; CallControlManager::getDeviceByName turns it into a list entry.
    virtual void onAvailablePhoneEvent(const std::string& deviceName) {}
    virtual void onCallControlModeChange(CallControlMode mode) {}
    virtual void onUnavailablePhoneEvent(const std::string& deviceName) {}
};

class ConnectionStatusObserver {
public:
    virtual ~ConnectionStatusObserver() {}
    // Pure, unlike the operations of the other event observers, so a host that derives from this
    // class has to implement it.
    virtual void onConnectionStatusChange(ConnectionStatus status) = 0;
};

// Opaque objects the host hands to the library and never sees again.
class MediaProvider {
public:
    // The only member. It lets a host derive any type of its own and hand it to
    // CallControlManager::create as a shared pointer.
    virtual ~MediaProvider() {}
};

}  // namespace mrw

// Public interface of the stream library: named one-way message streams over the
// local message bus. Streams are created by CreateStream and freed only by
// ReleaseStream.
#pragma once

namespace QzcCommunication {

class IStream;

class IStreamObserver {
public:
    virtual void OnStreamStateChange(IStream* stream, bool available) = 0;
    // The bytes are valid only during the call.
    virtual void OnStreamMessageReceived(IStream* stream, const char* data, int size) = 0;
    virtual ~IStreamObserver() {}
};

// No virtual destructor: a stream is freed only by ReleaseStream.
class IStream {
public:
    virtual void RegisterObserver(IStreamObserver* observer) = 0;
    virtual void UnregisterObserver(IStreamObserver* observer) = 0;
    virtual bool IsAvailable() = 0;
    virtual int Send(const char* data, int size) = 0;
    virtual int Receive(char** data, int* size, int timeoutMs) = 0;

protected:
    ~IStream() {}
};

enum StreamDirection { STREAM_SEND = 0, STREAM_RECEIVE = 1 };

enum StreamResult {
    STREAM_OK = 0,
    STREAM_TIMEOUT = 1,
    STREAM_NO_CONNECTION = 2,
    STREAM_THREAD_NOT_STARTED = 3,
    STREAM_TRANSPORT_ERROR = 4,
    STREAM_NOT_ALLOWED = 6,
    STREAM_BAD_DIRECTION = 7,
    STREAM_NOT_AVAILABLE = 8,
};

}  // namespace QzcCommunication

extern "C" {
__attribute__((visibility("default"))) int CreateStream(QzcCommunication::IStream** stream, const char* queueName,
                                                        int direction, bool publish, bool callbackMode);
__attribute__((visibility("default"))) int ReleaseStream(QzcCommunication::IStream* stream);
}

// How the device proxy obtains its streams, so that tests can hand it in-process
// streams and the program the stream library's own.
#pragma once

#include "brimlet/IStream.h"

namespace devicemgr {

class StreamFactory {
public:
    virtual ~StreamFactory() = default;
    // Same contract as CreateStream: 0 and a stream, or a stream result and null.
    virtual int createStream(QzcCommunication::IStream** stream, const char* queueName, int direction,
                             bool publish, bool callbackMode) = 0;
    virtual void releaseStream(QzcCommunication::IStream* stream) = 0;
};

}  // namespace devicemgr

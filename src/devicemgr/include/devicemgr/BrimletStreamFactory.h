// The stream factory over the stream library's exports. Header-only, so that only
// the programs that link the stream library compile it.
#pragma once

#include "devicemgr/StreamFactory.h"

namespace devicemgr {

class BrimletStreamFactory : public StreamFactory {
public:
    int createStream(QzcCommunication::IStream** stream, const char* queueName, int direction, bool publish,
                     bool callbackMode) override {
        return CreateStream(stream, queueName, direction, publish, callbackMode);
    }
    void releaseStream(QzcCommunication::IStream* stream) override { ReleaseStream(stream); }
};

}  // namespace devicemgr

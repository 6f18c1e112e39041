// The two exported entry points. No exception crosses them.
#include "TcStream.h"

using QzcCommunication::IStream;
using QzcCommunication::TcStream;

// Hands out a stream whose worker is already running, and on release ends the worker before the
// socket and the object go. Arguments are checked first and those refusals leave *stream
// untouched, whereas a failed construction or worker start sets it to null.
extern "C" int CreateStream(IStream** stream, const char* queueName, int direction, bool publish,
                            bool callbackMode) {
    if (direction == 2) return QzcCommunication::STREAM_NOT_ALLOWED;
    if (direction != 0 && direction != 1) return QzcCommunication::STREAM_BAD_DIRECTION;
    if (!stream || !queueName) return QzcCommunication::STREAM_NOT_ALLOWED;
    TcStream* created = nullptr;
    try {
        created = new TcStream(queueName, direction, publish, callbackMode);
    } catch (...) {
        *stream = nullptr;
        return QzcCommunication::STREAM_THREAD_NOT_STARTED;
    }
    const int result = created->StartWorker();
    if (result != QzcCommunication::STREAM_OK) {
        delete created;
        *stream = nullptr;
        return result;
    }
    *stream = created;
    return QzcCommunication::STREAM_OK;
}

extern "C" int ReleaseStream(IStream* stream) {
    TcStream* tc = stream ? dynamic_cast<TcStream*>(stream) : nullptr;
    if (!tc) return QzcCommunication::STREAM_OK;
    // The worker reads the data socket, so it is joined before the socket is dropped.
    tc->StopWorker();
    tc->DropDataSocket();
    delete tc;
    return QzcCommunication::STREAM_OK;
}

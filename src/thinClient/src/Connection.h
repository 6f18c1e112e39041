// The stream observer of the log collector: takes the hosted side's records on
// "LogCollectionPull" and answers on "LogCollectionPush".
#pragma once

#include "LogFiles.h"
#include "Signalling.pb.h"
#include "brimlet/IStream.h"

#include <functional>

namespace solvark {

// The stream library's two exports; tests hand in doubles.
struct StreamFunctions {
    std::function<int(QzcCommunication::IStream**, const char*, int, bool, bool)> create;
    std::function<int(QzcCommunication::IStream*)> release;
};
StreamFunctions LibraryStreams();

class Connection : public QzcCommunication::IStreamObserver {
public:
    Connection(CollectLogs& collector, UserFile& userFile, StreamFunctions streams = LibraryStreams());
    ~Connection() override;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void OnStreamStateChange(QzcCommunication::IStream* stream, bool available) override;
    void OnStreamMessageReceived(QzcCommunication::IStream* stream, const char* data, int size) override;

    void SendData(logCommon::Message message);

private:
    void RequestLogs();
    void LogLevel(const logCommon::Message& message);

    QzcCommunication::IStream* receiving_ = nullptr;
    QzcCommunication::IStream* sending_ = nullptr;
    CollectLogs& collector_;
    UserFile& userFile_;
    StreamFunctions streams_;
};

// The application object: owns the collector, the connection and the user file.
class LogCollectorApp {
public:
    explicit LogCollectorApp(StreamFunctions streams = LibraryStreams());
    ~LogCollectorApp();
    LogCollectorApp(const LogCollectorApp&) = delete;
    LogCollectorApp& operator=(const LogCollectorApp&) = delete;

private:
    CollectLogs* collector_;
    Connection* connection_;
    UserFile* userFile_;
};

}  // namespace solvark

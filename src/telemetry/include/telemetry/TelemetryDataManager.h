// Answers the hosted client's telemetry requests ("Stream_TelemetryRequest")
// with freshly collected data on "Stream_TelemetryData".
#pragma once

#include "brimlet/IStream.h"
#include "telemetry/TelemetryDataCollector.h"

#include <functional>
#include <map>

namespace tolq {
namespace qzc {

class TelemetryDataManager : public QzcCommunication::IStreamObserver {
public:
    // How streams are made and freed; CreateStream and ReleaseStream by default.
    struct StreamFunctions {
        std::function<int(QzcCommunication::IStream**, const char*, int, bool, bool)> create;
        std::function<int(QzcCommunication::IStream*)> release;
        static StreamFunctions library();
    };

    TelemetryDataManager();
    explicit TelemetryDataManager(StreamFunctions streams);
    ~TelemetryDataManager() override;

    TelemetryDataManager(const TelemetryDataManager&) = delete;
    TelemetryDataManager& operator=(const TelemetryDataManager&) = delete;

    void OnStreamStateChange(QzcCommunication::IStream* stream, bool available) override;
    void OnStreamMessageReceived(QzcCommunication::IStream* stream, const char* data, int size) override;

private:
    void collectClientData();
    void sendClientData();

    TelemetryDataCollectorFactory* factory_ = nullptr;
    std::map<TelemetryDataType, TelemetryDataCollector*> collectors_;
    QzcCommunication::IStream* sendStream_ = nullptr;
    QzcCommunication::IStream* receiveStream_ = nullptr;
    StreamFunctions streams_;
};

}  // namespace qzc
}  // namespace tolq

// Feeds bytes to the telemetry manager's request handler as the receiving
// stream would deliver them. Every block gets at most one answer, an answer
// exactly when the block reads as a request, and every answer parses.
#include "telemetry/TelemetryDataManager.h"

#include "TelemetryDataMessage.pb.h"
#include "win32/Registry.h"

#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

class Stream final : public QzcCommunication::IStream {
public:
    void RegisterObserver(QzcCommunication::IStreamObserver* o) override { observer = o; }
    void UnregisterObserver(QzcCommunication::IStreamObserver*) override { observer = nullptr; }
    bool IsAvailable() override { return true; }
    int Send(const char* data, int size) override {
        sent.emplace_back(data, static_cast<size_t>(size));
        return 0;
    }
    int Receive(char**, int*, int) override { return QzcCommunication::STREAM_NOT_ALLOWED; }
    QzcCommunication::IStreamObserver* observer = nullptr;
    std::vector<std::string> sent;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool once = [] {
        // Reads only, and from nowhere that exists.
        win32::setRegistryRoot("/nonexistent/telemetry-fuzz-registry");
        // A parse error line per input would cost most of the run.
        google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int, const std::string&) {});
        return true;
    }();
    (void)once;

    Stream send, receive;
    tolq::qzc::TelemetryDataManager::StreamFunctions functions;
    functions.create = [&](QzcCommunication::IStream** out, const char* name, int, bool, bool) {
        *out = std::string(name) == "Stream_TelemetryData" ? static_cast<QzcCommunication::IStream*>(&send)
                                                           : static_cast<QzcCommunication::IStream*>(&receive);
        return 0;
    };
    functions.release = [](QzcCommunication::IStream*) { return 0; };

    tolq::qzc::TelemetryDataManager manager(functions);
    Check(receive.observer != nullptr);
    receive.observer->OnStreamMessageReceived(&receive, reinterpret_cast<const char*>(data), static_cast<int>(size));

    tolq::communication::TelemetryMessage request;
    (void)request.ParseFromArray(data, static_cast<int>(size));
    const bool isRequest = request.type() == tolq::communication::eTelemetryClientDataRequest;
    Check(send.sent.size() == (isRequest ? 1u : 0u));
    if (isRequest) {
        tolq::communication::TelemetryMessage answer;
        tolq::communication::TelemetryData payload;
        Check(answer.ParseFromString(send.sent[0]));
        Check(answer.type() == tolq::communication::eTelemetryClientData);
        Check(payload.ParseFromString(answer.data()));
        Check(payload.has_platformdata() && payload.has_systemdata() && payload.has_productdata());
    }
    return 0;
}

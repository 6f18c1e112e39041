// Feeds bytes to the telemetry manager's request handler as the receiving
// stream would deliver them. Every block gets at most one answer, an answer
// exactly when the block reads as a request, and every answer parses.
#include "telemetry/TelemetryDataManager.h"

#include "TelemetryDataMessage.pb.h"
#include "brimlet/testing/StreamDouble.h"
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

    brimlet_test::StreamBench<tolq::qzc::TelemetryDataManager::StreamFunctions> streams;
    tolq::qzc::TelemetryDataManager manager(streams.Functions());
    brimlet_test::StreamDouble* receive = streams.Get("Stream_TelemetryRequest");
    brimlet_test::StreamDouble* send = streams.Get("Stream_TelemetryData");
    Check(receive != nullptr && send != nullptr && receive->Observers() == 1);
    receive->Deliver(std::string(reinterpret_cast<const char*>(data), size));

    tolq::communication::TelemetryMessage request;
    (void)request.ParseFromArray(data, static_cast<int>(size));
    const bool isRequest = request.type() == tolq::communication::eTelemetryClientDataRequest;
    const std::vector<std::string> sent = send->Sent();
    Check(sent.size() == (isRequest ? 1u : 0u));
    if (isRequest) {
        tolq::communication::TelemetryMessage answer;
        tolq::communication::TelemetryData payload;
        Check(answer.ParseFromString(sent[0]));
        Check(answer.type() == tolq::communication::eTelemetryClientData);
        Check(payload.ParseFromString(answer.data()));
        Check(payload.has_platformdata() && payload.has_systemdata() && payload.has_productdata());
    }
    return 0;
}

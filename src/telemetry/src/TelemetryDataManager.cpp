/*
 * Runs the request and answer cycle of client telemetry over two streams. The constructor makes
 * one collector per data type, then the sending stream, then the receiving one, and registers
 * itself as observer of both. A request on the receiving stream makes every collector read its
 * facts again, after which their records are packed into one message and sent. A stream that could
 * not be created stays null and is left out from then on, so the manager still constructs and
 * destructs normally.
 */
#include "telemetry/TelemetryDataManager.h"

#include "TelemetryDataMessage.pb.h"
#include "cantlow/ZvfLogger.h"

namespace tolq {
namespace qzc {

namespace {
ZvfLogger* const logger = ZvfLogger_getLogger("zvf.qzc.telemetry");
}

TelemetryDataManager::StreamFunctions TelemetryDataManager::StreamFunctions::library() {
    // CreateStream and ReleaseStream are held as std::function, so a caller can pass another pair,
    // as the tests do with in-process streams.
    return StreamFunctions{&CreateStream, &ReleaseStream};
}

TelemetryDataManager::TelemetryDataManager() : TelemetryDataManager(StreamFunctions::library()) {}

// The functions are kept for the manager's whole life, because the destructor needs release to
// free what create made here.
TelemetryDataManager::TelemetryDataManager(StreamFunctions streams) : streams_(std::move(streams)) {
    ZVF_LOG(logger, ZVF_LOG_INFO, "Creating TelemetryDataManager...");
    factory_ = new TelemetryDataCollectorFactory();

    ZVF_LOG(logger, ZVF_LOG_DEBUG, "Creating telemetry data collectors...");
    // The collectors have to exist before the receiving stream is registered below, since a
    // request may arrive from that moment on.
    for (TelemetryDataType type : {kSystemData, kPlatformData, kProductData})
        collectors_[type] = factory_->createDataCollector(type);
    ZVF_LOG(logger, ZVF_LOG_DEBUG, "Telemetry data collectors have been created.");

    QzcCommunication::IStream* stream = nullptr;
    if (streams_.create(&stream, "Stream_TelemetryData", QzcCommunication::STREAM_SEND, false, true) ==
            QzcCommunication::STREAM_OK &&
        stream) {
        sendStream_ = stream;
        sendStream_->RegisterObserver(this);
    } else {
        ZVF_LOG(logger, ZVF_LOG_ERROR, "Failed to create send-stream!");
    }

    // Cleared so that a failed second create cannot leave the sending stream's pointer behind to
    // be mistaken for the receiving one.
    stream = nullptr;
    if (streams_.create(&stream, "Stream_TelemetryRequest", QzcCommunication::STREAM_RECEIVE, false, true) ==
            QzcCommunication::STREAM_OK &&
        stream) {
        // Stored before registering, because OnStreamMessageReceived drops messages from a stream
        // that is not receiveStream_, including one delivered during registration.
        receiveStream_ = stream;
        receiveStream_->RegisterObserver(this);
    } else {
        ZVF_LOG(logger, ZVF_LOG_ERROR, "Failed to create receive-stream!");
    }

    ZVF_LOG(logger, ZVF_LOG_INFO, "TelemetryDataManager has been created.");
}

TelemetryDataManager::~TelemetryDataManager() {
    ZVF_LOG(logger, ZVF_LOG_INFO, "Destroying TelemetryDataManager...");
    // Leave and free the streams first: no request may reach a manager whose
    // collectors are gone.
    if (sendStream_) sendStream_->UnregisterObserver(this);
    if (receiveStream_) receiveStream_->UnregisterObserver(this);
    if (sendStream_) streams_.release(sendStream_);
    if (receiveStream_) streams_.release(receiveStream_);
    sendStream_ = nullptr;
    receiveStream_ = nullptr;

    // The collectors keep no reference to their factory, so it can go before them.
    delete factory_;
    factory_ = nullptr;
    ZVF_LOG(logger, ZVF_LOG_INFO, "TelemetryDataManager has been destroyed.");
    for (auto& entry : collectors_) delete entry.second;
    collectors_.clear();
}

// Availability is not tracked; the result of Send alone decides whether an answer counts as sent.
void TelemetryDataManager::OnStreamStateChange(QzcCommunication::IStream*, bool) {}

void TelemetryDataManager::OnStreamMessageReceived(QzcCommunication::IStream* stream, const char* data, int size) {
    // This object observes both streams, so a message arriving on the sending one is dropped here
    // before it is logged or parsed.
    if (!stream || stream != receiveStream_) return;
    ZVF_LOG(logger, ZVF_LOG_TRACE, "Message received.");
    // A null buffer or negative size becomes an empty block, which ParseFromArray can take.
    if (!data || size < 0) size = 0;

    tolq::communication::TelemetryMessage message;
    // A block that fails to parse is handled by what its fields read.
    (void)message.ParseFromArray(data, size);
    // An absent type reads as eTelemetryClientDataRequest, so an empty block is answered like a
    // request. A type the enum does not declare is kept out of the field and reads the same way.
    if (message.type() != tolq::communication::eTelemetryClientDataRequest) {
        ZVF_LOG(logger, ZVF_LOG_INFO, "Unknown telemetry message received.");
        return;
    }
    ZVF_LOG(logger, ZVF_LOG_INFO, "eTelemetryClientDataRequest - message received.");
    // Collect before sending: getData serialises what the collectors last stored, so the other
    // order would send the previous request's facts.
    collectClientData();
    sendClientData();
}

void TelemetryDataManager::collectClientData() {
    ZVF_LOG(logger, ZVF_LOG_INFO, "Collecting client data...");
    for (TelemetryDataType type : {kSystemData, kPlatformData, kProductData}) {
        TelemetryDataCollector* collector = collectors_[type];
        // The factory returns null for a type it does not know, and such an entry is skipped.
        if (collector) collector->collectData();
    }
    ZVF_LOG(logger, ZVF_LOG_INFO, "Client data has been collected.");
}

void TelemetryDataManager::sendClientData() {
    ZVF_LOG(logger, ZVF_LOG_INFO, "Retreiving and formating client data before sending...");
    tolq::communication::TelemetryData data;
    // A null collector leaves its field absent, whereas a collector with empty facts still gives a
    // present record.
    if (TelemetryDataCollector* c = collectors_[kSystemData]) data.set_systemdata(c->getData());
    if (TelemetryDataCollector* c = collectors_[kPlatformData]) data.set_platformdata(c->getData());
    if (TelemetryDataCollector* c = collectors_[kProductData]) data.set_productdata(c->getData());
    ZVF_LOG(logger, ZVF_LOG_INFO, "Client data has been retrieved.");

    tolq::communication::TelemetryMessage message;
    message.set_type(tolq::communication::eTelemetryClientData);
    // The answer is nested as bytes: each record is a bytes field of TelemetryData, which is
    // itself the data field of the envelope. A receiver has to parse all three levels in turn.
    message.set_data(data.SerializeAsString());
    const std::string bytes = message.SerializeAsString();
    ZVF_LOG(logger, ZVF_LOG_TRACE, "Client data has been formated, Sending client data to remote side...");

    // Null when the constructor could not create the stream; the finished answer is then dropped
    // with neither result logged.
    if (!sendStream_) return;
    // A failed send is not retried. The next request collects and sends a new answer.
    if (sendStream_->Send(bytes.data(), static_cast<int>(bytes.size())) != QzcCommunication::STREAM_OK)
        ZVF_LOG(logger, ZVF_LOG_ERROR, "Client data has not been sent, error has occured");
    else
        ZVF_LOG(logger, ZVF_LOG_INFO, "Client data has been sent.");
}

}  // namespace qzc
}  // namespace tolq

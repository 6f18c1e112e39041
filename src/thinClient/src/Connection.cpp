/*
 * Serves log collection requests that come in as protobuf messages on one stream and sends the
 * answers on another. A received block is parsed and dispatched on its signal, and the work,
 * including a whole collection run, is done inside that stream callback before it returns.
 * Gathering, deleting and the configuration files are left to the collector, the user file and the
 * free functions of LogFiles. The application object owns these parts and stops the collector
 * before it takes the streams down.
 */
#include "Connection.h"

#include "Logging.h"

#include <string>
#include <vector>

namespace solvark {

SOLVARK_LOGGER();

namespace {
// This share is held as long as the file's statics live, so the reference handed out by
// Controller() does not depend on another owner.
const std::shared_ptr<Zvf::cantlow::LogController> g_controller = Zvf::cantlow::LogController::GetInstance();
}

Zvf::cantlow::LogController& Controller() { return *g_controller; }

StreamFunctions LibraryStreams() {
    StreamFunctions f;
    f.create = [](QzcCommunication::IStream** out, const char* name, int direction, bool publish, bool callback) {
        return ::CreateStream(out, name, direction, publish, callback);
    };
    f.release = [](QzcCommunication::IStream* stream) { return ::ReleaseStream(stream); };
    return f;
}

// A stream that cannot be created is logged as fatal and its pointer stays null; the object is
// still built. The other methods therefore test the pointers before use.
Connection::Connection(CollectLogs& collector, UserFile& userFile, StreamFunctions streams)
    : collector_(collector), userFile_(userFile), streams_(std::move(streams)) {
    const char* fn = "Connection::Connection";
    QzcCommunication::IStream* stream = nullptr;
    int rc = streams_.create(&stream, "LogCollectionPull", QzcCommunication::STREAM_RECEIVE, false, true);
    if (rc == 0 && stream) {
        receiving_ = stream;
        receiving_->RegisterObserver(this);
    } else {
        ZvfLog(g_log, ZVF_LOG_FATAL, __FILE__, __LINE__, fn,
               "Failed to create receiving stream (" + std::to_string(rc) + ")");
    }
    stream = nullptr;
    rc = streams_.create(&stream, "LogCollectionPush", QzcCommunication::STREAM_SEND, false, true);
    if (rc == 0 && stream) {
        sending_ = stream;
        sending_->RegisterObserver(this);
    } else {
        ZvfLog(g_log, ZVF_LOG_FATAL, __FILE__, __LINE__, fn,
               "Failed to create sending stream (" + std::to_string(rc) + ")");
    }
}

Connection::~Connection() {
    // Either stream's worker may be in a callback that reads both streams. Unregistering
    // waits for a callback in progress and stops later ones, so both are unregistered
    // before either is released. Then the receiving stream first: no record is handled
    // once it is gone.
    if (receiving_) receiving_->UnregisterObserver(this);
    if (sending_) sending_->UnregisterObserver(this);
    // The members are cleared before the release, so they never point at a stream that is already
    // gone.
    QzcCommunication::IStream* receiving = receiving_;
    QzcCommunication::IStream* sending = sending_;
    receiving_ = nullptr;
    sending_ = nullptr;
    streams_.release(receiving);
    streams_.release(sending);
}

// The arguments are ignored: a change on either stream logs the state of both.
void Connection::OnStreamStateChange(QzcCommunication::IStream*, bool) {
    const char* fn = "Connection::OnStreamStateChange";
    if (receiving_) SLOG(ZVF_LOG_DEBUG, fn, "Receiving Stream available: " << (receiving_->IsAvailable() ? 1 : 0));
    if (sending_) SLOG(ZVF_LOG_DEBUG, fn, "Sending Stream available: " << (sending_->IsAvailable() ? 1 : 0));
}

void Connection::OnStreamMessageReceived(QzcCommunication::IStream*, const char* data, int size) {
    const char* fn = "Connection::OnStreamMessageReceived";
    logCommon::Message message;
    // A null pointer is accepted only together with size 0. The size is tested first because the
    // parser takes it as given.
    if (size < 0 || (size > 0 && !data) || !message.ParseFromArray(data, size)) {
        // Half a record is never acted on.
        ZvfLog(g_log, ZVF_LOG_ERROR, __FILE__, __LINE__, fn,
               "Dropped a block that is no log message (" + std::to_string(size) + " bytes)");
        return;
    }
    const std::string stars(44, '*');
    SLOG(ZVF_LOG_DEBUG, fn, stars);
    SLOG(ZVF_LOG_DEBUG, fn, "* Received Message Info: " << message.DebugString());
    // An unset enum field reads as its default value, so without this test a message with no
    // signal could be handled as if it carried one.
    if (message.has_signalling()) {
        switch (message.signalling()) {
        case logCommon::SIG_PING: {
            SLOG(ZVF_LOG_DEBUG, fn, "PING message received");
            SLOG(ZVF_LOG_DEBUG, fn, "Sending PONG message");
            logCommon::Message answer;
            answer.set_signalling(logCommon::SIG_PONG);
            SendData(answer);
            break;
        }
        case logCommon::SIG_PONG:
            SLOG(ZVF_LOG_DEBUG, fn, "PONG message received");
            break;
        case logCommon::SIG_REQUEST_LOGS:
            RequestLogs();
            break;
        case logCommon::SIG_RESPONSE_LOGS:
            SLOG(ZVF_LOG_DEBUG, fn, "Response Logs messsage.");
            break;
        case logCommon::SIG_RESPONSE_INVALID_USER:
            SLOG(ZVF_LOG_DEBUG, fn, "Invalid User message.");
            break;
        case logCommon::SIG_LOG_LEVEL:
            LogLevel(message);
            break;
        case logCommon::SIG_DELETE_LOGS: {
            SLOG(ZVF_LOG_DEBUG, fn, "Delete Logs messsage.");
            // Deletion comes before the acknowledgement. DeleteAllLogs reports no result, so the
            // answer says that the pass has run, not that each file is gone: files locked by
            // another holder stay.
            DeleteAllLogs();
            logCommon::Message answer;
            answer.set_signalling(logCommon::SIG_DELETE_ACK);
            SendData(answer);
            break;
        }
        default:
            break;
        }
    }
    SLOG(ZVF_LOG_DEBUG, fn, "* Finished Processing Message");
    SLOG(ZVF_LOG_DEBUG, fn, stars);
    // The log reaches the disk as the program runs, not only when an archive is made.
    ZvfLogger_flush();
}

// Sends one answer for each of the four parts, then a completion message, five in all. A part that
// fails becomes SIG_ERROR_LOGS and the loop goes on, so the other side can still count the parts.
// The flush comes first so that buffered log lines are in the files before they are collected.
void Connection::RequestLogs() {
    const char* fn = "Connection::OnStreamMessageReceived";
    SLOG(ZVF_LOG_DEBUG, fn, "Request Logs messsage, flushing logs");
    ZvfLogger_flush();
    // One blob serves all the parts. GatherLogs clears it before it collects, so part 2 cannot
    // carry bytes left from part 1.
    Data blob;
    for (int part = 1; part <= 4; ++part) {
        SLOG(ZVF_LOG_DEBUG, fn, std::string(43, '-'));
        SLOG(ZVF_LOG_DEBUG, fn, "About to run script to get logs part: " << part);
        const bool gathered = collector_.GatherLogs(blob, part);
        logCommon::Message answer;
        if (gathered) {
            const std::string name = "clientSideLogs-Part-" + std::to_string(part) + ".7z";
            answer.set_signalling(logCommon::SIG_RESPONSE_LOGS);
            // A part can count as gathered and still be empty, when no archive was there to read.
            // The pointer is then null, and the empty literal with count 0 stands in for it.
            answer.set_data(blob.Bytes() ? blob.Bytes() : "", static_cast<size_t>(blob.Count()));
            answer.set_size(blob.Count());
            answer.set_filename(name);
            SLOG(ZVF_LOG_DEBUG, fn, "About to send file named: " << name);
        } else {
            answer.set_signalling(logCommon::SIG_ERROR_LOGS);
        }
        SLOG(ZVF_LOG_DEBUG, fn, "Sending log response message.");
        // Moved rather than copied, because the message holds the whole archive of the part.
        SendData(std::move(answer));
    }
    SLOG(ZVF_LOG_DEBUG, fn, "Last part sent, sending message to signal completion.");
    logCommon::Message complete;
    complete.set_signalling(logCommon::SIG_LOG_RESPONSE_COMPLETE);
    SendData(complete);
}

// Switches detailed logging on or off, both in this process and, through the configuration file,
// on disk. The acknowledgement goes out on each path, also when the user ID or level is missing
// and nothing was changed.
void Connection::LogLevel(const logCommon::Message& message) {
    const char* fn = "Connection::OnStreamMessageReceived";
    SLOG(ZVF_LOG_DEBUG, fn, "Log Level messsage.");
    if (!message.has_level() || !message.has_userid()) {
        SLOG(ZVF_LOG_DEBUG, fn, "The message is missing user ID or level.");
    } else if (message.level() == logCommon::SIG_LOG_TRACE || message.level() == logCommon::SIG_LOG_DEBUG) {
        // Trace and debug requests both end up as debug here.
        Controller().setLogLevel(ZVF_LOG_DEBUG);
        SLOG(ZVF_LOG_DEBUG, fn, "Write Log File.");
        WriteLogConfig();
        userFile_.WriteUserFile(message.userid());
    } else {
        Controller().setLogLevel(ZVF_LOG_INFO);
        SLOG(ZVF_LOG_DEBUG, fn, "Remove Log File.");
        DeleteLogConfig();
        userFile_.RemoveUserFile();
        // Leaving debug logging also drops what was logged so far, apart from files that are still
        // locked.
        DeleteAllLogs();
    }
    logCommon::Message answer;
    answer.set_signalling(logCommon::SIG_LOG_ACK);
    SendData(answer);
}

void Connection::SendData(logCommon::Message message) {
    const char* fn = "Connection::SendData";
    // The signal's default value could equal the one compared, hence the has_signalling test. An
    // archive answer is dumped only at trace level, since its text form would put all the archive
    // bytes into the debug log.
    if (message.signalling() == logCommon::SIG_RESPONSE_LOGS && message.has_signalling()) {
        SLOG(ZVF_LOG_DEBUG, fn, "Send SIG_RESPONSE_LOGS Message. Size: " << message.size());
        SLOG(ZVF_LOG_TRACE, fn, "Send Message Info: " << message.DebugString());
    } else {
        SLOG(ZVF_LOG_DEBUG, fn, "Send Message Info: " << message.DebugString());
    }
    const size_t size = message.ByteSizeLong();
    std::vector<char> buffer(size);
    // A message with no fields set has size 0: there is nothing to encode, and an empty block is
    // sent.
    if (size > 0 && !message.SerializeToArray(buffer.data(), static_cast<int>(size))) {
        ZvfLog(g_log, ZVF_LOG_ERROR, __FILE__, __LINE__, fn, "Could not encode the message.");
        return;
    }
    // Without a sending stream the answer is dropped here, after it has been logged.
    if (!sending_) return;
    int rc = sending_->Send(buffer.data(), static_cast<int>(size));
    if (rc != 0) ZvfLog(g_log, ZVF_LOG_ERROR, __FILE__, __LINE__, fn, "Error Sending Message (" + std::to_string(rc) + ")");
}

LogCollectorApp::LogCollectorApp(StreamFunctions streams)
    : collector_(new CollectLogs), connection_(nullptr), userFile_(new UserFile) {
    // Built in the body, not in the initializer list: members are initialized in the order of
    // their declaration, and userFile_ comes after connection_, so it would not exist yet.
    connection_ = new Connection(*collector_, *userFile_, std::move(streams));
}

LogCollectorApp::~LogCollectorApp() {
    // A collection in progress is cut short, so the stop does not wait for the
    // command; its remaining parts go out as errors before the streams go.
    collector_->Stop();
    // The connection's streams go first, so that no callback outlives the parts
    // it uses.
    delete connection_;
    // The connection holds references to both of these, so they can go only after it.
    delete collector_;
    delete userFile_;
}

}  // namespace solvark

// Feeds bytes to the log collector's dispatcher as its receiving stream would.
// A block gets the answers its record asks for (none when it does not decode),
// and every answer parses.
#include "Connection.h"

#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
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
        // Files go to a private folder; the archive path cannot be formed, so a
        // request for logs answers with error parts and runs no command.
        char tmpl[] = "/tmp/solvark-fuzz-XXXXXX";
        const char* root = mkdtemp(tmpl);
        if (!root) std::abort();
        static std::string folder = root;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        });
        setenv("LOCALAPPDATA", root, 1);
        setenv("APPDATA", root, 1);
        setenv("TEMP", std::string(300, 'x').c_str(), 1);
        return true;
    }();
    (void)once;

    Stream send, receive;
    solvark::StreamFunctions functions;
    functions.create = [&](QzcCommunication::IStream** out, const char* name, int, bool, bool) {
        *out = std::string(name) == "LogCollectionPush" ? &send : &receive;
        return 0;
    };
    functions.release = [](QzcCommunication::IStream*) { return 0; };
    solvark::CollectLogs collector;
    solvark::UserFile userFile;
    solvark::Connection connection(collector, userFile, functions);
    Check(receive.observer == &connection);
    receive.observer->OnStreamMessageReceived(&receive, reinterpret_cast<const char*>(data),
                                              static_cast<int>(size));

    logCommon::Message record;
    size_t expected = 0;
    if (record.ParseFromArray(data, static_cast<int>(size)) && record.has_signalling()) {
        switch (record.signalling()) {
        case logCommon::SIG_PING:
        case logCommon::SIG_LOG_LEVEL:
        case logCommon::SIG_DELETE_LOGS: expected = 1; break;
        case logCommon::SIG_REQUEST_LOGS: expected = 5; break;
        default: break;
        }
    }
    Check(send.sent.size() == expected);
    for (const auto& bytes : send.sent) {
        logCommon::Message answer;
        Check(answer.ParseFromString(bytes));
        Check(answer.has_signalling());
    }
    return 0;
}

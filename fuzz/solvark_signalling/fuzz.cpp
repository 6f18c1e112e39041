// Feeds bytes to the log collector's dispatcher as its receiving stream would.
// A block gets the answers its record asks for (none when it does not decode),
// and every answer parses.
#include "Connection.h"

#include "brimlet/testing/StreamDouble.h"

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

    brimlet_test::StreamBench<solvark::StreamFunctions> streams;
    solvark::CollectLogs collector;
    solvark::UserFile userFile;
    solvark::Connection connection(collector, userFile, streams.Functions());
    brimlet_test::StreamDouble* receive = streams.Get("LogCollectionPull");
    brimlet_test::StreamDouble* send = streams.Get("LogCollectionPush");
    Check(receive != nullptr && send != nullptr && receive->Observers() == 1);
    receive->Deliver(std::string(reinterpret_cast<const char*>(data), size));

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
    const std::vector<std::string> sent = send->Sent();
    Check(sent.size() == expected);
    for (const auto& bytes : sent) {
        logCommon::Message answer;
        Check(answer.ParseFromString(bytes));
        Check(answer.has_signalling());
    }
    return 0;
}

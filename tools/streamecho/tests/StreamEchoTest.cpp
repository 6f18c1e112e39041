// streamecho against a fake bus that joins its two queues directly.
#include "FakeBus.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <cstdio>

using brimlet_test::FakeBus;

namespace {

struct EchoRun {
    int status;
    std::string output;
};

// Runs the tool through the shell and waits for it to end. Its error output is joined in, so a
// failed expectation can show it. Status is -1 when the tool could not be started or did not exit
// normally.
EchoRun RunEcho(const std::string& args) {
    EchoRun run{-1, ""};
    FILE* p = popen((std::string(STREAMECHO_PATH) + " " + args + " 2>&1").c_str(), "r");
    if (!p) return run;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) run.output += buf;
    const int status = pclose(p);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace

TEST(StreamEcho, PassesWhenMessagesComeBackAndFailsWhenTheyDoNot) {
    const std::string joinedAddress = brimlet_test::NextQueueAddress();
    const std::string sendAddress = brimlet_test::NextQueueAddress();
    const std::string deadAddress = brimlet_test::NextQueueAddress();
    std::atomic<bool> joined{true};
    FakeBus bus;  // after what its handler reads, so that its thread ends first
    // The tool asks here for the address of each queue, so joined alone decides whether its
    // messages can come back. Requests other than getQueueAddress are answered as active.
    bus.SetHandler([&](const nlohmann::json& req) {
        const std::string command = req.value("command", "");
        if (command == "getQueueAddress") {
            // Joined: both queues share one endpoint. Otherwise the receiving
            // side is left on an endpoint nobody binds.
            const bool receiving = req.value("type", "") == "PULL";
            if (joined) return FakeBus::Reply({{"address", joinedAddress}});
            return FakeBus::Reply({{"address", receiving ? deadAddress : sendAddress}});
        }
        return FakeBus::Reply({{"active", true}});
    });

    EchoRun ok = RunEcho("--send EchoQ --receive EchoBackQ --count 200 --size 100 --timeout 20");
    EXPECT_EQ(0, ok.status) << ok.output;
    EXPECT_NE(std::string::npos, ok.output.find("sent 200, received 200, intact and in order 200")) << ok.output;
    EXPECT_NE(std::string::npos, ok.output.find("PASS")) << ok.output;

    // No tool is running at this point, as RunEcho returns only after the first one has ended, so
    // the change affects the second run alone.
    joined = false;
    EchoRun lost = RunEcho("--count 5 --timeout 3");
    EXPECT_EQ(1, lost.status) << lost.output;
    // The summary with "received 0" is printed only after both streams became available. This
    // therefore shows that the messages were lost, not that the streams failed to open.
    EXPECT_NE(std::string::npos, lost.output.find("received 0")) << lost.output;

    // Both are refused while the options are parsed, before any stream is created.
    EXPECT_EQ(2, RunEcho("--count 0").status);
    EXPECT_EQ(2, RunEcho("--bogus").status);
}

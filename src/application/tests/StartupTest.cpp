/*
 * Tests the start-up steps: correcting and setting the CPU score, registering with a broker,
 * logging version lines and naming crash dumps. RecordingBroker takes the broker's place, keeps
 * what it is told and can be set to refuse a score or to ask for a storage helper. The
 * registration tests run in a temporary working directory with a made-up network adapter, so the
 * configuration file and the device name come from the test and not from the machine.
 */
#include "CrashHandler.h"
#include "Startup.h"
#include "cantlow/Capture.h"
#include "cantlow/ZvfLogger.h"

#include "win32/SystemInfo.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace cap = Zvf::cantlow::testing;

// Scores below 100 are cut to three quarters and rounded down, so 99 gives 74 (from 74.25) and 1
// gives 0. From 100 upwards they stay as they are.
TEST(Startup, CpuScoreCorrection) {
    const int cases[][2] = {{100, 100}, {250, 250}, {99, 74}, {10, 7}, {1, 0}, {0, 0}};
    for (const auto& c : cases) EXPECT_EQ(c[1], correctCpuScore(c[0])) << c[0];
}

// Records what start-up asks of the broker.
struct RecordingBroker {
    // The calculated score, where -1 makes applyCpuScore set nothing.
    int score = -1;
    bool acceptScore = true;
    // Both start at -2, meaning never set, because -1 is itself a value that start-up stores as
    // the cached score.
    int setScore = -2;
    int cachedScore = -2;
    struct Connection {
        std::string address, device;
        bool fromConfig;
    };
    std::vector<Connection> connections;
    bool wantsStorageHelper = false;
    int storageHelperSet = 0;

    int calculateTolqCPUScore() { return score; }
    void setTolqCPUScore(int s) { setScore = s; }
    // With acceptScore false this reads back 0 whatever was set, which is how a test makes the
    // double check fail.
    int getTolqCPUScore() { return acceptScore ? setScore : 0; }
    void setCachedTolqCPUScore(int s) { cachedScore = s; }
    int receivedConnectionInfo(const std::string& a, const std::string& d, zvf::SecureString ctl,
                               zvf::SecureString lsc, zvf::SecureString key, bool fromConfig) {
        EXPECT_TRUE(ctl.isEmpty() && lsc.isEmpty() && key.isEmpty());
        connections.push_back({a, d, fromConfig});
        // A result of 1 asks for the storage helper. It turns to 0 once setStorageHelper has been
        // called, so a caller that sets the helper and tries again succeeds on the second attempt.
        return wantsStorageHelper && storageHelperSet == 0 ? 1 : 0;
    }
    void setStorageHelper() { ++storageHelperSet; }
};

TEST(Startup, CpuScoreIsSetAndDoubleChecked) {
    struct Case {
        int calculated;
        bool accepted;
        int expectedSet;     // -2: never set
        int expectedCached;  // -2: never set
    } cases[] = {
        {-1, true, -2, -2}, {100, true, 100, -2}, {99, true, 74, -2}, {10, true, 7, -2}, {150, false, 150, -1},
    };
    // For 99 the corrected 74 is set and reads back as 74, so the cached score stays alone. For
    // 150 the refusing broker reads back 0, the mismatch is noticed and -1 is cached.
    for (const auto& c : cases) {
        RecordingBroker broker;
        broker.score = c.calculated;
        broker.acceptScore = c.accepted;
        applyCpuScore(broker);
        EXPECT_EQ(c.expectedSet, broker.setScore) << c.calculated;
        EXPECT_EQ(c.expectedCached, broker.cachedScore) << c.calculated;
    }
}

class RegistrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array.
        char tmpl[] = "/tmp/qzc-startup-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(tmpl));
        dir_ = tmpl;
        char cwd[4096];
        ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
        oldCwd_ = cwd;
        // The tests write norvel.conf by a relative name, so the working directory decides which
        // file attemptRegistration finds.
        ASSERT_EQ(0, ::chdir(dir_.c_str()));
        win32::AdapterAddresses eth;
        eth.adapterName = "eth0";
        eth.operStatus = win32::IfOperStatusUp;
        eth.ifType = win32::IF_TYPE_ETHERNET_CSMACD;
        eth.physicalAddress = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
        eth.dhcpv4Server = "10.0.0.1";
        // The adapter is captured by value because the source is called after SetUp has returned.
        win32::testing::setAdapterSource([eth](std::vector<win32::AdapterAddresses>& out) {
            out = {eth};
            return 0L;
        });
    }
    void TearDown() override {
        win32::testing::setAdapterSource(nullptr);
        // Leaves the temporary directory before it is deleted, so the process does not stay in a
        // directory that is gone.
        EXPECT_EQ(0, ::chdir(oldCwd_.c_str()));
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    // Takes the broker by value, so every run starts with the caller's settings and fresh
    // counters. The connections are returned because the copy ends with the call.
    std::vector<RecordingBroker::Connection> run(std::vector<std::string> args, RecordingBroker broker = {}) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(&a[0]);
        attemptRegistration(broker, static_cast<int>(argv.size()), argv.data());
        return broker.connections;
    }
    std::string dir_, oldCwd_;
};

TEST_F(RegistrationTest, CommandLineOnlyWithBothValues) {
    std::ofstream("norvel.conf") << "[vosk]\nip = 10.1.1.1 , 10.1.1.2\n";
    auto both = run({"qzc", "-a", "192.168.0.9", "-d", "SEPcmdline"});
    ASSERT_EQ(1u, both.size());
    EXPECT_EQ("192.168.0.9", both[0].address);
    EXPECT_EQ("SEPcmdline", both[0].device);
    EXPECT_FALSE(both[0].fromConfig);

    // One option without the other is ignored altogether: address and device both come from the
    // file and the adapter. The blanks around the comma are dropped, and the physical address
    // becomes lower-case hex after "SEP".
    for (auto args : {std::vector<std::string>{"qzc", "-a", "192.168.0.9"},
                      std::vector<std::string>{"qzc", "-d", "SEPcmdline"}, std::vector<std::string>{"qzc"}}) {
        auto fromFile = run(args);
        ASSERT_EQ(1u, fromFile.size());
        EXPECT_EQ("10.1.1.1,10.1.1.2", fromFile[0].address);
        EXPECT_EQ("SEP001a2b3c4d5e", fromFile[0].device);
        EXPECT_TRUE(fromFile[0].fromConfig);
    }
}

TEST_F(RegistrationTest, StorageHelperWantedFirstThenRegisteredAgain) {
    std::ofstream("norvel.conf") << "[vosk]\nip = 10.1.1.1\n";
    RecordingBroker wants;
    wants.wantsStorageHelper = true;
    for (auto args : {std::vector<std::string>{"qzc", "-a", "192.168.0.9", "-d", "SEPcmdline"},
                      std::vector<std::string>{"qzc"}}) {
        auto connections = run(args, wants);
        ASSERT_EQ(2u, connections.size()) << args.size();
        // The second attempt must repeat the first one's address and origin, whether these came
        // from the command line or from the file.
        EXPECT_EQ(connections[0].address, connections[1].address);
        EXPECT_EQ(connections[0].fromConfig, connections[1].fromConfig);
    }
}

TEST_F(RegistrationTest, NoAddressNoAttempt) {
    EXPECT_TRUE(run({"qzc"}).empty()) << "no norvel.conf";
    std::ofstream("norvel.conf") << "[vosk]\nip =\n";
    EXPECT_TRUE(run({"qzc", "-a", "1.2.3.4"}).empty());
    win32::testing::setAdapterSource([](std::vector<win32::AdapterAddresses>& out) {
        out.clear();
        return 0L;
    });
    // The temporary stream closes at the end of the statement, so the file is complete before run
    // reads it, and opening it replaces the earlier content.
    std::ofstream("norvel.conf") << "[vosk]\nip = 1.2.3.4\n";
    auto r = run({"qzc"});
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ("SEP", r[0].device) << "no adapter qualifies";
}

TEST(Startup, VersionLinesAtTheHighestLevel) {
    cap::startCapture();
    logVersion();
    auto entries = cap::capturedEntries();
    cap::stopCapture();
    // Stops the test on a wrong count, since the lines below index the entries.
    ASSERT_EQ(3u, entries.size());
    EXPECT_EQ("Product Version: 11.0.0", entries[0].text);
    EXPECT_EQ("SVN version: 215879", entries[1].text);
    EXPECT_EQ("Build Version: 11016", entries[2].text);
    for (const auto& e : entries) EXPECT_EQ(1, e.level);
}

TEST(CrashHandler, DumpFileName) {
    std::tm t{};
    // tm_year counts from 1900 and tm_mon from 0, so month 1 is printed as 02.
    t.tm_year = 2026 - 1900;
    t.tm_mon = 1;
    t.tm_mday = 3;
    t.tm_hour = 7;
    t.tm_min = 5;
    t.tm_sec = 9;
    EXPECT_EQ("20260203-070509", formatTimeStamp(t));
    EXPECT_EQ("C:\\Users\\u\\AppData\\Local\\Norvel\\Tolq\\qzc_20260203-070509.dmp",
              crashDumpFileName("C:\\Users\\u\\AppData\\Local\\Norvel\\Tolq", t));
    EXPECT_EQ("", crashDumpFileName(std::string(300, 'f'), t)) << "longer than a path may be";
    // Eight date digits, a hyphen and six time digits make 15 characters; the current time itself
    // cannot be compared.
    EXPECT_EQ(15u, getLocalTimeStamp().size());
}

}  // namespace

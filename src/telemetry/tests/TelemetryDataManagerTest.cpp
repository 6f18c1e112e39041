// The telemetry manager over in-process streams, with the platform facts steered
// through the platform layer's test hooks and a registry in a temporary folder.
#include "StreamDouble.h"
#include "telemetry/TelemetryDataCollector.h"
#include "telemetry/TelemetryDataManager.h"

#include "TelemetryDataMessage.pb.h"
#include "cantlow/Capture.h"
#include "win32/Registry.h"
#include "win32/SystemInfo.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

using namespace tolq::communication;
using telemetry_test::StreamBench;
using telemetry_test::StreamDouble;
using tolq::qzc::TelemetryDataManager;
namespace capture = Zvf::cantlow::testing;

namespace {

const char* const kProductKey = "SOFTWARE\\Norvel Systems, Inc.\\Orvaine\\Tolq";
const char* const kWindowsKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
// The mere existence of this key makes the distribution "ThinPC"; no value is written under it.
const char* const kThinPcKey = "SOFTWARE\\Microsoft\\ThinPC";

// One answer unpacked at all its levels, so a test can check any field directly.
struct Answer {
    TelemetryMessage envelope;
    TelemetryData data;
    TelemetryPlatformData platform;
    TelemetrySystemData system;
    TelemetryProductData product;
};

// Parses from the outside in, because each inner message is a bytes field of the one around it.
// The checks are EXPECTs, so a bad level is reported and the rest is still returned.
Answer Read(const std::string& bytes) {
    Answer a;
    EXPECT_TRUE(a.envelope.ParseFromString(bytes));
    EXPECT_TRUE(a.data.ParseFromString(a.envelope.data()));
    // Presence is checked separately: a missing record reads as an empty string, which parses
    // without error and would go unnoticed below.
    EXPECT_TRUE(a.data.has_platformdata() && a.data.has_systemdata() && a.data.has_productdata());
    EXPECT_TRUE(a.platform.ParseFromString(a.data.platformdata()));
    EXPECT_TRUE(a.system.ParseFromString(a.data.systemdata()));
    EXPECT_TRUE(a.product.ParseFromString(a.data.productdata()));
    return a;
}

// Builds a message as the remote side would send it. Empty data leaves the field unset instead of
// writing it with length 0.
std::string Request(int type, const std::string& data = "") {
    TelemetryMessage m;
    m.set_type(static_cast<TelemetryDataMessageType>(type));
    if (!data.empty()) m.set_data(data);
    return m.SerializeAsString();
}

class Telemetry : public ::testing::Test {
protected:
    // Each test starts with its own empty registry folder, a known processor and memory size, and
    // no suite bits, so nothing from the host machine reaches the expected values.
    void SetUp() override {
        char folder[] = "/tmp/telemetryregXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(folder));
        registry = folder;
        win32::setRegistryRoot(registry);
        // The leading blanks are deliberate input: the tests expect the brand string to arrive
        // untrimmed. 8388608 kilobytes is 8 GiB.
        SetFacts("  Test CPU @ 3.00GHz", true, 8388608);
        win32::testing::setSuiteMask(0);
    }
    void TearDown() override {
        // The manager goes first, while the hooks and the registry it reads through are still set.
        // The hooks are global, so leaving them set would carry these facts into other tests.
        manager.reset();
        win32::testing::setProcessorBrandSource(nullptr);
        win32::testing::setMemorySource(nullptr);
        win32::testing::setSuiteMask(0);
        win32::setRegistryRoot("");
        std::filesystem::remove_all(registry);
        capture::stopCapture();
    }

    // Sets what the platform layer will report from now on. With hasBrand or hasMemory false, the
    // hook returns false and leaves its output untouched, standing for a fact that cannot be read.
    void SetFacts(const std::string& brand, bool hasBrand, uint64_t kilobytes, bool hasMemory = true) {
        // Captured by value, because the hook is called long after this function's arguments are
        // gone.
        win32::testing::setProcessorBrandSource([brand, hasBrand](std::string& out) {
            if (hasBrand) out = brand;
            return hasBrand;
        });
        win32::testing::setMemorySource([kilobytes, hasMemory](uint64_t& out) {
            if (hasMemory) out = kilobytes;
            return hasMemory;
        });
    }
    void SetProduct(const std::string& version, const std::string& id) {
        win32::regSetString(win32::Hive::LocalMachine, kProductKey, "Version", version);
        win32::regSetString(win32::Hive::LocalMachine, kProductKey, "InstallationID", id);
    }

    // Called by the tests themselves, so each can prepare the registry or the log capture around
    // the moment of construction.
    void Make() { manager.reset(new TelemetryDataManager(bench.Functions())); }
    StreamDouble* Send() { return bench.Get("Stream_TelemetryData"); }
    StreamDouble* Recv() { return bench.Get("Stream_TelemetryRequest"); }

    std::string registry;
    // Declared before manager, so it is destroyed after it: the manager's destructor still calls
    // the bench's stream functions.
    StreamBench bench;
    std::unique_ptr<TelemetryDataManager> manager;
};

TEST_F(Telemetry, MakesBothStreamsAndLeavesThemBeforeReleasingThem) {
    Make();
    // Destroyed here and not in TearDown, so that the unregister and release events are recorded
    // before the comparison.
    manager.reset();
    // The list pins the whole order: the sending stream is ready before the receiving one exists,
    // and both are unregistered before either is released.
    EXPECT_EQ((std::vector<std::string>{"create Stream_TelemetryData 0 nopub cb", "register Stream_TelemetryData",
                                        "create Stream_TelemetryRequest 1 nopub cb",
                                        "register Stream_TelemetryRequest", "unregister Stream_TelemetryData",
                                        "unregister Stream_TelemetryRequest", "release Stream_TelemetryData",
                                        "release Stream_TelemetryRequest"}),
              bench.events);
}

TEST_F(Telemetry, StreamsThatCouldNotBeMadeAreLoggedAndLeftOut) {
    struct Case {
        const char* refused;
        const char* logged;
    } cases[] = {{"Stream_TelemetryData", "Failed to create send-stream!"},
                 {"Stream_TelemetryRequest", "Failed to create receive-stream!"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refused);
        // Capture starts before construction, because the failure is logged by the constructor.
        capture::startCapture();
        StreamBench local;
        // The bench refuses the stream with this name, while the other is still made.
        local.refuse = {c.refused};
        {
            TelemetryDataManager m(local.Functions());
            // Without a sending stream a request is answered by nothing, quietly.
            if (StreamDouble* r = local.Get("Stream_TelemetryRequest")) r->Deliver(Request(1));
        }
        EXPECT_TRUE(capture::captured(c.logged));
        // Counted after the manager is gone: the one stream that was made is released, and no
        // release is attempted for the refused one.
        EXPECT_EQ(1, std::count_if(local.events.begin(), local.events.end(),
                                   [](const std::string& e) { return e.rfind("release", 0) == 0; }));
    }
}

TEST_F(Telemetry, EveryRequestLikeBlockGetsExactlyOneFullAnswer) {
    SetProduct("12.5.0.118", "6f9619ff-8b86-d011-b42d-00c04fc964ff");
    win32::regSetString(win32::Hive::LocalMachine, kWindowsKey, "ProductName", "Windows 10 IoT Enterprise");
    Make();
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"request", Request(1)},
        {"request with data", Request(1, "ignored")},
        {"empty block", ""},
        {"type out of range", std::string("\x08\x04", 2)},
        {"truncated block", std::string("\x12\x05" "ab", 4)},
    };
    // The last three blocks carry no usable type, so the field reads as its default, the request:
    // the empty one lacks it, 4 is not in the enum, and the truncated one announces five bytes of
    // data but holds two.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One manager serves all the cases, so the count taken here shows that each block adds
        // exactly one answer.
        const size_t before = Send()->Sent().size();
        Recv()->Deliver(c.bytes);
        // An ASSERT, because back() below needs at least one answer.
        ASSERT_EQ(before + 1, Send()->Sent().size());
        const Answer a = Read(Send()->Sent().back());
        EXPECT_EQ(eTelemetryClientData, a.envelope.type());
        EXPECT_EQ("  Test CPU @ 3.00GHz", a.platform.cpu());
        EXPECT_EQ(8, a.platform.physicalmemory());
        // The schema has a field for the number of cores, but the collector leaves it unset.
        EXPECT_FALSE(a.platform.has_numberofcores());
        EXPECT_EQ("Windows", a.system.type());
        EXPECT_EQ("Windows 10 IoT Enterprise", a.system.name());
        EXPECT_EQ("Standard", a.system.distribution());
        EXPECT_TRUE(a.system.has_version()) << "written even though Linux has no such version";
        EXPECT_EQ("12.5.0.118", a.product.version());
        EXPECT_EQ("6f9619ff-8b86-d011-b42d-00c04fc964ff", a.product.installationid());
    }
}

TEST_F(Telemetry, OtherMessagesAreAnsweredByNothing) {
    Make();
    capture::startCapture();
    Recv()->Deliver(Request(eTelemetryClientData, "x"));
    Recv()->Deliver(Request(eTelemetryReply));
    Send()->Deliver(Request(1));  // not the receiving stream
    EXPECT_TRUE(Send()->Sent().empty());
    size_t unknown = 0;
    for (const auto& e : capture::capturedEntries())
        if (e.text == "Unknown telemetry message received.") ++unknown;
    // Two, not three: the request delivered on the sending stream is dropped before the type check
    // and leaves no such entry.
    EXPECT_EQ(2u, unknown);
}

TEST_F(Telemetry, EachAnswerReadsTheFactsAfresh) {
    struct Case {
        const char* name;
        std::string brand;
        bool hasBrand;
        uint64_t kilobytes;
        bool hasMemory;
        int32_t gib;
    } cases[] = {
        {"8 GiB", "CPU A", true, 8388608, true, 8},
        {"3.5 GiB drops the fraction", "CPU B", true, 3670016, true, 3},
        {"no brand string", "", false, 1048575, true, 0},
        {"no memory function", "CPU C", true, 0, false, 0},
    };
    Make();
    // The same manager answers every case, so a value left over from the case before would show:
    // "no brand string" expects an empty CPU right after "CPU B". Memory is rounded down, so
    // 1048575 kilobytes, one short of 1 GiB, gives 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetFacts(c.brand, c.hasBrand, c.kilobytes, c.hasMemory);
        Recv()->Deliver(Request(1));
        const Answer a = Read(Send()->Sent().back());
        EXPECT_TRUE(a.platform.has_cpu());
        EXPECT_EQ(c.brand, a.platform.cpu());
        // Has to be present even when the memory is 0 or could not be read.
        EXPECT_TRUE(a.platform.has_physicalmemory());
        EXPECT_EQ(c.gib, a.platform.physicalmemory());
    }

    struct Edition {
        const char* name;
        bool thinPcKey;
        uint16_t suiteMask;
        const char* distribution;
    } editions[] = {{"thin pc", true, 0x40, "ThinPC"}, {"embedded", false, 0x40, "Embedded"},
                    {"standard", false, 0x10, "Standard"}};
    // The first two editions share mask 0x40 and differ in the key, which shows that the ThinPC
    // key takes precedence over the mask. Without the key, 0x40 gives "Embedded" and 0x10 gives
    // "Standard".
    for (const Edition& e : editions) {
        SCOPED_TRACE(e.name);
        if (e.thinPcKey)
            win32::regCreateKey(win32::Hive::LocalMachine, kThinPcKey);
        else
            win32::regDeleteKey(win32::Hive::LocalMachine, kThinPcKey);
        // The key is created or deleted above for each edition, since the one made for "thin pc"
        // would otherwise still decide the later ones.
        win32::testing::setSuiteMask(e.suiteMask);
        Recv()->Deliver(Request(1));
        EXPECT_EQ(e.distribution, Read(Send()->Sent().back()).system.distribution());
    }

    // The product key comes and goes between requests.
    Recv()->Deliver(Request(1));
    Answer a = Read(Send()->Sent().back());
    EXPECT_TRUE(a.product.has_version() && a.product.has_installationid());
    EXPECT_EQ(std::string("\x0a\x00\x12\x00", 4), a.data.productdata()) << "present, each of length 0";
    // Written while the manager is running, so the next answer shows that the product values are
    // not cached either.
    SetProduct("1.2", "id-1");
    Recv()->Deliver(Request(1));
    a = Read(Send()->Sent().back());
    EXPECT_EQ("1.2", a.product.version());
    EXPECT_EQ("id-1", a.product.installationid());
}

// Two requests, the first with a failing send, show that a lost answer is dropped and that the
// manager goes on serving.
TEST_F(Telemetry, FailedSendIsLoggedAndNotRepeated) {
    Make();
    capture::startCapture();
    Send()->SetSendResult(QzcCommunication::STREAM_TRANSPORT_ERROR);
    Recv()->Deliver(Request(1));
    EXPECT_TRUE(capture::captured("Client data has not been sent, error has occured"));
    Send()->SetSendResult(QzcCommunication::STREAM_OK);
    Recv()->Deliver(Request(1));
    // One entry, from the second request; had the failed answer been queued and sent again, there
    // would be two.
    EXPECT_EQ(1u, Send()->Sent().size());
    EXPECT_TRUE(capture::captured("Client data has been sent."));
}

TEST(TelemetryFactory, MakesTheThreeCollectorsAndNothingElse) {
    tolq::qzc::TelemetryDataCollectorFactory factory;
    struct Case {
        tolq::qzc::TelemetryDataType type;
        const char* text;
        bool made;
    } cases[] = {{0, "Unknown", false}, {1, "System Data", true}, {2, "Platform Data", true},
                 {3, "Product Data", true}, {4, "Unknown", false}, {-1, "Unknown", false}};
    // Includes the neighbours of the valid range, 0 and 4, and a negative number.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(c.text, tolq::qzc::toString(c.type));
        // The factory hands over ownership, and unique_ptr also accepts the null it returns for
        // unknown types.
        std::unique_ptr<tolq::qzc::TelemetryDataCollector> collector(factory.createDataCollector(c.type));
        EXPECT_EQ(c.made, collector != nullptr);
    }
    std::unique_ptr<tolq::qzc::TelemetryDataCollector> system(factory.createDataCollector(1));
    std::unique_ptr<tolq::qzc::TelemetryDataCollector> platform(factory.createDataCollector(2));
    // A non-null result would not reveal two swapped cases in the factory, so the concrete classes
    // are checked too.
    EXPECT_NE(nullptr, dynamic_cast<tolq::qzc::SystemDataCollector*>(system.get()));
    EXPECT_NE(nullptr, dynamic_cast<tolq::qzc::PlatformDataCollector*>(platform.get()));
    // Before the first collection the record is empty, yet every field is written.
    EXPECT_EQ(std::string("\x0a\x00\x18\x00", 4), platform->getData());
    // Tags 0a, 12, 1a and 22 are fields 1 to 4 as strings, each followed by length 0. In the
    // platform record above, 18 00 is field 3 as the number 0.
    EXPECT_EQ(std::string("\x0a\x00\x12\x00\x1a\x00\x22\x00", 8), system->getData());
}

}  // namespace

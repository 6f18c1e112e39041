#include "cantlow/Capture.h"
#include "cantlow/ZvfLogger.h"
#include "utilities/PlatformHelpers.h"
#include "win32/Registry.h"
#include "win32/SystemInfo.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace {

namespace cap = Zvf::cantlow::testing;
using win32::AdapterAddresses;

const char* const kProductKey = "SOFTWARE\\Norvel Systems, Inc.\\Orvaine\\Tolq";

class PlatformHelpersTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zvf-platform-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(tmpl));
        dir_ = tmpl;
        win32::setRegistryRoot(dir_ + "/registry");
        level_ = Zvf::cantlow::LogController::GetInstance()->getLogLevel();
        Zvf::cantlow::LogController::GetInstance()->setLogLevel(ZVF_LOG_TRACE);
        cap::startCapture();
    }
    void TearDown() override {
        cap::stopCapture();
        Zvf::cantlow::LogController::GetInstance()->setLogLevel(level_);
        win32::setRegistryRoot("");
        win32::testing::setAdapterSource(nullptr);
        win32::testing::setProcessorBrandSource(nullptr);
        win32::testing::setMemorySource(nullptr);
        win32::testing::setSuiteMask(0);
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    void useAdapters(std::vector<AdapterAddresses> list) {
        win32::testing::setAdapterSource([list](std::vector<AdapterAddresses>& out) {
            out = list;
            return 0L;
        });
    }
    std::string dir_;
    int level_ = ZVF_LOG_INFO;
};

AdapterAddresses adapter(const std::string& name, int status, uint32_t type, std::vector<uint8_t> mac,
                         const std::string& dhcp) {
    AdapterAddresses a;
    a.adapterName = a.description = name;
    a.operStatus = status;
    a.ifType = type;
    a.physicalAddress = std::move(mac);
    a.dhcpv4Server = dhcp;
    return a;
}

TEST_F(PlatformHelpersTest, DeviceNameAdapterChoice) {
    const std::vector<uint8_t> mac1 = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    const std::vector<uint8_t> mac2 = {0xAA, 0xBB, 0xCC, 0x01, 0x02, 0x03};
    struct Case {
        const char* what;
        std::vector<AdapterAddresses> adapters;
        std::string expected;
        std::string entry;
    } cases[] = {
        {"wired up with DHCP", {adapter("eth0", 1, 6, mac1, "10.0.0.1")}, "001a2b3c4d5e", "Winner is 001a2b3c4d5e"},
        {"wireless qualifies", {adapter("wlan0", 1, 71, mac2, "10.0.0.1")}, "aabbcc010203", "Winner is aabbcc010203"},
        {"no DHCP server", {adapter("eth0", 1, 6, mac1, "")}, "", " 0 == pCurrAddresses->Dhcpv4Server.lpSockaddr "},
        {"down", {adapter("eth0", 2, 6, mac1, "10.0.0.1")}, "", " IfOperStatusUp != pCurrAddresses->OperStatus ( 2 )"},
        {"loopback", {adapter("lo", 1, 24, mac1, "10.0.0.1")}, "", " [ LAN, WLAN ] != pCurrAddresses->IfType ( 24 ) "},
        {"no hardware address", {adapter("eth0", 1, 6, {}, "10.0.0.1")}, "",
         " 0 == pCurrAddresses->PhysicalAddressLength "},
        {"first that qualifies wins",
         {adapter("tun0", 1, 131, mac1, "1.1.1.1"), adapter("eth0", 1, 6, mac2, "10.0.0.1"),
          adapter("eth1", 1, 6, mac1, "10.0.0.1")},
         "aabbcc010203", "Winner is aabbcc010203"},
        {"none at all", {}, "", "No Adapters of interests detected "},
    };
    for (auto& c : cases) {
        useAdapters(c.adapters);
        cap::startCapture();
        EXPECT_EQ(c.expected, QZCC_Utilities::getMACAddress("hint")) << c.what;
        EXPECT_TRUE(cap::captured(c.entry)) << c.what;
    }
    EXPECT_TRUE(cap::captured("entering inside getMACAddress( -|hint|- )"));
    win32::testing::setAdapterSource([](std::vector<AdapterAddresses>&) { return 122L; });
    EXPECT_EQ("", QZCC_Utilities::getMACAddress(""));
    EXPECT_TRUE(cap::captured("Some system error122"));
}

TEST_F(PlatformHelpersTest, ProductValuesFromTheRegistry) {
    tolq::utilities::ProductInfo info;
    info.Version = "stale";
    tolq::utilities::readProductInfo(info);
    EXPECT_EQ("", info.Version) << "missing key";
    EXPECT_EQ("", info.InstallationID);

    ASSERT_EQ(0, win32::regSetString(win32::Hive::LocalMachine, kProductKey, "Version", "11.0.1"));
    EXPECT_EQ("11.0.1", tolq::utilities::getProductVersion());
    EXPECT_EQ("", tolq::utilities::getInstallationId()) << "missing value";

    // 254 units and the terminating zero fill the 510-byte buffer; one more is too long.
    ASSERT_EQ(0, win32::regSetString(win32::Hive::LocalMachine, kProductKey, "InstallationID", std::string(254, 'i')));
    EXPECT_EQ(std::string(254, 'i'), tolq::utilities::getInstallationId());
    ASSERT_EQ(0, win32::regSetString(win32::Hive::LocalMachine, kProductKey, "InstallationID", std::string(255, 'i')));
    EXPECT_EQ("", tolq::utilities::getInstallationId());

    // Narrowing keeps the low byte of each unit; the value ends at its first zero.
    ASSERT_EQ(0, win32::regSetString(win32::Hive::LocalMachine, kProductKey, "InstallationID",
                                     std::string("id\xC4\x80x\0tail", 9)));
    EXPECT_EQ(std::string("id\x00x", 4), tolq::utilities::getInstallationId());
}

TEST_F(PlatformHelpersTest, OperatingSystemEdition) {
    tolq::utilities::OperatingSystemInfo info;
    tolq::utilities::readOperatingSystemInfo(info);
    EXPECT_EQ("Windows", info.Type);
    EXPECT_EQ("", info.Name);
    EXPECT_EQ("Standard", info.Distribution);
    EXPECT_EQ("", info.Version) << "no file version here";

    win32::testing::setSuiteMask(0x40);
    win32::regSetString(win32::Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "ProductName",
                        "Windows Embedded Standard");
    tolq::utilities::readOperatingSystemInfo(info);
    EXPECT_EQ("Embedded", info.Distribution);
    EXPECT_EQ("Windows Embedded Standard", info.Name);

    win32::regCreateKey(win32::Hive::LocalMachine, "SOFTWARE\\Microsoft\\ThinPC");
    tolq::utilities::readOperatingSystemInfo(info);
    EXPECT_EQ("ThinPC", info.Distribution);
}

TEST_F(PlatformHelpersTest, ProcessorAndMemory) {
    struct Case {
        bool brandKnown;
        std::string brand;
        bool memoryKnown;
        uint64_t kilobytes;
        std::string cpu;
        int32_t gib;
    } cases[] = {
        {true, "  Some CPU @ 2.0GHz", true, 8388608, "  Some CPU @ 2.0GHz", 8},
        {true, "x", true, 3670016, "x", 3},
        {false, "ignored", false, 99999999, "", 0},
    };
    for (const auto& c : cases) {
        win32::testing::setProcessorBrandSource([c](std::string& b) {
            b = c.brand;
            return c.brandKnown;
        });
        win32::testing::setMemorySource([c](uint64_t& kb) {
            kb = c.kilobytes;
            return c.memoryKnown;
        });
        tolq::utilities::PlatformInfo info;
        info.CPU = "stale";
        tolq::utilities::readProcessorAndMemory(info);
        EXPECT_EQ(c.cpu, info.CPU);
        EXPECT_EQ(c.gib, info.PhysicalMemory);
    }
}

TEST_F(PlatformHelpersTest, ResolveHostName) {
    EXPECT_EQ("127.0.0.1", tolq::utilities::resolveHostName("127.0.0.1"));
    EXPECT_EQ("::1", tolq::utilities::resolveHostName("::1"));
    EXPECT_EQ("-1", tolq::utilities::resolveHostName("no-such-host.invalid"));
    EXPECT_EQ("", tolq::utilities::resolveHostName(""));
    EXPECT_TRUE(cap::captured("The hostname value that was passed, was empty!"));
}

TEST_F(PlatformHelpersTest, BuildVersionAndPlaceholders) {
    char cwd[4096];
    ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
    ASSERT_EQ(0, ::chdir(dir_.c_str()));
    EXPECT_EQ("11.0.0", tolq::utilities::getBuildVersion());
    std::ofstream("build.norvel") << "12.5.0\nsecond line\n";
    EXPECT_EQ("12.5.0", tolq::utilities::getBuildVersion());
    std::ofstream("build.norvel") << "\n12.5.0\n";
    EXPECT_EQ("", tolq::utilities::getBuildVersion());
    ::setenv("ZVF_TEST_SUB", "sub", 1);
    EXPECT_EQ(dir_ + "/sub/file", ResolveExpandPath("%ZVF_TEST_SUB%\\file"));
    ::unsetenv("ZVF_TEST_SUB");
    ASSERT_EQ(0, ::chdir(cwd));

    EXPECT_FALSE(DeleteFilesByMask("x\\qzc*log*"));
    KillProcessByName("qzc");
    auto entries = cap::capturedEntries();
    int notImplemented = 0;
    for (const auto& e : entries)
        if (e.text == "NOT IMPLEMENTED" && e.level == 2) ++notImplemented;
    EXPECT_EQ(2, notImplemented);
}

}  // namespace

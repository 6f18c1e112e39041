/*
 * Checks system queries against facts that hold on any ordinary Linux machine, such as the
 * loopback adapter, and against injected values where the real ones vary.
 */
#include "win32/SystemInfo.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

TEST(SystemInfo, AdapterListHasTheLoopback) {
    std::vector<win32::AdapterAddresses> adapters;
    ASSERT_EQ(0, win32::getAdaptersAddresses(adapters));
    auto lo = std::find_if(adapters.begin(), adapters.end(), [](const auto& a) { return a.adapterName == "lo"; });
    ASSERT_NE(adapters.end(), lo);
    EXPECT_NE(lo->ipv4Addresses.end(), std::find(lo->ipv4Addresses.begin(), lo->ipv4Addresses.end(), "127.0.0.1"));
    EXPECT_TRUE(lo->physicalAddress.empty()) << "all-zero hardware address counts as none";
    // Strictly rising indexes: the list is sorted and no interface appears twice.
    for (size_t i = 1; i < adapters.size(); ++i) EXPECT_LT(adapters[i - 1].ifIndex, adapters[i].ifIndex);
}

TEST(SystemInfo, InjectedSourcesReplaceTheSystem) {
    win32::AdapterAddresses fake;
    fake.adapterName = "fake0";
    // The source captures fake by reference, so it has to be removed before this test returns; the
    // call with nullptr below does that.
    win32::testing::setAdapterSource([&](std::vector<win32::AdapterAddresses>& out) {
        out = {fake};
        return 0L;
    });
    std::vector<win32::AdapterAddresses> adapters;
    ASSERT_EQ(0, win32::getAdaptersAddresses(adapters));
    ASSERT_EQ(1u, adapters.size());
    EXPECT_EQ("fake0", adapters[0].adapterName);
    win32::testing::setAdapterSource(nullptr);

    win32::testing::setSuiteMask(0x40);
    EXPECT_EQ(0x40, win32::getSuiteMask());
    win32::testing::setSuiteMask(0);
    EXPECT_EQ(0, win32::getSuiteMask());
}

TEST(SystemInfo, ProcessorMemoryAndFileVersion) {
    std::string brand;
    // The brand and the memory size may be unavailable on some machines, so a failed query passes
    // and only a reported value is checked.
    if (win32::getProcessorBrand(brand)) { EXPECT_LE(brand.size(), 48u); }
    uint64_t kb = 0;
    if (win32::getPhysicallyInstalledSystemMemory(kb)) { EXPECT_GT(kb, 0u); }
    uint16_t major = 0, minor = 0;
    EXPECT_FALSE(win32::getFileVersion("C:\\Windows\\System32\\kernel32.dll", major, minor))
        << "no invented Windows version";
}

}  // namespace

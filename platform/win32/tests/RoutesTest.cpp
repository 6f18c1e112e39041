/*
 * Checks how the text of the Linux routing table becomes rows, first from strings and then from a
 * file set in its place. A missing or wrong header fails the whole table and leaves the caller's
 * rows as they were, while a single bad line is skipped and the rest is still used.
 */
#include "win32/Routes.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

// inet_ntoa returns a static buffer that the next call overwrites; the std::string result copies
// it in time.
std::string dotted(std::uint32_t networkOrder) {
    in_addr a;
    a.s_addr = networkOrder;
    return inet_ntoa(a);
}

const char kHeader[] = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST(Routes, DecodesRowsInTableOrder) {
    std::string text = std::string(kHeader) +
                       "eth0\t0000010A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
                       "eth0\t00000000\t0100010A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                       "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n";
    std::vector<win32::IpForwardRow> rows;
    ASSERT_EQ(win32::parseRouteTable(text, rows), win32::kRouteTableOk);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(dotted(rows[0].destination), "10.1.0.0");
    EXPECT_EQ(dotted(rows[0].mask), "255.255.255.0");
    EXPECT_EQ(dotted(rows[0].nextHop), "0.0.0.0");
    EXPECT_EQ(dotted(rows[1].destination), "0.0.0.0");
    EXPECT_EQ(dotted(rows[1].nextHop), "10.1.0.1");
    EXPECT_EQ(rows[1].metric, 100u);
    EXPECT_EQ(rows[1].flags, 3u);
    EXPECT_EQ(rows[2].interfaceName, "wlan0");
    EXPECT_EQ(dotted(rows[2].nextHop), "192.168.1.1");
}

TEST(Routes, RejectsOrSkipsWhatDoesNotDecode) {
    // The good lines in the last case stop after the mask, so the three columns behind it are
    // optional. "Too wide" has nine hex digits, one more than 32 bits can hold.
    struct Case {
        const char* name;
        std::string text;
        int rc;
        size_t rows;
    } cases[] = {
        {"empty", "", win32::kRouteTableMalformed, 0},
        {"no header", "eth0\t00000000\t0100010A\t0003\t0\t0\t0\t00000000\n", win32::kRouteTableMalformed, 0},
        {"header only", kHeader, win32::kRouteTableOk, 0},
        {"short line", std::string(kHeader) + "eth0\t00000000\t0100010A\n", win32::kRouteTableOk, 0},
        {"not hex", std::string(kHeader) + "eth0\tzz000000\t0100010A\t0003\t0\t0\t0\t00000000\n", win32::kRouteTableOk,
         0},
        {"too wide", std::string(kHeader) + "eth0\t100000000\t0100010A\t0003\t0\t0\t0\t00000000\n",
         win32::kRouteTableOk, 0},
        {"negative metric", std::string(kHeader) + "eth0\t00000000\t0100010A\t0003\t0\t0\t-1\t00000000\n",
         win32::kRouteTableOk, 0},
        {"bad line between good ones",
         std::string(kHeader) + "eth0\t00000000\t0100010A\t0003\t0\t0\t0\t00000000\n###\n" +
             "eth1\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\n",
         win32::kRouteTableOk, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<win32::IpForwardRow> rows(1);  // left alone on failure
        EXPECT_EQ(win32::parseRouteTable(c.text, rows), c.rc);
        // The vector starts with one row. Success must replace it, so a table with only a header
        // gives 0, while failure must leave that 1.
        EXPECT_EQ(rows.size(), c.rc == win32::kRouteTableOk ? c.rows : 1u);
    }
}

TEST(Routes, ReadsTheConfiguredFileAndReportsAMissingOne) {
    char path[] = "/tmp/routesXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        std::ofstream out(path);
        out << kHeader << "lo\t00000000\t0200007F\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
    }
    win32::control::setRouteTableFile(path);
    std::vector<win32::IpForwardRow> rows;
    EXPECT_EQ(win32::getIpForwardTable(rows), win32::kRouteTableOk);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(dotted(rows[0].nextHop), "127.0.0.2");
    EXPECT_NE(rows[0].ifIndex, 0u);  // "lo" exists in every namespace

    std::remove(path);
    // Two blank rows stand for an earlier result, which must survive when the file cannot be read.
    rows.assign(2, win32::IpForwardRow());
    EXPECT_EQ(win32::getIpForwardTable(rows), win32::kRouteTableUnreadable);
    EXPECT_EQ(rows.size(), 2u);

    win32::control::setRouteTableFile("");
    // The rows now depend on the machine, so only the return code is checked.
    EXPECT_EQ(win32::getIpForwardTable(rows), win32::kRouteTableOk);
}

}  // namespace

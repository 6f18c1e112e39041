/*
 * Checks how threshold variable names such as "flow_rtp/ssrc[7]/direction" are parsed and looked
 * up in a statistics record. A test builds a record of one type, fills in fields and masks, then
 * reads them by name and compares the value, the error code and the logged line. A failed read
 * gives 0 or an empty list with the error -3; a successful one sets the error to 0.
 */
#include "LinkTestApp.h"
#include "qmx/CppXdr.h"
#include "qmx/ThreshVariables.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

class Stats {
public:
    // The constructor sets up the part of the union that belongs to the type, so a test may touch
    // just that member of s.u. The destructor releases what was allocated below it, including a
    // resized SSRC list.
    explicit Stats(qmx_vm_stats_type_t type) { EXPECT_EQ(qmx::vm_statistics_ctor(type, s), 0); }
    ~Stats() {
        qmx::CppXdrDtor dtor;
        dtor.handle(nullptr, s);
    }
    qmx_vm_statistics_t s;
};

class ThreshVariablesTest : public ::testing::Test {
protected:
    void SetUp() override { qmxtest::resetLogging(); }
};

}  // namespace

TEST_F(ThreshVariablesTest, ReadsOneValue) {
    Stats host(QMX_VM_STATS_HOST);
    host.s.u.host.octets_in = 1234;
    // Starts at a value neither outcome gives, so the -3 and the later 0 are known to be written
    // by the calls.
    int err = 1;
    EXPECT_EQ(qmx::getThreshValue<quint64>("host/octets_in", host.s, err), 0u);
    EXPECT_EQ(err, -3);
    EXPECT_TRUE(linktest::logged("Unknown threshold variable host/octets_in or mask not set"));
    // Bit 0 stands for octets_in. The same name that gave 0 and -3 above now reads 1234, though
    // the field itself has not changed.
    host.s.u.host.mask = 1;
    EXPECT_EQ(qmx::getThreshValue<quint64>("host/octets_in", host.s, err), 1234u);
    EXPECT_EQ(err, 0);

    Stats rtp(QMX_VM_STATS_FLOW_RTP);
    ASSERT_EQ(qmx::vm_statistics_resize_rtp_ssrcs(rtp.s.u.flow_rtp, 3), 0);
    for (quint32 i = 0; i < 3; ++i) {
        rtp.s.u.flow_rtp.ssrcs[i].ssrc = 5 + i;  // 5, 6, 7
        rtp.s.u.flow_rtp.ssrcs[i].rtp->mask = ~quint64(0);
        rtp.s.u.flow_rtp.ssrcs[i].rtp->jitter_us = 100 + i;
        rtp.s.u.flow_rtp.ssrcs[i].rtp->pkt_count = 10 * i;
    }
    // An enum value of -1 must come out as a quint64 with its 64 bits set, which the direction
    // check below expects.
    rtp.s.u.flow_rtp.ssrcs[2].direction = static_cast<qmx_flow_direction_t>(-1);
    // The number in brackets is an SSRC value, not a position: 7 is found at position 2 (5 + 2),
    // whose jitter is 100 + 2 = 102.
    EXPECT_EQ(qmx::getThreshValue<quint64>("flow_rtp/ssrc[7]/rtp/jitter_us", rtp.s, err), 102u);
    EXPECT_EQ(qmx::getThreshValue<quint64>("flow_rtp/ssrc[7]/direction", rtp.s, err), ~quint64(0));
    EXPECT_EQ(qmx::getThreshValue<quint64>("flow_rtp/num_ssrcs", rtp.s, err), 3u);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(qmx::getThreshValue<quint64>("flow_rtp/ssrc[9]/rtp/jitter_us", rtp.s, err), 0u);
    EXPECT_EQ(err, -3);
    EXPECT_TRUE(linktest::logged("Invalid ssrc index for variable flow_rtp/ssrc[9]/rtp/jitter_us"));
    EXPECT_EQ(qmx::getThreshValues<quint64>("flow_rtp/ssrc[*]/rtp/pkt_count", rtp.s, err),
              QList<quint64>({0, 10, 20}));
    EXPECT_EQ(err, 0);

    Stats none(QMX_VM_STATS_FLOW_RTP);
    // A wildcard over a record without SSRCs is an empty answer, not an error, unlike the unknown
    // SSRC 9 above.
    EXPECT_TRUE(qmx::getThreshValues<quint64>("flow_rtp/ssrc[*]/rtp/pkt_count", none.s, err).isEmpty());
    EXPECT_EQ(err, 0);
}

TEST_F(ThreshVariablesTest, WrongTypes) {
    Stats tcp(QMX_VM_STATS_FLOW_TCP);
    int err = 0;
    EXPECT_EQ(qmx::getThreshValue<quint64>("host/octets_in", tcp.s, err), 0u);
    EXPECT_EQ(err, -3);
    EXPECT_TRUE(linktest::logged("qmx_vm_stats_t of the wrong type (2) for threshold variable host/octets_in"));
    // The SSRC list is read only from an RTP flow record.
    tcp.s.u.flow_tcp.ip->mask = ~quint64(0);
    EXPECT_TRUE(qmx::getThreshValues<quint64>("flow_rtp/ssrc[*]/rtp/pkt_count", tcp.s, err).isEmpty());
    EXPECT_EQ(err, -3);
    qmx_vm_statistics_t zero;
    // Zeroed first, because the constructor refuses this type and the name check below still reads
    // the record.
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(qmx::vm_statistics_ctor(QMX_VM_STATS_NONE, zero), -3);
    EXPECT_TRUE(linktest::logged("qmx_vm_statistics_create: invalid stats_type"));
    EXPECT_FALSE(qmx::isThreshVariableOk("host/octets_in", zero));
}

TEST_F(ThreshVariablesTest, NamesAcceptedAndRefused) {
    // The bracket takes the wildcard or a number up to 4294967295, the largest 32-bit value.
    const char* accepted[] = {"flow_rtp/ssrc[*]/es/frame_rate", "flow_rtp/ssrc[42]/ssrc", "flow_tcp/tcp/rtt_var",
                              "host/tcp_segs_retrans", "flow_rtp/ip/ttl_in", "flow_rtp/num_ssrcs",
                              "flow_rtp/ssrc[4294967295]/rtp/post_repair_pkt_loss_count"};
    // A name has to match whole and in its exact case: a trailing slash, an empty bracket, a
    // second bracket or a field of another record type is enough to refuse it.
    const char* refused[] = {"flow_tcp/tcp/rtt_var/", "Host/octets_in", "flow_rtp/ssrc[]/rtp/pkt_count",
                             "flow_rtp/ssrc[*]/rtp/", "flow_tcp/rtp/jitter_us", "", "flow_rtp/ssrc[1]/es/frame_rate*",
                             "flow_rtp/ssrc[1]/ssrc[2]/rtp/pkt_count",
                             // The SSRC value is the only number a name holds.
                             "flow_rtp/ssrc[7]/rtp/pkt_count9", "flow_rtp/ssrc[7]/r2tp/pkt_count",
                             "flow_rtp/ssrc[*]/rtp/pkt_count9", "flow_rtp/ssrc[7]/es/frame_rate0",
                             "flow_rtp/ssrc[7]/4direction"};
    for (const char* name : accepted) EXPECT_TRUE(qmx::isThreshVariableOk(name)) << name;
    for (const char* name : refused) EXPECT_FALSE(qmx::isThreshVariableOk(name)) << name;
}

TEST_F(ThreshVariablesTest, ResizeFreesAndAdds) {
    Stats rtp(QMX_VM_STATS_FLOW_RTP);
    ASSERT_EQ(qmx::vm_statistics_resize_rtp_ssrcs(rtp.s.u.flow_rtp, 3), 0);
    ASSERT_NE(rtp.s.u.flow_rtp.ssrcs[2].es, nullptr);
    // Shrinking from 3 to 1 has to release the entries at positions 1 and 2 with the blocks they
    // point to. Going to 0 also gives up the array and leaves a null pointer, which the destructor
    // of Stats must then cope with.
    ASSERT_EQ(qmx::vm_statistics_resize_rtp_ssrcs(rtp.s.u.flow_rtp, 1), 0);
    EXPECT_EQ(rtp.s.u.flow_rtp.ssrcs_count, 1u);
    ASSERT_EQ(qmx::vm_statistics_resize_rtp_ssrcs(rtp.s.u.flow_rtp, 0), 0);
    EXPECT_EQ(rtp.s.u.flow_rtp.ssrcs, nullptr);
    EXPECT_EQ(rtp.s.u.flow_rtp.ssrcs_count, 0u);
}

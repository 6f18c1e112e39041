// skarn-performance-monitoring: counters, choices, restricted unions and the
// RPC documents, as the module's rules give them.
#include "ModelTestSupport.h"

#include "qmx/model/YangStream.h"
#include "qmx/model/YangUtils.h"
#include "qmx/model/YangXml.h"
#include "qmx/model/gen/pm.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using modeltest::binaryReadError;
using modeltest::encode;
using modeltest::sharedVector;

// Reads a shared report vector and checks single counters by value, then feeds the setters, the
// binary reader and the XML reader with values at and past their limits. A choice travels as a
// selector and a set of cases whose indexes must agree; its getter fills both through out
// arguments, and a change made to cases taken out this way has to be set back level by level.
// Refused reads are told apart by their message, so the exact texts are part of what is tested.
class Performance : public modeltest::LoggedTest {};

typedef pm::IpFlowStatGrouping::FlowType FlowType;
typedef pm::StatisticsGrouping::StatType StatType;
// This and the next are separate classes with the same name, nested in different groupings; their
// selectors and case indexes are not interchangeable.
typedef pm::MonitorDescriptorRpcGrouping::MonitorType RpcMonitorType;
typedef pm::MonitorDescriptorGrouping::MonitorType MonitorType;

// The counters of the report vector land in the leaves their names say.
TEST_F(Performance, ReportCountersByName) {
    pm::ReportsGrouping::Reports::ReportElement e;
    QDataStream in(sharedVector("pm_report_element"));
    ASSERT_TRUE(qmx::stream2yang(in, e));
    // A reader that skipped a leaf or took it at the wrong size could leave bytes over.
    EXPECT_TRUE(in.atEnd());
    StatType::StatTypeEnum selector;
    StatType::Cases cases;
    e.getStatisticsGrouping().getStatType().getStatType(selector, cases);
    // The case is fetched by a fixed index below, so a different selector has to end the test
    // here.
    ASSERT_EQ(selector, StatType::IP_FLOW);
    const pm::IpFlowStatGrouping& flow = cases.get<1>().getIpFlowStatGrouping();
    const pm::IpStatGrouping& ip = flow.getIpStatistics().getIpStatGrouping();
    ASSERT_TRUE(ip.getDscpIn().is(1));
    EXPECT_EQ(ip.getDscpIn().get<1>(), skb::NOT_COLLECTED);
    EXPECT_EQ(ip.getTtlIn().get<0>(), 4);
    EXPECT_EQ(ip.getPktRateOut().get<0>(), 14u);
    FlowType::FlowTypeEnum ft;
    FlowType::Cases fc;
    flow.getFlowType().getFlowType(ft, fc);
    ASSERT_EQ(ft, FlowType::RTP);
    ASSERT_EQ(fc.get<1>().getRtpStatElements().size(), 1);
    const auto& stream = fc.get<1>().getRtpStatElements()[0];
    EXPECT_EQ(stream.getSsrc(), 0x1234u);
    EXPECT_EQ(stream.getDirection(), FlowType::Rtp::RtpStatElement::OUTBOUND);
    const pm::RtpStatGrouping& rtp = stream.getRtpStatistics().getRtpStatGrouping();
    EXPECT_EQ(rtp.getFractionLost().get<0>(), 10);
    EXPECT_EQ(rtp.getJitterUs().get<0>(), 14u);
    EXPECT_EQ(rtp.getPostRepairPktLossCount().get<0>(), 29u);
    EXPECT_EQ(stream.getElementaryStreamStatistics().getElementaryStreamStatGrouping().getFrameMaxJitterMs().get<0>(),
              8u);

    // Every counter is mandatory in the schema: a report missing one fails it.
    const QByteArray doc = qmx::yang2xml(pm::namespaceUri, "report-element", e);
    // The full document must pass first, so that a failure below can be put down to the counter
    // taken out.
    EXPECT_EQ(modeltest::validate(doc, "pm"), "") << doc.constData();
    for (const char* counter : {"<jitter-us>14</jitter-us>", "<dscp-in>NOT COLLECTED</dscp-in>"}) {
        SCOPED_TRACE(counter);
        QByteArray cut = doc;
        // replace() does nothing when the text is not found, and the uncut document would then be
        // judged.
        ASSERT_TRUE(cut.contains(counter));
        cut.replace(counter, "");
        EXPECT_NE(modeltest::validate(cut, "pm"), "");
    }
}

TEST_F(Performance, CounterSetters) {
    pm::IpStatGrouping ip;
    qmx::Union<quint8, skb::SkbCollectFailEnum> ttl;
    ttl.set<0>(255);
    ASSERT_TRUE(ip.setTtlIn(ttl));
    qmx::Union<quint8, skb::SkbCollectFailEnum> bad;
    bad.set<1>(skb::SkbCollectFailEnum(2));
    EXPECT_FALSE(ip.setTtlIn(bad));
    EXPECT_FALSE(ip.setTtlIn(qmx::Union<quint8, skb::SkbCollectFailEnum>()));
    // 255 is still there after both refusals, the number outside the enumeration and the union
    // with no alternative.
    EXPECT_EQ(ip.getTtlIn().get<0>(), 255);
    // A default grouping writes every counter empty (index 2) and does not read back.
    pm::HostStatGrouping host;
    const QByteArray bytes = encode(host);
    // The length 4 is given because the literal starts with a zero byte, where a C string would
    // end. Seven counters make 28 bytes.
    EXPECT_EQ(bytes, QByteArray("\x00\x00\x00\x02", 4).repeated(7));
    EXPECT_EQ(binaryReadError(bytes, host), "Invalid YANG content for octets-in");
}

TEST_F(Performance, ChoiceSetters) {
    FlowType::Cases tcp, rtp;
    tcp.set<0>();
    rtp.set<1>();
    struct Case {
        int selector;
        const FlowType::Cases* cases;
        bool ok;
    } flowCases[] = {{0, &tcp, true}, {1, &rtp, true}, {1, &tcp, false}, {2, &rtp, false}, {-1, &tcp, false}};
    for (const Case& c : flowCases) {
        FlowType f;
        // Each row starts from rtp, index 1, so a refused call must leave 1 in both the selector
        // and the cases. Selector 1 with the tcp cases is refused because those hold index 0; 2
        // and -1 match neither index.
        ASSERT_TRUE(f.setFlowType(FlowType::RTP, rtp));
        EXPECT_EQ(f.setFlowType(FlowType::FlowTypeEnum(c.selector), *c.cases), c.ok) << c.selector;
        FlowType::FlowTypeEnum s;
        FlowType::Cases held;
        f.getFlowType(s, held);
        EXPECT_EQ(int(s), c.ok ? c.selector : 1);
        EXPECT_EQ(held.index(), c.ok ? c.selector : 1);
    }
    // "flow-id" exists in the RPC grouping only.
    RpcMonitorType::Cases flowId;
    flowId.set<2>();
    RpcMonitorType rpc;
    EXPECT_TRUE(rpc.setMonitorType(RpcMonitorType::FLOW_ID, flowId));
    MonitorType::Cases flow;
    flow.set<1>();
    MonitorType shown;
    EXPECT_FALSE(shown.setMonitorType(MonitorType::MonitorTypeEnum(2), flow));
    pm::NotifMonitorDescrGrouping::MonitorType notif;
    pm::NotifMonitorDescrGrouping::MonitorType::Cases host;
    host.set<0>().setSystemWide(true);
    EXPECT_FALSE(notif.setMonitorType(pm::NotifMonitorDescrGrouping::MonitorType::MonitorTypeEnum(2), host));
    ASSERT_TRUE(notif.setMonitorType(pm::NotifMonitorDescrGrouping::MonitorType::HOST, host));
    pm::NotifMonitorDescrGrouping g;
    g.setMonitorType(notif);
    pm::NotifMonitorDescrGrouping back;
    ASSERT_EQ(binaryReadError(encode(g), back), "");
    pm::NotifMonitorDescrGrouping::MonitorType::MonitorTypeEnum s;
    pm::NotifMonitorDescrGrouping::MonitorType::Cases held;
    back.getMonitorType().getMonitorType(s, held);
    EXPECT_EQ(s, pm::NotifMonitorDescrGrouping::MonitorType::HOST);
    // The leaf inside the case must survive the binary form, not just the choice of case.
    EXPECT_TRUE(held.get<0>().getSystemWide());
}

TEST_F(Performance, IntervalsAndEnumerations) {
    typedef qmx::Union<quint32, pm::MonitorDescriptorGrouping::MonitorDescriptorGrouping2Enum> Interval;
    pm::MonitorDescriptorGrouping d;
    Interval i;
    // 0 and the largest 32-bit number both pass, so the interval has no narrower range than its
    // type.
    i.set<0>(0);
    EXPECT_TRUE(d.setMonitorInterval(i));
    i.set<0>(std::numeric_limits<quint32>::max());
    EXPECT_TRUE(d.setMonitorInterval(i));
    i.set<1>(pm::MonitorDescriptorGrouping::SESSION_WIDE);
    EXPECT_TRUE(d.setMonitorInterval(i));
    i.set<1>(pm::MonitorDescriptorGrouping::MonitorDescriptorGrouping2Enum(1));
    EXPECT_FALSE(d.setMonitorInterval(i));
    EXPECT_FALSE(d.setMonitorInterval(Interval()));
    // The last accepted value, the enumeration, is still held after the two refusals.
    EXPECT_TRUE(d.getMonitorInterval().is(1));

    pm::FlowStatsType t = pm::TCP;
    EXPECT_TRUE(pm::fromStringFlowStatsType("rtp", t));
    EXPECT_EQ(t, pm::RTP);
    // udp is not the name of a statistics type, though the UDP protocol maps to rtp further down.
    EXPECT_FALSE(pm::fromStringFlowStatsType("udp", t));
    QString text;
    EXPECT_FALSE(pm::toStringFlowStatsType(pm::FlowStatsType(2), text));
    MonitorType::Host h;
    EXPECT_FALSE(h.setHostStatsType(MonitorType::Host::Host1Enum(1)));
    MonitorType::Host::Host1Enum he;
    EXPECT_TRUE(MonitorType::Host::fromStringHost1Enum("NETWORK STATISTICS", he));
    EXPECT_FALSE(MonitorType::Host::fromStringHost1Enum("NETWORK_STATISTICS", he));
    FlowType::Rtp::RtpStatElement s;
    EXPECT_FALSE(s.setDirection(FlowType::Rtp::RtpStatElement::RtpStatElement1Enum(2)));

    // Protocol numbers and the flow statistics type.
    using namespace qmx::yangutils;
    EXPECT_EQ(qmxIpProtocolToYangFlowStatsType(QMX_IP_PROTOCOL_UDP), pm::RTP);
    EXPECT_EQ(qmxIpProtocolToYangFlowStatsType(QMX_IP_PROTOCOL_TCP), pm::TCP);
    // Protocol 1 is neither UDP nor TCP and still gives TCP, so that result does not prove that
    // the protocol was TCP.
    EXPECT_EQ(qmxIpProtocolToYangFlowStatsType(qmx_ip_protocol_t(1)), pm::TCP);
    qmx_ip_protocol_t p = QMX_IP_PROTOCOL_ANY;
    EXPECT_TRUE(yangFlowStatsTypeToQmxIpProtocol(pm::RTP, p));
    EXPECT_EQ(p, QMX_IP_PROTOCOL_UDP);
    EXPECT_FALSE(yangFlowStatsTypeToQmxIpProtocol(pm::FlowStatsType(2), p));
    // A refused type leaves the out argument as the call before it set it.
    EXPECT_EQ(p, QMX_IP_PROTOCOL_UDP);
}

// Default objects write but do not read back, each with its own refusal.
TEST_F(Performance, DefaultsThatDoNotReadBack) {
    pm::StatisticsGrouping stats;
    // The statistics choice holds no case, which is reported as NULL, without the name of a leaf.
    EXPECT_EQ(binaryReadError(encode(stats), stats), "NULL");
    pm::ReportsGrouping::Reports::ReportElement report;
    EXPECT_EQ(binaryReadError(encode(report), report), "Invalid YANG content for interval-start-time");
    EXPECT_FALSE(report.setIntervalStartTime(""));
    pm::MonitorDescriptorGrouping d;
    EXPECT_EQ(binaryReadError(encode(d), d), "Invalid YANG content for monitor-interval");
    // "rtp" with no streams reads back as "rtp" with an empty list.
    pm::ReportsGrouping::Reports::ReportElement e;
    QDataStream in(sharedVector("pm_report_element"));
    // The vector supplies a report whose other leaves are valid; a default one would be refused at
    // its start time, whatever the choice held.
    ASSERT_TRUE(qmx::stream2yang(in, e));
    StatType st = e.getStatisticsGrouping().getStatType();
    StatType::StatTypeEnum selector;
    StatType::Cases cases;
    st.getStatType(selector, cases);
    FlowType f;
    FlowType::Cases rtp;
    rtp.set<1>();
    ASSERT_TRUE(f.setFlowType(FlowType::RTP, rtp));
    // st is a copy, so the emptied rtp case goes back in steps: flow type into the case, cases
    // into st, st into the report.
    cases.set<1>().getIpFlowStatGrouping().setFlowType(f);
    ASSERT_TRUE(st.setStatType(StatType::IP_FLOW, cases));
    e.getStatisticsGrouping().setStatType(st);
    pm::ReportsGrouping::Reports::ReportElement back;
    ASSERT_EQ(binaryReadError(encode(e), back), "");
    back.getStatisticsGrouping().getStatType().getStatType(selector, cases);
    FlowType::FlowTypeEnum ft;
    FlowType::Cases fc;
    cases.get<1>().getIpFlowStatGrouping().getFlowType().getFlowType(ft, fc);
    EXPECT_EQ(ft, FlowType::RTP);
    // An empty list is not the same as no choice: case 1 is still held.
    EXPECT_TRUE(fc.is(1));
    EXPECT_TRUE(fc.get<1>().getRtpStatElements().isEmpty());
}

TEST_F(Performance, CreateMonitorDocuments) {
    const QString ns = pm::RpcCreateMonitor::namespaceUri;
    ASSERT_TRUE(ns.endsWith(":create-monitor"));
    const QByteArray head = "<input xmlns=\"" + ns.toUtf8() + "\"><monitor-descriptor>";
    const QByteArray tail = "</monitor-descriptor></input>";
    // body goes between head and tail, so a row gives just the content of monitor-descriptor. A
    // missing interval and one in the wrong letter case give the same message, while a document
    // with no monitor case at all gives NULL.
    struct Case {
        QByteArray body;
        QString log;  // empty: accepted
    } cases[] = {
        {"<monitor-interval>30</monitor-interval><flow-id>12</flow-id><stats-type>rtp</stats-type>", ""},
        {"<monitor-interval>SESSION WIDE</monitor-interval><host-stats-type>NETWORK STATISTICS</host-stats-type>", ""},
        {"<flow-id>12</flow-id><stats-type>rtp</stats-type>", "Invalid YANG content for monitor-interval"},
        {"<monitor-interval>session wide</monitor-interval><flow-id>12</flow-id><stats-type>rtp</stats-type>",
         "Invalid YANG content for monitor-interval"},
        {"<monitor-interval>30</monitor-interval>", "NULL"},
        // The case is there with a name its enumeration lacks: the log says which.
        {"<monitor-interval>30</monitor-interval><flow-id>12</flow-id><stats-type>udp</stats-type>",
         "Invalid value for enum stats-type: udp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.constData());
        // A new object for each row, so that nothing read from an earlier row can hide a missing
        // leaf.
        pm::RpcCreateMonitor::Input in;
        const bool ok = qmx::xml2yang(ns, "input", head + c.body + tail, in);
        EXPECT_EQ(ok, c.log.isEmpty());
        // An accepted row must leave the log empty and a refused one exactly one message. Reading
        // the log here also clears it for the next row.
        EXPECT_EQ(logged(), c.log.isEmpty() ? QStringList() : QStringList{c.log});
    }
    pm::RpcCreateMonitor::Input in;
    // This reads the first row again to look at its values, so that row must remain the flow-id
    // request with rtp.
    ASSERT_TRUE(qmx::xml2yang(ns, "input", head + cases[0].body + tail, in));
    RpcMonitorType::MonitorTypeEnum s;
    RpcMonitorType::Cases held;
    in.getMonitorDescriptor().getMonitorDescriptorRpcGrouping().getMonitorType().getMonitorType(s, held);
    EXPECT_EQ(s, RpcMonitorType::FLOW_ID);
    EXPECT_EQ(held.get<2>().getStatsType(), pm::RTP);
}

}  // namespace

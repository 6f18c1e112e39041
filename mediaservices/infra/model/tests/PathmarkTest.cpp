// pathmark-base and pathmark-endpoint: enumerations, metric unions and their
// setters, the choices, reports of many hops in both formats, the one-hop
// report against its struct vector, and the RPC documents through their rows.
#include "ModelTestSupport.h"

#include "qmx/model/CNameUriBinder.h"
#include "qmx/model/YangStream.h"
#include "qmx/model/YangXml.h"
#include "qmx/model/gen/pzbase.h"
#include "qmx/model/gen/pzep.h"

#include <gtest/gtest.h>

#include <QScopedPointer>

#include <limits>

namespace {

using modeltest::binaryReadError;
using modeltest::encode;
using modeltest::sharedVector;
using modeltest::validate;

using namespace pzbase;

// Drives metric unions and choices through the setters, which refuse a bad value and keep what was
// there, and then through the binary stream and XML. make() builds a union with a given
// alternative; report() puts such unions into hops, the hops into a request and the request into a
// session report, and the format test compares what both readers return with it. Several default
// objects can be written but are refused on reading, each with its own message. The last test
// takes a request through the URI handler to binary and an answer back to text.
class Pathmark : public modeltest::LoggedTest {};

// An alternative is known by its position: 0 is the real value, 1 the enumeration that says why
// there is none, and in Bool 2 is a boolean spelt as text. An empty Ntp is written as 2 and an
// empty Bool as 3, one past the last position.
typedef qmx::Union<quint8, PzCollectFailEnum> U8;
typedef qmx::Union<quint32, PzCollectFailEnum> U32;
typedef qmx::Union<bool, PzCollectFailEnum, Pzbase1Enum> Bool;
typedef qmx::Union<QString, PzCollectFailEnum> Ntp;
const char* const kClock = "*10:15:30.123 UTC Mon Mar 04 2013";

// The alternative is picked by index because type cannot tell apart the two sides of a union of
// two QStrings. V is deduced from the argument, so callers cast numbers to the width they mean, as
// in quint8(46).
template <class U, int I, class V>
U make(V v) {
    U u;
    u.template set<I>(v);
    return u;
}

TEST_F(Pathmark, EnumerationLookUps) {
    PzCollectFailEnum f = NOT_SUPPORTED;
    EXPECT_TRUE(fromStringPzCollectFailEnum("NOT COLLECTED", f));
    EXPECT_EQ(f, NOT_COLLECTED);
    // The look-up is exact: lower case does not match, nor does the underscore of the C++
    // enumerator.
    for (const char* bad : {"not collected", "NOT_COLLECTED"}) EXPECT_FALSE(fromStringPzCollectFailEnum(bad, f));
    PzCollectStatusEnum s = Fail;
    // SUCCESS and Success are two names with the values 1 and 0, so a look-up that ignored case
    // could not tell them apart.
    ASSERT_TRUE(fromStringPzCollectStatusEnum("SUCCESS", s));
    EXPECT_EQ(int(s), 1);
    ASSERT_TRUE(fromStringPzCollectStatusEnum("Success", s));
    EXPECT_EQ(int(s), 0);
    QString text;
    ASSERT_TRUE(toStringPzCollectStatusEnum(PzCollectStatusEnum(3), text));
    EXPECT_EQ(text, "FAIL");
    Pzbase1Enum b = TEXT_TRUE;
    // The texts 0 and 1 are names, not numbers: 0 gives the value 3 and 1 gives the value 2, so a
    // digit must not be cast to the enumeration.
    ASSERT_TRUE(fromStringPzbase1Enum("0", b));
    EXPECT_EQ(int(b), 3);
    ASSERT_TRUE(fromStringPzbase1Enum("1", b));
    EXPECT_EQ(int(b), 2);
    PzProfileConfGrouping::PzProfileConf::ProfileType::ProfileTypeEnum pc;
    ASSERT_TRUE(PzProfileConfGrouping::PzProfileConf::ProfileType::fromStringProfileTypeEnum("vm-rtp", pc));
    EXPECT_EQ(int(pc), 6);
    EXPECT_FALSE(PzProfileConfGrouping::PzProfileConf::ProfileType::fromStringProfileTypeEnum("vm_rtp", pc));
    PzHopReportGrouping::ProfileType::ProfileTypeEnum hp;
    ASSERT_TRUE(PzHopReportGrouping::ProfileType::fromStringProfileTypeEnum("sys-cpu", hp));
    EXPECT_EQ(int(hp), 3);
    EXPECT_FALSE(PzHopReportGrouping::ProfileType::fromStringProfileTypeEnum("hop-discovery", hp));
    PzReverseConfGrouping::ReverseType::ReverseTypeEnum rt;
    EXPECT_TRUE(PzReverseConfGrouping::ReverseType::fromStringReverseTypeEnum("discovery", rt));
    EXPECT_FALSE(PzReverseConfGrouping::ReverseType::fromStringReverseTypeEnum("Discovery", rt));
}

TEST_F(Pathmark, MetricSettersAndEmptyUnions) {
    VmTcpMetricsGrouping::VMTCPMetrics tcp;
    EXPECT_TRUE(tcp.setIPDSCP(make<U8, 0>(quint8(46))));
    EXPECT_TRUE(tcp.setIPDSCP(make<U8, 1>(NOT_COLLECTED)));
    // Two kinds of refusal: a union with no alternative, and one whose enumeration holds a number
    // without a name.
    EXPECT_FALSE(tcp.setIPDSCP(U8()));
    EXPECT_FALSE(tcp.setIPDSCP(make<U8, 1>(PzCollectFailEnum(2))));
    EXPECT_TRUE(tcp.getIPDSCP().is(1));
    EXPECT_TRUE(tcp.setLossofMeasurementConfidence(make<Bool, 2>(TEXT_TRUE)));
    // Value 3, the one named 0 in the look-up test, is still in range; 4 is past it.
    EXPECT_TRUE(tcp.setLossofMeasurementConfidence(make<Bool, 2>(Pzbase1Enum(3))));
    EXPECT_FALSE(tcp.setLossofMeasurementConfidence(make<Bool, 2>(Pzbase1Enum(4))));
    EXPECT_TRUE(tcp.setIPByteRate(make<U32, 0>(std::numeric_limits<quint32>::max())));
    SysCpuMetricsGrouping::SYSCPUMetrics cpu;
    // mid(1) drops the leading asterisk, and without it this time stamp is refused.
    EXPECT_FALSE(cpu.setCollectionTimestamp(make<Ntp, 0>(QString(kClock).mid(1))));
    EXPECT_TRUE(cpu.setCollectionTimestamp(make<Ntp, 0>(QString(kClock))));
    AppHealthMetricsGrouping::AppHealthMetrics app;
    EXPECT_FALSE(app.setInitiatorofLastRequest(make<qmx::Union<QString, QString>, 0>(QString("10.0.0.256"))));
    EXPECT_TRUE(app.setInitiatorofLastRequest(make<qmx::Union<QString, QString>, 0>(QString("fe80::1"))));
    VmRtpMetricsGrouping::VMRTPMetrics rtp;
    EXPECT_TRUE(rtp.setRTPLossPercent(make<U32, 0>(quint32(150))));  // no percentage range

    // Empty unions are written as their index alone: 2, 3 (boolean) and 1 (address).
    const QByteArray bytes = encode(VmTcpMetricsGrouping::VMTCPMetrics());
    EXPECT_EQ(bytes.left(12).toHex(), QByteArray("000000020000000300000003"));
    // Sixteen metrics at four bytes each make 64 bytes, so no value follows any index.
    EXPECT_EQ(bytes.size(), 16 * 4);
    EXPECT_EQ(encode(AppHealthMetricsGrouping::AppHealthMetrics()).mid(8, 4).toHex(), QByteArray("00000001"));
    VmTcpMetricsGrouping::VMTCPMetrics back;
    // The time stamp comes first in the stream, so the reader stops there and names it, though the
    // leaves after it are empty too.
    EXPECT_EQ(binaryReadError(bytes, back), "Invalid YANG content for FlowSamplingStartTimestamp");
}

TEST_F(Pathmark, ChoicesAndTheirSetters) {
    typedef PzProfileConfGrouping::PzProfileConf::ProfileType Profile;
    Profile::Cases rtp, empty;
    rtp.set<6>().setMonitoringInterval(5);
    Profile p;
    // The selector must equal the index of the case held. rtp holds case 6, so 5 is refused, and
    // so is 7, the index an empty choice has. Cases that hold nothing are refused even with a
    // valid selector.
    EXPECT_FALSE(p.setProfileType(Profile::ProfileTypeEnum(5), rtp));
    EXPECT_FALSE(p.setProfileType(Profile::ProfileTypeEnum(7), rtp));
    EXPECT_FALSE(p.setProfileType(Profile::VM_RTP, empty));
    Profile::ProfileTypeEnum s;
    Profile::Cases held;
    p.getProfileType(s, held);
    // 0 is also the number of a real case, so a caller has to look at held.empty() to see that
    // nothing was chosen.
    EXPECT_EQ(int(s), 0);
    EXPECT_TRUE(held.empty());
    EXPECT_TRUE(p.setProfileType(Profile::VM_RTP, rtp));

    // The same profile has its own index in each choice: sys-cpu 4 in the configuration, 3 in the hop report.
    Profile::Cases cpuConf;
    cpuConf.set<4>().setSysCpu(true);
    EXPECT_TRUE(p.setProfileType(Profile::ProfileTypeEnum(4), cpuConf));
    PzHopReportGrouping::ProfileType h;
    PzHopReportGrouping::ProfileType::Cases cpuHop;
    // The case is left at its defaults and is still accepted below: what counts for the setter is
    // the index.
    cpuHop.set<3>();
    EXPECT_TRUE(h.setProfileType(PzHopReportGrouping::ProfileType::ProfileTypeEnum(3), cpuHop));
    EXPECT_FALSE(h.setProfileType(PzHopReportGrouping::ProfileType::ProfileTypeEnum(4), cpuHop));

    PzFlowSpecifierGrouping::FlowType ft;
    PzFlowSpecifierGrouping::FlowType::Cases id;
    id.set<1>().getFlowIdGrouping().setFlowId(3);
    EXPECT_FALSE(ft.setFlowType(PzFlowSpecifierGrouping::FlowType::FLOW_TUPLE, id));
    EXPECT_TRUE(ft.setFlowType(PzFlowSpecifierGrouping::FlowType::FLOW_ID, id));

    PzSessionStatusGrouping st;
    EXPECT_FALSE(st.setSessionOperationState(PzSessionStatusEnum(4)));
    EXPECT_TRUE(st.setSessionOperationState(FAILED));
    PzRequestReportGrouping rr;
    EXPECT_FALSE(rr.setRequestStatus(PzRequestReportGrouping::PzRequestReportGrouping1Enum(1)));
    EXPECT_FALSE(rr.setLastRouteChangeTimestamp(Ntp()));
    // A refused value must not raise the set flag, or the leaf would pass for present.
    EXPECT_FALSE(rr.isLastRouteChangeTimestampSet());
    EXPECT_TRUE(rr.setLastRouteChangeTimestamp(make<Ntp, 0>(QString(kClock))));
    EXPECT_TRUE(rr.isLastRouteChangeTimestampSet());
}

// Defaults that write but do not read back, and the set-but-empty profile choice.
TEST_F(Pathmark, DefaultsAndEmptyChoices) {
    PzRequestReportGrouping rr;
    EXPECT_EQ(binaryReadError(encode(rr), rr), "Invalid YANG content for RequestTimestamp");
    PzFlowSpecifierGrouping fs;
    const QByteArray fsBytes = encode(fs);
    // The flow choice has cases 0 and 1; the index after them, 2, means none.
    EXPECT_EQ(fsBytes.toHex(), QByteArray("00000002"));
    EXPECT_EQ(binaryReadError(fsBytes, fs), "NULL");

    PzProfileConfGrouping::PzProfileConf conf;
    EXPECT_EQ(encode(conf).toHex(), QByteArray("00"));
    conf.setProfileType(PzProfileConfGrouping::PzProfileConf::ProfileType());  // set, never filled
    const QByteArray bytes = encode(conf);
    // One flag byte for present, then index 7, one past the last case, 6. The flag promises a
    // choice that is not there, and the binary reader refuses it.
    EXPECT_EQ(bytes.toHex(), QByteArray("0100000007"));
    PzProfileConfGrouping::PzProfileConf back;
    EXPECT_EQ(binaryReadError(bytes, back), "NULL");
    const QByteArray xml = qmx::yang2xml(pzbase::namespaceUri, "pz-profile-conf", conf);
    // XML has no element for the choice itself, so an empty one leaves no trace. The document is
    // read without error and the leaf comes back unset, while in conf its flag is set.
    ASSERT_TRUE(qmx::xml2yang(pzbase::namespaceUri, "pz-profile-conf", xml, back)) << qPrintable(logged().join('\n'));
    EXPECT_FALSE(back.isProfileTypeSet());

    // "RequestStatus" 1 in the binary form.
    PzRequestReportGrouping one;
    ASSERT_TRUE(one.setRequestTimestamp(make<Ntp, 0>(QString(kClock))));
    QByteArray bad = encode(one);  // the status follows the time stamp's index, length and text
    // This is the low byte of the big-endian status: 4 bytes of index, 4 of length and 33
    // characters of two bytes each make 74, and 3 more give offset 77. Patching the bytes is
    // needed because the setter refuses the value 1.
    bad[4 + 4 + 2 * int(strlen(kClock)) + 3] = 1;
    EXPECT_EQ(binaryReadError(bad, one), "Invalid YANG content for RequestStatus");
}

// Builds a report with the given number of hops. The one-hop result must equal a shared vector
// byte for byte, so a change to the first hop's values or to the fixed counters breaks that
// comparison. The counters stay at 1 for thirty hops too, and such a report is still read back.
pzep::EpPzSessionReportListGrouping::PzReport report(int hops) {
    pzep::EpPzSessionReportListGrouping::PzReport r;
    r.setReportIndex(1);
    PzRequestReportSingleGrouping::PZReportPerRequest per;
    // g refers into per, so what is set on g lands in per, which goes into r at the end, once the
    // hop list is in.
    PzRequestReportGrouping& g = per.getPzRequestReportGrouping();
    EXPECT_TRUE(g.setRequestTimestamp(make<Ntp, 0>(QString(kClock))));
    g.setTotalHopResponded(1);
    g.setHopsWithValidReport(1);
    g.setTotalPathmarkHops(1);
    g.setRouteIndex(2);
    QList<PzHopReportListGrouping::PathmarkHop> list;
    for (int i = 0; i < hops; ++i) {
        PzHopReportListGrouping::PathmarkHop hop;
        PzHopReportGrouping& h = hop.getPzHopReportGrouping();
        h.setHopNum(quint32(i + 1));
        h.setHopName(i == 0 ? QString("r1") : QString("r%1").arg(i + 1));
        h.setTTL(64);
        EXPECT_TRUE(h.setMetricsCollectionStatus(SUCCESS));
        EXPECT_TRUE(h.setReachabilityAddress(make<qmx::Union<QString, QString>, 0>(QString("10.0.0.254"))));
        h.setIngressInterface("eth0");
        h.setEgressInterface("eth1");
        PzHopReportGrouping::ProfileType type;
        PzHopReportGrouping::ProfileType::Cases cases;
        // The profile turns with the hop number: sys-cpu, sys-mem, vm-tcp. Thirty hops give ten of
        // each; a one-hop report has sys-cpu alone.
        switch (i % 3) {
        case 0: {
            SysCpuMetricsGrouping::SYSCPUMetrics cpu;
            EXPECT_TRUE(cpu.setCollectionTimestamp(make<Ntp, 1>(NOT_COLLECTED)));
            EXPECT_TRUE(cpu.setOneMinCPUUtilization(make<U8, 0>(quint8(12))));
            EXPECT_TRUE(cpu.setFiveMinCPUUtilization(make<U8, 0>(quint8(9))));
            cases.set<3>().getSysCpuMetricsGrouping().setSYSCPUMetrics(cpu);
            break;
        }
        case 1: {
            SysMemMetricsGrouping::SYSMEMMetrics mem;
            EXPECT_TRUE(mem.setCollectionTimestamp(make<Ntp, 0>(QString(kClock))));
            EXPECT_TRUE(mem.setProcessorMemoryUtilization(make<U8, 1>(NOT_SUPPORTED)));
            cases.set<4>().getSysMemMetricsGrouping().setSYSMEMMetrics(mem);
            break;
        }
        default: {
            VmTcpMetricsGrouping::VMTCPMetrics tcp;
            // Sixteen metrics are set, three here and then four, four and five in the loops, so no
            // union of this class stays empty.
            EXPECT_TRUE(tcp.setFlowSamplingStartTimestamp(make<Ntp, 0>(QString(kClock))));
            EXPECT_TRUE(tcp.setLossofMeasurementConfidence(make<Bool, 0>(false)));
            EXPECT_TRUE(tcp.setMediaStopEventOccurred(make<Bool, 2>(TEXT_FALSE)));
            const quint64 big = std::numeric_limits<quint64>::max();
            // auto over a braced list needs one pointer type, so the setters are grouped by the
            // union they take: 64-bit counts here, then 32-bit and 8-bit values. The parentheses
            // around tcp.*set are needed because a call binds tighter than the member pointer
            // operator.
            for (auto set : {&VmTcpMetricsGrouping::VMTCPMetrics::setIPPacketDropCount,
                             &VmTcpMetricsGrouping::VMTCPMetrics::setIPByteCount,
                             &VmTcpMetricsGrouping::VMTCPMetrics::setIPPacketCount,
                             &VmTcpMetricsGrouping::VMTCPMetrics::setMediaByteCount})
                EXPECT_TRUE((tcp.*set)(make<qmx::Union<quint64, PzCollectFailEnum>, 0>(big)));
            for (auto set : {&VmTcpMetricsGrouping::VMTCPMetrics::setIPByteRate,
                             &VmTcpMetricsGrouping::VMTCPMetrics::setFlowCounter,
                             &VmTcpMetricsGrouping::VMTCPMetrics::setTCPConnectRoundTripDelay,
                             &VmTcpMetricsGrouping::VMTCPMetrics::setTCPLostEventCount})
                EXPECT_TRUE((tcp.*set)(make<U32, 0>(quint32(i))));
            for (auto set : {&VmTcpMetricsGrouping::VMTCPMetrics::setPacketDropReason,
                             &VmTcpMetricsGrouping::VMTCPMetrics::setIPDSCP, &VmTcpMetricsGrouping::VMTCPMetrics::setIPTTL,
                             &VmTcpMetricsGrouping::VMTCPMetrics::setFlowDirection,
                             &VmTcpMetricsGrouping::VMTCPMetrics::setIPProtocol})
                EXPECT_TRUE((tcp.*set)(make<U8, 0>(quint8(46))));
            cases.set<0>().getVmTcpMetricsGrouping().setVMTCPMetrics(tcp);
        }
        }
        // The selector comes from the case just set, so the two cannot disagree and one line
        // serves all three branches.
        EXPECT_TRUE(type.setProfileType(PzHopReportGrouping::ProfileType::ProfileTypeEnum(cases.index()), cases));
        h.setProfileType(type);
        list << hop;
    }
    g.getPzHopReportListGrouping().setPathmarkHops(list);
    r.getPzRequestReportSingleGrouping().setPZReportPerRequest(per);
    return r;
}

TEST_F(Pathmark, ReportsInBothFormats) {
    EXPECT_EQ(encode(report(1)).toHex(), sharedVector("pzep_report_one_hop").toHex());
    const auto full = report(30);
    pzep::EpPzSessionReportListGrouping::PzReport back;
    ASSERT_EQ(binaryReadError(encode(full), back), "");
    EXPECT_TRUE(back == full);
    const QByteArray xml = qmx::yang2xml(pzep::namespaceUri, "pz-report", full);
    EXPECT_EQ(validate(xml, "pzep"), "") << xml.left(2000).constData();
    pzep::EpPzSessionReportListGrouping::PzReport fromXml;
    ASSERT_TRUE(qmx::xml2yang(pzep::namespaceUri, "pz-report", xml, fromXml)) << qPrintable(logged().join('\n'));
    EXPECT_TRUE(fromXml == full);
    const auto& hops = fromXml.getPzRequestReportSingleGrouping()
                           .getPZReportPerRequest()
                           .getPzRequestReportGrouping()
                           .getPzHopReportListGrouping()
                           .getPathmarkHops();
    ASSERT_EQ(hops.size(), 30);
    PzHopReportGrouping::ProfileType t;
    ASSERT_TRUE(hops[29].getPzHopReportGrouping().getProfileType(t));
    PzHopReportGrouping::ProfileType::ProfileTypeEnum s;
    PzHopReportGrouping::ProfileType::Cases c;
    // hops[29] was built with i = 29, and 29 % 3 is 2, which leads to the default branch and its
    // case 0.
    t.getProfileType(s, c);
    EXPECT_EQ(int(s), 0);  // hop 30: vm-tcp, found in XML by trying the cases
}

TEST_F(Pathmark, SessionsAndRpcsThroughTheirRows) {
    const QString ns = pzep::RpcCreatePathmarkSession::namespaceUri;
    ASSERT_TRUE(ns.endsWith(":create-pathmark-session"));
    EXPECT_EQ(pzep::RpcCreatePathmarkSession::Output::namespaceUri, ns);
    EXPECT_EQ(pzep::Pathmark::Session::namespaceUri, pzep::namespaceUri);
    // A request written by hand, as a REST client sends it.
    const QByteArray doc = "<?xml version=\"1.0\"?>\n<input xmlns=\"" + ns.toUtf8() +
                           "\">\n <pz-config>\n  <flow-id>12</flow-id>\n  <pz-session-param>"
                           "<response-timeout>5</response-timeout><inactivity-timeout>60</inactivity-timeout>"
                           "<collect-period>10</collect-period><session-duration>300</session-duration>"
                           "<pz-report-cache-size>4</pz-report-cache-size></pz-session-param>\n"
                           "  <pz-profile-conf><sys-cpu/></pz-profile-conf>\n </pz-config>\n</input>\n";
    EXPECT_EQ(validate(doc, "pzep.create-pathmark-session"), "");
    qmx::CNameUriBinder binder(false);
    QScopedPointer<qmx::UriHandler> h(binder.getUriHandlersFactory().create(
        "/pathmark-endpoint/rpc/create-pathmark-session"));
    // An empty pointer would mean that no handler was made for this path; the ASSERT ends the test
    // before it is used.
    ASSERT_TRUE(h);
    QByteArray binary;
    // input() turns the XML into the binary form and answers 0 on success; output() below goes the
    // other way, from binary to text.
    ASSERT_EQ(h->input(doc, binary), 0) << qPrintable(logged().join('\n'));
    pzep::RpcCreatePathmarkSession::Input in;
    QDataStream stream(binary);
    ASSERT_TRUE(qmx::stream2yang(stream, in));
    const auto& conf = in.getEpPzSessionConfGrouping().getPzConfig();
    PzFlowSpecifierGrouping::FlowType::FlowTypeEnum fs;
    PzFlowSpecifierGrouping::FlowType::Cases fc;
    conf.getPzFlowSpecifierGrouping().getFlowType().getFlowType(fs, fc);
    EXPECT_EQ(fs, PzFlowSpecifierGrouping::FlowType::FLOW_ID);
    EXPECT_EQ(fc.get<1>().getFlowIdGrouping().getFlowId(), 12u);
    EXPECT_EQ(conf.getPzSessionParamGrouping().getPzSessionParam().getSessionDuration(), 300u);
    EXPECT_FALSE(conf.getPzReverseConfGrouping().isReverseTypeSet());

    pzep::RpcCreatePathmarkSession::Output out;
    out.setSessionIndex(std::numeric_limits<quint64>::max());
    QString answer;
    ASSERT_EQ(h->output(encode(out), answer), 0);
    // The index must appear in full decimal digits, neither negative nor rounded, and with no
    // white space between the elements.
    EXPECT_TRUE(answer.contains("<output xmlns=\"" + ns + "\"><session-index>18446744073709551615</session-index>"))
        << qPrintable(answer);
    EXPECT_EQ(validate(answer.toUtf8(), "pzep.create-pathmark-session"), "");

    // Session indexes 0 and 2^64-1 through the binary form.
    for (quint64 index : {quint64(0), std::numeric_limits<quint64>::max()}) {
        pzep::RpcDeletePathmarkSession::Input del;
        del.setSessionIndex(index);
        pzep::RpcDeletePathmarkSession::Input back;
        QDataStream s(encode(del));
        ASSERT_TRUE(qmx::stream2yang(s, back));
        EXPECT_EQ(back.getSessionIndex(), index);
        // The shared vector is for the largest index; index 0 is checked by the round trip alone.
        if (index) {
            EXPECT_EQ(encode(del), sharedVector("pzep_delete_input_max"));
        }
    }

    // A session holds links only; unset links write their flag alone.
    pzep::Pathmark::Session session;
    session.setSessionIndex(3);
    // Fourteen bytes: eight for the index 3, a flag, four zero bytes and a second flag.
    EXPECT_EQ(encode(session).toHex(), QByteArray("0000000000000003" "00" "00000000" "00"));
    session.setPzConfigLink(qmx::YangLink("pathmark/session[3]/pz-config"));
    pzep::Pathmark::Session copy = session;
    qmx::YangLink link;
    ASSERT_TRUE(copy.getPzConfigLink(link));
    EXPECT_EQ(link.getUri(), "pathmark/session[3]/pz-config");
}

}  // namespace

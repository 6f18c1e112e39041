// Goals (ratios from one run): a monitor report with 64 RTP streams (about
// 2,600 counter unions) and a Pathmark report of 30 hops with RTP metrics
// (about 650 unions) read from the binary form in at most 3x protobuf's parse
// of an equivalent message, and written as XML in at most 3x QXmlStreamWriter
// writing the same elements; address checks at most 10x inet_pton.
#include "common/RatioReporter.h"
#include "common/Repetitions.h"
#include "qmx/model/YangStream.h"
#include "qmx/model/YangXml.h"
#include "qmx/model/gen/pm.h"
#include "qmx/model/gen/pzep.h"
#include "reports.pb.h"

#include <benchmark/benchmark.h>

#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <arpa/inet.h>

#include <vector>

namespace {

// Makes a counter union from a number. Multiples of 7, 0 included, take alternative 1, the failure
// enum, with value 1; the others take alternative 0. So 6 is stored as 6, 7 becomes a failure and
// 8 is stored as 8. The casts through Alt let the same code serve 8, 32 and 64 bit unions.
template <class U>
U counter(int i) {
    U u;
    if (i % 7 == 0)
        u.template set<1>(typename U::template Alt<1>(1));
    else
        u.template set<0>(typename U::template Alt<0>(i));
    return u;
}

// Every counter of a grouping set through the binary form: a union index and a number.
template <class T>
T filled(const std::vector<int>& widths) {
    // Saves one setter call per field: the bytes are laid out by hand as the model's binary form
    // and read back by stream2yang. The widths must therefore follow the grouping's fields in
    // number, order and size.
    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        for (size_t i = 0; i < widths.size(); ++i) {
            // Index 0 selects the first alternative, so each counter made here holds a number.
            out << qint32(0);
            switch (widths[i]) {
            // The value is the field's position. Its type decides how many bytes QDataStream
            // writes (1, 4 or 8), so one wrong width would shift all the fields after it. For kIp
            // that makes 14 x 4 bytes of indexes + 5 x 1 + 9 x 8 = 133 bytes.
            case 8: out << quint8(i); break;
            case 32: out << quint32(i); break;
            // Any width other than 8 and 32 is written as 64 bits.
            default: out << quint64(i);
            }
        }
    }
    T object;
    QDataStream in(bytes);
    qmx::stream2yang(in, object);
    return object;
}

// Bit widths of the counters in the three groupings, 14, 29 and 11 of them. One report thus holds
// 14 + 64 x (29 + 11) = 2,574 counters. protoReport takes its counts from the same vectors, so
// both messages keep the same number of counters.
const std::vector<int> kIp = {8, 8, 64, 8, 8, 8, 64, 64, 64, 64, 64, 64, 64, 64};
const std::vector<int> kRtp = {8, 32, 8, 64, 64, 64, 64, 64, 64, 8, 64, 64, 32, 32, 64,
                               32, 32, 32, 64, 32, 32, 32, 64, 32, 32, 64, 8, 64, 64};
const std::vector<int> kEs = {64, 64, 64, 64, 64, 64, 64, 32, 64, 64, 64};

typedef pm::IpFlowStatGrouping::FlowType FlowType;
typedef pm::StatisticsGrouping::StatType StatType;

// Built from the inside out: the innermost groupings are filled first, then handed to the
// container around them, up to the report element. Static, so the read and the write benchmark use
// one object.
const pm::ReportsGrouping::Reports::ReportElement& report() {
    static const pm::ReportsGrouping::Reports::ReportElement r = [] {
        pm::ReportsGrouping::Reports::ReportElement e;
        e.setSeqNumber(9);
        e.setIntervalStartTime("2013-05-07T10:00:00Z");
        e.setIntervalEndTime("2013-05-07T10:00:05Z");
        StatType::Cases stat;
        // set<1>() selects the case and gives access to its contents, so flow refers into stat.
        // Everything put in through flow has to be there before stat is passed on to setStatType
        // below.
        pm::IpFlowStatGrouping& flow = stat.set<1>().getIpFlowStatGrouping();
        pm::IpFlowStatGrouping::IpStatistics ip;
        ip.getIpStatGrouping() = filled<pm::IpStatGrouping>(kIp);
        flow.setIpStatistics(ip);
        FlowType::Cases rtp;
        QList<FlowType::Rtp::RtpStatElement> streams;
        for (int s = 0; s < 64; ++s) {
            FlowType::Rtp::RtpStatElement el;
            // The stream's number serves as its ssrc, so the 64 entries differ from one another.
            el.setSsrc(quint32(s));
            FlowType::Rtp::RtpStatElement::RtpStatistics stats;
            stats.getRtpStatGrouping() = filled<pm::RtpStatGrouping>(kRtp);
            el.setRtpStatistics(stats);
            FlowType::Rtp::RtpStatElement::ElementaryStreamStatistics es;
            es.getElementaryStreamStatGrouping() = filled<pm::ElementaryStreamStatGrouping>(kEs);
            el.setElementaryStreamStatistics(es);
            streams << el;
        }
        rtp.set<1>().setRtpStatElements(streams);
        FlowType ft;
        // The enum value and the case index say the same thing twice: RTP goes with set<1>() on
        // rtp, as IP_FLOW below goes with set<1>() on stat. Change one and the other has to
        // follow.
        ft.setFlowType(FlowType::RTP, rtp);
        flow.setFlowType(ft);
        StatType st;
        st.setStatType(StatType::IP_FLOW, stat);
        e.getStatisticsGrouping().setStatType(st);
        return e;
    }();
    return r;
}

// The protobuf counterpart of counter(), with the same rule: multiples of 7 are failures, other
// values are numbers.
yangbench::Counter protoCounter(int i) {
    yangbench::Counter c;
    if (i % 7 == 0)
        c.set_fail(1);
    else
        c.set_number(uint64_t(i));
    return c;
}

const yangbench::Report& protoReport() {
    static const yangbench::Report r = [] {
        yangbench::Report p;
        p.set_seq(9);
        p.set_start("2013-05-07T10:00:00Z");
        p.set_end("2013-05-07T10:00:05Z");
        // Counting from 1 puts the failures at positions 6 and 13 of these 14 counters; counting
        // from 0 would make the first one a failure as well.
        for (size_t i = 0; i < kIp.size(); ++i) *p.add_ip() = protoCounter(int(i) + 1);
        for (int s = 0; s < 64; ++s) {
            auto* st = p.add_stream();
            st->set_ssrc(uint32_t(s));
            for (size_t i = 0; i < kRtp.size(); ++i) *st->add_rtp() = protoCounter(int(i) + 1);
            for (size_t i = 0; i < kEs.size(); ++i) *st->add_es() = protoCounter(int(i) + 1);
        }
        return p;
    }();
    return r;
}

typedef qmx::Union<QString, pzbase::PzCollectFailEnum> Ntp;

const pzep::EpPzSessionReportListGrouping::PzReport& pzReport() {
    static const pzep::EpPzSessionReportListGrouping::PzReport r = [] {
        pzep::EpPzSessionReportListGrouping::PzReport report;
        pzbase::PzRequestReportSingleGrouping::PZReportPerRequest per;
        // g refers into per, so the timestamp and the hops go straight into it, and per is handed
        // to the report only after both are set.
        pzbase::PzRequestReportGrouping& g = per.getPzRequestReportGrouping();
        Ntp clock;
        clock.set<0>(QStringLiteral("*10:15:30.123 UTC Mon Mar 04 2013"));
        g.setRequestTimestamp(clock);
        QList<pzbase::PzHopReportListGrouping::PathmarkHop> hops;
        for (int i = 0; i < 30; ++i) {
            pzbase::PzHopReportListGrouping::PathmarkHop hop;
            pzbase::PzHopReportGrouping& h = hop.getPzHopReportGrouping();
            h.setHopNum(quint32(i));
            h.setHopName(QStringLiteral("router-%1").arg(i));
            // Both alternatives are QString, so the type cannot tell them apart; the index passed
            // to set<0> decides which one is meant.
            qmx::Union<QString, QString> a;
            a.set<0>(QStringLiteral("10.0.0.%1").arg(i + 1));
            h.setReachabilityAddress(a);
            pzbase::VmRtpMetricsGrouping::VMRTPMetrics m;
            m.setFlowSamplingStartTimestamp(clock);
            qmx::Union<bool, pzbase::PzCollectFailEnum, pzbase::Pzbase1Enum> flag;
            flag.set<0>(false);
            m.setLossofMeasurementConfidence(flag);
            m.setMediaStopEventOccurred(flag);
            // The setters in one list must share a signature for the loop to deduce a single
            // member pointer type, so the counters are split by width: 5 of 64 bits, 8 of 32 and 5
            // of 8, together 18 for each hop.
            for (auto set : {&pzbase::VmRtpMetricsGrouping::VMRTPMetrics::setIPPacketDropCount,
                             &pzbase::VmRtpMetricsGrouping::VMRTPMetrics::setIPByteCount,
                             &pzbase::VmRtpMetricsGrouping::VMRTPMetrics::setIPPacketCount,
                             &pzbase::VmRtpMetricsGrouping::VMRTPMetrics::setMediaByteCount,
                             &pzbase::VmRtpMetricsGrouping::VMRTPMetrics::setMediaPacketCount})
                (m.*set)(counter<qmx::Union<quint64, pzbase::PzCollectFailEnum>>(i + 1));
            // The offset moves the failures to other hops than in the loop above: i + 1 is a
            // multiple of 7 at hops 6, 13, 20 and 27, i + 2 at hops 5, 12, 19 and 26.
            for (auto set : {&pzbase::VmRtpMetricsGrouping::VMRTPMetrics::setIPByteRate,
                             &pzbase::VmRtpMetricsGrouping::VMRTPMetrics::setFlowCounter,
                             &pzbase::VmRtpMetricsGrouping::VMRTPMetrics::setMediaByteRateAverage,
                             &pzbase::VmRtpMetricsGrouping::VMRTPMetrics::setRTPInterarrivalJitterAverage,
                             &pzbase::VmRtpMetricsGrouping::VMRTPMetrics::setRTPPacketsLost,
                             &pzbase::VmRtpMetricsGrouping::VMRTPMetrics::setRTPPacketsExpected,
                             &pzbase::VmRtpMetricsGrouping::VMRTPMetrics::setRTPPacketLostEventCount,
                             &pzbase::VmRtpMetricsGrouping::VMRTPMetrics::setRTPLossPercent})
                (m.*set)(counter<qmx::Union<quint32, pzbase::PzCollectFailEnum>>(i + 2));
            // With i + 3 the failures fall on hops 4, 11, 18 and 25, and the largest value is 29 +
            // 3 = 32, well within 8 bits.
            for (auto set : {&pzbase::VmRtpMetricsGrouping::VMRTPMetrics::setPacketDropReason,
                             &pzbase::VmRtpMetricsGrouping::VMRTPMetrics::setIPDSCP,
                             &pzbase::VmRtpMetricsGrouping::VMRTPMetrics::setIPTTL,
                             &pzbase::VmRtpMetricsGrouping::VMRTPMetrics::setFlowDirection,
                             &pzbase::VmRtpMetricsGrouping::VMRTPMetrics::setIPProtocol})
                (m.*set)(counter<qmx::Union<quint8, pzbase::PzCollectFailEnum>>(i + 3));
            pzbase::PzHopReportGrouping::ProfileType type;
            pzbase::PzHopReportGrouping::ProfileType::Cases cases;
            // Case 1 goes with VM_RTP in the next line; the two have to agree.
            cases.set<1>().getVmRtpMetricsGrouping().setVMRTPMetrics(m);
            type.setProfileType(pzbase::PzHopReportGrouping::ProfileType::VM_RTP, cases);
            h.setProfileType(type);
            // The list stores a copy and h refers into hop, so this has to come after the last
            // setter on h.
            hops << hop;
        }
        g.getPzHopReportListGrouping().setPathmarkHops(hops);
        report.getPzRequestReportSingleGrouping().setPZReportPerRequest(per);
        return report;
    }();
    return r;
}

const yangbench::PzReport& protoPzReport() {
    static const yangbench::PzReport r = [] {
        yangbench::PzReport p;
        p.set_timestamp("*10:15:30.123 UTC Mon Mar 04 2013");
        for (int i = 0; i < 5; ++i) p.add_counts(0);
        for (int i = 0; i < 30; ++i) {
            auto* h = p.add_hop();
            h->set_num(uint32_t(i));
            h->set_name("router-" + std::to_string(i));
            h->set_address("10.0.0." + std::to_string(i + 1));
            h->set_profile(1);
            // A hop gets 1 + 2 + 18 = 21 metrics, as many as the model object's start time, two
            // flags and 18 counters. The address is a plain string here and a union there.
            auto* clock = h->add_metric();
            clock->set_text("*10:15:30.123 UTC Mon Mar 04 2013");
            for (int f = 0; f < 2; ++f) h->add_metric()->set_flag(false);
            for (int k = 0; k < 18; ++k) {
                auto* m = h->add_metric();
                // Among 18 consecutive values there are two or three multiples of 7: hop 0 fails
                // at k = 0, 7 and 14, hop 1 at k = 6 and 13.
                if ((i + k) % 7 == 0)
                    m->set_fail(1);
                else
                    m->set_number(uint64_t(i + k));
            }
        }
        return p;
    }();
    return r;
}

// Takes the base class, so both kinds of report can be passed. The read benchmarks call it once
// before their loop, which leaves only decoding in the measured time.
QByteArray encode(const qmx::YangBase& object) {
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    qmx::yang2stream(object, out);
    return bytes;
}

void Yang_ReportRead(benchmark::State& state) {
    const QByteArray bytes = encode(report());
    for (auto _ : state) {
        pm::ReportsGrouping::Reports::ReportElement back;
        QDataStream in(bytes);
        if (!qmx::stream2yang(in, back)) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(back);
    }
}

void Proto_ReportParse(benchmark::State& state) {
    const std::string bytes = protoReport().SerializeAsString();
    for (auto _ : state) {
        yangbench::Report back;
        if (!back.ParseFromString(bytes)) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(back);
    }
}

// QXmlStreamWriter writing exactly the elements and texts of a document.
struct Element {
    // The elements are kept in document order, parents before children, so the number of direct
    // children is enough to rebuild the nesting. Attributes are not kept.
    QString name;
    QString text;
    int children;
};

// Writes the element at the cursor and its whole subtree. The cursor is shared by reference
// through the recursion, so after a child returns it stands on the next sibling. For a parent with
// two leaves, the entries {a, 2}, {b, 0}, {c, 0} are taken in turn and the cursor ends at 3.
void replay(QXmlStreamWriter& w, const std::vector<Element>& list, size_t& at) {
    const Element& e = list[at++];
    w.writeStartElement(e.name);
    // Text goes before the children, whatever its place in the source. Without text or children,
    // QXmlStreamWriter can close the element as an empty tag.
    if (!e.text.isEmpty()) w.writeCharacters(e.text);
    for (int i = 0; i < e.children; ++i) replay(w, list, at);
    w.writeEndElement();
}

std::vector<Element> elementsOf(const QByteArray& doc) {
    std::vector<Element> out;
    // The chain of elements not yet closed, innermost last. It holds indexes and not pointers,
    // because out reallocates as it grows.
    std::vector<size_t> open;
    QXmlStreamReader r(doc);
    while (!r.atEnd()) {
        r.readNext();
        if (r.isStartElement()) {
            // The parent is still on top of the stack here, so it has to be counted before the new
            // element is pushed. The root has no parent and is counted nowhere.
            if (!open.empty()) ++out[open.back()].children;
            // The size before the push_back is the index the new element is about to get.
            open.push_back(out.size());
            out.push_back({r.name().toString(), QString(), 0});
        } else if (r.isCharacters() && !open.empty()) {
            // Appended, not assigned, because the reader may deliver one text in several pieces.
            // White space between elements is added to the enclosing element's text.
            out[open.back()].text += r.text();
        } else if (r.isEndElement()) {
            open.pop_back();
        }
    }
    return out;
}

void qtWrite(benchmark::State& state, const QByteArray& doc, const QString& ns) {
    // The document is taken apart before the timing starts, so the loop measures only the writing.
    const std::vector<Element> list = elementsOf(doc);
    for (auto _ : state) {
        QByteArray out;
        QXmlStreamWriter w(&out);
        w.writeStartDocument();
        // No element is open yet, so the declaration goes to the next one started, the root.
        w.writeDefaultNamespace(ns);
        // The cursor has to start again at the root for each pass.
        size_t at = 0;
        replay(w, list, at);
        w.writeEndDocument();
        benchmark::DoNotOptimize(out);
    }
}

void Yang_ReportXmlWrite(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(qmx::yang2xml(pm::namespaceUri, "report-element", report()));
}

void Qt_ReportXmlWrite(benchmark::State& state) {
    qtWrite(state, qmx::yang2xml(pm::namespaceUri, "report-element", report()), pm::namespaceUri);
}

void Yang_PzReportRead(benchmark::State& state) {
    const QByteArray bytes = encode(pzReport());
    for (auto _ : state) {
        pzep::EpPzSessionReportListGrouping::PzReport back;
        QDataStream in(bytes);
        if (!qmx::stream2yang(in, back)) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(back);
    }
}

void Proto_PzReportParse(benchmark::State& state) {
    const std::string bytes = protoPzReport().SerializeAsString();
    for (auto _ : state) {
        yangbench::PzReport back;
        if (!back.ParseFromString(bytes)) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(back);
    }
}

void Yang_PzReportXmlWrite(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(qmx::yang2xml(pzep::namespaceUri, "pz-report", pzReport()));
}

void Qt_PzReportXmlWrite(benchmark::State& state) {
    qtWrite(state, qmx::yang2xml(pzep::namespaceUri, "pz-report", pzReport()), pzep::namespaceUri);
}

// 100,000 address texts, half IPv4 and half IPv6.
const std::vector<QString>& addresses() {
    static const std::vector<QString> all = [] {
        std::vector<QString> out;
        for (int i = 0; i < 100000; ++i)
            out.push_back(i % 2 ? QStringLiteral("10.%1.%2.%3").arg(i % 256).arg((i / 256) % 256).arg(i % 200)
                                : QStringLiteral("2001:db8::%1:%2").arg(i % 65536, 0, 16).arg(i % 4096, 0, 16));
        return out;
    }();
    return all;
}

// The model's check of an ip-address value: its family's pattern and the C library's
// reading of the text.
void Inet_AddressChecks(benchmark::State& state) {
    // The unions are filled before the timing starts, so the loop measures the check alone. Texts
    // of both families go into alternative 0.
    std::vector<inet::IpAddressUnion> all;
    for (const QString& a : addresses()) {
        all.emplace_back();
        all.back().set<0>(a);
    }
    for (auto _ : state) {
        size_t ok = 0;
        for (const inet::IpAddressUnion& a : all) ok += inet::IpAddressPr::check(a);
        if (ok != all.size()) state.SkipWithError("an address was refused");
    }
    // Iterations times 100,000 addresses, so the rate printed is in addresses per second.
    state.SetItemsProcessed(int64_t(state.iterations() * all.size()));
}

void Pton_AddressChecks(benchmark::State& state) {
    std::vector<std::string> all;
    // Converted to char strings beforehand, so that inet_pton is timed without the cost of the
    // conversion.
    for (const QString& a : addresses()) all.push_back(a.toStdString());
    for (auto _ : state) {
        size_t ok = 0;
        // 16 bytes hold an IPv6 address, the larger of the two results; an IPv4 address fills 4 of
        // them.
        unsigned char buf[16];
        for (const std::string& a : all)
            ok += inet_pton(AF_INET, a.c_str(), buf) == 1 || inet_pton(AF_INET6, a.c_str(), buf) == 1;
        if (ok != all.size()) state.SkipWithError("an address was refused");
    }
    state.SetItemsProcessed(int64_t(state.iterations() * all.size()));
}

BENCHMARK(Yang_ReportRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(Proto_ReportParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(Yang_ReportXmlWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(Qt_ReportXmlWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(Yang_PzReportRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(Proto_PzReportParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(Yang_PzReportXmlWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(Qt_PzReportXmlWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(Inet_AddressChecks)->Unit(benchmark::kMillisecond);
BENCHMARK(Pton_AddressChecks)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    initializeInterleaved(argc, argv);
    // The last number is the highest ratio allowed, matching the goals stated at the top. The
    // benchmark names are looked up as text, so a renamed function has to be renamed here as well.
    tolqbench::RatioReporter reporter(std::vector<tolqbench::RatioPair>{
        {"Yang_ReportRead", "Proto_ReportParse", "stream2yang, report of 64 RTP streams", 3},
        {"Yang_ReportXmlWrite", "Qt_ReportXmlWrite", "yang2xml, report of 64 RTP streams", 3},
        {"Yang_PzReportRead", "Proto_PzReportParse", "stream2yang, Pathmark report of 30 hops", 3},
        {"Yang_PzReportXmlWrite", "Qt_PzReportXmlWrite", "yang2xml, Pathmark report of 30 hops", 3},
        {"Inet_AddressChecks", "Pton_AddressChecks", "IPv4/IPv6 address checks", 10}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

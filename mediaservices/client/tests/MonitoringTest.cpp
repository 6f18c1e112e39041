// Monitoring and thresholds: statistics records, monitors on the stand-in's
// flows, reports pulled and pushed, thresholds that trigger and clear.
#include "ClientTestSupport.h"

#include "qmx/CppXdr.h"

#include <QFile>

#include <cstring>
#include <string>

using dorseltest::logged;
using dorseltest::ServiceFixture;
using dorseltest::scriptFile;
using dorseltest::waitFor;

namespace {

// Returns what follows the function number on each matching line. The space in the comparison
// keeps a longer number with the same start from matching: with fid "506", the line "506 abcd"
// gives "abcd" and "5061 abcd" is skipped. A file that can't be opened gives an empty list, so a
// check on the count fails instead of crashing.
QStringList recordedLines(const QString& file, const QByteArray& fid) {
    QFile f(file);
    QStringList out;
    if (!f.open(QIODevice::ReadOnly)) return out;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(fid + " ")) out << QString::fromLatin1(line.mid(fid.size() + 1));
    return out;
}

// Guards reports and crossings. In push mode the handlers can add to them while the test's own
// thread is reading.
QMutex eventMutex;
std::vector<qmx_vm_report_info_t> reports;
// Each entry holds the event, then the variable's name and its value.
std::vector<std::pair<qmx_event_t, std::pair<std::string, uint64_t>>> crossings;

// Stores a copy of the record and not the pointer, which the handler does not own beyond the call.
void onReport(qmx_event_t, qmx_vm_report_info_t* r, qmx_event_ctx) {
    QMutexLocker lock(&eventMutex);
    reports.push_back(*r);
}

// The name is copied into a std::string, so it outlives the event. A null name becomes "", because
// building a std::string from null is undefined.
void onThreshold(qmx_event_t e, uint64_t, qmx_threshold_data_t d, qmx_event_ctx) {
    QMutexLocker lock(&eventMutex);
    crossings.push_back({e, {d.variable ? d.variable : "", d.value}});
}

// Takes the mutex itself, so it must not be called while the mutex is held: a QMutex is not
// recursive by default and the thread would block on itself.
size_t reportCount() {
    QMutexLocker lock(&eventMutex);
    return reports.size();
}

// Both event lists are globals shared by the tests in this program, so they are emptied before
// each test; no handler of this test is subscribed at that point.
class Monitoring : public ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        reports.clear();
        crossings.clear();
    }
    void TearDown() override {
        // The base class is torn down first, so the subscription attribute is still there while
        // that happens. In tests that never call enable the attribute is null, and the free has to
        // accept that.
        ServiceFixture::TearDown();
        qmx_event_attr_free(_attr);
        _attr = nullptr;
    }
    // Subscribes with the report and threshold handlers in this mode.
    void enable(qmx_event_dispatch_mode mode, bool thresholds = false) {
        // A failing ASSERT in this helper ends just the helper and not the test that called it, so
        // the test goes on without a subscription.
        ASSERT_EQ(0, qmx_event_attr_create(&_attr));
        qmx_event_attr_dispatch_mode_set(_attr, mode);
        ASSERT_EQ(0, qmx_event_attr_vm_report_handler_set(_attr, &onReport));
        if (thresholds) {
            ASSERT_EQ(0, qmx_event_attr_threshold_handler_set(_attr, &onThreshold));
        }
        // Comes last, once mode and handlers are in place, so that the subscription is complete
        // when it takes effect.
        ASSERT_EQ(0, qmx_event_enable(_attr));
    }
    qmx_event_attr_t _attr = nullptr;
};

TEST(MonitoringRecords, StatisticsCreateByType) {
    qmxtest::resetLogging();
    // The types 0 and 4 are refused, while the three named types further down are accepted.
    for (uint32_t type : {0u, 4u}) {
        qmx_vm_statistics_t* s = reinterpret_cast<qmx_vm_statistics_t*>(0x1);
        EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_vm_statistics_create(qmx_vm_stats_type_t(type), &s)) << type;
        // The pointer began as 0x1, so the failed call must have written null. A caller that frees
        // the result after an error therefore meets null and not a stray address.
        EXPECT_EQ(nullptr, s) << type;
    }
    EXPECT_TRUE(logged("qmx_vm_statistics_create: invalid stats_type"));
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_vm_statistics_create(QMX_VM_STATS_HOST, nullptr));
    EXPECT_TRUE(logged("qmx_vm_statistics_create: parameter stats is NULL"));

    qmx_vm_statistics_t *host = nullptr, *tcp = nullptr, *rtp = nullptr;
    ASSERT_EQ(0, qmx_vm_statistics_create(QMX_VM_STATS_HOST, &host));
    ASSERT_EQ(0, qmx_vm_statistics_create(QMX_VM_STATS_FLOW_TCP, &tcp));
    ASSERT_EQ(0, qmx_vm_statistics_create(QMX_VM_STATS_FLOW_RTP, &rtp));
    EXPECT_EQ(QMX_VM_STATS_HOST, host->stats_type);
    ASSERT_NE(nullptr, tcp->u.flow_tcp.ip);
    // The nested blocks come with the record and are already zeroed, so a caller can fill them in
    // without allocating anything.
    ASSERT_NE(nullptr, tcp->u.flow_tcp.tcp);
    EXPECT_EQ(0u, tcp->u.flow_tcp.tcp->segs_in);
    ASSERT_NE(nullptr, rtp->u.flow_rtp.ip);
    // An RTP record starts without SSRC entries; they are made by the resize call tested next.
    EXPECT_EQ(0u, rtp->u.flow_rtp.ssrcs_count);
    EXPECT_EQ(nullptr, rtp->u.flow_rtp.ssrcs);
    qmx_vm_statistics_free(host);
    qmx_vm_statistics_free(tcp);
    qmx_vm_statistics_free(rtp);
    qmx_vm_statistics_free(nullptr);
    qmx_vm_handle_list_free(nullptr);
}

TEST(MonitoringRecords, ResizeSsrcEntries) {
    qmxtest::resetLogging();
    qmx_vm_statistics_t* rtp = nullptr;
    ASSERT_EQ(0, qmx_vm_statistics_create(QMX_VM_STATS_FLOW_RTP, &rtp));
    // 0 -> 2: each new entry zeroed, with zeroed RTP and stream blocks.
    ASSERT_EQ(0, qmx_vm_statistics_resize_rtp_ssrcs(rtp, 2));
    ASSERT_EQ(2u, rtp->u.flow_rtp.ssrcs_count);
    for (uint32_t i = 0; i < 2; ++i) {
        const qmx_vm_stats_rtp_ssrc_t& e = rtp->u.flow_rtp.ssrcs[i];
        EXPECT_EQ(0u, e.ssrc);
        // These are ASSERTs because the two blocks are read right below.
        ASSERT_NE(nullptr, e.rtp);
        ASSERT_NE(nullptr, e.es);
        EXPECT_EQ(0u, e.rtp->pkt_count);
        EXPECT_EQ(0u, e.es->frame_count);
    }
    ASSERT_EQ(0, qmx_vm_statistics_resize_rtp_ssrcs(rtp, 3));
    // Marks one field in the entry and one in its nested block, so that the shrinking below shows
    // both are kept.
    rtp->u.flow_rtp.ssrcs[0].ssrc = 11;
    rtp->u.flow_rtp.ssrcs[0].rtp->jitter_us = 5;
    // 3 -> 1: the first entry stays as it was; ASan sees the two others released.
    ASSERT_EQ(0, qmx_vm_statistics_resize_rtp_ssrcs(rtp, 1));
    ASSERT_EQ(1u, rtp->u.flow_rtp.ssrcs_count);
    EXPECT_EQ(11u, rtp->u.flow_rtp.ssrcs[0].ssrc);
    EXPECT_EQ(5u, rtp->u.flow_rtp.ssrcs[0].rtp->jitter_us);
    // Zero is a valid size: it releases the last entry and leaves the record ready to be freed.
    ASSERT_EQ(0, qmx_vm_statistics_resize_rtp_ssrcs(rtp, 0));
    EXPECT_EQ(0u, rtp->u.flow_rtp.ssrcs_count);
    qmx_vm_statistics_free(rtp);

    qmx_vm_statistics_t* tcp = nullptr;
    ASSERT_EQ(0, qmx_vm_statistics_create(QMX_VM_STATS_FLOW_TCP, &tcp));
    // The type stored in the record decides: a TCP record has no SSRC entries to resize, so the
    // call is refused.
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_vm_statistics_resize_rtp_ssrcs(tcp, 2));
    EXPECT_TRUE(logged("qmx_vm_statistics_resize_rtp_ssrcs: stats_type != RTP"));
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_vm_statistics_resize_rtp_ssrcs(nullptr, 2));
    EXPECT_TRUE(logged("qmx_vm_statistics_resize_rtp_ssrcs: parameter stats is NULL"));
    qmx_vm_statistics_free(tcp);
}

TEST_F(Monitoring, CallsBeforeInit) {
    uint64_t h = 0;
    qmx_vm_handle_list_t* list = nullptr;
    qmx_vm_statistics_t* stats = nullptr;
    qmx_vm_statistics_t rtp{};
    // A record of the type qmx_vm_set_stats accepts, so that the missing init is the one reason
    // left to refuse it.
    rtp.stats_type = QMX_VM_STATS_FLOW_RTP;
    // The calls are lambdas so that each runs after its row has emptied the capture. A null
    // message means that the call has to fail without logging, as qmx_vm_get_flow does.
    struct Case {
        const char* what;
        std::function<int()> call;
        const char* message;  // null: nothing logged
    } cases[] = {
        {"get_flow", [&] { return qmx_vm_get_flow(1, &h); }, nullptr},
        {"create", [&] { return qmx_vm_create_monitor(1, 0, 5, &h); }, "qmx_vm_create_monitor: called before qmx_init()"},
        {"destroy", [&] { return qmx_vm_destroy_monitor(1); }, "qmx_vm_destroy_monitor: called before qmx_init()"},
        {"monitors", [&] { return qmx_vm_get_monitors(1, &list); }, "qmx_vm_get_monitors: called before qmx_init()"},
        {"stats", [&] { return qmx_vm_get_stats(1, 1, &stats); }, "qmx_vm_get_stats: called before qmx_init()"},
        {"set", [&] { return qmx_vm_set_stats(&rtp); }, "qmx_vm_set_stats: called before qmx_init()"},
    };
    for (const Case& c : cases) {
        qmxtest::CaptureBackend::take();
        EXPECT_EQ(QMX_ERR_NO_INIT, c.call()) << c.what;
        if (c.message) {
            EXPECT_TRUE(logged(c.message)) << c.what;
        } else {
            EXPECT_TRUE(qmxtest::CaptureBackend::messages().isEmpty()) << c.what;
        }
    }
    // The refused calls must not have handed out anything, so there is nothing to free here.
    EXPECT_EQ(nullptr, list);
    EXPECT_EQ(nullptr, stats);
    // The argument checks come first.
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_vm_get_flow(1, nullptr));
    EXPECT_TRUE(logged("qmx_vm_get_flow: NULL flow_handle"));
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_vm_create_monitor(1, 0, 5, nullptr));
    EXPECT_TRUE(logged("qmx_vm_create_monitor: monitor handle can't be NULL"));
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_vm_get_monitors(1, nullptr));
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_vm_get_stats(1, 1, nullptr));
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_vm_set_stats(nullptr));
}

TEST_F(Monitoring, SetStatsLeavesUnawaitedAndOnlyForRtp) {
    const QString rec = dorseltest::tempPath("setstats.rec");
    QFile::remove(rec);
    // The service answers no query of transaction 0: a call that waited for an
    // answer would end in the reply time-out (-9).
    service({"--record", rec});
    ASSERT_EQ(0, init());
    // Both other kinds of record are refused although the client is running, so the refusal
    // depends on the type alone.
    for (qmx_vm_stats_type_t type : {QMX_VM_STATS_HOST, QMX_VM_STATS_FLOW_TCP}) {
        qmx_vm_statistics_t* s = nullptr;
        ASSERT_EQ(0, qmx_vm_statistics_create(type, &s));
        qmxtest::CaptureBackend::take();
        EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_vm_set_stats(s));
        EXPECT_TRUE(logged("Can only call qmx_vm_set_stats with FLOW_RTP stats"));
        qmx_vm_statistics_free(s);
    }
    qmx_vm_statistics_t* s = nullptr;
    ASSERT_EQ(0, qmx_vm_statistics_create(QMX_VM_STATS_FLOW_RTP, &s));
    s->flow = 77;
    ASSERT_EQ(0, qmx_vm_statistics_resize_rtp_ssrcs(s, 2));
    // Just the second entry gets a jitter; the first stays at zero. Finding 4321 in the service's
    // output shows that the nested block of a later entry was sent as well.
    s->u.flow_rtp.ssrcs[1].rtp->jitter_us = 4321;
    // The result 0 tells that the record was sent. It can't tell what the service did with it,
    // which is why its output is examined below.
    EXPECT_EQ(0, qmx_vm_set_stats(s));
    // More SSRC entries than the wire carries: refused before anything is sent.
    ASSERT_EQ(0, qmx_vm_statistics_resize_rtp_ssrcs(s, 1025));
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_vm_set_stats(s));
    qmx_vm_statistics_free(s);
    sync();
    // The call does not wait for the service, so the output has to be polled until the line turns
    // up.
    EXPECT_TRUE(waitFor([&] { return serviceOutput().contains("jitter_us 4321"); }));
    const QByteArray out = serviceOutput();
    // Transaction 0 marks a query that expects no answer.
    EXPECT_TRUE(out.contains("query function 0x506 transaction 0")) << out.constData();
    EXPECT_TRUE(out.contains("statistics set for flow 77: type 3, 2 SSRCs")) << out.constData();
    EXPECT_EQ(1, recordedLines(rec, "506").size());  // the two refused records sent nothing
}

TEST_F(Monitoring, HandedOutRecordsOnFailure) {
    // 0x0505 answers code -4 alone; 0x0504 announces 9 handles and carries none.
    service({"0x0505=-4", "0x0504=0,payload=" + QString(QByteArray("\x00\x00\x00\x04\x00\x00\x00\x09", 8).toHex())});
    ASSERT_EQ(0, init());
    qmx_vm_statistics_t* s = nullptr;
    // The service's code -4 reaches the caller as QMX_ERR_VALUE_RANGE.
    EXPECT_EQ(QMX_ERR_VALUE_RANGE, qmx_vm_get_stats(1, 1, &s));
    // A failed read still hands out a record, so the caller has to free it in this case too.
    ASSERT_NE(nullptr, s);
    qmx_vm_statistics_t zero{};
    // Compares the whole record byte by byte, so no pointer or count in it may be set.
    EXPECT_EQ(0, std::memcmp(&zero, s, sizeof zero));
    qmx_vm_statistics_free(s);
    // An array of 9 handles announced, none present: -1 and an empty list.
    qmx_vm_handle_list_t* list = nullptr;
    EXPECT_EQ(QMX_ERR_FAILED, qmx_vm_get_monitors(3, &list));
    ASSERT_NE(nullptr, list);
    // The announced 9 must not end up in the count: a caller looping over it would read through a
    // null array.
    EXPECT_EQ(0u, list->handles_count);
    EXPECT_EQ(nullptr, list->handles);
    qmx_vm_handle_list_free(list);
}

TEST_F(Monitoring, UndecodableStatisticsKindGivesFailedAndEmptyRecord) {
    qmx_vm_statistics_t st{};
    st.stats_type = QMX_VM_STATS_HOST;
    qmx::CppXdrWriter w;
    // The bytes come from the library's own encoder, so the type changed below is the one thing
    // wrong with them.
    w.handle(nullptr, st);
    QByteArray bytes = w.getOutput();
    // XDR words are big-endian. Bytes 4 to 7 hold the type and index 7 is its lowest byte, so the
    // word now reads 4.
    bytes[7] = 4;  // the type word follows the record's length word
    service({"0x0505=0,payload=" + QString(bytes.toHex())});
    ASSERT_EQ(0, init());
    qmx_vm_statistics_t* s = nullptr;
    // The service reported success, so this error comes from decoding the answer in the client.
    EXPECT_EQ(QMX_ERR_FAILED, qmx_vm_get_stats(1, 1, &s));
    ASSERT_NE(nullptr, s);
    // The type is none, so nobody who looks at the record takes it for usable statistics.
    EXPECT_EQ(QMX_VM_STATS_NONE, s->stats_type);
    qmx_vm_statistics_free(s);
}

TEST_F(Monitoring, SubscriptionWarningThenMonitorStillMade) {
    service({"--script", scriptFile("vm.txt", "vm ms\n")});
    ASSERT_EQ(0, init());
    uint64_t h = 0;
    qmxtest::CaptureBackend::take();
    // No handler is subscribed in this test. The call warns about it but still returns 0, and the
    // calls that follow use the new monitor. The flags value 3 is looked for in the service's
    // output at the end.
    EXPECT_EQ(0, qmx_vm_create_monitor(9, 3, 100000, &h));
    EXPECT_NE(0u, h);
    EXPECT_TRUE(logged("QMX_EVENT_VM_REPORT_READY should be subscribed to before calling qmx_vm_create_monitor in order "
                       "to avoid missing event notifications"));
    uint64_t flow = 0;
    // Leads from the monitor's handle back to the flow it was created for.
    EXPECT_EQ(0, qmx_vm_get_flow(h, &flow));
    EXPECT_EQ(9u, flow);
    qmx_vm_handle_list_t* list = nullptr;
    EXPECT_EQ(0, qmx_vm_get_monitors(9, &list));
    ASSERT_EQ(1u, list->handles_count);
    EXPECT_EQ(h, list->handles[0]);
    qmx_vm_handle_list_free(list);
    EXPECT_EQ(0, qmx_vm_destroy_monitor(h));
    // A destroyed handle is no longer known, so the second attempt is refused and does not count
    // as success.
    EXPECT_EQ(QMX_ERR_INVALID_HANDLE, qmx_vm_destroy_monitor(h));
    EXPECT_TRUE(serviceOutput().contains("flags 3")) << serviceOutput().constData();
}

TEST_F(Monitoring, ReportPulledThenItsStatistics) {
    service({"--script", scriptFile("vm.txt", "vm ms\nvm flow 21 rtp 3\n")});
    ASSERT_EQ(0, init());
    // Comes before the monitor is made, which avoids the warning about missed events. In pull mode
    // the handler runs inside the dispatch call below, on this thread, so reports can be read here
    // without the lock.
    enable(QMX_EVENT_DISPATCH_PULL);
    uint64_t h = 0;
    qmxtest::CaptureBackend::take();
    ASSERT_EQ(0, qmx_vm_create_monitor(21, 0, 40, &h));
    EXPECT_FALSE(logged("should be subscribed"));
    // Waits at most 3000 ms and passes on one notification, hence exactly one report in the next
    // check.
    ASSERT_EQ(0, qmx_event_timeddispatch(3000));
    ASSERT_EQ(1u, reportCount());
    EXPECT_EQ(h, reports[0].monitor_handle);
    // The number is taken from the report and not assumed, because the statistics are asked for by
    // monitor and sequence number together.
    const uint32_t seq = reports[0].seq_number;
    qmx_vm_statistics_t* s = nullptr;
    ASSERT_EQ(0, qmx_vm_get_stats(h, seq, &s));
    ASSERT_EQ(QMX_VM_STATS_FLOW_RTP, s->stats_type);
    EXPECT_EQ(21u, s->flow);
    // The interval ends follow from the sequence number: with an interval of 40, report 1 ends at
    // 40 and report 2 at 80.
    EXPECT_EQ(uint64_t(seq) * 40, s->interval_end);
    ASSERT_EQ(3u, s->u.flow_rtp.ssrcs_count);
    EXPECT_EQ(1002u, s->u.flow_rtp.ssrcs[2].ssrc);
    ASSERT_NE(nullptr, s->u.flow_rtp.ssrcs[2].rtp);
    EXPECT_NE(0u, s->u.flow_rtp.ssrcs[2].rtp->jitter_us);
    qmx_vm_statistics_free(s);
    // A report not made yet is the service's refusal, still handed out empty.
    s = nullptr;
    EXPECT_EQ(QMX_ERR_VALUE_RANGE, qmx_vm_get_stats(h, 100000, &s));
    // Freed after the error as well, since a failed read also hands out a record.
    qmx_vm_statistics_free(s);
}

TEST_F(Monitoring, ReportPushedThenItsStatisticsOfEachKind) {
    service({"--script", scriptFile("vm.txt", "vm ms\nvm flow 31 host\nvm flow 32 tcp\n")});
    ASSERT_EQ(0, init());
    enable(QMX_EVENT_DISPATCH_PUSH);
    uint64_t host = 0, tcp = 0;
    ASSERT_EQ(0, qmx_vm_create_monitor(31, 0, 30, &host));
    ASSERT_EQ(0, qmx_vm_create_monitor(32, 0, 30, &tcp));
    // Waits for four reports from two monitors with equal intervals. Nothing is assumed about
    // their order; each report names its monitor.
    ASSERT_TRUE(waitFor([] { return reportCount() >= 4; }));
    std::vector<qmx_vm_report_info_t> seen;
    {
        // The list is copied under the lock and then used without it. Holding the lock during the
        // calls below would block the handler, and reading the original unlocked could run into a
        // push_back that moves its elements.
        QMutexLocker lock(&eventMutex);
        seen = reports;
    }
    for (const qmx_vm_report_info_t& r : seen) {
        qmx_vm_statistics_t* s = nullptr;
        ASSERT_EQ(0, qmx_vm_get_stats(r.monitor_handle, r.seq_number, &s));
        // The monitor's handle tells which kind to expect: flow 31 was scripted as host and flow
        // 32 as TCP.
        EXPECT_EQ(r.monitor_handle == host ? QMX_VM_STATS_HOST : QMX_VM_STATS_FLOW_TCP, s->stats_type);
        if (s->stats_type == QMX_VM_STATS_FLOW_TCP) {
            ASSERT_NE(nullptr, s->u.flow_tcp.tcp);
            EXPECT_NE(0u, s->u.flow_tcp.tcp->segs_in);
        } else {
            EXPECT_NE(0u, s->u.host.octets_in);
        }
        qmx_vm_statistics_free(s);
    }
}

// ---- thresholds ----

TEST(ThresholdRecords, ShapesAndTheirValues) {
    qmxtest::resetLogging();
    qmx_threshold_attr_t* t = nullptr;
    ASSERT_EQ(0, qmx_threshold_attr_create("flow_rtp/ssrc[5]/rtp/jitter_us", &t));
    // A new attribute has type 0, meaning no threshold has been set yet; qmx_threshold_create
    // refuses it in that state.
    EXPECT_EQ(0u, uint32_t(t->threshold_type));
    EXPECT_STREQ("flow_rtp/ssrc[5]/rtp/jitter_us", t->threshold_variable);
    // Flag 0 puts the clearing value one below the threshold, and another flag puts it one above:
    // 100 gives 99 or 101. The last two rows wrap around: 0 with flag 0 gives the largest 64-bit
    // number, and that number with flag 7 gives 0.
    struct Edge {
        uint64_t value;
        uint32_t flag;
        uint64_t clearing;
    } edges[] = {{100, 1, 101}, {100, 0, 99}, {0, 0, ~uint64_t(0)}, {~uint64_t(0), 7, 0}};
    for (const Edge& e : edges) {
        EXPECT_EQ(0, qmx_threshold_set_edge(t, e.value, e.flag));
        EXPECT_EQ(QMX_THRESHOLD_SINGLE_EDGE, t->threshold_type);
        EXPECT_EQ(e.value, t->first_value);
        EXPECT_EQ(e.clearing, t->second_value) << e.value << " " << e.flag;
    }
    // A refused range keeps the values but has written its type.
    EXPECT_EQ(0, qmx_threshold_set_edge(t, 100, 1));
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_threshold_set_range(t, 50, 50));
    EXPECT_TRUE(logged("qmx_threshold_set_range: threshold low value >= high value."));
    // After the refusal the record is a mix: type range, with the values 100 and 101 of the
    // earlier edge. A caller has to set it again before using it.
    EXPECT_EQ(QMX_THRESHOLD_RANGE, t->threshold_type);
    EXPECT_EQ(100u, t->first_value);
    EXPECT_EQ(101u, t->second_value);
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_threshold_set_range(t, 60, 50));
    EXPECT_EQ(0, qmx_threshold_set_range(t, 50, 60));
    EXPECT_EQ(50u, t->first_value);
    EXPECT_EQ(60u, t->second_value);
    EXPECT_EQ(0, qmx_threshold_set_hysteresis(t, 10, 20));
    EXPECT_EQ(QMX_THRESHOLD_HYSTERESIS, t->threshold_type);
    // The clearing value may lie on either side, so 20 then 10 is accepted like 10 then 20, unlike
    // a range. Just equal values are refused.
    EXPECT_EQ(0, qmx_threshold_set_hysteresis(t, 20, 10));
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_threshold_set_hysteresis(t, 5, 5));
    EXPECT_TRUE(logged("qmx_threshold_set_hysteresis: threshold value and its clearing value cannot be equal."));
    // The refused pair 5 and 5 must leave 20 in place.
    EXPECT_EQ(20u, t->first_value);
    qmx_threshold_attr_free(t);
    qmx_threshold_attr_free(nullptr);

    // The three calls run during initialisation, so their messages are already logged when the
    // loop looks for them.
    struct Null {
        int r;
        const char* message;
    } nulls[] = {{qmx_threshold_set_edge(nullptr, 1, 1), "qmx_threshold_set_edge: thres_attr is NULL"},
                 {qmx_threshold_set_range(nullptr, 1, 2), "qmx_threshold_set_range: thres_attr is NULL"},
                 {qmx_threshold_set_hysteresis(nullptr, 1, 2), "qmx_threshold_set_hysteresis: thres_attr is NULL"}};
    for (const Null& n : nulls) {
        EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, n.r);
        EXPECT_TRUE(logged(n.message)) << n.message;
    }
}

TEST(ThresholdRecords, VariableNames) {
    qmxtest::resetLogging();
    // The rows go wrong in different places: no name at all, an unknown first part, an unknown
    // counter, a bracket left open, and nothing after the slash. An invalid name is repeated in
    // full in the message.
    struct Case {
        const char* name;
        const char* message;
    } cases[] = {
        {nullptr, "qmx_threshold_attr_create: threshold variable is NULL or empty"},
        {"", "qmx_threshold_attr_create: threshold variable is NULL or empty"},
        {"flow_x/ip/ttl_in", "qmx_threshold_attr_create: invalid variable flow_x/ip/ttl_in"},
        {"host/no_such_counter", "qmx_threshold_attr_create: invalid variable host/no_such_counter"},
        {"flow_rtp/ssrc[/rtp/jitter_us", "qmx_threshold_attr_create: invalid variable flow_rtp/ssrc[/rtp/jitter_us"},
        {"flow_tcp/", "qmx_threshold_attr_create: invalid variable flow_tcp/"},
    };
    for (const Case& c : cases) {
        qmxtest::CaptureBackend::take();
        qmx_threshold_attr_t* t = nullptr;
        EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_threshold_attr_create(c.name, &t)) << c.message;
        // Nothing was handed out, so a refused name leaves nothing to free.
        EXPECT_EQ(nullptr, t);
        EXPECT_TRUE(logged(c.message)) << c.message;
    }
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_threshold_attr_create("host/octets_in", nullptr));
    EXPECT_TRUE(logged("qmx_threshold_attr_create: threshold attribute is NULL"));
    // One valid name from each family. The SSRC selector takes * here, and a number in the other
    // tests.
    for (const char* ok : {"host/octets_in", "flow_tcp/tcp/rtt_var", "flow_rtp/ssrc[*]/rtp/pkt_count"}) {
        qmx_threshold_attr_t* t = nullptr;
        EXPECT_EQ(0, qmx_threshold_attr_create(ok, &t)) << ok;
        qmx_threshold_attr_free(t);
    }
}

TEST(ThresholdRecords, EventWithoutPayloadIsLoggedNotPassedOn) {
    qmxtest::resetLogging();
    // A plain TEST has no fixture to empty this list, and an earlier test may have left entries in
    // it.
    crossings.clear();
    qmx_event_attr_t attr = nullptr;
    ASSERT_EQ(0, qmx_event_attr_create(&attr));
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_event_attr_threshold_handler_set(nullptr, &onThreshold));
    EXPECT_TRUE(logged("qmx_event_attr_threshold_handler_set called with NULL attr"));
    ASSERT_EQ(0, qmx_event_attr_threshold_handler_set(attr, &onThreshold));
    // One handler setter subscribes to both events, triggered and cleared.
    EXPECT_TRUE(attr->hasSubscriptionForEvent(QMX_EVENT_THRESHOLD_TRIGGERED));
    EXPECT_TRUE(attr->hasSubscriptionForEvent(QMX_EVENT_THRESHOLD_CLEARED));
    qmx_event_notification_t n{};
    n.event = QMX_EVENT_THRESHOLD_TRIGGERED;
    attr->callHandler(n);
    EXPECT_TRUE(logged("Received threshold event with empty payload"));
    // callHandler runs the handler directly on this thread, so no lock is needed to look at the
    // list.
    EXPECT_TRUE(crossings.empty());
    // An array and not a literal, because the payload's name pointer is not const.
    char var[] = "host/octets_in";
    qmx_threshold_event_t payload{12, {var, 99}};
    n.u.threshold = &payload;
    attr->callHandler(n);
    ASSERT_EQ(1u, crossings.size());
    EXPECT_EQ("host/octets_in", crossings[0].second.first);
    EXPECT_EQ(99u, crossings[0].second.second);
    // No callback removes the subscription.
    ASSERT_EQ(0, qmx_event_attr_threshold_handler_set(attr, nullptr));
    EXPECT_FALSE(attr->hasSubscriptionForEvent(QMX_EVENT_THRESHOLD_TRIGGERED));
    qmx_event_attr_free(attr);
}

TEST_F(Monitoring, ThresholdChecksClientFirst) {
    // Here init is checked before the arguments, the other way round from the monitor calls: even
    // with null arguments the answer is QMX_ERR_NO_INIT.
    EXPECT_EQ(QMX_ERR_NO_INIT, qmx_threshold_create(1, nullptr, nullptr));
    EXPECT_TRUE(logged("qmx_threshold_create: cannot be called before qmx_init()"));
    EXPECT_EQ(QMX_ERR_NO_INIT, qmx_threshold_destroy(1));
    EXPECT_TRUE(logged("qmx_threshold_destroy: cannot be called before qmx_init()"));
    service({});
    ASSERT_EQ(0, init());
    qmx_threshold_attr_t* t = nullptr;
    ASSERT_EQ(0, qmx_threshold_attr_create("host/octets_in", &t));
    uint64_t h = 0;
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_threshold_create(1, t, nullptr));
    EXPECT_TRUE(logged(
        "qmx_threshold_create: Either threshold attribute or threshold handle pointer is NULL (or both)"));
    // The attribute is valid except that no threshold was set on it, so its type is still 0.
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_threshold_create(1, t, &h));
    EXPECT_TRUE(logged("qmx_threshold_create: Threshold type undefined, one of the qmx_threshold_set functions must "
                       "be called before creating the threshold"));
    qmx_threshold_attr_free(t);
    // Both refusals were made in the client, so the service must not have seen a create request,
    // function 0xb01.
    EXPECT_FALSE(serviceOutput().contains("0xb01"));
}

TEST_F(Monitoring, ThresholdTriggersThenClears) {
    service({"--script", scriptFile("vm.txt", "vm ms\nvm flow 41 rtp 1\n")});
    ASSERT_EQ(0, init());
    enable(QMX_EVENT_DISPATCH_PUSH, true);
    uint64_t m = 0, th = 0;
    // The monitor has to exist first, because the threshold is created on its handle.
    ASSERT_EQ(0, qmx_vm_create_monitor(41, 0, 40, &m));
    qmx_threshold_attr_t* t = nullptr;
    // The stand-in's jitter of the first SSRC: 140 on odd reports, 280 on even ones.
    ASSERT_EQ(0, qmx_threshold_attr_create("flow_rtp/ssrc[1000]/rtp/jitter_us", &t));
    // Triggers at 200, and flag 0 makes the clearing value 199. A jitter of 280 goes past the
    // first, and the following 140 falls below the second, so the two events come with 280 and
    // then 140.
    ASSERT_EQ(0, qmx_threshold_set_edge(t, 200, 0));
    ASSERT_EQ(0, qmx_threshold_create(m, t, &th));
    EXPECT_NE(0u, th);
    EXPECT_STREQ("flow_rtp/ssrc[1000]/rtp/jitter_us", t->threshold_variable);  // still the caller's
    // The attribute can go once the threshold exists; the events below still name its variable.
    qmx_threshold_attr_free(t);
    ASSERT_TRUE(waitFor([] {
        QMutexLocker lock(&eventMutex);
        return crossings.size() >= 2;
    }));
    QMutexLocker lock(&eventMutex);
    EXPECT_EQ(QMX_EVENT_THRESHOLD_TRIGGERED, crossings[0].first);
    EXPECT_EQ("flow_rtp/ssrc[1000]/rtp/jitter_us", crossings[0].second.first);
    EXPECT_EQ(280u, crossings[0].second.second);
    EXPECT_EQ(QMX_EVENT_THRESHOLD_CLEARED, crossings[1].first);
    EXPECT_EQ(140u, crossings[1].second.second);
    // The handler takes the same mutex, so it is released before calling the service again;
    // otherwise an event arriving meanwhile would be held up.
    lock.unlock();
    EXPECT_EQ(0, qmx_threshold_destroy(th));
    EXPECT_EQ(QMX_ERR_INVALID_HANDLE, qmx_threshold_destroy(th));
}

}  // namespace

namespace {

// The answer seeds of the four families decode, or fail cleanly, as meant.
TEST(FamilyAnswerSeeds, DecodeAsIntended) {
    // 0 means that the seed has to decode, -1 that it has to be refused.
    struct Case {
        const char* file;
        int expected;
    } cases[] = {
        {"vm_stats_rtp", 0},           {"vm_stats_type4", -1},  {"vm_stats_ssrcs_over_1024", -1},
        {"vm_monitors", 0},            {"vm_create", 0},        {"pz_status", 0},
        {"pz_report", 0},              {"pz_report_null", 0},   {"md_attr_datatype9", -1},
        {"md_attributes_datatype9", -1}, {"md_attributes", 0},  {"threshold_create", 0},
    };
    for (const Case& c : cases) {
        QFile f(QString(DORSEL_ANSWER_SEEDS) + "/" + c.file);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << c.file;
        const QByteArray bytes = f.readAll();
        // Two bytes are the minimum, as the function number is read from them next.
        ASSERT_GE(bytes.size(), 2) << c.file;
        // The first two bytes hold the function number, high byte first: 05 05 gives 0x0505. The
        // casts to quint8 keep a byte above 0x7f from becoming negative. The rest of the file is
        // the answer itself.
        const quint16 fid = quint16((quint8(bytes[0]) << 8) | quint8(bytes[1]));
        EXPECT_EQ(c.expected, qmx::decodeStubAnswer(fid, bytes.mid(2))) << c.file;
    }
}

}  // namespace

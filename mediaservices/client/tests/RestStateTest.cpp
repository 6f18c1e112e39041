// What a client makes through the library, read back as a REST client reads
// it from the running stand-in: its sessions, flows, monitors, reports,
// thresholds and Pathmark sessions by path, through the REST binding.
#include "ClientTestSupport.h"

#include "qmx/model/CNameUriBinder.h"
#include "qmx/model/YangXml.h"
#include "qmx/model/YangStream.h"
#include "qmx/model/gen/pm.h"
#include "qmx/model/gen/pzep.h"
#include "qmx/model/gen/sks.h"
#include "qmx/model/gen/sktq.h"

#include <QFile>
#include <QMutex>
#include <QStandardPaths>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cstring>

using dorseltest::ServiceFixture;
using dorseltest::waitFor;

namespace {

// Kept as text because it is passed on command lines. The expected links in the table of paths
// spell out 18081 as well, so a change here has to be made there too.
const char* const kRestPort = "18081";

// Returns a sockaddr_storage, which is large enough for both families, with the unused bytes zero.
// A family other than AF_INET is filled in as IPv6. The port is given in host order and stored in
// network order by htons.
sockaddr_storage address(int family, const char* ip, uint16_t port) {
    sockaddr_storage s{};
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&s);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        inet_pton(AF_INET, ip, &a->sin_addr);
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&s);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, ip, &a->sin6_addr);
    }
    return s;
}

// Atomic because push dispatch runs the handlers while the test's thread is polling the counts.
std::atomic<int> vmReports{0}, pzReports{0};
void onVmReport(qmx_event_t, qmx_vm_report_info_t*, qmx_event_ctx) { ++vmReports; }
void onPzReport(qmx_event_t, qmx_pz_report_info_t*, qmx_event_ctx) { ++pzReports; }

// What one run of the tool gave. An exit of -1 means that it did not finish in time, which matches
// neither the 0 nor the 1 that the tests expect.
struct Answer {
    int exit = -1;
    QByteArray out;
};

// Bounds for a fault only: a loaded machine or a sanitizer tree takes its time.
const int kAnswerSeconds = 120;

// One GET through the tool a REST client uses, given the whole bound for its answer.
Answer get(const QString& path) {
    QProcess p;
    // Error output goes to the test's own, so out holds standard output alone and can be checked
    // by its first characters.
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(MEDIASERVICES_PATH,
            {"rest", "get", path, "--port", kRestPort, "--timeout", QString::number(kAnswerSeconds)});
    Answer a;
    // Waits 150 seconds, 30 more than the tool's own timeout, so that the tool gives up first and
    // can report why. If it does not finish even then, the default Answer is returned.
    if (!p.waitForFinished((kAnswerSeconds + 30) * 1000)) return a;
    a.exit = p.exitCode();
    a.out = p.readAllStandardOutput();
    return a;
}

// The document checked against the module's schema written by the build.
bool fitsSchema(const QByteArray& xml, const QString& schema, QByteArray& why) {
    // The same file is truncated and written again on each call. It is closed before xmllint
    // starts, since bytes still in the QFile's buffer would be missing from what xmllint reads.
    const QString file = dorseltest::tempPath("rest-doc.xml");
    QFile f(file);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    f.write(xml);
    f.close();
    QProcess p;
    // xmllint reports mismatches on its error channel; merging the channels brings them into why
    // for the failure message.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start("xmllint", {"--noout", "--schema", QString(QMX_MODEL_GENERATED_DIR) + "/" + schema, file});
    p.waitForFinished(kAnswerSeconds * 1000);
    why = p.readAll();
    // The exit code means something only after a normal exit, so a crash of xmllint counts as a
    // document that does not fit.
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

class RestState : public ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        // The counters are globals. A count left by an earlier test would end the wait in
        // makeObjects before this run's first reports exist.
        vmReports = 0;
        pzReports = 0;
    }
    void TearDown() override {
        // The fixture is torn down first and the attribute freed afterwards, since it may still be
        // enabled for push delivery until then. A test that did not call makeObjects passes null
        // here.
        ServiceFixture::TearDown();
        qmx_event_attr_free(_attr);
        _attr = nullptr;
    }

    // A session with an IPv4 UDP and an IPv6 TCP flow, attributes and
    // metadata on the first; a monitor and a threshold on it, and a Pathmark
    // trace of it; returns once each has reported once.
    void makeObjects() {
        const QString script = dorseltest::tempPath("rest-service.txt");
        QFile f(script);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("vm ms\n");
        f.close();
        service({"--script", script, "--rest", kRestPort});
        ASSERT_EQ(0, init(kAnswerSeconds * 1000));
        ASSERT_EQ(0, qmx_event_attr_create(&_attr));
        // With push mode the reports arrive by themselves and no test here calls a dispatch
        // function. The handlers are set and the attribute enabled before anything that reports is
        // created, so the first reports are counted.
        qmx_event_attr_dispatch_mode_set(_attr, QMX_EVENT_DISPATCH_PUSH);
        ASSERT_EQ(0, qmx_event_attr_vm_report_handler_set(_attr, &onVmReport));
        ASSERT_EQ(0, qmx_event_attr_pz_report_handler_set(_attr, &onPzReport));
        ASSERT_EQ(0, qmx_event_enable(_attr));

        qmx_map_t* props = nullptr;
        ASSERT_EQ(0, qmx_map_create(&props));
        qmx_map_add(props, "purpose", "rest-test");
        qmx_session_attr_t* sa = nullptr;
        ASSERT_EQ(0, qmx_session_attr_create(&sa));
        qmx_session_attr_set_properties(sa, props);
        ASSERT_EQ(0, qmx_session_create_with_attr(&_session, sa));
        // The attribute and its map can go once the session exists: the service still answers with
        // purpose and rest-test later on.
        qmx_session_attr_free(sa);
        qmx_map_free(props);

        const sockaddr_storage l4 = address(AF_INET, "127.0.0.1", 5004), r4 = address(AF_INET, "127.0.0.1", 6004);
        const sockaddr_storage l6 = address(AF_INET6, "::1", 5060), r6 = address(AF_INET6, "::1", 5061);
        // The two flows differ in family and protocol so that the paths can tell them apart: one
        // is found by handle, the other also by its addresses, ports and protocol.
        ASSERT_EQ(0, qmx_flow_create(_session, &l4, &r4, QMX_IP_PROTOCOL_UDP, &_flow1));
        ASSERT_EQ(0, qmx_flow_create(_session, &l6, &r6, QMX_IP_PROTOCOL_TCP, &_flow2));
        qmx_flow_attr_t* fa = nullptr;
        ASSERT_EQ(0, qmx_flow_attr_create(&fa));
        // Read back later as a minimum-mon-interval of 5 in the flow's attributes.
        ASSERT_EQ(0, qmx_flow_set_attr_rtp_cooked(fa, 5));
        ASSERT_EQ(0, qmx_map_create(&props));
        qmx_map_add(props, "codec", "opus");
        qmx_flow_attr_set_properties(fa, props);
        ASSERT_EQ(0, qmx_flow_set_attr(_flow1, fa));
        qmx_flow_attr_free(fa);
        qmx_map_free(props);
        // The value points into the local array room, so the array has to live until
        // qmx_md_set_attr has returned. The service later shows it as id 7, datatype string.
        qmx_md_attr_t md{};
        md.id = 7;
        md.value.datatype = QMX_DATATYPE_STRING;
        char room[] = "room-4";
        md.value.u.strvalue = reinterpret_cast<unsigned char*>(room);
        qmx_md_attr_list_t list{1, &md};
        ASSERT_EQ(0, qmx_md_set_attr(_flow1, &list));

        // The 30 is the interval that the monitor-descriptor path shows again.
        ASSERT_EQ(0, qmx_vm_create_monitor(_flow1, 0, 30, &_monitor));
        qmx_threshold_attr_t* ta = nullptr;
        ASSERT_EQ(0, qmx_threshold_attr_create("flow_rtp/ssrc[1000]/rtp/jitter_us", &ta));
        // The bounds come back as low-val 100 and high-val 200. The threshold is created on the
        // monitor, so the monitor has to exist first.
        ASSERT_EQ(0, qmx_threshold_set_range(ta, 100, 200));
        ASSERT_EQ(0, qmx_threshold_create(_monitor, ta, &_threshold));
        qmx_threshold_attr_free(ta);
        qmx_pz_session_conf_t* pc = nullptr;
        ASSERT_EQ(0, qmx_pz_session_conf_create(&pc));
        // Periods are milliseconds here: one report a second, so the first is
        // still among the 256 kept when it is asked for, however slow the run.
        ASSERT_EQ(0, qmx_pz_set_collect_period_s(pc, 1000));
        ASSERT_EQ(0, qmx_pz_create_session(_flow1, pc, nullptr, nullptr, &_pz));
        qmx_pz_session_conf_free(pc);
        // The tests ask for report 1 of both kinds, so the objects are not ready until one report
        // of each has reached the client.
        ASSERT_TRUE(waitFor([] { return vmReports > 0 && pzReports > 0; }, kAnswerSeconds * 1000));
    }

    // The path with the handles of this run in place of %S, %F1, %F2, %M, %T and %P.
    QString fill(QString path) const {
        // Works on its own copy of the path, so the table's text stays as it is. The percent
        // escapes in expected links do not collide with the placeholders, because they start with
        // a digit: with session 12, session-element%3A%5B%S%5D becomes session-element%3A%5B12%5D.
        // The handles put in are plain digits and cannot form a new placeholder.
        return path.replace("%S", QString::number(_session))
            .replace("%F1", QString::number(_flow1))
            .replace("%F2", QString::number(_flow2))
            .replace("%M", QString::number(_monitor))
            .replace("%T", QString::number(_threshold))
            .replace("%P", QString::number(_pz));
    }

    // googletest builds a new fixture object for each test, so these start at null and 0 every
    // time. A handle that a test did not create stays 0.
    qmx_event_attr_t _attr = nullptr;
    uint64_t _session = 0, _flow1 = 0, _flow2 = 0, _monitor = 0, _threshold = 0, _pz = 0;
};

TEST_F(RestState, PathsAnswerFromTheServiceState) {
    makeObjects();
    // Without xmllint on the path the schema checks are left out, and the checks on the text still
    // run.
    const bool xmllint = !QStandardPaths::findExecutable("xmllint").isEmpty();
    // One row for each GET. A document that is found ends the tool with 0; a refusal ends it with
    // 1 and leaves the status or the reason in its output. Placeholders may stand in the path and
    // in the expected text.
    const struct {
        const char* path;
        int exit;
        const char* contains;  // in the answer, after the handles are filled in
        const char* schema;    // the found document fits it
    } cases[] = {
        // Found: every node the client's objects give.
        {"/", 0, "<name>skarn-sessions</name>", "qmxm.xsd"},
        {"/skarn-sessions/sessions", 0, "/skarn-sessions/sessions/session-element%3A%5B%S%5D\"", "sks.xsd"},
        {"/skarn-sessions/sessions/session-element:[%S]", 0, "<session-id>%S</session-id>", "sks.xsd"},
        {"/skarn-sessions/sessions/session-element:[%S]/session-attributes", 0,
         "<key>purpose</key><value>rest-test</value>", "sks.xsd"},
        {"/skarn-sessions/sessions/session-element:[%S]/flows", 0,
         "<flow-id>%F1</flow-id></flow-element><flow-element><flow-id>%F2</flow-id>", "sks.xsd"},
        {"/skarn-flows/flows", 0, "flow-element%3A%5B%F2%5D\"", "skf.xsd"},
        {"/skarn-flows/flows/flow-element:[%F1]", 0,
         "<source-ip>127.0.0.1</source-ip><destination-ip>127.0.0.1</destination-ip><source-port>5004</source-port>"
         "<destination-port>6004</destination-port><ip-protocol>udp</ip-protocol>",
         "skf.xsd"},
        {"/skarn-flows/flows/flow-element:[::1]:[5060]:[::1]:[5061]:[TCP]", 0,
         "<ip-protocol>tcp</ip-protocol><flow-attributes-link href=\"http://127.0.0.1:18081/skarn-flows/flows/"
         "flow-element%3A%5B%F2%5D/flow-attributes\"/><session-id>%S</session-id><flow-id>%F2</flow-id>",
         "skf.xsd"},
        {"/skarn-flows/flows/flow-element:[%F1]/flow-attributes", 0,
         "<minimum-mon-interval>5</minimum-mon-interval><properties><property><key>codec</key><value>opus</value>"
         "</property></properties><metadata><attribute><id>7</id><datatype>string</datatype><value>room-4</value>",
         "skf.xsd"},
        {"/skarn-performance-monitoring/monitors", 0, "mon-element%3A%5B%M%5D\"", "pm.xsd"},
        {"/skarn-performance-monitoring/monitors/mon-element:[%M]", 0, "<monitor-id>%M</monitor-id>", "pm.xsd"},
        {"/skarn-performance-monitoring/monitors/mon-element:[%M]/monitor-descriptor", 0,
         "<monitor-interval>30</monitor-interval><session-id>%S</session-id><flow-id>%F1</flow-id>", "pm.xsd"},
        // The list holds the latest reports; which they are depends on the time taken.
        {"/skarn-performance-monitoring/monitors/mon-element:[%M]/reports", 0,
         "<report-element-link href=\"http://127.0.0.1:18081/skarn-performance-monitoring/monitors/"
         "mon-element%3A%5B%M%5D/reports/report-element%3A%5B",
         "pm.xsd"},
        {"/skarn-performance-monitoring/monitors/mon-element:[%M]/reports/report-element:[1]", 0,
         "<seq-number>1</seq-number>", "pm.xsd"},
        {"/skarn-thresholds/threshold-conditions", 0, "threshold-condition%3A%5B%T%5D\"", "sktq.xsd"},
        {"/skarn-thresholds/threshold-conditions/threshold-condition:[%T]", 0,
         "<threshold-id>%T</threshold-id><monitor-id>%M</monitor-id><range><low-val>100</low-val>"
         "<high-val>200</high-val></range><variable>flow_rtp/ssrc[1000]/rtp/jitter_us</variable>",
         "sktq.xsd"},
        {"/pathmark-endpoint/pathmark", 0, "session%3A%5B%P%5D\"", "pzep.xsd"},
        {"/pathmark-endpoint/pathmark/session:[%P]", 0, "/pz-report%3A%5B1%5D\"", "pzep.xsd"},
        {"/pathmark-endpoint/pathmark/session:[%P]/pz-config", 0, "<flow-id>%F1</flow-id>", "pzep.xsd"},
        {"/pathmark-endpoint/pathmark/session:[%P]/pz-status", 0,
         "<LocalSessionId>%P</LocalSessionId><GlobalSessionId>0</GlobalSessionId>"
         "<SessionOperationState>Active</SessionOperationState>",
         "pzep.xsd"},
        {"/pathmark-endpoint/pathmark/session:[%P]/pz-report:[1]", 0, "<report-index>1</report-index>", "pzep.xsd"},
        {"/qmx-clients/clients", 0,
         "<client-name>tests</client-name><client-version>1.0</client-version><client-attributes><properties/>"
         "</client-attributes><sessions><session-id>%S</session-id></sessions>",
         "qmxc.xsd"},
        {"/skarn-notifications/streams", 0,
         "<stream>skarn-sessions</stream><stream>skarn-flows</stream><stream>skarn-performance-monitoring</stream>",
         "sub.xsd"},
        {"/skarn-notifications/subscriptions", 0,
         "<subscription><stream>skarn-performance-monitoring</stream><filter>", "sub.xsd"},
        // Paths of the table naming nothing the service keeps.
        {"/skarn-sessions/sessions/session-element:[99]", 1, "404 Not Found", nullptr},
        {"/skarn-sessions/sessions/session-element:[99]/flows", 1, "404 Not Found", nullptr},
        {"/skarn-flows/flows/flow-element:[99]/flow-attributes", 1, "404 Not Found", nullptr},
        {"/skarn-flows/flows/flow-element:[::1]:[5060]:[::1]:[5061]:[UDP]", 1, "404 Not Found", nullptr},
        {"/skarn-performance-monitoring/monitors/mon-element:[99]/monitor-descriptor", 1, "404 Not Found", nullptr},
        {"/skarn-performance-monitoring/monitors/mon-element:[%M]/reports/report-element:[0]", 1, "404 Not Found",
         nullptr},
        {"/skarn-performance-monitoring/monitors/mon-element:[%M]/reports/report-element:[4000000000]", 1,
         "404 Not Found", nullptr},
        {"/skarn-thresholds/threshold-conditions/threshold-condition:[99]", 1, "404 Not Found", nullptr},
        {"/pathmark-endpoint/pathmark/session:[99]/pz-status", 1, "404 Not Found", nullptr},
        {"/pathmark-endpoint/pathmark/session:[%P]/pz-report:[99999999999]", 1, "404 Not Found", nullptr},
        // Paths no row matches, and one that takes a body.
        {"/skarn-sessions/sessions/session-element:[x]", 1, "no handler for", nullptr},
        {"/skarn-sessions/sessions/", 1, "no handler for", nullptr},
        {"/nothing", 1, "no handler for", nullptr},
        {"/skarn-performance-monitoring/rpc/create-monitor", 1, "405 Method Not Allowed", nullptr},
    };
    // The checks in this loop are EXPECT and not ASSERT, so a failing row does not stop the ones
    // after it. The count of log lines below relies on one GET having been made for each row.
    for (const auto& c : cases) {
        const QString path = fill(c.path);
        const Answer a = get(path);
        EXPECT_EQ(a.exit, c.exit) << path.toStdString() << "\n" << a.out.constData();
        EXPECT_TRUE(a.out.contains(fill(c.contains).toUtf8())) << path.toStdString() << "\n" << a.out.constData();
        if (c.exit == 0) {
            EXPECT_TRUE(a.out.startsWith("<?xml")) << path.toStdString();
            QByteArray why;
            // Rows for refusals have no schema, and their output is not an XML document.
            if (xmllint && c.schema) {
                EXPECT_TRUE(fitsSchema(a.out, c.schema, why)) << path.toStdString() << "\n" << why.constData();
            }
        }
    }
    // Every answer was one request and one log line at the service (its output
    // may reach us a moment after the answers).
    const int lines = int(sizeof cases / sizeof cases[0]);
    // The wait ends as soon as there are enough lines; the equality after it then catches a
    // request that was logged twice.
    EXPECT_TRUE(waitFor([&] { return serviceOutput().count("qmxservice: REST GET ") >= lines; }, kAnswerSeconds * 1000));
    EXPECT_EQ(serviceOutput().count("qmxservice: REST GET "), lines);
}

// A document that cannot be written whole is a failure at every step: the tool
// converting a binary form exits non-zero, the stand-in answers 500.
TEST_F(RestState, AnswerThatCannotBeWrittenFails) {
    // A link whose text is no common name, converted by the tool itself.
    sks::Sessions sessions;
    // The closing bracket is left out, so the text cannot be taken apart as a common name and no
    // URI can be made from it.
    sessions.setSessionElementLinks({qmx::YangLink(QStringLiteral("session-service/sessions/session-element[7"))});
    QByteArray binary;
    {
        // The inner scope ends the stream before binary is used.
        QDataStream out(&binary, QIODevice::WriteOnly);
        qmx::yang2stream(sessions, out);
    }
    const QString file = dorseltest::tempPath("sessions.bin");
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(binary);
    f.close();
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    // Given a file with --out, the tool converts it by itself: no service has been started at this
    // point of the test.
    tool.start(MEDIASERVICES_PATH, {"rest", "/skarn-sessions/sessions", "--out", file});
    ASSERT_TRUE(tool.waitForFinished(kAnswerSeconds * 1000));
    const QByteArray said = tool.readAll();
    EXPECT_NE(tool.exitCode(), 0) << said.constData();
    // With the channels merged, said holds everything the tool printed. Not even the start of a
    // document may be in it, since a reader could take that for an answer.
    EXPECT_FALSE(said.contains("<?xml")) << said.constData();

    // A session property holding a control character XML cannot carry.
    const QString script = dorseltest::tempPath("rest-service.txt");
    // Opening with Truncate and closing at once leaves an empty script, whatever was in a file of
    // that name before.
    QFile sf(script);
    ASSERT_TRUE(sf.open(QIODevice::WriteOnly | QIODevice::Truncate));
    sf.close();
    service({"--script", script, "--rest", kRestPort});
    ASSERT_EQ(0, init(kAnswerSeconds * 1000));
    qmx_map_t* props = nullptr;
    ASSERT_EQ(0, qmx_map_create(&props));
    // The map and the session accept the character 7; the failure appears only when the value has
    // to be written as XML, which does not allow it.
    qmx_map_add(props, "bell", "a\x07");
    qmx_session_attr_t* sa = nullptr;
    ASSERT_EQ(0, qmx_session_attr_create(&sa));
    qmx_session_attr_set_properties(sa, props);
    ASSERT_EQ(0, qmx_session_create_with_attr(&_session, sa));
    qmx_session_attr_free(sa);
    qmx_map_free(props);
    // Asks for the one node that carries the property, so the document that fails is this one.
    const Answer a = get(fill("/skarn-sessions/sessions/session-element:[%S]/session-attributes"));
    EXPECT_EQ(a.exit, 1) << a.out.constData();
    // The output begins with the status line and not with an XML declaration: the failure must be
    // known before a success status has been sent.
    EXPECT_TRUE(a.out.startsWith("HTTP/1.1 500 Internal Server Error")) << a.out.constData();
    // The session itself still answers.
    EXPECT_EQ(get(fill("/skarn-sessions/sessions/session-element:[%S]")).exit, 0);
}

// The links of an answer read back, through a binder of the same root, to the
// common names the service holds.
TEST_F(RestState, LinksReadBackToCommonNames) {
    makeObjects();
    // Created before the first xml2yang call and kept until the end of the test, although it is
    // not passed to those calls.
    qmx::CNameUriBinder binder(true);
    // This has to be the root that the service writes into its links; with another host or port a
    // link would not be recognised as one of its own.
    binder.getUriHandlersFactory().setRootUri(QStringLiteral("http://127.0.0.1:%1").arg(kRestPort));

    const Answer sessions = get("/skarn-sessions/sessions");
    ASSERT_EQ(sessions.exit, 0) << sessions.out.constData();
    sks::Sessions all;
    // trimmed() removes white space around the document, such as a final line end from the tool.
    ASSERT_TRUE(qmx::xml2yang(sks::namespaceUri, sks::Sessions::name, sessions.out.trimmed(), all));
    ASSERT_EQ(all.getSessionElementLinks().size(), 1);
    // With session 12 the link ends in session-element%3A%5B12%5D under the REST root, and reads
    // back as session-service/sessions/session-element[12]. The escapes, the colon and the root
    // are gone, and the module's name has become the service's.
    EXPECT_EQ(all.getSessionElementLinks()[0].getUri(),
              QStringLiteral("session-service/sessions/session-element[%1]").arg(_session));

    const Answer session = get(fill("/pathmark-endpoint/pathmark/session:[%P]"));
    ASSERT_EQ(session.exit, 0) << session.out.constData();
    pzep::Pathmark::Session s;
    ASSERT_TRUE(qmx::xml2yang(pzep::namespaceUri, pzep::Pathmark::Session::name, session.out.trimmed(), s));
    EXPECT_EQ(s.getSessionIndex(), _pz);
    qmx::YangLink status;
    // The getter returns whether the link is present and fills in status, so it is asserted before
    // the value is used.
    ASSERT_TRUE(s.getEpPzSessionStatusGrouping().getPzStatusLink(status));
    EXPECT_EQ(status.getUri(), fill("pathmark/session[%P]/pz-status"));
    // Makes sure that there is a first link before index 0 is read.
    ASSERT_FALSE(s.getEpPzSessionReportListGrouping().getPzReportLinks().isEmpty());
    // The links start with the oldest report kept. That is report 1 here, because makeObjects has
    // the trace report slowly enough for it not to be pushed out.
    EXPECT_EQ(s.getEpPzSessionReportListGrouping().getPzReportLinks()[0].getUri(),
              fill("pathmark/session[%P]/pz-report[1]"));
}

// What the client destroys, or what leaves with its connection, is gone from
// the REST answers too.
TEST_F(RestState, DestroyedObjectsLeaveTheAnswers) {
    makeObjects();
    // Two objects are destroyed one by one. The session, the first flow, the monitor and the trace
    // are left to go with the connection.
    ASSERT_EQ(0, qmx_threshold_destroy(_threshold));
    ASSERT_EQ(0, qmx_flow_destroy(_flow2));
    EXPECT_EQ(get(fill("/skarn-thresholds/threshold-conditions/threshold-condition:[%T]")).exit, 1);
    const Answer flows = get("/skarn-flows/flows");
    // Both flows are looked for, so an empty or failed answer cannot pass for a flow that is gone.
    EXPECT_TRUE(flows.out.contains(fill("flow-element%3A%5B%F1%5D").toUtf8())) << flows.out.constData();
    EXPECT_FALSE(flows.out.contains(fill("flow-element%3A%5B%F2%5D").toUtf8())) << flows.out.constData();
    // Ends the client alone; the service goes on running and answers the requests below.
    qmx_exit();
    // The service has seen the connection go once the monitor list is empty;
    // the list is asked once, after the service said so.
    ASSERT_TRUE(waitFor(
        [this] { return serviceOutput().contains("session " + QByteArray::number(qulonglong(_session)) + " destroyed"); },
        kAnswerSeconds * 1000));
    // A list with nothing in it is still found, so the exit is 0 and not 1. Entries appear as
    // elements such as report-element-link with an href, so the text "-link " must be missing from
    // an empty list.
    for (const char* path : {"/skarn-sessions/sessions", "/skarn-performance-monitoring/monitors",
                             "/pathmark-endpoint/pathmark"}) {
        const Answer a = get(path);
        EXPECT_EQ(a.exit, 0) << path;
        EXPECT_FALSE(a.out.contains("-link ")) << path << "\n" << a.out.constData();
    }
}

// Bodies that do not fit their class, through the handlers of the service's
// binder: -3 with the codec's cause and the handler's line, nothing written;
// the wrong direction refused with its own code.
TEST(RestHandlers, BodiesThatDoNotFit) {
    // This test uses no fixture and no service. The handlers are called directly, and the log is
    // reset so that the first row does not see older lines.
    qmxtest::resetLogging();
    qmx::CNameUriBinder binder(false);
    qmx::UriHandlerFactory& f = binder.getUriHandlersFactory();
    // take() also empties the capture, so each call returns the lines logged since the one before.
    auto messages = [] {
        QStringList out;
        for (const auto& c : qmxtest::CaptureBackend::take()) out << c.message;
        return out;
    };

    // A full threshold condition, written to binary as the valid body from which two faulty ones
    // are made: one with its last byte changed, one with a byte added.
    sktq::ThresholdConditions::ThresholdCondition condition;
    condition.getThresholdIdGrouping().setThresholdId(4);
    sktq::ThresholdConfigGrouping::ThresholdType type;
    sktq::ThresholdConfigGrouping::ThresholdType::Cases cases;
    // The case chosen by number and the RANGE tag have to go together. setThresholdType takes both
    // and returns whether it accepted them.
    cases.set<1>().setHighVal(9);
    ASSERT_TRUE(type.setThresholdType(sktq::ThresholdConfigGrouping::ThresholdType::RANGE, cases));
    condition.getThresholdConfigGrouping().setThresholdType(type);
    condition.getThresholdStatusGrouping().setStatus(sktq::ThresholdStatusGrouping::CLEARED);
    QByteArray good;
    {
        QDataStream out(&good, QIODevice::WriteOnly);
        qmx::yang2stream(condition, out);
    }
    QByteArray badStatus = good;
    badStatus[badStatus.size() - 1] = 5;  // the status, last: no such value
    pm::Monitors::MonElement element;
    element.getMonitorIdGrouping().setMonitorId(3);
    QByteArray cut;
    {
        QDataStream out(&cut, QIODevice::WriteOnly);
        qmx::yang2stream(element, out);
    }
    // With the last byte gone, the final read runs past the end. The 1 in the expected log line is
    // QDataStream's ReadPastEnd status.
    cut.chop(1);

    // Each row gives one body to one direction of a handler and expects the result and the exact
    // log lines, the codec's cause before the handler's own line.
    const struct {
        const char* path;
        // True sends an XML body through input() to be made binary; false sends a binary body
        // through output() to be made XML.
        bool input;
        QByteArray body;
        // -3 is a body that does not fit. The last two rows fit no direction check: -23 refuses
        // input on a path that has output only, and -1 refuses output on a path that takes input
        // only.
        int result;
        QStringList logged;  // a line ending in "..." is matched by its start
    } cases2[] = {
        {"/skarn-performance-monitoring/rpc/create-monitor", true,
         "<input xmlns=\"urn:norvel:params:xml:ns:yang:skarn-performance-monitoring:create-monitor\">"
         "<monitor-descriptor><host><host-stats-type>NETWORK STATISTICS</host-stats-type></host>"
         "</monitor-descriptor></input>",
         -3,
         {"Invalid YANG content for monitor-interval",
          "Cannot fill the object from the XML. For: monitor-service/monitors/create"}},
        {"/skarn-performance-monitoring/rpc/delete-monitor", true, "<input", -3,
         {"Cannot parse XML: ...", "Cannot fill the object from the XML. For: monitor-service/monitors/delete"}},
        {"/skarn-performance-monitoring/monitors/mon-element:[3]", false, cut, -3,
         {"Problem reading from the stream: 1",
          "Cannot decode the output parameter for monitor-service/monitors/mon-element[3]"}},
        {"/skarn-thresholds/threshold-conditions/threshold-condition:[4]", false, badStatus, -3,
         {"Cannot decode the output parameter for threshold-service/threshold-conditions/threshold-condition[4]"}},
        {"/skarn-thresholds/threshold-conditions/threshold-condition:[4]", false, good + '\0', -3,
         {"Didn't read everything (invalid type?) for the output parameter of "
          "threshold-service/threshold-conditions/threshold-condition[4]"}},
        {"/skarn-performance-monitoring/monitors", true, "<monitors/>", -23,
         {"Trying to deserialize an URI that was defined with outgoing payload only"}},
        {"/skarn-performance-monitoring/rpc/delete-monitor", false, QByteArray(8, '\0'), -1,
         {"Trying to serialize an URI that was defined with incoming payload only"}},
    };
    for (const auto& c : cases2) {
        // The factory hands over a new handler for each path, which the scoped pointer deletes at
        // the end of the round.
        QScopedPointer<qmx::UriHandler> h(f.create(c.path));
        ASSERT_TRUE(h) << c.path;
        // Both results start with a known text, so a handler that clears or partly fills its
        // result before failing is caught.
        QByteArray binary = "untouched";
        QString xml = "untouched";
        EXPECT_EQ(c.input ? h->input(c.body, binary) : h->output(c.body, xml), c.result) << c.path;
        EXPECT_EQ(binary, "untouched") << c.path;
        EXPECT_EQ(xml, "untouched") << c.path;
        const QStringList got = messages();
        // The sizes must agree before the loop, which uses one index for both lists.
        ASSERT_EQ(got.size(), c.logged.size()) << c.path << "\n" << got.join('\n').toStdString();
        for (int i = 0; i < got.size(); ++i) {
            const QString& want = c.logged[i];
            // The rest of such a line is the XML parser's own wording, which may differ between
            // versions. chopped(3) removes the three dots before the comparison.
            if (want.endsWith("..."))
                EXPECT_TRUE(got[i].startsWith(want.chopped(3))) << got[i].toStdString();
            else
                EXPECT_EQ(got[i], want);
        }
    }
    // The same output with the value in the table is written.
    QScopedPointer<qmx::UriHandler> h(f.create("/skarn-thresholds/threshold-conditions/threshold-condition:[4]"));
    QString xml;
    // The bytes differ from badStatus in the last one alone, so this success shows that the status
    // value was the cause of that refusal, and not the path or the rest of the body.
    EXPECT_EQ(h->output(good, xml), 0);
    EXPECT_TRUE(xml.contains("<status>cleared</status>")) << xml.toStdString();
}

}  // namespace

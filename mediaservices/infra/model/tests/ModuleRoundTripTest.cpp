// Every REST-bound class of the landed modules: one filled object each, its
// binary form against a struct vector (shared_golden.py), its XML against the
// module's schema, both read back, and the same answer through its binding row.
#include "FakeRestModel.h"
#include "ModelTestSupport.h"

#include "qmx/model/YangStream.h"
#include "qmx/model/YangXml.h"
#include "qmx/model/gen/RestModel.h"
#include "qmx/model/gen/qmxc.h"
#include "qmx/model/gen/pm.h"
#include "qmx/model/gen/qmxm.h"
#include "qmx/model/gen/skf.h"
#include "qmx/model/gen/sks.h"
#include "qmx/model/gen/sktq.h"
#include "qmx/model/gen/sub.h"
#include "qmx/service/RestBinding.h"

#include <gtest/gtest.h>

#include <QScopedPointer>

#include <functional>
#include <memory>
#include <type_traits>

namespace {

using modeltest::encode;
using modeltest::sharedVectors;
using modeltest::validate;

// The binder in these tests is instantiated over this model. The static_asserts before the root
// row test pin that its Modules and SessionFlows are the very generated classes the fillers here
// build, so a wrong binding fails at compile time.
typedef qmx::model::RestModelOver<fake::Model> Model;

// Adds nothing to the fixture but the suite name. The tests lean on logged() draining the capture:
// each call returns only the messages since the previous one.
class ModuleRoundTrip : public modeltest::LoggedTest {};

QList<qmx::YangLink> links(std::initializer_list<const char*> texts) {
    QList<qmx::YangLink> out;
    for (const char* t : texts) out << qmx::YangLink(t);
    return out;
}

// One key and value pair, built apart so that a caller can put it straight into a setPropertys
// list.
skb::PropertiesGrouping::Properties::Property property(const QString& k, const QString& v) {
    skb::PropertiesGrouping::Properties::Property p;
    p.setKey(k);
    p.setValue(v);
    return p;
}

// The fillers from here on are compared byte for byte with a named vector, so any changed value,
// order or count must also change in the script that writes the vectors.
sks::Sessions sessions() {
    sks::Sessions s;
    s.setSessionElementLinks(links({"session-service/sessions/session-element[1]",
                                    "session-service/sessions/session-element[2]",
                                    "session-service/sessions/session-element[3]"}));
    return s;
}

// Holds its attributes as a link and not inline; the attributes themselves are a bound class of
// their own, filled by sessionAttributes().
sks::Sessions::SessionElement sessionElement() {
    sks::Sessions::SessionElement e;
    e.getClientIdGrouping().setClientId(5);
    e.getSessionIdGrouping().setSessionId(7);
    e.getSessionDescriptorGrouping().setSessionAttributesLink(
        qmx::YangLink("session-service/sessions/session-element[7]/session-attributes"));
    return e;
}

sks::SessionDescriptorGrouping::SessionAttributes sessionAttributes() {
    sks::SessionDescriptorGrouping::SessionAttributes a;
    skb::PropertiesGrouping::Properties props;
    props.setPropertys({property("topic", "weekly")});
    a.getPropertiesGrouping().setProperties(props);
    return a;
}

sks::SessionDescriptorGrouping::Flows sessionFlows() {
    sks::SessionDescriptorGrouping::Flows f;
    QList<sks::SessionDescriptorGrouping::Flows::FlowElement> list;
    for (quint64 id : {10, 11}) {
        sks::SessionDescriptorGrouping::Flows::FlowElement e;
        e.getFlowIdGrouping().setFlowId(id);
        list << e;
    }
    f.setFlowElements(list);
    return f;
}

skf::Flows flows() {
    skf::Flows f;
    f.getFlowListGrouping().setFlowElementLinks(
        links({"session/flows/flow-element[10]", "session/flows/flow-element[11]"}));
    return f;
}

// Doubles as the fully set object in UnsetOptionalsAndEmptyListsReadBackAsTheyWere, so both
// optionals, the attributes link and the observed flow id, have to stay set here.
skf::FlowListGrouping::FlowElement flowElement() {
    skf::FlowListGrouping::FlowElement e;
    skb::FlowDescriptorGrouping& fd = e.getFlowDescriptorGrouping();
    // An IPv4 source beside an IPv6 destination: describeUdpFlow puts both through alternative 0
    // of the address union, so one object covers both spellings.
    modeltest::describeUdpFlow(fd, "10.0.0.1", "fe80::1", 5004, 5006);
    e.setFlowAttributesLink(qmx::YangLink("session/flows/flow-element[12]/flow-attributes"));
    e.getSessionIdGrouping().setSessionId(7);
    // Zero is a real value for this optional. It must come out as set, which the encode comparison
    // with a fresh element checks later.
    EXPECT_TRUE(e.setObservedFlowId(0));
    e.getFlowIdGrouping().setFlowId(12);
    return e;
}

skf::FlowListGrouping::FlowElement::FlowAttributes flowAttributes() {
    skf::FlowListGrouping::FlowElement::FlowAttributes a;
    a.setMinimumMonInterval(5);
    typedef skf::MetadataGrouping::Metadata::Attribute Attribute;
    Attribute attr;
    attr.setId(1);
    // The setter returns false for a number outside the enum, hence the check. The value that
    // follows is text whatever the datatype says: a DOUBLE is carried as "0.5".
    EXPECT_TRUE(attr.setDatatype(Attribute::DOUBLE));
    attr.setValue("0.5");
    attr.setIsSignaled(true);
    skf::MetadataGrouping::Metadata md;
    md.setAttributes({attr});
    a.getMetadataGrouping().setMetadata(md);
    return a;
}

sub::Streams streams() {
    sub::Streams s;
    s.setStreams({"NETCONF", "skarn"});
    return s;
}

// Leaves the filter unset. Callers that want one add it afterwards, which is how the subscriptions
// list gets one entry without a filter and one with an empty filter.
sub::SubscriptionDescriptorGrouping descriptor(const QString& target) {
    sub::SubscriptionDescriptorGrouping d;
    d.setStream("skarn");
    d.setTargetUri(target);
    return d;
}

sub::Subscriptions subscriptions() {
    sub::Subscriptions s;
    sub::Subscriptions::Subscription a, b;
    a.getSubscriptionDescriptorGrouping() = descriptor("https://a/n");
    b.getSubscriptionDescriptorGrouping() = descriptor("https://b/n");
    b.getSubscriptionDescriptorGrouping().setFilter("");  // set, and empty
    s.setSubscriptions({a, b});
    return s;
}

sub::RpcSubscribe::Input subscribeInput() {
    sub::RpcSubscribe::Input in;
    in.getSubscriptionDescriptorGrouping() = descriptor("https://a/n");
    in.getSubscriptionDescriptorGrouping().setFilter("flow-*");
    in.setConfirmationToken("t1");
    return in;
}

sub::RpcUnsubscribe::Input unsubscribeInput() {
    sub::RpcUnsubscribe::Input in;
    in.getSubscriptionDescriptorGrouping() = descriptor("https://a/n");
    return in;
}

pm::Monitors monitors() {
    pm::Monitors m;
    m.setMonElementLinks(links({"monitor-service/monitors/mon-element[1]", "monitor-service/monitors/mon-element[2]"}));
    return m;
}

pm::Monitors::MonElement monElement() {
    pm::Monitors::MonElement e;
    e.getMonitorIdGrouping().setMonitorId(1);
    e.setMonitorDescriptorLink(qmx::YangLink("monitor-service/monitors/mon-element[1]/monitor-descriptor"));
    e.getReportsGrouping().setReportsLink(qmx::YangLink("monitor-service/monitors/mon-element[1]/reports"));
    return e;
}

// Takes the numeric side of the interval union, alternative 0 with the value 5;
// createMonitorInput() takes the enum side, alternative 1. Together they cover both forms of the
// interval.
pm::Monitors::MonElement::MonitorDescriptor monitorDescriptor() {
    pm::Monitors::MonElement::MonitorDescriptor d;
    pm::MonitorDescriptorGrouping& g = d.getMonitorDescriptorGrouping();
    qmx::Union<quint32, pm::MonitorDescriptorGrouping::MonitorDescriptorGrouping2Enum> interval;
    interval.set<0>(5);
    EXPECT_TRUE(g.setMonitorInterval(interval));
    pm::MonitorDescriptorGrouping::MonitorType type;
    pm::MonitorDescriptorGrouping::MonitorType::Cases cases;
    // set<1>() selects the alternative and returns a reference to it, so the flow case is filled
    // in place. The index belongs with the selector passed to setMonitorType: 1 goes with FLOW
    // here, 2 goes with FLOW_ID in createMonitorInput().
    auto& flow = cases.set<1>();
    flow.getSessionIdGrouping().setSessionId(7);
    flow.getFlowIdGrouping().setFlowId(12);
    skb::FlowDescriptorGrouping& fd = flow.getFlowDescriptorGrouping();
    modeltest::describeUdpFlow(fd, "10.0.0.1", "10.0.0.2", 5004, 5006);
    EXPECT_TRUE(flow.setFlowStatsType(pm::RTP));
    EXPECT_TRUE(type.setMonitorType(pm::MonitorDescriptorGrouping::MonitorType::FLOW, cases));
    g.setMonitorType(type);
    return d;
}

pm::ReportsGrouping::Reports reports() {
    pm::ReportsGrouping::Reports r;
    r.setReportElementLinks(links({"monitor-service/monitors/mon-element[1]/reports/report-element[9]"}));
    return r;
}

pm::RpcCreateMonitor::Input createMonitorInput() {
    pm::RpcCreateMonitor::Input in;
    pm::RpcCreateMonitor::Input::MonitorDescriptor d;
    pm::MonitorDescriptorRpcGrouping& g = d.getMonitorDescriptorRpcGrouping();
    qmx::Union<quint32, pm::MonitorDescriptorRpcGrouping::MonitorDescriptorRpcGrouping2Enum> interval;
    interval.set<1>(pm::MonitorDescriptorRpcGrouping::SESSION_WIDE);
    EXPECT_TRUE(g.setMonitorInterval(interval));
    pm::MonitorDescriptorRpcGrouping::MonitorType type;
    pm::MonitorDescriptorRpcGrouping::MonitorType::Cases cases;
    cases.set<2>().getFlowIdGrouping().setFlowId(12);
    // This second set<2>() must return the alternative already in place. If it started a new one,
    // the flow id 12 from the line before would be lost.
    EXPECT_TRUE(cases.set<2>().setStatsType(pm::RTP));
    EXPECT_TRUE(type.setMonitorType(pm::MonitorDescriptorRpcGrouping::MonitorType::FLOW_ID, cases));
    g.setMonitorType(type);
    in.setMonitorDescriptor(d);
    return in;
}

// Compared with the output vector in EveryRpcInputThroughItsRow, which also looks for the literal
// 77 in the XML answer, so the number has to change in both places.
pm::RpcCreateMonitor::Output createMonitorOutput() {
    pm::RpcCreateMonitor::Output out;
    out.getMonitorIdGrouping().setMonitorId(77);
    return out;
}

pm::RpcDeleteMonitor::Input deleteMonitorInput() {
    pm::RpcDeleteMonitor::Input in;
    in.getMonitorIdGrouping().setMonitorId(77);
    return in;
}

// A report of every counter kind, read from its vector: the getters then show what landed where.
pm::ReportsGrouping::Reports::ReportElement reportElement() {
    // Being decoded from the vector, this object proves less when encoded again than the
    // hand-filled ones do: the comparison shows that reading and writing agree, not that a value
    // reached the intended field.
    pm::ReportsGrouping::Reports::ReportElement e;
    QDataStream in(sharedVectors()["pm_report_element"]);
    EXPECT_TRUE(qmx::stream2yang(in, e));
    return e;
}

sktq::ThresholdConditions thresholdConditions() {
    sktq::ThresholdConditions c;
    c.setThresholdConditionLinks(links({"threshold-service/threshold-conditions/threshold-condition[4]"}));
    return c;
}

sktq::ThresholdConditions::ThresholdCondition thresholdCondition() {
    sktq::ThresholdConditions::ThresholdCondition c;
    c.getThresholdIdGrouping().setThresholdId(4);
    c.getMonitorIdGrouping().setMonitorId(1);
    sktq::ThresholdConfigGrouping::ThresholdType type;
    sktq::ThresholdConfigGrouping::ThresholdType::Cases cases;
    // HYSTERESIS goes with alternative 2 and carries two values, 90 to trip and 70 to clear. The
    // SINGLE_EDGE case in createThresholdInput() goes with alternative 0 and carries one value and
    // a direction.
    cases.set<2>().setThresholdVal(90);
    cases.set<2>().setClearingVal(70);
    EXPECT_TRUE(type.setThresholdType(sktq::ThresholdConfigGrouping::ThresholdType::HYSTERESIS, cases));
    c.getThresholdConfigGrouping().setThresholdType(type);
    c.getThresholdConfigGrouping().setVariable("host/tcp_curr_estab");
    EXPECT_TRUE(c.getThresholdStatusGrouping().setStatus(sktq::ThresholdStatusGrouping::CLEARED));
    return c;
}

sktq::RpcCreateThreshold::Input createThresholdInput() {
    sktq::RpcCreateThreshold::Input in;
    in.getMonitorIdGrouping().setMonitorId(1);
    sktq::ThresholdConfigGrouping::ThresholdType type;
    sktq::ThresholdConfigGrouping::ThresholdType::Cases cases;
    cases.set<0>().setThresholdVal(100);
    EXPECT_TRUE(cases.set<0>().setDirection(sktq::ThresholdConfigGrouping::ThresholdType::SingleEdge::FALLING));
    EXPECT_TRUE(type.setThresholdType(sktq::ThresholdConfigGrouping::ThresholdType::SINGLE_EDGE, cases));
    in.getThresholdConfigGrouping().setThresholdType(type);
    in.getThresholdConfigGrouping().setVariable("flow_rtp/ssrc[7]/jitter_us");
    return in;
}

sktq::RpcDeleteThreshold::Input deleteThresholdInput() {
    sktq::RpcDeleteThreshold::Input in;
    in.getThresholdIdGrouping().setThresholdId(4);
    return in;
}

// Must stay equal to the handwritten clients document in the last test, which is parsed and
// compared with this object. The client attributes are left alone here, while that document spells
// them out as an empty properties element; the two have to compare equal.
qmxc::Clients clients() {
    qmxc::Clients c;
    qmxc::Clients::ClientElement e;
    e.getClientDescriptorGrouping().setClientId(3);
    e.getClientDescriptorGrouping().setClientName("app");
    e.getClientDescriptorGrouping().setClientVersion("1.0");
    e.setIsYou(true);
    qmxc::Clients::ClientElement::Sessions s;
    s.setSessionIds({7, 3, 7});  // kept as it is: no sorting, no merging
    e.setSessions(s);
    c.setClientElements({e});
    return c;
}

// One bound class with its type erased, so that a single loop can test them all: the name of its
// vector, the stem of its schema file, its REST path, two makers, and the namespace and name of
// its root element.
struct Row {
    const char* vector;
    const char* stem;
    const char* path;
    // Returns a new object that the caller owns; the tests put it into a unique_ptr at once. The
    // same holds for blank, which makes a default object to read into.
    std::function<qmx::YangBase*()> filled;
    std::function<qmx::YangBase*()> blank;
    QString ns;
    QString name;
};

// T is deduced from the filler's return type, so the blank object, the namespace and the root name
// all come from the class that is filled and cannot drift apart within a row.
template <class T>
Row row(const char* vector, const char* stem, const char* path, T (*fill)()) {
    return {vector, stem, path, [fill] { return new T(fill()); }, [] { return new T; }, T::namespaceUri, T::name};
}

// A newly bound class needs a filler, a vector of the given name and an entry here. List entries
// are addressed by key in the path, as in "session-element:[7]".
std::vector<Row> rows() {
    return {
        row("sks_sessions", "sks", "/skarn-sessions/sessions", sessions),
        row("sks_session_element", "sks", "/skarn-sessions/sessions/session-element:[7]", sessionElement),
        row("sks_session_attributes", "sks", "/skarn-sessions/sessions/session-element:[7]/session-attributes",
            sessionAttributes),
        row("sks_session_flows", "sks", "/skarn-sessions/sessions/session-element:[7]/flows", sessionFlows),
        row("skf_flows", "skf", "/skarn-flows/flows", flows),
        row("skf_flow_element", "skf", "/skarn-flows/flows/flow-element:[12]", flowElement),
        row("skf_flow_attributes", "skf", "/skarn-flows/flows/flow-element:[12]/flow-attributes", flowAttributes),
        row("qmxc_clients", "qmxc", "/qmx-clients/clients", clients),
        row("sub_streams", "sub", "/skarn-notifications/streams", streams),
        row("sub_subscriptions", "sub", "/skarn-notifications/subscriptions", subscriptions),
        row("pm_monitors", "pm", "/skarn-performance-monitoring/monitors", monitors),
        row("pm_mon_element", "pm", "/skarn-performance-monitoring/monitors/mon-element:[1]", monElement),
        row("pm_monitor_descriptor", "pm", "/skarn-performance-monitoring/monitors/mon-element:[1]/monitor-descriptor",
            monitorDescriptor),
        row("pm_reports", "pm", "/skarn-performance-monitoring/monitors/mon-element:[1]/reports", reports),
        row("pm_report_element", "pm",
            "/skarn-performance-monitoring/monitors/mon-element:[1]/reports/report-element:[9]", reportElement),
        row("sktq_threshold_conditions", "sktq", "/skarn-thresholds/threshold-conditions", thresholdConditions),
        row("sktq_threshold_condition", "sktq", "/skarn-thresholds/threshold-conditions/threshold-condition:[4]",
            thresholdCondition),
    };
}

// RPC inputs: the body arrives as XML in the RPC's namespace and leaves as the binary form.
std::vector<Row> inputRows() {
    // Each RPC has a schema of its own: validate() appends ".xsd" to the stem, so "sub.subscribe"
    // is checked against sub.subscribe.xsd in the generated directory.
    return {
        row("sub_subscribe_input", "sub.subscribe", "/skarn-notifications/rpc/subscribe", subscribeInput),
        row("sub_unsubscribe_input", "sub.unsubscribe", "/skarn-notifications/rpc/unsubscribe", unsubscribeInput),
        row("pm_create_monitor_input", "pm.create-monitor", "/skarn-performance-monitoring/rpc/create-monitor",
            createMonitorInput),
        row("pm_delete_monitor_input", "pm.delete-monitor", "/skarn-performance-monitoring/rpc/delete-monitor",
            deleteMonitorInput),
        row("sktq_create_threshold_input", "sktq.create-threshold", "/skarn-thresholds/rpc/create-threshold",
            createThresholdInput),
        row("sktq_delete_threshold_input", "sktq.delete-threshold", "/skarn-thresholds/rpc/delete-threshold",
            deleteThresholdInput),
    };
}

// Each row goes object to bytes, vector to object, object to XML and back, and last through the
// URI handler. An ASSERT that fails ends the whole test, so the rows after it do not run; the
// trace names the row that stopped it.
TEST_F(ModuleRoundTrip, EveryBoundClassInBothFormatsAndThroughItsRow) {
    const auto vectors = sharedVectors();
    for (const Row& r : rows()) {
        SCOPED_TRACE(r.vector);
        std::unique_ptr<qmx::YangBase> filled(r.filled());
        const QByteArray bytes = encode(*filled);
        // On a const QMap the index operator yields an empty value for a missing key. Without this
        // check a missing vector would look like an encoding mismatch.
        ASSERT_TRUE(vectors.contains(r.vector));
        EXPECT_EQ(bytes.toHex(), vectors[r.vector].toHex());

        std::unique_ptr<qmx::YangBase> back(r.blank());
        QDataStream in(vectors[r.vector]);
        ASSERT_TRUE(qmx::stream2yang(in, *back));
        // A reader that stops early can still report success; bytes left in the stream give it
        // away.
        EXPECT_TRUE(in.atEnd());
        EXPECT_TRUE(*back == *filled);

        const QByteArray xml = qmx::yang2xml(r.ns, r.name, *filled);
        EXPECT_EQ(validate(xml, r.stem), "") << xml.constData();
        std::unique_ptr<qmx::YangBase> fromXml(r.blank());
        ASSERT_TRUE(qmx::xml2yang(r.ns, r.name, xml, *fromXml)) << qPrintable(logged().join('\n'));
        EXPECT_TRUE(*fromXml == *filled) << xml.constData();

        // The binding installs its link hooks while it lives: links become its URIs.
        qmx::BasicCNameUriBinder<Model> binder(false);
        // The factory's handler is owned here. Being declared after the binder, it is destroyed
        // first, while the binder is still alive.
        QScopedPointer<qmx::UriHandler> h(binder.getUriHandlersFactory().create(r.path));
        ASSERT_TRUE(h) << r.path;
        EXPECT_EQ(h->getNs(), r.ns);
        QString answer;
        ASSERT_EQ(h->output(vectors[r.vector], answer), 0);
        // The XML is written afresh and not taken from the earlier variable: that one was made
        // before the binder installed its link hooks, so its links may read differently.
        EXPECT_EQ(answer.toUtf8(), qmx::yang2xml(r.ns, r.name, *filled));
        EXPECT_EQ(validate(answer.toUtf8(), r.stem), "");
        QByteArray binary;
        // These rows only answer. Sending a body in gives -23, a different code from the -3 for
        // content that does not fit.
        EXPECT_EQ(h->input(xml, binary), -23);
        // A binary answer that does not fit the class: -3 and one line from the row.
        QByteArray cut = vectors[r.vector];
        cut.chop(1);
        EXPECT_EQ(h->output(cut, answer), -3);
        // Also empties the capture, so the next row cannot pass this check on messages left over
        // from this one.
        EXPECT_FALSE(logged().isEmpty());
    }
}

qmxm::Modules catalogue() {
    qmxm::Modules m;
    EXPECT_TRUE(m.setQmxVersion("4.1.0.7833"));
    qmxm::Modules::ModuleElement e;
    e.setName("qmx-base");
    EXPECT_TRUE(e.setRevision("2012-10-22"));
    m.setModuleElements({e});
    return m;
}

static_assert(std::is_same<Model::Modules, qmxm::Modules>::value, "a landed module's class is bound");
static_assert(std::is_same<Model::SessionFlows, sks::SessionDescriptorGrouping::Flows>::value, "bound by role");

// The root row of the REST binding answers with the generated class.
TEST_F(ModuleRoundTrip, RootRowWritesTheCatalogue) {
    qmx::BasicCNameUriBinder<Model> binder(false);
    QScopedPointer<qmx::UriHandler> h(binder.getUriHandlersFactory().create("/"));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->getNs(), qmxm::namespaceUri);
    QString xml;
    ASSERT_EQ(h->output(encode(catalogue()), xml), 0);
    // Matches from the root tag through the version text, which pins the namespace on the root and
    // the version as its first child.
    EXPECT_TRUE(xml.contains("<modules xmlns=\"urn:norvel:params:xml:ns:yang:qmx-modules\"><qmx-version>4.1.0.7833"))
        << qPrintable(xml);
    EXPECT_EQ(validate(xml.toUtf8(), "qmxm"), "");
    QByteArray binary;
    EXPECT_EQ(h->input(xml.toUtf8(), binary), -23);
    // A default catalogue can still be encoded, but the row refuses those bytes with the same -3
    // that a truncated answer gets.
    EXPECT_EQ(h->output(encode(qmxm::Modules()), xml), -3);
}

// Runs the opposite way from the answer rows: XML goes into the handler and the binary vector must
// come out. Rows that also have an output are then tested in the answering direction.
TEST_F(ModuleRoundTrip, EveryRpcInputThroughItsRow) {
    const auto vectors = sharedVectors();
    for (const Row& r : inputRows()) {
        SCOPED_TRACE(r.vector);
        std::unique_ptr<qmx::YangBase> filled(r.filled());
        ASSERT_TRUE(vectors.contains(r.vector));
        EXPECT_EQ(encode(*filled).toHex(), vectors[r.vector].toHex());
        const QByteArray xml = qmx::yang2xml(r.ns, r.name, *filled);
        EXPECT_TRUE(xml.contains("<input xmlns=\"" + r.ns.toUtf8() + "\">")) << xml.constData();
        EXPECT_EQ(validate(xml, r.stem), "") << xml.constData();

        qmx::BasicCNameUriBinder<Model> binder(false);
        QScopedPointer<qmx::UriHandler> h(binder.getUriHandlersFactory().create(r.path));
        ASSERT_TRUE(h) << r.path;
        QByteArray binary;
        ASSERT_EQ(h->input(xml, binary), 0) << qPrintable(logged().join('\n'));
        EXPECT_EQ(binary.toHex(), vectors[r.vector].toHex());
        QString answer("kept");
        if (h->hasOutput()) {
            // The create RPCs answer the new identifier, rooted "output" in the RPC's namespace.
            const bool monitor = r.ns.endsWith(":create-monitor");
            // The namespace ending picks between two known outputs, and anything that is not
            // create-monitor is taken for create-threshold. A further RPC with an output needs its
            // own branch here.
            const QByteArray out = sharedVectors()[monitor ? "pm_create_monitor_output" : "sktq_create_threshold_output"];
            // Indexing the temporary map with an unknown name gives empty bytes, so this is what
            // catches a missing output vector.
            ASSERT_FALSE(out.isEmpty());
            if (monitor) {
                EXPECT_EQ(encode(createMonitorOutput()), out);
            } else {
                sktq::RpcCreateThreshold::Output o;
                o.getThresholdIdGrouping().setThresholdId(4);
                EXPECT_EQ(encode(o), out);
            }
            ASSERT_EQ(h->output(out, answer), 0);
            EXPECT_TRUE(answer.contains("<output xmlns=\"" + r.ns + "\">" +
                                        (monitor ? "<monitor-id>77</monitor-id>" : "<threshold-id>4</threshold-id>") +
                                        "</output>"))
                << qPrintable(answer);
            EXPECT_EQ(validate(answer.toUtf8(), r.stem), "");
        } else {
            EXPECT_LT(h->output(binary, answer), 0);  // an input-only row has no answer body
            EXPECT_EQ(answer, "kept");
        }
        // The module's own namespace is not the RPC's: refused whole.
        QByteArray wrong = xml;
        // section(':', 0, -2) drops the last part, so a namespace like "a:b:create-monitor"
        // becomes "a:b". The document stays well formed and only its namespace is wrong.
        wrong.replace(r.ns.toUtf8(), r.ns.section(':', 0, -2).toUtf8());
        // A marker value: the refused call must leave the caller's buffer as it was, not empty it
        // or fill it halfway.
        binary = "kept";
        EXPECT_EQ(h->input(wrong, binary), -3);
        EXPECT_EQ(binary, QByteArray("kept"));
        EXPECT_FALSE(logged().isEmpty());
    }
}

typedef skf::MetadataGrouping::Metadata::Attribute Attribute;

TEST_F(ModuleRoundTrip, AttributeDatatypeRefusals) {
    Attribute a;
    // 12 is the number just after base64, which is 11. The refused call must leave the default,
    // UINT8, in place.
    EXPECT_FALSE(a.setDatatype(Attribute::Attribute1Enum(12)));
    EXPECT_EQ(a.getDatatype(), Attribute::UINT8);
    ASSERT_TRUE(a.setDatatype(Attribute::STRING));
    EXPECT_EQ(int(a.getDatatype()), 10);
    Attribute::Attribute1Enum e = Attribute::UINT8;
    EXPECT_TRUE(Attribute::fromStringAttribute1Enum("base64", e));
    EXPECT_EQ(int(e), 11);
    // Names are matched exactly: wrong case, an unknown name and an empty string are all refused,
    // and the check after the loop shows that the last good value, 11, is still there.
    for (const char* bad : {"Double", "float", ""}) EXPECT_FALSE(Attribute::fromStringAttribute1Enum(bad, e)) << bad;
    EXPECT_EQ(int(e), 11);

    const QString ns = skf::namespaceUri;
    const QByteArray doc = "<attribute xmlns=\"" + ns.toUtf8() +
                           "\"><id>1</id><datatype>float</datatype><value/><is-signaled>false</is-signaled></attribute>";
    Attribute back;
    EXPECT_FALSE(qmx::xml2yang(ns, "attribute", doc, back));
    // Exactly one message is expected, quoting the refused text, so an extra log line would fail
    // this too.
    EXPECT_EQ(logged(), QStringList{"Invalid value for enum datatype: float"});
    QByteArray bytes = encode(Attribute());
    // Bytes 4 to 7 hold the datatype, big-endian as QDataStream writes by default, so the new
    // value is 12. The explicit length is needed because the literal contains zero bytes.
    bytes.replace(4, 4, QByteArray("\x00\x00\x00\x0c", 4));
    QDataStream in(bytes);
    qmx::YangStreamReader reader(in);
    try {
        // The reader is driven directly, not through stream2yang, so that the exception's own text
        // can be checked.
        back.accept(reader);
        ADD_FAILURE() << "datatype 12 read";
    } catch (const qmx::YangReaderError& err) {
        EXPECT_STREQ(err.what(), "Invalid YANG content for datatype");
    }
}

TEST_F(ModuleRoundTrip, UnsetOptionalsAndEmptyListsReadBackAsTheyWere) {
    skf::FlowListGrouping::FlowElement e = flowElement();
    skf::FlowListGrouping::FlowElement fresh;
    EXPECT_FALSE(fresh.isObservedFlowIdSet());
    EXPECT_FALSE(fresh.isFlowAttributesLinkSet());
    // The link starts with a marker, since the getter of an unset optional must return false and
    // leave its argument untouched.
    qmx::YangLink link("kept");
    EXPECT_FALSE(fresh.getFlowAttributesLink(link));
    EXPECT_EQ(link.getUri(), "kept");
    // Set to 0 and unset write differently.
    EXPECT_NE(encode(e), encode(fresh));
    fresh = e;
    skf::FlowListGrouping::FlowElement unset;
    unset.getFlowDescriptorGrouping() = e.getFlowDescriptorGrouping();
    unset.getFlowIdGrouping().setFlowId(12);
    QDataStream in(encode(unset));
    // Starts as a full copy with both optionals set. Reading must therefore clear them; a reader
    // that merely skips absent fields would leave the old values and fail.
    skf::FlowListGrouping::FlowElement back = e;
    ASSERT_TRUE(qmx::stream2yang(in, back));
    EXPECT_FALSE(back.isObservedFlowIdSet());
    EXPECT_FALSE(back.isFlowAttributesLinkSet());
    EXPECT_EQ(back.getFlowIdGrouping().getFlowId(), 12u);

    for (const qmx::YangBase* empty : std::initializer_list<const qmx::YangBase*>{
             new sks::Sessions, new skf::Flows, new qmxc::Clients}) {
        std::unique_ptr<const qmx::YangBase> owned(empty);
        // Eight hex digits are four bytes: an object holding only an empty list writes a zero
        // count and nothing more.
        EXPECT_EQ(encode(*empty).toHex(), QByteArray("00000000"));
    }

    // A document written by hand, laid out as another writer would.
    const QByteArray hand = "<?xml version=\"1.0\"?>\n<clients xmlns=\"" + qmxc::namespaceUri.toUtf8() +
                            "\">\n <client-element>\n  <client-id>3</client-id>\n  <client-name>app</client-name>\n"
                            "  <client-version>1.0</client-version>\n  <client-attributes>\n   <properties/>\n"
                            "  </client-attributes>\n  <is-you/>\n  <sessions><session-id>7</session-id>"
                            "<session-id>3</session-id><session-id>7</session-id></sessions>\n"
                            " </client-element>\n</clients>\n";
    // Checked against the schema first, so that a failure in the parse below points at the reader
    // and not at the handwritten text.
    EXPECT_EQ(validate(hand, "qmxc"), "");
    qmxc::Clients c;
    ASSERT_TRUE(qmx::xml2yang(qmxc::namespaceUri, "clients", hand, c)) << qPrintable(logged().join('\n'));
    // Holds only if whitespace between elements is ignored, the bare is-you element reads as true,
    // and empty properties equal untouched ones.
    EXPECT_TRUE(c == clients());
    // Session ids keep document order and repeats: 7, 3, 7 must not come back as 3, 7.
    EXPECT_EQ(c.getClientElements()[0].getSessions().getSessionIds(), QList<quint64>({7, 3, 7}));
}

}  // namespace

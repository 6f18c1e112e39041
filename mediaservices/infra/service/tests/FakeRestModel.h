// Small stand-ins for the bound data-model classes: each carries its element
// name and namespace and one integer, coded as the real classes are (an XML
// root element, a data-stream form). Include in one source file per program.
#pragma once

#include <QByteArray>
#include <QDataStream>
#include <QRegularExpression>
#include <QString>

namespace fake {

// The template only declares the two strings; FAKE_NODE defines them for one N at a time. Using
// the name of a number that has no such entry, 16 for example, compiles but does not link.
template <int N>
struct Node {
    static const QString name;
    static const QString namespaceUri;
    qint32 value = 0;
};

// Accepts exactly one element with a default namespace and an integer inside; \1 makes the closing
// tag repeat the opening one. The expected element and namespace come from the caller, not from
// Node<N>. Comparing both matters because "flows" exists in two modules. For flows holding 7 the
// captures are the element, the namespace and "7". On a mismatch the node is left untouched.
template <int N>
bool xml2yang(const QString& ns, const QString& element, const QByteArray& xml, Node<N>& node) {
    const QRegularExpression re(QStringLiteral("^<([a-z-]+) xmlns=\"([^\"]*)\">(-?\\d+)</\\1>$"));
    const auto m = re.match(QString::fromUtf8(xml));
    if (!m.hasMatch() || m.captured(1) != element || m.captured(2) != ns) return false;
    node.value = m.captured(3).toInt();
    return true;
}

template <int N>
QByteArray yang2xml(const QString& ns, const QString& element, const Node<N>& node) {
    // The two-string arg() fills both %1 places and %2 in one pass, which leaves %3 for the
    // number. The result is the form that xml2yang reads back when given the same element and
    // namespace.
    return QStringLiteral("<%1 xmlns=\"%2\">%3</%1>").arg(element, ns).arg(node.value).toUtf8();
}

template <int N>
bool stream2yang(QDataStream& s, Node<N>& node) {
    // A stream that ends too soon sets the value to 0 and returns false, so unlike xml2yang a
    // failure here does change the node. An error already set on the stream also gives false.
    s >> node.value;
    return s.status() == QDataStream::Ok;
}

// Only the four-byte integer is written, without name or namespace, so the reader must already
// know which node type to expect.
template <int N>
void yang2stream(const Node<N>& node, QDataStream& s) {
    s << node.value;
}

// MODULE is joined to the prefix as an adjacent literal, so it must be a string literal and not a
// variable. These are ordinary definitions, not inline ones: a second source file with this header
// would define the same symbols again.
#define FAKE_NODE(N, NAME, MODULE)                      \
    template <>                                         \
    const QString Node<N>::name = QStringLiteral(NAME); \
    template <>                                         \
    const QString Node<N>::namespaceUri = QStringLiteral("urn:norvel:params:xml:ns:yang:" MODULE);

// A new entry needs an unused number, since a repeated one is a redefinition. An output takes the
// number of its input plus 100, as with 11 and 111.
FAKE_NODE(1, "modules", "qmx-modules")
FAKE_NODE(2, "sessions", "skarn-sessions")
FAKE_NODE(3, "session-element", "skarn-sessions")
FAKE_NODE(4, "session-attributes", "skarn-sessions")
FAKE_NODE(5, "flows", "skarn-sessions")
FAKE_NODE(6, "pathmark", "pathmark-endpoint")
FAKE_NODE(7, "session", "pathmark-endpoint")
FAKE_NODE(8, "pz-config", "pathmark-endpoint")
FAKE_NODE(9, "pz-report", "pathmark-endpoint")
FAKE_NODE(10, "pz-status", "pathmark-endpoint")
FAKE_NODE(11, "input", "pathmark-endpoint")
FAKE_NODE(111, "output", "pathmark-endpoint")
FAKE_NODE(12, "input", "pathmark-endpoint")
FAKE_NODE(13, "flows", "skarn-flows")
FAKE_NODE(14, "flow-element", "skarn-flows")
FAKE_NODE(15, "flow-attributes", "skarn-flows")
FAKE_NODE(18, "monitors", "skarn-performance-monitoring")
FAKE_NODE(19, "mon-element", "skarn-performance-monitoring")
FAKE_NODE(20, "monitor-descriptor", "skarn-performance-monitoring")
FAKE_NODE(21, "reports", "skarn-performance-monitoring")
FAKE_NODE(22, "report-element", "skarn-performance-monitoring")
FAKE_NODE(23, "input", "skarn-performance-monitoring")
FAKE_NODE(123, "output", "skarn-performance-monitoring")
FAKE_NODE(24, "input", "skarn-performance-monitoring")
FAKE_NODE(25, "threshold-conditions", "skarn-thresholds")
FAKE_NODE(26, "threshold-condition", "skarn-thresholds")
FAKE_NODE(27, "input", "skarn-thresholds")
FAKE_NODE(127, "output", "skarn-thresholds")
FAKE_NODE(28, "input", "skarn-thresholds")
FAKE_NODE(29, "input", "skarn-notifications")
FAKE_NODE(30, "input", "skarn-notifications")
FAKE_NODE(31, "streams", "skarn-notifications")
FAKE_NODE(32, "subscriptions", "skarn-notifications")
FAKE_NODE(33, "clients", "qmx-clients")

struct Model {
    typedef Node<1> Modules;
    typedef Node<2> Sessions;
    typedef Node<3> SessionElement;
    typedef Node<4> SessionAttributes;
    typedef Node<5> SessionFlows;
    typedef Node<6> Pathmark;
    typedef Node<7> PathmarkSession;
    typedef Node<8> PzConfig;
    typedef Node<9> PzReport;
    typedef Node<10> PzStatus;
    // The create and delete inputs share element name and namespace, so their XML looks alike and
    // only the C++ type tells them apart.
    typedef Node<11> CreatePathmarkSessionInput;
    typedef Node<111> CreatePathmarkSessionOutput;
    typedef Node<12> DeletePathmarkSessionInput;
    typedef Node<13> Flows;
    typedef Node<14> FlowElement;
    typedef Node<15> FlowAttributes;
    typedef Node<18> Monitors;
    typedef Node<19> MonElement;
    typedef Node<20> MonitorDescriptor;
    typedef Node<21> Reports;
    typedef Node<22> ReportElement;
    typedef Node<23> CreateMonitorInput;
    typedef Node<123> CreateMonitorOutput;
    typedef Node<24> DeleteMonitorInput;
    typedef Node<25> ThresholdConditions;
    typedef Node<26> ThresholdCondition;
    typedef Node<27> CreateThresholdInput;
    typedef Node<127> CreateThresholdOutput;
    typedef Node<28> DeleteThresholdInput;
    typedef Node<29> SubscribeInput;
    typedef Node<30> UnsubscribeInput;
    typedef Node<31> Streams;
    typedef Node<32> Subscriptions;
    typedef Node<33> Clients;
};

}  // namespace fake

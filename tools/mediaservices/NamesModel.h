// The bound classes by name only: this tool asks the binding for handlers and
// URIs and never moves a payload, so their codecs refuse every document.
#pragma once

#include <QByteArray>
#include <QDataStream>
#include <QString>

namespace names {

// Gives each bound class a distinct type that carries only an element name and a namespace URI,
// with stub codecs that satisfy the binding's calls without handling data. The number N is the
// sole link between the parts: the specialisations attach the two strings to a number, and Model
// attaches a readable alias to the same number. The codec templates deduce N from their Node
// argument, so one set serves all the types. The string definitions are not inline, so the header
// belongs in one source file per program.
template <int N>
struct Node {
    // Declared here without a general definition: a number that lacks its own specialisation below
    // compiles, but fails at link time once its name is used. The same holds for the URI.
    static const QString name;
    static const QString namespaceUri;
};

// Returning false reports the document as not decoded, and the Node argument is left untouched.
// Living in the same namespace as Node, the function is found by unqualified calls through
// argument-dependent lookup.
template <int N>
bool xml2yang(const QString&, const QString&, const QByteArray&, Node<N>&) { return false; }
// The empty array is the whole result; no element is written, not even one with the right name.
template <int N>
QByteArray yang2xml(const QString&, const QString&, const Node<N>&) { return QByteArray(); }
// Fails in two ways at once, through the return value and through the stream status, so a caller
// that checks either one notices.
template <int N>
bool stream2yang(QDataStream& s, Node<N>&) {
    // QDataStream keeps the first error it is given, so a status that was already bad stays as it
    // was.
    s.setStatus(QDataStream::ReadCorruptData);
    return false;
}
// Writes no bytes and leaves the stream status alone, so nothing marks the payload as absent on
// the writing side.
template <int N>
void yang2stream(const Node<N>&, QDataStream&) {}

// From here on every number has a pair of definitions, name first and URI second. A new class
// needs both, plus an alias in Model with the same number.
template <>
const QString Node<0>::name = QStringLiteral("modules");
template <>
const QString Node<0>::namespaceUri = QStringLiteral("urn:norvel:params:xml:ns:yang:qmx-modules");
template <>
const QString Node<1>::name = QStringLiteral("sessions");
template <>
const QString Node<1>::namespaceUri = QStringLiteral("urn:norvel:params:xml:ns:yang:skarn-sessions");
// Shares its namespace with numbers 1, 3 and 4, so within this group the name alone tells the
// elements apart.
template <>
const QString Node<2>::name = QStringLiteral("session-element");
template <>
const QString Node<2>::namespaceUri = QStringLiteral("urn:norvel:params:xml:ns:yang:skarn-sessions");
template <>
const QString Node<3>::name = QStringLiteral("session-attributes");
template <>
const QString Node<3>::namespaceUri = QStringLiteral("urn:norvel:params:xml:ns:yang:skarn-sessions");
// The same name returns at number 13 under the skarn-flows namespace, so a lookup by name alone
// would confuse the two; the URI has to be compared as well.
template <>
const QString Node<4>::name = QStringLiteral("flows");
template <>
const QString Node<4>::namespaceUri = QStringLiteral("urn:norvel:params:xml:ns:yang:skarn-sessions");
template <>
const QString Node<5>::name = QStringLiteral("pathmark");
template <>
const QString Node<5>::namespaceUri = QStringLiteral("urn:norvel:params:xml:ns:yang:pathmark-endpoint");
template <>
const QString Node<6>::name = QStringLiteral("session");
template <>
const QString Node<6>::namespaceUri = QStringLiteral("urn:norvel:params:xml:ns:yang:pathmark-endpoint");
template <>
const QString Node<7>::name = QStringLiteral("pz-config");
template <>
const QString Node<7>::namespaceUri = QStringLiteral("urn:norvel:params:xml:ns:yang:pathmark-endpoint");
template <>
const QString Node<8>::name = QStringLiteral("pz-report");
template <>
const QString Node<8>::namespaceUri = QStringLiteral("urn:norvel:params:xml:ns:yang:pathmark-endpoint");
template <>
const QString Node<9>::name = QStringLiteral("pz-status");
template <>
const QString Node<9>::namespaceUri = QStringLiteral("urn:norvel:params:xml:ns:yang:pathmark-endpoint");
// Numbers 10 and 12 have the same name and the same URI. Only their C++ types differ, so the
// strings cannot tell which operation an input belongs to.
template <>
const QString Node<10>::name = QStringLiteral("input");
template <>
const QString Node<10>::namespaceUri = QStringLiteral("urn:norvel:params:xml:ns:yang:pathmark-endpoint");
template <>
const QString Node<11>::name = QStringLiteral("output");
template <>
const QString Node<11>::namespaceUri = QStringLiteral("urn:norvel:params:xml:ns:yang:pathmark-endpoint");
template <>
const QString Node<12>::name = QStringLiteral("input");
template <>
const QString Node<12>::namespaceUri = QStringLiteral("urn:norvel:params:xml:ns:yang:pathmark-endpoint");
// The namespace changes here from pathmark-endpoint to skarn-flows, which separates this element
// from number 4.
template <>
const QString Node<13>::name = QStringLiteral("flows");
template <>
const QString Node<13>::namespaceUri = QStringLiteral("urn:norvel:params:xml:ns:yang:skarn-flows");
template <>
const QString Node<14>::name = QStringLiteral("flow-element");
template <>
const QString Node<14>::namespaceUri = QStringLiteral("urn:norvel:params:xml:ns:yang:skarn-flows");
template <>
const QString Node<15>::name = QStringLiteral("flow-attributes");
template <>
const QString Node<15>::namespaceUri = QStringLiteral("urn:norvel:params:xml:ns:yang:skarn-flows");
template <>
const QString Node<16>::name = QStringLiteral("monitors");
template <>
const QString Node<16>::namespaceUri = QStringLiteral("urn:norvel:params:xml:ns:yang:skarn-performance-monitoring");
template <>
const QString Node<17>::name = QStringLiteral("mon-element");
template <>
const QString Node<17>::namespaceUri = QStringLiteral("urn:norvel:params:xml:ns:yang:skarn-performance-monitoring");
template <>
const QString Node<18>::name = QStringLiteral("monitor-descriptor");
template <>
const QString Node<18>::namespaceUri = QStringLiteral("urn:norvel:params:xml:ns:yang:skarn-performance-monitoring");
template <>
const QString Node<19>::name = QStringLiteral("reports");
template <>
const QString Node<19>::namespaceUri = QStringLiteral("urn:norvel:params:xml:ns:yang:skarn-performance-monitoring");
template <>
const QString Node<20>::name = QStringLiteral("report-element");
template <>
const QString Node<20>::namespaceUri = QStringLiteral("urn:norvel:params:xml:ns:yang:skarn-performance-monitoring");
// Numbers 21 and 23 repeat the pattern of 10 and 12: identical strings, separate types.
template <>
const QString Node<21>::name = QStringLiteral("input");
template <>
const QString Node<21>::namespaceUri = QStringLiteral("urn:norvel:params:xml:ns:yang:skarn-performance-monitoring");
template <>
const QString Node<22>::name = QStringLiteral("output");
template <>
const QString Node<22>::namespaceUri = QStringLiteral("urn:norvel:params:xml:ns:yang:skarn-performance-monitoring");
template <>
const QString Node<23>::name = QStringLiteral("input");
template <>
const QString Node<23>::namespaceUri = QStringLiteral("urn:norvel:params:xml:ns:yang:skarn-performance-monitoring");
template <>
const QString Node<24>::name = QStringLiteral("threshold-conditions");
template <>
const QString Node<24>::namespaceUri = QStringLiteral("urn:norvel:params:xml:ns:yang:skarn-thresholds");
template <>
const QString Node<25>::name = QStringLiteral("threshold-condition");
template <>
const QString Node<25>::namespaceUri = QStringLiteral("urn:norvel:params:xml:ns:yang:skarn-thresholds");
// Identical in both strings to number 28, while the output at 27 differs by name.
template <>
const QString Node<26>::name = QStringLiteral("input");
template <>
const QString Node<26>::namespaceUri = QStringLiteral("urn:norvel:params:xml:ns:yang:skarn-thresholds");
template <>
const QString Node<27>::name = QStringLiteral("output");
template <>
const QString Node<27>::namespaceUri = QStringLiteral("urn:norvel:params:xml:ns:yang:skarn-thresholds");
template <>
const QString Node<28>::name = QStringLiteral("input");
template <>
const QString Node<28>::namespaceUri = QStringLiteral("urn:norvel:params:xml:ns:yang:skarn-thresholds");
// Identical in both strings to number 30, so again only the type separates the two inputs.
template <>
const QString Node<29>::name = QStringLiteral("input");
template <>
const QString Node<29>::namespaceUri = QStringLiteral("urn:norvel:params:xml:ns:yang:skarn-notifications");
template <>
const QString Node<30>::name = QStringLiteral("input");
template <>
const QString Node<30>::namespaceUri = QStringLiteral("urn:norvel:params:xml:ns:yang:skarn-notifications");
template <>
const QString Node<31>::name = QStringLiteral("streams");
template <>
const QString Node<31>::namespaceUri = QStringLiteral("urn:norvel:params:xml:ns:yang:skarn-notifications");
template <>
const QString Node<32>::name = QStringLiteral("subscriptions");
template <>
const QString Node<32>::namespaceUri = QStringLiteral("urn:norvel:params:xml:ns:yang:skarn-notifications");
// Uses a qmx namespace, as number 0 does, and not a skarn one like the entries just before it.
template <>
const QString Node<33>::name = QStringLiteral("clients");
template <>
const QString Node<33>::namespaceUri = QStringLiteral("urn:norvel:params:xml:ns:yang:qmx-clients");

// Passed as one type, this can supply all the bound classes to a template by alias. The aliases
// are not new types, and the compiler does not check that a number fits its alias: swapping two of
// them still builds but yields the wrong name or URI.
struct Model {
    typedef Node<0> Modules;
    typedef Node<1> Sessions;
    typedef Node<2> SessionElement;
    typedef Node<3> SessionAttributes;
    // Node<4> is "flows" inside skarn-sessions; the alias Flows below is Node<13>, the element of
    // that name in skarn-flows.
    typedef Node<4> SessionFlows;
    typedef Node<5> Pathmark;
    typedef Node<6> PathmarkSession;
    typedef Node<7> PzConfig;
    typedef Node<8> PzReport;
    typedef Node<9> PzStatus;
    typedef Node<10> CreatePathmarkSessionInput;
    typedef Node<11> CreatePathmarkSessionOutput;
    // Must stay a different number from CreatePathmarkSessionInput although the strings are equal;
    // with one shared number both aliases would be the same type, and overloads or specialisations
    // for them would collide.
    typedef Node<12> DeletePathmarkSessionInput;
    typedef Node<13> Flows;
    typedef Node<14> FlowElement;
    typedef Node<15> FlowAttributes;
    typedef Node<16> Monitors;
    typedef Node<17> MonElement;
    typedef Node<18> MonitorDescriptor;
    typedef Node<19> Reports;
    typedef Node<20> ReportElement;
    typedef Node<21> CreateMonitorInput;
    typedef Node<22> CreateMonitorOutput;
    typedef Node<23> DeleteMonitorInput;
    typedef Node<24> ThresholdConditions;
    typedef Node<25> ThresholdCondition;
    typedef Node<26> CreateThresholdInput;
    typedef Node<27> CreateThresholdOutput;
    typedef Node<28> DeleteThresholdInput;
    // SubscribeInput and UnsubscribeInput depend on distinct numbers in the same way.
    typedef Node<29> SubscribeInput;
    typedef Node<30> UnsubscribeInput;
    typedef Node<31> Streams;
    typedef Node<32> Subscriptions;
    typedef Node<33> Clients;
};

}  // namespace names

// The service's REST interface in one table: 33 rows tying path patterns to
// common names, URIs and data-model classes.
//
// The binder is written over a model: a type naming the bound data-model
// classes (Model::Modules, Model::Sessions, ...). The generated model supplies
// the real one; `CNameUriBinder` is the binder over it.
#pragma once

#include "qmx/service/UriHandler.h"

namespace qmx {

namespace rest {
// Address patterns of ietf-inet-types, with non-capturing groups.
extern const char* const kIpv4Pattern;
// In YANG, several patterns on one type apply together, so an IPv6 address has to match both this
// one and the next.
extern const char* const kIpv6Pattern1;
extern const char* const kIpv6Pattern2;
// The flow element addressed by its 5-tuple.
const QString& flowTuplePattern();
}  // namespace rest

// Fills its factory while it is being constructed, so the table is complete before
// getUriHandlersFactory can hand it out. The model is used only through type names; a model that
// lacks one of them, or a class without `name` and `namespaceUri`, fails to compile when the
// binder is instantiated.
template <class Model>
class BasicCNameUriBinder {
public:
    explicit BasicCNameUriBinder(bool absoluteUris = true) : _factory(absoluteUris) { setupBindings(); }
    // The reference points into the binder, which must therefore outlive its users.
    UriHandlerFactory& getUriHandlersFactory() { return _factory; }

private:
    // Adds a row whose handlers only write XML: namespace and element name come from the class
    // itself, and input is refused. The three strings describe one resource and must change
    // together: the path pattern, the common name built from its captures, and the URI template
    // that leads back.
    template <class T>
    void out(const QString& pattern, const QString& cn, const QString& uri) {
        _factory.addRow(new UriHandlerFactory::FactoryTOut<T>(T::namespaceUri, T::name, pattern, cn, uri));
    }
    // The counterpart of out() for operations that take a body and return none; the handlers
    // refuse output.
    template <class T>
    void in(const QString& pattern, const QString& cn, const QString& uri) {
        _factory.addRow(new UriHandlerFactory::FactoryTIn<T>(T::namespaceUri, T::name, pattern, cn, uri));
    }
    // The row has room for a single namespace, taken from TIn, and the reply is written with it
    // too. TIn and TOut therefore have to belong to the same namespace; only their element names
    // are passed separately.
    template <class TIn, class TOut>
    void inOut(const QString& pattern, const QString& cn, const QString& uri) {
        _factory.addRow(new UriHandlerFactory::FactoryTInOut<TIn, TOut>(TIn::namespaceUri, TIn::name, TOut::name,
                                                                        pattern, cn, uri));
    }

    void setupBindings() {
        // The optional slash lets this row take the root both as an empty path and as "/".
        out<typename Model::Modules>(QStringLiteral("/?"), QStringLiteral("modules/modules"), QLatin1String(""));
        setupSessionUris();
        setupPathmarkUris();
        setupFlowUris();
        setupMonitoringUris();
        setupThresholdUris();
        setupSubscriptionUris();
        setupClientUris();
    }

    void setupSessionUris() {
        // The brackets are literal characters of the path, so they are escaped in the pattern,
        // while the inner parentheses capture the number. In the common name $1 is that first
        // capture. In the URI template $3.1 is the first key of the third segment, because
        // session-element stands third in the common name. The path
        // /skarn-sessions/sessions/session-element:[42] thus gives session-element["42"], and 42
        // goes back into the URI.
        const QString p = QStringLiteral("/skarn-sessions/sessions/session-element:\\[(\\d+)\\]");
        const QString c = QStringLiteral("session-service/sessions/session-element[\"$1\"]");
        const QString u = QStringLiteral("/skarn-sessions/sessions/session-element:[$3.1]");
        out<typename Model::Sessions>(QStringLiteral("/skarn-sessions/sessions"),
                                      QStringLiteral("session-service/sessions"),
                                      QStringLiteral("/skarn-sessions/sessions"));
        out<typename Model::SessionElement>(p, c, u);
        // One suffix is appended to all three strings. It comes after the keyed segment and
        // captures nothing, so the numbers $1 and $3.1 stay valid.
        const QString attrs = QStringLiteral("/session-attributes"), flows = QStringLiteral("/flows");
        out<typename Model::SessionAttributes>(p + attrs, c + attrs, u + attrs);
        out<typename Model::SessionFlows>(p + flows, c + flows, u + flows);
    }

    void setupPathmarkUris() {
        const QString p = QStringLiteral("/pathmark-endpoint/pathmark/session:\\[(\\d+)\\]");
        const QString c = QStringLiteral("pathmark/session[\"$1\"]");
        // Here the key sits in the second segment of the common name, hence $2.1 and not $3.1 as
        // for sessions. Adding or removing a segment in front of it means renumbering this
        // template.
        const QString u = QStringLiteral("/pathmark-endpoint/pathmark/session:[$2.1]");
        out<typename Model::Pathmark>(QStringLiteral("/pathmark-endpoint/pathmark"), QStringLiteral("pathmark"),
                                      QStringLiteral("/pathmark-endpoint/pathmark"));
        out<typename Model::PathmarkSession>(p, c, u);
        out<typename Model::PzConfig>(p + "/pz-config", c + "/pz-config", u + "/pz-config");
        // Two keys meet in this row. For session:[7]/pz-report:[2] the captures are $1 = 7 and $2
        // = 2, giving pathmark/session["7"]/pz-report["2"]. On the way back $2.1 yields 7 and $3.1
        // yields 2, since pz-report is the third segment.
        out<typename Model::PzReport>(p + "/pz-report:\\[(\\d+)\\]", c + "/pz-report[\"$2\"]", u + "/pz-report:[$3.1]");
        out<typename Model::PzStatus>(p + "/pz-status", c + "/pz-status", u + "/pz-status");
        const QString create = QStringLiteral("/pathmark-endpoint/rpc/create-pathmark-session");
        const QString remove = QStringLiteral("/pathmark-endpoint/rpc/delete-pathmark-session");
        // The same string serves as pattern and as URI template. That works because it has no
        // regular expression operators, captures or placeholders; a path with brackets would need
        // two spellings.
        inOut<typename Model::CreatePathmarkSessionInput, typename Model::CreatePathmarkSessionOutput>(
            create, QStringLiteral("pathmark/session/create"), create);
        in<typename Model::DeletePathmarkSessionInput>(remove, QStringLiteral("pathmark/session/delete"), remove);
    }

    void setupFlowUris() {
        out<typename Model::Flows>(QStringLiteral("/skarn-flows/flows"), QStringLiteral("session/flows"),
                                   QStringLiteral("/skarn-flows/flows"));
        // The pattern has to yield exactly five captures, in the order of the keys below. One more
        // capturing group inside an address pattern would shift every later number.
        const QString& tuple = rest::flowTuplePattern();
        const QString tc = QStringLiteral("session/flows/flow-element[\"$1\",\"$2\",\"$3\",\"$4\",\"$5\"]");
        const QString tu = QStringLiteral("/skarn-flows/flows/flow-element:[$3.1]:[$3.2]:[$3.3]:[$3.4]:[$3.5]");
        const QString attrs = QStringLiteral("/flow-attributes");
        out<typename Model::FlowElement>(tuple, tc, tu);
        out<typename Model::FlowAttributes>(tuple + attrs, tc + attrs, tu + attrs);
        // The same two classes are also reachable by a single number. The common names differ in
        // their keys, five for the tuple and one here, so each form has its own URI template.
        const QString p = QStringLiteral("/skarn-flows/flows/flow-element:\\[(\\d+)\\]");
        const QString c = QStringLiteral("session/flows/flow-element[\"$1\"]");
        const QString u = QStringLiteral("/skarn-flows/flows/flow-element:[$3.1]");
        out<typename Model::FlowElement>(p, c, u);
        out<typename Model::FlowAttributes>(p + attrs, c + attrs, u + attrs);
    }

    void setupMonitoringUris() {
        out<typename Model::Monitors>(QStringLiteral("/skarn-performance-monitoring/monitors"),
                                      QStringLiteral("monitor-service/monitors"),
                                      QStringLiteral("/skarn-performance-monitoring/monitors"));
        const QString p = QStringLiteral("/skarn-performance-monitoring/monitors/mon-element:\\[(\\d+)\\]");
        const QString c = QStringLiteral("monitor-service/monitors/mon-element[\"$1\"]");
        const QString u = QStringLiteral("/skarn-performance-monitoring/monitors/mon-element:[$3.1]");
        out<typename Model::MonElement>(p, c, u);
        out<typename Model::MonitorDescriptor>(p + "/monitor-descriptor", c + "/monitor-descriptor",
                                               u + "/monitor-descriptor");
        out<typename Model::Reports>(p + "/reports", c + "/reports", u + "/reports");
        // The report number is the second capture but the fifth segment: monitor-service,
        // monitors, mon-element, reports, report-element. Hence $2 in the common name and $5.1 in
        // the URI, while the monitor's own key remains $3.1.
        out<typename Model::ReportElement>(p + "/reports/report-element:\\[(\\d+)\\]",
                                           c + "/reports/report-element[\"$2\"]", u + "/reports/report-element:[$5.1]");
        const QString create = QStringLiteral("/skarn-performance-monitoring/rpc/create-monitor");
        const QString remove = QStringLiteral("/skarn-performance-monitoring/rpc/delete-monitor");
        inOut<typename Model::CreateMonitorInput, typename Model::CreateMonitorOutput>(
            create, QStringLiteral("monitor-service/monitors/create"), create);
        in<typename Model::DeleteMonitorInput>(remove, QStringLiteral("monitor-service/monitors/delete"), remove);
    }

    void setupThresholdUris() {
        out<typename Model::ThresholdConditions>(QStringLiteral("/skarn-thresholds/threshold-conditions"),
                                                 QStringLiteral("threshold-service/threshold-conditions"),
                                                 QStringLiteral("/skarn-thresholds/threshold-conditions"));
        out<typename Model::ThresholdCondition>(
            QStringLiteral("/skarn-thresholds/threshold-conditions/threshold-condition:\\[(\\d+)\\]"),
            QStringLiteral("threshold-service/threshold-conditions/threshold-condition[\"$1\"]"),
            QStringLiteral("/skarn-thresholds/threshold-conditions/threshold-condition:[$3.1]"));
        const QString create = QStringLiteral("/skarn-thresholds/rpc/create-threshold");
        const QString remove = QStringLiteral("/skarn-thresholds/rpc/delete-threshold");
        // The rpc common names run through the singular threshold-condition, whereas the list
        // above is threshold-conditions.
        inOut<typename Model::CreateThresholdInput, typename Model::CreateThresholdOutput>(
            create, QStringLiteral("threshold-service/threshold-condition/create"), create);
        in<typename Model::DeleteThresholdInput>(remove, QStringLiteral("threshold-service/threshold-condition/delete"),
                                                 remove);
    }

    void setupSubscriptionUris() {
        const QString sub = QStringLiteral("/skarn-notifications/rpc/subscribe");
        const QString unsub = QStringLiteral("/skarn-notifications/rpc/unsubscribe");
        // Both calls only take input; the resulting state is read through the two output rows
        // below.
        in<typename Model::SubscribeInput>(sub, QStringLiteral("notifications/subscribe"), sub);
        in<typename Model::UnsubscribeInput>(unsub, QStringLiteral("notifications/unsubscribe"), unsub);
        out<typename Model::Streams>(QStringLiteral("/skarn-notifications/streams"),
                                     QStringLiteral("notifications/streams"),
                                     QStringLiteral("/skarn-notifications/streams"));
        out<typename Model::Subscriptions>(QStringLiteral("/skarn-notifications/subscriptions"),
                                           QStringLiteral("notifications/subscriptions"),
                                           QStringLiteral("/skarn-notifications/subscriptions"));
    }

    void setupClientUris() {
        out<typename Model::Clients>(QStringLiteral("/qmx-clients/clients"), QStringLiteral("clients/clients"),
                                     QStringLiteral("/qmx-clients/clients"));
    }

    // Owns the rows added above and cannot be copied, which makes the binder itself non-copyable.
    UriHandlerFactory _factory;
};

}  // namespace qmx

// Compiles only when the generated accessors carry the names the model fixes:
// plain "s" on lists, "Links" on link lists, "Link" on single links, "isXSet".
#include "TestModel.h"

#include <gtest/gtest.h>

namespace {

[[maybe_unused]] void accessorNames(ytest::Sample& s, const ytest::PropertiesGrouping::Properties& props) {
    qmx::YangLink link;
    QString label;
    quint64 id = 0;
    (void)props.getPropertys();
    (void)s.getFlowElementLinks();
    s.setFlowElementLinks({});
    (void)s.getFlowAttributesLink(link);
    (void)s.isFlowAttributesLinkSet();
    s.setFlowAttributesLink(link);
    (void)s.getStreams();
    s.setStreams({});
    (void)s.getLabel(label);
    (void)s.isObservedIdSet();
    (void)s.getObservedId(id);
    ytest::PropertiesGrouping& g = s.getPropertiesGrouping();
    (void)g.getProperties();
    const ytest::Sample& cs = s;
    (void)cs.getPropertiesGrouping();
    ytest::Shape::ShapeEnum sel;
    ytest::Shape::Cases cases;
    s.getShape().getShape(sel, cases);
    bool refused = s.setPercent(1);
    (void)refused;
    QString text;
    (void)ytest::toStringColor(ytest::RED, text);
    ytest::Color color;
    (void)ytest::fromStringColor(text, color);
    (void)ytest::Shape::toStringShapeEnum(sel, text);
    (void)ytest::RpcReset::namespaceUri;
    (void)ytest::RpcReset::Input::name;
    (void)ytest::RpcReset::Output::namespaceUri;
}

}  // namespace

// Node constants of the generated classes: module names and namespaces are
// those of the library's module constants, nested classes take their
// enclosing class's namespace, RPC classes the module's plus the rpc's name.
#include "TestModel.h"

#include "qmx/Constants.h"
#include "qmx/model/gen/inet.h"
#include "qmx/model/gen/qmxbase.h"
#include "qmx/model/gen/skb.h"
#include "qmx/model/gen/yang.h"

#include <gtest/gtest.h>

namespace {

// Compares the generated constants with the library's, first module by module through a table and
// then for chosen nested classes. Both sides of a table row are bound by reference, so the row
// holds no text of its own. The second test follows the namespace inwards, from module to RPC to
// the RPC's input.
TEST(NodeConstants, ModuleConstantsEqualTheLibrarys) {
    struct Case {
        const QString& genName;
        const QString& genUri;
        const QString& genRevision;
        const QString& genDescription;
        const QString& name;
        const QString& uri;
        const QString& revision;
        const QString& description;
    } cases[] = {
        {inet::moduleName, inet::namespaceUri, inet::revision, inet::description, qmx::inet::moduleName,
         qmx::inet::namespaceUri, qmx::inet::revision, qmx::inet::description},
        {yang::moduleName, yang::namespaceUri, yang::revision, yang::description, qmx::yang::moduleName,
         qmx::yang::namespaceUri, qmx::yang::revision, qmx::yang::description},
        {skb::moduleName, skb::namespaceUri, skb::revision, skb::description, qmx::skb::moduleName,
         qmx::skb::namespaceUri, qmx::skb::revision, qmx::skb::description},
        {qmxbase::moduleName, qmxbase::namespaceUri, qmxbase::revision, qmxbase::description,
         qmx::qmxbase::moduleName, qmx::qmxbase::namespaceUri, qmx::qmxbase::revision, qmx::qmxbase::description},
    };
    for (const Case& c : cases) {
        // The comparisons in the loop share their source lines, so the trace is what tells which
        // module failed.
        SCOPED_TRACE(c.name.toStdString());
        EXPECT_EQ(c.genName, c.name);
        EXPECT_EQ(c.genUri, c.uri);
        EXPECT_EQ(c.genRevision, c.revision);
        EXPECT_EQ(c.genDescription, c.description);
    }
}

TEST(NodeConstants, ClassesCarryTheirModuleAndNamespace) {
    // name is the node's hyphenated schema name, not the C++ class name: FlowDescriptorGrouping
    // below answers flow-descriptor-grouping.
    EXPECT_EQ(skb::PropertiesGrouping::Properties::Property::name, "property");
    EXPECT_EQ(skb::PropertiesGrouping::Properties::Property::moduleName, qmx::skb::moduleName);
    EXPECT_EQ(skb::PropertiesGrouping::Properties::Property::namespaceUri, qmx::skb::namespaceUri);
    EXPECT_EQ(skb::FlowDescriptorGrouping::name, "flow-descriptor-grouping");
    EXPECT_EQ(qmxbase::NotificationBaseGrouping::namespaceUri, qmx::qmxbase::namespaceUri);
    // A literal here, since a comparison with the library's constant would also pass if both sides
    // held the same wrong text.
    EXPECT_EQ(qmxbase::NotificationBaseGrouping::moduleName, "qmx-base");

    // Inside an RPC every class takes the RPC's namespace.
    EXPECT_EQ(ytest::RpcReset::namespaceUri, ytest::namespaceUri + ":reset");
    // Input takes the RPC's namespace, with the :reset ending, not the bare module namespace.
    EXPECT_EQ(ytest::RpcReset::Input::namespaceUri, ytest::RpcReset::namespaceUri);
    EXPECT_EQ(ytest::RpcReset::Output::name, "output");
    // The module name gets no such ending; it stays that of the enclosing module.
    EXPECT_EQ(ytest::RpcReset::Output::moduleName, ytest::moduleName);
}

}  // namespace

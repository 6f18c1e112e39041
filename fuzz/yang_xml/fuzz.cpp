// Input: one byte picking a generated class, then an XML document read into it
// under the class's own root name. What reads is written (it must be) and read once more.
#include "GrenfaFuzz.h"
#include "qmx/Logger.h"
#include "qmx/model/YangXml.h"
#include "qmx/model/gen/pm.h"
#include "qmx/model/gen/qmxbase.h"
#include "qmx/model/gen/qmxc.h"
#include "qmx/model/gen/skb.h"
#include "qmx/model/gen/sks.h"
#include "qmx/model/gen/sktq.h"
#include "qmx/model/gen/sub.h"
#include "qmx/model/gen/testmodel.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace {
struct Entry {
    QString ns;
    QString name;
    std::function<qmx::YangBase*()> make;
};

template <class T>
Entry entry(const QString& ns) {
    return {ns, T::name, [] { return new T; }};
}

// Every class a REST request can carry belongs here as its module lands. Built on
// first use: the class names are statics of another translation unit.
const std::vector<Entry>& classes() {
    static const std::vector<Entry> all = {
        entry<ytest::Sample>(ytest::namespaceUri),
        entry<ytest::PropertiesGrouping::Properties>(ytest::namespaceUri),
        entry<ytest::PropertiesGrouping::Properties::Property>(ytest::namespaceUri),
        entry<ytest::RpcReset::Input>(ytest::RpcReset::namespaceUri),
        entry<ytest::Bulk>(ytest::namespaceUri),
        entry<qmx::YangLink>(ytest::namespaceUri),
        entry<skb::FlowDescriptorGrouping>(skb::namespaceUri),
        entry<skb::PropertiesGrouping>(skb::namespaceUri),
        entry<qmxbase::NotificationBaseGrouping>(qmxbase::namespaceUri),
        // RPC bodies all have the root "input": only their namespaces set them apart.
        entry<pm::RpcCreateMonitor::Input>(pm::RpcCreateMonitor::namespaceUri),
        entry<sktq::RpcCreateThreshold::Input>(sktq::RpcCreateThreshold::namespaceUri),
        entry<sub::RpcSubscribe::Input>(sub::RpcSubscribe::namespaceUri),
        entry<qmxc::Clients>(qmxc::namespaceUri),
        entry<sks::Sessions>(sks::namespaceUri),
    };
    return all;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    grenfafuzz::silenceLoggers();
    if (size == 0) return 0;
    const Entry& c = classes()[data[0] % classes().size()];
    const QByteArray doc(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));
    std::unique_ptr<qmx::YangBase> object(c.make());
    if (!qmx::xml2yang(c.ns, c.name, doc, *object)) return 0;
    const QByteArray written = qmx::yang2xml(c.ns, c.name, *object);
    // No link hook is installed, so what was read is text XML carries: it writes.
    if (written.isEmpty()) __builtin_trap();
    std::unique_ptr<qmx::YangBase> again(c.make());
    qmx::xml2yang(c.ns, c.name, written, *again);
    return 0;
}

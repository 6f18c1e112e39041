// Input: one byte picking a generated class, then an XML document read into it
// under the class's own root name. What reads is written and read once more.
#include "qmx/Logger.h"
#include "qmx/model/YangXml.h"
#include "qmx/model/gen/testmodel.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace {
void silent(qmx::Logger&) {}

template <class T>
std::pair<QString, std::function<qmx::YangBase*()>> entry() {
    return {T::name, [] { return new T; }};
}

// Every class a REST request can carry belongs here as its module lands. Built on
// first use: the class names are statics of another translation unit.
const std::vector<std::pair<QString, std::function<qmx::YangBase*()>>>& classes() {
    static const std::vector<std::pair<QString, std::function<qmx::YangBase*()>>> all = {
        entry<ytest::Sample>(),
        entry<ytest::PropertiesGrouping::Properties>(),
        entry<ytest::PropertiesGrouping::Properties::Property>(),
        entry<ytest::RpcReset::Input>(),
        entry<ytest::Bulk>(),
        entry<qmx::YangLink>(),
    };
    return all;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool init = [] {
        qmx::LoggerRepository::setConfigurator(silent);
        return true;
    }();
    (void)init;
    if (size == 0) return 0;
    static const QString ns = ytest::namespaceUri;
    const auto& c = classes()[data[0] % classes().size()];
    const QByteArray doc(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));
    std::unique_ptr<qmx::YangBase> object(c.second());
    if (!qmx::xml2yang(ns, c.first, doc, *object)) return 0;
    const QByteArray written = qmx::yang2xml(ns, c.first, *object);
    std::unique_ptr<qmx::YangBase> again(c.second());
    qmx::xml2yang(ns, c.first, written, *again);
    return 0;
}

// Input: one byte picking a generated class, then its binary form. Whatever
// reads must write back and read again to an equal object.
#include "GrenfaFuzz.h"
#include "qmx/Logger.h"
#include "qmx/model/YangStream.h"
#include "qmx/model/YangTxt.h"
#include "qmx/model/gen/qmxbase.h"
#include "qmx/model/gen/qmxc.h"
#include "qmx/model/gen/qmxm.h"
#include "qmx/model/gen/skf.h"
#include "qmx/model/gen/sks.h"
#include "qmx/model/gen/skb.h"
#include "qmx/model/gen/testmodel.h"

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>

namespace {
// Every class a REST answer can carry belongs here as its module lands.
const std::function<qmx::YangBase*()> kClasses[] = {
    [] { return new ytest::Sample; },
    [] { return new ytest::PropertiesGrouping; },
    [] { return new ytest::PropertiesGrouping::Properties; },
    [] { return new ytest::PropertiesGrouping::Properties::Property; },
    [] { return new ytest::Shape; },
    [] { return new ytest::RpcReset::Input; },
    [] { return new ytest::RpcReset::Output; },
    [] { return new ytest::Bulk; },
    [] { return new skb::FlowDescriptorGrouping; },
    [] { return new skb::PropertiesGrouping; },
    [] { return new qmxbase::NotificationBaseGrouping; },
    [] { return new qmxbase::FlowIdGrouping; },
    [] { return new qmxm::Modules; },
    [] { return new sks::Sessions; },
    [] { return new sks::Sessions::SessionElement; },
    [] { return new sks::SessionDescriptorGrouping::SessionAttributes; },
    [] { return new sks::SessionDescriptorGrouping::Flows; },
    [] { return new skf::Flows; },
    [] { return new skf::FlowListGrouping::FlowElement; },
    [] { return new skf::FlowListGrouping::FlowElement::FlowAttributes; },
    [] { return new qmxc::Clients; },
};
}  // namespace

// Reads an object, writes it, reads that into a second object and compares the two. A refused
// input ends the run quietly; once the first read succeeds, any failure or difference later is an
// abort.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    grenfafuzz::silenceLoggers();
    if (size == 0) return 0;
    // The table has 21 entries, so a first byte of 23 picks index 2,
    // PropertiesGrouping::Properties. Inserting or reordering entries changes which class a stored
    // input reaches.
    const auto& make = kClasses[data[0] % (sizeof(kClasses) / sizeof(kClasses[0]))];
    // An input of one byte gives an empty body, which is still offered to the reader.
    const QByteArray bytes(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));
    std::unique_ptr<qmx::YangBase> object(make());
    QDataStream in(bytes);
    // Bytes left over after the object are accepted here, unlike in the second read.
    if (!qmx::stream2yang(in, *object)) return 0;

    QByteArray encoded;
    {
        // The inner scope ends the writer before encoded is read back.
        QDataStream out(&encoded, QIODevice::WriteOnly);
        qmx::yang2stream(*object, out);
    }
    // A new object from the same factory, so no value from the first read can hide a field lost in
    // writing.
    std::unique_ptr<qmx::YangBase> again(make());
    QDataStream back(encoded);
    // The second read must succeed, use up every written byte and give an equal object; leftover
    // bytes would mean writer and reader disagree on the layout.
    if (!qmx::stream2yang(back, *again) || !back.atEnd() || !(*again == *object)) std::abort();
    QString text;
    // The text form is produced but not compared, so this only exercises the printing. txt is
    // declared after text and so destroyed first, while the string it flushes into still exists.
    QTextStream txt(&text);
    txt << *object;
    return 0;
}

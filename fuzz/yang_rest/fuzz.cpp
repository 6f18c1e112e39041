// Input: one byte picking a REST-bound class, then its body: the binary form
// for an answer class, an XML document for an RPC input. What reads is written
// and read back to an equal object.
#include "GrenfaFuzz.h"
#include "qmx/Logger.h"
#include "qmx/model/YangStream.h"
#include "qmx/model/YangXml.h"
#include "qmx/model/gen/RestModel.h"

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <type_traits>
#include <vector>

namespace {
typedef std::function<void(const QByteArray&)> Run;

template <class T>
void answer(const QByteArray& bytes) {
    T object;
    QDataStream in(bytes);
    if (!qmx::stream2yang(in, object)) return;
    QByteArray encoded;
    {
        QDataStream out(&encoded, QIODevice::WriteOnly);
        qmx::yang2stream(object, out);
    }
    T again;
    QDataStream back(encoded);
    if (!qmx::stream2yang(back, again) || !back.atEnd() || !(again == object)) std::abort();
    qmx::yang2xml(T::namespaceUri, T::name, object);
}

template <class T>
void request(const QByteArray& doc) {
    T object;
    if (!qmx::xml2yang(T::namespaceUri, T::name, doc, object)) return;
    T again;
    QByteArray encoded;
    {
        QDataStream out(&encoded, QIODevice::WriteOnly);
        qmx::yang2stream(object, out);
    }
    QDataStream back(encoded);
    if (!qmx::stream2yang(back, again) || !(again == object)) std::abort();
}

// Every bound class of the landed modules: RPC inputs (named "input") come as XML.
const std::vector<Run>& runs() {
    static const std::vector<Run> all = [] {
        std::vector<Run> out;
        qmx::model::forEachBoundRole([&](const char*, auto* tag) {
            using T = std::remove_pointer_t<decltype(tag)>;
            if (T::name == QLatin1String("input"))
                out.push_back(request<T>);
            else
                out.push_back(answer<T>);
        });
        return out;
    }();
    return all;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    grenfafuzz::silenceLoggers();
    if (size == 0 || runs().empty()) return 0;
    const QByteArray body(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));
    runs()[data[0] % runs().size()](body);
    return 0;
}

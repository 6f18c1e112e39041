// Input: a stored configuration blob, compressed as the storage holds it (the
// first byte picks whether it is taken as compressed or as decoded data).
#include "qmx/DynConf.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    QByteArray bytes(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));
    if (data[0] & 1) {
        bytes = qmx::DynConf::uncompressBlob(bytes);
        if (bytes.isEmpty()) return 0;
    }
    const qmx::IniFile first = qmx::DynConf::decodeBlob(bytes);
    const qmx::IniFile second = qmx::DynConf::decodeBlob(qmx::DynConf::uncompressBlob(qmx::DynConf::encodeBlob(first)));
    if (first.size() != second.size()) std::abort();
    for (auto s = first.constBegin(); s != first.constEnd(); ++s) {
        const auto found = second.find(s.key());
        if (found == second.constEnd() || found.value() != s.value()) std::abort();
    }
    return 0;
}

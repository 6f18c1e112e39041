// Input: INI text. A read map is written and read again and must not change.
#include "qmx/service/Ini.h"

#include <QBuffer>

#include <cstdint>
#include <cstdlib>

// Reads the input into a map, writes that map to a second buffer, reads it back and compares both.
// Text that readIni rejects ends the input quietly, but an exception from the second read is not
// caught, so written text that cannot be read counts as a failure.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QBuffer in;
    in.setData(reinterpret_cast<const char*>(data), static_cast<int>(size));
    in.open(QIODevice::ReadOnly);
    qmx::IniFile first;
    try {
        first = qmx::readIni(in);
    } catch (const qmx::ConfigException&) {
        return 0;
    }
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    qmx::writeIni(first, out);
    out.close();
    // Reopening puts the position back at the start.
    out.open(QIODevice::ReadOnly);
    const qmx::IniFile second = qmx::readIni(out);
    // Equal sizes plus finding every first section below rule out extra ones.
    if (second.size() != first.size()) std::abort();
    for (auto s = first.constBegin(); s != first.constEnd(); ++s) {
        const auto found = second.find(s.key());
        if (found == second.constEnd() || found.key().getOrigCase() != s.key().getOrigCase()) std::abort();
        const qmx::IniSection& b = found.value();
        if (b.size() != s.value().size()) std::abort();
        for (auto k = s.value().constBegin(); k != s.value().constEnd(); ++k) {
            const auto kb = b.find(k.key());
            if (kb == b.constEnd() || kb.key().getOrigCase() != k.key().getOrigCase() || kb.value() != k.value())
                std::abort();
        }
    }
    return 0;
}

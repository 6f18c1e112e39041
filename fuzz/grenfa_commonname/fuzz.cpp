// Input: a common name as UTF-8. What parses must format to a text that parses
// to the same name.
#include "qmx/service/CommonName.h"

#include "qmx/Logger.h"

#include <cstdint>
#include <cstdlib>

namespace {
// Parse errors are expected: keep the error logger silent.
void silent(qmx::Logger&) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        qmx::LoggerRepository::setConfigurator(silent);
        return true;
    }();
    (void)once;
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<int>(size));
    qmx::CommonName name;
    if (!name.parse(text)) return 0;
    qmx::CommonName again;
    if (!again.parse(QString(name)) || !(again == name)) std::abort();
    if (!name.matches(again, qmx::CommonName::SameStructure)) std::abort();
    return 0;
}

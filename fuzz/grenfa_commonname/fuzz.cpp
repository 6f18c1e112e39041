// Input: a common name as UTF-8. What parses must format to a text that parses
// to the same name.
#include "qmx/service/CommonName.h"

#include "GrenfaFuzz.h"
#include "qmx/Logger.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    grenfafuzz::silenceLoggers();
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<int>(size));
    qmx::CommonName name;
    if (!name.parse(text)) return 0;
    qmx::CommonName again;
    if (!again.parse(QString(name)) || !(again == name)) std::abort();
    if (!name.matches(again, qmx::CommonName::SameStructure)) std::abort();
    return 0;
}

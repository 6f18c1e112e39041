// The first byte picks the record type and the empty-string flag; the rest is
// the payload. Whatever the decode does, the free visitor runs on the record.
// A record that decodes must encode to bytes that decode and encode the same.
#include "qmx/CppXdr.h"
#include "qmx/Logger.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

class Silent : public qmx::LogBackendFactory {
public:
    qmx::LoggerBackend* createBackend(qmx::LogInfo::Type) override { return nullptr; }
};

void silence(qmx::Logger& logger) {
    static Silent factory;
    logger.configure("stdout", factory);
}

template <typename T>
void check(const QByteArray& payload, bool emptyStrings) {
    auto* record = static_cast<T*>(std::calloc(1, sizeof(T)));
    if (!record) return;
    bool decoded = false;
    try {
        qmx::CppXdrReader reader(payload, emptyStrings);
        reader.handle(nullptr, *record);
        decoded = true;
    } catch (const qmx::CppXdr::CppXdrError&) {
    }
    if (decoded) {
        try {
            qmx::CppXdrWriter writer;
            writer.handle(nullptr, *record);
            qmx::CppXdrSizer sizer;
            sizer.handle(nullptr, *record);
            if (sizer.getSize() != static_cast<uint32_t>(writer.getOutput().size())) std::abort();
            qmx::CppXdrToString dump;
            dump.handle(nullptr, *record);

            auto* again = static_cast<T*>(std::calloc(1, sizeof(T)));
            if (again) {
                qmx::CppXdrReader reader(writer.getOutput(), false);
                reader.handle(nullptr, *again);
                qmx::CppXdrWriter second;
                second.handle(nullptr, *again);
                if (second.getOutput() != writer.getOutput()) std::abort();
                qmx::CppXdrDtor dtor;
                dtor.handle(nullptr, *again);
                std::free(again);
            }
        } catch (const qmx::CppXdr::CppXdrError&) {
            // A decoded record is always encodable again.
            std::abort();
        }
    }
    qmx::CppXdrDtor dtor;
    dtor.handle(nullptr, *record);
    std::free(record);
}

using Checker = void (*)(const QByteArray&, bool);
#define QMX_FUZZ_CHECKER(T) &check<T>,
const Checker kCheckers[] = {QMX_XDR_RECORDS(QMX_FUZZ_CHECKER)};
const size_t kCount = sizeof kCheckers / sizeof kCheckers[0];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qmx::LoggerRepository::setConfigurator(silence);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const QByteArray payload(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));
    kCheckers[(data[0] & 0x7F) % kCount](payload, (data[0] & 0x80) != 0);
    return 0;
}

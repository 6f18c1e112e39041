// The answer values of a client stub operation, decoded and freed: 0 or -1,
// nothing leaked (the sanitizers watch).
#include "qmx/QmxClient.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const quint16 fid = static_cast<quint16>((data[0] << 8) | data[1]);
    const QByteArray rest(reinterpret_cast<const char*>(data + 2), int(size - 2));
    const int r = qmx::decodeStubAnswer(fid, rest);
    if (r != 0 && r != -1) std::abort();
    return 0;
}

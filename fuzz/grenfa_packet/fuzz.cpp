// Input: packet bytes, decoded with a layout of every field kind whose string
// widths come from the packet itself; the sizer counts what the decoder consumed.
#include "qmx/service/PacketCodec.h"

#include <cstdint>
#include <cstdlib>

namespace {

struct Record {
    uchar a = 0;
    quint16 b = 0;
    quint32 c = 0, d = 0;
    quint64 e = 0, f = 0, g = 0;
    uchar width = 0;
    QString fixed;
    QByteArray raw;
};

void layout(qmx::PacketStream& s, Record& r) {
    s.handleUInt8(r.a);
    s.handleUInt16(r.b);
    s.handleUInt24(r.c);
    s.handleUInt32(r.d);
    s.handleUInt40(r.e);
    s.handleUInt48(r.f);
    s.handleUInt64(r.g);
    s.handleUInt8(r.width);
    s.handleNullString(r.width % 16, r.fixed);
    s.jumpBytes(1);
    s.handleByteArray(r.a % 32, r.raw);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray packet(reinterpret_cast<const char*>(data), static_cast<int>(size));
    qmx::PacketDecoder dec(packet);
    Record r;
    try {
        layout(dec, r);
    } catch (const qmx::PacketError&) {
        return 0;
    }
    qmx::PacketSizer sizer;
    Record copy = r;
    layout(sizer, copy);
    if (sizer.getSize() != dec.getPos()) std::abort();
    return 0;
}

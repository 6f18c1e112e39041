// One received body read as an RPC message; a valid one must be self-consistent.
#include "GrenfaFuzz.h"
#include "qmx/Logger.h"
#include "qmx/RpcMsg.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

// Reads the input with fromBody and checks the result against offsets worked out again from the
// raw bytes: version, type, payload position and payload content. A message that is not valid must
// offer no payload. A valid one is also turned into an answer, whose header is compared with the
// query's.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        grenfafuzz::silenceLoggers();
        qmx::LoggerRepository::configure("error", "off");
        return true;
    }();
    (void)once;
    std::unique_ptr<qmx::RpcMsg> msg(qmx::RpcMsg::fromBody(data, static_cast<uint32_t>(size)));
    if (!msg->isValid()) {
        if (msg->getPayload()) std::abort();
        return 0;
    }
    // Sixteen fixed bytes plus the count in byte 13: a count of 8 puts the payload at offset 24.
    const uint32_t headerLength = 16 + data[13];
    if (headerLength > size || msg->getVersion() != 2 || msg->getMsgType() < 1 || msg->getMsgType() > 3) std::abort();
    uint32_t n = msg->getLength();
    // For a reply, four more bytes are skipped when bytes 5 and 6, high byte first, give 0xFFFF or
    // at least 4.
    const bool answer = msg->isReply() && (size - headerLength >= 4) &&
                        (((data[5] << 8) | data[6]) == 0xFFFF || ((data[5] << 8) | data[6]) >= 4);
    const uint8_t* start = data + headerLength + (answer ? 4 : 0);
    if (start + n > data + size) std::abort();
    if (n && std::memcmp(msg->getPayload(), start, n) != 0) std::abort();
    // The answer's header written back keeps what the query carried.
    const QByteArray again = msg->createAnswer(int(n)).write();
    // Bytes 0, 5, 6 and 13 to 15 may differ from the query.
    if (again.size() != 16 || std::memcmp(again.constData() + 1, data + 1, 4) != 0 ||
        std::memcmp(again.constData() + 7, data + 7, 6) != 0)
        std::abort();
    return 0;
}

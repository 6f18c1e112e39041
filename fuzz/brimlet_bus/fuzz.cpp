// Feeds bytes to what the stream worker does with the bus's replies and notices.
// Input: records separated by a zero byte; each record's first byte picks the
// reader, the rest is the text. Notices run against one stream's state, in order.
#include "BusProtocol.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace bus = QzcCommunication::bus;

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::string agentProcessId;
    bool available = false;
    size_t start = 0;
    while (start < input.size()) {
        size_t end = input.find('\0', start);
        if (end == std::string::npos) end = input.size();
        const std::string record = input.substr(start, end - start);
        start = end + 1;
        if (record.empty()) continue;
        const std::string text = record.substr(1);

        switch (static_cast<unsigned char>(record[0]) % 5) {
        case 0: {
            const bus::ChannelStatusReply r = bus::ParseChannelStatusReply(text);
            Check(r.processId.empty() || bus::IsValidProcessId(r.processId));
            Check(r.usable || (!r.active && r.processId.empty()));
            break;
        }
        case 1: {
            const std::string address = bus::ParseQueueAddressReply(text);
            Check(address.empty() || bus::IsLoopbackEndpoint(address));
            break;
        }
        case 2:
            (void)bus::ParseQueueStatusReply(text);
            break;
        case 3: {
            const std::string before = agentProcessId;
            const bus::NoticeEffect e = bus::ApplyNotice(text, "QzcQ PUSH", agentProcessId);
            Check(agentProcessId.empty() || bus::IsValidProcessId(agentProcessId));
            Check(!(e.channelUpStep && (e.dropSocket || e.changesAvailability)));
            if (before != agentProcessId) Check(e.dropSocket && text == "process id" + agentProcessId);
            if (e.changesAvailability) available = e.availability;
            break;
        }
        case 4: {
            // Whatever the queue name, the request is one JSON object that gives it back.
            const auto parsed = nlohmann::json::parse(bus::MakeQueueAddressRequest(text, "PULL"), nullptr, false);
            // Names that are not UTF-8 make a request the JSON reader refuses; others round-trip.
            if (!parsed.is_discarded()) Check(parsed.at("name").get<std::string>() == text);
            break;
        }
        }
    }
    (void)available;
    return 0;
}

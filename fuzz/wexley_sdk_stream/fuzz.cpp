// The SDK's byte stream as the plug-in reads it: arbitrary bytes cut into
// receives of arbitrary sizes, the cutter's documents parsed into records, and
// each record printed again as a request would be.
#include <cstddef>
#include <cstdint>
#include <string>

#include "MessageCutter.h"
#include "SdkMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    size_t chunk = 1 + data[0] % 64;
    ++data;
    --size;
    wexley::MessageCutter cutter;
    for (size_t at = 0; at < size; at += chunk) {
        size_t n = std::min(chunk, size - at);
        for (const std::string& doc : cutter.push(reinterpret_cast<const char*>(data + at), n)) {
            wexley::CSDKMessage in;
            in.fromXml(doc.c_str());
            wexley::CSDKMessage out;
            out.setName(in.getName().empty() ? "Empty" : "Req");
            out.setCallID(std::to_string(in.getCallID()));
            out.setHeadsetPath(in.getHeadsetPath());
            out.setCallerName(in.textValue(wexley::CSDKMessage::CallerName));
            out.setSFID(in.getSFIDText());
            std::string text;
            out.toXml(text);
        }
    }
    // The whole input as one text, as a single receive would have given it.
    std::string whole(reinterpret_cast<const char*>(data), size);
    wexley::CSDKMessage m;
    m.fromXml(whole.c_str());
    return 0;
}

// Whole descriptions through the decoder (on a copy that must come back
// unchanged), the writer, and the media-description reader.
#include <glib.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "QuietSipLog.h"
#include "sdpmsg.h"
#include "sipmedia.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static sdpfuzz::Setup setup;
    static std::unique_ptr<SdpMsg> msg(new SdpMsg);
    static std::unique_ptr<SdpMsg> again(new SdpMsg);
    static std::unique_ptr<SipMediaSession> session(new SipMediaSession);
    if (size > 65536) return 0;
    std::vector<char> text(data, data + size);
    uint32_t n = SdpMsg_decode(msg.get(), text.data(), uint32_t(text.size()));
    if (size && memcmp(text.data(), data, size) != 0) abort();
    if (n > size) abort();
    if (n == 0) return 0;
    std::vector<char> out(70000);
    StrBuf sb;
    StrBuf_init(&sb, out.data(), uint32_t(out.size()));
    if (!SdpMsg_encode(msg.get(), &sb)) return 0;
    if (StrBuf_length(&sb) >= out.size()) abort();
    // What we wrote, when it reads again, writes the same: the writer's
    // layout is a fixed point. (It need not read again: an m= line accepted
    // with junk in place of its formats is written without any.)
    std::vector<char> first(out.begin(), out.begin() + StrBuf_length(&sb));
    if (SdpMsg_decode(again.get(), first.data(), uint32_t(first.size())) != 0) {
        std::vector<char> out2(70000);
        StrBuf sb2;
        StrBuf_init(&sb2, out2.data(), uint32_t(out2.size()));
        SdpMsg_encode(again.get(), &sb2);
        std::vector<char> second(out2.begin(), out2.begin() + StrBuf_length(&sb2));
        if (SdpMsg_decode(again.get(), second.data(), uint32_t(second.size())) == 0) abort();
        std::vector<char> out3(70000);
        StrBuf sb3;
        StrBuf_init(&sb3, out3.data(), uint32_t(out3.size()));
        SdpMsg_encode(again.get(), &sb3);
        if (StrBuf_length(&sb3) != second.size() || memcmp(out3.data(), second.data(), second.size()) != 0) abort();
    }
    SIPMEDIA_getMediaDescriptions(session.get(), msg.get());
    SipIceRemoteMedia ice;
    for (uint32_t i = 0; i < msg->mediaCount; ++i) SIPMEDIA_MD_getIceParams(&ice, nullptr, msg.get(), i);
    return 0;
}

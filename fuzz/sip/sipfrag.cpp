// A REFER NOTIFY with any body, Content-Type and Subscription-State: a
// reported status is a response code outside the ones that are never
// reported, and a final one always ends the subscription.
#include <cstdlib>
#include <memory>
#include <string>

#include "SipFuzz.h"
#include "sip/siputil.h"
#include "sipmsg/sipmsg.h"
#include "sipmsg/sippartialdecoder.h"

// The first input byte chooses the headers and the rest becomes the body, so the body is free
// while the message around it stays well formed. Bits 0-1 index kStates and bits 2-3 index kTypes:
// a first byte of 5 gives "terminated" with "message/sipfrag;version=2.0".
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static sipfuzz::Setup setup;
    if (size < 1) return 0;
    static const char* const kTypes[] = {"message/sipfrag", "message/sipfrag;version=2.0", "Message/SipFrag",
                                         "text/plain"};
    static const char* const kStates[] = {"active", "terminated", "pending;expires=10", "terminated;reason=timeout"};
    std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    // Content-Length is taken from the real body size, so a body holding NUL bytes or blank lines
    // is still framed whole.
    std::string text =
        std::string("NOTIFY sip:a@b SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\n") +
        "From: <sip:a@b>;tag=1\r\nTo: <sip:c@d>;tag=2\r\nCall-ID: x\r\nCSeq: 2 NOTIFY\r\nEvent: refer\r\n" +
        "Subscription-State: " + kStates[data[0] & 3] + "\r\nContent-Type: " + kTypes[(data[0] >> 2) & 3] +
        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::unique_ptr<SIPPartialDecoder> d(new SIPPartialDecoder);
    SIPPartialDecoder_init(d.get());
    uint32_t rest = 0;
    if (SIPPartialDecoder_process(d.get(), text.data(), uint32_t(text.size()), true, &rest) != SIP_PARTIAL_COMPLETE)
        return 0;
    std::unique_ptr<SipMsg> scratch(new SipMsg);
    SipReferProgress p = SIP_referNotifyProgress(&d->msg, scratch.get());
    if (p.status != 0 && (p.status < 100 || p.status > 699)) abort();
    for (int never : {413, 415, 421, 488, 606})
        if (p.status == never) abort();
    if (p.status >= 200 && !p.ended) abort();
    // Both odd entries of kStates are the "terminated" ones, so bit 0 alone tells them apart;
    // reordering that table breaks this check.
    if ((data[0] & 1) && !p.ended) abort();  // "terminated" always ends
    const int32_t ids[3] = {1, 2, 3};
    // The processing call must report the same end of subscription as the progress read above.
    if (SIP_processReferNotify(nullptr, 0, 0, &d->msg, ids, scratch.get()) != p.ended) abort();
    return 0;
}

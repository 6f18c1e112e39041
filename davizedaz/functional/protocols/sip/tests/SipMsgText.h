// Whole SIP messages from text for the SIP tests, through the codec's framer.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>

#include "sipmsg/sipmsg.h"
#include "sipmsg/sippartialdecoder.h"

namespace siptext {

// Header lines joined with CR LF; the body follows the empty line.
inline std::string join(std::initializer_list<const char*> lines, const std::string& body = "") {
    std::string s;
    for (const char* l : lines) s += std::string(l) + "\r\n";
    if (!body.empty()) s += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return s + "\r\n" + body;
}

// The decoded message, or null when the framer refuses the text.
inline std::unique_ptr<SipMsg> parse(const std::string& text) {
    std::unique_ptr<SIPPartialDecoder> d(new SIPPartialDecoder);
    SIPPartialDecoder_init(d.get());
    uint32_t rest = 0;
    if (SIPPartialDecoder_process(d.get(), text.data(), uint32_t(text.size()), false, &rest) != SIP_PARTIAL_COMPLETE)
        return nullptr;
    std::unique_ptr<SipMsg> m(new SipMsg);
    SipMsg_init(m.get(), true);
    SipMsg_copy(m.get(), &d->msg);
    return m;
}

}  // namespace siptext

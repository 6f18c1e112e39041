// Authenticate values in a 401 or 407 through the framer and the challenge
// handler, from every context state and request step: an answer is a header
// of the right kind that a request takes and that encodes; the password
// never shows in it.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "SipFuzz.h"
#include "sip/sipauth.h"
#include "sipmsg/sipmsg.h"
#include "sipmsg/sippartialdecoder.h"
#include "win32/Sspi.h"

namespace {

// Wraps the input's values in a 401 or 407 response, frames it and hands it to the challenge
// handler up to three times, with context and state primed from the first byte. Each answer header
// is added to a fresh REGISTER and encoded, and that text is searched for the password and for the
// field its scheme needs. The response and signing calls then run on the same context, and at the
// end no security handle may be open.
const char kPassword[] = "fuzz-secret-pw";

std::unique_ptr<SIPPartialDecoder> decode(const std::string& text) {
    std::unique_ptr<SIPPartialDecoder> d(new SIPPartialDecoder);
    SIPPartialDecoder_init(d.get());
    uint32_t rest = 0;
    // Anything short of one complete message gives null, and the caller then stops before it
    // touches the authentication code.
    if (SIPPartialDecoder_process(d.get(), text.data(), uint32_t(text.size()), false, &rest) != SIP_PARTIAL_COMPLETE)
        return nullptr;
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static sipfuzz::Setup setup;
    // The comma expression puts the call inside a static initializer, so it runs once per process
    // and before the first challenge.
    static const bool deterministic = (Sspi_setDeterministic(true), true);
    (void)deterministic;
    if (size < 2) return 0;
    // Bits 0 to 2 are the context state, bits 3 and 4 the step, and bit 5 below picks the proxy
    // form. 0x2A gives state 2, step 1 and proxy.
    const int gState = data[0] & 7, step = (data[0] >> 3) & 3;
    const bool proxy = data[0] & 0x20;
    const char* name = proxy ? "Proxy-Authenticate: " : "WWW-Authenticate: ";
    std::string text = std::string("SIP/2.0 ") + (proxy ? "407 Proxy" : "401 Unauthorized") +
                       "\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bK1\r\nFrom: <sip:u@example.com>;tag=1\r\n"
                       "To: <sip:u@example.com>\r\nCall-ID: c\r\nCSeq: 1 REGISTER\r\n";
    // Each input line after the first byte is one authenticate value.
    std::string values(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t pos = 0;
    // The test includes the end position, so a trailing newline adds an empty value: "a\n" makes
    // two headers, the second one blank.
    while (pos <= values.size()) {
        size_t end = values.find('\n', pos);
        if (end == std::string::npos) end = values.size();
        text += name + values.substr(pos, end - pos) + "\r\n";
        pos = end + 1;
    }
    text += "Content-Length: 0\r\n\r\n";
    // A challenge may carry the text itself; then the answer echoes it.
    const bool echoed = values.find(kPassword) != std::string::npos;
    auto d = decode(text);
    if (!d) return 0;

    std::unique_ptr<SipAuthContext> ctx(new SipAuthContext);
    std::unique_ptr<SipAuthState> state(new SipAuthState);
    SIPAUTH_init(ctx.get());
    SipAuthCredential creds[SIPAUTH_NUM_CREDENTIALS] = {};
    creds[0].inUse = 1;
    strcpy(creds[0].user, "u");
    strcpy(creds[0].password, kPassword);
    SIPAUTH_copyCredentials(ctx.get(), creds);
    SIPAUTH_setCredentials(ctx.get(), "u", "", kPassword, "");
    // Set after the credential calls, so that the handler meets the state chosen by the input
    // whatever those calls leave there.
    ctx->gState = gState;
    SIPAUTH_resetState(state.get());
    SIPAUTH_resetNonceCount(state.get());
    state->step = step;
    if (step) state->eMode = SIPAUTH_MODE_DIGEST;

    // The same challenge is repeated on the state the previous round left; the first round has an
    // empty body, later ones a short one.
    for (int round = 0; round < 3; ++round) {
        bool answered = SIPAUTH_handleChallenge(&d->msg, ctx.get(), state.get(), round ? "v=0\r\n" : "");
        if (ctx->gState < 0 || ctx->gState > 7) abort();
        if (!answered) {
            // A refused challenge must put the context back to idle from whichever state it
            // started in.
            if (ctx->gState != SIPAUTH_G_IDLE) abort();
            break;
        }
        int type = state->header.eType;
        if (type != SIPAUTH_TYPE_NONE && type != SIPHDR_AUTHORIZATION && type != SIPHDR_PROXY_AUTHORIZATION) abort();
        // The handler may accept a challenge without producing a header; there is nothing to
        // encode then, so the next round follows.
        if (type == SIPAUTH_TYPE_NONE) continue;
        if ((type == SIPHDR_PROXY_AUTHORIZATION) != proxy) abort();
        std::unique_ptr<SipMsg> req(new SipMsg);
        SipMsg_init(req.get(), true);
        SipMsg_setMethod(req.get(), SIPMETHOD_REGISTER);
        if (SIPAUTH_Msg_addAuth(req.get(), &state->header) != 1) abort();
        std::string out(40000, '\0');
        StrBuf sb;
        StrBuf_init(&sb, &out[0], uint32_t(out.size()));
        SipMsg_encodeHeader(req.get(), &sb, type);
        out.resize(sb.length);
        if (!echoed && out.find(kPassword) != std::string::npos) abort();
        if (state->eMode == SIPAUTH_MODE_DIGEST && out.find("response=\"") == std::string::npos) abort();
        if (state->eMode != SIPAUTH_MODE_DIGEST && out.find("gssapi-data=") == std::string::npos) abort();
    }
    SIPAUTH_handleResponse(&d->msg, ctx.get(), state.get());
    std::unique_ptr<SipMsg> out(new SipMsg);
    SipMsg_init(out.get(), true);
    SipMsg_setMethod(out.get(), SIPMETHOD_REGISTER);
    SIPAUTH_signMessage(out.get(), ctx.get());
    SIPAUTH_clearSignature(ctx.get());
    SIPAUTH_reset403(state.get());
    // Handles are counted while the context still exists, so this call must leave none open; no
    // destructor has run yet to help.
    SIPAUTH_init(ctx.get());
    if (Sspi_openHandles() != 0) abort();  // every security context is given back
    return 0;
}

// Helpers of the codec tests: run texts through the decoders and encoders.
#pragma once

#include <memory>
#include <string>

#include "lexer.h"
#include "sipmsg/sipmsg.h"
#include "sipmsg/sippartialdecoder.h"
#include "sipmsg/siptok.h"
#include "strbuf.h"

namespace siptest {

// A lexer over a private copy of a text, with its own error pool.
struct LexerOn {
    explicit LexerOn(const std::string& s) : text(s)
    {
        StrPool_init(&errors, errBuf, sizeof errBuf);
        Lexer_init(&lex, &text[0], uint32_t(text.size()), &siptok_table, &errors);
    }
    std::string error() const { return Lexer_getError(&lex) ? Lexer_getError(&lex) : ""; }
    std::string text;
    char errBuf[2048];
    StrPool errors;
    Lexer lex;
};

// A free-standing SIP pool.
struct Pool {
    Pool() { SipPool_init(&pool, buf, sizeof buf, SIP_MAX_PARAMS, SIP_MAX_URL_HEADERS); }
    alignas(8) char buf[8192];
    StrPool pool;
};

inline std::unique_ptr<SipMsg> newMsg(bool request = true)
{
    std::unique_ptr<SipMsg> m(new SipMsg);
    SipMsg_init(m.get(), request);
    return m;
}

// One header line (CR LF added) into msg; the result and the stored error.
inline int headerLine(SipMsg* msg, const std::string& line, std::string* error = nullptr)
{
    LexerOn l(line + "\r\n");
    int r = SipMsg_decodeHeaderLine(msg, &l.lex, &l.errors);
    if (error) *error = l.error();
    return r;
}

// The value encoding of entry i of a header id.
inline std::string encodeValue(const SipMsg* msg, int id, uint32_t i = 0)
{
    const SipHdrSlot* s = SipHdr_isMulti(id) ? SipMsg_getHeaderAt(msg, id, i) : SipMsg_getHeader(msg, id);
    if (!s) return "<absent>";
    char buf[4096];
    StrBuf sb;
    StrBuf_init(&sb, buf, sizeof buf);
    SipHdr_encodeValue(s, &sb, id, &msg->pool);
    return std::string(buf, sb.length);
}

inline std::string encode(const SipMsg* msg, bool* ok = nullptr)
{
    std::string out(70000, '\0');
    StrBuf sb;
    StrBuf_init(&sb, &out[0], uint32_t(out.size()));
    bool r = SipMsg_encode(msg, &sb);
    if (ok) *ok = r;
    out.resize(sb.length);
    return out;
}

struct Framed {
    int result = -1;
    uint32_t unconsumed = 0;
    std::string error;
};

// Whole text through a fresh framer in one call.
inline Framed frame(SIPPartialDecoder* d, const std::string& text, bool reliable = true)
{
    SIPPartialDecoder_init(d);
    Framed f;
    f.result = SIPPartialDecoder_process(d, text.data(), uint32_t(text.size()), reliable, &f.unconsumed);
    f.error = d->error;
    return f;
}

inline std::unique_ptr<SIPPartialDecoder> newDecoder()
{
    std::unique_ptr<SIPPartialDecoder> d(new SIPPartialDecoder);
    SIPPartialDecoder_init(d.get());
    return d;
}

}  // namespace siptest

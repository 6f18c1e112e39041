// One header line through the message decoder (dates included), then the
// message through the encoder; a stored header's line decodes again to the
// same value.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "SipFuzz.h"
#include "sipmsg/rfc1123date.h"
#include "sipmsg/sipmsg.h"
#include "sipmsg/siptok.h"

namespace {

std::string valueOf(const SipMsg* m, int id, uint32_t i)
{
    const SipHdrSlot* s = SipHdr_isMulti(id) ? SipMsg_getHeaderAt(m, id, i) : SipMsg_getHeader(m, id);
    if (!s) abort();
    std::vector<char> buf(40000);
    StrBuf sb;
    StrBuf_init(&sb, buf.data(), uint32_t(buf.size()));
    SipHdr_encodeValue(s, &sb, id, &m->pool);
    return std::string(buf.data(), sb.length);
}

int decodeLine(SipMsg* m, std::string line)
{
    char errBuf[256];
    StrPool errors;
    StrPool_init(&errors, errBuf, sizeof errBuf);
    Lexer lex;
    Lexer_init(&lex, &line[0], uint32_t(line.size()), &siptok_table, &errors);
    int r = SipMsg_decodeHeaderLine(m, &lex, &errors);
    if (r < 0 || r > 3) abort();
    if (Lexer_getPos(&lex) > line.size()) abort();
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static sipfuzz::Setup setup;
    static std::unique_ptr<SipMsg> msg(new SipMsg), again(new SipMsg);
    if (size > 30000) return 0;
    std::string line(reinterpret_cast<const char*>(data), size);
    {
        std::string copy = line;
        char errBuf[256];
        StrPool errors;
        StrPool_init(&errors, errBuf, sizeof errBuf);
        Lexer lex;
        Lexer_init(&lex, &copy[0], uint32_t(copy.size()), &siptok_table, &errors);
        Rfc1123Date date;
        Rfc1123Date_decode(&date, &lex, &errors);
    }
    SipMsg_init(msg.get(), false);
    msg->line.status.statusCode = 200;
    if (decodeLine(msg.get(), line) != SIP_HDR_STORED) return 0;
    if (!SipMsg_isValid(msg.get())) return 0;
    std::vector<char> out(70000);
    StrBuf sb;
    StrBuf_init(&sb, out.data(), uint32_t(out.size()));
    if (!SipMsg_encode(msg.get(), &sb)) abort();
    // Each stored known header, written as one line, reads back; read and
    // written once more it stays as it is. (The first reading may still
    // differ: the shared host and IPv6 recognizers accept some prefixes only
    // when a particular character follows them, as "a:a" before a colon.)
    for (int id = 0; id < SIPHDR_COUNT; ++id) {
        uint32_t n = SipMsg_numHeaders(msg.get(), id);
        if (n == 0 || id == SIPHDR_CONTENT_LENGTH) continue;
        std::string value = valueOf(msg.get(), id, 0);
        std::string previous;
        for (int round = 0; round < 2; ++round) {
            SipMsg_init(again.get(), false);
            int r = decodeLine(again.get(), std::string(SipHdr_name(id)) + ": " + value + "\r\n");
            if (r != SIP_HDR_STORED) abort();
            previous = value;
            value = valueOf(again.get(), id, 0);
        }
        if (value != previous) abort();
    }
    return 0;
}

/*
 * Writes the message held in a SipMsg as wire text into a StrBuf. SipMsg_encode produces the full
 * message and SipMsg_encodeHead only the start line and the headers a caller picks; both use
 * encodeStartLine and SipMsg_encodeHeader, which finds a header's slots and takes their text from
 * the message's pool. Overflow is recorded in the StrBuf and SipMsg_encode does not report it, so
 * its callers must look at the buffer.
 */
#include <cstdio>

#include "sipint.h"
#include "sipmsg/sipmsg.h"
#include "sipmsg/sipredact.h"

#define SIPMSG_LOG_BUFFER 20000

namespace {

// These go out first, in this order, whatever their ids are.
const int kLeading[] = {SIPHDR_VIA, SIPHDR_CALL_ID, SIPHDR_CSEQ};

}  // namespace

void SipMsg_encodeHeaderName(StrBuf* sink, int id)
{
    StrBuf_putString(sink, SipHdr_name(id));
    StrBuf_putString(sink, ": ");
}

void SipMsg_encodeHeaderLine(const SipHdrSlot* slot, StrBuf* sink, const StrPool* pool, int id)
{
    SipMsg_encodeHeaderName(sink, id);
    SipHdr_encodeValue(slot, sink, id, pool);
    StrBuf_putString(sink, "\r\n");
}

// An absent header writes nothing. A multi header becomes one line per entry or, with commaList, a
// single line: entries a and b give "Name: a,b".
void SipMsg_encodeHeader(const SipMsg* msg, StrBuf* sink, int id)
{
    if (!SipHdr_isMulti(id)) {
        const SipHdrSlot* s = SipMsg_getHeader(msg, id);
        if (s) SipMsg_encodeHeaderLine(s, sink, &msg->pool, id);
        return;
    }
    const SipMultiHdr* m = &msg->aMultiHdr[id];
    if (m->count == 0) return;
    if (!m->commaList) {
        for (uint32_t i = 0; i < m->count; ++i)
            SipMsg_encodeHeaderLine(&msg->aSlots[m->slots[i]], sink, &msg->pool, id);
        return;
    }
    SipMsg_encodeHeaderName(sink, id);
    bool first = true;
    for (uint32_t i = 0; i < m->count; ++i) {
        const SipHdrSlot* slot = &msg->aSlots[m->slots[i]];
        if (slot->flags == 0 && m->count > 1) continue;  // an entry without a value has no place in a list
        if (!first) StrBuf_putChar(sink, ',');
        first = false;
        SipHdr_encodeValue(slot, sink, id, &msg->pool);
    }
    StrBuf_putString(sink, "\r\n");
}

// The method is tested before anything is written, so a false return leaves the sink untouched.
bool SipReqLine_encode(const SipReqLine* line, StrBuf* sink, const StrPool* pool)
{
    if (!line->method) {
        g_log("SIP", G_LOG_LEVEL_DEBUG, "Invalid request_line METHOD: '%s'", "(null)");
        return false;
    }
    StrBuf_putString(sink, line->method);
    StrBuf_putChar(sink, ' ');
    SipUrl_encode(&line->url, sink, pool);
    StrBuf_putString(sink, " SIP/");
    StrBuf_putUInt(sink, line->major);
    StrBuf_putChar(sink, '.');
    StrBuf_putUInt(sink, line->minor);
    return true;
}

void SipStatusLine_encode(const SipStatusLine* line, StrBuf* sink)
{
    StrBuf_putString(sink, "SIP/");
    StrBuf_putUInt(sink, line->major);
    StrBuf_putChar(sink, '.');
    StrBuf_putUInt(sink, line->minor);
    StrBuf_putChar(sink, ' ');
    // A code outside 100 to 699 is only warned about; it still goes out.
    if (line->statusCode < 100 || line->statusCode > 699) SIP_WARNING("sipmsg");
    StrBuf_putUInt(sink, line->statusCode);
    StrBuf_putChar(sink, ' ');
    if (line->reason) StrBuf_putString(sink, line->reason);
}

static bool encodeStartLine(const SipMsg* msg, StrBuf* sink)
{
    if (msg->bIsRequest) {
        if (!SipReqLine_encode(&msg->line.req, sink, &msg->pool)) return false;
    } else {
        SipStatusLine_encode(&msg->line.status, sink);
    }
    StrBuf_putString(sink, "\r\n");
    return true;
}

bool SipMsg_encode(const SipMsg* msg, StrBuf* sink)
{
    if (!SipMsg_isValid(msg)) {
        g_log("SIP", G_LOG_LEVEL_WARNING, "SipMsg_encode(): SIPMSG is not valid");
        return false;
    }
    // A body must hold no inner NUL and be exactly iContentLength long: 10 declared against 9
    // characters of text stops the encoding before any output.
    if (msg->iContentLength && msg->szContent && strlen(msg->szContent) != msg->iContentLength) {
        g_log("SIP", G_LOG_LEVEL_WARNING, "strlen (pMsg->szContent) == pMsg->iContentLength");
        return false;
    }
    if (msg->bIsRequest && !msg->line.req.method) {
        g_log("SIP", G_LOG_LEVEL_DEBUG, "Invalid request_line METHOD: '%s'", "(null)");
        return false;
    }
    // The result can be ignored: only a null method makes it fail, and that was refused above.
    encodeStartLine(msg, sink);
    uint8_t written[SIPHDR_COUNT] = {};
    for (int id : kLeading) {
        SipMsg_encodeHeader(msg, sink, id);
        written[id] = 1;
    }
    // Marked as done so that the loop skips them: they come last, Content-Type only with a nonzero
    // length, Content-Length even for 0.
    written[SIPHDR_CONTENT_LENGTH] = written[SIPHDR_CONTENT_TYPE] = 1;
    for (int id = 0; id < SIPHDR_COUNT; ++id)
        if (!written[id]) SipMsg_encodeHeader(msg, sink, id);
    for (uint32_t u = 0; u < msg->iNoUnknownHdrs; ++u) {
        StrBuf_putString(sink, msg->aUnknownHdrs[u].name);
        StrBuf_putString(sink, ": ");
        StrBuf_putString(sink, msg->aUnknownHdrs[u].value);
        StrBuf_putString(sink, "\r\n");
    }
    if (msg->iContentLength) SipMsg_encodeHeader(msg, sink, SIPHDR_CONTENT_TYPE);
    StrBuf_putString(sink, "Content-Length: ");
    StrBuf_putUInt(sink, msg->iContentLength);
    StrBuf_putString(sink, "\r\n\r\n");
    if (msg->iContentLength && msg->szContent) StrBuf_putBytes(sink, msg->szContent, msg->iContentLength);
    return true;
}

// ids must end with -1. No blank line follows the headers, and 0 means that the start line failed
// or the text did not fit.
uint32_t SipMsg_encodeHead(const SipMsg* msg, const int* ids, char* buffer, uint32_t size)
{
    StrBuf sb;
    StrBuf_init(&sb, buffer, size);
    if (!encodeStartLine(msg, &sb)) return 0;
    for (const int* id = ids; *id != -1; ++id) SipMsg_encodeHeader(msg, &sb, *id);
    return StrBuf_getOverflow(&sb) ? 0 : StrBuf_length(&sb);
}

void SipMsg_log(const SipMsg* msg)
{
    if (g_log_writer_default_would_drop(G_LOG_LEVEL_DEBUG, "SIP")) return;
    char* buffer = static_cast<char*>(g_malloc(SIPMSG_LOG_BUFFER));
    StrBuf sb;
    StrBuf_init(&sb, buffer, SIPMSG_LOG_BUFFER);
    if (SipMsg_encode(msg, &sb)) {
        // The cap keeps the read within the allocation; a message too long for the buffer is
        // logged cut off.
        uint32_t n = sb.length < SIPMSG_LOG_BUFFER ? sb.length : SIPMSG_LOG_BUFFER;
        std::string text = SipRedact_text(buffer, n);
        g_log("SIP", G_LOG_LEVEL_DEBUG, "%s", text.c_str());
    }
    g_free(buffer);
}

/*
 * Splits SIP input that may arrive cut at any point into lines and bodies and decodes them into
 * one message. SIPPartialDecoder_process is a state machine: it skips leading line ends, has
 * getCompleteHdr assemble the top line and the headers, and gathers the body whose length the
 * headers give. What must outlast a call sits in the SIPPartialDecoder: three state values and one
 * buffer, which serves unfinished lines first and the body later. SIPPartialDecoder_init has to
 * run before the first call.
 */
#include "sipmsg/sippartialdecoder.h"

#include <cstdio>

#include "sipint.h"

namespace {

// These three name tables are indexed by the state values themselves, so their order has to match
// the numbering of the states, and a new state needs a name here.
const char* const kDecoderStates[] = {"SIP_PARTIAL_DECODER_STATE_START", "SIP_PARTIAL_DECODER_STATE_TOP_LINE",
                                      "SIP_PARTIAL_DECODER_STATE_HEADERS", "SIP_PARTIAL_DECODER_STATE_CONTENT"};
const char* const kLineStates[] = {"GET_LINE_STATE_NONE_BUFFERED", "GET_LINE_STATE_BUFFERED",
                                   "GET_LINE_STATE_DISCARDING"};
const char* const kEohStates[] = {"LOOK_FOR_CR", "LOOK_FOR_LF", "LOOK_FOR_CONTINUATION"};

#define SCRATCH_POOL 256

void setState(SIPPartialDecoder* d, int32_t s)
{
    if (d->trace && s != d->state)
        printf("PartialDecoderState: %s (%d) => %s (%d)\n", kDecoderStates[d->state], d->state, kDecoderStates[s], s);
    d->state = s;
}
void setLineState(SIPPartialDecoder* d, int32_t s)
{
    if (d->trace && s != d->getLineState)
        printf("GetLineState: %s (%d) => %s (%d)\n", kLineStates[d->getLineState], d->getLineState, kLineStates[s], s);
    d->getLineState = s;
}
void setEohState(SIPPartialDecoder* d, int32_t s)
{
    if (d->trace && s != d->endOfHeaderState)
        printf("EndOfHeaderState: %s (%d) => %s (%d)\n", kEohStates[d->endOfHeaderState], d->endOfHeaderState,
               kEohStates[s], s);
    d->endOfHeaderState = s;
}

void traceText(const SIPPartialDecoder* d, const char* text, uint32_t n)
{
    if (!d->trace) return;
    for (uint32_t i = 0; i < n; ++i) {
        if (text[i] == '\r') fputs("\\r", stdout);
        else if (text[i] == '\n') fputs("\\n\n", stdout);
        else putchar(text[i]);
    }
    putchar('\n');
}

// Index of the byte that starts the next line, or -1 when the input ends first.
// `before` counts the bytes of this header already buffered: a header that is
// only CR LF is the empty line and ends even when a blank follows it.
int32_t findHeaderEnd(SIPPartialDecoder* d, const char* in, uint32_t n, int32_t before)
{
    // A line end counts only once the byte after it has been seen, as a blank there continues the
    // header. For "To: a\r\nX" CR is found at 5, LF at 6, and X at 7 ends the header, so 7 is
    // returned and the length includes CR LF. The state is kept in d, so input cut between these
    // bytes resumes at the right step.
    for (uint32_t i = 0; i < n; ++i) {
        char c = in[i];
        switch (d->endOfHeaderState) {
        case LOOK_FOR_CR: {
            const void* cr = memchr(in + i, '\r', n - i);
            if (!cr) return -1;
            i = uint32_t(static_cast<const char*>(cr) - in);
            setEohState(d, LOOK_FOR_LF);
            break;
        }
        case LOOK_FOR_LF:
            if (c == '\n') setEohState(d, LOOK_FOR_CONTINUATION);
            break;
        default:
            setEohState(d, LOOK_FOR_CR);
            if ((c == ' ' || c == '\t') && before + int32_t(i) != 2) break;  // folded line
            return int32_t(i);
        }
    }
    return -1;
}

// When the total would pass SIP_PARTIAL_BUFFER_SIZE, the bytes collected so far are dropped as
// well, and the caller has to arrange that the rest of the line is skipped.
bool appendBuffer(SIPPartialDecoder* d, const char* in, uint32_t n)
{
    if (uint64_t(d->buffered) + n > SIP_PARTIAL_BUFFER_SIZE) {
        if (d->trace)
            printf("Not enough room for header: %d/%d/%d\n", d->buffered, int(n), SIP_PARTIAL_BUFFER_SIZE);
        d->buffered = 0;
        return false;
    }
    memcpy(d->buffer + d->buffered, in, n);
    d->buffered += int32_t(n);
    return true;
}

// One complete line: *line (null when none yet), its length, and the input consumed.
void getCompleteHdr(SIPPartialDecoder* d, const char* in, uint32_t n, const char** line, uint32_t* lineLen,
                    uint32_t* consumed)
{
    *line = nullptr;
    *lineLen = 0;
    if (d->trace) printf(">>GetCompleteHdr %d: Current buffered == %d\n", int(n), d->buffered);
    // A line that lies whole in the input is handed out in place; only one cut by the end of the
    // input goes through the buffer. *line so points into the caller's input or into d->buffer and
    // has to be used before either changes.
    switch (d->getLineState) {
    case GET_LINE_STATE_NONE_BUFFERED: {
        int32_t end = findHeaderEnd(d, in, n, 0);
        if (end > SIP_PARTIAL_BUFFER_SIZE) {
            // Too long for the buffer: dropped here too, so that the outcome does not depend on the cuts.
            if (d->trace) printf("Not enough room for header: %d/%d/%d\n", 0, end, SIP_PARTIAL_BUFFER_SIZE);
            *consumed = uint32_t(end);
        } else if (end >= 0) {
            if (d->trace) printf(">>hdrlength==%d (none-buffered)\n", end);
            *line = in;
            *lineLen = uint32_t(end);
            *consumed = uint32_t(end);
        } else {
            *consumed = n;
            // The unfinished line waits for the next input. If it does not fit, the discarding
            // state skips the rest of it until its end turns up.
            if (appendBuffer(d, in, n)) setLineState(d, GET_LINE_STATE_BUFFERED);
            else setLineState(d, GET_LINE_STATE_DISCARDING);
        }
        break;
    }
    case GET_LINE_STATE_BUFFERED: {
        // The buffered count lets a CR LF split over two inputs still be seen as the empty line:
        // with CR buffered and "\n " arriving, the blank is at index 1, and 1 + 1 is 2, so it is
        // no fold.
        int32_t end = findHeaderEnd(d, in, n, d->buffered);
        if (end < 0) {
            *consumed = n;
            if (!appendBuffer(d, in, n)) setLineState(d, GET_LINE_STATE_DISCARDING);
        } else {
            if (d->trace) printf(">>hdrlength==%d (buffered)\n", end);
            *consumed = uint32_t(end);
            // end is 0 when the buffer already held the CR LF and the new input starts with the
            // next header; nothing is consumed then, but the buffered line is handed out. If the
            // last piece does not fit, *line stays null and the line is dropped.
            if (appendBuffer(d, in, uint32_t(end))) {
                *line = d->buffer;
                *lineLen = uint32_t(d->buffered);
            }
            d->buffered = 0;  // the line is decoded before the buffer is used again
            setLineState(d, GET_LINE_STATE_NONE_BUFFERED);
        }
        break;
    }
    default: {
        int32_t end = findHeaderEnd(d, in, n, 0);
        if (d->trace) printf(">>hdrlength==%d (discarding)\n", end);
        if (end >= 0) {
            *consumed = uint32_t(end);
            setLineState(d, GET_LINE_STATE_NONE_BUFFERED);
        } else {
            *consumed = n;
        }
        break;
    }
    }
    // Waiting here for the byte after the blank line would stall a message without a body, as no
    // more input may come.
    if (d->getLineState == GET_LINE_STATE_BUFFERED && d->buffered >= 2 && d->buffer[0] == '\r' &&
        d->buffer[1] == '\n') {
        // The final CR LF was the last thing read: it is the empty line.
        *line = d->buffer;
        *lineLen = 2;
        d->buffered = 0;
        // The state stands at LOOK_FOR_CONTINUATION, since findHeaderEnd did not finish this line,
        // and has to be set back by hand.
        setEohState(d, LOOK_FOR_CR);
        setLineState(d, GET_LINE_STATE_NONE_BUFFERED);
    }
}

void copyLexerError(SIPPartialDecoder* d, const Lexer* lex)
{
    // Once a mandatory header has failed, its error text is the one to keep.
    if (!d->mandatoryFailed) SIPPartialDecoder_setError(d, Lexer_getError(lex));
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A Call-ID that failed its grammar is still what the peer matches our answer
// by: kept as sent when it is one run of visible characters, so a 400 can
// echo it. Anything else (folded, spaced, empty) is not echoed.
void keepRawCallId(SIPPartialDecoder* d, const char* line, uint32_t n)
{
    if (d->rawCallId || SipMsg_hasHeader(&d->msg, SIPHDR_CALL_ID)) return;
    const char* colon = static_cast<const char*>(memchr(line, ':', n));
    if (!colon) return;
    uint32_t nameLen = uint32_t(colon - line);
    while (nameLen > 0 && isBlank(line[nameLen - 1])) --nameLen;
    if (SipHdr_idOfName(line, nameLen) != SIPHDR_CALL_ID) return;
    const char* value = colon + 1;
    const char* end = line + n;
    while (value < end && isBlank(*value)) ++value;
    // The CR LF has to go before trailing blanks can be trimmed: "Call-ID: a@b \r\n" leaves "a@b".
    if (end - value >= 2 && end[-2] == '\r' && end[-1] == '\n') end -= 2;
    while (end > value && isBlank(end[-1])) --end;
    if (value == end) return;
    for (const char* c = value; c < end; ++c)
        if (static_cast<unsigned char>(*c) <= 0x20 || static_cast<unsigned char>(*c) >= 0x7F) return;
    d->rawCallId = sipPoolCopy(&d->msg.pool, value, uint32_t(end - value));
}

// At the blank line of a message whose mandatory header failed.
void restoreRawCallId(SIPPartialDecoder* d)
{
    // A Call-ID that was decoded from another line takes precedence over the raw one.
    if (!d->rawCallId || SipMsg_hasHeader(&d->msg, SIPHDR_CALL_ID)) return;
    SipMsg_addHeader(&d->msg, SIPHDR_CALL_ID);
    SipHdrSlot* slot = SipMsg_getHeader(&d->msg, SIPHDR_CALL_ID);
    if (!slot) return;
    slot->text.text = const_cast<char*>(d->rawCallId);
    slot->text.flags |= 1;
}

}  // namespace

void SIPPartialDecoder_init(SIPPartialDecoder* d)
{
    SipMsg_init(&d->msg, true);
    d->buffered = 0;
    d->contentReceived = 0;
    d->state = SIP_PARTIAL_DECODER_STATE_START;
    d->contentRemaining = 0;
    d->endOfHeaderState = LOOK_FOR_CR;
    d->getLineState = GET_LINE_STATE_NONE_BUFFERED;
    d->error[0] = '\0';
    d->trace = 0;
    // SIPPartialDecoder_process does not set these three back when a message ends, so without a
    // new init a failed header would carry over to the next message.
    d->messageValid = 1;
    d->mandatoryFailed = 0;
    d->rawCallId = nullptr;
}

void SIPPartialDecoder_setError(SIPPartialDecoder* d, const char* text)
{
    snprintf(d->error, sizeof d->error - 1, "%s", text ? text : "Undefined Lexer Error.");
}

// Runs until the input is used up or one message has ended, complete or failed. With
// SIP_PARTIAL_MORE all input has been consumed; otherwise *unconsumed counts the bytes at the end
// of the input that were not taken.
int SIPPartialDecoder_process(SIPPartialDecoder* d, const char* input, uint32_t length, bool reliable,
                              uint32_t* unconsumed)
{
    int result = SIP_PARTIAL_MORE;
    if (d->trace) printf("Process, len=%d\n######\n", int(length));
    while (length > 0 && result == SIP_PARTIAL_MORE) {
        uint32_t consumed = 0;
        switch (d->state) {
        case SIP_PARTIAL_DECODER_STATE_START:
            while (consumed < length && (input[consumed] == '\r' || input[consumed] == '\n')) ++consumed;
            if (consumed < length) setState(d, SIP_PARTIAL_DECODER_STATE_TOP_LINE);
            break;
        case SIP_PARTIAL_DECODER_STATE_TOP_LINE:
        case SIP_PARTIAL_DECODER_STATE_HEADERS: {
            const char* line;
            uint32_t lineLen;
            getCompleteHdr(d, input, length, &line, &lineLen, &consumed);
            if (!line) break;
            char scratch[SCRATCH_POOL];
            StrPool errors;
            // Error texts get a small pool on the stack, new for each line; copyLexerError copies
            // the text into d->error before this pool goes out of scope.
            StrPool_init(&errors, scratch, sizeof scratch);
            Lexer lex;
            // The lexer writes only when asked to terminate a token, which the decoders never do.
            Lexer_init(&lex, const_cast<char*>(line), lineLen, &siptok_table, &errors);
            if (d->state == SIP_PARTIAL_DECODER_STATE_TOP_LINE) {
                if (d->trace) printf("Decode top line, length==%d:\n", int(lineLen));
                traceText(d, line, lineLen);
                bool ok = sipmsg_decodeTopLine(&d->msg, &lex, true);
                if (d->trace) printf("Decode top line ret: %d\n", ok ? 1 : 0);
                if (ok) {
                    setState(d, SIP_PARTIAL_DECODER_STATE_HEADERS);
                } else {
                    copyLexerError(d, &lex);
                    result = SIP_PARTIAL_ERROR;
                }
                break;
            }
            if (d->trace) printf("Decode header, length==%d:\n", int(lineLen));
            traceText(d, line, lineLen);
            int r = SipMsg_decodeHeaderLine(&d->msg, &lex, &errors);
            if (d->trace) printf("Decode header ret: %d\n", r);
            if (r == SIP_HDR_STORED) break;
            if (r == SIP_HDR_SKIPPED) {
                // A skipped header marks the message as invalid, but reading goes on and the error
                // is returned at the blank line.
                d->messageValid = 0;
                copyLexerError(d, &lex);
                break;
            }
            if (r == SIP_HDR_MANDATORY) {
                // Read on to the blank line: the headers after it may be what a 400 needs.
                copyLexerError(d, &lex);
                // Set after the copy above: copyLexerError stores nothing once this flag is up, so
                // the other order would lose the text of this failure.
                d->mandatoryFailed = 1;
                d->messageValid = 0;
                keepRawCallId(d, line, lineLen);
                break;
            }
            // The empty line: the headers are complete.
            if (d->mandatoryFailed) {
                // A mandatory failure is returned before the body length is worked out, so body
                // bytes stay unconsumed.
                restoreRawCallId(d);
                result = SIP_PARTIAL_MANDATORY;
                break;
            }
            if (!d->messageValid) {
                result = SIP_PARTIAL_ERROR;
                break;
            }
            const SipHdrSlot* cl = SipMsg_getHeader(&d->msg, SIPHDR_CONTENT_LENGTH);
            bool hasType = SipMsg_hasHeader(&d->msg, SIPHDR_CONTENT_TYPE);
            uint32_t after = length - consumed;
            int64_t content = 0;
            if (cl && (cl->number.flags & 1)) {
                // Every Content-Length body is consumed, typed or not: a body is never read as the next message.
                content = cl->number.value;
            } else if (hasType) {
                // A stream gives no other sign of where the body ends. A datagram does, so there
                // the remaining bytes become the body.
                if (reliable) {
                    SIPPartialDecoder_setError(d, "Missing Content-Length with Content-Type on a stream");
                    result = SIP_PARTIAL_ERROR;
                    break;
                }
                content = after;
            }
            // An unreliable transport has to bring the whole message in one input. With
            // Content-Length 150 and 120 bytes left it is refused; with 120 and 150 left, 30 bytes
            // stay unconsumed.
            if (!reliable && content > int64_t(after)) {
                SIPPartialDecoder_setError(d, "Message truncated due to unreliable transport");
                result = SIP_PARTIAL_ERROR;
                break;
            }
            // Tested before the cast to int32_t below, and before any byte of a body that cannot
            // fit is collected.
            if (content > SIP_PARTIAL_BUFFER_SIZE) {
                g_log("SIP", G_LOG_LEVEL_WARNING, "Decode buffer full. (%d/%lld/%d)", d->buffered,
                      static_cast<long long>(content), SIP_PARTIAL_BUFFER_SIZE);
                SIPPartialDecoder_setError(d, "Decode buffer full.");
                result = SIP_PARTIAL_ERROR;
                break;
            }
            if (content > 0) {
                d->contentRemaining = int32_t(content);
                d->contentReceived = 0;
                setState(d, SIP_PARTIAL_DECODER_STATE_CONTENT);
            } else {
                setState(d, SIP_PARTIAL_DECODER_STATE_START);
                result = SIP_PARTIAL_COMPLETE;
            }
            break;
        }
        case SIP_PARTIAL_DECODER_STATE_CONTENT: {
            // Takes no more than the body still lacks, so a following message stays in the input.
            // A body of 10 arriving as 4 and then 8 bytes takes 4 and 6 and leaves 2 unconsumed.
            uint32_t take = length < uint32_t(d->contentRemaining) ? length : uint32_t(d->contentRemaining);
            if (d->trace) printf("BufferContent %d: Current buffered == %d\n", int(take), d->buffered);
            if (uint64_t(d->buffered) + take > SIP_PARTIAL_BUFFER_SIZE) {
                g_log("SIP", G_LOG_LEVEL_WARNING, "Decode buffer full. (%d/%d/%d)", d->buffered, int(take),
                      SIP_PARTIAL_BUFFER_SIZE);
                SIPPartialDecoder_setError(d, "Decode buffer full.");
                result = SIP_PARTIAL_ERROR;
                break;
            }
            if (d->trace) printf("Got contentchunk of length %d:\n", int(take));
            traceText(d, input, take);
            memcpy(d->buffer + d->buffered, input, take);
            d->buffered += int32_t(take);
            consumed = take;
            d->contentRemaining -= int32_t(take);
            d->contentReceived += int32_t(take);
            if (d->contentRemaining == 0) {
                uint32_t stored = SipMsg_setContent(&d->msg, d->buffer, uint32_t(d->buffered));
                if (!g_log_writer_default_would_drop(G_LOG_LEVEL_DEBUG, "SIP"))
                    g_log("SIP", G_LOG_LEVEL_DEBUG, "Decode content: %d", int(stored));
                d->buffered = 0;
                setState(d, SIP_PARTIAL_DECODER_STATE_START);
                result = SIP_PARTIAL_COMPLETE;
            }
            break;
        }
        }
        input += consumed;
        length -= consumed;
    }
    *unconsumed = length;
    return result;
}

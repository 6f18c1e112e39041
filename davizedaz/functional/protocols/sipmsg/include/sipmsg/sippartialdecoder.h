// Frames SIP messages out of stream bytes taken in pieces of any size (and out
// of datagrams): complete lines go to the message decoder, the body is
// collected by Content-Length.
#pragma once

#include <cstdint>

#include "sipmsg/sipmsg.h"

#define SIP_PARTIAL_BUFFER_SIZE 20000
#define SIP_PARTIAL_ERROR_SIZE 128

enum PartialDecoderState {
    SIP_PARTIAL_DECODER_STATE_START = 0,
    SIP_PARTIAL_DECODER_STATE_TOP_LINE = 1,
    SIP_PARTIAL_DECODER_STATE_HEADERS = 2,
    SIP_PARTIAL_DECODER_STATE_CONTENT = 3,
};
enum EndOfHeaderState { LOOK_FOR_CR = 0, LOOK_FOR_LF = 1, LOOK_FOR_CONTINUATION = 2 };
enum GetLineState { GET_LINE_STATE_NONE_BUFFERED = 0, GET_LINE_STATE_BUFFERED = 1, GET_LINE_STATE_DISCARDING = 2 };

// Results of SIPPartialDecoder_process.
enum SipPartialResult {
    SIP_PARTIAL_COMPLETE = 0,   // one message is in the record
    SIP_PARTIAL_ERROR = 1,      // the message is in error; the error text says why
    SIP_PARTIAL_MORE = 2,       // all input consumed, more is needed
    // A mandatory header failed: the message is not to be used. The record
    // holds the headers up to the blank line (a failed Call-ID as its raw
    // text), so that a request can still be answered 400.
    SIP_PARTIAL_MANDATORY = 3,
};

struct SIPPartialDecoder {
    int32_t buffered;
    int32_t contentReceived;
    char buffer[SIP_PARTIAL_BUFFER_SIZE];
    SipMsg msg;
    int32_t state;  // PartialDecoderState
    int32_t contentRemaining;
    int32_t endOfHeaderState;
    int32_t getLineState;
    char error[SIP_PARTIAL_ERROR_SIZE];
    uint8_t trace;
    uint8_t messageValid;  // no header of the current message failed
    uint8_t mandatoryFailed;  // a mandatory header of the current message failed; the error text is its
    const char* rawCallId;    // the failed Call-ID's value, in the message's pool; null when none
};

void SIPPartialDecoder_init(SIPPartialDecoder* d);
// Stops after one complete message; *unconsumed tells where the next one starts.
int SIPPartialDecoder_process(SIPPartialDecoder* d, const char* input, uint32_t length, bool reliable,
                              uint32_t* unconsumed);
void SIPPartialDecoder_setError(SIPPartialDecoder* d, const char* text);

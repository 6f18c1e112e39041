// Internals of the SIP codec shared by its source files.
#pragma once

#include <glib.h>

#include <cstdint>
#include <cstring>

#include "lexer.h"
#include "sipmsg/sipparams.h"
#include "sipmsg/siptok.h"
#include "strpool.h"

// A broken caller expectation: logged with the source and line, processing goes on.
#define SIP_WARNING(source) g_log("SIP", G_LOG_LEVEL_WARNING, "SIP_WARNING, File: %s, Line %d\n", source, __LINE__)

enum SipParamValueKind { SIP_PV_NONE = 0, SIP_PV_MASK = 1, SIP_PV_CHECK = 2, SIP_PV_ENUM = 3 };

struct SipParamDesc {
    const char* name;
    int kind;
    uint32_t mask;
    const char* const* enumeration;
    uint32_t extensionMask;
    bool (*check)(const char* value);
};

// type 0: URI parameters; 1, 2 (Via), 3: header parameters.
struct SipParamGroup {
    int type;
    const SipParamDesc* rows;
    int count;
};

bool sipcheck_host(const char* value);
bool sipcheck_address(const char* value);
bool sipcheck_expires(const char* value);
bool sipcheck_qvalue(const char* value);
bool sipcheck_quoted(const char* value);

// Copies the counted text into the pool; null (overflow flag set) when it does not fit.
inline char* sipPoolCopy(StrPool* pool, const char* text, uint32_t length)
{
    return StrPool_addStringN(pool, text, length);
}
inline char* sipPoolDup(StrPool* pool, const char* text) { return text ? StrPool_addString(pool, text) : nullptr; }

// Decimal value of counted digits, 32-bit and wrapping.
uint32_t sipDigits(const char* text, uint32_t length);

bool sipEqualNoCase(const char* a, const char* b);

struct SipMsg;
// SipMsg_decodeTopLine for a caller that initialised the record itself.
bool sipmsg_decodeTopLine(SipMsg* msg, Lexer* lex, bool knownInitialised);

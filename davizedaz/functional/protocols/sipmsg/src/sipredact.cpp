/*
 * Copies message text line by line and puts SIP_REDACTED in place of credentials: the values of
 * the two authorization headers, the ICE password and the inline keys of SDP crypto lines.
 * SipRedact_text finds each line, remembers whether it is inside a folded credential header, and
 * leaves the keys within a crypto line to redactInlineKeys. Line ends are copied unchanged.
 */
#include "sipmsg/sipredact.h"

#include <glib.h>

#include <cstring>
#include <initializer_list>

namespace {

bool startsNoCase(const char* p, size_t n, const char* prefix)
{
    size_t k = strlen(prefix);
    // The length is tested first, as the text is given by count and need not end in a NUL.
    return n >= k && g_ascii_strncasecmp(p, prefix, k) == 0;
}

// A header line whose value is a credential: its name, then optional blanks and ":".
bool isCredentialHeader(const char* line, size_t n, size_t* valueStart)
{
    for (const char* name : {"Authorization", "Proxy-Authorization"}) {
        size_t k = strlen(name);
        if (!startsNoCase(line, n, name)) continue;
        size_t i = k;
        while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i < n && line[i] == ':') {
            *valueStart = i + 1;
            return true;
        }
    }
    return false;
}

void redactInlineKeys(std::string& out, const char* line, size_t n)
{
    size_t i = 0;
    while (i < n) {
        if (startsNoCase(line + i, n - i, "inline:")) {
            out.append(line + i, 7);
            out += SIP_REDACTED;
            i += 7;
            while (i < n && line[i] != '|' && line[i] != ' ' && line[i] != '\t' && line[i] != ';') ++i;
            continue;
        }
        out += line[i++];
    }
}

}  // namespace

std::string SipRedact_text(const char* text, size_t length)
{
    std::string out;
    out.reserve(length);
    size_t pos = 0;
    bool inCredential = false;
    while (pos < length) {
        size_t end = pos;
        while (end < length && text[end] != '\r' && text[end] != '\n') ++end;
        size_t eol = end;
        if (eol < length && text[eol] == '\r') ++eol;
        if (eol < length && text[eol] == '\n') ++eol;
        const char* line = text + pos;
        size_t n = end - pos;
        size_t valueStart;
        bool continuation = n > 0 && (line[0] == ' ' || line[0] == '\t');
        if (inCredential && continuation) {
            // A folded credential line keeps its first blank, so that it still reads as a
            // continuation, and loses the rest.
            out.append(line, 1);
        } else if (isCredentialHeader(line, n, &valueStart)) {
            inCredential = true;
            out.append(line, valueStart);
            out += " " SIP_REDACTED;
        } else {
            inCredential = false;
            if (startsNoCase(line, n, "a=ice-pwd:")) {
                out.append(line, 10);
                out += SIP_REDACTED;
            } else if (startsNoCase(line, n, "a=crypto:")) {
                redactInlineKeys(out, line, n);
            } else {
                out.append(line, n);
            }
        }
        out.append(text + end, eol - end);
        pos = eol;
    }
    return out;
}

// SIP and SDP text made fit for a log: the values of Authorization and
// Proxy-Authorization (folded lines included), SDP inline keys
// ("a=crypto ... inline:") and "a=ice-pwd" are replaced by "<redacted>".
#pragma once

#include <cstddef>
#include <string>

#define SIP_REDACTED "<redacted>"

std::string SipRedact_text(const char* text, size_t length);

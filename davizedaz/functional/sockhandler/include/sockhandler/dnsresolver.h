// DNS look-ups of the connection manager: addresses of a host name and the
// targets of an SRV record, appended to a DnsAddrTab. They block the calling
// thread; resolver errors add nothing.
#pragma once

#include "netaddrtab.h"

// version: 0 IPv4, 1 IPv6, 2 both. Returns the table's count (0 for a null name).
int dnsresolver_gio_A_recordLookup(DnsAddrTab* table, const char* host, int version, int port, bool secure);
// "_service._protocol.domain"; returns the table's count (0 for a null or empty domain).
int dnsresolver_gio_srvlookup(DnsAddrTab* table, const char* service, const char* protocol, const char* domain,
                              int version);
// "sips", "https" and "turns", any case.
bool dnsresolver_isSecureService(const char* service);

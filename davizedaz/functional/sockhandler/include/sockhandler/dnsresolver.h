// DNS look-ups of the connection manager: addresses of a host name and the
// targets of an SRV record, appended to a DnsAddrTab. They block the calling
// thread (never call them on the loop thread: its media would stall; the
// jobs below run them elsewhere); resolver errors add nothing.
#pragma once

#include "netaddrtab.h"

// version: 0 IPv4, 1 IPv6, 2 both. Returns the table's count (0 for a null name).
int dnsresolver_gio_A_recordLookup(DnsAddrTab* table, const char* host, int version, int port, bool secure);
// "_service._protocol.domain"; returns the table's count (0 for a null or empty domain).
int dnsresolver_gio_srvlookup(DnsAddrTab* table, const char* service, const char* protocol, const char* domain,
                              int version);
// "sips", "https" and "turns", any case.
bool dnsresolver_isSecureService(const char* service);

// Asynchronous form. A job's work runs on one of GLib's worker threads (the
// resolver may block there as long as it likes); its done function is called
// later on the thread-default main context of the thread that started it
// (the loop thread, for the state machines), never inside the start. After
// dnsresolver_cancelJob, called on that same thread, done is never called;
// the job's data is freed once the worker lets go of it.
struct DnsJob;
typedef void (*DnsJobWork)(void* data);
typedef void (*DnsJobDone)(void* data);
DnsJob* dnsresolver_startJob(void* data, void (*freeData)(void* data), DnsJobWork work, DnsJobDone done);
void dnsresolver_cancelJob(DnsJob* job);

// The two look-ups as jobs: done gets the user pointer and the table found
// (valid during the call only).
typedef void (*DnsLookupDone)(void* user, const DnsAddrTab* found);
DnsJob* dnsresolver_A_recordLookupAsync(const char* host, int version, int port, bool secure, DnsLookupDone done,
                                        void* user);
DnsJob* dnsresolver_srvlookupAsync(const char* service, const char* protocol, const char* domain, int version,
                                   DnsLookupDone done, void* user);

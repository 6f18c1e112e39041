// Address lists given as configuration text or as a file of "host port" lines.
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kqclib_string.h"
#include "netaddrtab.h"

int dnsresolver_parseAddressList(DnsAddrTab* t, const char* text)
{
    assert(t);
    t->count = 0;
    if (!text || !*text) return 0;
    int parsed = 0;
    int part = 0;
    const char* p = text;
    while (part < DNS_ADDR_TAB_SIZE) {
        const char* end = strchr(p, ';');
        size_t len = end ? size_t(end - p) : strlen(p);
        char buf[MAX_NET_ADDR_STRING_SIZE];
        NetAddr_init(&t->addr[part]);
        t->secure[part] = 0;
        if (len < sizeof buf) {
            memcpy(buf, p, len);
            buf[len] = '\0';
            if (NetAddr_initFromIPPortString(&t->addr[part], buf, NET_PROTO_TCP)) {
                ++parsed;
                t->count = part + 1;
            } else {
                NetAddr_init(&t->addr[part]);
            }
        }
        ++part;
        if (!end) break;
        p = end + 1;
    }
    return parsed;
}

bool dnsresolver_readAddressFile(DnsAddrTab* t, const char* path)
{
    assert(t);
    t->count = 0;
    if (!path) return false;
    FILE* f = fopen(path, "r");
    if (!f) return false;
    char line[1024];
    // The count is tested first, so a full table ends the reading and the remaining lines are
    // ignored.
    while (t->count < DNS_ADDR_TAB_SIZE && fgets(line, sizeof line, f)) {
        char* save = nullptr;
        const char* host = strtok_r(line, " ,\t\n", &save);
        if (!host) continue;
        const char* portText = strtok_r(nullptr, " ,\t\n", &save);
        char hostText[MAX_NET_ADDR_STRING_SIZE];
        kqclib_strncpy(hostText, sizeof hostText, host, strlen(host));
        // A line without a port gets port 0, which NetAddr_setIpPort stores as a port that is set.
        long port = portText ? strtol(portText, nullptr, 10) : 0;
        if (port < 0 || port > 65535) continue;  // no valid port: skip the line
        NetAddr a;
        NetAddr_init(&a);
        // Only a parsed address takes a slot, so the entries here have no gaps.
        if (NetAddr_initFromString(&a, hostText, int(port), NET_PROTO_TCP)) {
            t->addr[t->count] = a;
            t->secure[t->count] = 0;
            ++t->count;
        }
    }
    fclose(f);
    return t->count > 0;
}

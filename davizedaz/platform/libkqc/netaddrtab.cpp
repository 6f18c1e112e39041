/*
 * Keeps addresses in a fixed array whose first count slots are in use, and applies port or
 * protocol changes to those slots.
 */
#include "netaddrtab.h"

#include <glib.h>

#include <cassert>
#include <cstdio>
#include <cstring>

void NetAddrTab_init(NetAddrTab* t)
{
    assert(t);
    // The slots are not cleared; NetAddrTab_get hides them until they are filled.
    t->count = 0;
}

void NetAddrTab_add(NetAddrTab* t, const NetAddr* a)
{
    assert(t && a);
    // g_error ends the process, so the store below cannot pass the array.
    if (t->count >= NETADDRTAB_SIZE) g_error("NetAddrTab_add: Addr tab full at size %d", t->count);
    t->addr[t->count++] = *a;
}

NetAddr* NetAddrTab_get(NetAddrTab* t, int i)
{
    assert(t);
    if (i < 0 || i >= t->count) return nullptr;
    return &t->addr[i];
}

bool NetAddrTab_isEmpty(const NetAddrTab* t)
{
    assert(t);
    return t->count == 0;
}

void NetAddrTab_setIPPort(NetAddrTab* t, int port)
{
    assert(t);
    for (int i = 0; i < t->count; ++i) NetAddr_setIpPort(&t->addr[i], port);
}

void NetAddrTab_setProtocol(NetAddrTab* t, NetProto proto)
{
    assert(t);
    for (int i = 0; i < t->count; ++i) NetAddr_setProto(&t->addr[i], proto);
}

// The same wire forms written with libtirpc's XDR routines, independently of
// our codec: a length-prefixed structure is a word with the byte count of its
// body, written back once the body is out. Used to cross-check our bytes and
// as the anchor of the codec benchmarks.
#pragma once

#include "qmx/XdrRecords.h"

#include <rpc/types.h>
#include <rpc/xdr.h>

#include <netinet/in.h>

#include <cstring>

namespace tirpc {

// Longest string in bytes that ustring() passes; xdr_string fails beyond it.
const u_int kMaxString = 51200;
const u_int kMaxArray = 1024;

// One routine serves encoding, decoding and freeing, as is usual for XDR. The length is unknown
// until the body is written, so encoding puts a 0 first and returns to it later, which needs a
// stream that can be repositioned. When freeing, only the body runs.
template <typename T>
bool_t structure(XDR* x, T* v, bool_t (*body)(XDR*, T*)) {
    if (x->x_op == XDR_ENCODE) {
        const u_int at = xdr_getpos(x);
        u_int len = 0;
        if (!xdr_u_int(x, &len) || !body(x, v)) return FALSE;
        const u_int end = xdr_getpos(x);
        // The count leaves out its own 4 bytes: a flow list with one handle starting at 0 ends at
        // 16, so the length is 12.
        len = end - at - 4;
        // The last xdr_setpos goes back to the end; otherwise the next item would overwrite the
        // body.
        return xdr_setpos(x, at) && xdr_u_int(x, &len) && xdr_setpos(x, end);
    }
    if (x->x_op == XDR_DECODE) {
        u_int len = 0;
        if (!xdr_u_int(x, &len)) return FALSE;
    }
    return body(x, v);
}

// A presence word comes before the string, so null and empty differ: null takes 4 bytes, an empty
// string 8, and "ab" 12 with padding. Before decoding, *s must be null for xdr_string to allocate
// the memory, or point to a large enough buffer.
inline bool_t ustring(XDR* x, unsigned char** s) {
    bool_t present = *s != nullptr;
    if (!xdr_bool(x, &present)) return FALSE;
    if (!present) return TRUE;
    return xdr_string(x, reinterpret_cast<char**>(s), kMaxString);
}

// Takes one zero word on the wire. The pointer is always cleared, and a decoded word is dropped.
inline bool_t reserved(XDR* x, void** r) {
    u_int zero = 0;
    *r = nullptr;
    return x->x_op == XDR_FREE ? TRUE : xdr_u_int(x, &zero);
}

// XDR has no item below 32 bits, so the value travels in a full word and its low bits are kept on
// decoding. When freeing, w is untouched and the value is stored back unchanged.
inline bool_t narrow(XDR* x, uint8_t* v) {
    u_int w = *v;
    if (!xdr_u_int(x, &w)) return FALSE;
    *v = static_cast<uint8_t>(w);
    return TRUE;
}
inline bool_t narrow(XDR* x, uint16_t* v) {
    u_int w = *v;
    if (!xdr_u_int(x, &w)) return FALSE;
    *v = static_cast<uint16_t>(w);
    return TRUE;
}
inline bool_t boolean(XDR* x, bool* v) {
    bool_t b = *v;
    if (!xdr_bool(x, &b)) return FALSE;
    *v = b != 0;
    return TRUE;
}
inline bool_t hyper(XDR* x, uint64_t* v) { return xdr_uint64_t(x, v); }
template <typename E>
bool_t enumeration(XDR* x, E* v) {
    u_int w = static_cast<u_int>(*v);
    if (!xdr_u_int(x, &w)) return FALSE;
    *v = static_cast<E>(w);
    return TRUE;
}

inline bool_t netaddr(XDR* x, sockaddr_storage* a) {
    if (x->x_op == XDR_FREE) return TRUE;
    // The wire uses 10 for IPv6 on every platform, whatever the local value of AF_INET6, and
    // decoding maps it back.
    u_int family = a->ss_family == AF_INET6 ? 10 : a->ss_family;
    if (!xdr_u_int(x, &family)) return FALSE;
    if (x->x_op == XDR_DECODE) a->ss_family = family == 10 ? AF_INET6 : family;
    auto* v4 = reinterpret_cast<sockaddr_in*>(a);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(a);
    // XDR does its own byte swapping, so the port must be in host order here. The v4 view serves
    // both families because the port has the same offset in each.
    u_int port = ntohs(v4->sin_port);
    if (!xdr_u_int(x, &port)) return FALSE;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    if (a->ss_family == AF_INET) return xdr_opaque(x, reinterpret_cast<char*>(&v4->sin_addr), 4);
    if (a->ss_family == AF_INET6) return xdr_opaque(x, reinterpret_cast<char*>(&v6->sin6_addr), 16);
    // An unset address is just the family and port words, 8 bytes, against 12 for IPv4 and 24 for
    // IPv6. Other families fail.
    return a->ss_family == 0;
}

// xdr_array allocates the elements when decoding into a null pointer and releases them when
// freeing. More than kMaxArray elements make it fail, and the count is stored back even then.
template <typename T>
bool_t list(XDR* x, T** array, uint32_t* count, bool_t (*element)(XDR*, T*)) {
    u_int n = *count;
    bool_t ok = xdr_array(x, reinterpret_cast<char**>(array), &n, kMaxArray, sizeof(T),
                          reinterpret_cast<xdrproc_t>(element));
    *count = n;
    return ok;
}

inline bool_t physaddrBody(XDR* x, qmx_physaddr_t* p) {
    if (!enumeration(x, &p->hw_family)) return FALSE;
    // The hardware family decides whether an address follows. Six bytes are padded to eight by
    // xdr_opaque, so both kinds have the same size; any other family has no address bytes.
    if (p->hw_family == QMX_PHYSADDR_MAC6 && !xdr_opaque(x, reinterpret_cast<char*>(p->addr.mac6), 6)) return FALSE;
    if (p->hw_family == QMX_PHYSADDR_MAC8 && !xdr_opaque(x, reinterpret_cast<char*>(p->addr.mac8), 8)) return FALSE;
    return reserved(x, &p->reserved);
}
inline bool_t physaddr(XDR* x, qmx_physaddr_t* p) { return structure(x, p, physaddrBody); }

inline bool_t sysCapBody(XDR* x, qmx_sys_cap_t* c) {
    return hyper(x, &c->capabilities) && hyper(x, &c->enabled) && reserved(x, &c->reserved);
}
inline bool_t phyBody(XDR* x, qmx_phy_layer_info_t* p) {
    return boolean(x, &p->full_duplex) && narrow(x, &p->speed) && boolean(x, &p->auto_neg_decl) &&
           boolean(x, &p->auto_neg_supp) && boolean(x, &p->auto_neg_enab) && reserved(x, &p->reserved);
}
inline bool_t vlanTagBody(XDR* x, qmx_vlan_info_tag_t* t) {
    return narrow(x, &t->app_type) && narrow(x, &t->vlan_id) && reserved(x, &t->reserved);
}
inline bool_t vlanTag(XDR* x, qmx_vlan_info_tag_t* t) { return structure(x, t, vlanTagBody); }
inline bool_t vlanListBody(XDR* x, qmx_vlan_info_tag_list_t* l) { return list(x, &l->tags, &l->tags_count, vlanTag); }
inline bool_t deviceBody(XDR* x, qmx_device_info_t* d) {
    return ustring(x, &d->sysname) && ustring(x, &d->sysobject) && ustring(x, &d->hw_rev) && ustring(x, &d->fw_rev) &&
           ustring(x, &d->sw_rev) && ustring(x, &d->serialno) && ustring(x, &d->mfr_name) &&
           ustring(x, &d->model_name) && ustring(x, &d->asset_id) && reserved(x, &d->reserved);
}
inline bool_t tlvBody(XDR* x, qmx_app_spec_tlv_t* t) {
    u_int len = t->value_len;
    // The result is kept in ok so that value_len is stored back even after a failure. The value
    // has its own limit, larger than that for strings.
    bool_t ok = hyper(x, &t->protocol_id) && narrow(x, &t->tag) &&
                xdr_bytes(x, reinterpret_cast<char**>(&t->value), &len, 204800);
    t->value_len = len;
    return ok;
}
inline bool_t tlv(XDR* x, qmx_app_spec_tlv_t* t) { return structure(x, t, tlvBody); }
inline bool_t tlvListBody(XDR* x, qmx_app_spec_tlv_list_t* l) { return list(x, &l->tlvs, &l->tlvs_count, tlv); }
inline bool_t addrListBody(XDR* x, qmx_netaddr_list_t* l) { return list(x, &l->addrs, &l->addrs_count, netaddr); }

inline bool_t nghbrBody(XDR* x, qmx_nghbr_t* n) {
    // The order of the terms is the wire order, and the first failure stops the rest. Nested
    // structures carry their own length word, whereas net_addr and the elements of the address
    // lists do not.
    return xdr_u_int(x, &n->change_mask) && hyper(x, &n->netif_id) && hyper(x, &n->proto_id) &&
           physaddr(x, &n->physical_addr) && netaddr(x, &n->net_addr) && ustring(x, &n->chassis_name) &&
           ustring(x, &n->local_if_name) && ustring(x, &n->remote_if_name) && xdr_u_int(x, &n->mtu) &&
           structure(x, &n->sys_cap, sysCapBody) && structure(x, &n->phy_layer_info, phyBody) &&
           structure(x, &n->vlan_info_tags, vlanListBody) && structure(x, &n->device_info, deviceBody) &&
           boolean(x, &n->ext_trust_support) && narrow(x, &n->cos) && structure(x, &n->spec_tlvs, tlvListBody) &&
           xdr_u_int(x, &n->second_port_status) && structure(x, &n->addresses, addrListBody) &&
           structure(x, &n->mgmt_addresses, addrListBody) && reserved(x, &n->reserved);
}
inline bool_t nghbr(XDR* x, qmx_nghbr_t* n) { return structure(x, n, nghbrBody); }

inline bool_t flowListBody(XDR* x, qmx_flow_list_t* l) { return list(x, &l->handles, &l->handles_count, hyper); }
inline bool_t flowList(XDR* x, qmx_flow_list_t* l) { return structure(x, l, flowListBody); }

// The notification of a destroyed flow: the event word, then the optional handle.
inline bool_t flowDestroyedBody(XDR* x, qmx_event_notification_t* n) {
    // xdr_pointer writes a presence word before the handle, so the body is 16 bytes with a handle
    // and 8 without. Decoding allocates the handle. This form fits only events that use the handle
    // member of the union.
    return enumeration(x, &n->event) &&
           xdr_pointer(x, reinterpret_cast<char**>(&n->u.handle), sizeof(uint64_t),
                       reinterpret_cast<xdrproc_t>(xdr_uint64_t));
}
inline bool_t flowDestroyed(XDR* x, qmx_event_notification_t* n) { return structure(x, n, flowDestroyedBody); }

}  // namespace tirpc

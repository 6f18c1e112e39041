// Neighbours, the endpoint's own identity, application data and SNMP identity.
#include "XdrRecordMacros.h"

#include <QtEndian>

#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <limits>

namespace qmx {

// Moves neighbour, device, application and SNMP identity records through a CppXdr visitor, each by
// a visitFields routine whose calls follow the wire order. For qmx_nghbr_t there is a second,
// direct route: its handle runs takeNghbr over a private cursor and commits with skipTo on
// success. On failure it releases and zeroes the record, and the field visit starts again from the
// same bytes. The two routes have to agree on field order, ranges and limits, and releaseNghbr has
// to know each allocation that takeNghbr can make.
QMX_XDR_RECORD(qmx_physaddr_t) {
    x.handle("hw_family", r.hw_family);
    // The family is visited first because on decode it has only just been read, and it picks the
    // arm that follows. takePhysaddr accepts the same three families and leaves others to this
    // switch.
    switch (r.hw_family) {
    case QMX_PHYSADDR_NONE: break;
    case QMX_PHYSADDR_MAC6: x.handleVector("mac6", 6, r.addr.mac6); break;
    case QMX_PHYSADDR_MAC8: x.handleVector("mac8", 8, r.addr.mac8); break;
    default: x.unknownArm();
    }
    x.handleReserved(r.reserved);
}
QMX_XDR_RECORD(qmx_sys_cap_t) {
    x.handle("capabilities", r.capabilities);
    x.handle("enabled", r.enabled);
    x.handleReserved(r.reserved);
}
QMX_XDR_RECORD(qmx_phy_layer_info_t) {
    x.handle("full_duplex", r.full_duplex);
    x.handle("speed", r.speed);
    x.handle("auto_neg_decl", r.auto_neg_decl);
    x.handle("auto_neg_supp", r.auto_neg_supp);
    x.handle("auto_neg_enab", r.auto_neg_enab);
    x.handleReserved(r.reserved);
}
QMX_XDR_RECORD(qmx_vlan_info_tag_t) {
    x.handle("app_type", r.app_type);
    x.handle("vlan_id", r.vlan_id);
    x.handleReserved(r.reserved);
}
QMX_XDR_RECORD(qmx_vlan_info_tag_list_t) { x.handleList("tags", r.tags_count, r.tags); }
QMX_XDR_RECORD(qmx_device_info_t) {
    x.handle("sysname", r.sysname);
    x.handle("sysobject", r.sysobject);
    x.handle("hw_rev", r.hw_rev);
    x.handle("fw_rev", r.fw_rev);
    x.handle("sw_rev", r.sw_rev);
    x.handle("serialno", r.serialno);
    x.handle("mfr_name", r.mfr_name);
    x.handle("model_name", r.model_name);
    x.handle("asset_id", r.asset_id);
    x.handleReserved(r.reserved);
}
QMX_XDR_RECORD(qmx_endpoint_info_t) {
    x.handle("chassis_name", r.chassis_name);
    x.handle("device_info", r.device_info);
    x.handleReserved(r.reserved);
}
QMX_XDR_RECORD(qmx_app_spec_tlv_t) {
    x.handle("protocol_id", r.protocol_id);
    x.handle("tag", r.tag);
    // Length and bytes go in one call, since a decode has to set both. takeOpaque is the direct
    // counterpart: a count word, then the bytes padded to a multiple of four.
    x.handle("value", r.value_len, r.value);
}
QMX_XDR_RECORD(qmx_app_spec_tlv_list_t) { x.handleList("tlvs", r.tlvs_count, r.tlvs); }
template <>
const char* getQmxType<qmx_nghbr_t>(const qmx_nghbr_t*) {
    return "qmx_nghbr_t";
}

// The order here is the wire order, and takeNghbr repeats it. A field added to one must be added
// to the other at the same place, and to releaseNghbr if it owns heap memory.
static void visitFields(CppXdr& x, qmx_nghbr_t& r) {
    x.handle("change_mask", r.change_mask);
    x.handle("netif_id", r.netif_id);
    x.handle("proto_id", r.proto_id);
    x.handle("physical_addr", r.physical_addr);
    x.handle("net_addr", r.net_addr);
    x.handle("chassis_name", r.chassis_name);
    x.handle("local_if_name", r.local_if_name);
    x.handle("remote_if_name", r.remote_if_name);
    x.handle("mtu", r.mtu);
    x.handle("sys_cap", r.sys_cap);
    x.handle("phy_layer_info", r.phy_layer_info);
    x.handle("vlan_info_tags", r.vlan_info_tags);
    x.handle("device_info", r.device_info);
    x.handle("ext_trust_support", r.ext_trust_support);
    x.handle("cos", r.cos);
    x.handle("spec_tlvs", r.spec_tlvs);
    x.handle("second_port_status", r.second_port_status);
    x.handle("addresses", r.addresses);
    x.handle("mgmt_addresses", r.mgmt_addresses);
    x.handleReserved(r.reserved);
}

namespace {

// The unread bytes of one structure. Every take fails (false) when its bytes
// are not all there or the value is one the field visit would refuse or read
// in its own way: the caller then leaves the record to the field visit, which
// decodes it or reports the fault.
struct In {
    const unsigned char* p;
    const unsigned char* end;
    uint32_t left() const { return static_cast<uint32_t>(end - p); }
};

bool takeWord(In& in, uint32_t& v) {
    // The cursor moves only once all four bytes are known to be there, so a short read leaves it
    // where it was.
    if (in.left() < 4) return false;
    v = qFromBigEndian<quint32>(in.p);
    in.p += 4;
    return true;
}

bool takeHyper(In& in, uint64_t& v) {
    if (in.left() < 8) return false;
    v = qFromBigEndian<quint64>(in.p);
    in.p += 8;
    return true;
}

template <typename T>
bool takeNarrow(In& in, T& v) {
    uint32_t w;
    // The wire carries a full word even for a narrower field. With a 16-bit T, 65535 is stored
    // while 65536 fails, so an oversized value is never cut down silently. The word is already
    // consumed by then, which does no harm because a failure abandons the whole attempt.
    if (!takeWord(in, w) || w > std::numeric_limits<T>::max()) return false;
    v = static_cast<T>(w);
    return true;
}

bool takeFlag(In& in, bool& v) {
    uint32_t w;
    if (!takeWord(in, w)) return false;
    // Every non-zero word counts as true, not just 1.
    v = w != 0;
    return true;
}

// XDR pads variable data to four bytes: 5 gives 8, and 8 stays 8. Callers compare n with its limit
// first, because the three highest 32-bit values would wrap round to 0 here.
uint32_t padded(uint32_t n) { return (n + 3u) & ~3u; }

// A structure's body; the enclosing bytes move past it, unknown trailing fields included.
bool takeStruct(In& in, In& body) {
    uint32_t len;
    if (!takeWord(in, len) || len > in.left()) return false;
    // The body gets its own end, so reads inside the record cannot run into the next one. With a
    // length of 12 and fields that use 8, the last 4 bytes stay unread in the body while the outer
    // cursor is already past them.
    body = In{in.p, in.p + len};
    in.p += len;
    return true;
}

// Only an empty reserved word: reserved bytes go the field visit's way.
bool takeReserved(In& in, void*& reserved) {
    uint32_t w;
    if (!takeWord(in, w) || w != 0) return false;
    reserved = nullptr;
    return true;
}

bool takeString(In& in, bool emptyStrings, unsigned char*& s) {
    uint32_t present, n;
    if (!takeWord(in, present)) return false;
    // An absent string has no length word after the presence word. With emptyStrings it becomes a
    // one-byte heap string, not a literal, because releaseNghbr passes the pointer to free.
    if (!present) {
        s = emptyStrings ? static_cast<unsigned char*>(std::calloc(1, 1)) : nullptr;
        // A null result is a success when nulls are wanted, and a failed allocation when they are
        // not.
        return s || !emptyStrings;
    }
    if (!takeWord(in, n) || n > CppXdr::MAX_STRING || padded(n) > in.left()) return false;
    // One byte more than the wire length, for the terminator that the wire does not carry. A
    // 5-byte string allocates 6 bytes here and moves the cursor by 8.
    s = static_cast<unsigned char*>(std::malloc(n + 1));
    if (!s) return false;
    std::memcpy(s, in.p, n);
    s[n] = '\0';
    in.p += padded(n);
    return true;
}

bool takeOpaque(In& in, uint32_t& len, uint8_t*& data) {
    uint32_t n;
    if (!takeWord(in, n) || n > CppXdr::MAX_BYTES || padded(n) > in.left()) return false;
    // Cleared before the allocation, and len is set only after the copy, so a failure never leaves
    // a length without its data.
    len = 0;
    data = nullptr;
    if (n == 0) return true;
    data = static_cast<uint8_t*>(std::malloc(n));
    if (!data) return false;
    std::memcpy(data, in.p, n);
    len = n;
    in.p += padded(n);
    return true;
}

bool takeNetaddr(In& in, sockaddr_storage& a) {
    uint32_t family, port;
    if (!takeWord(in, family) || !takeWord(in, port) || port > 0xFFFFu) return false;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
    // The wire uses fixed family numbers, 2 for IPv4 and 10 for IPv6, which are translated because
    // the value of AF_INET6 differs between platforms. Family 0 is an unset address: only its port
    // follows.
    if (family == 2) {
        if (in.left() < 4) return false;
        a.ss_family = AF_INET;
        // The address bytes are copied unswapped, since a sockaddr keeps them in network order as
        // the wire does.
        std::memcpy(&v4->sin_addr, in.p, 4);
        in.p += 4;
    } else if (family == 10) {
        if (in.left() < 16) return false;
        a.ss_family = AF_INET6;
        std::memcpy(&v6->sin6_addr, in.p, 16);
        in.p += 16;
    } else if (family == 0) {
        a.ss_family = 0;
    } else {
        return false;
    }
    // One store serves both families, as sin_port and sin6_port lie at the same offset. takeWord
    // gave the port in host order, so htons turns it back.
    v4->sin_port = htons(static_cast<uint16_t>(port));
    return true;
}

// A list's count, checked as the field visit checks it, and its zero-filled
// elements, stored at once so that a failure later releases them.
template <typename T>
bool takeList(In& in, uint32_t& count, T*& array) {
    uint32_t n;
    // Each element takes at least one word on the wire, so the bytes that are left bound the
    // allocation: with 100 left, a count of 26 is refused. The product is formed in 64 bits so
    // that a huge count cannot wrap below the limit.
    if (!takeWord(in, n) || n > CppXdr::MAX_ARRAY || static_cast<uint64_t>(n) * 4u > in.left()) return false;
    array = nullptr;
    count = 0;
    if (n == 0) return true;
    // Zero-filling matters for TLVs: if the third of five fails, the value pointers of the later
    // ones are null and releaseNghbr can pass them all to free.
    array = static_cast<T*>(std::calloc(n, sizeof(T)));
    if (!array) return false;
    count = n;
    return true;
}

bool takePhysaddr(In& in, qmx_physaddr_t& r) {
    In b;
    uint32_t family;
    if (!takeStruct(in, b) || !takeWord(b, family)) return false;
    r.hw_family = static_cast<qmx_physaddr_af_t>(family);
    if (family == QMX_PHYSADDR_MAC6 || family == QMX_PHYSADDR_MAC8) {
        // Both kinds occupy 8 bytes: a MAC6 is 6 bytes and 2 of padding. Only the meaningful bytes
        // are copied, but the cursor moves by 8 either way.
        if (b.left() < 8) return false;
        std::memcpy(r.addr.mac8, b.p, family == QMX_PHYSADDR_MAC6 ? 6 : 8);
        b.p += 8;
    } else if (family != QMX_PHYSADDR_NONE) {
        return false;
    }
    return takeReserved(b, r.reserved);
}

bool takeSysCap(In& in, qmx_sys_cap_t& r) {
    In b;
    // The && chain runs from left to right and stops at the first failure, so its order is the
    // wire order and must not be rearranged.
    return takeStruct(in, b) && takeHyper(b, r.capabilities) && takeHyper(b, r.enabled) && takeReserved(b, r.reserved);
}

bool takePhyLayer(In& in, qmx_phy_layer_info_t& r) {
    In b;
    return takeStruct(in, b) && takeFlag(b, r.full_duplex) && takeNarrow(b, r.speed) && takeFlag(b, r.auto_neg_decl) &&
           takeFlag(b, r.auto_neg_supp) && takeFlag(b, r.auto_neg_enab) && takeReserved(b, r.reserved);
}

bool takeVlanTags(In& in, qmx_vlan_info_tag_list_t& r) {
    In b;
    if (!takeStruct(in, b) || !takeList(b, r.tags_count, r.tags)) return false;
    for (uint32_t i = 0; i < r.tags_count; ++i) {
        qmx_vlan_info_tag_t& t = r.tags[i];
        In e;
        if (!takeStruct(b, e) || !takeNarrow(e, t.app_type) || !takeNarrow(e, t.vlan_id) ||
            !takeReserved(e, t.reserved))
            return false;
    }
    return true;
}

bool takeDeviceInfo(In& in, bool es, qmx_device_info_t& r) {
    In b;
    return takeStruct(in, b) && takeString(b, es, r.sysname) && takeString(b, es, r.sysobject) &&
           takeString(b, es, r.hw_rev) && takeString(b, es, r.fw_rev) && takeString(b, es, r.sw_rev) &&
           takeString(b, es, r.serialno) && takeString(b, es, r.mfr_name) && takeString(b, es, r.model_name) &&
           takeString(b, es, r.asset_id) && takeReserved(b, r.reserved);
}

bool takeTlvs(In& in, qmx_app_spec_tlv_list_t& r) {
    In b;
    if (!takeStruct(in, b) || !takeList(b, r.tlvs_count, r.tlvs)) return false;
    for (uint32_t i = 0; i < r.tlvs_count; ++i) {
        qmx_app_spec_tlv_t& t = r.tlvs[i];
        In e;
        if (!takeStruct(b, e) || !takeHyper(e, t.protocol_id) || !takeNarrow(e, t.tag) ||
            !takeOpaque(e, t.value_len, t.value))
            return false;
    }
    return true;
}

bool takeAddrs(In& in, qmx_netaddr_list_t& r) {
    In b;
    if (!takeStruct(in, b) || !takeList(b, r.addrs_count, r.addrs)) return false;
    // Unlike VLAN tags and TLVs, addresses have no length word of their own, so they are read
    // straight from the list body.
    for (uint32_t i = 0; i < r.addrs_count; ++i)
        if (!takeNetaddr(b, r.addrs[i])) return false;
    return true;
}

// The whole neighbour when every field is there; whatever it allocated stays
// in the record, so that releaseNghbr frees it after a failure.
bool takeNghbr(In& in, bool es, qmx_nghbr_t& r) {
    In b;
    // A record that ends before the last field fails here even if its fields so far were good, and
    // the field visit then takes it from the start.
    return takeStruct(in, b) && takeWord(b, r.change_mask) && takeHyper(b, r.netif_id) && takeHyper(b, r.proto_id) &&
           takePhysaddr(b, r.physical_addr) && takeNetaddr(b, r.net_addr) && takeString(b, es, r.chassis_name) &&
           takeString(b, es, r.local_if_name) && takeString(b, es, r.remote_if_name) && takeWord(b, r.mtu) &&
           takeSysCap(b, r.sys_cap) && takePhyLayer(b, r.phy_layer_info) && takeVlanTags(b, r.vlan_info_tags) &&
           takeDeviceInfo(b, es, r.device_info) && takeFlag(b, r.ext_trust_support) && takeNarrow(b, r.cos) &&
           takeTlvs(b, r.spec_tlvs) && takeWord(b, r.second_port_status) && takeAddrs(b, r.addresses) &&
           takeAddrs(b, r.mgmt_addresses) && takeReserved(b, r.reserved);
}

// What the free visitor would release, without a visit per field.
void releaseNghbr(qmx_nghbr_t& r) {
    // Fields that takeNghbr never reached are still null if the record came in zeroed, and free
    // ignores null.
    std::free(r.chassis_name);
    std::free(r.local_if_name);
    std::free(r.remote_if_name);
    std::free(r.vlan_info_tags.tags);
    qmx_device_info_t& d = r.device_info;
    for (unsigned char* s :
         {d.sysname, d.sysobject, d.hw_rev, d.fw_rev, d.sw_rev, d.serialno, d.mfr_name, d.model_name, d.asset_id})
        std::free(s);
    // The values go before the array, because the array holds the only pointers to them.
    if (r.spec_tlvs.tlvs)
        for (uint32_t i = 0; i < r.spec_tlvs.tlvs_count; ++i) std::free(r.spec_tlvs.tlvs[i].value);
    std::free(r.spec_tlvs.tlvs);
    std::free(r.addresses.addrs);
    std::free(r.mgmt_addresses.addrs);
    r.physical_addr.reserved = nullptr;
    r.sys_cap.reserved = nullptr;
    r.phy_layer_info.reserved = nullptr;
    d.reserved = nullptr;
    r.reserved = nullptr;
}

}  // namespace

// Neighbour lists and events are decoded and freed often, and one virtual
// visit per field cost more than the allocations. So the decoder reads a
// neighbour whole when every field is there, in range and without reserved
// bytes, and the free releases it directly; anything else (older or odd
// records, faults) takes the field visit, which decodes or refuses it.
template <>
void CppXdr::handle<qmx_nghbr_t>(const char* name, qmx_nghbr_t& value) {
    if (CppXdrReader* rd = reader()) {
        // The takes work on a copy of the position, so the reader itself does not move until
        // skipTo and a failed attempt needs no rewind. The record must own nothing on entry: the
        // takes overwrite its pointers without freeing them.
        In in{rd->cursor(), rd->limit()};
        if (takeNghbr(in, rd->emptyStrings(), value)) {
            rd->skipTo(in.p);
            return;
        }
        releaseNghbr(value);
        // releaseNghbr leaves most pointers dangling, and scalars may be half filled. Without this
        // the field visit would start on a record that still refers to freed memory.
        std::memset(static_cast<void*>(&value), 0, sizeof value);
    } else if (getDirection() == Free) {
        releaseNghbr(value);
        return;
    }
    // Reached by a decode that the direct route gave up, and by each direction other than Free
    // that has no reader.
    beginShrinkable(name ? name : "qmx_nghbr_t");
    visitFields(*this, value);
    endShrinkable();
}

QMX_XDR_RECORD(qmx_nghbr_list_t) { x.handleList("nghbrs", r.nghbrs_count, r.nghbrs); }
QMX_XDR_RECORD(qmx_nghbr_snmp_oid_t) { x.handleList("subs", r.subs_count, r.subs); }
// This record and the application records below have no reserved word at the end, unlike the
// neighbour structures above.
QMX_XDR_RECORD(qmx_nghbr_snmp_info_t) {
    x.handle("sysObjectId", r.sysObjectId);
    x.handle("addresses", r.addresses);
}
QMX_XDR_RECORD(qmx_sub_app_t) {
    x.handle("app_type", r.app_type);
    x.handle("unknown_flag", r.unknown_flag);
    x.handle("tagged_flag", r.tagged_flag);
    x.handle("vlan_id", r.vlan_id);
    x.handle("l2_priority", r.l2_priority);
    x.handle("dscp", r.dscp);
}
QMX_XDR_RECORD(qmx_sub_app_list_t) { x.handleList("sub_apps", r.sub_apps_count, r.sub_apps); }
QMX_XDR_RECORD(qmx_app_info_impl_t) {
    x.handle("app_name", r.app_name);
    x.handle("sub_apps", r.sub_apps);
}

}  // namespace qmx

// Neighbours, the endpoint's own identity, application data and SNMP identity.
#include "XdrRecordMacros.h"

namespace qmx {

QMX_XDR_RECORD(qmx_physaddr_t) {
    x.handle("hw_family", r.hw_family);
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
    x.handle("value", r.value_len, r.value);
}
QMX_XDR_RECORD(qmx_app_spec_tlv_list_t) { x.handleList("tlvs", r.tlvs_count, r.tlvs); }
QMX_XDR_RECORD(qmx_nghbr_t) {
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
QMX_XDR_RECORD(qmx_nghbr_list_t) { x.handleList("nghbrs", r.nghbrs_count, r.nghbrs); }
QMX_XDR_RECORD(qmx_nghbr_snmp_oid_t) { x.handleList("subs", r.subs_count, r.subs); }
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

// Byte buffers, maps, lists, the typed variant, version, credentials and the
// client-management records.
#include "XdrRecordMacros.h"

namespace qmx {

QMX_XDR_ENUMS(QMX_XDR_ENUM)

QMX_XDR_RECORD(qmx_blob_t) { x.handle("value", r.len, r.value); }
QMX_XDR_RECORD(qmx_buff_val_t) { x.handle("data", r.len, r.data); }
QMX_XDR_RECORD(qmx_map_item_t) {
    x.handle("key", r.key);
    x.handle("value", r.value);
}
// The count travels ahead of the entries, as the hand-written RTP flow encoder in
// XdrMonitoring.cpp also lays it out: three items give the word 3 and then three item records.
QMX_XDR_RECORD(qmx_map_t) { x.handleList("items", r.items_count, r.items); }
QMX_XDR_RECORD(qmx_binary_map_item_t) {
    x.handle("key", r.key);
    x.handle("value", r.value);
}
QMX_XDR_RECORD(qmx_binary_map_t) { x.handleList("items", r.items_count, r.items); }
QMX_XDR_RECORD(qmx_string_list_t) { x.handleList("strings", r.strings_count, r.strings); }
QMX_XDR_RECORD(qmx_netaddr_list_t) { x.handleList("addrs", r.addrs_count, r.addrs); }
QMX_XDR_RECORD(qmx_name_value_t) {
    x.handle("name", r.name);
    x.handle("value", r.value);
}
QMX_XDR_RECORD(qmx_name_value_list_t) { x.handleList("pairs", r.pairs_count, r.pairs); }

// The tag has to be visited before the union, since on decoding the switch reads the value that
// the line above it has just filled in. A tag of QMX_DATATYPE_DOUBLE thus brings in dvalue and no
// other member.
QMX_XDR_RECORD(qmx_variant_t) {
    x.handle("datatype", r.datatype);
    switch (r.datatype) {
    case QMX_DATATYPE_STRING: x.handle("strvalue", r.u.strvalue); break;
    case QMX_DATATYPE_DOUBLE: x.handle("dvalue", r.u.dvalue); break;
    case QMX_DATATYPE_LONG: x.handle("lvalue", r.u.lvalue); break;
    case QMX_DATATYPE_POINTER: x.handle("pvalue", r.u.pvalue); break;
    case QMX_DATATYPE_ULONG: x.handle("ulvalue", r.u.ulvalue); break;
    case QMX_DATATYPE_ULONGLONG: x.handle("ullvalue", r.u.ullvalue); break;
    case QMX_DATATYPE_NETADDR: x.handle("netaddrvalue", r.u.netaddrvalue); break;
    case QMX_DATATYPE_USHORT: x.handle("usvalue", r.u.usvalue); break;
    case QMX_DATATYPE_UCHAR: x.handle("ucvalue", r.u.ucvalue); break;
    // Without a known tag there is no telling which union member is live, so none is touched.
    default: x.unknownArm();
    }
}

// The order of the calls is the order of the fields on the wire, so moving a line here changes the
// format for both peers. An empty reserved part still takes one zero word at the end.
QMX_XDR_RECORD(qmx_version_t) {
    x.handle("major", r.major);
    x.handle("minor", r.minor);
    x.handle("service_pack", r.service_pack);
    x.handle("hot_fix", r.hot_fix);
    x.handle("build", r.build);
    x.handleReserved(r.reserved);
}

QMX_XDR_RECORD(qmx_creds_userpass_t) {
    x.handle("username", r.username);
    x.handle("password", r.password);
}
QMX_XDR_RECORD(qmx_creds_certs_t) {
    x.handle("client_cert", r.client_cert);
    x.handle("key", r.key);
}
QMX_XDR_RECORD(qmx_credentials_t) {
    x.handle("creds_type", r.creds_type);
    // domain and trustedCA belong to every kind of credentials, so they stand outside the switch.
    // They sit between the tag and the union on the wire and must stay there.
    x.handle("domain", r.domain);
    x.handle("trustedCA", r.trustedCA);
    switch (r.creds_type) {
    // A valid kind without a payload: it needs its own case so that it does not end up in
    // unknownArm.
    case QMX_CREDS_NONE: break;
    case QMX_CREDS_USERPASS: x.handle("userpass", r.u.userpass); break;
    case QMX_CREDS_CERTS: x.handle("certs", r.u.certs); break;
    default: x.unknownArm();
    }
    x.handleReserved(r.reserved);
}

// The type of each field selects the handle specialization, so changing a member's type in its
// struct changes the encoding without any edit here.
QMX_XDR_RECORD(qmx_client_attr_t) {
    x.handle("properties", r.properties);
    x.handle("credentials", r.credentials);
}
QMX_XDR_RECORD(qmx_set_client_attributes_t) {
    x.handle("name", r.name);
    x.handle("version", r.version);
    x.handle("attr", r.attr);
}
QMX_XDR_RECORD(qmx_set_app_id_params_t) {
    x.handle("orgName", r.orgName);
    x.handle("appName", r.appName);
    x.handle("appIdOpaque", r.appIdOpaque);
}
// This record and qmx_log_info_t visit the same two fields in the same order, but they are
// separate types, and a field added to one does not reach the other.
QMX_XDR_RECORD(qmx_logger_config_t) {
    x.handle("name", r.name);
    x.handle("target", r.target);
}
QMX_XDR_RECORD(qmx_log_info_t) {
    x.handle("name", r.name);
    x.handle("target", r.target);
}
QMX_XDR_RECORD(qmx_log_info_list_t) { x.handleList("logs", r.logs_count, r.logs); }
QMX_XDR_RECORD(qmx_proto_t) {
    x.handle("name", r.name);
    x.handle("handle", r.handle);
    x.handle("status", r.status);
    x.handleReserved(r.reserved);
}
QMX_XDR_RECORD(qmx_proto_list_t) { x.handleList("protos", r.protos_count, r.protos); }
QMX_XDR_RECORD(qmx_proto_set_status_params_t) {
    x.handle("handle", r.handle);
    x.handle("enable", r.enable);
}
QMX_XDR_RECORD(qmx_test_data_t) { x.handle("char_data", r.char_data); }

}  // namespace qmx

// The wire records of the media services interface, as plain structures whose
// members follow the wire order, readable from C. Owned memory comes from
// malloc/calloc.
#pragma once

#include "qmx/qmx_errors.h"
#include "qmx/qmx_events.h"

#ifndef __cplusplus
#include <stdbool.h>
#endif

// ---- common ----
typedef struct { uint32_t len; uint8_t* value; } qmx_blob_t;
// The bytes are counted by len and need no terminator, so they may contain zeros. The layout
// equals that of qmx_blob_t, but the types are distinct and one cannot be assigned to the other.
typedef struct { uint32_t len; uint8_t* data; } qmx_buff_val_t;
typedef struct { unsigned char* key; unsigned char* value; } qmx_map_item_t;
// The shape used for lists in these records: a count, then a pointer to that many elements, so
// items_count 3 goes with items[0] to items[2]. Assigning the struct copies the pointer and not
// the elements. Both copies then refer to the same memory, which may be freed through one of them
// only.
typedef struct { uint32_t items_count; qmx_map_item_t* items; } qmx_map_t;
// The value carries its own length and can hold arbitrary bytes, whereas the value of a
// qmx_map_item_t has no length beside it and its end must be found from the content.
typedef struct { unsigned char* key; qmx_buff_val_t value; } qmx_binary_map_item_t;
typedef struct { uint32_t items_count; qmx_binary_map_item_t* items; } qmx_binary_map_t;
// Ownership has two levels here: the array of pointers and the strings behind them. The strings
// have to be freed before the array, since the array is the only record of where they are.
typedef struct { uint32_t strings_count; unsigned char** strings; } qmx_string_list_t;
// The addresses lie in the array by value, so freeing addrs releases the whole list, unlike the
// string list with its separate strings.
typedef struct { uint32_t addrs_count; qmx_netaddr_t* addrs; } qmx_netaddr_list_t;
typedef struct { unsigned char* name; unsigned char* value; } qmx_name_value_t;
typedef struct { uint32_t pairs_count; qmx_name_value_t* pairs; } qmx_name_value_list_t;

// These numbers tag the union in qmx_variant_t and also the one in qmx_loc_catype_t, so changing
// one affects how both are read. A record cleared by calloc has tag 0, which is a string with a
// null pointer and not an empty variant.
typedef enum QMX_ENUM_BASE {
    QMX_DATATYPE_STRING = 0,
    QMX_DATATYPE_DOUBLE = 1,
    QMX_DATATYPE_LONG = 2,
    QMX_DATATYPE_POINTER = 3,
    QMX_DATATYPE_ULONG = 4,
    QMX_DATATYPE_ULONGLONG = 5,
    QMX_DATATYPE_NETADDR = 6,
    QMX_DATATYPE_USHORT = 7,
    QMX_DATATYPE_UCHAR = 8,
} qmx_data_type_t;

// The tag says which union member is live, and it must be set together with the value: tag 2 goes
// with lvalue, tag 5 with ullvalue. Reading through the wrong member gives another number, as the
// bits of lvalue -1 are 4294967295 in ulvalue. Only strvalue and pvalue refer to separate memory,
// so a release has to look at the tag first. The socket address sets the size of the union, even
// for a single byte value.
typedef struct {
    qmx_data_type_t datatype;
    union {
        unsigned char* strvalue;
        double dvalue;
        // Fixed at 32 bits although the tag says LONG, so on a platform with a 64-bit long a value
        // such as 3000000000 does not fit.
        int32_t lvalue;
        qmx_buff_val_t pvalue;
        uint32_t ulvalue;
        uint64_t ullvalue;
        qmx_netaddr_t netaddrvalue;
        uint16_t usvalue;
        uint8_t ucvalue;
    } u;
} qmx_variant_t;

typedef struct {
    uint8_t major;
    uint8_t minor;
    uint8_t service_pack;
    uint8_t hot_fix;
    uint32_t build;
    void* reserved;
} qmx_version_t;

typedef enum QMX_ENUM_BASE { QMX_CREDS_NONE = 0, QMX_CREDS_USERPASS = 1, QMX_CREDS_CERTS = 2 } qmx_creds_type_t;
typedef struct { unsigned char* username; unsigned char* password; } qmx_creds_userpass_t;
typedef struct { qmx_blob_t client_cert; qmx_blob_t key; } qmx_creds_certs_t;
// The type selects the union arm, and for QMX_CREDS_NONE neither arm applies. The arms begin
// differently: userpass starts with a pointer, certs with the 32-bit length of a blob. Releasing
// the wrong arm would therefore treat a length as an address. The domain and trustedCA strings lie
// outside the union and have to be handled whatever the type is.
typedef struct {
    qmx_creds_type_t creds_type;
    unsigned char* domain;
    unsigned char* trustedCA;
    union {
        qmx_creds_userpass_t userpass;
        qmx_creds_certs_t certs;
    } u;
    void* reserved;
} qmx_credentials_t;

typedef struct { qmx_map_t properties; qmx_credentials_t credentials; } qmx_client_attr_t;
typedef struct { unsigned char* name; unsigned char* version; qmx_client_attr_t attr; } qmx_set_client_attributes_t;
typedef struct { unsigned char* orgName; unsigned char* appName; unsigned char* appIdOpaque; } qmx_set_app_id_params_t;
typedef struct { char* name; char* target; } qmx_logger_config_t;
typedef struct { char* name; char* target; } qmx_log_info_t;
typedef struct { uint32_t logs_count; qmx_log_info_t* logs; } qmx_log_info_list_t;
typedef enum QMX_ENUM_BASE { QMX_PROTO_DISABLED = 0, QMX_PROTO_ENABLED = 1 } qmx_proto_status_t;
typedef struct { char* name; uint64_t handle; qmx_proto_status_t status; void* reserved; } qmx_proto_t;
typedef struct { uint32_t protos_count; qmx_proto_t* protos; } qmx_proto_list_t;
// Members follow the wire order, but the memory layout is the compiler's own. With 8-byte
// alignment this struct takes 16 bytes, 8 for the handle, 1 for the flag and 7 of padding, so
// records have to be encoded member by member and not copied as raw bytes.
typedef struct { uint64_t handle; bool enable; } qmx_proto_set_status_params_t;
typedef struct { char* char_data; } qmx_test_data_t;

// ---- neighbours and endpoint ----
typedef enum QMX_ENUM_BASE { QMX_PHYSADDR_NONE = 0, QMX_PHYSADDR_MAC6 = 1, QMX_PHYSADDR_MAC8 = 2 } qmx_physaddr_af_t;
// Both arms start at the same byte, and hw_family tells how many count: 6 for MAC6, 8 for MAC8.
// Comparing all 8 bytes of two MAC6 addresses can report a difference that lies only in the unused
// last two.
typedef struct {
    qmx_physaddr_af_t hw_family;
    union {
        uint8_t mac6[6];
        uint8_t mac8[8];
    } addr;
    void* reserved;
} qmx_physaddr_t;
typedef struct { uint64_t capabilities; uint64_t enabled; void* reserved; } qmx_sys_cap_t;
typedef struct {
    bool full_duplex;
    uint16_t speed;
    bool auto_neg_decl;
    bool auto_neg_supp;
    bool auto_neg_enab;
    void* reserved;
} qmx_phy_layer_info_t;
typedef struct { uint8_t app_type; uint16_t vlan_id; void* reserved; } qmx_vlan_info_tag_t;
typedef struct { uint32_t tags_count; qmx_vlan_info_tag_t* tags; } qmx_vlan_info_tag_list_t;
typedef struct {
    unsigned char* sysname;
    unsigned char* sysobject;
    unsigned char* hw_rev;
    unsigned char* fw_rev;
    unsigned char* sw_rev;
    unsigned char* serialno;
    unsigned char* mfr_name;
    unsigned char* model_name;
    unsigned char* asset_id;
    void* reserved;
} qmx_device_info_t;
typedef struct { unsigned char* chassis_name; qmx_device_info_t device_info; void* reserved; } qmx_endpoint_info_t;
typedef struct { uint64_t protocol_id; uint16_t tag; uint32_t value_len; uint8_t* value; } qmx_app_spec_tlv_t;
typedef struct { uint32_t tlvs_count; qmx_app_spec_tlv_t* tlvs; } qmx_app_spec_tlv_list_t;
// Mixes inline data with owned memory. The physical and network addresses lie in the struct
// itself, while the three names, the nine strings in device_info, the tag list, the TLV list and
// both address lists point elsewhere, and each TLV has a value buffer of its own. A struct
// assignment duplicates those pointers, so a real copy must allocate each of them anew.
typedef struct {
    uint32_t change_mask;
    uint64_t netif_id;
    uint64_t proto_id;
    qmx_physaddr_t physical_addr;
    qmx_netaddr_t net_addr;
    unsigned char* chassis_name;
    unsigned char* local_if_name;
    unsigned char* remote_if_name;
    uint32_t mtu;
    qmx_sys_cap_t sys_cap;
    qmx_phy_layer_info_t phy_layer_info;
    qmx_vlan_info_tag_list_t vlan_info_tags;
    qmx_device_info_t device_info;
    bool ext_trust_support;
    uint8_t cos;
    qmx_app_spec_tlv_list_t spec_tlvs;
    uint32_t second_port_status;
    qmx_netaddr_list_t addresses;
    qmx_netaddr_list_t mgmt_addresses;
    void* reserved;
} qmx_nghbr_t;
typedef struct { uint32_t nghbrs_count; qmx_nghbr_t* nghbrs; } qmx_nghbr_list_t;
typedef struct { uint32_t subs_count; uint32_t* subs; } qmx_nghbr_snmp_oid_t;
typedef struct { qmx_nghbr_snmp_oid_t sysObjectId; qmx_netaddr_list_t addresses; } qmx_nghbr_snmp_info_t;
// The members are wider than the protocol fields they carry. A VLAN id has 12 bits, a layer 2
// priority 3 and a DSCP 6, so 4095, 7 and 63 are the largest values that fit a packet, and the
// types do not enforce this.
typedef struct {
    uint8_t app_type;
    bool unknown_flag;
    bool tagged_flag;
    uint16_t vlan_id;
    uint8_t l2_priority;
    uint8_t dscp;
} qmx_sub_app_t;
typedef struct { uint32_t sub_apps_count; qmx_sub_app_t* sub_apps; } qmx_sub_app_list_t;
typedef struct { unsigned char* app_name; qmx_sub_app_list_t sub_apps; } qmx_app_info_impl_t;

// ---- locations ----
#define QMX_LOC_CIVIC_INDEX_SIZE 42
typedef struct {
    bool retransmit_allowed;
    uint64_t expiry_time;
    unsigned char* ruleset;
    unsigned char* notes;
    void* reserved;
} qmx_loc_usage_t;
// Resembles qmx_variant_t but is not interchangeable with it: lvalue is an unsigned 64-bit number
// here and a signed 32-bit one there, and pvalue is a bare pointer whose length stands in len. As
// len has 16 bits, a value can be at most 65535 bytes long.
typedef struct {
    uint8_t catype;
    qmx_data_type_t datatype;
    uint16_t len;
    union {
        unsigned char* strvalue;
        double dvalue;
        uint64_t lvalue;
        uint8_t* pvalue;
    } u;
} qmx_loc_catype_t;
typedef struct {
    // Two characters with no room for a terminator, so "US" fills the array. Pass the length 2
    // along when making a string of it, or the read runs on into the members that follow.
    char country_code[2];
    uint16_t catypes_count;
    qmx_loc_catype_t* catypes;
    double accuracy;
    void* reserved;
    // Valid subscripts are 0 to 41, but catype is a byte that can reach 255, so it must be checked
    // before it is used here; 42 is already outside. An entry that points into catypes goes stale
    // when that array is reallocated, and in a plain struct copy it still refers to the source's
    // array.
    qmx_loc_catype_t* index[QMX_LOC_CIVIC_INDEX_SIZE];  // by CAtype; not on the wire
} qmx_loc_civic_t;
typedef struct {
    uint16_t datum;
    double latitude;
    double longitude;
    double accuracy;
    double altitude;
    uint16_t altitude_units;
    double altitude_accuracy;
    void* reserved;
} qmx_loc_geospatial_t;
// The forms of a location are separate pointers and not a union, so one record can carry several
// at once and there is no tag to say which. Each pointer has to be tested for null before use.
// Civic and custom data own further arrays, which must be released before the struct that points
// to them.
typedef struct {
    // This mask has 64 bits, while the one in qmx_nghbr_t has 32. Bits above 31 are lost in a
    // uint32_t, and a constant for them must be shifted as a 64-bit value.
    uint64_t change_mask;
    uint64_t timestamp;
    uint64_t netif_id;
    uint64_t proto_id;
    qmx_loc_usage_t usage;
    unsigned char* string;
    unsigned char* elin;
    qmx_loc_civic_t* civic;
    qmx_loc_geospatial_t* geospatial;
    qmx_name_value_list_t* custom;
    void* reserved;
} qmx_location_t;
typedef struct { uint32_t locs_count; qmx_location_t* locs; } qmx_location_list_t;

// ---- sessions, flows, metadata ----
typedef enum QMX_ENUM_BASE { QMX_FLOW_STATUS_0 = 0, QMX_FLOW_STATUS_MAX = 6 } qmx_flow_status_t;
typedef enum QMX_ENUM_BASE {
    QMX_FLOW_STATS_NONE = 0,
    QMX_FLOW_STATS_RAW_TCP = 1,
    QMX_FLOW_STATS_COOKED_RTP = 2,
    QMX_FLOW_STATS_RAW_RTP = 3,
} qmx_flow_stats_acquisition_type_t;
typedef struct { qmx_map_t properties; } qmx_session_attr_t;
typedef struct {
    qmx_flow_status_t status;
    qmx_flow_stats_acquisition_type_t vm_type;
    uint16_t rtp_cooked_interval;
    qmx_map_t properties;
} qmx_flow_attr_t;
typedef struct { uint64_t flow_handle; qmx_flow_status_t flow_status; } qmx_flow_status_tuple_t;
typedef struct { uint32_t handles_count; uint64_t* handles; } qmx_flow_list_t;
typedef struct { uint32_t id; qmx_variant_t value; } qmx_md_attr_t;
typedef struct { uint32_t attrs_count; qmx_md_attr_t* attrs; } qmx_md_attr_list_t;
// The first two members match qmx_md_attr_t, but the flag behind them can change the element size.
// An array of one type must not be walked through a pointer to the other.
typedef struct { uint32_t id; qmx_variant_t value; bool signal; } qmx_md_attribute_t;
typedef struct { uint32_t attrs_count; qmx_md_attribute_t* attrs; } qmx_md_attribute_list_t;

// ---- monitoring and thresholds ----
typedef struct { uint64_t flow_handle; uint32_t flags; uint32_t monitor_period_s; } qmx_vm_creation_tuple_t;
typedef struct { uint64_t monitor_handle; uint32_t seq_num; } qmx_vm_getstats_tuple_t;
typedef struct { uint32_t handles_count; uint64_t* handles; } qmx_vm_handle_list_t;
typedef struct { uint64_t monitor_handle; uint32_t seq_number; void* reserved; } qmx_vm_report_info_t;
typedef enum QMX_ENUM_BASE {
    QMX_VM_STATS_NONE = 0,
    QMX_VM_STATS_HOST = 1,
    QMX_VM_STATS_FLOW_TCP = 2,
    QMX_VM_STATS_FLOW_RTP = 3,
} qmx_vm_stats_type_t;
typedef enum QMX_ENUM_BASE { QMX_FLOW_DIRECTION_IN = 0, QMX_FLOW_DIRECTION_OUT = 1 } qmx_flow_direction_t;

// Statistics sub-records: (name, width in bits) after "mask", in wire order.
#define QMX_VM_STATS_HOST_FIELDS(F)                                                                       \
    F(octets_in, 64) F(octets_out, 64) F(tcp_curr_estab, 32) F(tcp_attempts_fail, 32) F(tcp_segs_in, 64) \
    F(tcp_segs_out, 64) F(tcp_segs_retrans, 64)
// F is supplied by the user of the list, so one list can generate the struct members here and
// other code per field, all in the same order. Inserting or moving an entry changes the struct
// layout and the wire order together.
#define QMX_VM_STATS_IP_FIELDS(F)                                                                                  \
    F(dscp_in, 8) F(dscp_num_in, 8) F(dscp_mask_in, 64) F(ttl_in, 8) F(ttl_min_in, 8) F(ttl_max_in, 8)             \
    F(octets_in, 64) F(octets_out, 64) F(bit_rate_kbps_in, 64) F(bit_rate_kbps_out, 64) F(pkt_count_in, 64)        \
    F(pkt_count_out, 64) F(pkt_rate_in, 64) F(pkt_rate_out, 64)
#define QMX_VM_STATS_TCP_FIELDS(F)                                                                                 \
    F(data_octets_in, 64) F(data_segs_in, 64) F(segs_in, 64) F(data_octets_out, 64) F(data_segs_out, 64)           \
    F(segs_out, 64) F(octets_retrans, 64) F(segs_retrans, 64) F(rtt_smoothed_ms, 32) F(rtt_sample_ms, 32)          \
    F(rtt_sum, 64) F(rtt_count, 64) F(rtt_average_ms, 32) F(rtt_min_ms, 32) F(rtt_max_ms, 32) F(rtt_var, 32)      \
    F(rcvr_segs_reordered, 64) F(rcvr_octets_reordered, 64) F(rcvr_segs_lost, 64) F(rcvr_octets_lost, 64)          \
    F(rcvr_octets_outoforder, 64) F(rcvr_lost_event_count, 64)
// The csrc entry has room for a single 32-bit identifier, although an RTP packet can list up to 15
// and csrc_count can say so.
#define QMX_VM_STATS_RTP_FIELDS(F)                                                                                 \
    F(csrc_count, 8) F(csrc, 32) F(payload_type, 8) F(pkt_count, 64) F(pkt_expected_count, 64) F(octets_count, 64) \
    F(bit_rate_kbps, 64) F(pkt_rate, 64) F(lost_pkt_count, 64) F(fraction_lost, 8) F(outoforder_pkt_count, 64)    \
    F(lost_event_count, 64) F(jitter_continuous_us, 32) F(jitter_us, 32) F(jitter_count, 64) F(jitter_min_us, 32) \
    F(jitter_max_us, 32) F(rtt_avg_ms, 32) F(rtt_count, 64) F(rtt_min_ms, 32) F(rtt_max_ms, 32) F(owd_avg_ms, 32)  \
    F(owd_count, 64) F(owd_min_ms, 32) F(owd_max_ms, 32) F(discarded_pkt_count, 64) F(discarded_pkt_rate, 8)      \
    F(duplicated_pkt_count, 64) F(post_repair_pkt_loss_count, 64)
#define QMX_VM_STATS_ES_FIELDS(F)                                                                                   \
    F(frame_count, 64) F(frame_rate, 64) F(frame_idr_count, 64) F(frame_gdr_count, 64) F(frame_lost_count, 64)      \
    F(frame_discarded_count, 64) F(frame_repaired_count, 64) F(frame_max_jitter_ms, 32) F(intra_requests_sent, 64) \
    F(intra_requests_rcvd, 64) F(picture_loss_sent, 64) F(picture_loss_rcvd, 64) F(video_refresh_req_sent, 64)     \
    F(video_refresh_req_rcvd, 64)

// One macro for each width, each bringing its own semicolon, so that the entries of a list can
// follow one another without separators.
#define QMX_STATS_MEMBER_8(n) uint8_t n;
#define QMX_STATS_MEMBER_32(n) uint32_t n;
#define QMX_STATS_MEMBER_64(n) uint64_t n;
// Pastes the width onto the macro name: F(dscp_in, 8) becomes QMX_STATS_MEMBER_8(dscp_in) and then
// uint8_t dscp_in;. The width must be a literal, since an argument next to ## is not expanded
// first. A width without a macro of its own, such as 16, fails to compile.
#define QMX_STATS_MEMBER(n, w) QMX_STATS_MEMBER_##w(n)

// Expands to the mask, seven counters and the reserved pointer. Nothing separates the list from
// the last member because the final entry already ends in a semicolon.
typedef struct { uint64_t mask; QMX_VM_STATS_HOST_FIELDS(QMX_STATS_MEMBER) void* reserved; } qmx_vm_stats_host_t;
typedef struct { uint64_t mask; QMX_VM_STATS_IP_FIELDS(QMX_STATS_MEMBER) void* reserved; } qmx_vm_stats_ip_t;
typedef struct { uint64_t mask; QMX_VM_STATS_TCP_FIELDS(QMX_STATS_MEMBER) void* reserved; } qmx_vm_stats_tcp_t;
typedef struct { uint64_t mask; QMX_VM_STATS_RTP_FIELDS(QMX_STATS_MEMBER) void* reserved; } qmx_vm_stats_rtp_t;
typedef struct {
    uint64_t mask;
    QMX_VM_STATS_ES_FIELDS(QMX_STATS_MEMBER) void* reserved;
} qmx_vm_stats_elementary_stream_t;

typedef struct {
    uint32_t ssrc;
    qmx_flow_direction_t direction;
    qmx_vm_stats_rtp_t* rtp;
    qmx_vm_stats_elementary_stream_t* es;
    void* reserved;
} qmx_vm_stats_rtp_ssrc_t;
typedef struct { qmx_vm_stats_ip_t* ip; qmx_vm_stats_tcp_t* tcp; void* reserved; } qmx_vm_stats_flow_tcp_t;
// A tree of allocations: ip, the ssrcs array, and in each of its ssrcs_count elements an rtp and
// an es pointer. Release those inner pointers first, then the array.
typedef struct {
    qmx_vm_stats_ip_t* ip;
    uint32_t ssrcs_count;
    qmx_vm_stats_rtp_ssrc_t* ssrcs;
    void* reserved;
} qmx_vm_stats_flow_rtp_t;
// The host arm holds its counters inline, whereas both flow arms hold pointers to their
// sub-records. The type must therefore be checked before the union is read or released: taken as a
// flow, the mask of a host record would be used as an address.
typedef struct {
    qmx_vm_stats_type_t stats_type;
    uint64_t flow;
    uint64_t interval_start;
    uint64_t interval_end;
    bool loss_of_confidence;
    union {
        qmx_vm_stats_host_t host;
        qmx_vm_stats_flow_tcp_t flow_tcp;
        qmx_vm_stats_flow_rtp_t flow_rtp;
    } u;
    void* reserved;
} qmx_vm_statistics_t;

// Numbering starts at 1, so a record cleared to zero names no valid type and threshold_type has to
// be set explicitly.
typedef enum QMX_ENUM_BASE {
    QMX_THRESHOLD_SINGLE_EDGE = 1,
    QMX_THRESHOLD_RANGE = 2,
    QMX_THRESHOLD_HYSTERESIS = 3,
} qmx_threshold_type_t;
typedef enum QMX_ENUM_BASE { QMX_THRESHOLD_RISING = 0, QMX_THRESHOLD_FALLING = 1 } qmx_threshold_direction_t;
typedef struct {
    char* threshold_variable;
    uint64_t first_value;
    uint64_t second_value;
    qmx_threshold_type_t threshold_type;
} qmx_threshold_attr_t;
typedef struct { uint64_t vmHandle; qmx_threshold_attr_t threshAttr; } qmx_thresh_creation_tuple_t;
typedef struct { char* variable; uint64_t value; } qmx_threshold_data_t;
typedef struct { uint64_t thres_handle; qmx_threshold_data_t thres_data; } qmx_threshold_event_t;

// ---- Pathmark ----
typedef enum QMX_ENUM_BASE { QMX_PZ_ACTIVITY_IDLE = 0, QMX_PZ_ACTIVITY_ACTIVE = 1 } qmx_pz_activity_status_t;
// The values are not consecutive: 6 follows 1, so a profile cannot index a table of three entries.
typedef enum QMX_ENUM_BASE {
    QMX_PZ_PROFILE_VM_TCP = 0,
    QMX_PZ_PROFILE_VM_RTP = 1,
    QMX_PZ_PROFILE_PLAIN = 6,
} qmx_pz_profile_t;
typedef enum QMX_ENUM_BASE { QMX_PZ_REPORT_CREDENTIAL_NONE = 0 } qmx_pz_report_credential_type_t;
typedef struct {
    uint32_t response_timeout_s;
    uint32_t inactivity_timeout_s;
    uint32_t session_duration_s;
    uint32_t collect_period_s;
    uint32_t pz_report_cache_size;
    void* reserved;
} qmx_pz_session_conf_t;
typedef struct { uint32_t monitoring_interval_s; void* reserved; } qmx_pz_vm_tcp_conf_t;
typedef struct {
    uint32_t monitoring_interval_s;
    // Text and not a number, unlike the limits around it. This makes the RTP arm own memory, where
    // the TCP arm has no string to release.
    unsigned char* clock_freq;
    uint32_t max_dropout;
    uint32_t max_reorder;
    uint32_t min_sequence;
    void* reserved;
} qmx_pz_vm_rtp_conf_t;
// The plain profile has no settings of its own; the two configuration arms belong to the TCP and
// RTP profiles, so clock_freq may be touched only after profile_type has been checked.
typedef struct {
    qmx_pz_profile_t profile_type;
    union {
        qmx_pz_vm_tcp_conf_t vm_tcp;
        qmx_pz_vm_rtp_conf_t vm_rtp;
        uint8_t dummy;
    } u;
    void* reserved;
} qmx_pz_profile_conf_t;
typedef struct {
    bool reversed_flow;
    unsigned char* remote_initiator;
    unsigned char* description;
    unsigned char* userid;
    unsigned char* password;
    void* reserved;
} qmx_pz_remote_initiator_conf_t;
// The initiator settings are embedded and not pointed to, so they take up space in each tuple and
// cannot be null to show that they are unused.
typedef struct {
    uint64_t flow_handle;
    qmx_pz_session_conf_t session_conf;
    qmx_pz_profile_conf_t profile_conf;
    bool is_requestor;
    qmx_pz_remote_initiator_conf_t requestor_conf;
} qmx_pz_creation_tuple_t;
typedef struct { uint32_t discovery_timeout_s; } qmx_pz_reverse_discovery_conf_t;
typedef struct { qmx_netaddr_t proxy_addr; } qmx_pz_reverse_target_conf_t;
typedef struct { qmx_pz_activity_status_t activity; unsigned char* status_string; void* reserved; } qmx_pz_status_t;
typedef struct {
    uint64_t pz_handle;
    qmx_pz_activity_status_t activity;
    unsigned char* status_string;
    void* reserved;
} qmx_pz_statusevent_t;
typedef struct { uint64_t pz_handle; uint32_t seq_number; void* reserved; } qmx_pz_report_info_t;
typedef struct { uint32_t report_infos_count; qmx_pz_report_info_t* report_infos; } qmx_pz_report_info_list_t;
typedef struct { unsigned char* report; } qmx_pz_report_tuple_t;
typedef struct { int32_t error; qmx_string_list_t headers; } qmx_pz_report_upload_event_t;

// ---- service discovery and registration ----
typedef enum QMX_ENUM_BASE { QMX_SD_NETID_IP = 0, QMX_SD_NETID_URI = 1, QMX_SD_NETID_NAMED_INSTANCE = 2 } qmx_sd_netid_type_t;
typedef enum QMX_ENUM_BASE { QMX_SD_TRANSPORT_UNSPEC = 0, QMX_SD_TRANSPORT_UDP = 1, QMX_SD_TRANSPORT_TCP = 2 } qmx_sd_transport_type_t;
// The client gives meaning to QMX_REG_TERMINATE and QMX_REG_REDIRECT only.
typedef enum QMX_ENUM_BASE {
    QMX_REG_RESPONSE_ACCEPT = 0,
    QMX_REG_RESPONSE_REJECT = 1,
    QMX_REG_TERMINATE = 2,
    QMX_REG_REDIRECT = 4,
} qmx_reg_response_type_t;
typedef struct {
    uint64_t id;
    qmx_sd_backend_type_t type;
    uint32_t version;
    unsigned char* name;
    unsigned char* vendor_name;
    void* reserved;
} qmx_sd_backend_t;
typedef struct { uint32_t backends_count; qmx_sd_backend_t* backends; } qmx_sd_backend_list_t;
typedef struct {
    unsigned char* name;
    unsigned char* host_name;
    uint16_t port;
    void* reserved;
} qmx_sd_netres_named_instance_t;
// An address is stored inline, a URI is one allocation, and a named instance is a struct with two
// strings of its own, so releasing the last takes three steps. The transport stands outside the
// union and accompanies all three kinds.
typedef struct {
    qmx_sd_netid_type_t type;
    union {
        qmx_netaddr_t ip;
        unsigned char* uri;
        qmx_sd_netres_named_instance_t* named_instance;
    } u;
    qmx_sd_transport_type_t trans;
    void* reserved;
} qmx_sd_netres_id_t;
typedef struct { uint64_t backend_id; qmx_binary_map_t properties; } qmx_sd_query_result_ext_t;
typedef struct {
    uint64_t netif;
    qmx_sd_netres_id_t net_res;
    unsigned char* specific;
    // A pointer, so a result can do without an extension; test it for null before reading the
    // backend id or the properties.
    qmx_sd_query_result_ext_t* extension;
} qmx_sd_query_result_t;
typedef struct { uint32_t res_count; qmx_sd_query_result_t* res; } qmx_sd_query_result_list_t;
typedef struct { uint64_t netif; qmx_sd_backend_type_t type; uint64_t backend; } qmx_sd_query_attr_impl_t;
typedef struct {
    qmx_sd_query_attr_impl_t attr;
    unsigned char* service_type;
    unsigned char* domain_search;
    // Has 32 bits, where the handle in qmx_sd_event_t has 64. Widening is harmless, but storing a
    // 64-bit handle here drops its upper half.
    uint32_t handle;
} qmx_sd_query_impl_t;
typedef struct { uint64_t handle; qmx_sd_query_result_list_t result; int32_t error; } qmx_sd_event_t;
typedef struct { uint64_t handle; qmx_string_list_t types; int32_t error; } qmx_sd_types_event_t;
typedef struct {
    unsigned char* service_type;
    qmx_netaddr_t dest;
    bool send_neighbors;
    bool send_locations;
    qmx_buff_val_t app_data;
    void* reserved;
} qmx_reg_request_attr_t;
typedef struct { qmx_reg_request_attr_t attr; uint64_t request_handle; } qmx_reg_request_attr_impl_t;
// The request has two flags for neighbours and locations; this record has the lists themselves.
// Their elements own strings and arrays in turn, so a release must go through each element before
// freeing the list.
typedef struct {
    unsigned char* client_uuid;
    unsigned char* service_type;
    qmx_nghbr_list_t neighbors;
    qmx_location_list_t locations;
    qmx_buff_val_t app_data;
    uint64_t request_handle;
    qmx_netaddr_t client_address;
    void* reserved;
} qmx_reg_request_srv_attr_t;
typedef struct {
    uint64_t request_handle;
    qmx_reg_response_type_t type;
    qmx_netaddr_list_t redirects;
    qmx_buff_val_t app_data;
    void* reserved;
} qmx_reg_response_attr_t;
// Matches qmx_reg_response_attr_t up to app_data, but then server_uuid stands where the other has
// reserved. Convert between the two member by member, not by a cast or a raw copy.
typedef struct {
    uint64_t request_handle;
    qmx_reg_response_type_t type;
    qmx_netaddr_list_t redirects;
    qmx_buff_val_t app_data;
    unsigned char* server_uuid;
    void* reserved;
} qmx_reg_response_clt_attr_t;
typedef struct { uint64_t request_handle; qmx_buff_val_t app_data; void* reserved; } qmx_reg_cancel_attr_t;
typedef struct {
    uint64_t request_handle;
    qmx_buff_val_t app_data;
    unsigned char* client_uuid;
    void* reserved;
} qmx_reg_cancel_srv_attr_t;
typedef struct { uint64_t request_handle; unsigned char* peer_uuid; void* reserved; } qmx_reg_connection_attr_t;
typedef struct { qmx_reg_response_clt_attr_t attr; int32_t error; } qmx_reg_response_event_t;
typedef struct { qmx_reg_request_srv_attr_t attr; int32_t error; } qmx_reg_request_event_t;
typedef struct { qmx_reg_cancel_srv_attr_t attr; int32_t error; } qmx_reg_cancel_event_t;
typedef struct { qmx_reg_connection_attr_t attr; int32_t error; } qmx_reg_connection_event_t;

// ---- events ----
typedef enum event_subscripton_type QMX_ENUM_BASE {
    QMX_EVENT_SUBSCRIPTION_DEFAULT = 0,
} event_subscripton_type;
typedef struct { qmx_event_t event; event_subscripton_type type; } qmx_event_subscription_t;
// The count belonging to subs is the second member; sub_id in front of it is an identifier and
// says nothing about the array's length.
typedef struct {
    uint32_t sub_id;
    uint32_t subs_count;
    qmx_event_subscription_t* subs;
} qmx_event_subscription_list_t;
// The event code selects the arm, and every arm is a pointer, so the union stays pointer-sized and
// the payload is a separate allocation. Releasing a notification means first freeing what the
// payload itself owns, then the payload. Even the bare handle is reached through a pointer and
// must be dereferenced to get the 64-bit value.
typedef struct {
    qmx_event_t event;
    union {
        qmx_nghbr_t* nghbr;
        qmx_location_t* loc;
        qmx_vm_report_info_t* vm_report;
        qmx_pz_statusevent_t* pz_status;
        qmx_pz_report_info_t* pz_report;
        qmx_sd_event_t* sd;
        qmx_sd_types_event_t* sd_types;
        qmx_reg_response_event_t* sr_response;
        qmx_reg_request_event_t* sr_request;
        qmx_reg_cancel_event_t* sr_cancel;
        qmx_reg_connection_event_t* sr_connection_lost;
        uint64_t* handle;
        qmx_threshold_event_t* threshold;
    } u;
} qmx_event_notification_t;

// Neighbours, endpoint and application information, locations, and
// registration between applications: records, calls and event handlers.
#pragma once

#include "qmx/qmx_client.h"

// Names the record itself, unlike the query types in qmx_discovery.h, which name pointers. A const
// qmx_app_info_t* therefore does protect the contents.
typedef qmx_app_info_impl_t qmx_app_info_t;
// Plain 64-bit alias that ties the registration calls together: qmx_reg_request writes one, and
// the response and cancel records are created from one.
typedef uint64_t qmx_reg_request_handle_t;

typedef void (*qmx_nghbr_handler)(qmx_event_t event, qmx_nghbr_t* nghbr, qmx_event_ctx ctx);
typedef void (*qmx_location_handler)(qmx_event_t event, qmx_location_t* loc, qmx_event_ctx ctx);
// The four registration callbacks have an error code between the record and the context. That
// makes four parameters, so they do not fit the EventHandlerT callback, which the neighbour and
// location callbacks above do.
typedef void (*qmx_reg_response_handler)(qmx_event_t event, qmx_reg_response_clt_attr_t* attr, int32_t error,
                                         qmx_event_ctx ctx);
typedef void (*qmx_reg_request_handler)(qmx_event_t event, qmx_reg_request_srv_attr_t* attr, int32_t error,
                                        qmx_event_ctx ctx);
typedef void (*qmx_reg_cancel_handler)(qmx_event_t event, qmx_reg_cancel_srv_attr_t* attr, int32_t error,
                                       qmx_event_ctx ctx);
typedef void (*qmx_reg_connection_handler)(qmx_event_t event, qmx_reg_connection_attr_t* attr, int32_t error,
                                           qmx_event_ctx ctx);

#ifdef __cplusplus
extern "C" {
#endif
// Neighbours, endpoint and application information.
QMX_CLIENT_EXPORT int qmx_endpoint_info_create(qmx_endpoint_info_t** ep_info);
QMX_CLIENT_EXPORT void qmx_endpoint_info_free(qmx_endpoint_info_t* ep_info);
// Only the application name is given here; the sub-applications are added afterwards, one call
// each, before the record is passed to qmx_nghbr_set_app_info.
QMX_CLIENT_EXPORT int qmx_app_info_create(const char* app_name, qmx_app_info_t** app_info);
// The types are wider than the network fields of the same names: a VLAN id has 12 bits, a layer 2
// priority 3 and a DSCP 6. A dscp of 200 therefore compiles although the field ends at 63. The two
// flags are neighbouring bools and are easily swapped.
QMX_CLIENT_EXPORT int qmx_nghbr_app_info_add_sub_app(qmx_app_info_t* app_info, uint8_t app_type, bool unknown_flag,
                                                     bool tagged_flag, uint16_t vlan_id, uint8_t l2_priority,
                                                     uint8_t dscp);
QMX_CLIENT_EXPORT void qmx_app_info_free(qmx_app_info_t* app_info);
QMX_CLIENT_EXPORT void qmx_app_spec_tlv_list_free(qmx_app_spec_tlv_list_t* tlvs);
QMX_CLIENT_EXPORT void qmx_nghbr_free(qmx_nghbr_t* nghbr);
QMX_CLIENT_EXPORT void qmx_nghbr_list_free(qmx_nghbr_list_t* nghbrs);
QMX_CLIENT_EXPORT int qmx_nghbr_get_all(qmx_nghbr_list_t** nghbrs);
// Takes the interface as a 64-bit id, the type that qmx_netif_name_to_id writes, so a caller who
// has only a name can convert it first.
QMX_CLIENT_EXPORT int qmx_nghbr_get_by_if(uint64_t netif_id, qmx_nghbr_list_t** nghbrs);
// To change one field, get the record, edit it, pass it to qmx_nghbr_set_endpoint_info, which
// takes it as const, and then free it.
QMX_CLIENT_EXPORT int qmx_nghbr_get_endpoint_info(qmx_endpoint_info_t** ep_info);
QMX_CLIENT_EXPORT int qmx_nghbr_set_endpoint_info(const qmx_endpoint_info_t* ep_info);
QMX_CLIENT_EXPORT int qmx_nghbr_set_app_info(const qmx_app_info_t* app_info);
QMX_CLIENT_EXPORT int qmx_nghbr_get_appspec_tlv(qmx_app_spec_tlv_list_t** tlvs);
QMX_CLIENT_EXPORT int qmx_nghbr_set_appspec_tlv(const qmx_app_spec_tlv_list_t* tlvs);
QMX_CLIENT_EXPORT int qmx_nghbr_set_snmp_info(const qmx_nghbr_snmp_info_t* snmp_info);
QMX_CLIENT_EXPORT int qmx_event_attr_nghbr_handler_set(qmx_event_attr_t attr, qmx_nghbr_handler handler);

// Locations.
QMX_CLIENT_EXPORT int qmx_location_get_all(qmx_location_list_t** locs);
// Gives a single location, which belongs with qmx_location_free; the list from
// qmx_location_get_all belongs with qmx_location_list_free.
QMX_CLIENT_EXPORT int qmx_location_get_best(qmx_location_t** loc);
QMX_CLIENT_EXPORT void qmx_location_list_free(qmx_location_list_t* locs);
QMX_CLIENT_EXPORT void qmx_location_free(qmx_location_t* loc);
QMX_CLIENT_EXPORT int qmx_event_attr_location_handler_set(qmx_event_attr_t attr, qmx_location_handler handler);

// Registration between applications.
QMX_CLIENT_EXPORT int qmx_reg_request_attr_create(qmx_reg_request_attr_t** attr, const char* service_type,
                                                  const qmx_netaddr_t* dst);
// The switch is an int and not a bool, here and in the location setter below.
QMX_CLIENT_EXPORT int qmx_reg_request_attr_set_send_nghbr(qmx_reg_request_attr_t* attr, int send);
QMX_CLIENT_EXPORT int qmx_reg_request_attr_set_send_loc(qmx_reg_request_attr_t* attr, int send);
QMX_CLIENT_EXPORT int qmx_reg_request_attr_set_app_data(qmx_reg_request_attr_t* attr, const qmx_buff_val_t* app_data);
QMX_CLIENT_EXPORT void qmx_reg_request_attr_free(qmx_reg_request_attr_t* attr);
// The handle is required at creation, so a response is bound to one request from the start, and
// there is no setter to move it to another.
QMX_CLIENT_EXPORT int qmx_reg_response_attr_create(qmx_reg_response_attr_t** attr, qmx_reg_request_handle_t handle,
                                                   qmx_reg_response_type_t type);
QMX_CLIENT_EXPORT int qmx_reg_response_attr_set_redirects(qmx_reg_response_attr_t* attr,
                                                          const qmx_netaddr_list_t* redirects);
QMX_CLIENT_EXPORT int qmx_reg_response_attr_set_app_data(qmx_reg_response_attr_t* attr,
                                                         const qmx_buff_val_t* app_data);
QMX_CLIENT_EXPORT void qmx_reg_response_attr_free(qmx_reg_response_attr_t* attr);
QMX_CLIENT_EXPORT int qmx_reg_cancel_attr_create(qmx_reg_cancel_attr_t** attr, qmx_reg_request_handle_t handle);
QMX_CLIENT_EXPORT int qmx_reg_cancel_attr_set_app_data(qmx_reg_cancel_attr_t* attr, const qmx_buff_val_t* app_data);
QMX_CLIENT_EXPORT void qmx_reg_cancel_attr_free(qmx_reg_cancel_attr_t* attr);
// The handle written here is what the client side needs later, both to create a cancel record and
// to call qmx_reg_client_close, so it has to be kept as long as the registration is in use.
QMX_CLIENT_EXPORT int qmx_reg_request(const qmx_reg_request_attr_t* attr, qmx_reg_request_handle_t* request_handle);
QMX_CLIENT_EXPORT int qmx_reg_cancel(const qmx_reg_cancel_attr_t* attr);
QMX_CLIENT_EXPORT int qmx_reg_client_close(qmx_reg_request_handle_t request_handle);
QMX_CLIENT_EXPORT int qmx_reg_respond(const qmx_reg_response_attr_t* attr);
// Takes the same record type as qmx_reg_respond, so ending a registration from the server side
// also needs a request handle and a response type.
QMX_CLIENT_EXPORT int qmx_reg_terminate(const qmx_reg_response_attr_t* attr);
// The server's counterpart of qmx_reg_client_close; both take the bare handle and no record.
QMX_CLIENT_EXPORT int qmx_reg_server_close(qmx_reg_request_handle_t request_handle);
QMX_CLIENT_EXPORT int qmx_reg_register_service_types(const qmx_string_list_t* types);
QMX_CLIENT_EXPORT int qmx_event_attr_reg_resp_handler_set(qmx_event_attr_t attr, qmx_reg_response_handler handler);
QMX_CLIENT_EXPORT int qmx_event_attr_reg_request_handler_set(qmx_event_attr_t attr, qmx_reg_request_handler handler);
QMX_CLIENT_EXPORT int qmx_event_attr_reg_cancel_handler_set(qmx_event_attr_t attr, qmx_reg_cancel_handler handler);
QMX_CLIENT_EXPORT int qmx_event_attr_reg_connection_handler_set(qmx_event_attr_t attr,
                                                                qmx_reg_connection_handler handler);
#ifdef __cplusplus
}
#endif

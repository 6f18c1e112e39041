// Sessions and flows with their attributes, the string and binary maps their
// properties live in, the service's protocols, interface names, and the
// client's own attributes and credentials.
#pragma once

#include "qmx/XdrRecords.h"

#include <sys/socket.h>

#include <stdint.h>

// These three handle types are aliases of the same integer type, so the compiler accepts a flow
// handle where a session handle is expected. Only the parameter names tell them apart.
typedef uint64_t qmx_session_handle_t;
typedef uint64_t qmx_flow_handle_t;
typedef uint64_t qmx_proto_handle_t;

// Called with the event value, the destroyed flow's handle and the user context.
typedef void (*qmx_flow_destroyed_handler)(qmx_event_t event, qmx_flow_handle_t flow, qmx_event_ctx ctx);

#ifdef __cplusplus
extern "C" {
#endif
// ---- string and binary maps ----
QMX_CLIENT_EXPORT int qmx_map_create(qmx_map_t** map);
QMX_CLIENT_EXPORT void qmx_map_free(qmx_map_t* map);
QMX_CLIENT_EXPORT int qmx_map_clear(qmx_map_t* map);
// The count comes back through the pointer because the return value is the result code; do not
// read the return value as the size.
QMX_CLIENT_EXPORT int qmx_map_size(const qmx_map_t* map, uint32_t* count);
QMX_CLIENT_EXPORT int qmx_map_add(qmx_map_t* map, const char* key, const char* value);
QMX_CLIENT_EXPORT int qmx_map_get(const qmx_map_t* map, const char* key, char** value);
// Gives the keys as a string list, the type that qmx_string_list_free releases. Walking a map
// means taking this list and looking up each key with qmx_map_get.
QMX_CLIENT_EXPORT int qmx_map_keys(const qmx_map_t* map, qmx_string_list_t** keys);
QMX_CLIENT_EXPORT int qmx_map_remove(qmx_map_t* map, const char* key);
QMX_CLIENT_EXPORT int qmx_binary_map_create(qmx_binary_map_t** map);
QMX_CLIENT_EXPORT void qmx_binary_map_free(qmx_binary_map_t* map);
QMX_CLIENT_EXPORT int qmx_binary_map_clear(qmx_binary_map_t* map);
QMX_CLIENT_EXPORT int qmx_binary_map_size(const qmx_binary_map_t* map, uint32_t* count);
// Values are buffer records and not C strings, which is the difference from qmx_map_add; the keys
// are still ordinary strings.
QMX_CLIENT_EXPORT int qmx_binary_map_add(qmx_binary_map_t* map, const char* key, const qmx_buff_val_t* value);
QMX_CLIENT_EXPORT int qmx_binary_map_get(const qmx_binary_map_t* map, const char* key, qmx_buff_val_t** value);
QMX_CLIENT_EXPORT int qmx_binary_map_keys(const qmx_binary_map_t* map, qmx_string_list_t** keys);
QMX_CLIENT_EXPORT int qmx_binary_map_remove(qmx_binary_map_t* map, const char* key);

// ---- sessions and flows ----
QMX_CLIENT_EXPORT int qmx_session_attr_create(qmx_session_attr_t** attr);
QMX_CLIENT_EXPORT void qmx_session_attr_free(qmx_session_attr_t* attr);
QMX_CLIENT_EXPORT int qmx_flow_attr_create(qmx_flow_attr_t** attr);
QMX_CLIENT_EXPORT void qmx_flow_attr_free(qmx_flow_attr_t* attr);
QMX_CLIENT_EXPORT void qmx_flow_list_free(qmx_flow_list_t* list);

QMX_CLIENT_EXPORT int qmx_session_create(qmx_session_handle_t* session);
// Same as the plain create call but with attributes passed at the start, where the other way is to
// create first and call qmx_session_set_attr afterwards.
QMX_CLIENT_EXPORT int qmx_session_create_with_attr(qmx_session_handle_t* session, const qmx_session_attr_t* attr);
QMX_CLIENT_EXPORT int qmx_session_destroy(qmx_session_handle_t session);
QMX_CLIENT_EXPORT int qmx_session_start(qmx_session_handle_t session);
// Start and end take a handle that already exists, and destroy is a separate call on the same
// handle.
QMX_CLIENT_EXPORT int qmx_session_end(qmx_session_handle_t session);
QMX_CLIENT_EXPORT int qmx_session_get_flows(qmx_session_handle_t session, qmx_flow_list_t** flow_list);
QMX_CLIENT_EXPORT int qmx_session_set_attr(qmx_session_handle_t session, const qmx_session_attr_t* attr);
QMX_CLIENT_EXPORT int qmx_session_get_attr(qmx_session_handle_t session, qmx_session_attr_t** attr);
// Addresses are passed as sockaddr_storage, which has room for IPv4 and IPv6, and no length is
// given. A caller holding a sockaddr_in should copy it into a zeroed sockaddr_storage and not cast
// the pointer, because the smaller object ends before the declared type does.
QMX_CLIENT_EXPORT int qmx_flow_create(qmx_session_handle_t session, const struct sockaddr_storage* local_addr,
                                      const struct sockaddr_storage* remote_addr, qmx_ip_protocol_t protocol,
                                      qmx_flow_handle_t* flow);
QMX_CLIENT_EXPORT int qmx_flow_create_with_attr(qmx_session_handle_t session, const struct sockaddr_storage* local_addr,
                                                const struct sockaddr_storage* remote_addr, qmx_ip_protocol_t protocol,
                                                const qmx_flow_attr_t* flow_attr, qmx_flow_handle_t* flow);
QMX_CLIENT_EXPORT int qmx_flow_view_create(qmx_session_handle_t session, const struct sockaddr_storage* local_addr,
                                           const struct sockaddr_storage* remote_addr, qmx_ip_protocol_t protocol,
                                           qmx_flow_handle_t* flow);
QMX_CLIENT_EXPORT int qmx_flow_destroy(qmx_flow_handle_t flow);
QMX_CLIENT_EXPORT int qmx_flow_get_session(qmx_flow_handle_t flow, qmx_session_handle_t* session_handle);
// Fills storage that the caller provides for both addresses and the protocol, so nothing has to be
// freed afterwards.
QMX_CLIENT_EXPORT int qmx_flow_get_5tuple(qmx_flow_handle_t flow, struct sockaddr_storage* local_addr,
                                          struct sockaddr_storage* remote_addr, qmx_ip_protocol_t* protocol);
QMX_CLIENT_EXPORT int qmx_flow_set_attr(qmx_flow_handle_t flow, const qmx_flow_attr_t* attr);
QMX_CLIENT_EXPORT int qmx_flow_get_attr(qmx_flow_handle_t flow, qmx_flow_attr_t** attr);
// The callback for this event receives the flow's handle and not a record, so it can be matched
// against handles the application has kept.
QMX_CLIENT_EXPORT int qmx_event_attr_flow_destroyed_handler_set(qmx_event_attr_t attr,
                                                                qmx_flow_destroyed_handler handler);

// ---- flow and session attributes ----
QMX_CLIENT_EXPORT int qmx_flow_set_attr_tcp_raw(qmx_flow_attr_t* flow_attr);
QMX_CLIENT_EXPORT int qmx_flow_set_attr_rtp_raw(qmx_flow_attr_t* flow_attr);
// The interval is 16 bits wide, so at most 65535. A larger number is cut down silently in the
// conversion: 70000 arrives as 4464.
QMX_CLIENT_EXPORT int qmx_flow_set_attr_rtp_cooked(qmx_flow_attr_t* flow_attr, uint16_t interval);
// Returns the type itself and not a result code, unlike the functions around it, so the return
// value must not be tested as an error.
QMX_CLIENT_EXPORT qmx_flow_stats_acquisition_type_t qmx_flow_get_attr_acquisition_type(const qmx_flow_attr_t* flow_attr);
QMX_CLIENT_EXPORT int qmx_flow_get_attr_acquisition_interval(const qmx_flow_attr_t* flow_attr, uint16_t* interval);
QMX_CLIENT_EXPORT int qmx_flow_set_status(qmx_flow_attr_t* flow_attr, qmx_flow_status_t status);
QMX_CLIENT_EXPORT int qmx_flow_get_status(const qmx_flow_attr_t* flow_attr, qmx_flow_status_t* flow_status);
// Has no session parameter, so it changes only the attribute record. A session is given the
// properties when that record is passed to qmx_session_create_with_attr or qmx_session_set_attr.
QMX_CLIENT_EXPORT int qmx_session_attr_set_properties(qmx_session_attr_t* attr, const qmx_map_t* properties);
QMX_CLIENT_EXPORT int qmx_session_attr_get_properties(const qmx_session_attr_t* attr, qmx_map_t** properties);
// The same pattern for flows: fill the record here, then pass it to qmx_flow_create_with_attr or
// qmx_flow_set_attr.
QMX_CLIENT_EXPORT int qmx_flow_attr_set_properties(qmx_flow_attr_t* attr, const qmx_map_t* properties);
QMX_CLIENT_EXPORT int qmx_flow_attr_get_properties(const qmx_flow_attr_t* attr, qmx_map_t** properties);

// ---- protocols and interface names ----
QMX_CLIENT_EXPORT int qmx_proto_get_all(qmx_proto_list_t** protos);
QMX_CLIENT_EXPORT int qmx_proto_get_by_name(const char* name, qmx_proto_t** proto);
// Takes the protocol's handle, not its name or its record; a caller who knows only the name starts
// with qmx_proto_get_by_name.
QMX_CLIENT_EXPORT int qmx_proto_set_status(qmx_proto_handle_t handle, bool enable);
QMX_CLIENT_EXPORT void qmx_proto_free(qmx_proto_t* proto);
QMX_CLIENT_EXPORT void qmx_proto_list_free(qmx_proto_list_t* list);
QMX_CLIENT_EXPORT int qmx_netif_id_to_name(uint64_t index, char** name);
QMX_CLIENT_EXPORT int qmx_netif_name_to_id(const char* name, uint64_t* index);

// ---- client attributes and credentials ----
QMX_CLIENT_EXPORT int qmx_client_attr_create(qmx_client_attr_t** attr);
QMX_CLIENT_EXPORT void qmx_client_attr_free(qmx_client_attr_t* attr);
QMX_CLIENT_EXPORT int qmx_client_attr_set_properties(qmx_client_attr_t* attr, const qmx_map_t* properties);
QMX_CLIENT_EXPORT int qmx_client_attr_get_properties(const qmx_client_attr_t* attr, qmx_map_t** properties);
// Credentials are a record of their own, created and freed separately, and are read here through a
// const pointer.
QMX_CLIENT_EXPORT int qmx_client_attr_set_credentials(qmx_client_attr_t* attr, const qmx_credentials_t* credentials);
QMX_CLIENT_EXPORT int qmx_client_attr_get_credentials(const qmx_client_attr_t* attr, qmx_credentials_t** credentials);
// The last four parameters are all C strings, in the order domain, trusted CA, user name,
// password, so the compiler cannot detect a wrong order.
QMX_CLIENT_EXPORT int qmx_credentials_create_userpass(qmx_credentials_t** credentials, const char* domain,
                                                      const char* trustedCA, const char* username,
                                                      const char* password);
QMX_CLIENT_EXPORT int qmx_credentials_get_domain(const qmx_credentials_t* creds, char** domain);
QMX_CLIENT_EXPORT int qmx_credentials_get_trustedCA(const qmx_credentials_t* creds, char** trustedCA);
// Domain, trusted CA and user name each have a getter; there is none for the password.
QMX_CLIENT_EXPORT int qmx_credentials_get_username(const qmx_credentials_t* creds, char** username);
QMX_CLIENT_EXPORT void qmx_credentials_free(qmx_credentials_t* credentials);
// Takes the same record type that qmx_init2 accepts, so attributes can be given at start-up or
// through this call.
QMX_CLIENT_EXPORT int qmx_client_set_attr(const qmx_client_attr_t* attr);
QMX_CLIENT_EXPORT int qmx_client_get_attr(qmx_client_attr_t** attr);
#ifdef __cplusplus
}
#endif

// Service discovery queries, the service's own logs, and the helpers for tests
// and for processes that signal one another through a marker file.
#pragma once

#include "qmx/XdrRecords.h"

#include <stdint.h>

// An alias for a pointer, not for the record, so a const in front of it fixes the pointer and
// leaves the record writable. The handler, query and export names used below come from
// qmx_client.h, which defines them before it includes this header at its end; those includes have
// to stay at the bottom.
typedef qmx_sd_query_attr_impl_t* qmx_sd_query_attr_t;
typedef qmx_sd_query_impl_t* qmx_sd_query_t;

// A query's results: the query record stays the library's, as do the results.
typedef void (*qmx_sd_query_handler)(qmx_event_t event, qmx_sd_query_t query, qmx_sd_query_result_list_t* results,
                                     int error, qmx_event_ctx ctx);
// The list comes by value, so the callback gets its own copy of the struct, while pointers inside
// it still lead to the original data. With five parameters the signature does not fit the
// three-argument callback of EventHandlerT.
typedef void (*qmx_sd_service_types_handler)(qmx_event_t event, int error, uint64_t handle, qmx_string_list_t types,
                                             qmx_event_ctx ctx);

#ifdef __cplusplus
extern "C" {
#endif
QMX_CLIENT_EXPORT int qmx_sd_query_attr_create(qmx_sd_query_attr_t* attr);
QMX_CLIENT_EXPORT int qmx_sd_query_attr_set_netif(qmx_sd_query_attr_t attr, uint64_t netif);
QMX_CLIENT_EXPORT int qmx_sd_query_attr_set_backend(qmx_sd_query_attr_t attr, qmx_sd_backend_type_t type,
                                                    uint64_t backend);
QMX_CLIENT_EXPORT void qmx_sd_query_attr_free(qmx_sd_query_attr_t attr);
QMX_CLIENT_EXPORT int qmx_sd_query_result_get_backend_id(const qmx_sd_query_result_t* result, uint64_t* backend_id);
// The properties come as a binary map, which the qmx_binary_map functions in qmx_session.h can
// read.
QMX_CLIENT_EXPORT int qmx_sd_query_result_get_properties(const qmx_sd_query_result_t* result,
                                                         qmx_binary_map_t** properties);
QMX_CLIENT_EXPORT void qmx_sd_backend_list_free(qmx_sd_backend_list_t* list);
QMX_CLIENT_EXPORT int qmx_sd_backend_get_all(qmx_sd_backend_list_t** backends);
QMX_CLIENT_EXPORT int qmx_sd_service_type_get_all(qmx_string_list_t** types);
QMX_CLIENT_EXPORT int qmx_sd_discover_service_types(const char* domain_search, uint64_t* handle);
// Here const applies to the pointer only, because qmx_sd_query_attr_t is itself a pointer type;
// the signature does not promise that the attribute record stays unchanged.
QMX_CLIENT_EXPORT int qmx_sd_query_create(const char* service_type, const char* domain_search,
                                          const qmx_sd_query_attr_t attr, qmx_sd_query_t* query);
QMX_CLIENT_EXPORT int qmx_sd_query_execute(qmx_sd_query_t query);
QMX_CLIENT_EXPORT int qmx_sd_query_cancel(qmx_sd_query_t query);
// The query pointer is passed by value, so the caller's variable still holds the old address
// afterwards and must not be used again.
QMX_CLIENT_EXPORT int qmx_sd_query_destroy(qmx_sd_query_t query);
QMX_CLIENT_EXPORT int qmx_event_attr_sd_query_handler_set(qmx_event_attr_t attr, qmx_sd_query_handler handler);
QMX_CLIENT_EXPORT int qmx_event_attr_sd_service_types_handler_set(qmx_event_attr_t attr,
                                                                  qmx_sd_service_types_handler handler);

QMX_CLIENT_EXPORT int qmx_log_server_get_logs(qmx_log_info_list_t** logs);
QMX_CLIENT_EXPORT int qmx_log_server_debug_enable(const char* name, const char* target);
QMX_CLIENT_EXPORT int qmx_log_server_debug_disable(const char* name);

QMX_CLIENT_EXPORT void qmx_test_set_config_file(const char* file);
QMX_CLIENT_EXPORT const char* qmx_test_get_config_file(void);
QMX_CLIENT_EXPORT int qmx_test_load_string(const char* text);
QMX_CLIENT_EXPORT int qmx_test_load_file(const char* file);
QMX_CLIENT_EXPORT int qmx_set_service_template_dir(const char* dir);
QMX_CLIENT_EXPORT int qmx_create_notify(const char* name, const char* value);
// Takes the same name and value pair as qmx_create_notify, plus a limit in whole seconds;
// qmx_wait_notify has no parameter for a limit.
QMX_CLIENT_EXPORT int qmx_wait_notify_seconds(const char* name, const char* value, int32_t seconds);
QMX_CLIENT_EXPORT int qmx_wait_notify(const char* name, const char* value);
#ifdef __cplusplus
}
#endif

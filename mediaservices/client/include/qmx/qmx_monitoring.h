// Flow monitoring, Pathmark path traces, thresholds on monitor statistics and
// flow metadata: the exported functions of these four families.
#pragma once

#include "qmx/qmx_client.h"

// Handlers of the families' events; the payload stays the event machinery's.
typedef void (*qmx_vm_report_handler)(qmx_event_t event, qmx_vm_report_info_t* report, qmx_event_ctx ctx);
// Has the shape EventHandlerT expects: event, one record pointer, context. A handler of that
// template drops an event whose payload pointer is null, so its callback can read the record
// without testing it first.
typedef void (*qmx_pz_report_handler)(qmx_event_t event, qmx_pz_report_info_t* report, qmx_event_ctx ctx);
typedef void (*qmx_pz_status_handler)(qmx_event_t event, qmx_pz_statusevent_t* status, qmx_event_ctx ctx);
// Passes the threshold's handle and the data by value instead of one record pointer, so this
// signature cannot be used as an EventHandlerT callback and needs a handler class that unpacks the
// notification itself.
typedef void (*qmx_threshold_handler)(qmx_event_t event, uint64_t threshold, qmx_threshold_data_t data,
                                      qmx_event_ctx ctx);
// Report upload is not offered: its records exist as names only.
typedef struct qmx_pz_report_credentials qmx_pz_report_credentials_t;
typedef void (*qmx_pz_report_upload_handler)(qmx_event_t event, qmx_pz_report_upload_event_t* upload, qmx_event_ctx ctx);

#ifdef __cplusplus
extern "C" {
#endif
// Monitoring.
QMX_CLIENT_EXPORT int qmx_vm_statistics_create(qmx_vm_stats_type_t type, qmx_vm_statistics_t** stats);
QMX_CLIENT_EXPORT void qmx_vm_statistics_free(qmx_vm_statistics_t* stats);
// Takes a single pointer, so the call works on the record in place and cannot give the caller a
// different record address.
QMX_CLIENT_EXPORT int qmx_vm_statistics_resize_rtp_ssrcs(qmx_vm_statistics_t* stats, uint32_t count);
QMX_CLIENT_EXPORT void qmx_vm_handle_list_free(qmx_vm_handle_list_t* list);
// Flow and monitor handles are both plain uint64_t, and flags and period_s are both uint32_t, so
// the compiler does not notice swapped arguments. The period is in seconds: 30 means half a
// minute.
QMX_CLIENT_EXPORT int qmx_vm_create_monitor(uint64_t flow, uint32_t flags, uint32_t period_s, uint64_t* monitor);
QMX_CLIENT_EXPORT int qmx_vm_destroy_monitor(uint64_t monitor);
QMX_CLIENT_EXPORT int qmx_vm_get_flow(uint64_t monitor, uint64_t* flow);
// The reverse of qmx_vm_get_flow: a monitor leads to one flow, but a flow leads to a list, since
// several monitors can watch it. Both directions use uint64_t handles, so check which kind is
// being passed.
QMX_CLIENT_EXPORT int qmx_vm_get_monitors(uint64_t flow, qmx_vm_handle_list_t** list);
QMX_CLIENT_EXPORT int qmx_vm_get_stats(uint64_t monitor, uint32_t seq_num, qmx_vm_statistics_t** stats);
// Unlike qmx_vm_get_stats there is no monitor parameter, so whatever the call needs to know about
// where the figures belong has to be in the record.
QMX_CLIENT_EXPORT int qmx_vm_set_stats(const qmx_vm_statistics_t* stats);
QMX_CLIENT_EXPORT int qmx_event_attr_vm_report_handler_set(qmx_event_attr_t attr, qmx_vm_report_handler handler);

// Pathmark.
QMX_CLIENT_EXPORT int qmx_pz_session_conf_create(qmx_pz_session_conf_t** conf);
// Works on a record the caller already has and returns nothing, so it cannot report a failure. The
// create function instead gives back a record through its out parameter and returns a code.
QMX_CLIENT_EXPORT void qmx_pz_session_conf_init(qmx_pz_session_conf_t* conf);
QMX_CLIENT_EXPORT void qmx_pz_session_conf_free(qmx_pz_session_conf_t* conf);
// The value is unsigned, as in the setters that follow: a caller passing -1 to mean no limit would
// really pass 4294967295 seconds.
QMX_CLIENT_EXPORT int qmx_pz_set_response_timeout_s(qmx_pz_session_conf_t* conf, uint32_t value);
QMX_CLIENT_EXPORT int qmx_pz_set_inactivity_timeout_s(qmx_pz_session_conf_t* conf, uint32_t value);
QMX_CLIENT_EXPORT int qmx_pz_set_session_duration_s(qmx_pz_session_conf_t* conf, uint32_t value);
QMX_CLIENT_EXPORT int qmx_pz_set_collect_period_s(qmx_pz_session_conf_t* conf, uint32_t value);
// The one setter of this record whose value is a size and not a number of seconds.
QMX_CLIENT_EXPORT int qmx_pz_set_pz_report_cache_size(qmx_pz_session_conf_t* conf, uint32_t value);
QMX_CLIENT_EXPORT int qmx_pz_profile_conf_create(qmx_pz_profile_conf_t** conf);
QMX_CLIENT_EXPORT void qmx_pz_profile_conf_init(qmx_pz_profile_conf_t* conf);
QMX_CLIENT_EXPORT void qmx_pz_profile_conf_free(qmx_pz_profile_conf_t* conf);
QMX_CLIENT_EXPORT int qmx_pz_set_profile_type(qmx_pz_profile_conf_t* conf, qmx_pz_profile_t type);
// This interval belongs to the profile record, while the timeouts, the duration and the collect
// period are set on the session record. Both records go to the same create call.
QMX_CLIENT_EXPORT int qmx_pz_set_monitoring_interval_s(qmx_pz_profile_conf_t* conf, uint32_t seconds);
// The clock frequency is passed as text, unlike the numeric settings around it, so a number has to
// be formatted first.
QMX_CLIENT_EXPORT int qmx_pz_set_rtp_clock_freq(qmx_pz_profile_conf_t* conf, const char* clock_freq);
QMX_CLIENT_EXPORT int qmx_pz_set_max_dropout(qmx_pz_profile_conf_t* conf, uint32_t value);
QMX_CLIENT_EXPORT int qmx_pz_set_max_reorder(qmx_pz_profile_conf_t* conf, uint32_t value);
QMX_CLIENT_EXPORT int qmx_pz_set_min_sequence(qmx_pz_profile_conf_t* conf, uint32_t value);
QMX_CLIENT_EXPORT int qmx_pz_remote_initiator_conf_create(qmx_pz_remote_initiator_conf_t** conf);
QMX_CLIENT_EXPORT void qmx_pz_remote_initiator_conf_init(qmx_pz_remote_initiator_conf_t* conf);
QMX_CLIENT_EXPORT void qmx_pz_remote_initiator_conf_free(qmx_pz_remote_initiator_conf_t* conf);
QMX_CLIENT_EXPORT int qmx_pz_set_remote_initiator_host(qmx_pz_remote_initiator_conf_t* conf, const char* host);
QMX_CLIENT_EXPORT int qmx_pz_set_remote_initiator_userid(qmx_pz_remote_initiator_conf_t* conf, const char* userid);
QMX_CLIENT_EXPORT int qmx_pz_set_remote_initiator_passwd(qmx_pz_remote_initiator_conf_t* conf, const char* passwd);
QMX_CLIENT_EXPORT int qmx_pz_set_remote_initiator_description(qmx_pz_remote_initiator_conf_t* conf,
                                                                const char* description);
// This record and the reverse target record have create and free functions but no init function,
// so they are obtained through create.
QMX_CLIENT_EXPORT int qmx_pz_reverse_discovery_conf_create(qmx_pz_reverse_discovery_conf_t** conf);
QMX_CLIENT_EXPORT int qmx_pz_set_discovery_timeout_s(qmx_pz_reverse_discovery_conf_t* conf, uint32_t seconds);
QMX_CLIENT_EXPORT void qmx_pz_reverse_discovery_conf_free(qmx_pz_reverse_discovery_conf_t* conf);
// The proxy address is given at creation and has no setter, so another proxy means another record.
// The out parameter comes first here, whereas the session calls below put theirs last.
QMX_CLIENT_EXPORT int qmx_pz_reverse_target_conf_create(qmx_pz_reverse_target_conf_t** conf, const qmx_netaddr_t* proxy);
QMX_CLIENT_EXPORT void qmx_pz_reverse_target_conf_free(qmx_pz_reverse_target_conf_t* conf);
// The credentials struct is only declared by name in this header, so an application can hold a
// pointer to one but cannot define one itself or take its size.
QMX_CLIENT_EXPORT int qmx_pz_report_credentials_create(qmx_pz_report_credentials_t** creds,
                                                       qmx_pz_report_credential_type_t type);
QMX_CLIENT_EXPORT int qmx_pz_report_credentials_set_username(qmx_pz_report_credentials_t* creds, const char* username);
QMX_CLIENT_EXPORT int qmx_pz_report_credentials_set_password(qmx_pz_report_credentials_t* creds, const char* password);
QMX_CLIENT_EXPORT void qmx_pz_report_credentials_free(qmx_pz_report_credentials_t* creds);
QMX_CLIENT_EXPORT int qmx_pz_report_upload(uint64_t pz, uint32_t seq_number, const char* url,
                                           const qmx_pz_report_credentials_t* creds);
// The three session calls share the flow, session and profile arguments and differ in the fourth:
// a remote initiator here, discovery settings for the automatic reverse form, and a target record
// for the targeted one. The new handle is written through the last parameter.
QMX_CLIENT_EXPORT int qmx_pz_create_session(uint64_t flow, const qmx_pz_session_conf_t* session,
                                            const qmx_pz_profile_conf_t* profile,
                                            const qmx_pz_remote_initiator_conf_t* initiator, uint64_t* pz);
QMX_CLIENT_EXPORT int qmx_pz_create_reverse_session_auto(uint64_t flow, const qmx_pz_session_conf_t* session,
                                                         const qmx_pz_profile_conf_t* profile,
                                                         const qmx_pz_reverse_discovery_conf_t* discovery, uint64_t* pz);
QMX_CLIENT_EXPORT int qmx_pz_create_reverse_session_targeted(uint64_t flow, const qmx_pz_session_conf_t* session,
                                                             const qmx_pz_profile_conf_t* profile,
                                                             const qmx_pz_reverse_target_conf_t* target, uint64_t* pz);
QMX_CLIENT_EXPORT int qmx_pz_destroy_session(uint64_t pz);
QMX_CLIENT_EXPORT int qmx_pz_get_flow(uint64_t pz, uint64_t* flow);
// The status is written into storage the caller provides, so there is no record to free
// afterwards. Its type is not the one the status event carries, which is qmx_pz_statusevent_t.
QMX_CLIENT_EXPORT int qmx_pz_get_session_status(uint64_t pz, qmx_pz_status_t* status);
// Takes the address of a char pointer, so the call supplies the report text itself; the caller
// does not pass a buffer or its size. The report is picked by session handle and sequence number
// together.
QMX_CLIENT_EXPORT int qmx_pz_get_report(uint64_t pz, uint32_t seq_number, char** report);
QMX_CLIENT_EXPORT int qmx_event_attr_pz_report_handler_set(qmx_event_attr_t attr, qmx_pz_report_handler handler);
QMX_CLIENT_EXPORT int qmx_event_attr_pz_status_handler_set(qmx_event_attr_t attr, qmx_pz_status_handler handler);
// Goes into the same attribute object as the other handlers: event_attr keeps its handlers in a
// map keyed by event value, so one object can serve several families.
QMX_CLIENT_EXPORT int qmx_event_attr_pz_report_upload_handler_set(qmx_event_attr_t attr,
                                                                  qmx_pz_report_upload_handler handler);

// Thresholds.
QMX_CLIENT_EXPORT int qmx_threshold_attr_create(const char* variable, qmx_threshold_attr_t** attr);
QMX_CLIENT_EXPORT void qmx_threshold_attr_free(qmx_threshold_attr_t* attr);
// The direction is a plain 32-bit number and not an enum type, so the compiler accepts any value
// here.
QMX_CLIENT_EXPORT int qmx_threshold_set_edge(qmx_threshold_attr_t* attr, uint64_t value, uint32_t direction);
// The low bound comes before the high one. Both are uint64_t, so a swapped pair such as 90, 10
// compiles just like 10, 90.
QMX_CLIENT_EXPORT int qmx_threshold_set_range(qmx_threshold_attr_t* attr, uint64_t low, uint64_t high);
QMX_CLIENT_EXPORT int qmx_threshold_set_hysteresis(qmx_threshold_attr_t* attr, uint64_t value, uint64_t clearing);
// A threshold is set on a monitor and not directly on a flow, so the monitor has to be created
// first. The attribute record is read through a const pointer and has its own free function,
// separate from destroying the threshold by handle.
QMX_CLIENT_EXPORT int qmx_threshold_create(uint64_t monitor, const qmx_threshold_attr_t* attr, uint64_t* threshold);
QMX_CLIENT_EXPORT int qmx_threshold_destroy(uint64_t threshold);
QMX_CLIENT_EXPORT int qmx_event_attr_threshold_handler_set(qmx_event_attr_t attr, qmx_threshold_handler handler);

// Metadata.
QMX_CLIENT_EXPORT int qmx_md_attribute_list_create(qmx_md_attribute_list_t** list);
QMX_CLIENT_EXPORT int qmx_md_attribute_list_add(qmx_md_attribute_list_t* list, uint32_t id, const qmx_variant_t* value,
                                                bool signal);
QMX_CLIENT_EXPORT int qmx_md_attribute_list_size(const qmx_md_attribute_list_t* list, uint32_t* size);
// Turns a position in the list into the attribute's id. Both are uint32_t, so an id passed as an
// index compiles without complaint.
QMX_CLIENT_EXPORT int qmx_md_attribute_list_get_id(const qmx_md_attribute_list_t* list, uint32_t index, uint32_t* id);
QMX_CLIENT_EXPORT int qmx_md_attribute_list_get_signal(const qmx_md_attribute_list_t* list, uint32_t index,
                                                       bool* signal);
QMX_CLIENT_EXPORT int qmx_md_attribute_list_get_value(const qmx_md_attribute_list_t* list, uint32_t index,
                                                      qmx_variant_t** value);
// Removes by position, not by id. To remove a known id, take the size, compare the id at each
// index, and pass the index that matched.
QMX_CLIENT_EXPORT int qmx_md_attribute_list_remove(qmx_md_attribute_list_t* list, uint32_t index);
QMX_CLIENT_EXPORT void qmx_md_attribute_list_free(qmx_md_attribute_list_t* list);
// Frees a qmx_md_attr_list_t, which is a different type from the qmx_md_attribute_list_t handled
// above. The two have separate free, set and get functions, so a list has to stay with its own
// family.
QMX_CLIENT_EXPORT void qmx_md_attr_list_free(qmx_md_attr_list_t* list);
QMX_CLIENT_EXPORT int qmx_md_set_attr(uint64_t flow, const qmx_md_attr_list_t* list);
QMX_CLIENT_EXPORT int qmx_md_get_attr(uint64_t flow, qmx_md_attr_list_t** list);
QMX_CLIENT_EXPORT int qmx_md_clear_attr(uint64_t flow);
QMX_CLIENT_EXPORT int qmx_md_set_attributes(uint64_t flow, const qmx_md_attribute_list_t* list);
QMX_CLIENT_EXPORT int qmx_md_get_attributes(uint64_t flow, qmx_md_attribute_list_t** list);
#ifdef __cplusplus
}
#endif

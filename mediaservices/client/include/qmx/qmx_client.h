// The exported interface of the media services client library: plain qmx_
// functions for an application outside the system, in C or C++ (no Qt needed).
// The classes whose members the library also exports are in QmxClient.h and
// event_attr.h.
#pragma once

#include "qmx/qmx_errors.h"
#include "qmx/qmx_events.h"
#include "qmx/XdrRecords.h"

#include <stdint.h>

#define QMX_CLIENT_EXPORT __attribute__((visibility("default")))

// Handed unchanged to every handler; as wide as a pointer so that a pointer
// survives the trip on 64-bit systems.
typedef union qmx_event_ctx {
    void* ptr;
    intptr_t value;
} qmx_event_ctx;

typedef uint32_t qmx_event_dispatch_mode;
#define QMX_EVENT_DISPATCH_PULL 0u
#define QMX_EVENT_DISPATCH_PUSH 1u

#ifdef __cplusplus
class event_attr;
#else
typedef struct event_attr event_attr;
#endif
typedef event_attr* qmx_event_attr_t;
typedef void (*qmx_event_notify_handler)(qmx_event_ctx ctx);
typedef void (*qmx_daemon_gone_handler)(qmx_event_ctx ctx);
typedef int (*qmx_hook_t)(void);

#ifdef __cplusplus
extern "C" {
#endif
QMX_CLIENT_EXPORT int qmx_init(void);
QMX_CLIENT_EXPORT int qmx_init2(const char* client_name, const char* client_version, const qmx_client_attr_t* attr);
QMX_CLIENT_EXPORT int qmx_exit(void);
QMX_CLIENT_EXPORT void qmx_set_pre_init(qmx_hook_t hook);
QMX_CLIENT_EXPORT void qmx_set_post_exit(qmx_hook_t hook);
QMX_CLIENT_EXPORT int qmx_pre_init(void);
QMX_CLIENT_EXPORT int qmx_post_exit(void);
QMX_CLIENT_EXPORT int qmx_get_sdk_version(qmx_version_t* version);
QMX_CLIENT_EXPORT int qmx_get_srv_version(qmx_version_t* version);
QMX_CLIENT_EXPORT const char* qmx_strerror(int code);
QMX_CLIENT_EXPORT int qmx_set_app_id(const char* org_name, const char* app_name, const char* app_id_opaque);
QMX_CLIENT_EXPORT int qmx_log_client_debug_enable(const char* logger, const char* configuration);
QMX_CLIENT_EXPORT int qmx_log_client_debug_disable(const char* logger);

QMX_CLIENT_EXPORT void qmx_string_list_free(qmx_string_list_t* list);
QMX_CLIENT_EXPORT void qmx_netaddr_list_free(qmx_netaddr_list_t* list);
QMX_CLIENT_EXPORT void qmx_buff_val_free(qmx_buff_val_t* value);
QMX_CLIENT_EXPORT void qmx_variant_free(qmx_variant_t* value);
QMX_CLIENT_EXPORT void qmx_log_info_list_free(qmx_log_info_list_t* list);

QMX_CLIENT_EXPORT int qmx_event_attr_create(qmx_event_attr_t* attr);
QMX_CLIENT_EXPORT void qmx_event_attr_free(qmx_event_attr_t attr);
QMX_CLIENT_EXPORT int qmx_event_attr_dispatch_mode_set(qmx_event_attr_t attr, qmx_event_dispatch_mode mode);
QMX_CLIENT_EXPORT int qmx_event_attr_context_set(qmx_event_attr_t attr, qmx_event_ctx ctx);
QMX_CLIENT_EXPORT int qmx_event_attr_notify_handler_set(qmx_event_attr_t attr, qmx_event_notify_handler handler);
QMX_CLIENT_EXPORT int qmx_event_attr_daemon_gone_handler_set(qmx_event_attr_t attr, qmx_daemon_gone_handler handler);
QMX_CLIENT_EXPORT int qmx_event_enable(qmx_event_attr_t attr);
QMX_CLIENT_EXPORT int qmx_event_disable(void);
QMX_CLIENT_EXPORT int qmx_event_dispatch(void);
QMX_CLIENT_EXPORT int qmx_event_timeddispatch(int64_t timeout_ms);
QMX_CLIENT_EXPORT const char* qmx_strevent(qmx_event_t event);
#ifdef __cplusplus
}
#endif
#include "qmx/qmx_monitoring.h"
#include "qmx/qmx_session.h"
#include "qmx/qmx_nghbr_reg.h"
#include "qmx/qmx_discovery.h"

// Monitoring: statistics records, monitors on flows, their reports.
#include "qmx/QmxClient.h"

#include "qmx/CppXdr.h"
#include "qmx/Logger.h"
#include "qmx/ThreshVariables.h"

#include <cstdlib>
#include <cstring>

using qmx::QmxClient;

namespace {

// Shared by the statistics and the handle list: the destructor pass releases nested memory first,
// then the block itself is freed. The record must therefore come from calloc, as in the create and
// get functions here; one on the stack must not be passed. NULL is ignored.
template <typename T>
void freeOwned(T* record) {
    if (!record) return;
    qmx::CppXdrDtor dtor;
    dtor.handle(nullptr, *record);
    std::free(record);
}

void notInitialised(const char* function) {
    qmx::log_error(QString::fromLatin1(function) + QStringLiteral(": called before qmx_init()"));
}

}  // namespace

extern "C" {

int qmx_vm_statistics_create(qmx_vm_stats_type_t type, qmx_vm_statistics_t** stats) {
    if (!stats) {
        qmx::log_error(QStringLiteral("qmx_vm_statistics_create: parameter stats is NULL"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    *stats = static_cast<qmx_vm_statistics_t*>(std::calloc(1, sizeof(qmx_vm_statistics_t)));
    if (!*stats) return QMX_ERR_NO_MEMORY;
    // The zeroed block is set up for the requested type here. A negative result frees the block
    // and resets the caller's pointer to NULL, while any other result leaves the record with the
    // caller.
    const int r = qmx::vm_statistics_ctor(type, **stats);
    if (r < 0) {
        std::free(*stats);
        *stats = nullptr;
    }
    return r;
}

void qmx_vm_statistics_free(qmx_vm_statistics_t* stats) { freeOwned(stats); }

int qmx_vm_statistics_resize_rtp_ssrcs(qmx_vm_statistics_t* stats, uint32_t count) {
    if (!stats) {
        qmx::log_error(QStringLiteral("qmx_vm_statistics_resize_rtp_ssrcs: parameter stats is NULL"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    // The RTP part of the record is passed on only after stats_type confirms that it is the one in
    // use. Other kinds of statistics are refused and left unchanged.
    if (stats->stats_type != QMX_VM_STATS_FLOW_RTP) {
        qmx::log_error(QStringLiteral("qmx_vm_statistics_resize_rtp_ssrcs: stats_type != RTP"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    return qmx::vm_statistics_resize_rtp_ssrcs(stats->u.flow_rtp, count);
}

void qmx_vm_handle_list_free(qmx_vm_handle_list_t* list) { freeOwned(list); }

int qmx_vm_create_monitor(uint64_t flow, uint32_t flags, uint32_t period_s, uint64_t* monitor) {
    if (!monitor) {
        qmx::log_error(QStringLiteral("qmx_vm_create_monitor: monitor handle can't be NULL"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    QmxClient* c = QmxClient::get();
    if (!c) {
        notInitialised("qmx_vm_create_monitor");
        return QMX_ERR_NO_INIT;
    }
    // Called before the request is sent, and its outcome is not looked at here, so the monitor is
    // requested whatever it finds.
    c->checkEventSubscription(QMX_EVENT_VM_REPORT_READY, "qmx_vm_create_monitor");
    // The tuple is filled by position, so these values must stay in the order in which the struct
    // declares its fields.
    const qmx_vm_creation_tuple_t tuple{flow, flags, period_s};
    return c->getMonitoring().createMonitor(c->getClientSession(), tuple, monitor);
}

int qmx_vm_destroy_monitor(uint64_t monitor) {
    QmxClient* c = QmxClient::get();
    if (!c) {
        notInitialised("qmx_vm_destroy_monitor");
        return QMX_ERR_NO_INIT;
    }
    return c->getMonitoring().destroyMonitor(c->getClientSession(), monitor);
}

int qmx_vm_get_flow(uint64_t monitor, uint64_t* flow) {
    if (!flow) {
        qmx::log_error(QStringLiteral("qmx_vm_get_flow: NULL flow_handle"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    QmxClient* c = QmxClient::get();
    // Unlike the neighbouring calls, this one returns without a log entry when there is no client.
    if (!c) return QMX_ERR_NO_INIT;
    return c->getMonitoring().getFlow(c->getClientSession(), monitor, flow);
}

// The list and the statistics are handed out whatever the result: empty after
// a failed request, and freed by the caller in every case.
int qmx_vm_get_monitors(uint64_t flow, qmx_vm_handle_list_t** list) {
    if (!list) {
        qmx::log_error(QStringLiteral("qmx_vm_get_monitors: NULL monitor_list"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    QmxClient* c = QmxClient::get();
    if (!c) {
        notInitialised("qmx_vm_get_monitors");
        return QMX_ERR_NO_INIT;
    }
    *list = static_cast<qmx_vm_handle_list_t*>(std::calloc(1, sizeof(qmx_vm_handle_list_t)));
    // From here on the pointer is the caller's to free, even if the request below returns an
    // error. The two earlier returns do not touch it, so a caller that frees after any result has
    // to start with NULL.
    if (!*list) return QMX_ERR_NO_MEMORY;
    return c->getMonitoring().getMonitors(c->getClientSession(), flow, *list);
}

int qmx_vm_get_stats(uint64_t monitor, uint32_t seq_num, qmx_vm_statistics_t** stats) {
    // A NULL out pointer is refused without logging, whereas a missing client is logged.
    if (!stats) return QMX_ERR_INVALID_PARAMETER;
    QmxClient* c = QmxClient::get();
    if (!c) {
        notInitialised("qmx_vm_get_stats");
        return QMX_ERR_NO_INIT;
    }
    *stats = static_cast<qmx_vm_statistics_t*>(std::calloc(1, sizeof(qmx_vm_statistics_t)));
    if (!*stats) return QMX_ERR_NO_MEMORY;
    // Filled by position as well: the monitor first, then the sequence number.
    const qmx_vm_getstats_tuple_t tuple{monitor, seq_num};
    // The result is returned without a check for failure, because the record stays with the caller
    // either way and is released with qmx_vm_statistics_free.
    return c->getMonitoring().getStats(c->getClientSession(), tuple, *stats);
}

int qmx_vm_set_stats(const qmx_vm_statistics_t* stats) {
    if (!stats) return QMX_ERR_INVALID_PARAMETER;
    QmxClient* c = QmxClient::get();
    if (!c) {
        notInitialised("qmx_vm_set_stats");
        return QMX_ERR_NO_INIT;
    }
    // The client is checked before the type, so a call made too early gives QMX_ERR_NO_INIT even
    // when the statistics are of the wrong kind. Only RTP flow statistics go on to the service.
    if (stats->stats_type != QMX_VM_STATS_FLOW_RTP) {
        qmx::log_error(QStringLiteral("Can only call qmx_vm_set_stats with FLOW_RTP stats"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    return c->getMonitoring().setStats(c->getClientSession(), *stats);
}

int qmx_event_attr_vm_report_handler_set(qmx_event_attr_t attr, qmx_vm_report_handler handler) {
    if (!attr) return QMX_ERR_INVALID_PARAMETER;
    // With a NULL handler nothing is allocated, and setSubscription receives a null pointer for
    // the report event.
    EventHandler* h = handler ? new (std::nothrow) EventHandlerT<qmx_vm_report_info_t>(handler) : nullptr;
    attr->setSubscription(h, QMX_EVENT_VM_REPORT_READY);
    return QMX_OK;
}

}  // extern "C"

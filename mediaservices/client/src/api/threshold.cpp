// Thresholds on monitor statistics: attribute records, create and destroy,
// triggered and cleared events.
#include "qmx/QmxClient.h"

#include "qmx/Logger.h"
#include "qmx/ThreshVariables.h"

#include <cstdlib>
#include <cstring>

using qmx::QmxClient;

namespace {

// Calls the application with the threshold handle and its data by value.
class ThresholdHandler : public EventHandler {
public:
    explicit ThresholdHandler(qmx_threshold_handler callback) : _callback(callback) {}
    // The callback is not checked here: qmx_event_attr_threshold_handler_set creates this object
    // only for a non-null callback. The payload is checked because its two fields are read before
    // the callback runs.
    void handle(const qmx_event_notification_t& n, qmx_event_ctx ctx) override {
        if (!n.u.threshold) {
            qmx::log_error(QStringLiteral("Received threshold event with empty payload"));
            return;
        }
        _callback(n.event, n.u.threshold->thres_handle, n.u.threshold->thres_data, ctx);
    }

private:
    qmx_threshold_handler _callback;
};

int attrIsNull(const char* function) {
    qmx::log_error(QString::fromLatin1(function) + QStringLiteral(": thres_attr is NULL"));
    return QMX_ERR_INVALID_PARAMETER;
}

}  // namespace

extern "C" {

// On success the caller owns the record and releases it with qmx_threshold_attr_free. The record
// starts zeroed, so its type is 0 and qmx_threshold_create refuses it until one of the set
// functions has run. Bad arguments leave *attr untouched; a lack of memory sets it to null.
int qmx_threshold_attr_create(const char* variable, qmx_threshold_attr_t** attr) {
    if (!attr) {
        qmx::log_error(QStringLiteral("qmx_threshold_attr_create: threshold attribute is NULL"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    if (!variable || !*variable) {
        qmx::log_error(QStringLiteral("qmx_threshold_attr_create: threshold variable is NULL or empty"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    if (!qmx::isThreshVariableOk(variable)) {
        qmx::log_error(QStringLiteral("qmx_threshold_attr_create: invalid variable ") + QString::fromUtf8(variable));
        return QMX_ERR_INVALID_PARAMETER;
    }
    *attr = static_cast<qmx_threshold_attr_t*>(std::calloc(1, sizeof(qmx_threshold_attr_t)));
    if (!*attr) return QMX_ERR_NO_MEMORY;
    (*attr)->threshold_variable = ::strdup(variable);
    // The half-built record is released and the output cleared, so that the caller is not left
    // with a pointer to freed memory.
    if (!(*attr)->threshold_variable) {
        std::free(*attr);
        *attr = nullptr;
        return QMX_ERR_NO_MEMORY;
    }
    return QMX_OK;
}

// The variable name was allocated separately by strdup and has to be freed before the record that
// holds its pointer.
void qmx_threshold_attr_free(qmx_threshold_attr_t* attr) {
    if (!attr) return;
    std::free(attr->threshold_variable);
    std::free(attr);
}

// The second value is the clearing value, the direct neighbour of the edge: an edge at 10 gives 11
// for a non-zero direction and 9 for zero. At the top of the range a non-zero direction wraps
// around to 0.
int qmx_threshold_set_edge(qmx_threshold_attr_t* attr, uint64_t value, uint32_t direction) {
    if (!attr) return attrIsNull("qmx_threshold_set_edge");
    attr->threshold_type = QMX_THRESHOLD_SINGLE_EDGE;
    attr->first_value = value;
    // Unsigned: an edge at 0 falling clears at 2^64 - 1.
    attr->second_value = direction ? value + 1 : value - 1;
    return QMX_OK;
}

// The bounds must differ: 5 to 6 is accepted, 5 to 5 and 6 to 5 are refused.
int qmx_threshold_set_range(qmx_threshold_attr_t* attr, uint64_t low, uint64_t high) {
    if (!attr) return attrIsNull("qmx_threshold_set_range");
    attr->threshold_type = QMX_THRESHOLD_RANGE;
    if (!(low < high)) {
        qmx::log_error(QStringLiteral("qmx_threshold_set_range: threshold low value >= high value."));
        return QMX_ERR_INVALID_PARAMETER;
    }
    attr->first_value = low;
    attr->second_value = high;
    return QMX_OK;
}

// The clearing value may lie on either side of the threshold: 90 clearing at 80 and 80 clearing at
// 90 are both accepted, only equal values are not.
int qmx_threshold_set_hysteresis(qmx_threshold_attr_t* attr, uint64_t value, uint64_t clearing) {
    if (!attr) return attrIsNull("qmx_threshold_set_hysteresis");
    attr->threshold_type = QMX_THRESHOLD_HYSTERESIS;
    if (value == clearing) {
        qmx::log_error(
            QStringLiteral("qmx_threshold_set_hysteresis: threshold value and its clearing value cannot be equal."));
        return QMX_ERR_INVALID_PARAMETER;
    }
    attr->first_value = value;
    attr->second_value = clearing;
    return QMX_OK;
}

// The client is checked before the arguments, so a call made too early reports QMX_ERR_NO_INIT
// even if its pointers are null as well. The attribute record is only read and still belongs to
// the caller afterwards.
int qmx_threshold_create(uint64_t monitor, const qmx_threshold_attr_t* attr, uint64_t* threshold) {
    QmxClient* c = QmxClient::get();
    if (!c) {
        qmx::log_error(QStringLiteral("qmx_threshold_create: cannot be called before qmx_init()"));
        return QMX_ERR_NO_INIT;
    }
    if (!attr || !threshold) {
        qmx::log_error(QStringLiteral(
            "qmx_threshold_create: Either threshold attribute or threshold handle pointer is NULL (or both)"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    // Zero is what calloc leaves in the field, and so marks a record that no set function has
    // touched.
    if (static_cast<uint32_t>(attr->threshold_type) == 0) {
        qmx::log_error(QStringLiteral("qmx_threshold_create: Threshold type undefined, one of the qmx_threshold_set "
                                      "functions must be called before creating the threshold"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    qmx_thresh_creation_tuple_t tuple{};
    tuple.vmHandle = monitor;
    // This copies the record but not the variable name, whose pointer is now shared. The tuple
    // must not free it, and the caller's record must stay alive until create returns.
    tuple.threshAttr = *attr;
    return c->getThreshold().create(c->getClientSession(), tuple, threshold);
}

int qmx_threshold_destroy(uint64_t threshold) {
    QmxClient* c = QmxClient::get();
    if (!c) {
        qmx::log_error(QStringLiteral("qmx_threshold_destroy: cannot be called before qmx_init()"));
        return QMX_ERR_NO_INIT;
    }
    return c->getThreshold().destroy(c->getClientSession(), threshold);
}

// One handler object covers the whole set of threshold events; the callback tells them apart by
// the event it receives. A null handler passes a null pointer on, which removes the subscription.
int qmx_event_attr_threshold_handler_set(qmx_event_attr_t attr, qmx_threshold_handler handler) {
    if (!attr) {
        qmx::log_error(QStringLiteral("qmx_event_attr_threshold_handler_set called with NULL attr"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    EventHandler* h = handler ? new (std::nothrow) ThresholdHandler(handler) : nullptr;
    attr->setSubscription(h, QMX_EVENT_THRESHOLD_ALL);
    return QMX_OK;
}

}  // extern "C"

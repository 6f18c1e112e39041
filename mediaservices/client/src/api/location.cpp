// Locations: all of them, the best one, their frees and the location events.
#include "qmx/QmxClient.h"
#include "qmx/Logger.h"

#include "../RecordCopy.h"

using qmx::QmxClient;

namespace {

// Checks run in a fixed order: the out pointer, the client, then memory, and a refusal by any of
// them leaves the caller's pointer untouched. T is deduced from the out pointer, so one body
// serves both the list and the single record.
template <typename T, typename Call>
int locationCall(T** out, Call call) {
    if (!out) return QMX_ERR_INVALID_PARAMETER;
    QmxClient* c = QmxClient::get();
    if (!c) return QMX_ERR_NO_INIT;
    T* record = qmx::zeroedBlock<T>();
    if (!record) return QMX_ERR_NO_MEMORY;
    *out = record;
    const int r = call(*c, *record);
    // Only a negative result counts as failure and takes the record back. Zero or a positive value
    // passes through unchanged, and the caller then owns the record until the matching free
    // function.
    if (r < 0) {
        qmx::freeRecordBlock(record);
        *out = nullptr;
    }
    return r;
}

}  // namespace

extern "C" {

int qmx_location_get_all(qmx_location_list_t** locs) {
    return locationCall(locs, [](QmxClient& c, qmx_location_list_t& out) {
        return c.getLocation().getAll(c.getClientSession(), out);
    });
}

int qmx_location_get_best(qmx_location_t** loc) {
    return locationCall(loc, [](QmxClient& c, qmx_location_t& out) {
        return c.getLocation().getBest(c.getClientSession(), out);
    });
}

void qmx_location_list_free(qmx_location_list_t* locs) { qmx::freeRecordBlock(locs); }
void qmx_location_free(qmx_location_t* loc) { qmx::freeRecordBlock(loc); }

int qmx_event_attr_location_handler_set(qmx_event_attr_t attr, qmx_location_handler handler) {
    if (!attr) {
        qmx::log_error(QStringLiteral("qmx_event_attr_location_handler_set called with NULL attr"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    // A NULL handler skips the allocation and passes a null EventHandler on for the same event.
    EventHandler* wrapped = handler ? new (std::nothrow) EventHandlerT<qmx_location_t>(handler) : nullptr;
    attr->setSubscription(wrapped, QMX_EVENT_LOCATION_ALL);
    return QMX_OK;
}

}  // extern "C"

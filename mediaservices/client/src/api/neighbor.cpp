// Neighbours, endpoint and application information: the records the
// application fills or frees, the eight calls and the neighbour events.
#include "qmx/QmxClient.h"
#include "qmx/Logger.h"

#include "../RecordCopy.h"

#include <cstring>

using qmx::QmxClient;

namespace {

// One sub-application into its slot through the wire marshalling.
int copySubApp(const qmx_sub_app_t& from, qmx_sub_app_t& to) { return qmx::copyRecord(from, to); }

// The uint8_t and uint16_t arguments widen to unsigned here, so one helper serves the range checks
// and the duplicate check. A vlan_id of 4095 is logged as "qmx_nghbr_app_info_add_sub_app: invalid
// vlan_id: 4095".
void logAddSubApp(const char* what, unsigned value) {
    qmx::log_error(QStringLiteral("qmx_nghbr_app_info_add_sub_app: ") + QString::fromLatin1(what) +
                   QString::number(value));
}

// The four calls with an answer record: allocated before the request, handed
// out at once, released with the out pointer reset when the call fails.
template <typename T, typename Call>
int answerCall(T** out, Call call) {
    T* record = qmx::zeroedBlock<T>();
    // Without a record there is nothing for the call to fill, so the request is not made.
    if (!record) return QMX_ERR_NO_MEMORY;
    *out = record;
    const int r = call(*record);
    // Only a negative result counts as failure. Zero or a positive result goes back unchanged
    // together with the record, which then belongs to the caller until the matching free function
    // is called.
    if (r < 0) {
        qmx::freeRecordBlock(record);
        *out = nullptr;
    }
    return r;
}

}  // namespace

extern "C" {

// Nothing is filled in here. The caller has to set chassis_name, model_name and sw_rev before
// passing the record on, because qmx_nghbr_set_endpoint_info refuses it while one of them is null.
int qmx_endpoint_info_create(qmx_endpoint_info_t** ep_info) {
    if (!ep_info) {
        qmx::log_error(QStringLiteral("qmx_endpoint_info_create() cannot be called with a NULL ep_info"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    *ep_info = qmx::zeroedBlock<qmx_endpoint_info_t>();
    return *ep_info ? QMX_OK : QMX_ERR_NO_MEMORY;
}

void qmx_endpoint_info_free(qmx_endpoint_info_t* ep_info) { qmx::freeRecordBlock(ep_info); }

int qmx_app_info_create(const char* app_name, qmx_app_info_t** app_info) {
    if (!app_name) {
        qmx::log_error(QStringLiteral("NULL app_name in ") + QStringLiteral("qmx_app_info_create"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    if (!app_info) {
        qmx::log_error(QStringLiteral("NULL app_info in ") + QStringLiteral("qmx_app_info_create"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    *app_info = nullptr;
    // The out pointer is already null at this point, so both out-of-memory returns below leave the
    // caller with null. The record is handed over only once its name is in place.
    qmx_app_info_t* info = qmx::zeroedBlock<qmx_app_info_t>();
    if (!info) return QMX_ERR_NO_MEMORY;
    // The record gets its own copy of the name, so the caller may change or release app_name after
    // the call.
    info->app_name = reinterpret_cast<unsigned char*>(::strdup(app_name));
    if (!info->app_name) {
        // Nothing else hangs from the record yet, so freeing the block itself is enough.
        std::free(info);
        return QMX_ERR_NO_MEMORY;
    }
    *app_info = info;
    return QMX_OK;
}

// Checks the values, builds an array one slot longer and swaps it in at the very end, so an error
// return leaves the list as it was. With three entries the new block has four slots: the old ones
// go to indices 0 to 2, the new one to index 3, and the count becomes 4.
int qmx_nghbr_app_info_add_sub_app(qmx_app_info_t* app_info, uint8_t app_type, bool unknown_flag, bool tagged_flag,
                                   uint16_t vlan_id, uint8_t l2_priority, uint8_t dscp) {
    if (!app_info) {
        qmx::log_error(QStringLiteral("qmx_nghbr_app_info_add_sub_app: app_info cannot be NULL"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    // Both ends of the byte are refused, which leaves 1 to 254 as usable types.
    if (app_type == 0 || app_type == 255) {
        logAddSubApp("invalid app_type: ", app_type);
        return QMX_ERR_VALUE_RANGE;
    }
    // A VLAN identifier has 12 bits and 4095 is reserved, so 4094 is the highest value accepted; 0
    // passes too.
    if (vlan_id > 4094) {
        logAddSubApp("invalid vlan_id: ", vlan_id);
        return QMX_ERR_VALUE_RANGE;
    }
    if (l2_priority > 7) {
        logAddSubApp("invalid l2_priority: ", l2_priority);
        return QMX_ERR_VALUE_RANGE;
    }
    // DSCP is a six-bit field, so 63 is the last value that fits: 46 passes and 64 is refused.
    if (dscp > 63) {
        logAddSubApp("invalid dscp: ", dscp);
        return QMX_ERR_VALUE_RANGE;
    }
    qmx_sub_app_list_t& list = app_info->sub_apps;
    // app_type acts as the key of the list. A second entry of the same type is refused rather than
    // replacing the first, whatever its other values are.
    for (uint32_t i = 0; i < list.sub_apps_count; ++i)
        if (list.sub_apps[i].app_type == app_type) {
            logAddSubApp("app_type already present: ", app_type);
            return QMX_ERR_INVALID_PARAMETER;
        }
    // The cast comes before the addition, so the sum is computed as size_t. For an empty list this
    // allocates a single slot and the copy loop below does not run.
    auto* grown = static_cast<qmx_sub_app_t*>(std::calloc(size_t(list.sub_apps_count) + 1, sizeof(qmx_sub_app_t)));
    if (!grown) return QMX_ERR_NO_MEMORY;
    for (uint32_t i = 0; i < list.sub_apps_count; ++i) {
        const int r = copySubApp(list.sub_apps[i], grown[i]);
        if (r != QMX_OK) {
            std::free(grown);
            return r;
        }
    }
    // Goes through the same copySubApp as the existing entries, so the new slot is made the same
    // way as the others.
    qmx_sub_app_t added{};
    added.app_type = app_type;
    added.unknown_flag = unknown_flag;
    added.tagged_flag = tagged_flag;
    added.vlan_id = vlan_id;
    added.l2_priority = l2_priority;
    added.dscp = dscp;
    const int r = copySubApp(added, grown[list.sub_apps_count]);
    if (r != QMX_OK) {
        std::free(grown);
        return r;
    }
    // The old array may go only now that the copies have all succeeded, since they were read from
    // it. Array and count must change together, because the loops above trust the count as the
    // array's length.
    std::free(list.sub_apps);
    list.sub_apps = grown;
    ++list.sub_apps_count;
    return QMX_OK;
}

void qmx_app_info_free(qmx_app_info_t* app_info) { qmx::freeRecordBlock(app_info); }
void qmx_app_spec_tlv_list_free(qmx_app_spec_tlv_list_t* tlvs) { qmx::freeRecordBlock(tlvs); }
void qmx_nghbr_free(qmx_nghbr_t* nghbr) { qmx::freeRecordBlock(nghbr); }
void qmx_nghbr_list_free(qmx_nghbr_list_t* nghbrs) { qmx::freeRecordBlock(nghbrs); }

// The argument is checked before the client, so a null pointer gives QMX_ERR_INVALID_PARAMETER
// even before qmx_init(). The lambda runs inside answerCall, before this function returns.
int qmx_nghbr_get_all(qmx_nghbr_list_t** nghbrs) {
    if (!nghbrs) {
        qmx::log_error(QStringLiteral("qmx_nghbr_get_all cannot be called with NULL nghbrs"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    QmxClient* c = QmxClient::get();
    if (!c) {
        qmx::log_error(QStringLiteral("qmx_nghbr_get_all cannot be called before qmx_init()"));
        return QMX_ERR_NO_INIT;
    }
    return answerCall(nghbrs, [c](qmx_nghbr_list_t& out) {
        return c->getNeighbor().getAll(c->getClientSession(), out);
    });
}

int qmx_nghbr_get_by_if(uint64_t netif_id, qmx_nghbr_list_t** nghbrs) {
    if (!nghbrs) {
        qmx::log_error(QStringLiteral("qmx_nghbr_get_by_if cannot be called with NULL nghbrs"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    QmxClient* c = QmxClient::get();
    if (!c) {
        qmx::log_error(QStringLiteral("qmx_nghbr_get_by_if cannot be called before qmx_init()"));
        return QMX_ERR_NO_INIT;
    }
    return answerCall(nghbrs, [c, netif_id](qmx_nghbr_list_t& out) {
        return c->getNeighbor().getByIf(c->getClientSession(), netif_id, out);
    });
}

// Same path as qmx_nghbr_get_all, but a null argument or an absent client is reported by the
// return code alone, without a log entry.
int qmx_nghbr_get_endpoint_info(qmx_endpoint_info_t** ep_info) {
    if (!ep_info) return QMX_ERR_INVALID_PARAMETER;
    QmxClient* c = QmxClient::get();
    if (!c) return QMX_ERR_NO_INIT;
    return answerCall(ep_info, [c](qmx_endpoint_info_t& out) {
        return c->getNeighbor().getEndpointInfo(c->getClientSession(), out);
    });
}

int qmx_nghbr_set_endpoint_info(const qmx_endpoint_info_t* ep_info) {
    if (!ep_info) return QMX_ERR_INVALID_PARAMETER;
    // The three texts are tested together so that one log line names each missing one; with only
    // model_name set, the message ends in " chassis_name sw_rev".
    if (!ep_info->chassis_name || !ep_info->device_info.model_name || !ep_info->device_info.sw_rev) {
        QString text = QStringLiteral("qmx_nghbr_set_endpoint_info() failed, missing parameters :");
        if (!ep_info->chassis_name) text += QStringLiteral(" chassis_name");
        if (!ep_info->device_info.model_name) text += QStringLiteral(" model_name");
        if (!ep_info->device_info.sw_rev) text += QStringLiteral(" sw_rev");
        qmx::log_error(text);
        return QMX_ERR_INVALID_PARAMETER;
    }
    // Reading the first character relies on the null check above. Only chassis_name has to be
    // non-empty; empty model_name and sw_rev texts are passed on.
    if (ep_info->chassis_name[0] == '\0') {
        qmx::log_error(QStringLiteral("chassis_name cannot be empty"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    QmxClient* c = QmxClient::get();
    if (!c) return QMX_ERR_NO_INIT;
    return c->getNeighbor().setEndpointInfo(c->getClientSession(), *ep_info);
}

int qmx_nghbr_set_app_info(const qmx_app_info_t* app_info) {
    if (!app_info) return QMX_ERR_INVALID_PARAMETER;
    QmxClient* c = QmxClient::get();
    if (!c) return QMX_ERR_NO_INIT;
    return c->getNeighbor().setAppInfo(c->getClientSession(), *app_info);
}

int qmx_nghbr_get_appspec_tlv(qmx_app_spec_tlv_list_t** tlvs) {
    if (!tlvs) return QMX_ERR_INVALID_PARAMETER;
    QmxClient* c = QmxClient::get();
    if (!c) return QMX_ERR_NO_INIT;
    return answerCall(tlvs, [c](qmx_app_spec_tlv_list_t& out) {
        return c->getNeighbor().getAppSpecTlv(c->getClientSession(), out);
    });
}

int qmx_nghbr_set_appspec_tlv(const qmx_app_spec_tlv_list_t* tlvs) {
    if (!tlvs) return QMX_ERR_INVALID_PARAMETER;
    QmxClient* c = QmxClient::get();
    if (!c) return QMX_ERR_NO_INIT;
    return c->getNeighbor().setAppSpecTlv(c->getClientSession(), *tlvs);
}

int qmx_nghbr_set_snmp_info(const qmx_nghbr_snmp_info_t* snmp_info) {
    if (!snmp_info) {
        qmx::log_error(QStringLiteral("Cannot call qmx_nghbr_set_snmp_info with a NULL snmp_info"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    QmxClient* c = QmxClient::get();
    if (!c) {
        qmx::log_error(QStringLiteral("Cannot call qmx_nghbr_set_snmp_info before qmx_init"));
        return QMX_ERR_NO_INIT;
    }
    return c->getNeighbor().setSnmpInfo(c->getClientSession(), *snmp_info);
}

// A null handler is passed on as a null subscription for the same event value. The template
// argument has to be the record type that the handler takes.
int qmx_event_attr_nghbr_handler_set(qmx_event_attr_t attr, qmx_nghbr_handler handler) {
    if (!attr) return QMX_ERR_INVALID_PARAMETER;
    EventHandler* wrapped = handler ? new (std::nothrow) EventHandlerT<qmx_nghbr_t>(handler) : nullptr;
    attr->setSubscription(wrapped, QMX_EVENT_NGHBR_ALL);
    return QMX_OK;
}

}  // extern "C"

// Pathmark path traces: configuration records, sessions on flows, reports.
#include "qmx/QmxClient.h"

#include "qmx/CppXdr.h"
#include "qmx/Logger.h"

#include <cstdlib>
#include <cstring>

using qmx::QmxClient;

namespace {

// Zero-filled storage is the starting point for the create functions below, which then write just
// their non-zero defaults. If the allocation fails, *out is null. The function name is passed in
// so that the log names the public call and not this helper.
template <typename T>
int createRecord(T** out, const char* function) {
    if (!out) {
        qmx::log_error(QString::fromLatin1(function) +
                       QStringLiteral(": Cannot create the requested structure, parameter provided is invalid"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    *out = static_cast<T*>(std::calloc(1, sizeof(T)));
    return *out ? QMX_OK : QMX_ERR_NO_MEMORY;
}

// The pointer to member picks which uint32_t of the record is written, so the five public setters
// share one null check. The value is stored without a range check, and 0 is accepted.
int setSession(qmx_pz_session_conf_t* conf, uint32_t qmx_pz_session_conf_t::*field, uint32_t value,
               const char* logName) {
    if (!conf) {
        qmx::log_error(QString::fromLatin1(logName) + QStringLiteral(": session_conf cannot be NULL"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    conf->*field = value;
    return QMX_OK;
}

// Both bounds are included: with low 1 and high 20, the values 1 and 20 pass while 0 and 21 are
// logged and refused.
bool inRange(uint32_t value, uint32_t low, uint32_t high, const char* function) {
    if (value >= low && value <= high) return true;
    qmx::log_error(QString::fromLatin1(function) + QStringLiteral(": invalid value ") + QString::number(value));
    return false;
}

// One of the RTP profile's own values: the type first, then the range.
int setRtp(qmx_pz_profile_conf_t* conf, uint32_t qmx_pz_vm_rtp_conf_t::*field, uint32_t value, uint32_t low,
           uint32_t high, const char* function) {
    // vm_rtp is one arm of the union u, so writing to it under another profile type would
    // overwrite that profile's values. A wrong type is refused without a log entry; a wrong value
    // is logged by inRange.
    if (!conf || conf->profile_type != QMX_PZ_PROFILE_VM_RTP) return QMX_ERR_INVALID_PARAMETER;
    if (!inRange(value, low, high, function)) return QMX_ERR_INVALID_PARAMETER;
    conf->u.vm_rtp.*field = value;
    return QMX_OK;
}

// The clock text is the one allocation a profile owns, and it exists only under the RTP type.
// Under another type those bytes belong to a different union arm and must not be passed to free.
void releaseProfile(qmx_pz_profile_conf_t* conf) {
    if (conf->profile_type == QMX_PZ_PROFILE_VM_RTP) std::free(conf->u.vm_rtp.clock_freq);
    // This write happens for each type, so it can disturb another arm's values. Both callers
    // discard the contents straight afterwards, one by freeing the record and the other by
    // clearing it.
    conf->u.vm_rtp.clock_freq = nullptr;
}

// A profile to send: the caller's, or a default one made for this call.
class Profile {
public:
    // The members take their defaults before this body runs, so a given profile leaves _made null
    // and _result at QMX_OK. Without one, the create call sets both, and the default is a plain
    // profile.
    explicit Profile(const qmx_pz_profile_conf_t* given) : _given(given) {
        if (!given) _result = qmx_pz_profile_conf_create(&_made);
    }
    // Frees just the profile made here. When the caller gave one, _made is null and the free
    // function returns at once.
    ~Profile() { qmx_pz_profile_conf_free(_made); }
    int result() const { return _result; }
    // Call this only after result() has returned QMX_OK, since a failed creation leaves both
    // pointers null. The reference ends with this object when it refers to the profile made here.
    const qmx_pz_profile_conf_t& get() const { return _given ? *_given : *_made; }

private:
    const qmx_pz_profile_conf_t* _given;
    qmx_pz_profile_conf_t* _made = nullptr;
    int _result = QMX_OK;
};

}  // namespace

extern "C" {

// Unlike qmx_pz_session_conf_init, which zeroes the record, this sets working defaults: 14 s
// response timeout, 50 s inactivity timeout, 120 s duration, 15 s collect period and a cache of 2
// reports.
int qmx_pz_session_conf_create(qmx_pz_session_conf_t** conf) {
    const int r = createRecord(conf, "qmx_pz_session_conf_create");
    if (r != QMX_OK) return r;
    (*conf)->response_timeout_s = 14;
    (*conf)->inactivity_timeout_s = 50;
    (*conf)->session_duration_s = 120;
    (*conf)->collect_period_s = 15;
    (*conf)->pz_report_cache_size = 2;
    return QMX_OK;
}

// Sets each field to zero without reading the old contents, so it also suits a record on the
// caller's stack. The defaults of the create function are not applied.
void qmx_pz_session_conf_init(qmx_pz_session_conf_t* conf) {
    if (conf) *conf = qmx_pz_session_conf_t{};
}

void qmx_pz_session_conf_free(qmx_pz_session_conf_t* conf) { std::free(conf); }

// The name given for the log contains "session_conf" and so differs from this function's own name;
// the same holds for the other four setters. Search for the longer form when tracing a message
// back to the code.
int qmx_pz_set_response_timeout_s(qmx_pz_session_conf_t* conf, uint32_t value) {
    return setSession(conf, &qmx_pz_session_conf_t::response_timeout_s, value,
                      "qmx_pz_session_conf_set_response_timeout_s");
}
int qmx_pz_set_inactivity_timeout_s(qmx_pz_session_conf_t* conf, uint32_t value) {
    return setSession(conf, &qmx_pz_session_conf_t::inactivity_timeout_s, value,
                      "qmx_pz_session_conf_set_inactivity_timeout_s");
}
int qmx_pz_set_session_duration_s(qmx_pz_session_conf_t* conf, uint32_t value) {
    return setSession(conf, &qmx_pz_session_conf_t::session_duration_s, value,
                      "qmx_pz_session_conf_set_session_duration_s");
}
int qmx_pz_set_collect_period_s(qmx_pz_session_conf_t* conf, uint32_t value) {
    return setSession(conf, &qmx_pz_session_conf_t::collect_period_s, value, "qmx_pz_session_conf_set_collect_period_s");
}
int qmx_pz_set_pz_report_cache_size(qmx_pz_session_conf_t* conf, uint32_t value) {
    return setSession(conf, &qmx_pz_session_conf_t::pz_report_cache_size, value,
                      "qmx_pz_session_conf_set_pz_report_cache_size");
}

// The default is the plain type, for which the monitoring interval and the RTP setters return an
// error. Choose another type with qmx_pz_set_profile_type first.
int qmx_pz_profile_conf_create(qmx_pz_profile_conf_t** conf) {
    const int r = createRecord(conf, "qmx_pz_profile_conf_create");
    if (r != QMX_OK) return r;
    (*conf)->profile_type = QMX_PZ_PROFILE_PLAIN;
    return QMX_OK;
}

// Overwrites the record without releasing anything, so it is for storage that holds no clock text.
// Use qmx_pz_set_profile_type to reset a profile that owns one.
void qmx_pz_profile_conf_init(qmx_pz_profile_conf_t* conf) {
    if (conf) *conf = qmx_pz_profile_conf_t{};
}

void qmx_pz_profile_conf_free(qmx_pz_profile_conf_t* conf) {
    if (!conf) return;
    // The clock text has to go first, because its pointer is lost with the block.
    releaseProfile(conf);
    std::free(conf);
}

// Set the type before the other values: the whole profile is cleared, even when the type stays the
// same. An RTP profile with a clock text and an interval of 30 that is set to RTP again ends up
// with no text and an interval of 0.
int qmx_pz_set_profile_type(qmx_pz_profile_conf_t* conf, qmx_pz_profile_t type) {
    if (!conf) return QMX_ERR_INVALID_PARAMETER;
    releaseProfile(conf);
    *conf = qmx_pz_profile_conf_t{};
    conf->profile_type = type;
    return QMX_OK;
}

int qmx_pz_set_monitoring_interval_s(qmx_pz_profile_conf_t* conf, uint32_t seconds) {
    if (!conf) return QMX_ERR_INVALID_PARAMETER;
    // Accepts 10 to 120 in steps of five: 10, 15 and 120 pass, 12 fails on the remainder 2, and
    // 125 fails on the upper bound. This test precedes the type check, so a bad value is logged
    // even for a plain profile.
    if (seconds < 10 || seconds > 120 || seconds % 5 != 0) {
        qmx::log_error(QStringLiteral("qmx_pz_set_monitoring_interval_s: invalid value ") + QString::number(seconds));
        return QMX_ERR_INVALID_PARAMETER;
    }
    // The interval is kept separately in the TCP and the RTP arm, so the type decides where it is
    // written. Other types have no place for it and are refused.
    if (conf->profile_type == QMX_PZ_PROFILE_VM_TCP) conf->u.vm_tcp.monitoring_interval_s = seconds;
    else if (conf->profile_type == QMX_PZ_PROFILE_VM_RTP) conf->u.vm_rtp.monitoring_interval_s = seconds;
    else return QMX_ERR_INVALID_PARAMETER;
    return QMX_OK;
}

// A null clock_freq is valid and removes the text. Otherwise the profile keeps its own copy and
// the caller's string stays with the caller.
int qmx_pz_set_rtp_clock_freq(qmx_pz_profile_conf_t* conf, const char* clock_freq) {
    if (!conf || conf->profile_type != QMX_PZ_PROFILE_VM_RTP) return QMX_ERR_INVALID_PARAMETER;
    // The copy first: the text given may be the profile's own.
    unsigned char* copy = clock_freq ? reinterpret_cast<unsigned char*>(::strdup(clock_freq)) : nullptr;
    // A null copy has two meanings here: nothing was given, or the allocation failed. Testing the
    // input as well tells them apart, and on failure the old text stays in place.
    if (clock_freq && !copy) return QMX_ERR_NO_MEMORY;
    std::free(conf->u.vm_rtp.clock_freq);
    conf->u.vm_rtp.clock_freq = copy;
    return QMX_OK;
}

int qmx_pz_set_max_dropout(qmx_pz_profile_conf_t* conf, uint32_t value) {
    return setRtp(conf, &qmx_pz_vm_rtp_conf_t::max_dropout, value, 1, 20, "qmx_pz_set_max_dropout");
}
int qmx_pz_set_max_reorder(qmx_pz_profile_conf_t* conf, uint32_t value) {
    return setRtp(conf, &qmx_pz_vm_rtp_conf_t::max_reorder, value, 1, 20, "qmx_pz_set_max_reorder");
}
// The lower bound is 2 here, not 1 as for dropout and reorder, so a value of 1 is refused and 2 to
// 10 are stored.
int qmx_pz_set_min_sequence(qmx_pz_profile_conf_t* conf, uint32_t value) {
    return setRtp(conf, &qmx_pz_vm_rtp_conf_t::min_sequence, value, 2, 10, "qmx_pz_set_min_sequence");
}

// The remote initiator and report upload are not offered by this client.
int qmx_pz_remote_initiator_conf_create(qmx_pz_remote_initiator_conf_t**) { return QMX_ERR_SERVICE_UNAVAILABLE; }

void qmx_pz_remote_initiator_conf_init(qmx_pz_remote_initiator_conf_t* conf) {
    if (conf) *conf = qmx_pz_remote_initiator_conf_t{};
}

// Frees the four texts before the block that holds their pointers. Each of them must be null or
// come from the malloc family; null ones need no test because free ignores them.
void qmx_pz_remote_initiator_conf_free(qmx_pz_remote_initiator_conf_t* conf) {
    if (!conf) return;
    std::free(conf->remote_initiator);
    std::free(conf->description);
    std::free(conf->userid);
    std::free(conf->password);
    std::free(conf);
}

// The four setters ignore their arguments and return a fixed error, so a record passed in stays
// unchanged.
int qmx_pz_set_remote_initiator_host(qmx_pz_remote_initiator_conf_t*, const char*) { return QMX_ERR_INVALID_PARAMETER; }
int qmx_pz_set_remote_initiator_userid(qmx_pz_remote_initiator_conf_t*, const char*) { return QMX_ERR_INVALID_PARAMETER; }
int qmx_pz_set_remote_initiator_passwd(qmx_pz_remote_initiator_conf_t*, const char*) { return QMX_ERR_INVALID_PARAMETER; }
int qmx_pz_set_remote_initiator_description(qmx_pz_remote_initiator_conf_t*, const char*) {
    return QMX_ERR_INVALID_PARAMETER;
}

int qmx_pz_report_credentials_create(qmx_pz_report_credentials_t**, qmx_pz_report_credential_type_t) {
    return QMX_ERR_SERVICE_UNAVAILABLE;
}
int qmx_pz_report_credentials_set_username(qmx_pz_report_credentials_t*, const char*) {
    return QMX_ERR_SERVICE_UNAVAILABLE;
}
int qmx_pz_report_credentials_set_password(qmx_pz_report_credentials_t*, const char*) {
    return QMX_ERR_SERVICE_UNAVAILABLE;
}
// Has nothing to release, since qmx_pz_report_credentials_create does not hand out a record.
void qmx_pz_report_credentials_free(qmx_pz_report_credentials_t*) {}
int qmx_pz_report_upload(uint64_t, uint32_t, const char*, const qmx_pz_report_credentials_t*) {
    return QMX_ERR_SERVICE_UNAVAILABLE;
}
int qmx_event_attr_pz_report_upload_handler_set(qmx_event_attr_t, qmx_pz_report_upload_handler) {
    return QMX_ERR_SERVICE_UNAVAILABLE;
}

// The default of 10 seconds is written only when the record exists, because *conf cannot be
// followed after a failure.
int qmx_pz_reverse_discovery_conf_create(qmx_pz_reverse_discovery_conf_t** conf) {
    const int r = createRecord(conf, "qmx_pz_reverse_discovery_conf_create");
    if (r == QMX_OK) (*conf)->discovery_timeout_s = 10;
    return r;
}

int qmx_pz_set_discovery_timeout_s(qmx_pz_reverse_discovery_conf_t* conf, uint32_t seconds) {
    if (!conf) return QMX_ERR_INVALID_PARAMETER;
    conf->discovery_timeout_s = seconds;
    return QMX_OK;
}

void qmx_pz_reverse_discovery_conf_free(qmx_pz_reverse_discovery_conf_t* conf) { std::free(conf); }

// proxy is checked here and conf inside createRecord, so a null proxy leaves *conf untouched.
int qmx_pz_reverse_target_conf_create(qmx_pz_reverse_target_conf_t** conf, const qmx_netaddr_t* proxy) {
    if (!proxy) return QMX_ERR_INVALID_PARAMETER;
    const int r = createRecord(conf, "qmx_pz_reverse_target_conf_create");
    if (r != QMX_OK) return r;
    // Through the wire form: only the family, the port and the address survive;
    // a family the wire cannot carry leaves the address all zero.
    qmx_netaddr_t copy{};
    // The decoded address goes into a local first and reaches the record only when both writing
    // and reading have finished. A conversion error thus leaves the zeros from createRecord, and
    // the call still returns QMX_OK with a record the caller must free.
    try {
        qmx::CppXdrWriter writer;
        writer.handle(nullptr, const_cast<qmx_netaddr_t&>(*proxy));
        qmx::CppXdrReader reader(writer.getOutput(), false);
        reader.handle(nullptr, copy);
        (*conf)->proxy_addr = copy;
    } catch (const qmx::CppXdr::CppXdrError&) {
    }
    return r;
}

void qmx_pz_reverse_target_conf_free(qmx_pz_reverse_target_conf_t* conf) { std::free(conf); }

// Checks run from cheap to costly: arguments, then the client, then the profile, which may need an
// allocation. The handle in *pz is left to the createSession call and is not reset here.
int qmx_pz_create_session(uint64_t flow, const qmx_pz_session_conf_t* session, const qmx_pz_profile_conf_t* profile,
                          const qmx_pz_remote_initiator_conf_t* initiator, uint64_t* pz) {
    if (!pz || !session) return QMX_ERR_INVALID_PARAMETER;
    // An initiator is refused outright, so a caller that passes one is not given a session without
    // it.
    if (initiator) return QMX_ERR_SERVICE_UNAVAILABLE;
    QmxClient* c = QmxClient::get();
    if (!c) return QMX_ERR_NO_INIT;
    // The result is not used, so this check does not stop the session from being created.
    c->checkEventSubscription(QMX_EVENT_PZ_REPORT_READY, "qmx_pz_create_session");
    Profile p(profile);
    if (p.result() != QMX_OK) return p.result();
    // Field by field: an RTP profile's clock text is shared, and stays the caller's.
    qmx_pz_creation_tuple_t tuple{};
    tuple.flow_handle = flow;
    tuple.session_conf = *session;
    // A shallow copy, so tuple must not release the profile's contents. p is declared before it
    // and lives until the function returns, which keeps a default profile valid throughout the
    // createSession call.
    tuple.profile_conf = p.get();
    return c->getPathmark().createSession(c->getClientSession(), tuple, pz);
}

// Here discovery is required, whereas a null profile still means the default one. The records are
// passed by reference, and p must stay alive until the request has returned.
int qmx_pz_create_reverse_session_auto(uint64_t flow, const qmx_pz_session_conf_t* session,
                                       const qmx_pz_profile_conf_t* profile,
                                       const qmx_pz_reverse_discovery_conf_t* discovery, uint64_t* pz) {
    if (!pz || !session || !discovery) return QMX_ERR_INVALID_PARAMETER;
    QmxClient* c = QmxClient::get();
    if (!c) return QMX_ERR_NO_INIT;
    c->checkEventSubscription(QMX_EVENT_PZ_REPORT_READY, "qmx_pz_create_reverse_session_auto");
    Profile p(profile);
    if (p.result() != QMX_OK) return p.result();
    return c->getPathmark().createReverseSessionAuto(c->getClientSession(), flow, *session, p.get(), *discovery, pz);
}

// Differs from the automatic form in taking a target, which must be given, in place of the
// discovery settings.
int qmx_pz_create_reverse_session_targeted(uint64_t flow, const qmx_pz_session_conf_t* session,
                                           const qmx_pz_profile_conf_t* profile,
                                           const qmx_pz_reverse_target_conf_t* target, uint64_t* pz) {
    if (!pz || !session || !target) return QMX_ERR_INVALID_PARAMETER;
    QmxClient* c = QmxClient::get();
    if (!c) return QMX_ERR_NO_INIT;
    c->checkEventSubscription(QMX_EVENT_PZ_REPORT_READY, "qmx_pz_create_reverse_session_targeted");
    Profile p(profile);
    if (p.result() != QMX_OK) return p.result();
    return c->getPathmark().createReverseSessionTargeted(c->getClientSession(), flow, *session, p.get(), *target, pz);
}

int qmx_pz_destroy_session(uint64_t pz) {
    QmxClient* c = QmxClient::get();
    if (!c) return QMX_ERR_NO_INIT;
    return c->getPathmark().destroySession(c->getClientSession(), pz);
}

int qmx_pz_get_flow(uint64_t pz, uint64_t* flow) {
    if (!flow) return QMX_ERR_INVALID_PARAMETER;
    QmxClient* c = QmxClient::get();
    if (!c) return QMX_ERR_NO_INIT;
    return c->getPathmark().getFlow(c->getClientSession(), pz, flow);
}

int qmx_pz_get_session_status(uint64_t pz, qmx_pz_status_t* status) {
    if (!status) return QMX_ERR_INVALID_PARAMETER;
    QmxClient* c = QmxClient::get();
    if (!c) return QMX_ERR_NO_INIT;
    return c->getPathmark().getSessionStatus(c->getClientSession(), pz, status);
}

// *report is cleared before the client is looked up, so the caller sees null on each error return
// after the argument check.
int qmx_pz_get_report(uint64_t pz, uint32_t seq_number, char** report) {
    if (!report) return QMX_ERR_INVALID_PARAMETER;
    *report = nullptr;
    QmxClient* c = QmxClient::get();
    if (!c) return QMX_ERR_NO_INIT;
    const qmx_pz_report_info_t info{pz, seq_number, nullptr};
    qmx_pz_report_tuple_t tuple{};
    const int r = c->getPathmark().getReport(c->getClientSession(), info, &tuple);
    // On success the block passes to the caller without a copy, and the pointer may still be null
    // if no text was filled in. On failure anything already stored in the tuple is freed here,
    // since the caller gets no pointer to it.
    if (r >= 0) *report = reinterpret_cast<char*>(tuple.report);
    else std::free(tuple.report);
    return r;
}

// Needs just the attribute and not a client, so it works before qmx_init(). A null handler is
// passed on as a null subscription.
int qmx_event_attr_pz_report_handler_set(qmx_event_attr_t attr, qmx_pz_report_handler handler) {
    if (!attr) return QMX_ERR_INVALID_PARAMETER;
    EventHandler* h = handler ? new (std::nothrow) EventHandlerT<qmx_pz_report_info_t>(handler) : nullptr;
    attr->setSubscription(h, QMX_EVENT_PZ_REPORT_READY);
    return QMX_OK;
}

// The status event carries its own record type, so the wrapper differs from the report handler's;
// type and event value must be changed together.
int qmx_event_attr_pz_status_handler_set(qmx_event_attr_t attr, qmx_pz_status_handler handler) {
    if (!attr) return QMX_ERR_INVALID_PARAMETER;
    EventHandler* h = handler ? new (std::nothrow) EventHandlerT<qmx_pz_statusevent_t>(handler) : nullptr;
    attr->setSubscription(h, QMX_EVENT_PZ_STATUS);
    return QMX_OK;
}

}  // extern "C"

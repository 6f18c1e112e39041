// Protocols of the service, interface names and indexes, the client's own
// attributes and credentials.
#include "qmx/QmxClient.h"

#include "qmx/Logger.h"

#include "../NetifList.h"
#include "../RecordCopy.h"

#include <QNetworkInterface>

#include <atomic>
#include <cstdlib>
#include <cstring>

using qmx::log_error;
using qmx::QmxClient;

namespace qmx {

// Serves protocols, network interface lookups, client attributes and credentials to C callers.
// Protocol and client attribute calls need an initialised client and go through its tech
// interface, while interface lookups and credential handling work locally. Interface lookups go
// through a replaceable source held in one atomic pointer, which starts out at the system's own
// interfaces. Records and texts handed out are copies or fresh blocks that the caller must free,
// and credentials set on a client record are deep-copied into it.
NetifSource::~NetifSource() = default;

namespace {

// Flattens a Qt interface into plain values, so the lookups below do not depend on Qt's class. An
// interface that was not found arrives here as an invalid object and yields an entry with valid
// false.
NetifEntry entryOf(const QNetworkInterface& i) {
    NetifEntry e;
    e.valid = i.isValid();
    e.index = i.index();
    e.name = i.name();
    e.humanReadableName = i.humanReadableName();
    return e;
}

class SystemNetifs : public NetifSource {
public:
    NetifEntry byName(const QString& name) const override { return entryOf(QNetworkInterface::interfaceFromName(name)); }
    NetifEntry byIndex(int index) const override { return entryOf(QNetworkInterface::interfaceFromIndex(index)); }
    QList<NetifEntry> all() const override {
        QList<NetifEntry> list;
        for (const QNetworkInterface& i : QNetworkInterface::allInterfaces()) list << entryOf(i);
        return list;
    }
};

const SystemNetifs systemNetifs;
// The pointer is atomic so that a source can be swapped while other threads look names up. It does
// not own what it points to.
std::atomic<const NetifSource*> netifSource{&systemNetifs};

}  // namespace

// NULL restores the system source. A custom source is not copied or deleted here, so it must
// outlive every lookup that may still be using it.
void setNetifSource(const NetifSource* source) { netifSource.store(source ? source : &systemNetifs); }
const NetifSource* netifSourceNow() { return netifSource.load(); }

}  // namespace qmx

namespace {

int refuse(const char* message, int code) {
    log_error(QString::fromLatin1(message));
    return code;
}

// Folds only A to Z, so the result does not depend on the locale and bytes outside ASCII must
// match exactly. "Http" equals "HTTP"; "ab" differs from "abc" because the terminator is compared
// with 'c'. Neither pointer may be NULL.
bool sameIgnoringAsciiCase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        char x = *a, y = *b;
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
        if (!x) return true;
    }
}

// A malloc copy of a text field: 0, or -7 with NULL when there is none.
int copyText(const unsigned char* field, char** out) {
    *out = field ? qmx_strdup(reinterpret_cast<const char*>(field)) : nullptr;
    return *out ? QMX_OK : QMX_ERR_NO_MEMORY;
}

}  // namespace

extern "C" {

// ---- protocols ----

int qmx_proto_get_all(qmx_proto_list_t** protos) {
    if (!protos) return refuse("qmx_proto_get_all cannot be called with NULL protos", QMX_ERR_INVALID_PARAMETER);
    QmxClient* c = QmxClient::get();
    if (!c) return refuse("qmx_proto_get_all cannot be called before qmx_init()", QMX_ERR_NO_INIT);
    *protos = static_cast<qmx_proto_list_t*>(std::calloc(1, sizeof(qmx_proto_list_t)));
    if (!*protos) return QMX_ERR_NO_MEMORY;
    const int r = c->getTech().getProtocols(c->getClientSession(), *protos);
    // A negative result frees the list and clears the pointer; otherwise the caller owns the list
    // and frees it with qmx_proto_list_free.
    if (r < 0) {
        qmx_proto_list_free(*protos);
        *protos = nullptr;
    }
    return r;
}

int qmx_proto_get_by_name(const char* name, qmx_proto_t** proto) {
    if (!name || !proto)
        return refuse("qmx_proto_get_by_name cannot be called with NULL name or NULL proto",
                      QMX_ERR_INVALID_PARAMETER);
    *proto = nullptr;
    // There is no request for a single protocol here: the whole list is fetched and searched, and
    // the first match wins. Since *proto was cleared beforehand, a failed fetch or a missing name
    // leaves it NULL.
    qmx_proto_list_t* list = nullptr;
    const int r = qmx_proto_get_all(&list);
    if (r < 0) return r;
    int result = QMX_ERR_RESOURCE_NOT_FOUND;
    for (uint32_t i = 0; i < list->protos_count; ++i) {
        const qmx_proto_t& p = list->protos[i];
        // Entries without a name are skipped, because the comparison reads both texts.
        if (!p.name || !sameIgnoringAsciiCase(p.name, name)) continue;
        *proto = qmx::newCopy(p);
        // A found entry that cannot be handed out is no success.
        result = *proto ? QMX_OK : QMX_ERR_NO_MEMORY;
        break;
    }
    // The list can go now because the match was handed out as its own copy, which the caller frees
    // with qmx_proto_free.
    qmx_proto_list_free(list);
    return result;
}

int qmx_proto_set_status(qmx_proto_handle_t handle, bool enable) {
    QmxClient* c = QmxClient::get();
    if (!c) return refuse("qmx_proto_set_status cannot be called before qmx_init()", QMX_ERR_NO_INIT);
    qmx_proto_set_status_params_t p{};
    p.handle = handle;
    p.enable = enable;
    return c->getTech().setProtocolStatus(c->getClientSession(), p);
}

void qmx_proto_free(qmx_proto_t* proto) { qmx::freeRecordBlock(proto); }
void qmx_proto_list_free(qmx_proto_list_t* list) { qmx::freeRecordBlock(list); }

// ---- interface names ----

int qmx_netif_id_to_name(uint64_t index, char** name) {
    // Interface indexes are handled as 32 bits, so a larger value is refused here; the cast below
    // would otherwise cut 0x100000001 down to 1 and name the wrong interface.
    if (!name || index > 0xFFFFFFFFull) return QMX_ERR_INVALID_PARAMETER;
    const qmx::NetifEntry e = qmx::netifSourceNow()->byIndex(int(uint32_t(index)));
    if (!e.valid) return QMX_ERR_INVALID_HANDLE;
    const QByteArray text = e.humanReadableName.toLocal8Bit();
    // An interface whose readable name is empty gives the same code as a failed copy, and *name is
    // not written.
    if (text.isEmpty()) return QMX_ERR_NO_MEMORY;
    *name = qmx_strdup(text.constData());
    return *name ? QMX_OK : QMX_ERR_NO_MEMORY;
}

int qmx_netif_name_to_id(const char* name, uint64_t* index) {
    if (!name || !index) return QMX_ERR_INVALID_PARAMETER;
    const qmx::NetifSource* source = qmx::netifSourceNow();
    qmx::NetifEntry e = source->byName(QString::fromLatin1(name));
    // The system name is tried first, then the readable name, which must match exactly, case
    // included. Index 0 counts as not found even on a valid entry, so such an entry also falls
    // through to the search.
    if (!e.valid || e.index == 0) {
        const QString wanted = QString::fromLocal8Bit(name);
        for (const qmx::NetifEntry& i : source->all())
            if (i.humanReadableName == wanted) {
                e = i;
                break;
            }
    }
    if (!e.valid || e.index == 0) return QMX_ERR_RESOURCE_NOT_FOUND;
    *index = uint64_t(uint32_t(e.index));
    return QMX_OK;
}

// ---- client attributes and credentials ----

int qmx_client_attr_create(qmx_client_attr_t** attr) {
    if (!attr) return refuse("qmx_attr_create: attr is NULL", QMX_ERR_INVALID_PARAMETER);
    *attr = static_cast<qmx_client_attr_t*>(std::calloc(1, sizeof(qmx_client_attr_t)));
    return *attr ? QMX_OK : QMX_ERR_NO_MEMORY;
}

void qmx_client_attr_free(qmx_client_attr_t* attr) { qmx::freeRecordBlock(attr); }

int qmx_client_attr_set_properties(qmx_client_attr_t* attr, const qmx_map_t* properties) {
    return qmx::propertiesSet(attr ? &attr->properties : nullptr, !attr, properties);
}

int qmx_client_attr_get_properties(const qmx_client_attr_t* attr, qmx_map_t** properties) {
    return qmx::propertiesGet(attr ? &attr->properties : nullptr, !attr, properties);
}

int qmx_client_attr_set_credentials(qmx_client_attr_t* attr, const qmx_credentials_t* credentials) {
    if (!attr) return refuse("qmx_client_attr_set_credentials: attr is NULL", QMX_ERR_INVALID_PARAMETER);
    if (!credentials)
        return refuse("qmx_client_attr_set_credentials: credentials is NULL", QMX_ERR_INVALID_PARAMETER);
    // The copy comes first, so that the record's own credentials can be the source.
    qmx_credentials_t copy{};
    const bool copied = qmx::copyRecord(*credentials, copy) == QMX_OK;
    // The old credentials are released even when the copy failed, so a failure here does not keep
    // the previous ones. The code is then QMX_ERR_FAILED, unlike the property setters.
    qmx::releaseRecord(attr->credentials);
    if (!copied) return QMX_ERR_FAILED;
    attr->credentials = copy;
    return QMX_OK;
}

int qmx_client_attr_get_credentials(const qmx_client_attr_t* attr, qmx_credentials_t** credentials) {
    if (!attr) return refuse("qmx_client_attr_get_credentials: attr is NULL", QMX_ERR_INVALID_PARAMETER);
    if (!credentials)
        return refuse("qmx_client_attr_get_credentials: credentials is NULL", QMX_ERR_INVALID_PARAMETER);
    // On entry *credentials must be NULL or a credentials block that may be freed; an
    // uninitialised pointer would be passed to the free function. The block must not be the one
    // whose contents are still needed.
    if (*credentials) {
        qmx_credentials_free(*credentials);
        *credentials = nullptr;
    }
    *credentials = qmx::newCopy(attr->credentials);
    return *credentials ? QMX_OK : QMX_ERR_NO_MEMORY;
}

int qmx_credentials_create_userpass(qmx_credentials_t** credentials, const char* domain, const char* trustedCA,
                                    const char* username, const char* password) {
    if (!credentials)
        return refuse("qmx_credentials_create_userpass: Credentials is NULL", QMX_ERR_INVALID_PARAMETER);
    if (!domain) return refuse("qmx_credentials_create_userpass: Domain is NULL", QMX_ERR_INVALID_PARAMETER);
    if (!username) return refuse("qmx_credentials_create_userpass: Username is NULL", QMX_ERR_INVALID_PARAMETER);
    if (!password) return refuse("qmx_credentials_create_userpass: Password is NULL", QMX_ERR_INVALID_PARAMETER);
    // The block starts zeroed, so whichever copies fail below stay NULL and a partly filled record
    // can still be freed as a whole.
    auto* c = static_cast<qmx_credentials_t*>(std::calloc(1, sizeof(qmx_credentials_t)));
    if (!c) return QMX_ERR_NO_MEMORY;
    c->creds_type = QMX_CREDS_USERPASS;
    c->domain = reinterpret_cast<unsigned char*>(qmx_strdup(domain));
    c->u.userpass.username = reinterpret_cast<unsigned char*>(qmx_strdup(username));
    c->u.userpass.password = reinterpret_cast<unsigned char*>(qmx_strdup(password));
    if (trustedCA) c->trustedCA = reinterpret_cast<unsigned char*>(qmx_strdup(trustedCA));
    // All copies are checked together. A missing trustedCA is an error only if the caller gave
    // one, and *credentials is written only once the record is complete.
    if (!c->domain || !c->u.userpass.username || !c->u.userpass.password || (trustedCA && !c->trustedCA)) {
        qmx_credentials_free(c);
        return QMX_ERR_NO_MEMORY;
    }
    *credentials = c;
    return QMX_OK;
}

int qmx_credentials_get_domain(const qmx_credentials_t* creds, char** domain) {
    if (!creds || !domain) return refuse("qmx_credentials_get_domain: creds or domain is NULL", QMX_ERR_INVALID_PARAMETER);
    // The caller gets its own copy to free. A record without a domain gives QMX_ERR_NO_MEMORY and
    // NULL, just like a failed copy.
    return copyText(creds->domain, domain);
}

int qmx_credentials_get_trustedCA(const qmx_credentials_t* creds, char** trustedCA) {
    if (!creds || !trustedCA)
        return refuse("qmx_credentials_get_trustedCA: creds or trustedCA is NULL", QMX_ERR_INVALID_PARAMETER);
    return copyText(creds->trustedCA, trustedCA);
}

int qmx_credentials_get_username(const qmx_credentials_t* creds, char** username) {
    if (!creds || !username)
        return refuse("qmx_credentials_get_username: creds or username is NULL", QMX_ERR_INVALID_PARAMETER);
    // Only the user and password arm holds a user name; the other arm's bytes are no text.
    return copyText(creds->creds_type == QMX_CREDS_USERPASS ? creds->u.userpass.username : nullptr, username);
}

void qmx_credentials_free(qmx_credentials_t* credentials) { qmx::freeRecordBlock(credentials); }

int qmx_client_set_attr(const qmx_client_attr_t* attr) {
    if (!attr) return refuse("qmx_client_set_attr: attr is NULL", QMX_ERR_INVALID_PARAMETER);
    QmxClient* c = QmxClient::get();
    if (!c) return refuse("qmx_client_set_attr cannot be called before qmx_init2()", QMX_ERR_NO_INIT);
    qmx_set_client_attributes_t request{};
    // A byte copy that borrows the caller's pointers for the length of the call; the request must
    // not release them.
    std::memcpy(static_cast<void*>(&request.attr), attr, sizeof request.attr);
    return c->getTech().setClientAttributes(c->getClientSession(), request);
}

int qmx_client_get_attr(qmx_client_attr_t** attr) {
    if (!attr) return refuse("qmx_client_get_attr: attr is NULL", QMX_ERR_INVALID_PARAMETER);
    QmxClient* c = QmxClient::get();
    if (!c) return refuse("qmx_client_get_attr cannot be called before qmx_init()", QMX_ERR_NO_INIT);
    // Once created, the record stays in *attr whatever the service call returns, so the caller
    // frees it with qmx_client_attr_free after a negative result too.
    const int made = qmx_client_attr_create(attr);
    if (made != QMX_OK) return made;
    return c->getTech().getClientAttributes(c->getClientSession(), *attr);
}

}  // extern "C"

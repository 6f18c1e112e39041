/*
 * Keeps a process-wide registry of client sessions by number, and in each session a list of keyed
 * data objects that the session owns. A session enters the map when constructed and leaves it when
 * destroyed. `_mapLock` guards the map only, not the entries of a session.
 */
#include "qmx/ClientSessionInfo.h"

#include "qmx/Logger.h"

namespace qmx {

ClientSessionData::~ClientSessionData() = default;

std::mutex ClientSessionInfo::_mapLock;
QMap<quint32, ClientSessionInfo*> ClientSessionInfo::_clientSessionInfoMap;
std::atomic<quint32> ClientSessionInfo::_counter{1};

// The counter starts at 1 and is incremented first, so the first session gets the number 2.
ClientSessionInfo::ClientSessionInfo(bool external) : _id(++_counter), _external(external) {
    std::lock_guard<std::mutex> g(_mapLock);
    _clientSessionInfoMap.insert(_id, this);
}

ClientSessionInfo::~ClientSessionInfo() {
    // The data goes before the lock is taken, so a data destructor may still look up sessions
    // without blocking on `_mapLock`.
    clear();
    std::lock_guard<std::mutex> g(_mapLock);
    _clientSessionInfoMap.remove(_id);
}

ClientSessionInfo* ClientSessionInfo::getClientSessionInfo(quint32 id) {
    std::lock_guard<std::mutex> g(_mapLock);
    // The lock ends with the lookup: the caller must see to it that the session outlives the
    // pointer.
    return _clientSessionInfoMap.value(id, nullptr);
}

QList<ClientSessionInfo*> ClientSessionInfo::getAll() {
    std::lock_guard<std::mutex> g(_mapLock);
    return _clientSessionInfoMap.values();
}

int ClientSessionInfo::findEntry(const QString& key) const {
    for (int i = 0; i < _entries.size(); ++i)
        if (_entries[i]->key == key) return i;
    return -1;
}

ClientSessionData* ClientSessionInfo::getDataFromKey(const QString& key) const {
    const int i = findEntry(key);
    return i < 0 ? nullptr : _entries[i]->data;
}

bool ClientSessionInfo::removeData(const QString& key) {
    const int i = findEntry(key);
    if (i < 0) return false;
    Entry* e = _entries.takeAt(i);
    delete e->data;
    delete e;
    return true;
}

void ClientSessionInfo::setData(const QString& key, ClientSessionData* data) {
    // Deletes the old data of this key, so `data` must not be the object already stored there.
    removeData(key);
    _entries.append(new Entry{key, data});
}

void ClientSessionInfo::erase(const QString& key) {
    if (!removeData(key)) log_error(QStringLiteral("Client session data unknown: ") + key);
}

void ClientSessionInfo::clear() {
    while (!_entries.isEmpty()) {
        Entry* e = _entries.takeLast();
        delete e->data;
        delete e;
    }
}

// ---- UnionBase

const UnionBase::Ops UnionBase::emptyOps = {[](void*) {}, [](const void*) -> void* { return nullptr; }};

}  // namespace qmx

#include "qmx/ClientSessionInfo.h"

#include "qmx/Logger.h"

namespace qmx {

ClientSessionData::~ClientSessionData() = default;

QMap<quint32, ClientSessionInfo*> ClientSessionInfo::_clientSessionInfoMap;
quint32 ClientSessionInfo::_counter = 1;

ClientSessionInfo::ClientSessionInfo(bool external) : _id(++_counter), _external(external) {
    _clientSessionInfoMap.insert(_id, this);
}

ClientSessionInfo::~ClientSessionInfo() {
    clear();
    _clientSessionInfoMap.remove(_id);
}

ClientSessionInfo* ClientSessionInfo::getClientSessionInfo(quint32 id) { return _clientSessionInfoMap.value(id, nullptr); }

QList<ClientSessionInfo*> ClientSessionInfo::getAll() { return _clientSessionInfoMap.values(); }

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

UnionBase::UnionBase(const UnionBase& other) {
    if (&other == this) return;
    _value = other._ops->clone(other._value);
    _ops = other._ops;
    _index = other._index;
}

void UnionBase::copy(const UnionBase& other) {
    if (&other == this) return;
    _ops->destroy(_value);
    _value = other._ops->clone(other._value);
    _ops = other._ops;
    _index = other._index;
}

void UnionBase::clear() {
    _ops->destroy(_value);
    _value = nullptr;
    _ops = &emptyOps;
    _index = -1;
}

void UnionBase::select(void* value, const Ops* ops, int index) {
    _ops->destroy(_value);
    _value = value;
    _ops = ops ? ops : &emptyOps;
    _index = index;
}

}  // namespace qmx

// A client's identity within the process and the data it keeps under keys.
#pragma once

#include <QList>
#include <QMap>
#include <QString>

#include <atomic>
#include <mutex>

namespace qmx {

class ClientSessionData {
public:
    ClientSessionData() = default;
    virtual ~ClientSessionData();
};

class ClientSessionInfo {
public:
    explicit ClientSessionInfo(bool external);
    ~ClientSessionInfo();
    ClientSessionInfo(const ClientSessionInfo&) = delete;
    ClientSessionInfo& operator=(const ClientSessionInfo&) = delete;

    quint32 getId() const { return _id; }
    bool isExternal() const { return _external; }
    static ClientSessionInfo* getClientSessionInfo(quint32 id);
    static QList<ClientSessionInfo*> getAll();
    bool hasData(const QString& key) const { return findEntry(key) >= 0; }
    void erase(const QString& key);
    void clear();

    // Typed access: the object owns what is stored and deletes it when replaced.
    template <typename T>
    T* get(const QString& key) const {
        return dynamic_cast<T*>(getDataFromKey(key));
    }
    void put(const QString& key, ClientSessionData* data) { setData(key, data); }

private:
    struct Entry {
        QString key;
        ClientSessionData* data;
    };
    int findEntry(const QString& key) const;
    ClientSessionData* getDataFromKey(const QString& key) const;
    bool removeData(const QString& key);
    void setData(const QString& key, ClientSessionData* data);

    QList<Entry*> _entries;
    quint32 _id;
    bool _external;

    // Sessions are made and looked up from application threads and the event loop.
    static std::mutex _mapLock;
    static QMap<quint32, ClientSessionInfo*> _clientSessionInfoMap;
    static std::atomic<quint32> _counter;
};

// Base of the generated union types: one owned alternative with its type operations.
class UnionBase {
public:
    struct Ops {
        void (*destroy)(void* value);
        void* (*clone)(const void* value);
    };
    ~UnionBase() { _ops->destroy(_value); }
    bool empty() const { return _index == -1; }
    int index() const { return _index; }
    void clear() {
        _ops->destroy(_value);
        _value = nullptr;
        _ops = &emptyOps;
        _index = -1;
    }

    // The operations of one alternative type T.
    template <typename T>
    static const Ops* opsOf() {
        static const Ops ops = {[](void* v) { delete static_cast<T*>(v); },
                                [](const void* v) -> void* { return v ? new T(*static_cast<const T*>(v)) : nullptr; }};
        return &ops;
    }

protected:
    // Defined here: the data model reads thousands of unions per report.
    UnionBase() = default;
    UnionBase(const UnionBase& other)
        : _value(other._ops->clone(other._value)), _ops(other._ops), _index(other._index) {}
    UnionBase& operator=(const UnionBase&) = delete;
    void copy(const UnionBase& other) {
        if (&other == this) return;
        _ops->destroy(_value);
        _value = other._ops->clone(other._value);
        _ops = other._ops;
        _index = other._index;
    }
    bool is(int index) const { return _index == index; }
    // Selects alternative index, taking ownership of value.
    void select(void* value, const Ops* ops, int index) {
        _ops->destroy(_value);
        _value = value;
        _ops = ops ? ops : &emptyOps;
        _index = index;
    }
    void* value() const { return _value; }

private:
    static const Ops emptyOps;
    void* _value = nullptr;
    const Ops* _ops = &emptyOps;
    int _index = -1;
};

}  // namespace qmx

/*
 * Backs a QIODevice with key-value storage that the host supplies through C function pointers,
 * which are null until it sets them. init raises a flag that open and the availability check need,
 * together with a complete read and write pair of hooks. Reads load the whole value into a cache
 * and are served from it piece by piece, while a write goes straight to a hook and leaves the
 * cache alone. The flag and the set of keys in use are static, shared by all instances.
 */
#include "qmx/DynConf.h"
#include "qmx/Errors.h"

#include <cstring>
#include <limits>

extern "C" {
// C linkage and default visibility let the host find these pointers by their plain names and
// assign them. A negative result from a read or write hook counts as failure.
__attribute__((visibility("default"))) int (*qmx_persistent_read_buf)(const char*, char*, int) = nullptr;
__attribute__((visibility("default"))) void (*qmx_size_persistent_storage_func)(const char*, int*) = nullptr;
__attribute__((visibility("default"))) int (*qmx_persistent_write_buf)(const char*, const char*, int) = nullptr;
__attribute__((visibility("default"))) int (*qmx_persistent_read_string)(const char*, char**) = nullptr;
__attribute__((visibility("default"))) int (*qmx_persistent_write_string)(const char*, const char*) = nullptr;
__attribute__((visibility("default"))) void (*qmx_shut_persistent_storage_func)() = nullptr;
}

namespace qmx {

bool PersistentStorage::_initialized = false;
QSet<QString> PersistentStorage::_instantiated;

namespace {
// Both hooks must be of the same form: a buffer reader with only a string writer does not count as
// a pair.
bool hasHookPair() {
    return (qmx_persistent_read_buf && qmx_persistent_write_buf) ||
           (qmx_persistent_read_string && qmx_persistent_write_string);
}
}  // namespace

int PersistentStorage::init() {
    _initialized = true;
    return 0;
}

void PersistentStorage::shutdown() {
    _initialized = false;
    if (qmx_shut_persistent_storage_func) qmx_shut_persistent_storage_func();
}

int PersistentStorage::isPersistentStorageImplemented() {
    if (!_initialized) return QMX_ERR_NO_INIT;
    return hasHookPair() ? 0 : QMX_ERR_RESOURCE_UNAVAILABLE;
}

// A constructor cannot return a status, so problems are left in _error and the object still comes
// into being.
PersistentStorage::PersistentStorage(const QString& key) : _key(key) {
    if (!_initialized || !hasHookPair())
        _error = QStringLiteral("Persistent Storage API not implemented, could not instantiate device");
    // The lookup must precede the insert, or the key just added would be found.
    if (_instantiated.contains(key))
        _error = QStringLiteral("Attempt to instantiate a Persistent Storage IO Device more than once for the same key");
    _instantiated.insert(key);
}

PersistentStorage::~PersistentStorage() { _instantiated.remove(_key); }

bool PersistentStorage::open(OpenMode mode) {
    if (!_initialized) return false;
    if (!hasHookPair()) {
        _error = QStringLiteral("PersistentStorage open failed, because PersistentStorage is not implemented");
        return false;
    }
    if (!QIODevice::open(mode)) return false;
    // Stored values are raw bytes, so newline translation is turned off even if the mode asked for
    // it. The device must already be open for this.
    setTextModeEnabled(false);
    return true;
}

void PersistentStorage::close() {
    QIODevice::close();
    _pos = 0;
    _cache.clear();
}

int PersistentStorage::loadCache() const {
    const QByteArray key = _key.toLatin1();
    if (qmx_persistent_read_buf) {
        int size = 0;
        if (qmx_size_persistent_storage_func) qmx_size_persistent_storage_func(key.constData(), &size);
        if (size < 0) size = 0;
        _cache.resize(size);
        if (qmx_persistent_read_buf(key.constData(), _cache.data(), size) < 0) {
            // readData takes a non-empty cache as loaded, so bytes from a failed read must not
            // stay in it.
            _cache.clear();
            return -1;
        }
        return 0;
    }
    if (qmx_persistent_read_string) {
        char* text = nullptr;
        if (qmx_persistent_read_string(key.constData(), &text) < 0) return -1;
        // The string hooks carry base64 text; a null string reads as an empty value.
        _cache = text ? QByteArray::fromBase64(QByteArray(text)) : QByteArray();
        return 0;
    }
    return QMX_ERR_RESOURCE_UNAVAILABLE;
}

qint64 PersistentStorage::readData(char* data, qint64 maxSize) {
    if (maxSize < 0 || !data) return -1;
    if (maxSize == 0) return 0;
    if (_cache.isEmpty() && loadCache() < 0) return -1;
    // With 10 bytes cached and maxSize 4, successive calls return 4, 4 and 2, then 0, which also
    // resets the position.
    const qint64 left = qMax<qint64>(0, _cache.size() - _pos);
    const qint64 count = qMin(maxSize, left);
    if (count > 0) std::memcpy(data, _cache.constData() + _pos, static_cast<size_t>(count));
    if (left == 0) {
        // At the end: the next read loads the stored bytes afresh.
        _pos = 0;
        _cache.clear();
        return 0;
    }
    _pos += count;
    return count;
}

qint64 PersistentStorage::writeData(const char* data, qint64 size) {
    if (size < 0 || !data || size >= (qint64(1) << 32)) return -1;
    // The hooks take an int count.
    if (size > std::numeric_limits<int>::max()) return -1;
    const QByteArray key = _key.toLatin1();
    if (qmx_persistent_write_buf) {
        if (qmx_persistent_write_buf(key.constData(), data, static_cast<int>(size)) < 0) return -1;
    } else if (qmx_persistent_write_string) {
        // fromRawData does not copy, which is enough because the encoding finishes within this
        // statement. Base64 keeps zero bytes from ending the string early.
        const QByteArray text = QByteArray::fromRawData(data, static_cast<int>(size)).toBase64();
        if (qmx_persistent_write_string(key.constData(), text.constData()) < 0) return -1;
    } else {
        return -1;
    }
    return size;
}

qint64 PersistentStorage::bytesAvailable() const {
    _error.clear();
    // An empty cache makes this const query call the read hook, so it can fail and can change the
    // cache.
    if (!_cache.isEmpty() || loadCache() >= 0) return _cache.size() + QIODevice::bytesAvailable();
    _error = QStringLiteral("PersistentStorage:bytesAvailable:ErrorLoadingCache");
    return 0;
}

}  // namespace qmx

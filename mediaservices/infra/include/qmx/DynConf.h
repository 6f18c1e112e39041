// The process-wide configuration of the service side: typed getters over the
// INI file (or the host's persistent storage), volatile values, ranges and
// one change notifier per section.
#pragma once

#include "qmx/service/Ini.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QHostAddress>
#include <QIODevice>
#include <QList>
#include <QObject>
#include <QRecursiveMutex>
#include <QRegularExpression>
#include <QSet>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace qmx {

class Logger;
class PersistentStorage;

struct DynConfChange {
    DynConfChange(const QString& s, const QString& k, const QVariant& v) : section(s), key(k), value(v.toString()) {}
    IniKey section;
    IniKey key;
    QString value;
};

class ConfNotifier : public QObject {
    Q_OBJECT
public:
    explicit ConfNotifier(const QString& section) { setObjectName(section); }
signals:
    void changed(const QString& section, const IniSection& changes);
};

class DynConf {
public:
    // 0 on success, else the code of the configuration fault (already logged).
    static int init(const QString& path, const Logger& logger);
    static DynConf& instance();
    static bool initialized();
    static void shutdown();
    static QStringList parseStringList(const QString& text);

    bool getBool(const QString& section, const QString& key, bool def) const;
    uint16_t getUInt16(const QString& section, const QString& key, uint16_t def) const;
    int getInt32(const QString& section, const QString& key, int def) const;
    uint getUInt32(const QString& section, const QString& key, uint def) const;
    uint64_t getUInt64(const QString& section, const QString& key, uint64_t def) const;
    QString getString(const QString& section, const QString& key, const QString& def) const;
    QFileInfo getFile(const QString& section, const QString& key, const QString& def) const;
    QFileInfo getFile(const QString& path) const;
    QStringList getStringList(const QString& section, const QString& key, const QString& def) const;
    QList<int> getIntList(const QString& section, const QString& key, const QString& def) const;
    QList<QHostAddress> getAddressList(const QString& section, const QString& key) const;
    QStringList getKeys(const QString& section, const QString& prefix) const;
    bool hasOption(const QString& section, const QString& key) const;

    bool setValue(const QString& section, const QString& key, const QVariant& value, bool persistent);
    bool setValues(const QList<DynConfChange>& changes, bool persistent);
    void setDefaultValue(const QString& section, const QString& key, const QVariant& value);
    bool setBoundaries(const QString& section, const QString& key, const QVariant& min, const QVariant& max);
    void removeBoundaries(const QString& section, const QString& key);
    void subscribe(const QString& section, const QObject* receiver, const char* member,
                   Qt::ConnectionType type = Qt::AutoConnection);
    bool unsubscribe(const QString& section, const QObject* receiver, const char* member);

    // The stored-values blob: a qCompress frame of the map in QDataStream form.
    // A blob that does not decode gives an empty map.
    static QByteArray encodeBlob(const IniFile& values);
    static IniFile decodeBlob(const QByteArray& uncompressed);
    // The stored blob uncompressed; empty when it does not uncompress or claims
    // more than its bytes can hold.
    static QByteArray uncompressBlob(const QByteArray& blob);

    // Whether the last persistent change failed to be saved (the values stay
    // changed in memory; the file or storage keeps what it had).
    bool lastSaveFailed() const { return _saveFailed; }

    static const QString separator;

    DynConf(const DynConf&) = delete;
    DynConf& operator=(const DynConf&) = delete;
    ~DynConf();

    // What getters read: the values as of one change, and an index over them.
    class Snapshot;

private:
    DynConf(const QString& path, const Logger& logger);
    // The value the getters see for a key, null when there is none; valid until
    // this thread's next getter (which may take a newer snapshot).
    const QString* lookup(const QString& section, const QString& key) const;
    const Snapshot& current() const;
    template <typename T>
    T number(const QString& section, const QString& key, T def, const char* name) const;
    // Makes the values as they are now what getters see; under _lock.
    void publish();
    // The lookup for a change, which holds _lock (so no other change runs).
    QString find(const IniKey& section, const IniKey& key, const QString& def) const;
    bool isNewOrChanged(const IniKey& section, const IniKey& key, const QString& value) const;
    bool checkValueRange(const QString& section, const QString& key, const QVariant& value) const;
    bool setValueImpl(const IniKey& section, const IniKey& key, const QString& value, bool persistent);
    void readConfig();
    void sync();

    QDir _confDir;
    const Logger& _logger;
    QString _path;
    IniFile _volatile;
    IniFile _stored;
    PersistentStorage* _storage = nullptr;
    bool _storageInUse = false;
    QHash<IniKey, QSharedPointer<ConfNotifier>> _subscriptions;
    // Orders the changes (and their saving and notices); a notice's receiver may take
    // it again on the same thread. _volatile and _stored are read and written under it.
    mutable QRecursiveMutex _lock;
    // Getters never lock: each thread keeps the snapshot it last took and takes the
    // published one again (under _publishing) only once _generation has moved.
    std::shared_ptr<const Snapshot> _published;
    mutable std::mutex _publishing;
    std::atomic<uint64_t> _generation{0};
    bool _persistent = true;
    bool _saveFailed = false;
};

// Reads and writes one named blob through the six hooks a host application sets.
class PersistentStorage : public QIODevice {
public:
    explicit PersistentStorage(const QString& key);
    ~PersistentStorage() override;

    static int isPersistentStorageImplemented();
    static int init();
    static void shutdown();

    bool isValid() const { return _error.isEmpty(); }
    QString errorMsg() const { return _error; }
    QString getName() const { return _key; }

    bool isSequential() const override { return true; }
    bool open(OpenMode mode) override;
    void close() override;
    qint64 pos() const override { return _pos; }
    qint64 size() const override { return bytesAvailable(); }
    bool seek(qint64) override { return false; }
    qint64 bytesAvailable() const override;

    static bool _initialized;
    static QSet<QString> _instantiated;

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 size) override;

private:
    int loadCache() const;

    QString _key;
    mutable qint64 _pos = 0;
    mutable QByteArray _cache;
    mutable QString _error;
};

namespace conf {
extern const QString trustStoreSection;
extern const QString certificateKey;
extern const QString revocationKey;
extern const QString fileScheme;
extern const QString lookupScheme;
extern const QString revocationScheme;
extern const QRegularExpression iniKeyLine;
extern const QRegularExpression iniSectionLine;
extern const QString defaultSectionName;
}  // namespace conf

}  // namespace qmx

Q_DECLARE_METATYPE(qmx::IniSection)

// The host application's storage hooks; all null until it sets them.
extern "C" {
extern int (*qmx_persistent_read_buf)(const char* key, char* buffer, int size);
extern void (*qmx_size_persistent_storage_func)(const char* key, int* size);
extern int (*qmx_persistent_write_buf)(const char* key, const char* data, int size);
extern int (*qmx_persistent_read_string)(const char* key, char** text);
extern int (*qmx_persistent_write_string)(const char* key, const char* text);
extern void (*qmx_shut_persistent_storage_func)();
}

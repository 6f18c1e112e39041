/*
 * Keeps the program's configuration as section, key and text value in two layers, where volatile
 * values hide stored ones. The stored layer is loaded from a compressed blob in persistent storage
 * or from an INI file, and is saved back there. Setters work on the live maps under _lock and then
 * publish an immutable Snapshot; getters search the snapshot their thread holds and do not take
 * _lock. A change runs through range check, publishing, saving and notification, in that order.
 * init has to succeed before instance() is used, and shutdown ends that use.
 */
#include "qmx/DynConf.h"

#include "qmx/HappensBefore.h"
#include "qmx/Errors.h"
#include "qmx/Logger.h"

#include <QDataStream>
#include <QFile>
#include <QSaveFile>
#include <QMutexLocker>
#include <QtEndian>

#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

namespace qmx {

const QString DynConf::separator = QStringLiteral(";");

namespace conf {
const QString trustStoreSection = QStringLiteral("Trust Store");
const QString certificateKey = QStringLiteral("certificate");
const QString revocationKey = QStringLiteral("revocation");
const QString fileScheme = QStringLiteral("file:");
const QString lookupScheme = QStringLiteral("lookup:");
const QString revocationScheme = QStringLiteral("crl:");
// The key runs up to the first equals sign, so a value may contain more of them: "a=b=c" gives key
// "a" and value "b=c". A line without a key does not match.
const QRegularExpression iniKeyLine(QStringLiteral("^([^=]+)=\\s*(.*)$"));
const QRegularExpression iniSectionLine(QStringLiteral("^\\[\\s*(.*)\\s*\\]$"));
const QString defaultSectionName = QStringLiteral("General");
}  // namespace conf

namespace {

// Set once the constructor has finished, so it stays null when loading fails.
DynConf* g_instance = nullptr;

const QString kConfig = QStringLiteral("Config");
const QString kPersistent = QStringLiteral("persistent_config");
const QString kStorageKey = QStringLiteral("QMX.INI");
// Bounds are ordinary entries beside their key, so "port" has "port.minVal". The different casing
// of the two suffixes does not matter, since keys compare in lower case.
const QString kMinSuffix = QStringLiteral(".minVal");
const QString kMaxSuffix = QStringLiteral(".maxval");

const QRegularExpression& bracketPart() {
    // The match is greedy, from the first opening bracket to the last closing one: "a[1].b[2].c"
    // turns into "a[*].c", not "a[*].b[*].c".
    static const QRegularExpression re(QStringLiteral("\\[.*\\]"));
    return re;
}

// "0x" hexadecimal, other leading "0" octal, else decimal; the whole text must belong
// (a NUL ends it). Read from the characters in place: every one past Latin-1 fails as
// a digit or sign would.
template <typename T>
bool parseNumber(const QString& text, T& out) {
    const ushort* s = text.utf16();
    const ushort* const end = s + text.size();
    if (s == end) return false;
    // Reads as 0 past the end, which allows looking one character ahead without a length check.
    const auto at = [&](const ushort* p) -> ushort { return p < end ? *p : 0; };
    bool negative = false;
    if (*s == '-' || *s == '+') {
        negative = *s == '-';
        ++s;
    }
    int base = 10;
    // A lone "0" stays decimal, "010" is octal 8, and "08" fails below because 8 is no octal
    // digit.
    if (at(s) == '0' && (at(s + 1) == 'x' || at(s + 1) == 'X')) {
        base = 16;
        s += 2;
    } else if (at(s) == '0' && at(s + 1) != 0) {
        base = 8;
        ++s;
    }
    // Refuses a sign or a "0x" with no digits after it.
    if (at(s) == 0) return false;
    unsigned long long magnitude = 0;
    for (; at(s) != 0; ++s) {
        const ushort c = *s;
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return false;
        if (digit >= base) return false;
        // Tested before multiplying, as the product could already have wrapped.
        if (magnitude > (std::numeric_limits<unsigned long long>::max() - digit) / base) return false;
        magnitude = magnitude * base + digit;
    }
    if (std::numeric_limits<T>::is_signed) {
        // A negative number may reach one further than a positive one: for int the limits are
        // 2147483648 and 2147483647.
        const unsigned long long limit =
            static_cast<unsigned long long>(std::numeric_limits<T>::max()) + (negative ? 1 : 0);
        if (magnitude > limit) return false;
        // Negating magnitude - 1 and then subtracting 1 reaches the smallest value without
        // overflow: 2147483648 becomes -2147483647 and then -2147483648. For "-0" the subtraction
        // wraps to -1, which gives 1 - 1 = 0.
        out = negative ? static_cast<T>(-static_cast<long long>(magnitude - 1) - 1) : static_cast<T>(magnitude);
        return true;
    }
    if (negative || magnitude > static_cast<unsigned long long>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(magnitude);
    return true;
}

// The lower-cased form IniKey compares by. ASCII names are lowered into a buffer of
// their own, so a getter's lookup allocates nothing; other names go through toLower.
class Lowered {
public:
    // Text that is already lower case is viewed in place without a copy, so the string passed in
    // has to outlive this object.
    explicit Lowered(const QString& text) {
        const ushort* p = text.utf16();
        const int n = text.size();
        bool upper = false;
        for (int i = 0; i < n; ++i) {
            if (p[i] >= 0x80) {
                slow(text);
                return;
            }
            upper |= p[i] >= 'A' && p[i] <= 'Z';
        }
        if (!upper) {
            _view = QStringView(text);
            return;
        }
        if (n > kInline) {
            slow(text);
            return;
        }
        for (int i = 0; i < n; ++i) _buffer[i] = p[i] >= 'A' && p[i] <= 'Z' ? char16_t(p[i] + ('a' - 'A')) : char16_t(p[i]);
        _view = QStringView(_buffer, n);
    }
    // The view may point into this object's own buffer, and a copy's view would still point into
    // the original.
    Lowered(const Lowered&) = delete;
    Lowered& operator=(const Lowered&) = delete;

    QStringView view() const { return _view; }

private:
    void slow(const QString& text) {
        _heap = text.toLower();
        _view = QStringView(_heap);
    }

    static constexpr int kInline = 64;
    char16_t _buffer[kInline];
    QString _heap;
    QStringView _view;
};

// Compares units exactly, so both sides have to be lowered beforehand. The empty case is settled
// first, as an empty view may have a null pointer.
bool sameText(QStringView a, QStringView b) {
    return a.size() == b.size() &&
           (a.isEmpty() || std::memcmp(a.data(), b.data(), sizeof(QChar) * size_t(a.size())) == 0);
}

// Splits on single spaces, so a doubled space or an empty text yields an empty part and fails.
// After a failure, out may hold the numbers read so far.
bool parseIntList(const QString& text, QList<int>& out) {
    out.clear();
    for (const QString& part : text.split(QLatin1Char(' '))) {
        bool ok = false;
        const int v = part.toInt(&ok, 10);
        if (!ok) return false;
        out.append(v);
    }
    return true;
}

// A string in the stream's form: 32-bit byte count (all ones for null), UTF-16BE.
// A name is compared by its lower-case form, and lower-casing text with an
// unpaired surrogate does not give the same text twice: such a name would not
// read back as itself after a store.
bool pairedSurrogates(const QString& text) {
    const int n = text.size();
    for (int i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        // A high surrogate followed by a low one is a proper pair, and both are stepped over; any
        // other surrogate stands alone.
        if (c.isHighSurrogate() && i + 1 < n && text.at(i + 1).isLowSurrogate()) {
            ++i;
        } else if (c.isSurrogate()) {
            return false;
        }
    }
    return true;
}

// Moves p past the string, so consecutive calls read consecutive fields. The text "ab" is 00 00 00
// 04 00 61 00 62. A null string and an empty one stay distinct.
bool readString(const uchar*& p, const uchar* end, QString& out) {
    if (end - p < 4) return false;
    const quint32 len = qFromBigEndian<quint32>(p);
    p += 4;
    if (len == 0xFFFFFFFFu) {
        out = QString();
        return true;
    }
    // An odd byte count cannot be UTF-16. The length is also held against the bytes left before
    // the string is resized.
    if (len % 2 != 0 || len > static_cast<quint32>(end - p)) return false;
    out.resize(static_cast<int>(len / 2));
    for (quint32 i = 0; i < len / 2; ++i) out[static_cast<int>(i)] = QChar(qFromBigEndian<quint16>(p + 2 * i));
    p += len;
    return true;
}

}  // namespace

// Writes the section count, then for each section its name, its key count and its key and value
// pairs, last entry first. decodeBlob inserts into maps, so the order has no effect on what is
// read back. Names go out in lower case, so their original spelling does not survive the store.
QByteArray DynConf::encodeBlob(const IniFile& values) {
    QByteArray raw;
    {
        QDataStream out(&raw, QIODevice::WriteOnly);
        // A fixed stream version keeps the layout the same when the program is built with a newer
        // Qt.
        out.setVersion(QDataStream::Qt_5_0);
        out << static_cast<quint32>(values.size());
        for (auto s = values.constEnd(); s != values.constBegin();) {
            --s;
            out << s.key().lower() << static_cast<quint32>(s.value().size());
            for (auto k = s.value().constEnd(); k != s.value().constBegin();) {
                --k;
                out << k.key().lower() << k.value();
            }
        }
    }
    // qCompress puts the uncompressed size in front as four big-endian bytes, which uncompressBlob
    // reads.
    return qCompress(raw, 9);
}

// Takes all or nothing: one malformed field gives an empty map, not the sections read so far.
// readConfig treats an empty map like a new store and loads the INI file instead.
IniFile DynConf::decodeBlob(const QByteArray& data) {
    // Counts are checked against the bytes left before anything grows: every
    // entry takes at least four bytes.
    IniFile result;
    const uchar* p = reinterpret_cast<const uchar*>(data.constData());
    const uchar* end = p + data.size();
    if (end - p < 4) return {};
    const quint32 sections = qFromBigEndian<quint32>(p);
    p += 4;
    // A section needs at least eight bytes, the length of its name and its key count, so 80 bytes
    // left admit at most 10 sections.
    if (sections > static_cast<quint32>(end - p) / 8) return {};
    for (quint32 i = 0; i < sections; ++i) {
        QString name;
        if (!readString(p, end, name) || !pairedSurrogates(name) || end - p < 4) return {};
        const quint32 keys = qFromBigEndian<quint32>(p);
        p += 4;
        // The same bound for pairs: a key and a value each bring a four-byte length.
        if (keys > static_cast<quint32>(end - p) / 8) return {};
        // Names equal apart from case share one section, and a repeated key takes the later value.
        IniSection& section = result[IniKey(name)];
        for (quint32 j = 0; j < keys; ++j) {
            QString key, value;
            if (!readString(p, end, key) || !pairedSurrogates(key) || !readString(p, end, value)) return {};
            section.insert(IniKey(key), value);
        }
    }
    return result;
}

// Returns an empty array on any failure, which readConfig reports as a format error.
QByteArray DynConf::uncompressBlob(const QByteArray& blob) {
    // qUncompress believes the size in the frame's header and reserves it first:
    // bound it by what the compressed bytes can hold and by a sane maximum.
    constexpr qint64 kMaxBlob = 64 * 1024 * 1024;
    constexpr qint64 kMaxRatio = 1032;  // deflate's best case
    if (blob.size() < 4) return QByteArray();
    const qint64 claimed = qFromBigEndian<quint32>(reinterpret_cast<const uchar*>(blob.constData()));
    // A blob of 104 bytes has 100 compressed ones behind the header and may claim up to 100 * 1032
    // + 64 = 103264 bytes.
    if (claimed > kMaxBlob || claimed > (blob.size() - 4) * kMaxRatio + 64) return QByteArray();
    // Inflated here rather than by qUncompress, which grows its buffer past the
    // claimed size for as long as the stream goes on: the claim is the limit.
    QByteArray out(static_cast<int>(claimed), Qt::Uninitialized);
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    if (inflateInit(&zs) != Z_OK) return QByteArray();
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(blob.constData() + 4));
    zs.avail_in = static_cast<uInt>(blob.size() - 4);
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(claimed);
    // One call has to finish the stream. If it holds more than was claimed, the output runs full
    // before the end, the result is not Z_STREAM_END, and the blob is refused.
    const int result = inflate(&zs, Z_FINISH);
    const uLong produced = zs.total_out;
    inflateEnd(&zs);
    if (result != Z_STREAM_END) return QByteArray();
    // A stream shorter than its claim is accepted and the unused tail cut off.
    out.resize(static_cast<int>(produced));
    return out;
}

// ---- instance ----

int DynConf::init(const QString& path, const Logger& logger) {
    // A second instance would replace the one that callers already hold references to.
    if (g_instance) {
        fatalError("DynConf::init called twice. Aborting.");
        std::abort();
    }
    try {
        g_instance = new DynConf(path, logger);
    } catch (const ConfigException& e) {
        log_error(QStringLiteral("Error reading config file: ") + e.toString());
        return e.getError();
    }
    return 0;
}

// Does not check the pointer: it is valid from a successful init until shutdown.
DynConf& DynConf::instance() { return *g_instance; }

bool DynConf::initialized() { return g_instance != nullptr; }

void DynConf::shutdown() {
    delete g_instance;
    g_instance = nullptr;
}

DynConf::DynConf(const QString& path, const Logger& logger)
    : _confDir(QFileInfo(path).absoluteDir()), _logger(logger), _path(path) {
    // Both calls have to succeed for the storage to be used; otherwise the INI file is read and
    // written directly.
    _storageInUse = PersistentStorage::init() >= 0 && PersistentStorage::isPersistentStorageImplemented() >= 0;
    // Lets the changed signal carry an IniSection through a queued connection to a receiver in
    // another thread.
    qRegisterMetaType<IniSection>("IniSection");
    if (path.isEmpty()) {
        fatalError("DynamicConfiguration called without configuration file. Aborting");
        std::abort();
    }
    try {
        const QFileInfo info(path);
        if (!info.exists()) throw ConfigException(QStringLiteral("doesn't exist"), QMX_ERR_RESOURCE_NOT_FOUND);
        if (!info.isReadable()) throw ConfigException(QStringLiteral("not readable"), QMX_ERR_PERMISSION_DENIED);
        readConfig();
        publish();
    } catch (const ConfigException&) {
        // The destructor does not run for an object whose constructor throws, so the storage is
        // closed and shut down by hand here.
        if (_storage) {
            _storage->close();
            delete _storage;
            _storage = nullptr;
        }
        PersistentStorage::shutdown();
        throw;
    }
    // Goes through the snapshot, so it has to come after publish(). The value is taken once: a
    // later change of this key does not switch saving on or off here.
    _persistent = getBool(kConfig, kPersistent, true);
}

DynConf::~DynConf() {
    if (_storage) {
        _storage->close();
        delete _storage;
    }
    PersistentStorage::shutdown();
    // Catches another thread that is still inside a setter, where destroying the mutex would be
    // undefined.
    if (!_lock.tryLock()) {
        fatalError("DynConf internal error: destructor called while mutex hold");
        std::abort();
    }
    _lock.unlock();
}

// With storage in use, the INI file serves only to fill an empty store; once the store has
// content, edits to the file are not read. A blob that cannot be inflated throws, so it is not
// mistaken for an empty store and overwritten.
void DynConf::readConfig() {
    if (_storageInUse) {
        delete _storage;
        _storage = new PersistentStorage(kStorageKey);
        if (!_storage->open(QIODevice::ReadWrite))
            throw ConfigException(QStringLiteral("Cannot open persistent storage: ") + _storage->errorString(),
                                  QMX_ERR_RESOURCE_NOT_FOUND);
        // A failed read would look like an empty store, which the file then seeds and
        // overwrites.
        if (_storage->bytesAvailable() == 0 && !_storage->errorMsg().isEmpty())
            throw ConfigException(QStringLiteral("Cannot read persistent storage: ") + _storage->errorMsg(),
                                  QMX_ERR_RESOURCE_NOT_FOUND);
        const QByteArray blob = _storage->readAll();
        if (!blob.isEmpty()) {
            const QByteArray raw = uncompressBlob(blob);
            if (raw.isEmpty())
                throw ConfigException(QStringLiteral("Cannot de-compress custom backend data"), QMX_ERR_WRONG_FORMAT);
            _stored = decodeBlob(raw);
        }
        if (_stored.isEmpty()) {
            _stored = readIni(_path);
            sync();
        }
        return;
    }
    _stored = readIni(_path);
}

// Saves the whole stored layer each time; volatile values are left out. With persistence off it
// returns quietly, and persistent changes last as long as the process.
void DynConf::sync() {
    if (!_persistent) return;
    // setValues calls this while holding the same lock, so _lock has to be recursive.
    qmx::MutexLocker lock(&_lock);
    if (_storageInUse) {
        if (!_storage || !_storage->isWritable())
            throw ConfigException(QStringLiteral("Cannot write to custom config backend"), QMX_ERR_FAILED);
        const QByteArray blob = encodeBlob(_stored);
        if (_storage->write(blob) != blob.size())
            throw ConfigException(QStringLiteral("Error writing to custom config backend"), QMX_ERR_FAILED);
        return;
    }
    // Written beside the file and renamed over it once complete and on disk, so
    // a failed save leaves the old file whole.
    QSaveFile file(_path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        throw ConfigException(QStringLiteral("Cannot write to file: ") + file.errorString(), QMX_ERR_FAILED, 0, _path);
    if (!writeIni(_stored, file)) {
        const QString why = file.errorString();
        file.cancelWriting();
        file.commit();  // only removes the temporary file
        throw ConfigException(QStringLiteral("Cannot write to file: ") + why, QMX_ERR_FAILED, 0, _path);
    }
    if (!file.commit())
        throw ConfigException(QStringLiteral("Cannot write to file: ") + file.errorString(), QMX_ERR_FAILED, 0, _path);
}

// ---- what getters read ----

// The volatile and stored values as of one change, and one open-addressed table over
// both keyed by (volatile or stored, section, key) in lower case.
class DynConf::Snapshot {
public:
    // Copies both maps, so later changes to the live ones do not show through. The entries are
    // counted first to reserve the vector and size the table in one go.
    Snapshot(const IniFile& volatileMap, const IniFile& storedMap) : volatileValues(volatileMap), storedValues(storedMap) {
        int count = 0;
        for (const IniFile* map : {&volatileValues, &storedValues})
            for (const IniSection& section : *map) count += section.size();
        _entries.reserve(size_t(count));
        // The width is a power of two, which lets a mask replace the modulo, and at least twice
        // the count: 5 entries get 16 slots. At least half the slots are therefore empty, which is
        // what ends a probe for a missing key.
        size_t width = 8;
        while (width < size_t(count) * 2) width *= 2;
        _slots.assign(width, -1);
        _mask = uint(width - 1);
        // Layer 0 is volatile and layer 1 stored; find walks them in that order.
        int layer = 0;
        for (const IniFile* map : {&volatileValues, &storedValues}) {
            for (auto s = map->constBegin(); s != map->constEnd(); ++s) {
                const uint sectionHash = qHash(QStringView(s.key().lower()));
                for (auto k = s.value().constBegin(); k != s.value().constEnd(); ++k) {
                    const uint h = hash(layer, sectionHash, QStringView(k.key().lower()));
                    uint i = h & _mask;
                    while (_slots[i] >= 0) i = (i + 1) & _mask;
                    // A slot holds an index into _entries, and -1 marks it empty.
                    _slots[i] = int(_entries.size());
                    _entries.push_back({h, layer, s.key().lower(), k.key().lower(), k.value()});
                    ++_layerSize[layer];
                }
            }
            ++layer;
        }
    }

    // The value for the key, volatile before stored, each trying the key with its
    // index in brackets as "[*]" after the key itself; null when there is none.
    const QString* find(const QString& section, const QString& key) const {
        if (_entries.empty()) return nullptr;
        const Lowered s(section), k(key);
        const uint sectionHash = qHash(s.view());
        const bool bracket = k.view().contains(QLatin1Char('['));
        QString wildcard;
        // A volatile "[*]" entry is found before a stored exact one. For "Port[3].mtu" the order
        // is volatile "port[3].mtu", volatile "port[*].mtu", then the same two among the stored
        // values.
        for (int layer = 0; layer < 2; ++layer) {
            if (_layerSize[layer] == 0) continue;
            if (const QString* v = at(layer, sectionHash, s.view(), k.view())) return v;
            if (!bracket) continue;  // "[*]" stands only for a bracketed part
            // Built at most once per search, and not at all if the exact key is found first.
            if (wildcard.isNull()) {
                wildcard = k.view().toString();
                wildcard.replace(bracketPart(), QStringLiteral("[*]"));
            }
            if (const QString* v = at(layer, sectionHash, s.view(), QStringView(wildcard))) return v;
        }
        return nullptr;
    }

    const IniFile volatileValues;
    const IniFile storedValues;

private:
    struct Entry {
        uint hash;
        int layer;
        QString section;
        QString key;
        QString value;
    };

    // Filling and searching have to use this same function on lowered text. The final mixing
    // spreads the high bits downwards, because the mask keeps just the low ones.
    static uint hash(int layer, uint sectionHash, QStringView key) {
        uint h = qHash(key, sectionHash * 0x9E3779B1u + uint(layer));
        h ^= h >> 16;
        h *= 0x85EBCA6Bu;
        h ^= h >> 13;
        return h;
    }

    const QString* at(int layer, uint sectionHash, QStringView section, QStringView key) const {
        const uint h = hash(layer, sectionHash, key);
        for (uint i = h & _mask; _slots[i] >= 0; i = (i + 1) & _mask) {
            const Entry& e = _entries[size_t(_slots[i])];
            // The full hash is compared first, so texts are seldom compared for entries that
            // merely share a run of slots.
            if (e.hash == h && e.layer == layer && sameText(e.key, key) && sameText(e.section, section))
                return &e.value;
        }
        return nullptr;
    }

    std::vector<Entry> _entries;
    std::vector<int> _slots;
    uint _mask = 0;
    int _layerSize[2] = {0, 0};
};

namespace {

// publish() hands out numbers from 1 on, so the 0 in a thread's fresh TakenSnapshot makes its
// first read fetch one.
std::atomic<uint64_t> g_generations{0};

// The snapshot this thread last took; generations count across every instance, so
// one never passes for another's.
struct TakenSnapshot {
    uint64_t generation = 0;
    std::shared_ptr<const DynConf::Snapshot> snapshot;
};
thread_local TakenSnapshot t_taken;

}  // namespace

// Callers hold _lock, or are the constructor, since the live maps are read here. The snapshot is
// built before _publishing is taken, so readers wait for the swap alone. Because next is declared
// before the guard, the replaced snapshot is released after the unlock.
void DynConf::publish() {
    std::shared_ptr<const Snapshot> next = std::make_shared<const Snapshot>(_volatile, _stored);
    std::lock_guard<std::mutex> hold(_publishing);
    _published.swap(next);
    // Stored while the mutex is held, so a reader that takes the mutex gets a snapshot and a
    // number that belong together.
    _generation.store(g_generations.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_release);
    // next, the snapshot replaced, goes once every thread has moved on from it
}

// When nothing has changed, a read costs one atomic load and no lock. The reference is valid until
// this thread calls current() again, which may drop the snapshot. A thread that stops reading
// keeps its last snapshot alive.
const DynConf::Snapshot& DynConf::current() const {
    if (t_taken.generation != _generation.load(std::memory_order_acquire)) {
        std::shared_ptr<const Snapshot> old = std::move(t_taken.snapshot);  // released after the lock
        std::lock_guard<std::mutex> hold(_publishing);
        t_taken.snapshot = _published;
        t_taken.generation = _generation.load(std::memory_order_relaxed);
    }
    return *t_taken.snapshot;
}

// The pointer leads into the thread's snapshot, so use or copy the text before the next lookup on
// the same thread.
const QString* DynConf::lookup(const QString& section, const QString& key) const {
    return current().find(section, key);
}

// ---- reading ----

QString DynConf::find(const IniKey& section, const IniKey& key, const QString& def) const {
    // Searches in the same order as Snapshot::find, but in the live maps, so the caller has to
    // hold _lock. Setters need this to see earlier changes of a batch that are not published yet.
    QString wildcard;
    bool haveWildcard = false;
    for (const IniFile* map : {&_volatile, &_stored}) {
        const auto s = map->constFind(section);
        if (s == map->constEnd()) continue;
        auto k = s->constFind(key);
        if (k != s->constEnd()) return k.value();
        if (!haveWildcard) {
            wildcard = key.lower();
            wildcard.replace(bracketPart(), QStringLiteral("[*]"));
            haveWildcard = true;
        }
        k = s->constFind(IniKey(wildcard));
        if (k != s->constEnd()) return k.value();
    }
    return def;
}

// A missing key gives the default silently, while text that does not parse or fit the type gives
// it with a log entry. The name is used for that message alone.
template <typename T>
T DynConf::number(const QString& section, const QString& key, T def, const char* name) const {
    const QString* text = lookup(section, key);
    if (!text) return def;
    T value = 0;
    if (parseNumber(*text, value)) return value;
    log_error(QString::fromLatin1(name) + QStringLiteral(" value has a bad format"));
    return def;
}

bool DynConf::getBool(const QString& section, const QString& key, bool def) const {
    const QString* text = lookup(section, key);
    if (!text) return def;
    // Anything else counts as true, including "no" and "off".
    return !(text->isEmpty() || *text == QLatin1String("0") ||
             text->compare(QLatin1String("false"), Qt::CaseInsensitive) == 0);
}

uint16_t DynConf::getUInt16(const QString& section, const QString& key, uint16_t def) const {
    return number<uint16_t>(section, key, def, "getUInt16");
}

int DynConf::getInt32(const QString& section, const QString& key, int def) const {
    return number<int>(section, key, def, "getInt32");
}

uint DynConf::getUInt32(const QString& section, const QString& key, uint def) const {
    return number<uint>(section, key, def, "getUInt32");
}

uint64_t DynConf::getUInt64(const QString& section, const QString& key, uint64_t def) const {
    return number<uint64_t>(section, key, def, "getUInt64");
}

QString DynConf::getString(const QString& section, const QString& key, const QString& def) const {
    const QString* text = lookup(section, key);
    return text ? *text : def;
}

QFileInfo DynConf::getFile(const QString& section, const QString& key, const QString& def) const {
    const QString text = getString(section, key, def);
    if (text.isEmpty()) return QFileInfo();
    return getFile(text);
}

// A relative path is resolved against the directory of the config file, not the working directory:
// "certs/ca.pem" with a config in /etc/app gives /etc/app/certs/ca.pem.
QFileInfo DynConf::getFile(const QString& path) const {
    if (path.isEmpty() || QDir::isAbsolutePath(path)) return QFileInfo(path);
    return QFileInfo(_confDir, path);
}

QStringList DynConf::parseStringList(const QString& text) {
    QStringList out;
    // Empty pieces are dropped before trimming, so "a;;b" gives two entries, while "a; ;b" gives
    // three with an empty one in the middle.
    for (const QString& piece : text.split(separator, Qt::SkipEmptyParts)) out.append(piece.trimmed());
    return out;
}

QStringList DynConf::getStringList(const QString& section, const QString& key, const QString& def) const {
    return parseStringList(getString(section, key, def));
}

QList<int> DynConf::getIntList(const QString& section, const QString& key, const QString& def) const {
    QList<int> out;
    // The configured text has its runs of blanks reduced first, so "1  2 3" is accepted. The
    // default below is parsed as given and needs single spaces. An empty text counts as invalid
    // and leads to the default.
    if (parseIntList(getString(section, key, def).simplified(), out)) return out;
    log_error(QStringLiteral("Invalid integer list in [") + section + "]" + key + ", using default instead");
    if (parseIntList(def, out)) return out;
    return {};
}

// A bad entry is logged and skipped, and the rest of the list is still returned.
QList<QHostAddress> DynConf::getAddressList(const QString& section, const QString& key) const {
    QList<QHostAddress> out;
    for (const QString& entry : getStringList(section, key, QString())) {
        if (entry.contains(QLatin1Char(' '))) {
            log_error(QStringLiteral("Invalid list of address in [") + section + "]" + key + " :\"" + entry +
                      "\" contains spaces and is not a valid address");
            continue;
        }
        QHostAddress address;
        if (!address.setAddress(entry)) {
            log_error(QStringLiteral("Invalid address in [") + section + "]" + key + ": " + entry);
            continue;
        }
        out.append(address);
    }
    return out;
}

// Returns the next path level below the prefix, without repeats. For prefix "if" the keys
// "if/eth0/mtu", "if/eth0/up" and "if/lo/mtu" give "eth0" and "lo". The slash added to the prefix
// keeps "iface/x" from matching.
QStringList DynConf::getKeys(const QString& section, const QString& prefix) const {
    QList<IniKey> keys;
    {
        const Snapshot& taken = current();
        const IniKey s(section);
        for (const IniFile* map : {&taken.storedValues, &taken.volatileValues}) {
            const auto found = map->constFind(s);
            if (found != map->constEnd()) keys += found->keys();
        }
    }
    QString start = prefix;
    if (!start.isEmpty()) start += QLatin1Char('/');
    QStringList out;
    for (const IniKey& key : keys) {
        if (!key.lower().startsWith(start, Qt::CaseInsensitive)) continue;
        const QString rest = key.getOrigCase().mid(start.size());
        const QString top = rest.section(QLatin1Char('/'), 0, 0);
        if (!out.contains(top)) out.append(top);
    }
    return out;
}

bool DynConf::hasOption(const QString& section, const QString& key) const {
    const QString* text = lookup(section, key);
    // An empty value counts as set, a null one does not. A match through "[*]" counts too.
    return text && !text->isNull();
}

// ---- changing ----

bool DynConf::isNewOrChanged(const IniKey& section, const IniKey& key, const QString& value) const {
    // The null default marks a key that is not there, which differs from one with an empty value.
    // The comparison is with the value in force, volatile first.
    const QString current = find(section, key, QString());
    return current.isNull() || current != value;
}

// A range applies when both bounds exist, and both ends belong to it: with 1 and 10, the value 10
// passes and 10.5 does not. The bounds are looked up through find, so a pair set for "port[*]"
// also limits "port[3]".
bool DynConf::checkValueRange(const QString& section, const QString& key, const QVariant& value) const {
    const QString minKey = key + kMinSuffix;
    const QString maxKey = key + kMaxSuffix;
    const QString min = find(section, minKey, QString()), max = find(section, maxKey, QString());
    if (min.isNull() || max.isNull()) return true;
    const double v = value.toDouble();
    const double lo = QVariant(min).toDouble();
    const double hi = QVariant(max).toDouble();
    if (std::isnan(v)) return false;
    return v >= lo && v <= hi;
}

// Changes the live maps without publishing, so the caller has to hold _lock and call publish()
// afterwards. A refused value changes nothing.
bool DynConf::setValueImpl(const IniKey& section, const IniKey& key, const QString& value, bool persistent) {
    if (!checkValueRange(section.getOrigCase(), key.getOrigCase(), value)) return false;
    if (persistent) {
        auto s = _volatile.find(section);
        // The volatile value would otherwise go on hiding the newly stored one.
        if (s != _volatile.end()) s->remove(key);
        _stored[section][key] = value;
    } else {
        _volatile[section][key] = value;
    }
    return true;
}

bool DynConf::setValues(const QList<DynConfChange>& changes, bool persistent) {
    qmx::MutexLocker lock(&_lock);
    IniFile applied;
    // Getters see all of the changes or none: they are published together, before
    // the saving and the notices.
    for (const DynConfChange& change : changes) {
        // A value already in force is passed over, so it causes neither a save nor a notice.
        if (!isNewOrChanged(change.section, change.key, change.value)) continue;
        if (change.key.lower().trimmed().isEmpty()) {
            // The file has no spelling for a key without a name: it would be lost on
            // saving.
            log_error(QLatin1String("Not setting a key without a name in section ") + change.section.getOrigCase());
            continue;
        }
        applied[change.section][change.key] = change.value;
        if (!setValueImpl(change.section, change.key, change.value, persistent)) {
            auto s = applied.find(change.section);
            s->remove(change.key);
            // An emptied section goes as well, so that no notice is sent without changes and
            // isEmpty() below tells whether anything is left to announce.
            if (s->isEmpty()) applied.erase(s);
        }
    }
    if (!applied.isEmpty()) publish();
    if (persistent && !applied.isEmpty()) {
        _saveFailed = false;
        try {
            sync();
        } catch (const ConfigException& e) {
            // A failed save does not undo the change: the values are published and stay in force,
            // and the function still returns true.
            _saveFailed = true;
            log_error(QStringLiteral("Error saving the config: ") + e.toString());
        }
    }
    for (auto s = applied.constBegin(); s != applied.constEnd(); ++s) {
        const auto notifier = _subscriptions.constFind(s.key());
        if (notifier == _subscriptions.constEnd()) continue;
        if (_logger.isEnabled(LoggerBase::Debug)) {
            _logger.log(QStringLiteral("sending notification for section \"") + s.key().getOrigCase() +
                            "\", changes=" + QString::number(s.value().size()),
                        LoggerBase::Debug);
        }
        ConfNotifier* target = notifier.value().data();
        // Emitted with _lock held. Directly connected slots run here and may call setters, since
        // the lock is recursive, but setters in other threads wait until they return. Getters in a
        // slot already see the new values.
        emit target->changed(s.key().getOrigCase(), s.value());
    }
    return !applied.isEmpty();
}

// False means the value was refused or was already in force.
bool DynConf::setValue(const QString& section, const QString& key, const QVariant& value, bool persistent) {
    return setValues({DynConfChange(section, key, value)}, persistent);
}

void DynConf::setDefaultValue(const QString& section, const QString& key, const QVariant& value) {
    // Held across the look and the change: a value set between them would be hidden.
    qmx::MutexLocker lock(&_lock);
    // Goes in as a volatile value, so a default is not written to the file or the store. The
    // nested setValue takes _lock again.
    if (!hasOption(section, key)) setValue(section, key, value, false);
}

bool DynConf::setBoundaries(const QString& section, const QString& key, const QVariant& min, const QVariant& max) {
    qmx::MutexLocker lock(&_lock);
    const int type = min.userType();
    if (type != max.userType()) return false;
    if (type != QMetaType::Int && type != QMetaType::UInt && type != QMetaType::LongLong &&
        type != QMetaType::ULongLong && type != QMetaType::Double)
        return false;
    // Written as a negated comparison so that NaN is refused along with equal or reversed bounds.
    if (!(max.toDouble() > min.toDouble())) return false;
    // Bypasses setValues, so subscribers get no notice of the bounds. The value already set is not
    // checked against them; they apply from the next change on.
    setValueImpl(section, key + kMinSuffix, min.toString(), false);
    setValueImpl(section, key + kMaxSuffix, max.toString(), false);
    publish();
    return true;
}

// Takes away bounds held in the volatile layer, where setBoundaries puts them. Bounds that come
// from the config itself remain in force.
void DynConf::removeBoundaries(const QString& section, const QString& key) {
    qmx::MutexLocker lock(&_lock);
    auto s = _volatile.find(section);
    if (s == _volatile.end()) return;
    s->remove(key + kMinSuffix);
    s->remove(key + kMaxSuffix);
    publish();
}

void DynConf::subscribe(const QString& section, const QObject* receiver, const char* member,
                        Qt::ConnectionType type) {
    qmx::MutexLocker lock(&_lock);
    auto& notifier = _subscriptions[section];
    // The first subscriber to a section creates its notifier, and later ones connect to the same
    // object.
    if (!notifier) notifier = QSharedPointer<ConfNotifier>::create(section);
    safeConnect(notifier.data(), SIGNAL(changed(const QString&, const IniSection&)), receiver, member, type);
}

// Returns false if nothing was connected. The notifier stays in the map for other receivers and
// later subscriptions.
bool DynConf::unsubscribe(const QString& section, const QObject* receiver, const char* member) {
    qmx::MutexLocker lock(&_lock);
    const auto notifier = _subscriptions.constFind(section);
    if (notifier == _subscriptions.constEnd()) return false;
    return QObject::disconnect(notifier->data(), SIGNAL(changed(const QString&, const IniSection&)), receiver,
                               member);
}

}  // namespace qmx

/*
 * Wraps Windows registry keys in objects that own their handle and turn each API return code into
 * either a stored error or an exception. Calls on a key pass their result through one check, which
 * records the code and then returns false or throws, depending on a flag held by that key. Opening
 * starts at the local machine root and yields a heap object that the caller must delete, which
 * closes the handle. The installation path lookup at the end uses this in throwing mode and falls
 * back to a fixed directory when nothing usable is found.
 */
#include "qmx/service/Registry.h"

#include "qmx/EventLog.h"
#include "qmx/Logger.h"
#include "win32/ErrorText.h"
#include "win32/RegistryKeys.h"

#include <QFileInfo>

#include <cstdio>
#include <cstring>
#include <vector>

namespace qmx {

QString qmxStrerror(int code) {
    char buffer[256];
    std::memset(buffer, 0, sizeof buffer);
    const uint32_t n = win32::FormatMessageA(win32::FORMAT_MESSAGE_FROM_SYSTEM | win32::FORMAT_MESSAGE_IGNORE_INSERTS,
                                             nullptr, static_cast<uint32_t>(code), 0x0400, buffer, 255, nullptr);
    if (n > 0) {
        // System messages end in a carriage return and line feed, so cutting at the last carriage
        // return removes the line break and keeps the text on one line in logs.
        if (char* cr = std::strrchr(buffer, '\r')) *cr = '\0';
    } else {
        // A code the system has no text for still gives a readable result: 5 would become "unknown
        // error 5 (0x00000005)".
        std::snprintf(buffer, 255, "unknown error %d (0x%.8x)", code, static_cast<unsigned>(code));
    }
    return QString::fromLocal8Bit(buffer);
}

namespace {

SystemError systemError(long code) {
    return SystemError(static_cast<int>(code));
}

// Takes ownership of the handle it is given and closes it on destruction, so a handle must not be
// passed to two of these objects.
class RegistryKeyImpl : public RegistryKey {
public:
    explicit RegistryKeyImpl(win32::HKEY key) : _key(key) {}
    ~RegistryKeyImpl() override { win32::RegCloseKey(_key); }

    void setThrowOnError(bool on) override { _throw = on; }
    int lastError() const override { return _error; }

    // The caller owns the returned key. The new key starts with throwing switched off, whatever
    // this key's setting is, so the flag must be set again on it. An existing key is opened rather
    // than refused, as RegCreateKeyExA does both.
    RegistryKey* createKey(const QString& subKey, AccessRights access, int keyOption) override {
        win32::HKEY out = nullptr;
        const QByteArray p = subKey.toLocal8Bit();
        const uint32_t option = keyOption == 1 ? win32::REG_OPTION_VOLATILE : win32::REG_OPTION_NON_VOLATILE;
        if (!check(win32::RegCreateKeyExA(_key, p.constData(), 0, nullptr, option, accessMask(access), nullptr, &out,
                                          nullptr)))
            return nullptr;
        return new RegistryKeyImpl(out);
    }

    RegistryKey* openKey(const QString& subKey, AccessRights access) override {
        win32::HKEY out = nullptr;
        const QByteArray p = subKey.toLocal8Bit();
        if (!check(win32::RegOpenKeyExA(_key, p.constData(), 0, accessMask(access), &out))) return nullptr;
        return new RegistryKeyImpl(out);
    }

    bool deleteKey(const QString& subKey) override {
        const QByteArray p = subKey.toLocal8Bit();
        // SHDeleteKeyA removes the key together with all its subkeys and values, not just an empty
        // key.
        return check(win32::SHDeleteKeyA(_key, p.constData()));
    }

    bool setValue(const QString& name, const QVariant& value) override {
        const QByteArray n = name.toLocal8Bit();
        switch (static_cast<int>(value.type())) {
        case QMetaType::Int:
        case QMetaType::UInt: {
            const uint32_t v = value.toUInt();
            return check(win32::RegSetValueExA(_key, n.constData(), 0, win32::REG_DWORD,
                                               reinterpret_cast<const uint8_t*>(&v), sizeof v));
        }
        case QMetaType::QString: {
            const QByteArray text = value.toString().toLocal8Bit();
            // The extra byte covers the terminating NUL, which the registry expects to be counted
            // in the size of a REG_SZ value.
            return check(win32::RegSetValueExA(_key, n.constData(), 0, win32::REG_SZ,
                                               reinterpret_cast<const uint8_t*>(text.constData()),
                                               static_cast<uint32_t>(text.size() + 1)));
        }
        default: return check(win32::kErrorInvalidParameter);
        }
    }

    // Asks twice: first for the size alone, then for the data. If the value grows between the two
    // calls, the second one fails and is reported through check. The caller's value is assigned
    // only on success.
    bool getValue(const QString& name, QVariant& value) override {
        const QByteArray n = name.toLocal8Bit();
        uint32_t type = 0, size = 0;
        if (!check(win32::RegQueryValueExA(_key, n.constData(), nullptr, &type, nullptr, &size))) return false;
        // The spare byte leaves room for a NUL after the data, because a stored string need not be
        // terminated and is read below as a C string.
        std::vector<uint8_t> data(size + 1, 0);
        if (!check(win32::RegQueryValueExA(_key, n.constData(), nullptr, &type, data.data(), &size))) return false;
        data[size] = 0;
        switch (type) {
        case win32::REG_SZ: value = QString::fromLocal8Bit(reinterpret_cast<const char*>(data.data())); return true;
        case win32::REG_EXPAND_SZ: {
            const QString text = QString::fromLocal8Bit(reinterpret_cast<const char*>(data.data()));
            if (!text.contains(QLatin1Char('%'))) {
                value = text;
                return true;
            }
            const std::u16string src(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<size_t>(text.size()));
            const uint32_t needed = win32::ExpandEnvironmentStringsW(src.c_str(), nullptr, 0);
            std::u16string out(needed, u'\0');
            // The first call returns the needed length including the terminator. A different
            // length from the second call means the environment changed in between, and the result
            // is then rejected as invalid data instead of being used half filled.
            if (needed == 0 || win32::ExpandEnvironmentStringsW(src.c_str(), &out[0], needed) != needed)
                return check(win32::kErrorInvalidData);
            value = QString::fromUtf16(out.c_str());
            return true;
        }
        case win32::REG_DWORD: {
            uint32_t v = 0;
            // Copying at most four bytes keeps an oversized value from overrunning v, and a
            // shorter one leaves the remaining bytes zero.
            std::memcpy(&v, data.data(), qMin<size_t>(sizeof v, size));
            value = QVariant(static_cast<uint>(v));
            return true;
        }
        default: return check(win32::kErrorInvalidParameter);
        }
    }

    // Keeps the code; with the flag on a failure throws.
    bool check(long rc) {
        _error = static_cast<int>(rc);
        if (rc == win32::kErrorSuccess) return true;
        if (_throw) throw systemError(rc);
        return false;
    }

private:
    win32::HKEY _key;
    bool _throw = false;
    int _error = 0;
};

}  // namespace

RegistryKey::~RegistryKey() = default;

// A combined right such as Write counts only when all of its bits are set; otherwise its single
// bits are translated one by one. A plain non-zero test on the combination would grant the whole
// right to a caller who asked for just a part of it.
uint32_t RegistryKey::accessMask(int flags) {
    if ((flags & AllAccess) == AllAccess) return win32::KEY_ALL_ACCESS;
    uint32_t mask = 0;
    if ((flags & Write) == Write) {
        mask |= win32::KEY_WRITE;
    } else {
        if (flags & CreateSubKey) mask |= win32::KEY_CREATE_SUB_KEY;
        if (flags & SetValue) mask |= win32::KEY_SET_VALUE;
    }
    if ((flags & Read) == Read) {
        mask |= win32::KEY_READ;
    } else {
        if (flags & EnumerateSubKeys) mask |= win32::KEY_ENUMERATE_SUB_KEYS;
        if (flags & QueryValue) mask |= win32::KEY_QUERY_VALUE;
    }
    if (flags & Delete) mask |= win32::DELETE_ACCESS;
    return mask;
}

// The throwOnError argument covers the opening alone: the returned key does not throw until
// setThrowOnError is called on it. Roots other than LocalMachine are refused as an invalid
// parameter.
RegistryKey* RegistryKey::open(RootKeys root, const QString& path, AccessRights access, bool throwOnError) {
    if (root != LocalMachine) {
        if (throwOnError) throw systemError(win32::kErrorInvalidParameter);
        return nullptr;
    }
    // A temporary object without a handle, used for its check method so that a failed open follows
    // the same throw or return rule as the other calls.
    RegistryKeyImpl machine(nullptr);
    machine.setThrowOnError(throwOnError);
    win32::HKEY out = nullptr;
    const QByteArray p = path.toLocal8Bit();
    if (!machine.check(win32::RegOpenKeyExA(win32::localMachineKey(), p.constData(), 0, accessMask(access), &out)))
        return nullptr;
    return new RegistryKeyImpl(out);
}

QString getInstallDataPath() {
    const Logger& log = LoggerRepository::getLogger("server");
    QString result;
    try {
        QScopedPointer<RegistryKey> key(RegistryKey::open(
            RegistryKey::LocalMachine, QStringLiteral("SYSTEM\\CurrentControlSet\\Services\\Norvel Halvex"),
            RegistryKey::Read, true));
        key->setThrowOnError(true);
        QVariant value;
        key->getValue(QStringLiteral("ImagePath"), value);
        QString text = value.toString();
        // Service paths are often quoted because of spaces. The size test stops a lone quote from
        // being taken as both start and end, and a value of just two quotes becomes empty and
        // leads to the default below.
        while (text.size() >= 2 && text.startsWith(QLatin1Char('"')) && text.endsWith(QLatin1Char('"')))
            text = text.mid(1, text.size() - 2);
        if (!text.isEmpty()) result = QFileInfo(text).absolutePath();
    } catch (const std::exception& e) {
        if (log.isEnabled(Logger::Warn))
            log.log(QStringLiteral(
                "QMX is not registered as a service, installation data path cannot be fetched from the registry"), Logger::Warn);
        if (log.isEnabled(Logger::Debug)) log.log(QLatin1String("Error while getting ImagePath: ") + QString::fromLocal8Bit(e.what()), Logger::Debug);
    }
    if (result.isEmpty()) {
        if (log.isEnabled(Logger::Debug)) log.log(QStringLiteral("ImagePath is empty, default installation data path will be used"), Logger::Debug);
        result = QStringLiteral("C:/Program Files (x86)/Norvel Systems/Halvex");
    }
    if (log.isEnabled(Logger::Info)) log.log(QLatin1String("Installation data path: \"") + result + QLatin1Char('"'), Logger::Info);
    return result;
}

}  // namespace qmx

// Keys of the local machine's registry with typed values, and the service's
// installation folder taken from its registry entry.
#pragma once

#include <QString>
#include <QVariant>

namespace qmx {

// The text of a Windows error code or HRESULT.
QString qmxStrerror(int code);

class RegistryKey {
public:
    enum RootKeys : int { LocalMachine = 0 };
    enum AccessRights {
        CreateSubKey = 0x01,
        SetValue = 0x02,
        Write = 0x03,
        EnumerateSubKeys = 0x04,
        QueryValue = 0x08,
        Read = 0x0C,
        Delete = 0x10,
        AllAccess = 0x1F,
    };

    virtual ~RegistryKey();
    virtual void setThrowOnError(bool on) = 0;
    virtual int lastError() const = 0;
    // Key option 1 makes a volatile key.
    virtual RegistryKey* createKey(const QString& subKey, AccessRights access, int keyOption) = 0;
    virtual RegistryKey* openKey(const QString& subKey, AccessRights access) = 0;
    virtual bool deleteKey(const QString& subKey) = 0;
    virtual bool setValue(const QString& name, const QVariant& value) = 0;
    virtual bool getValue(const QString& name, QVariant& value) = 0;

    // The flag governs only this opening; the key comes back with it off.
    static RegistryKey* open(RootKeys root, const QString& path, AccessRights access, bool throwOnError);
    // The registry access mask a set of flags asks for.
    static uint32_t accessMask(int flags);
};

QString getInstallDataPath();

}  // namespace qmx

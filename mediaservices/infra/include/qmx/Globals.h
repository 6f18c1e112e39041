// Process-wide services found by type, path checks and temporary paths.
#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <memory>
#include <stdexcept>
#include <typeinfo>

namespace qmx {

struct GlobalsRegistrationId {};

template <typename T>
struct GlobalsRegistrationIdT {
    static GlobalsRegistrationId* getValue() {
        static GlobalsRegistrationId id;
        return &id;
    }
};

class GlobalsLocator {
public:
    class GlobalRegistration {
    public:
        virtual ~GlobalRegistration() = default;
        virtual void* get() = 0;
    };

    explicit GlobalsLocator(bool refuseDuplicates) : _refuseDuplicates(refuseDuplicates) {}
    GlobalsLocator() : GlobalsLocator(true) {}
    GlobalsLocator(const GlobalsLocator&) = default;
    GlobalsLocator& operator=(const GlobalsLocator&) = default;
    ~GlobalsLocator() = default;

    template <typename T>
    void registerGlobal(T& (*getter)()) {
        const GlobalsRegistrationId* key = GlobalsRegistrationIdT<T>::getValue();
        if (_refuseDuplicates && _registrations.contains(key))
            throw std::runtime_error(formatError("a global instance for %1 already exists", typeid(T).name()));
        _registrations.insert(key, std::make_shared<GlobalRegistrationImpl<T>>(getter));
    }

    template <typename T>
    T& getGlobal() const {
        auto it = _registrations.constFind(GlobalsRegistrationIdT<T>::getValue());
        if (it == _registrations.constEnd())
            throw std::runtime_error(formatError("cannot find a global instance for %1", typeid(T).name()));
        return *static_cast<T*>(it.value()->get());
    }

    void mergeGlobals(const GlobalsLocator& other);

private:
    template <typename T>
    class GlobalRegistrationImpl : public GlobalRegistration {
    public:
        explicit GlobalRegistrationImpl(T& (*getter)()) : _getter(getter) {}
        void* get() override { return &_getter(); }

    private:
        T& (*_getter)();
    };

    static std::string formatError(const char* pattern, const char* typeName);

    bool _refuseDuplicates;
    QHash<const GlobalsRegistrationId*, std::shared_ptr<GlobalRegistration>> _registrations;
};

// The collection of this library's own services.
GlobalsLocator& getInfraGlobalsLocator();

class PathChecker {
public:
    static int checkPath(const QString& path, const QStringList& allowedDirs);
    static int checkPath(const QString& path, const QString& allowedDirs);
    static void splitPath(const QString& dirs, QStringList& out);

    static const QChar pathSeparator;  // "/"
    static const QChar listSeparator;  // ";"
};

char* getFixedTempPath(char* buffer, int size, const char* path);
void setUseTempOutput(bool on);
bool getUseTempOutput();

// This user's private folder for temporary files: $XDG_RUNTIME_DIR when it is
// ours and closed to others, else a 0700 folder of our own under the system's
// temporary folder. Empty when no safe folder can be had.
QString privateTempFolder();

}  // namespace qmx

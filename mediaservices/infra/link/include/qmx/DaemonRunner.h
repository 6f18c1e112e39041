// Running a service program's work: command-line records, the runner, the
// interrupt helper (SIGINT, SIGTERM, SIGHUP through a self-pipe) and the
// deletion waiter.
#pragma once

#include "qmx/MainEventLoop.h"

#include <QMutex>
#include <QObject>
#include <QString>

// Declares the contract between a service program and the code that runs it. The program supplies
// its work as a Runnable and passes it by reference, so ownership stays with the caller.
// Interrupts take a separate path: an InterruptRecipient is held by a QObject-based helper and
// told through a single call. Option and ParserResult are plain value records that hold settings
// and do no parsing themselves.
class QSocketNotifier;

namespace qmx {

class Option {
public:
    typedef quint32 Flags;
    typedef quint32 Scope;
    Option() = default;
    Option(const QString& name, const QString& description) : _name(name), _description(description) {}
    // Each setter returns this same object, so calls chain; a chain begun on a temporary must be
    // copied before the full expression ends.
    Option& setName(const QString& v) { _name = v; return *this; }
    Option& setLongName(const QString& v) { _longName = v; return *this; }
    Option& setArgName(const QString& v) { _argName = v; return *this; }
    Option& setDescription(const QString& v) { _description = v; return *this; }
    Option& setFlags(Flags v) { _flags = v; return *this; }
    Option& setScope(Scope v) { _scope = v; return *this; }
    QString getName() const { return _name; }
    QString getLongName() const { return _longName; }
    QString getArgName() const { return _argName; }
    QString getDesciption() const { return _description; }
    Flags getFlags() const { return _flags; }
    Scope getScope() const { return _scope; }
    // Presence is judged by content alone: setting an empty string looks the same as never setting
    // one.
    bool hasLongName() const { return !_longName.isEmpty(); }
    bool hasArgName() const { return !_argName.isEmpty(); }
    bool hasDescription() const { return !_description.isEmpty(); }
    bool hasFlags() const { return _flags != 0; }
    // Scope starts at 0, so an option is public until setScope gets a nonzero value; setScope(2),
    // for example, makes this false.
    bool isPublic() const { return _scope == 0; }

private:
    QString _name, _longName, _argName, _description;
    Flags _flags = 0;
    Scope _scope = 0;
};

struct BasicArgumentTraits {
    static QString fromString(const QString& s, const QString* /*tag*/ = nullptr) { return s; }
};

class ParserResult {
public:
    bool runForeground() const { return _foreground; }
    void setRunForeground() { _foreground = true; }
    bool runQuietly() const { return _quiet; }
    void setRunQuietly() { _quiet = true; }
    bool hasConfigFile() const { return !_configFile.isEmpty(); }
    QString getConfigFile() const { return _configFile; }
    void setConfigFile(QString f) { _configFile = f; }
    bool deferredStart() const { return _deferred; }
    void clearDeferredStart() { _deferred = false; }
    bool helpNeeded() const { return _help; }
    void setHelpNeeded() { _help = true; }

private:
    bool _foreground = false;
    bool _quiet = false;
    QString _configFile;
    // The one flag that starts true; clearDeferredStart can only turn it off, just as the other
    // flags can only be turned on.
    bool _deferred = true;
    bool _help = false;
};

class DaemonRunner {
public:
    class Runnable {
    public:
        virtual ~Runnable();
        // argc comes by reference, so an implementation can change the count its caller sees.
        virtual void init(int& argc, char** argv) = 0;
        virtual void run() = 0;
        virtual void shutdown() = 0;
        virtual void interrupt() = 0;
        virtual QString getServiceName() = 0;
        virtual void reportError(const QString& text) = 0;
        virtual void reportInfo(const QString& text) = 0;
    };
    static int run(bool detached, int argc, char** argv, Runnable& work);
    // Runs the work under the service control manager (tools/scm plays it), or
    // asks the manager to start the installed service; one work object at a time.
    static int runDetached(int argc, char** argv, Runnable& work);
};

class InterruptRecipient {
public:
    virtual ~InterruptRecipient();
    virtual void interrupt() = 0;
};

class InterruptHelperBase : public QObject {
    Q_OBJECT
public:
    // Only the recipient's address is kept, so the recipient must outlive every use the helper
    // makes of it.
    explicit InterruptHelperBase(InterruptRecipient& recipient, QObject* parent)
        : QObject(parent), _recipient(&recipient) {}
    virtual void install() = 0;
    virtual void onInterrupt() = 0;

public slots:
    void handleSignal();

protected:
    InterruptRecipient* _recipient;
    bool _handled = false;
};

class InterruptHelper {
public:
    static void registerForNext(InterruptRecipient& recipient, QObject* parent);
    static void unregister();
};

class DeletionWaiter : public QObject {
    Q_OBJECT
public:
    static bool deleteNow(QObject* object);

private slots:
    void destroyedSlot(QObject* object);

private:
    DeletionWaiter();
    bool wait();
    // QWaitCondition does not remember a wake-up that finds nobody waiting, so a lasting flag is
    // needed to record one.
    bool _signalled = false;
    QMutex _mutex;
    // Keeps a pointer to _mutex; being declared after it, this member is destroyed first.
    Condition _cond{_mutex};
};

}  // namespace qmx

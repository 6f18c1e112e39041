// System errors with their texts, and the event log over the platform's.
#include "qmx/EventLog.h"

#include "qmx/Errors.h"
#include "win32/EventLog.h"

#include <QTextCodec>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace qmx {

// ---- system errors ----

SystemError::SystemError(int code)
    : std::runtime_error("qmx::SystemError"), _message(qmxStrerror(code).toLocal8Bit()), _error(code) {}

// The context becomes what() and the text of the code goes to _message. A null context turns into
// an empty string, because std::runtime_error must not be built from a null pointer.
SystemError::SystemError(const char* context, int code)
    : std::runtime_error(context ? context : ""), _message(qmxStrerror(code).toLocal8Bit()), _error(code) {}

SystemError::SystemError(const QString& context, int code)
    : std::runtime_error(context.toLatin1().toStdString()), _message(qmxStrerror(code).toLocal8Bit()), _error(code) {}

SystemError::~SystemError() = default;

// ---- message table ----

namespace {

// Position gives the meaning: category N is entry N - 1, and SyslogLoggerBackend numbers its
// logger names in the same order. The logger "client.ipc" gets 3 and so reads "Client IPC Events".
// Add or remove an entry only together with its name there.
const char* const kCategories[] = {
    "Error Events",
    "General Client Events",
    "Client IPC Events",
    "Client Subscription Events",
    "General Server Events",
    "Server IPC Events",
    "Client<->Server Message Dispatching Events",
    "Server Handler Manager Events",
    "QMX Services Startup/Shutdown And Configuration Events",
    "Neighbor Service Events",
    "Location Service Events",
    "Session And Flow Management Events",
    "Monitoring Service Events",
    "Pathmark Service Events",
    "Service Discovery Service Events",
    "Service Registration Service Events",
    "Service Registration Service Events",
    "Management Service Events",
    "QMX Protocol Startup/Shutdown Events",
    "NRDP Protocol Events",
    "LLDP Protocol Events",
    "DHCP Protocol Events",
    "RSVP Protocol Events",
    "QMX2QMX Protocol Events",
    "QMX SNMP Events",
    "QMX External Process Events",
};

struct Message {
    uint32_t id;
    const char* text;
};
// Each id that SyslogLoggerBackendBase::getEventId returns needs an entry here; for an id without
// one, formatEvent falls back to the bare strings. With the string "Disk full" these texts give
// "Disk full.".
const Message kMessages[] = {
    {0xC00003E8u, "%1."},
    {0x800003E9u, "%1."},
    {0x400003EAu, "%1."},
    {0x000003EBu, "%1."},
};

// "%N" is insertion string N; a missing one is left as written.
QString fill(const char* text, const QStringList& strings) {
    QString out;
    const QString t = QString::fromLatin1(text);
    for (int i = 0; i < t.size(); ++i) {
        if (t[i] == QLatin1Char('%') && i + 1 < t.size() && t[i + 1].isDigit()) {
            // The digits are read as one number, so "%12" means string 12 and not string 1
            // followed by a 2. The bound on n ends the reading before n can overflow.
            int j = i + 1, n = 0;
            while (j < t.size() && t[j].isDigit() && n < 100) n = n * 10 + t[j++].digitValue();
            if (n >= 1 && n <= strings.size()) {
                out += strings[n - 1];
                // The loop's ++i then steps past the last digit. Inserted text is not scanned
                // again, so a "%1" inside a string stays as it is.
                i = j - 1;
                continue;
            }
        }
        out += t[i];
    }
    return out;
}

// Installed as the message formatter by create() and open(). Category 3 with event 0x000003EB and
// the string "Up" gives "[Client IPC Events] Up."; category 0 gives no prefix in brackets.
std::string formatEvent(uint16_t category, uint32_t eventId, const std::vector<std::string>& strings) {
    QStringList list;
    for (const std::string& s : strings) list << QString::fromLocal8Bit(s.data(), static_cast<int>(s.size()));
    const QString cat = EventLog::categoryText(category);
    QString text = EventLog::messageText(eventId, list);
    // Null, unlike empty, means that the id is not in kMessages.
    if (text.isNull()) text = list.join(QLatin1Char(' '));
    return ((cat.isEmpty() ? QString() : "[" + cat + "] ") + text).toLocal8Bit().toStdString();
}

uint16_t platformType(int eventType) {
    switch (eventType) {
    case EventLog::Success: return win32::EVENTLOG_SUCCESS;
    case EventLog::Warning: return win32::EVENTLOG_WARNING_TYPE;
    case EventLog::Error: return win32::EVENTLOG_ERROR_TYPE;
    default: return win32::EVENTLOG_INFORMATION_TYPE;
    }
}

// The longest insertion string the log takes (Windows 6.0 and later).
const size_t kMaxInsertion = 31839;

// Where a longer insertion string is cut: at the limit, or before the character
// the limit would split when the local encoding is UTF-8.
size_t insertionCut(const char* text) {
    // The text must be longer than the limit, so that text[cut] exists. If a two-byte character
    // occupies bytes 31838 and 31839, byte 31839 is a continuation byte, cut steps back to 31838,
    // and the whole character is dropped.
    size_t cut = kMaxInsertion;
    const QTextCodec* local = QTextCodec::codecForLocale();
    if (local && local->mibEnum() == 106)
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

class EventLogImpl : public EventLog {
public:
    // The two ways of getting a handle need different closing calls: DeregisterEventSource after
    // create(), CloseEventLog after open(). The object owns the handle and closes it in its
    // destructor.
    typedef bool (*CloseFn)(win32::HANDLE_EVENTLOG);
    EventLogImpl(CloseFn close, win32::HANDLE_EVENTLOG handle) : _close(close), _handle(handle) {}
    ~EventLogImpl() override { _close(_handle); }

    bool report(int eventType, uint16_t category, uint32_t eventId, const QStringList& strings) override {
        // copies owns the buffers and frees them on every return; pointers borrows them, in the
        // same order, for the platform call.
        std::vector<std::unique_ptr<char, decltype(&std::free)>> copies;
        std::vector<const char*> pointers;
        for (const QString& s : strings) {
            char* copy = cppstrdup(s);
            if (!copy) copy = cppstrdup(QStringLiteral("null"));
            if (!copy) return false;
            // The cast keeps bytes above 127 from reaching toupper as negative values. An empty
            // string stays empty, since toupper leaves its terminator unchanged.
            copy[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(copy[0])));
            if (std::strlen(copy) > kMaxInsertion) copy[insertionCut(copy)] = '\0';
            copies.emplace_back(copy, &std::free);
            pointers.push_back(copy);
        }
        return win32::ReportEventA(_handle, platformType(eventType), category, eventId, nullptr,
                                   static_cast<uint16_t>(pointers.size()), 0,
                                   pointers.empty() ? nullptr : pointers.data(), nullptr);
    }

    bool clear() override { return win32::ClearEventLogA(_handle, nullptr); }

private:
    CloseFn _close;
    win32::HANDLE_EVENTLOG _handle;
};

QByteArray serverBytes(const QString& server) { return server.toLocal8Bit(); }

}  // namespace

QString EventLog::categoryText(int category) {
    // Categories count from 1: category 26 reads entry 25, while 0 and 27 give a null string.
    if (category < 1 || category > static_cast<int>(sizeof kCategories / sizeof *kCategories)) return QString();
    return QString::fromLatin1(kCategories[category - 1]);
}

QString EventLog::messageText(uint32_t eventId, const QStringList& strings) {
    for (const Message& m : kMessages)
        if (m.id == eventId) return fill(m.text, strings);
    return QString();
}

EventLog::~EventLog() = default;

void EventLog::setSocketPath(const QString& path) { win32::eventlog::setSyslogPath(path.toLocal8Bit().toStdString()); }

QString EventLog::socketPath() { return QString::fromStdString(win32::eventlog::syslogPath()); }

// The caller owns the returned object. The formatter is set before the handle exists, so it is in
// place for the first event.
EventLog* EventLog::create(const QString& sourceName, const QString& serverName) {
    win32::eventlog::setMessageFormatter(formatEvent);
    const QByteArray server = serverBytes(serverName);
    const QByteArray source = sourceName.toLocal8Bit();
    // A null server name selects the local machine. The test is on the QString because constData()
    // of a null QByteArray is an empty string, not a null pointer.
    win32::HANDLE_EVENTLOG h =
        win32::RegisterEventSourceA(serverName.isNull() ? nullptr : server.constData(), source.constData());
    if (!h) throw SystemError(static_cast<int>(win32::GetLastError()));
    return new EventLogImpl(win32::DeregisterEventSource, h);
}

EventLog* EventLog::open(const QString& logName, const QString& serverName) {
    win32::eventlog::setMessageFormatter(formatEvent);
    const QByteArray server = serverBytes(serverName);
    const QByteArray name = logName.toLocal8Bit();
    win32::HANDLE_EVENTLOG h =
        win32::OpenEventLogA(serverName.isNull() ? nullptr : server.constData(), name.constData());
    if (!h) throw SystemError(static_cast<int>(win32::GetLastError()));
    return new EventLogImpl(win32::CloseEventLog, h);
}

EventLog* EventLog::open(EventSource source, const QString& serverName) {
    const char* name = source == Security ? "Security" : source == System ? "System" : "Application";
    return open(QString::fromLatin1(name), serverName);
}

}  // namespace qmx

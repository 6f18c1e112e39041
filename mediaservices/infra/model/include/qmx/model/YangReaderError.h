// The one exception of the data-model readers.
#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

namespace qmx {

class YangReaderError : public std::exception {
public:
    enum Kind {
        Structure,     // an element missing, misnamed or left over
        ValueRefused,  // the element was there; its value was not one the field takes
    };
    explicit YangReaderError(const QString& message, Kind kind = Structure)
        : _message(message.toUtf8()), _kind(kind) {}
    explicit YangReaderError(const char* message) : _message(message) {}
    const char* what() const noexcept override { return _message.constData(); }
    bool valueRefused() const { return _kind == ValueRefused; }

private:
    QByteArray _message;
    Kind _kind = Structure;
};

[[noreturn]] void throwYangReaderInvalidContent(const char* name);
[[noreturn]] void throwYangReaderInvalidEnum(const char* name, const QString& text);

}  // namespace qmx

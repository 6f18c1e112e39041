// The one exception of the data-model readers.
#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

namespace qmx {

class YangReaderError : public std::exception {
public:
    explicit YangReaderError(const QString& message) : _message(message.toUtf8()) {}
    explicit YangReaderError(const char* message) : _message(message) {}
    const char* what() const noexcept override { return _message.constData(); }

private:
    QByteArray _message;
};

[[noreturn]] void throwYangReaderInvalidContent(const char* name);
[[noreturn]] void throwYangReaderInvalidEnum(const char* name, const QString& text);

}  // namespace qmx

// Small helpers of the families' REST reads: matching a common name's shape,
// its handle parameters, links and the binary form of an answer.
#pragma once

#include "qmx/model/Yang.h"
#include "qmx/model/YangStream.h"
#include "qmx/service/CommonName.h"

#include <QByteArray>
#include <QDataStream>
#include <QList>
#include <QString>

#include <initializer_list>

namespace rest {

// The element names of the common name are these, in order.
inline bool shaped(const QList<qmx::CommonNameElement>& cn, std::initializer_list<const char*> names) {
    if (cn.size() != int(names.size())) return false;
    int i = 0;
    for (const char* n : names)
        if (cn.at(i++).getName() != QLatin1String(n)) return false;
    return true;
}

// The element's single parameter as a number; false when it is not one.
inline bool number(const qmx::CommonName& cn, int element, quint64& out) {
    const QStringList& p = cn.at(element).params;
    if (p.size() != 1) return false;
    bool ok = false;
    out = p[0].toULongLong(&ok, 10);
    return ok;
}

inline qmx::YangLink link(const QString& cn) { return qmx::YangLink(cn); }

template <class T>
QByteArray binaryOf(const T& object) {
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    qmx::yang2stream(object, out);
    return bytes;
}

}  // namespace rest

// Input: a REST path, a NUL, then payload bytes. The path goes through the
// binding table; a handler it gives decodes the bytes as its binary form and as
// XML. A path that matches must map back to a URI that matches the same row.
// Every row must agree with its bare pattern on every path.
#include "GrenfaFuzz.h"
#include "qmx/service/RestBinding.h"

#include "FakeRestModel.h"
#include "qmx/Logger.h"

#include <QRegExp>
#include <QScopedPointer>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static qmx::BasicCNameUriBinder<fake::Model>* binder = [] {
        grenfafuzz::silenceLoggers();
        return new qmx::BasicCNameUriBinder<fake::Model>(false);
    }();
    const QByteArray all(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const int nul = all.indexOf('\0');
    const QString path = QString::fromUtf8(nul < 0 ? all : all.left(nul));
    const QByteArray payload = nul < 0 ? QByteArray() : all.mid(nul + 1);
    auto& f = binder->getUriHandlersFactory();
    // Each row answers as its pattern alone does, whatever shortcuts it takes.
    for (auto* row : f.getRows()) {
        QScopedPointer<qmx::UriHandler> r(row->createHandler(path));
        const QRegExp re(row->pattern(), Qt::CaseSensitive, QRegExp::W3CXmlSchema11);
        if (r.isNull() == re.exactMatch(path)) std::abort();
    }
    QScopedPointer<qmx::UriHandler> h(f.create(path));
    if (!h) return 0;
    QString xml;
    h->output(payload, xml);
    QByteArray binary;
    h->input(payload, binary);
    const QString back = f.uriFromCN(h->getCN());
    if (back.isNull()) std::abort();
    QScopedPointer<qmx::UriHandler> again(f.create("/" + back));
    if (!again || !(again->getCN() == h->getCN())) std::abort();
    return 0;
}

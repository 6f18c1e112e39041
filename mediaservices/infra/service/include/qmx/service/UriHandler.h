// REST paths to common names and data-model payloads, and back.
//
// Handler templates work over any data-model class T with the static QStrings
// `name` and `namespaceUri`; its codecs are found by argument-dependent lookup
// or in namespace qmx: xml2yang(ns, name, xml, T&) -> bool,
// yang2xml(ns, name, const T&) -> QByteArray, stream2yang(QDataStream&, T&) -> bool,
// yang2stream(const T&, QDataStream&).
#pragma once

#include "qmx/model/YangReaderError.h"
#include "qmx/service/CommonName.h"

#include <QByteArray>
#include <QDataStream>
#include <QList>
#include <QRegExp>
#include <QString>

#include <stdexcept>

namespace qmx {

// Paths longer than this match no row: real ones are far shorter, and it keeps
// the matcher's time bounded on hostile input.
constexpr int kMaxRestPathLength = 1024;

// A plain function pointer: a hook cannot carry state of its own.
typedef QString (*UriHook)(const QString&);
UriHook registerUri2Cn(UriHook hook);
UriHook registerCn2Uri(UriHook hook);
UriHook uri2CnHook();
UriHook cn2UriHook();

void logXml2YangError(const CommonName& cn);
void logYang2XmlError(const CommonName& cn);
bool checkInputStreamStatus(QDataStream& stream, const CommonName& cn);
QString quoteXmlString(QString text);


// Converts the payload of one addressed resource between XML and the binary stream form. A handler
// is made for one matched path and keeps that path's common name, which also labels its error
// lines. Both conversions return 0 on success; the shared templates return negative codes on
// failure.
class UriHandler {
public:
    virtual ~UriHandler();
    virtual int input(const QByteArray& xml, QByteArray& binary) = 0;
    virtual int output(const QByteArray& binary, QString& xml) = 0;

    const CommonName& getCN() const { return _cn; }
    const QString& getNs() const { return _ns; }
    bool hasInput() const { return _hasInput; }
    bool hasOutput() const { return _hasOutput; }

protected:
    UriHandler(const CommonName& cn, const QString& ns, bool hasInput, bool hasOutput)
        : _cn(cn), _ns(ns), _hasInput(hasInput), _hasOutput(hasOutput) {}
    UriHandler(const UriHandler&) = default;

    static int refuseInput();
    static int refuseOutput();

    template <class T>
    int decodeInput(const QString& element, const QByteArray& xml, QByteArray& binary) const {
        // Parses into a fresh object first, so that on failure `binary` still holds what the
        // caller passed in.
        T object;
        if (!xml2yang(getNs(), element, xml, object)) {
            logXml2YangError(getCN());
            return -3;
        }
        // The stream writes from the front of the array; without clearing, a longer old content
        // would leave its tail behind the new data.
        binary.clear();
        QDataStream out(&binary, QIODevice::WriteOnly);
        yang2stream(object, out);
        return 0;
    }

    template <class T>
    int encodeOutput(const QString& element, const QByteArray& binary, QString& xml) const {
        T object;
        QDataStream in(binary);
        stream2yang(in, object);
        // The stream's state after reading decides whether the payload was usable. On -3 `xml` is
        // left untouched.
        if (!checkInputStreamStatus(in, getCN())) return -3;
        // With no element name there is no document to write: the payload has been checked, the
        // call succeeds and `xml` keeps its old content.
        if (element.isEmpty()) return 0;
        // An empty document is the writer's failure (a link it cannot write, text XML
        // cannot carry): the caller gets an error, never an empty success.
        const QByteArray document = yang2xml(getNs(), element, object);
        if (document.isEmpty()) {
            logYang2XmlError(getCN());
            // Differs from the -3 above: the payload could be read, but could not be written as
            // XML.
            return -1;
        }
        xml = QString::fromUtf8(document);
        return 0;
    }

private:
    CommonName _cn;
    QString _ns;
    bool _hasInput;
    bool _hasOutput;
};

// Fixes the output side to a refusal, so a concrete handler has only input() left to supply. The
// flags passed to the base must agree with that, since callers can ask hasOutput() beforehand.
class UriHandlerIn : public UriHandler {
public:
    int output(const QByteArray&, QString&) override { return refuseOutput(); }

protected:
    UriHandlerIn(const CommonName& cn, const QString& ns) : UriHandler(cn, ns, true, false) {}
};

class UriHandlerOut : public UriHandler {
public:
    int input(const QByteArray&, QByteArray&) override { return refuseInput(); }

protected:
    UriHandlerOut(const CommonName& cn, const QString& ns) : UriHandler(cn, ns, false, true) {}
};

// Refuses neither direction, so both conversions stay pure virtual for the derived template.
class UriHandlerInOut : public UriHandler {
protected:
    UriHandlerInOut(const CommonName& cn, const QString& ns) : UriHandler(cn, ns, true, true) {}
};

// The element name is handed in by the row and not read from T, so one class can serve under
// different element names.
template <class T>
class UriHandlerTIn : public UriHandlerIn {
public:
    UriHandlerTIn(const CommonName& cn, const QString& ns, const QString& element)
        : UriHandlerIn(cn, ns), _element(element) {}
    int input(const QByteArray& xml, QByteArray& binary) override { return decodeInput<T>(_element, xml, binary); }

private:
    QString _element;
};

template <class T>
class UriHandlerTOut : public UriHandlerOut {
public:
    UriHandlerTOut(const CommonName& cn, const QString& ns, const QString& element)
        : UriHandlerOut(cn, ns), _element(element) {}
    int output(const QByteArray& binary, QString& xml) override { return encodeOutput<T>(_element, binary, xml); }

private:
    QString _element;
};

// Request and reply have their own class and element name but share the one namespace stored in
// the base.
template <class TIn, class TOut>
class UriHandlerTInOut : public UriHandlerInOut {
public:
    UriHandlerTInOut(const CommonName& cn, const QString& ns, const QString& inElement, const QString& outElement)
        : UriHandlerInOut(cn, ns), _inElement(inElement), _outElement(outElement) {}
    int input(const QByteArray& xml, QByteArray& binary) override { return decodeInput<TIn>(_inElement, xml, binary); }
    int output(const QByteArray& binary, QString& xml) override {
        return encodeOutput<TOut>(_outElement, binary, xml);
    }

private:
    QString _inElement;
    QString _outElement;
};

// Holds the table of rows. Each row pairs a path pattern with a common name template and a URI
// template, and acts as the maker of handlers for the paths it matches. The nested templates
// differ only in the kind of handler they create.
class UriHandlerFactory {
public:
    class Factory {
    public:
        Factory(const QString& ns, const QString& pattern, const QString& cnTemplate, const QString& uriTemplate);
        virtual ~Factory();
        // A new handler when the pattern matches the whole path, else null.
        virtual UriHandler* createHandler(const QString& path) = 0;
        QString uriFromCN(const CommonName& cn) const;
        const QString& pattern() const { return _patternText; }
        const CommonName& cnTemplate() const { return _cnTemplate; }
        const QString& uriTemplate() const { return _uriTemplate; }

    protected:
        // Has to succeed before getCommonName() is called: that method takes no path, so it
        // depends on what the match left in the row.
        bool matchPath(const QString& path);
        CommonName getCommonName() const;
        const QString& ns() const { return _ns; }

    private:
        QString _ns;
        QString _patternText;
        // QRegExp keeps the captures of its latest match inside itself, which is why matching a
        // path changes the row.
        QRegExp _pattern;
        CommonName _cnTemplate;
        QString _uriTemplate;
        // What every matching path must look like, read off the pattern's plain
        // text: lets a row turn most paths down without running the matcher.
        QString _prefix;
        QString _suffix;
        int _maxLength = -1;  // -1: no bound
        bool _literal = false;  // the pattern is plain text, all in _prefix
    };

    template <class T>
    class FactoryTIn : public Factory {
    public:
        FactoryTIn(const QString& ns, const QString& element, const QString& pattern, const QString& cnTemplate,
                   const QString& uriTemplate)
            : Factory(ns, pattern, cnTemplate, uriTemplate), _element(element) {}
        UriHandler* createHandler(const QString& path) override {
            // The conditional guarantees the order: the match runs first, and only then is the
            // common name taken from its captures. The row keeps no pointer to the new handler, so
            // deleting it falls to the receiver.
            return matchPath(path) ? new UriHandlerTIn<T>(getCommonName(), ns(), _element) : nullptr;
        }

    private:
        QString _element;
    };

    template <class T>
    class FactoryTOut : public Factory {
    public:
        FactoryTOut(const QString& ns, const QString& element, const QString& pattern, const QString& cnTemplate,
                    const QString& uriTemplate)
            : Factory(ns, pattern, cnTemplate, uriTemplate), _element(element) {}
        UriHandler* createHandler(const QString& path) override {
            return matchPath(path) ? new UriHandlerTOut<T>(getCommonName(), ns(), _element) : nullptr;
        }

    private:
        QString _element;
    };

    template <class TIn, class TOut>
    class FactoryTInOut : public Factory {
    public:
        FactoryTInOut(const QString& ns, const QString& inElement, const QString& outElement, const QString& pattern,
                      const QString& cnTemplate, const QString& uriTemplate)
            : Factory(ns, pattern, cnTemplate, uriTemplate), _inElement(inElement), _outElement(outElement) {}
        UriHandler* createHandler(const QString& path) override {
            // Passes both element names on, request first and reply second. They are plain
            // strings, so swapping them would still compile.
            return matchPath(path) ? new UriHandlerTInOut<TIn, TOut>(getCommonName(), ns(), _inElement, _outElement)
                                   : nullptr;
        }

    private:
        QString _inElement;
        QString _outElement;
    };

    explicit UriHandlerFactory(bool absoluteUris);
    ~UriHandlerFactory();
    // The list holds owning raw pointers; a copy would give each row two owners.
    UriHandlerFactory(const UriHandlerFactory&) = delete;
    UriHandlerFactory& operator=(const UriHandlerFactory&) = delete;

    UriHandler* create(const QString& path) const;
    QString uriFromCN(const CommonName& cn) const;
    void setRootUri(const QString& root) { rootUri = root; }
    const QString& getRootUri() const { return rootUri; }
    bool hasAbsoluteUris() const { return absoluteUris; }
    // Takes ownership.
    void addRow(Factory* row) { rows.append(row); }
    // The rows still belong to the factory and must not be deleted through this list.
    const QList<Factory*>& getRows() const { return rows; }

    static UriHandlerFactory* current();

private:
    // Kept in the order of the addRow() calls.
    QList<Factory*> rows;
    QString rootUri;
    bool absoluteUris;
};

}  // namespace qmx

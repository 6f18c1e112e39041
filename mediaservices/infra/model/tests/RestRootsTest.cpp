// The generated REST roots: the handler and row instances the generator
// compiles for each bound class, and the copies of handlers and rows.
#include "ModelTestSupport.h"
#include "TestModel.h"

#include "qmx/model/YangStream.h"
#include "qmx/model/YangXml.h"
#include "qmx/service/UriHandler.h"

#include <gtest/gtest.h>

#include <QScopedPointer>

#include <type_traits>

using tmtest::fullSample;

namespace {

using modeltest::encode;

// The last test sits outside the anonymous namespace but still finds this fixture, since such
// names are visible in the enclosing scope. The generated struct of the same name is reached as
// ytest::RestRoots.
class RestRoots : public modeltest::LoggedTest {};

typedef qmx::UriHandlerFactory::FactoryTOut<ytest::RestRoots::Sample> SampleRow;
typedef qmx::UriHandlerFactory::FactoryTInOut<ytest::RestRoots::ResetInput, ytest::RestRoots::ResetOutput> ResetRow;

// Being the same type, the role and the class give the same template instances; the cast to
// UriHandlerTOut<ytest::Sample> in the copy test depends on that.
static_assert(std::is_same<ytest::RestRoots::Sample, ytest::Sample>::value, "role names the class");
static_assert(std::is_same<ytest::RestRoots::ResetOutput, ytest::RpcReset::Output>::value, "role names the class");

// The pattern captures the digits between the brackets and "$1" puts them into the common name:
// "/test-model/sample:[7]" becomes test/sample["7"].
SampleRow sampleRow() {
    return SampleRow(ytest::Sample::namespaceUri, ytest::Sample::name, QStringLiteral("/test-model/sample:\\[(\\d+)\\]"),
                     QStringLiteral("test/sample[\"$1\"]"), QStringLiteral("/test-model/sample:[$3.1]"));
}

TEST_F(RestRoots, OutputRowTurnsTheBinaryFormIntoTheClassDocument) {
    SampleRow row = sampleRow();
    // The caller owns the handler that createHandler returns, and a path that does not match gives
    // null, hence the check before use.
    QScopedPointer<qmx::UriHandler> h(row.createHandler("/test-model/sample:[7]"));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->getCN(), qmx::CommonName::create("test/sample[\"7\"]"));
    EXPECT_FALSE(h->hasInput());
    EXPECT_TRUE(h->hasOutput());

    ytest::Sample sample = fullSample(false);
    sample.setShade(ytest::RED);  // a number outside the table has no name to read back
    QString xml;
    ASSERT_EQ(h->output(encode(sample), xml), 0);
    ytest::Sample back;
    ASSERT_TRUE(qmx::xml2yang(ytest::Sample::namespaceUri, "sample", xml.toUtf8(), back)) << qPrintable(xml);
    EXPECT_TRUE(back == sample);

    QByteArray binary;
    // A handler without input answers -23 even for a well-formed body, which keeps this apart from
    // the -3 for a body that does not fit its class.
    EXPECT_EQ(h->input("<sample/>", binary), -23);
}

TEST_F(RestRoots, InOutRowTakesTheInputDocumentInTheRpcNamespace) {
    ResetRow row(ytest::RpcReset::Input::namespaceUri, "input", "output", "/test-model/rpc/reset", "test/reset",
                 "/test-model/rpc/reset");
    QScopedPointer<qmx::UriHandler> h(row.createHandler("/test-model/rpc/reset"));
    ASSERT_TRUE(h);
    // The RPC has a namespace of its own, the module's with ":reset" added, and both its input and
    // output documents use it.
    EXPECT_EQ(h->getNs(), QStringLiteral("urn:tolq:params:xml:ns:yang:test-model:reset"));

    QByteArray binary;
    ASSERT_EQ(h->input("<input xmlns=\"urn:tolq:params:xml:ns:yang:test-model:reset\"><target>x</target></input>",
                       binary),
              0);
    ytest::RpcReset::Input expected;
    expected.setTarget("x");
    // The handler's binary must equal the encoding of an object filled by hand, so the XML path
    // adds nothing of its own.
    EXPECT_EQ(binary, encode(expected));

    ytest::RpcReset::Output out;
    out.setResult(-4);
    QString xml;
    ASSERT_EQ(h->output(encode(out), xml), 0);
    // Looks for the element inside the text, so whatever the writer puts ahead of the root is left
    // open.
    EXPECT_TRUE(xml.contains(QStringLiteral("<output xmlns=\"urn:tolq:params:xml:ns:yang:test-model:reset\">"
                                            "<result>-4</result></output>")))
        << qPrintable(xml);
}

// A body that does not fit its class: one line and -3, nothing else touched.
TEST_F(RestRoots, BodiesThatDoNotFitAreRefusedWithOneLine) {
    ResetRow row(ytest::RpcReset::Input::namespaceUri, "input", "output", "/r", "test/reset", "/r");
    QScopedPointer<qmx::UriHandler> h(row.createHandler("/r"));
    ASSERT_TRUE(h);
    // The flag picks the direction: XML bodies go to input(), binary ones to output(). The XML
    // bodies fail through the module's namespace on the root, an unknown child, no namespace, a
    // child taken out of the namespace by xmlns="", and text that is not XML. The binary bodies
    // give their lengths because they contain zero bytes, where a plain C string would end.
    struct Case {
        bool input;
        QByteArray body;
    } cases[] = {
        {true, "<input xmlns=\"urn:tolq:params:xml:ns:yang:test-model\"><target>x</target></input>"},
        {true, "<input xmlns=\"urn:tolq:params:xml:ns:yang:test-model:reset\"><other/></input>"},
        // Every RPC body's root is "input": only the namespace tells them apart.
        {true, "<input><target>x</target></input>"},
        {true, "<input xmlns=\"urn:tolq:params:xml:ns:yang:test-model:reset\"><target xmlns=\"\">x</target></input>"},
        {true, "not xml"},
        {false, QByteArray("\x00\x00", 2)},
        {false, QByteArray("\x00\x00\x00\x01\x00", 5)},
    };
    for (const Case& c : cases) {
        // Both results start with a marker, so a handler that clears or partly fills its result
        // before failing is noticed.
        QByteArray binary("kept");
        QString xml("kept");
        const int rc = c.input ? h->input(c.body, binary) : h->output(c.body, xml);
        EXPECT_EQ(rc, -3) << c.body.toHex().constData();
        EXPECT_EQ(binary, QByteArray("kept"));
        EXPECT_EQ(xml, QStringLiteral("kept"));
        // The codec's own line if it has one, then the handler's naming the resource.
        const QStringList lines = logged();
        // Must stop the test here, because last() may not be called on an empty list.
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_LE(lines.size(), 2) << qPrintable(lines.join('\n'));
        EXPECT_TRUE(lines.last().endsWith("test/reset")) << qPrintable(lines.last());
    }
}

TEST_F(RestRoots, CopiesKeepTheirFieldsAndMatchWhatTheirSourceMatches) {
    SampleRow row = sampleRow();
    QScopedPointer<qmx::UriHandler> h(row.createHandler("/test-model/sample:[12]"));
    ASSERT_TRUE(h);
    // The cast holds because an output-only row makes this handler type. The copy is a separate
    // object; the scoped pointer still owns the original.
    const qmx::UriHandlerTOut<ytest::Sample> copy(*static_cast<qmx::UriHandlerTOut<ytest::Sample>*>(h.data()));
    EXPECT_EQ(copy.getCN(), h->getCN());
    EXPECT_EQ(copy.getNs(), h->getNs());
    EXPECT_EQ(copy.hasInput(), h->hasInput());
    EXPECT_EQ(copy.hasOutput(), h->hasOutput());

    SampleRow rowCopy(row);
    EXPECT_EQ(rowCopy.pattern(), row.pattern());
    EXPECT_EQ(QString(rowCopy.cnTemplate()), QString(row.cnTemplate()));
    EXPECT_EQ(rowCopy.uriTemplate(), row.uriTemplate());
    // Only agreement between the row and its copy is asked for, so two nulls are a pass. The paths
    // cover empty brackets, trailing text, the largest unsigned 64-bit number, a missing leading
    // slash and an empty path.
    for (const char* path : {"/test-model/sample:[1]", "/test-model/sample:[]", "/test-model/sample:[1]/x",
                             "/test-model/sample:[18446744073709551615]", "test-model/sample:[1]", ""}) {
        QScopedPointer<qmx::UriHandler> a(row.createHandler(path)), b(rowCopy.createHandler(path));
        // Comparing the two first means that b can be used whenever a is set.
        ASSERT_EQ(bool(a), bool(b)) << path;
        if (a) {
            EXPECT_EQ(a->getCN(), b->getCN()) << path;
            EXPECT_EQ(a->getNs(), b->getNs()) << path;
        }
    }
}

}  // namespace

// A document the writer cannot make whole is the handler's failure, never an
// empty answer: a link the hook refuses, text XML cannot carry.
TEST_F(RestRoots, AnswerThatCannotBeWrittenIsAnError) {
    // A static member gives the plain function pointer that registerCn2Uri takes. The text it
    // throws is expected as the first logged line.
    struct Hooks {
        static QString refuse(const QString& cn) {
            throw qmx::YangReaderError(QStringLiteral("Invalid common name while serializing to XML: ") + cn);
        }
    };
    SampleRow row = sampleRow();
    QScopedPointer<qmx::UriHandler> h(row.createHandler("/test-model/sample:[7]"));
    ASSERT_TRUE(h);
    ytest::Sample sample = fullSample(false);
    sample.setShade(ytest::RED);
    ytest::Sample lone = sample;
    // U+D800 is the first half of a surrogate pair; followed by "x" instead of a second half, it
    // is no character XML allows.
    lone.setText(QString(QChar(0xD800)) + "x");
    struct Case {
        const char* what;
        ytest::Sample object;
        bool refuseLinks;
        QString log;
    } cases[] = {
        {"refused link", sample, true, "Invalid common name while serializing to XML: x/y"},
        {"lone surrogate", lone, false, "Cannot write the text of text as XML: character U+D800 at 0 is not allowed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Registering returns the previous hook, which is put back right after the call so that
        // later tests do not write their links through this one. The check in between is an
        // EXPECT, as a failed ASSERT would leave before the hook is restored.
        const qmx::UriHook old = qmx::registerCn2Uri(c.refuseLinks ? &Hooks::refuse : nullptr);
        QString xml("kept");
        // A failure to write gives -1, not the -3 used for a body that cannot be read.
        EXPECT_EQ(h->output(encode(c.object), xml), -1);
        qmx::registerCn2Uri(old);
        EXPECT_EQ(xml, QStringLiteral("kept"));
        // The cause comes first, then the handler's line naming the resource. The name is logged
        // as test/sample[7], without the quotes the template puts around the key.
        EXPECT_EQ(logged().join('\n').toStdString(),
                  (c.log + "\nCannot write the XML of the output parameter for test/sample[7]").toStdString());
    }
}

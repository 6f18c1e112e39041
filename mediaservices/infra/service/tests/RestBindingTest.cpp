// The REST binding over small stand-in data-model classes.
#include "qmx/service/RestBinding.h"

#include "FakeRestModel.h"

#include "LogCapture.h"

#include <QProcess>
#include <QRegularExpression>
#include <QScopedPointer>
#include <QTemporaryDir>
#include <QStandardPaths>

#include <gtest/gtest.h>


namespace {

using qmx::CommonName;
using qmx::UriHandler;
typedef qmx::BasicCNameUriBinder<fake::Model> Binder;

class RestBindingTest : public ::testing::Test {
protected:
    // Several tests compare the complete list of messages, so anything captured by an earlier test
    // has to go first.
    void SetUp() override { qmxtest::resetLogging(); }
    QStringList logged() {
        QStringList out;
        for (const auto& c : qmxtest::CaptureBackend::take()) out << c.message;
        return out;
    }
};

// Which row (1-based) a path reaches, 0 for none.
int rowOf(Binder& b, const QString& path) {
    // Asks the rows one by one instead of calling create(), because the handler alone would not
    // tell which row made it. The first match wins, and the scoped pointer frees each handler.
    const auto& rows = b.getUriHandlersFactory().getRows();
    for (int i = 0; i < rows.size(); ++i) {
        QScopedPointer<UriHandler> h(rows[i]->createHandler(path));
        if (h) return i + 1;
    }
    return 0;
}

TEST_F(RestBindingTest, ThirtyThreeRowsInOrder) {
    Binder b;
    const auto& rows = b.getUriHandlersFactory().getRows();
    // Fatal on purpose: the loops below index rows, cns and paths up to 33 without another check.
    // A new row needs an entry at the same position in both arrays.
    ASSERT_EQ(rows.size(), 33);
    const char* cns[] = {"modules/modules",
                         "session-service/sessions",
                         "session-service/sessions/session-element[\"$1\"]",
                         "session-service/sessions/session-element[\"$1\"]/session-attributes",
                         "session-service/sessions/session-element[\"$1\"]/flows",
                         "pathmark",
                         "pathmark/session[\"$1\"]",
                         "pathmark/session[\"$1\"]/pz-config",
                         "pathmark/session[\"$1\"]/pz-report[\"$2\"]",
                         "pathmark/session[\"$1\"]/pz-status",
                         "pathmark/session/create",
                         "pathmark/session/delete",
                         "session/flows",
                         "session/flows/flow-element[\"$1\",\"$2\",\"$3\",\"$4\",\"$5\"]",
                         "session/flows/flow-element[\"$1\",\"$2\",\"$3\",\"$4\",\"$5\"]/flow-attributes",
                         "session/flows/flow-element[\"$1\"]",
                         "session/flows/flow-element[\"$1\"]/flow-attributes",
                         "monitor-service/monitors",
                         "monitor-service/monitors/mon-element[\"$1\"]",
                         "monitor-service/monitors/mon-element[\"$1\"]/monitor-descriptor",
                         "monitor-service/monitors/mon-element[\"$1\"]/reports",
                         "monitor-service/monitors/mon-element[\"$1\"]/reports/report-element[\"$2\"]",
                         "monitor-service/monitors/create",
                         "monitor-service/monitors/delete",
                         "threshold-service/threshold-conditions",
                         "threshold-service/threshold-conditions/threshold-condition[\"$1\"]",
                         "threshold-service/threshold-condition/create",
                         "threshold-service/threshold-condition/delete",
                         "notifications/subscribe",
                         "notifications/unsubscribe",
                         "notifications/streams",
                         "notifications/subscriptions",
                         "clients/clients"};
    // Going through CommonName brings the expected text into the same written form as the row's
    // template before the two are compared.
    for (int i = 0; i < 33; ++i) EXPECT_EQ(QString(rows[i]->cnTemplate()), CommonName(cns[i])) << i + 1;
    // One ordinary path per row reaches that row.
    const char* paths[] = {"/",
                           "/skarn-sessions/sessions",
                           "/skarn-sessions/sessions/session-element:[7]",
                           "/skarn-sessions/sessions/session-element:[7]/session-attributes",
                           "/skarn-sessions/sessions/session-element:[7]/flows",
                           "/pathmark-endpoint/pathmark",
                           "/pathmark-endpoint/pathmark/session:[2]",
                           "/pathmark-endpoint/pathmark/session:[2]/pz-config",
                           "/pathmark-endpoint/pathmark/session:[2]/pz-report:[4]",
                           "/pathmark-endpoint/pathmark/session:[2]/pz-status",
                           "/pathmark-endpoint/rpc/create-pathmark-session",
                           "/pathmark-endpoint/rpc/delete-pathmark-session",
                           "/skarn-flows/flows",
                           "/skarn-flows/flows/flow-element:[10.0.0.1]:[5004]:[10.0.0.2]:[5006]:[UDP]",
                           "/skarn-flows/flows/flow-element:[10.0.0.1]:[5004]:[10.0.0.2]:[5006]:[UDP]/flow-attributes",
                           "/skarn-flows/flows/flow-element:[4]",
                           "/skarn-flows/flows/flow-element:[4]/flow-attributes",
                           "/skarn-performance-monitoring/monitors",
                           "/skarn-performance-monitoring/monitors/mon-element:[3]",
                           "/skarn-performance-monitoring/monitors/mon-element:[3]/monitor-descriptor",
                           "/skarn-performance-monitoring/monitors/mon-element:[3]/reports",
                           "/skarn-performance-monitoring/monitors/mon-element:[3]/reports/report-element:[9]",
                           "/skarn-performance-monitoring/rpc/create-monitor",
                           "/skarn-performance-monitoring/rpc/delete-monitor",
                           "/skarn-thresholds/threshold-conditions",
                           "/skarn-thresholds/threshold-conditions/threshold-condition:[1]",
                           "/skarn-thresholds/rpc/create-threshold",
                           "/skarn-thresholds/rpc/delete-threshold",
                           "/skarn-notifications/rpc/subscribe",
                           "/skarn-notifications/rpc/unsubscribe",
                           "/skarn-notifications/streams",
                           "/skarn-notifications/subscriptions",
                           "/qmx-clients/clients"};
    for (int i = 0; i < 33; ++i) {
        SCOPED_TRACE(paths[i]);
        // Since rowOf() stops at the first match, this also proves that no earlier row takes the
        // path. A flow-element with one key, for instance, must pass the five-key rows 14 and 15
        // and land on row 16.
        EXPECT_EQ(rowOf(b, paths[i]), i + 1);
        // and the row's common name maps back to the path
        QScopedPointer<UriHandler> h(b.getUriHandlersFactory().create(paths[i]));
        ASSERT_TRUE(h);
        // A binder built with false writes relative URIs: no root, no leading slash and no
        // percent-encoding. That makes the result comparable with the plain path once a slash is
        // put in front.
        Binder relative(false);
        // The first row's relative URI is empty, so the added slash alone gives "/".
        EXPECT_EQ("/" + relative.getUriHandlersFactory().uriFromCN(h->getCN()), i == 0 ? "/" : QString(paths[i]));
    }
}

TEST_F(RestBindingTest, WorkedExamples) {
    Binder b;
    auto& f = b.getUriHandlersFactory();
    f.setRootUri("https://host:8443/rest");
    QScopedPointer<UriHandler> h(f.create("/skarn-sessions/sessions/session-element:[7]/flows"));
    ASSERT_TRUE(h);
    // A numeric key is written bare in the common name, while flow addresses stay quoted (see
    // FlowPaths).
    EXPECT_EQ(QString(h->getCN()), "session-service/sessions/session-element[7]/flows");
    EXPECT_EQ(h->getNs(), "urn:norvel:params:xml:ns:yang:skarn-sessions");
    // In absolute form each key part is percent-encoded, ":[7]" becoming "%3A%5B7%5D", while the
    // slashes between elements stay as they are.
    EXPECT_EQ(f.uriFromCN(h->getCN()), "https://host:8443/rest/skarn-sessions/sessions/session-element%3A%5B7%5D/flows");
    EXPECT_EQ(f.uriFromCN(CommonName("monitor-service/monitors/mon-element[3]/reports/report-element[9]")),
              "https://host:8443/rest/skarn-performance-monitoring/monitors/mon-element%3A%5B3%5D/reports/"
              "report-element%3A%5B9%5D");
    // The empty path has to find a handler just as "/" does.
    QScopedPointer<UriHandler> root(f.create(""));
    ASSERT_TRUE(root);
    // The modules link is the bare root URI, with no slash added at the end.
    EXPECT_EQ(f.uriFromCN(CommonName("modules/modules")), "https://host:8443/rest");
    Binder rel(false);
    EXPECT_EQ(rel.getUriHandlersFactory().uriFromCN(CommonName("session-service/sessions/session-element[7]/flows")),
              "skarn-sessions/sessions/session-element:[7]/flows");
    const QString modules = rel.getUriHandlersFactory().uriFromCN(CommonName("modules/modules"));
    EXPECT_TRUE(modules.isEmpty());
    // Null and empty mean different things: null says that no row knows the name, empty is a valid
    // relative link to the root. Callers therefore have to test with isNull().
    EXPECT_FALSE(modules.isNull());

    QScopedPointer<UriHandler> sub(rel.getUriHandlersFactory().create("/skarn-notifications/rpc/subscribe"));
    ASSERT_TRUE(sub);
    EXPECT_EQ(QString(sub->getCN()), "notifications/subscribe");
    EXPECT_TRUE(sub->hasInput());
    EXPECT_FALSE(sub->hasOutput());
    QString xml = "untouched";
    // This row takes input only, so output() refuses with -1 before touching the string.
    EXPECT_EQ(sub->output(QByteArray(4, '\0'), xml), -1);
    EXPECT_EQ(xml, "untouched");
    QByteArray binary;
    EXPECT_EQ(sub->input("<input xmlns=\"urn:norvel:params:xml:ns:yang:skarn-notifications\">12</input>", binary), 0);
    // The number 12 becomes four bytes, most significant first.
    EXPECT_EQ(binary, QByteArray::fromHex("0000000c"));
    // The payload's root element is checked, not just its content: the same number inside "output"
    // is rejected with -3.
    EXPECT_EQ(sub->input("<output xmlns=\"urn:norvel:params:xml:ns:yang:skarn-notifications\">12</output>", binary), -3);
    // The successful input() in between adds no message, so exactly the two failures are listed,
    // in call order.
    EXPECT_EQ(logged(), (QStringList{"Trying to serialize an URI that was defined with incoming payload only",
                                     "Cannot fill the object from the XML. For: notifications/subscribe"}));
}

TEST_F(RestBindingTest, HandlerPayloads) {
    Binder b(false);
    auto& f = b.getUriHandlersFactory();
    QScopedPointer<UriHandler> out(f.create("/qmx-clients/clients"));
    QString xml;
    // The reverse of input(): four big-endian bytes come out as the decimal text 5 inside the
    // row's element and namespace.
    EXPECT_EQ(out->output(QByteArray::fromHex("00000005"), xml), 0);
    EXPECT_EQ(xml, "<clients xmlns=\"urn:norvel:params:xml:ns:yang:qmx-clients\">5</clients>");
    QString keep = "keep";
    // Five bytes hold a complete number plus one left over, which counts as an error. The two
    // bytes in the next call are too few for a number. Both return -3, and only the log messages
    // tell them apart.
    EXPECT_EQ(out->output(QByteArray::fromHex("0000000500"), keep), -3);
    EXPECT_EQ(out->output(QByteArray::fromHex("0000"), keep), -3);
    QByteArray bin = "keep";
    // The opposite refusal to the -1 above: an output-only row answers input() with -23.
    EXPECT_EQ(out->input("<clients/>", bin), -23);
    // After every failed call the caller's string or byte array still holds what it held before.
    EXPECT_EQ(keep, "keep");
    EXPECT_EQ(bin, "keep");
    EXPECT_EQ(logged(),
              (QStringList{"Didn't read everything (invalid type?) for the output parameter of clients/clients",
                           "Cannot decode the output parameter for clients/clients",
                           "Trying to deserialize an URI that was defined with outgoing payload only"}));
    QScopedPointer<UriHandler> rpc(f.create("/skarn-thresholds/rpc/create-threshold"));
    ASSERT_TRUE(rpc->hasInput() && rpc->hasOutput());
    // The bytes that input() produces are fed straight into output(), so the value makes a full
    // round trip, sign included, while the element name changes from "input" to "output".
    EXPECT_EQ(rpc->input("<input xmlns=\"urn:norvel:params:xml:ns:yang:skarn-thresholds\">-2</input>", bin), 0);
    EXPECT_EQ(rpc->output(bin, xml), 0);
    EXPECT_EQ(xml, "<output xmlns=\"urn:norvel:params:xml:ns:yang:skarn-thresholds\">-2</output>");
}

TEST_F(RestBindingTest, PathsThatMatchNoRow) {
    Binder b;
    auto& f = b.getUriHandlersFactory();
    // create() wants a decoded path that starts at the slash. Percent-encoded and full URIs are
    // turned down here, although uri2CnHook() reads such links back (see WrittenLinksReadBack).
    // The other entries cover a key that is not a number, trailing and doubled slashes, a numeric
    // protocol and wrong letter case.
    const char* paths[] = {
        "/skarn-sessions/sessions/session-element:[x]",
        "/skarn-sessions/sessions/",
        "/skarn-sessions/sessions/session-element:[7]/",
        "/skarn-sessions/sessions/session-element%3A%5B7%5D",
        "https://host/rest/skarn-sessions/sessions",
        "/skarn-flows/flows/flow-element:[10.0.0.1]:[5004]:[10.0.0.2]:[5006]:[17]",
        "//",
        "/SKARN-SESSIONS/sessions",
    };
    for (const char* p : paths) {
        QScopedPointer<UriHandler> h(f.create(p));
        EXPECT_FALSE(h) << p;
    }
    QScopedPointer<UriHandler> tooLong(f.create("/" + QString(1100, 'a')));
    EXPECT_FALSE(tooLong);
    // Nine lookups have failed by now, yet there is a single message: an ordinary path that
    // matches nothing is not logged.
    EXPECT_EQ(logged().size(), 1);
    EXPECT_TRUE(f.uriFromCN(CommonName("nothing/here")).isNull());
}

TEST_F(RestBindingTest, FlowPaths) {
    Binder b(false);
    auto& f = b.getUriHandlersFactory();
    struct Case {
        const char* path;
        const char* cn;
    };
    // Ports turn into bare numbers, whereas addresses and the protocol are quoted text. Zone
    // suffixes such as %eth0 and the letter case of the protocol have to survive, because the path
    // is rebuilt from the name below.
    const Case cases[] = {
        {"/skarn-flows/flows/flow-element:[10.0.0.1]:[5004]:[10.0.0.2]:[5006]:[UDP]",
         "session/flows/flow-element[\"10.0.0.1\",5004,\"10.0.0.2\",5006,\"UDP\"]"},
        {"/skarn-flows/flows/flow-element:[fe80::1%eth0]:[5004]:[::]:[0]:[tcp]",
         "session/flows/flow-element[\"fe80::1%eth0\",5004,\"::\",0,\"tcp\"]"},
        {"/skarn-flows/flows/flow-element:[2001:db8::10]:[1]:[10.1.2.3%7]:[2]:[Sctp]/flow-attributes",
         "session/flows/flow-element[\"2001:db8::10\",1,\"10.1.2.3%7\",2,\"Sctp\"]/flow-attributes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        QScopedPointer<UriHandler> h(f.create(c.path));
        ASSERT_TRUE(h);
        EXPECT_EQ(QString(h->getCN()), c.cn);
        // Going back from the name must give the identical path, so nothing may be normalised on
        // the way in: "Sctp" stays "Sctp" and "::" is not expanded.
        EXPECT_EQ("/" + f.uriFromCN(h->getCN()), c.path);
    }
    // The number of keys decides the row: one key yields the short form and not the five-part one.
    EXPECT_EQ(f.uriFromCN(CommonName("session/flows/flow-element[4]")), "skarn-flows/flows/flow-element:[4]");
    // A parameter holding a placeholder text is put in once, not filled again.
    EXPECT_EQ(f.uriFromCN(CommonName("session/flows/flow-element[\"$3.1\"]")),
              "skarn-flows/flows/flow-element:[$3.1]");
}

// Hostile flow paths under the length cap match nothing.
TEST_F(RestBindingTest, AdversarialFlowPathsAreBounded) {
    Binder b;
    auto& f = b.getUriHandlersFactory();
    // These 33 characters start each input. The first one adds 990 colons and a bracket, 1024
    // characters in all. The long runs of colons, dots and short groups give an address pattern
    // many ways to split the text before it can fail.
    const QString head = "/skarn-flows/flows/flow-element:[";
    const QString inputs[] = {
        head + QString(990, ':') + "]",
        head + QString(495, 'a') + QString(495, ':'),
        head + QString(300, '.') + ":" + QString(300, '.') + "]:[1]:[" + QString(300, ':'),
        head + QString("1:").repeated(330),
        head + QString("a::b.").repeated(198),
    };
    // Their cost is measured in bench/grenfa_rest.
    for (const QString& p : inputs) {
        // Cut to the length limit so that the pattern has to refuse the path, not the length
        // check.
        QScopedPointer<UriHandler> h(f.create(p.left(qmx::kMaxRestPathLength)));
        // Only the first 60 characters are printed, which keeps a failure readable.
        EXPECT_FALSE(h) << p.left(60).toStdString();
    }
}

TEST_F(RestBindingTest, FactoryHooksAndHelpers) {
    // Holds only while no binder is alive, since the hooks are global and set by its constructor.
    EXPECT_EQ(qmx::uri2CnHook(), nullptr);
    {
        Binder b;
        // Building the binder installs both hooks, so code without access to it can translate
        // names and links.
        ASSERT_NE(qmx::uri2CnHook(), nullptr);
        ASSERT_NE(qmx::cn2UriHook(), nullptr);
        b.getUriHandlersFactory().setRootUri("R");
        EXPECT_EQ(qmx::uri2CnHook()("/skarn-sessions/sessions/session-element:[5]"),
                  "session-service/sessions/session-element[5]");
        EXPECT_TRUE(qmx::uri2CnHook()("/none").isNull());
        // The hook uses the root URI set on the binder's factory after the hook was installed.
        EXPECT_EQ(qmx::cn2UriHook()("pathmark/session[2]/pz-report[3]"),
                  "R/pathmark-endpoint/pathmark/session%3A%5B2%5D/pz-report%3A%5B3%5D");
        // A malformed name throws, unlike a well-formed link or name that no row knows, which
        // gives null.
        EXPECT_THROW(qmx::cn2UriHook()("bad name"), qmx::YangReaderError);
        // Replaces the binder's hook while the binder is still alive. Its destructor must clear
        // the slot all the same, as the checks after the block expect.
        qmx::registerCn2Uri([](const QString&) { return QString(); });
    }
    EXPECT_EQ(qmx::uri2CnHook(), nullptr);
    EXPECT_EQ(qmx::cn2UriHook(), nullptr);
    // Every ampersand is escaped, even one that already starts an entity, so quoting twice changes
    // the text again. The single quote is left alone.
    EXPECT_EQ(qmx::quoteXmlString("a&amp;<b>\"'"), "a&amp;amp;&lt;b&gt;&quot;'");
}

// Every link the writer's hook makes reads back, in each URI form, to the name it was made of.
TEST_F(RestBindingTest, WrittenLinksReadBack) {
    // The ports in the flow name are quoted here but read back as bare numbers, which is why the
    // comparison below passes the expected name through CommonName first.
    const char* const names[] = {
        "modules/modules",
        "session-service/sessions/session-element[7]/flows",
        "session/flows/flow-element[\"10.0.0.1\",\"5004\",\"fe80::1%eth0\",\"5006\",\"UDP\"]/flow-attributes",
        "monitor-service/monitors/mon-element[3]/reports/report-element[9]",
        "pathmark/session[2]/pz-report[3]",
    };
    const struct {
        bool absolute;
        const char* root;  // null: never set
    } forms[] = {{false, nullptr}, {true, nullptr}, {true, "http://127.0.0.1:8443/rest"}, {true, ""}};
    for (const auto& form : forms) {
        // Each form gets its own binder, destroyed at the end of the pass, so the global hooks
        // always belong to the form under test.
        Binder b(form.absolute);
        if (form.root) b.getUriHandlersFactory().setRootUri(form.root);
        for (const char* name : names) {
            const QString uri = qmx::cn2UriHook()(name);
            // Tests for null, not for empty: the modules link is legitimately empty in relative
            // form.
            EXPECT_FALSE(uri.isNull()) << name;
            EXPECT_EQ(qmx::uri2CnHook()(uri), QString(CommonName(name))) << uri.toStdString();
        }
        // Links to nothing the table knows still give no name.
        for (const char* stray : {"/none", "none", "skarn-sessions/sessions/session-element:[x]"})
            EXPECT_TRUE(qmx::uri2CnHook()(stray).isNull()) << stray;
    }
    // Neither the links that read back nor the strays may log anything.
    EXPECT_TRUE(logged().isEmpty());
}

TEST_F(RestBindingTest, ReverseUriErrors) {
    qmx::UriHandlerFactory f(false);
    // All three rows share the name a/b/c and are tried in order. $4 fails because the name has
    // three elements, and $2.1 because element b has no parameters. Each failure is logged and the
    // next row gets its turn, until /$3/$1 yields "c/a", without the leading slash since the
    // factory is relative.
    f.addRow(new qmx::UriHandlerFactory::FactoryTOut<fake::Node<1>>("ns", "a", "/x", "a/b/c", "/$4"));
    f.addRow(new qmx::UriHandlerFactory::FactoryTOut<fake::Node<1>>("ns", "a", "/y", "a/b/c", "/$3.0/$2.1"));
    f.addRow(new qmx::UriHandlerFactory::FactoryTOut<fake::Node<1>>("ns", "a", "/z", "a/b/c", "/$3/$1"));
    EXPECT_EQ(f.uriFromCN(CommonName("a/b/c")), "c/a");
    EXPECT_EQ(logged(), (QStringList{"Invalid element position $4 in reverse URI=/$4 for common name: a/b/c",
                                     "Invalid parameter position $2.1 in reverse URI=/$3.0/$2.1 for common name: a/b/c"}));
    {
        // An absolute binder whose root was never set still returns empty, not null, for the
        // modules name.
        Binder noRoot;
        const QString root = noRoot.getUriHandlersFactory().uriFromCN(CommonName("modules/modules"));
        EXPECT_TRUE(root.isEmpty());
        EXPECT_FALSE(root.isNull());
    }
    qmx::UriHandlerFactory empty(true);
    // With no rows even "/" finds nothing, so the root path has no special treatment outside the
    // table.
    EXPECT_EQ(empty.create("/"), nullptr);
    EXPECT_TRUE(empty.uriFromCN(CommonName("a")).isNull());
}

// The address patterns as xs:pattern facets: xmllint accepts and rejects as we do.
TEST_F(RestBindingTest, PatternsAgreeWithXmlSchema) {
    // The external tool is optional. Where it is absent, this test reports a skip and the patterns
    // go unchecked.
    if (QStandardPaths::findExecutable("xmllint").isEmpty()) GTEST_SKIP() << "xmllint missing";
    QTemporaryDir dir;
    const QString xsd = dir.filePath("p.xsd");
    auto facet = [](const QString& name, const QString& pattern) {
        // XML Schema has no "(?:": its groups capture nothing anyway.
        QString p = pattern;
        p.replace("(?:", "(");
        // The ampersand has to go first. Otherwise the "&lt;" made for "<" would itself be escaped
        // to "&amp;lt;" and the schema would hold a different pattern.
        p.replace("&", "&amp;").replace("\"", "&quot;").replace("<", "&lt;");
        return QString("<xs:simpleType name=\"%1\"><xs:restriction base=\"xs:string\"><xs:pattern value=\"%2\"/>"
                       "</xs:restriction></xs:simpleType>")
            .arg(name, p);
    };
    QFile s(xsd);
    ASSERT_TRUE(s.open(QIODevice::WriteOnly));
    // Declares one global element per pattern, so the root element of a test document selects the
    // pattern it is validated against.
    s.write(("<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">" +
             facet("v4", qmx::rest::kIpv4Pattern) + facet("v6a", qmx::rest::kIpv6Pattern1) +
             facet("v6b", qmx::rest::kIpv6Pattern2) + facet("flow", qmx::rest::flowTuplePattern()) +
             "<xs:element name=\"v4\" type=\"v4\"/><xs:element name=\"v6a\" type=\"v6a\"/>"
             "<xs:element name=\"v6b\" type=\"v6b\"/><xs:element name=\"flow\" type=\"flow\"/></xs:schema>")
                .toUtf8());
    // Flushes the schema to disk before another process reads it.
    s.close();
    const QString values[] = {"10.0.0.1", "255.255.255.255", "256.1.1.1", "1.2.3", "10.0.0.1%eth0", "::",
                              "fe80::1%eth0", "2001:db8::1", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:1.2.3.4", "x", ":::",
                              "a:b", "g::1", "::ffff:10.0.0.1", "01.2.3.4", "1.2.3.4%"};
    const char* types[] = {"v4", "v6a", "v6b"};
    const char* regexes[] = {qmx::rest::kIpv4Pattern, qmx::rest::kIpv6Pattern1, qmx::rest::kIpv6Pattern2};
    // Runs on through both loops, so each document gets its own file: 17 values times 3 types use
    // d0 to d50, and the flows continue at d51.
    int n = 0;
    for (int t = 0; t < 3; ++t) {
        // A schema pattern always covers the whole value, hence exactMatch() below and not a
        // search.
        const QRegExp re(regexes[t], Qt::CaseSensitive, QRegExp::W3CXmlSchema11);
        for (const QString& v : values) {
            const QString file = dir.filePath(QString("d%1.xml").arg(n++));
            QFile d(file);
            d.open(QIODevice::WriteOnly);
            // The value goes in unescaped, which is fine as long as no test value contains "<" or
            // "&".
            d.write(QString("<%1>%2</%1>").arg(types[t], v).toUtf8());
            d.close();
            QProcess p;
            p.start("xmllint", {"--noout", "--schema", xsd, file});
            ASSERT_TRUE(p.waitForFinished(10000));
            // Exit code 0 means the document is valid. The tool's error text is printed only when
            // the verdicts differ.
            EXPECT_EQ(p.exitCode() == 0, re.exactMatch(v))
                << types[t] << " " << v.toStdString() << " " << p.readAllStandardError().toStdString();
        }
    }
    const QString flows[] = {
        "/skarn-flows/flows/flow-element:[10.0.0.1]:[5004]:[10.0.0.2]:[5006]:[UDP]",
        "/skarn-flows/flows/flow-element:[fe80::1%eth0]:[5004]:[::]:[0]:[tcp]",
        "/skarn-flows/flows/flow-element:[10.0.0.1]:[5004]:[10.0.0.2]:[5006]:[17]",
        "/skarn-flows/flows/flow-element:[10.0.0.1]:[x]:[10.0.0.2]:[5006]:[UDP]",
        "/skarn-flows/flows/flow-element:[]:[1]:[::]:[2]:[UDP]",
    };
    // This pattern spans the whole path from the leading slash, so entire paths are compared, not
    // single addresses.
    const QRegExp flow(qmx::rest::flowTuplePattern(), Qt::CaseSensitive, QRegExp::W3CXmlSchema11);
    for (const QString& v : flows) {
        const QString file = dir.filePath(QString("d%1.xml").arg(n++));
        QFile d(file);
        d.open(QIODevice::WriteOnly);
        d.write(QString("<flow>%1</flow>").arg(v).toUtf8());
        d.close();
        QProcess p;
        p.start("xmllint", {"--noout", "--schema", xsd, file});
        ASSERT_TRUE(p.waitForFinished(10000));
        EXPECT_EQ(p.exitCode() == 0, flow.exactMatch(v)) << v.toStdString();
    }
}

// A row turns paths down before running its pattern; it must agree with the
// pattern alone, also on patterns with optional, repeated, escaped and grouped parts.
TEST_F(RestBindingTest, RowsAgreeWithTheirPatterns) {
    // Each entry is a trap for a quick check on fixed leading text. With "ab?c" the path "ac" is
    // valid, so only "a" may be taken as fixed, and with "x|/skarn" no start is common to both
    // branches. In XML Schema syntax ^ and $ are ordinary characters. Unbalanced patterns such as
    // "(ab" are invalid, and since an invalid QRegExp matches nothing, the row must refuse
    // everything too.
    const char* patterns[] = {
        "/?", "ab?c", "abc?", "a??b", "x|/skarn", "(a|b)c", "a(?:b)?c", "\\[x\\]", "\\x0041b", "a\\d?",
        "a{2}b", "a{1,3}", "[a-c]+z", "[a-z-[aeiou]]z", "\\p{L}+:q", "a.c", "a\\.c", "a*", "a+b", "\\d+\\]",
        "[]a]b", "(a)|b", "a\\|b", "ab$", "^ab", "a\\$", "ab\\b", "(ab", "ab)", "a[b", "\\", "",
    };
    const char* paths[] = {"", "/", "a", "b", "c", "ac", "abc", "ab", "abb", "aac", "bc", "x", "/skarn", "[x]",
                           "Ab", "AAb", "aab", "aaa", "az", "bz", "ez", "]z", "a:q", "\xc3\xa9:q", "abz", "a.c",
                           "axc", "ab$", "a$", "a|b", "12]", "a1", "ab)", "(ab", "a[b", "\\"};
    QStringList all;
    // Decoding as UTF-8 turns the bytes c3 a9 into one letter, which \p{L} can then match.
    for (const char* p : paths) all << QString::fromUtf8(p);
    // A null string is tried next to the empty one, as both have length zero and must be treated
    // alike.
    all << QString();
    Binder b;
    // The templates themselves, and the same with a stray bracket at the end, supply texts that
    // begin like real paths but may differ further on.
    for (auto* row : b.getUriHandlersFactory().getRows()) all << row->uriTemplate() << row->uriTemplate() + "]";
    all << "/skarn-flows/flows/flow-element:[4]/flow-attributes" << "/skarn-sessions/sessions/session-element:[7]";
    QStringList texts;
    for (const char* p : patterns) texts << QString::fromUtf8(p);
    // The real table's patterns are held to the same rule as the made-up ones.
    for (auto* row : b.getUriHandlersFactory().getRows()) texts << row->pattern();
    for (const QString& pattern : texts) {
        // Only the pattern matters here; the namespace, name and URI templates are fillers.
        // Building a row straight from the pattern bypasses the factory, and with it the length
        // limit and the order of rows.
        qmx::UriHandlerFactory::FactoryTOut<fake::Node<1>> row("urn:x", "x", pattern, "a/b", "/x");
        const QRegExp re(pattern, Qt::CaseSensitive, QRegExp::W3CXmlSchema11);
        for (const QString& path : all) {
            QScopedPointer<UriHandler> h(row.createHandler(path));
            // Compared in both directions for every pair: the early refusal may not lose a path
            // the pattern accepts, nor may the row accept one that the pattern rejects.
            EXPECT_EQ(!h.isNull(), re.exactMatch(path)) << pattern.toStdString() << " on " << path.toStdString();
        }
    }
}

}  // namespace

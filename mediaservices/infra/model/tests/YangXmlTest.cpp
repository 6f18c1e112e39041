// XML documents: round trips, the generated schema on written documents,
// documents written by hand, and the reading failures with their texts.
#include "ModelTestSupport.h"
#include "TestModel.h"

#include "qmx/model/YangStream.h"
#include "qmx/model/YangXml.h"
#include "qmx/service/UriHandler.h"

#include <gtest/gtest.h>

#include <QFile>

#include <iterator>

using tmtest::fullSample;

namespace {

using modeltest::encode;

// kSample writes the same URI out by hand; the two must stay equal or reads of it fail at the root
// element's namespace.
const QString kNs = QStringLiteral("urn:tolq:params:xml:ns:yang:test-model");

class YangXml : public modeltest::LoggedTest {};

// %1 stands where the optional label would come and %2 after the last field; sampleWith() fills
// them. Several tests edit the result by searching for exact pieces such as <small>171, and a
// piece that is not found is left unreplaced without notice, so a change of spelling here must be
// followed there.
const char* kSample = R"(<?xml version="1.0" encoding="UTF-8"?>
<sample xmlns="urn:tolq:params:xml:ns:yang:test-model">
  <flag>true</flag><small>171</small><medium>4660</medium><signed>-2</signed><count>7</count>
  <big>18446744073709551615</big><text>h&#233;</text><blob>0aff</blob><owner>a/b</owner>
  <percent>50</percent><code>ab</code><color>green</color><shade>red</shade>
  <address>10.0.0.1</address><mixed>x</mixed>%1<observed-id>5</observed-id><enabled/>
  <flow-attributes-link href="x/y"/><flow-element-link href="l1"/><flow-element-link href="l2"/>
  <stream>s1</stream>
  <properties><property><key>a</key><value>b</value></property><property><key>c</key><value>d</value></property></properties>
  <square-box><side>9</side></square-box>%2
</sample>)";

QByteArray sampleWith(const QString& afterMixed = QString(), const QString& atEnd = QString()) {
    // The two-argument arg() fills both places in one pass, so inserted text containing a percent
    // sign and a digit is not taken for a place itself. A default argument leaves nothing behind.
    return QString::fromUtf8(kSample).arg(afterMixed, atEnd).toUtf8();
}

}  // namespace

// The writer is checked twice: xmllint holds the document against the schema, then xml2yang reads
// it back. Comparing the binary encodings compares whole objects without naming their fields.
TEST_F(YangXml, WrittenDocumentsValidateAndReadBack) {
    for (bool emptyUnions : {false, true}) {
        ytest::Sample s = fullSample(emptyUnions);
        // fullSample() gives shade the number 7, which has no name in the enum; XML carries enums
        // by name, so a named value is put in its place.
        s.setShade(ytest::RED);
        const QByteArray doc = qmx::yang2xml(kNs, "sample", s);
        EXPECT_TRUE(doc.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>")) << doc.constData();
        EXPECT_TRUE(doc.contains("<sample xmlns=\"" + kNs.toUtf8() + "\">"));
        EXPECT_FALSE(doc.contains("<label"));  // unset optional: no element
        EXPECT_TRUE(doc.contains("<flow-attributes-link href=\"x/y\"/>"));
        const QString verdict = modeltest::xmllint(doc, QMX_TESTMODEL_XSD);
        EXPECT_TRUE(verdict.endsWith(" validates")) << verdict.toStdString() << doc.constData();
        if (emptyUnions) continue;  // empty unions are not part of the document
        ytest::Sample back;
        EXPECT_TRUE(qmx::xml2yang(kNs, "sample", doc, back)) << logged().join("\n").toStdString();
        EXPECT_EQ(encode(back).toHex(), encode(s).toHex());
    }
    // enabled has no content, its presence is its value: an object left at its defaults writes no
    // such element.
    ytest::Sample absent;
    EXPECT_FALSE(qmx::yang2xml(kNs, "sample", absent).contains("<enabled"));
}

TEST_F(YangXml, HandWrittenDocumentReads) {
    ytest::Sample s;
    ASSERT_TRUE(qmx::xml2yang(kNs, "sample", sampleWith(), s)) << logged().join("\n").toStdString();
    ytest::Sample want = fullSample(false);
    want.setShade(ytest::RED);
    EXPECT_EQ(encode(s).toHex(), encode(want).toHex());
    EXPECT_TRUE(s.getMixed().is(1));  // "x" is not a number: the second alternative
    // The grouping is an object in the model but not an element in the document: kSample has
    // properties directly under sample.
    EXPECT_EQ(s.getPropertiesGrouping().getProperties().getPropertys().size(), 2);
}

TEST_F(YangXml, DocumentFromPythonEtreeReads) {
    QFile f(QMX_ETREE_DOC);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    ytest::Sample s;
    ASSERT_TRUE(qmx::xml2yang(kNs, "sample", f.readAll(), s)) << logged().join("\n").toStdString();
    // The file must hold the same values as kSample, so both are measured against one object.
    ytest::Sample want = fullSample(false);
    want.setShade(ytest::RED);
    EXPECT_EQ(encode(s).toHex(), encode(want).toHex());
}

TEST_F(YangXml, LinksGoThroughTheHooks) {
    struct Hooks {
        static QString toUri(const QString& cn) { return "/rest/" + cn; }
        // "/rest/" is six characters long, so "/rest/x/y" comes back as "x/y".
        static QString toCn(const QString& uri) { return uri.mid(6); }
    };
    // The hooks are process-wide and registering returns the previous one, kept for putting back
    // at the end. The checks in between are EXPECT: an ASSERT that failed would return early and
    // leave these hooks in place for other tests.
    qmx::UriHook oldCn2Uri = qmx::registerCn2Uri(Hooks::toUri);
    qmx::UriHook oldUri2Cn = qmx::registerUri2Cn(Hooks::toCn);
    ytest::Sample s = fullSample(false);
    s.setShade(ytest::RED);
    const QByteArray doc = qmx::yang2xml(kNs, "sample", s);
    EXPECT_TRUE(doc.contains("<flow-element-link href=\"/rest/l2\"/>")) << doc.constData();
    ytest::Sample back;
    EXPECT_TRUE(qmx::xml2yang(kNs, "sample", doc, back)) << logged().join("\n").toStdString();
    qmx::YangLink link;
    EXPECT_TRUE(back.getFlowAttributesLink(link));
    EXPECT_EQ(link.getUri(), "x/y");
    qmx::registerCn2Uri(oldCn2Uri);
    qmx::registerUri2Cn(oldUri2Cn);
}

TEST_F(YangXml, ReadingFailuresAreLogged) {
    struct Case {
        const char* what;
        QByteArray doc;
        // Compared with the whole log, so a second message also fails the row. The empty and the
        // deeply nested documents fail in the parser, before a field is read; the others are
        // well-formed and fail when their elements are matched with the model.
        QString log;
    } cases[] = {
        {"empty input", "", "Cannot parse XML: Invalid XML document"},
        {"extra child", sampleWith({}, "<extra/>"), "Unread XML elements at the end of sample starting with: extra"},
        {"foreign namespace", sampleWith().replace("<text>h&#233;</text>", "<x:text xmlns:x=\"urn:other\">t</x:text>"),
         "Invalid XML namespace for element text, expecting: " + kNs + " got: urn:other"},
        {"missing element", "<sample xmlns=\"" + kNs.toUtf8() + "\"><flag>true</flag></sample>",
         "Missing XML element small"},
        {"True", sampleWith().replace("<flag>true", "<flag>True"), "Cannot parse boolean 'True' in element flag"},
        {"256 for 8 bits", sampleWith().replace("<small>171", "<small>256"),
         "Cannot parse number '256' in element small"},
        // The optional stays unset and its element unread, so the next required field meets it.
        {"optional abc for a number", sampleWith().replace("<observed-id>5", "<observed-id>abc"),
         "Wrong element name: 'observed-id' != 'properties'"},
        {"wrong root", sampleWith().replace("<sample ", "<other ").replace("</sample>", "</other>"),
         "Wrong element name: 'other' != 'sample'"},
        {"root in another namespace", sampleWith().replace(kNs.toUtf8(), "urn:other"),
         "Invalid XML namespace for element sample, expecting: " + kNs + " got: urn:other"},
        {"no namespace at all", sampleWith().replace(" xmlns=\"" + kNs.toUtf8() + "\"", ""),
         "Invalid XML namespace for element sample, expecting: " + kNs + " got: "},
        {"leaf taken out of the namespace", sampleWith().replace("<flag>", "<flag xmlns=\"\">"),
         "Invalid XML namespace for element flag, expecting: " + kNs + " got: "},
        {"enum in capitals", sampleWith().replace("<color>green", "<color>GREEN"),
         "Invalid value for enum color: GREEN"},
        {"restricted out of range", sampleWith().replace("<percent>50", "<percent>101"),
         "Invalid YANG content for percent"},
        {"deep nesting", QByteArray("<sample xmlns=\"" + kNs.toUtf8() + "\">") + QByteArray("<a>").repeated(70) +
                             QByteArray("</a>").repeated(70) + "</sample>",
         "Cannot parse XML: XML parse error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ytest::Sample s;
        EXPECT_FALSE(qmx::xml2yang(kNs, "sample", c.doc, s));
        EXPECT_EQ(logged(), QStringList{c.log});
    }
}

TEST_F(YangXml, DocumentErrorsCarryTheParserText) {
    // Qt's reader reports a second root and a mismatched tag itself; its text is kept.
    const QByteArray docs[] = {"<sample xmlns=\"" + kNs.toUtf8() + "\"/><sample/>", "<a><b></a>", "not xml", "<a>"};
    for (const QByteArray& doc : docs) {
        SCOPED_TRACE(doc.constData());
        ytest::Sample s;
        EXPECT_FALSE(qmx::xml2yang(kNs, "sample", doc, s));
        const QStringList log = logged();
        ASSERT_EQ(log.size(), 1);
        EXPECT_TRUE(log[0].startsWith("Cannot parse XML: ")) << log[0].toStdString();
        // "Cannot parse XML: " is 18 characters long, so anything longer shows that the parser's
        // own text follows.
        EXPECT_GT(log[0].size(), 18);
    }
    // An external entity is never fetched.
    qmx::XmlDocument external;
    // Loading succeeds although the entity stays unresolved. The next check looks for "root:", the
    // usual beginning of that file, in the element's value.
    EXPECT_TRUE(external.loadXml(QByteArray("<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a>&e;</a>")));
    EXPECT_FALSE(external.rootElement().getValue().contains("root:"));
    qmx::XmlDocument twoRoots;
    EXPECT_FALSE(twoRoots.loadXml(QByteArray("<a/><b/>")));
}

TEST_F(YangXml, LinkTargetIsTheHrefAttributeAlone) {
    struct Case {
        // Begins with a space because it is pasted straight after the closing quote of xmlns. The
        // rows try names that are a part or an extension of href and an href between other
        // attributes, so neither a partial match nor a fixed position would pass.
        const char* attributes;
        const char* uri;  // null: the link does not read
    } cases[] = {
        {"", nullptr},
        {" href=\"a/b\"", "a/b"},  // no hook installed: the text passes unchanged
        {" ref=\"a/b\"", nullptr},
        {" hrefs=\"a/b\"", nullptr},
        {" x:href=\"a/b\" xmlns:x=\"urn:other\"", "a/b"},  // attributes go by local name
        {" a=\"1\" href=\"c\" z=\"2\"", "c"},
        {" a=\"1\" z=\"2\"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        qmx::YangLink link;
        const bool read =
            qmx::xml2yang(kNs, "link", "<link xmlns=\"" + kNs.toUtf8() + "\"" + c.attributes + "/>", link);
        if (c.uri) {
            EXPECT_TRUE(read);
            EXPECT_EQ(link.getUri(), c.uri);
            EXPECT_EQ(logged(), QStringList{});
        } else {
            EXPECT_FALSE(read);
            EXPECT_EQ(logged(), QStringList{"Element link is missing the href attribute"});
        }
    }
}

TEST_F(YangXml, ListsStopBeforeAnotherName) {
    const QByteArray doc = "<properties xmlns=\"" + kNs.toUtf8() +
                           "\"><property><key>1</key><value/></property><property><key>2</key><value/></property>"
                           "<property><key>3</key><value/></property><other/></properties>";
    ytest::PropertiesGrouping::Properties p;
    EXPECT_FALSE(qmx::xml2yang(kNs, "properties", doc, p));
    // The failure comes only after the list: it ends at other with its three entries stored, and
    // the container then reports the child that was not read. The entries stay in p although the
    // result is false.
    EXPECT_EQ(p.getPropertys().size(), 3);
    EXPECT_EQ(logged(), QStringList{"Unread XML elements at the end of properties starting with: other"});
}

TEST_F(YangXml, TextSplitByCommentsAndCdataReadsWhole) {
    struct Case {
        // The pieces are joined as they stand: "a <!-- c --> b" keeps the space on each side and
        // gives two in a row. Whitespace alone is dropped as plain text but kept from CDATA.
        QByteArray inner;
        QString text;
    } cases[] = {
        {"ab<!-- c -->cd", "abcd"},
        {"x<![CDATA[<y>]]>z", "x<y>z"},
        {"<![CDATA[a]]><![CDATA[b]]>", "ab"},
        {"a<?pi x?>b", "ab"},
        {"a <!-- c --> b", "a  b"},
        {"<![CDATA[ ]]>", " "},
        {"  ", ""},
        {"", ""},
        {"a&amp;<!---->&lt;b", "a&<b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inner.constData());
        ytest::Sample s;
        // The reference &#233; is still in the bytes as written, since kSample is a raw string and
        // parsing comes later, so the search finds it.
        ASSERT_TRUE(qmx::xml2yang(kNs, "sample", sampleWith().replace("<text>h&#233;</text>", "<text>" + c.inner + "</text>"), s))
            << qPrintable(logged().join('\n'));
        EXPECT_EQ(s.getText(), c.text);
    }
}

TEST_F(YangXml, TextXmlCannotCarryIsRefusedNamingTheLeaf) {
    // Together, high then low, they encode one character beyond U+FFFF; either alone or in the
    // wrong order is no character, and XML has no way to write it.
    const QChar high(0xD83D), low(0xDE00);
    struct Case {
        const char* what;
        // The positions in the log count UTF-16 units from 0, so "ab" followed by a lone low
        // surrogate is reported at 2. The control character row splits its literal because \x
        // would otherwise take the b as another hex digit.
        QString text;
        QString log;  // empty: written and read back
    } cases[] = {
        {"lone high surrogate", QString("a") + high + "b", "Cannot write the text of text as XML: character U+D83D at 1 is not allowed"},
        {"lone low surrogate at the end", QString("ab") + low, "Cannot write the text of text as XML: character U+DE00 at 2 is not allowed"},
        {"pair in reverse", QString(low) + high, "Cannot write the text of text as XML: character U+DE00 at 0 is not allowed"},
        {"control character", QString("a\x01" "b"), "Cannot write the text of text as XML: character U+0001 at 1 is not allowed"},
        {"NUL", QString(QChar(0)), "Cannot write the text of text as XML: character U+0000 at 0 is not allowed"},
        {"U+FFFF", QString(QChar(0xFFFF)), "Cannot write the text of text as XML: character U+FFFF at 0 is not allowed"},
        {"surrogate pair", QString("a") + high + low, ""},
        {"tab and line ends", QString("a\tb\nc\r\nd\re"), ""},
        {"last allowed below the surrogates", QString(QChar(0xD7FF)) + QChar(0xE000) + QChar(0xFFFD), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ytest::Sample s = fullSample(false);
        s.setShade(ytest::RED);
        s.setText(c.text);
        const QByteArray doc = qmx::yang2xml(kNs, "sample", s);
        if (!c.log.isEmpty()) {
            // A refused text yields no document at all, not one cut short at the leaf.
            EXPECT_TRUE(doc.isEmpty()) << doc.constData();
            EXPECT_EQ(logged().join('\n').toStdString(), c.log.toStdString());
            continue;
        }
        ytest::Sample back;
        ASSERT_TRUE(qmx::xml2yang(kNs, "sample", doc, back)) << qPrintable(logged().join('\n'));
        // XML parsers turn a raw CR or CR LF into LF, so the row with line ends passes only if the
        // carriage returns were written as character references.
        EXPECT_EQ(back.getText(), c.text);
    }
    // Nor does the reader take such text in, so what reads always writes.
    for (const char* ref : {"&#xD800;", "&#1;", "&#xFFFF;"}) {
        SCOPED_TRACE(ref);
        ytest::Sample s;
        // These fail while the document is parsed, hence the parser's prefix and no leaf name.
        EXPECT_FALSE(qmx::xml2yang(kNs, "sample", sampleWith().replace("h&#233;", ref), s));
        const QStringList log = logged();
        ASSERT_EQ(log.size(), 1);
        EXPECT_TRUE(log[0].startsWith("Cannot parse XML: ")) << qPrintable(log[0]);
    }
    // Line ends and tabs in a link's attribute survive the attribute's normalisation.
    {
        ytest::Sample s = fullSample(false);
        s.setShade(ytest::RED);
        // Written raw, each of these would become a space in an attribute value, and the link
        // would read back changed.
        s.setFlowAttributesLink(qmx::YangLink(QString("a\tb\nc\r\nd")));
        ytest::Sample back;
        ASSERT_TRUE(qmx::xml2yang(kNs, "sample", qmx::yang2xml(kNs, "sample", s), back)) << qPrintable(logged().join('\n'));
        qmx::YangLink link;
        ASSERT_TRUE(back.getFlowAttributesLink(link));
        EXPECT_EQ(link.getUri(), QString("a\tb\nc\r\nd"));
    }
    // A link's converted text goes through the same test.
    struct Hooks {
        static QString bad(const QString&) { return QString("a\x02"); }
    };
    const qmx::UriHook old = qmx::registerCn2Uri(&Hooks::bad);
    ytest::Sample s = fullSample(false);
    // The text is refused after conversion: the link itself holds nothing XML forbids, and the log
    // names uri, the link's field, not the link element.
    EXPECT_TRUE(qmx::yang2xml(kNs, "sample", s).isEmpty());
    qmx::registerCn2Uri(old);
    EXPECT_EQ(logged(), QStringList{"Cannot write the text of uri as XML: character U+0002 at 1 is not allowed"});
}

TEST_F(YangXml, ManyDistinctNamesReadInDocumentOrder) {
    // Names are shared through a hash table that grows: each element must keep its own name.
    QByteArray doc = "<properties xmlns=\"" + kNs.toUtf8() + "\">";
    // Element names are all different while attribute names repeat, a0 to a6: element 10 is n10
    // with attribute a3. Both new names and names already seen are thus met as the document goes
    // on.
    for (int i = 0; i < 3000; ++i) doc += "<n" + QByteArray::number(i) + " a" + QByteArray::number(i % 7) + "=\"v\"/>";
    doc += "</properties>";
    qmx::XmlDocument d;
    ASSERT_TRUE(d.loadXml(doc)) << qPrintable(d.getLastError());
    ASSERT_EQ(d.rootElement().childNodesCount(), 3000);
    for (int i = 0; i < 3000; i += 1) {
        const qmx::XmlElement& e = d.rootElement().getChild(i);
        ASSERT_EQ(e.name(), "n" + QString::number(i));
        ASSERT_EQ(e.nameSpace(), kNs);
        ASSERT_EQ(e.getAttributes().keys(), QStringList{"a" + QString::number(i % 7)});
    }
}

TEST_F(YangXml, GrowingChildListsKeepTheirSubtrees) {
    // Children are added while their earlier siblings hold text, attributes and
    // children of their own: each keeps them as its list grows, and a copy of the
    // document is a deep one.
    const int kEntries = 700, kLeaves = 5;
    QByteArray doc = "<list xmlns=\"" + kNs.toUtf8() + "\">";
    for (int i = 0; i < kEntries; ++i) {
        doc += "<entry id=\"" + QByteArray::number(i) + "\">";
        // Entry i gets i % 5 + 1 leaves, then inner. Entry 7 has the leaves 70, 71 and 72 and so
        // four children in all.
        for (int k = 0; k <= i % kLeaves; ++k) doc += "<leaf n=\"" + QByteArray::number(k) + "\">" + QByteArray::number(i * 10 + k) + "</leaf>";
        doc += "<inner><deep>" + QByteArray::number(i) + "</deep></inner></entry>";
    }
    doc += "</list>";
    qmx::XmlDocument d;
    ASSERT_TRUE(d.loadXml(doc)) << qPrintable(d.getLastError());
    qmx::XmlDocument copy = d;
    // Changes the copy before the original is examined: entry 0 of d must still have id 0 and leaf
    // text 0 in the loop below.
    copy.rootElement().getChild(0).getChild(0).setValue("changed");
    copy.rootElement().getChild(0).setAttribute("id", "changed");
    const qmx::XmlElement& root = d.rootElement();
    ASSERT_EQ(root.childNodesCount(), kEntries);
    for (int i = 0; i < kEntries; ++i) {
        const qmx::XmlElement& entry = root.getChild(i);
        QString id;
        ASSERT_TRUE(entry.getAttribute("id", id));
        ASSERT_EQ(id, QString::number(i));
        ASSERT_EQ(entry.childNodesCount(), i % kLeaves + 2);
        for (int k = 0; k <= i % kLeaves; ++k) {
            const qmx::XmlElement& leaf = entry.getChild(k);
            ASSERT_EQ(leaf.name(), "leaf");
            ASSERT_EQ(leaf.getValue(), QString::number(i * 10 + k));
            ASSERT_EQ(leaf.getAttributes(), (QMap<QString, QString>{{"n", QString::number(k)}}));
        }
        // inner was written last, so it is the last child whatever the number of leaves.
        const qmx::XmlElement& inner = entry.getChild(entry.childNodesCount() - 1);
        ASSERT_EQ(inner.childNodesCount(), 1);
        ASSERT_EQ(inner.getChild(0).getValue(), QString::number(i));
        // The text of deep belongs to deep alone; inner has an empty value, which is kept distinct
        // from a null one.
        ASSERT_TRUE(inner.getValue().isEmpty());
        ASSERT_FALSE(inner.getValue().isNull());
    }
    // Shows that the edits reached the copy; otherwise the untouched original would prove nothing.
    EXPECT_EQ(copy.rootElement().getChild(0).getChild(0).getValue(), "changed");
    EXPECT_EQ(copy.rootElement().getChild(0).getAttributes().value("id"), "changed");
}

TEST_F(YangXml, NamesOutOfTheirUsualOrderKeepTheirOwn) {
    // Siblings usually repeat the order of the last entry, and elements the last
    // namespace: entries that break it (other order, a missing or extra leaf, another
    // namespace, the same name at another depth) still read as written, text included.
    struct Entry {
        QByteArray xml;
        // Parallel lists with one item for each child of the entry, in document order. names is
        // used for the count, so the other two must be as long.
        QStringList names, nameSpaces, values;
    };
    const QByteArray ns = kNs.toUtf8();
    const Entry entries[] = {
        {"<a>1</a><b>2</b>", {"a", "b"}, {kNs, kNs}, {"1", "2"}},
        {"<a>3</a><b>4</b>", {"a", "b"}, {kNs, kNs}, {"3", "4"}},
        {"<b>5</b><a>6</a>", {"b", "a"}, {kNs, kNs}, {"5", "6"}},
        {"<a>7</a>", {"a"}, {kNs}, {"7"}},
        {"<a>8</a><x:b xmlns:x=\"urn:other\">9</x:b><c/>", {"a", "b", "c"}, {kNs, "urn:other", kNs}, {"8", "9", ""}},
        {"<a>1<!-- split -->0</a><b><![CDATA[<11>]]></b>", {"a", "b"}, {kNs, kNs}, {"10", "<11>"}},
        {"<entry>12</entry><a>13</a>", {"entry", "a"}, {kNs, kNs}, {"12", "13"}},
    };
    // The default namespace is declared once on the root; entries and leaves inherit it, and only
    // x:b leaves it.
    QByteArray doc = "<list xmlns=\"" + ns + "\">";
    for (const Entry& e : entries) doc += "<entry>" + e.xml + "</entry>";
    doc += "</list>";
    qmx::XmlDocument d;
    ASSERT_TRUE(d.loadXml(doc)) << qPrintable(d.getLastError());
    ASSERT_EQ(d.rootElement().childNodesCount(), int(std::size(entries)));
    for (int i = 0; i < int(std::size(entries)); ++i) {
        SCOPED_TRACE(entries[i].xml.constData());
        const qmx::XmlElement& entry = d.rootElement().getChild(i);
        EXPECT_EQ(entry.name(), "entry");
        // Must be fatal: with more children than names, the indexing below would run past the
        // lists.
        ASSERT_EQ(entry.childNodesCount(), entries[i].names.size());
        for (int k = 0; k < entry.childNodesCount(); ++k) {
            const qmx::XmlElement& leaf = entry.getChild(k);
            EXPECT_EQ(leaf.name(), entries[i].names[k]);
            EXPECT_EQ(leaf.nameSpace(), entries[i].nameSpaces[k]);
            EXPECT_EQ(leaf.getValue(), entries[i].values[k]);
            // The CDATA text <11> must stay text and not turn into a child element, and the
            // comment that splits 10 must leave no child either.
            EXPECT_FALSE(leaf.hasChildNodes());
        }
    }
}

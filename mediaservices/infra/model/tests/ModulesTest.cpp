// qmx-modules: the catalogue class in both formats, its checkers, and the
// catalogue the stand-in answers.
#include "ModelTestSupport.h"

#include "qmx/model/YangStream.h"
#include "qmx/model/YangXml.h"
#include "qmx/model/gen/qmxm.h"

#include <gtest/gtest.h>

namespace {

using modeltest::encode;
using modeltest::validate;

// Sends one small catalogue through the binary stream and through XML and expects an equal object
// from both readers. The version text is checked by the setter and by the readers alike, so a bad
// version has to be put into a finished document to reach the XML reader. A fresh catalogue has no
// version: it can be written, but neither reader takes it back.
class Modules : public modeltest::LoggedTest {};

qmxm::Modules::ModuleElement element(const QString& name, const QString& revision) {
    qmxm::Modules::ModuleElement e;
    e.setName(name);
    e.setDescription("about " + name);
    EXPECT_TRUE(e.setRevision(revision));
    e.setUriPrefix("/" + name);
    return e;
}

qmxm::Modules three() {
    qmxm::Modules m;
    EXPECT_TRUE(m.setQmxVersion("4.1.0.7833"));
    // The third revision, 2013-99-99, is accepted: the check is on the digit pattern, not on the
    // calendar. Its name repeats the first entry's, so names need not be unique.
    m.setModuleElements({element("skarn-flows", "2012-12-04"), element("qmx-base", "2012-10-22"),
                         element("skarn-flows", "2013-99-99")});
    return m;
}

TEST_F(Modules, SettersRefuseWhatTheCheckersRefuse) {
    qmxm::Modules::ModuleElement e = element("x", "2011-11-07");
    // The one-digit month and the trailing space show that the whole text must match; a refusal
    // leaves the old date in place.
    for (const char* bad : {"11-07-2011", "2011-1-07", "2011/11/07", "2011-11-07 ", ""}) {
        EXPECT_FALSE(e.setRevision(bad)) << bad;
        EXPECT_EQ(e.getRevision(), "2011-11-07");
    }
    qmxm::Modules m = three();
    EXPECT_FALSE(m.setQmxVersion("4.1.0"));
    EXPECT_EQ(m.getQmxVersion(), "4.1.0.7833");
}

TEST_F(Modules, BothFormatsKeepTheEntriesInOrder) {
    const qmxm::Modules m = three();
    qmxm::Modules back;
    QDataStream in(encode(m));
    ASSERT_TRUE(qmx::stream2yang(in, back));
    ASSERT_EQ(back.getModuleElements().size(), 3);
    // A sorted list would have put qmx-base at index 0.
    EXPECT_EQ(back.getModuleElements()[1].getName(), "qmx-base");
    EXPECT_TRUE(back == m);

    const QByteArray xml = qmx::yang2xml(qmxm::namespaceUri, "modules", m);
    EXPECT_EQ(validate(xml, "qmxm"), "") << xml.constData();
    qmxm::Modules fromXml;
    ASSERT_TRUE(qmx::xml2yang(qmxm::namespaceUri, "modules", xml, fromXml)) << qPrintable(logged().join('\n'));
    EXPECT_TRUE(fromXml == m);

    qmxm::Modules none;
    ASSERT_TRUE(none.setQmxVersion("0.0.0.0"));
    QDataStream noneIn(encode(none));
    // back still holds three entries from the first read, so the reader must replace the list, not
    // add to it.
    ASSERT_TRUE(qmx::stream2yang(noneIn, back));
    EXPECT_TRUE(back.getModuleElements().isEmpty());
}

TEST_F(Modules, DefaultCatalogueWritesButDoesNotReadBack) {
    const qmxm::Modules empty;
    const QByteArray bytes = encode(empty);
    EXPECT_EQ(bytes.toHex(), QByteArray("ffffffff" "00000000"));  // a null text, count 0
    qmxm::Modules back;
    QDataStream in(bytes);
    EXPECT_FALSE(qmx::stream2yang(in, back));
    // 2 is ReadCorruptData in QDataStream.
    EXPECT_EQ(in.status(), 2);
    const QByteArray xml = qmx::yang2xml(qmxm::namespaceUri, "modules", empty);
    EXPECT_FALSE(qmx::xml2yang(qmxm::namespaceUri, "modules", xml, back));
    EXPECT_EQ(logged(), QStringList{"Invalid YANG content for qmx-version"});
    QByteArray hand = qmx::yang2xml(qmxm::namespaceUri, "modules", three());
    hand.replace("4.1.0.7833", "4.1.0");
    EXPECT_FALSE(qmx::xml2yang(qmxm::namespaceUri, "modules", hand, back));
    // One message again: the earlier logged() call must have emptied the list, or two would stand
    // here.
    EXPECT_EQ(logged(), QStringList{"Invalid YANG content for qmx-version"});
}

}  // namespace

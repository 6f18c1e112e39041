// skarn-thresholds: the threshold-type choice of three containers in both
// formats, its setter, and the enumerations of direction and status.
#include "ModelTestSupport.h"

#include "qmx/model/YangStream.h"
#include "qmx/model/YangXml.h"
#include "qmx/model/gen/sktq.h"

#include <gtest/gtest.h>

namespace {

using modeltest::binaryReadError;
using modeltest::encode;

// Checks that a choice keeps its selector and its held case in step, whether the value comes
// through the setter, the binary form or XML. Refused input is checked as closely as accepted
// input: the old value must survive a refused setter call, and a failed read must give one exact
// message. The fixture supplies logged(), which the XML checks compare with the messages they
// expect, while binary reads return their error as text.
class Thresholds : public modeltest::LoggedTest {};

typedef sktq::ThresholdConfigGrouping::ThresholdType ThresholdType;

TEST_F(Thresholds, ChoiceSetterTable) {
    ThresholdType::Cases range, empty;
    range.set<1>().setLowVal(1);
    // The range value holds case 1, so it passes with selector 1 and fails with 0 or 2, which name
    // other cases. Selector 3 lies past the last case, and the empty value fails even with
    // selector 1 because it holds nothing.
    struct Case {
        int selector;
        const ThresholdType::Cases* cases;
        bool ok;
    } cases[] = {{1, &range, true}, {0, &range, false}, {3, &range, false}, {2, &range, false}, {1, &empty, false}};
    for (const Case& c : cases) {
        ThresholdType t;
        // Start from a valid hysteresis value, so that a refused call can be seen to leave both
        // the selector and the case at 2 instead of a half-changed pair.
        ThresholdType::Cases hyst;
        hyst.set<2>().setThresholdVal(90);
        ASSERT_TRUE(t.setThresholdType(ThresholdType::HYSTERESIS, hyst));
        EXPECT_EQ(t.setThresholdType(ThresholdType::ThresholdTypeEnum(c.selector), *c.cases), c.ok) << c.selector;
        ThresholdType::ThresholdTypeEnum s;
        ThresholdType::Cases held;
        t.getThresholdType(s, held);
        EXPECT_EQ(int(s), c.ok ? c.selector : 2);
        EXPECT_EQ(held.index(), c.ok ? c.selector : 2);
    }
}

TEST_F(Thresholds, ChoiceInBothFormats) {
    // Default: selector 0, no case; written as index 3, read back as "NULL".
    sktq::ThresholdConfigGrouping g;
    const QByteArray bytes = encode(g);
    EXPECT_EQ(bytes.left(4), QByteArray("\x00\x00\x00\x03", 4));
    sktq::ThresholdConfigGrouping back;
    EXPECT_EQ(binaryReadError(bytes, back), "NULL");
    QByteArray seven = bytes;
    // Byte 3 is the low byte of the big-endian index, so the index turns from 3 into 7. That gives
    // a different error from index 3, which stands for an empty choice.
    seven[3] = 7;
    EXPECT_EQ(binaryReadError(seven, back), "Invalid YANG content for threshold-type");

    // In XML the case is found by trying single-edge, range, hysteresis in turn.
    const QByteArray ns = sktq::namespaceUri.toUtf8();
    // A wrong direction is reported by its own message, while a document with no case at all gives
    // the same "NULL" as reading the empty choice from binary.
    struct Case {
        QByteArray inner;
        int selector;  // -1: refused
        QString log;
    } cases[] = {
        {"<range><low-val>1</low-val><high-val>9</high-val></range>", 1, ""},
        {"<hysteresis><threshold-val>90</threshold-val><clearing-val>70</clearing-val></hysteresis>", 2, ""},
        {"<single-edge><threshold-val>5</threshold-val><direction>falling</direction></single-edge>", 0, ""},
        {"<single-edge><threshold-val>5</threshold-val><direction>up</direction></single-edge>", -1,
         "Invalid value for enum direction: up"},
        {"", -1, "NULL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inner.constData());
        const QByteArray doc = "<threshold-config-grouping xmlns=\"" + ns + "\">" + c.inner +
                               "<variable>host/octets_in</variable></threshold-config-grouping>";
        sktq::ThresholdConfigGrouping read;
        ASSERT_EQ(qmx::xml2yang(sktq::namespaceUri, "threshold-config-grouping", doc, read), c.selector >= 0);
        // The whole list is compared: an accepted document must log nothing, a refused one exactly
        // one line. The last two rows are both refused, so this relies on the earlier row's line
        // being gone by then.
        EXPECT_EQ(logged(), c.log.isEmpty() ? QStringList() : QStringList{c.log});
        if (c.selector < 0) continue;
        ThresholdType::ThresholdTypeEnum s;
        ThresholdType::Cases held;
        read.getThresholdType().getThresholdType(s, held);
        EXPECT_EQ(int(s), c.selector);
        EXPECT_EQ(read.getVariable(), "host/octets_in");
        // Written back, it reads to the same object through the binary form too.
        sktq::ThresholdConfigGrouping again;
        EXPECT_EQ(binaryReadError(encode(read), again), "");
        EXPECT_TRUE(again == read);
    }
}

TEST_F(Thresholds, StatusAndDirection) {
    sktq::ThresholdStatusGrouping st;
    // The cast makes a value outside the enumeration, which the setter has to refuse at run time
    // since the compiler lets it through.
    EXPECT_FALSE(st.setStatus(sktq::ThresholdStatusGrouping::ThresholdStatusGrouping1Enum(2)));
    sktq::ThresholdStatusGrouping::ThresholdStatusGrouping1Enum e;
    EXPECT_FALSE(sktq::ThresholdStatusGrouping::fromStringThresholdStatusGrouping1Enum("Triggered", e));
    ThresholdType::SingleEdge::SingleEdge1Enum d;
    ASSERT_TRUE(ThresholdType::SingleEdge::fromStringSingleEdge1Enum("falling", d));
    EXPECT_EQ(int(d), 1);
    ThresholdType::SingleEdge edge;
    EXPECT_FALSE(edge.setDirection(ThresholdType::SingleEdge::SingleEdge1Enum(2)));

    const QByteArray ns = sktq::namespaceUri.toUtf8();
    sktq::ThresholdStatusGrouping back;
    EXPECT_FALSE(qmx::xml2yang(sktq::namespaceUri, "threshold-status-grouping",
                               "<threshold-status-grouping xmlns=\"" + ns + "\"><status>raised</status>"
                               "</threshold-status-grouping>", back));
    EXPECT_EQ(logged(), QStringList{"Invalid value for enum status: raised"});
    // The first four bytes are the enumeration value, here 5, and the binary reader refuses it
    // with an error that names the field.
    EXPECT_EQ(binaryReadError(QByteArray("\x00\x00\x00\x05", 4), back), "Invalid YANG content for status");
}

}  // namespace

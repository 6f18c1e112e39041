// The runtime of the generated classes: unions, enumerations, restricted and
// optional values, choices, equality by encoding.
#include "TestModel.h"

#include <gtest/gtest.h>

#include <functional>

using tmtest::fullSample;

// Pins down the rules that callers of the generated classes rely on: a refused or failed call
// leaves the old value in place, a copy shares nothing with its source, and an unset value differs
// from one set to null. The tests work on small objects built on the spot, except for equality,
// which starts from the shared full sample and alters one thing at a time. No test depends on
// another, so their order is free.
TEST(YangUnion, IndexesFollowFirstOccurrenceAndCopiesAreDeep) {
    typedef qmx::Union<QString, QString> Twin;
    static_assert(Twin::distinct() == 1, "two string types are one alternative");
    static_assert(Twin::indexOf<1>() == 0, "the second string type is held as the first");
    typedef qmx::Union<quint32, QString, quint32> Mixed;
    // The third type repeats the first, so it shares index 0, and two alternatives remain out of
    // three listed types.
    static_assert(Mixed::distinct() == 2 && Mixed::indexOf<2>() == 0, "");

    Twin t;
    EXPECT_TRUE(t.empty());
    EXPECT_EQ(t.index(), -1);
    t.set<1>("x");
    EXPECT_EQ(t.index(), 0);
    // Stored through position 1 and read through position 0: both name the same single
    // alternative.
    EXPECT_EQ(t.get<0>(), "x");

    qmx::Union<quint32, QString> u;
    u.set<1>("text");
    qmx::Union<quint32, QString> copy(u);
    // Called without an argument, set gives a reference to the held value, so this changes u in
    // place after the copy was made.
    u.set<1>() = "changed";
    EXPECT_EQ(copy.get<1>(), "text");
    u.set<0>(4);  // replaces the string
    EXPECT_TRUE(u.is(0));
    EXPECT_EQ(u.get<0>(), 4u);
    EXPECT_EQ(u.get<1>(), QString());  // not held: a default value, never a stale one
    copy = u;
    EXPECT_EQ(copy.get<0>(), 4u);
    u.clear();
    EXPECT_TRUE(u.empty());
    EXPECT_TRUE(copy.is(0));
}

TEST(YangEnum, TableLookups) {
    QString text = "untouched";
    EXPECT_TRUE(ytest::toStringColor(ytest::GREEN, text));
    EXPECT_EQ(text, "green");
    text = "untouched";
    // A failed lookup must not touch its output argument, which is why the text is reset to a
    // known word first.
    EXPECT_FALSE(ytest::toStringColor(ytest::Color(5), text));
    EXPECT_EQ(text, "untouched");

    ytest::Color c = ytest::GREEN;
    EXPECT_TRUE(ytest::fromStringColor("red", c));
    EXPECT_EQ(c, ytest::RED);
    EXPECT_FALSE(ytest::fromStringColor("RED", c));
    EXPECT_FALSE(ytest::fromStringColor("", c));
    // Still RED from the successful lookup: neither the wrong case nor the empty text wrote to c.
    EXPECT_EQ(c, ytest::RED);
    EXPECT_TRUE(ytest::ColorPr::check(ytest::GREEN));
    EXPECT_FALSE(ytest::ColorPr::check(ytest::Color(2)));
    EXPECT_FALSE(ytest::ColorPr::check(ytest::Color(-1)));
}

TEST(YangRestricted, RefusedValueLeavesFieldUnchanged) {
    ytest::Sample s;
    EXPECT_TRUE(s.setPercent(100));
    EXPECT_FALSE(s.setPercent(101));
    EXPECT_EQ(s.getPercent(), 100);
    EXPECT_TRUE(s.setCode("abcd"));
    // Letters and digits may not be mixed, and capitals are refused. "abcde" is one letter longer
    // than the accepted "abcd", yet ten digits pass below, so the length limit differs between the
    // two forms. The entry ending in a newline matters because a pattern closed with a plain end
    // anchor can match just before a final newline.
    for (const char* bad : {"abcde", "", "ab1", "Ab", "12a", "ab\n"}) {
        EXPECT_FALSE(s.setCode(bad)) << bad;
        EXPECT_EQ(s.getCode(), "abcd");
    }
    EXPECT_TRUE(s.setCode("0123456789"));
    EXPECT_FALSE(s.setColor(ytest::Color(2)));
    EXPECT_EQ(s.getColor(), ytest::RED);
}

TEST(YangOptional, UnsetGetterLeavesArgument) {
    ytest::Sample s;
    QString label = "keep";
    EXPECT_FALSE(s.isLabelSet());
    EXPECT_FALSE(s.getLabel(label));
    EXPECT_EQ(label, "keep");
    // Being set is tracked apart from the value, so even a null string counts as set. The getter
    // then overwrites "keep" with null.
    s.setLabel(QString());
    EXPECT_TRUE(s.isLabelSet());
    EXPECT_TRUE(s.getLabel(label));
    EXPECT_TRUE(label.isNull());
    EXPECT_FALSE(s.isFlowAttributesLinkSet());
}

TEST(YangChoice, SetterChecksSelectorAgainstHeldCase) {
    ytest::Shape shape;
    ytest::Shape::Cases circle;
    circle.set<0>().setRadius(3);
    // The value holds case 0 while SQUARE is 1, so the pair is refused. The next two calls try a
    // selector without a case and a matching selector with nothing held.
    EXPECT_FALSE(shape.setShape(ytest::Shape::SQUARE, circle));
    EXPECT_FALSE(shape.setShape(ytest::Shape::ShapeEnum(7), circle));
    EXPECT_FALSE(shape.setShape(ytest::Shape::CIRCLE, ytest::Shape::Cases()));
    ytest::Shape::ShapeEnum sel = ytest::Shape::SQUARE;
    ytest::Shape::Cases got;
    shape.getShape(sel, got);
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(shape.setShape(ytest::Shape::CIRCLE, circle));
    shape.getShape(sel, got);
    EXPECT_EQ(sel, ytest::Shape::CIRCLE);
    EXPECT_EQ(got.get<0>().getRadius(), 3u);
}

TEST(YangClasses, StaticsAndTypes) {
    EXPECT_EQ(ytest::PropertiesGrouping::Properties::Property::name, "property");
    EXPECT_EQ(ytest::PropertiesGrouping::name, "properties-grouping");
    EXPECT_EQ(ytest::Sample::moduleName, "test-model");
    EXPECT_EQ(ytest::RpcReset::namespaceUri, ytest::namespaceUri + ":reset");
    EXPECT_EQ(ytest::RpcReset::Input::namespaceUri, ytest::namespaceUri + ":reset");
    EXPECT_EQ(ytest::RpcReset::Output::name, "output");
    // Brace initialisation binds each reference directly to its temporary, which then lives as
    // long as the array. Giving Case a constructor would end that and leave the references
    // dangling.
    struct Case {
        const qmx::YangBase& object;
        int type;
    } cases[] = {{ytest::Shape(), 0}, {ytest::Shape::Circle(), 1}, {ytest::PropertiesGrouping(), 2},
                 {ytest::Shape::SquareBox(), 3}, {ytest::Sample(), 3}, {qmx::YangLink(), 3}, {ytest::RpcReset::Input(), 3}};
    for (const auto& c : cases) EXPECT_EQ(int(c.object.getType()), c.type);
}

TEST(YangEquality, ByEncoding) {
    EXPECT_TRUE(ytest::Sample() == ytest::Sample());
    const ytest::Sample full = fullSample(false);
    ytest::Sample copy = full;
    EXPECT_TRUE(copy == full);
    EXPECT_TRUE(full == full);

    // Each entry makes one change that must show up in the encoding. The new text has the same
    // number of characters as the old one, so a comparison by length would miss it.
    std::vector<std::pair<const char*, std::function<void(ytest::Sample&)>>> changes = {
        {"flag", [](ytest::Sample& s) { s.setFlag(false); }},
        {"big", [](ytest::Sample& s) { s.setBig(0); }},
        {"text", [](ytest::Sample& s) { s.setText("he"); }},
        {"label becomes set", [](ytest::Sample& s) { s.setLabel(QString()); }},
        {"enabled", [](ytest::Sample& s) { s.setEnabled(false); }},
        {"union alternative", [](ytest::Sample& s) {
             qmx::Union<quint32, QString> m;
             // The sample holds the text "x" as alternative 1; this switches it to the number 0 as
             // alternative 0.
             m.set<0>(0);
             s.setMixed(m);
         }},
        {"union emptied", [](ytest::Sample& s) { s.setAddress(qmx::Union<QString, QString>()); }},
        {"list entry", [](ytest::Sample& s) {
             // Both auto variables are copies, so the edited entry has to be put back level by
             // level, or the sample would stay unchanged.
             auto props = s.getPropertiesGrouping().getProperties();
             auto list = props.getPropertys();
             list[1].setValue("e");
             props.setPropertys(list);
             s.getPropertiesGrouping().setProperties(props);
         }},
        {"link list", [](ytest::Sample& s) { s.setFlowElementLinks({qmx::YangLink("l1")}); }},
    };
    for (const auto& c : changes) {
        // A fresh copy for each change, so that one difference cannot hide that another went
        // unnoticed.
        ytest::Sample changed = full;
        c.second(changed);
        EXPECT_TRUE(changed != full) << c.first;
    }

    // A null and an empty QString compare equal in Qt, but QDataStream writes them with different
    // lengths, 0xffffffff and 0. Equality by encoding therefore tells them apart.
    ytest::PropertiesGrouping::Properties::Property nullKey, emptyKey;
    emptyKey.setKey("");
    EXPECT_TRUE(nullKey != emptyKey);
}

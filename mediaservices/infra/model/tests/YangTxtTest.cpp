// The debug text of a filled object, line by line.
#include "TestModel.h"

#include "qmx/model/YangTxt.h"

#include <gtest/gtest.h>

TEST(YangTxt, FullObjectLineByLine) {
    QString out;
    QTextStream stream(&out);
    stream << tmtest::fullSample(false);
    // The sample covers the odd forms too: an unset optional prints {NULL}, and shade, whose
    // number 7 has no name, leaves its value blank.
    const QString expected = QString::fromUtf8(R"(flag: true
small: 171
medium: 4660
signed: -2
count: 7
big: 18446744073709551615
text: hé
blob: 0aff
owner: a/b
percent: 50
code: ab
color: green
shade: 
address: 10.0.0.1
mixed: x
label: {NULL}
observed-id: 5
enabled: true
flow-attributes-link: {
    uri: x/y
}
flow-element-link: [
    flow-element-link: {
        uri: l1
    }
    flow-element-link: {
        uri: l2
    }
]
stream: [
    stream: s1
]
properties-grouping: {
    properties: {
        property: [
            property: {
                key: a
                value: b
            }
            property: {
                key: c
                value: d
            }
        ]
    }
}
shape: {
    square-box: {
        side: 9
    }
}
)");
    const QStringList got = out.split('\n'), want = expected.split('\n');
    // Runs to the longer of the two texts. value(i) yields an empty string past the end, so a
    // missing or extra line is reported with its number instead of reading out of range.
    for (int i = 0; i < std::max(got.size(), want.size()); ++i)
        EXPECT_EQ(got.value(i), want.value(i)) << "line " << i + 1;
}

TEST(YangTxt, EmptyValuesAndNoLineForTheObject) {
    QString out;
    QTextStream stream(&out);
    ytest::PropertiesGrouping::Properties::Property p;
    // value is left unset and still gets its line.
    p.setKey("x");
    stream << p;
    EXPECT_EQ(out, "key: x\nvalue: \n");
}

// Filled test-model objects shared by the codec tests; golden.py describes the same ones.
#pragma once

#include "qmx/model/gen/testmodel.h"

namespace tmtest {

// Builds a Sample with fixed values in most of its fields, so that tests can encode, compare and
// alter the same object. The emptyUnions switch leaves address and mixed empty, and prop makes the
// entries of the property list. The label stays unset, which lets the equality test see it become
// set.
inline ytest::PropertiesGrouping::Properties::Property prop(const QString& k, const QString& v) {
    ytest::PropertiesGrouping::Properties::Property p;
    p.setKey(k);
    p.setValue(v);
    return p;
}

inline ytest::Sample fullSample(bool emptyUnions) {
    ytest::Sample s;
    s.setFlag(true);
    s.setSmall(0xAB);
    s.setMedium(0x1234);
    s.setSigned(-2);
    s.setCount(7);
    s.setBig(~quint64(0));
    // Three UTF-8 bytes, two characters: the last two bytes together are one e-acute.
    s.setText(QString::fromUtf8("h\xc3\xa9"));
    s.setBlob(QByteArray("\x0a\xff", 2));
    s.setOwner(qmx::CommonName::create("a/b"));
    s.setPercent(50);
    s.setCode("ab");
    s.setColor(ytest::GREEN);
    s.setShade(ytest::Color(7));
    if (!emptyUnions) {
        qmx::Union<QString, QString> address;
        address.set<1>("10.0.0.1");  // held as the first of the two string types
        s.setAddress(address);
        qmx::Union<quint32, QString> mixed;
        mixed.set<1>("x");
        s.setMixed(mixed);
    }
    s.setObservedId(5);
    s.setEnabled(true);
    s.setFlowAttributesLink(qmx::YangLink("x/y"));
    s.setFlowElementLinks({qmx::YangLink("l1"), qmx::YangLink("l2")});
    s.setStreams({"s1"});
    ytest::PropertiesGrouping::Properties props;
    props.setPropertys({prop("a", "b"), prop("c", "d")});
    s.getPropertiesGrouping().setProperties(props);
    ytest::Shape shape;
    ytest::Shape::Cases cases;
    // The case index has to match the selector passed next: SQUARE goes with case 1.
    cases.set<1>().setSide(9);
    shape.setShape(ytest::Shape::SQUARE, cases);
    s.setShape(shape);
    return s;
}

}  // namespace tmtest

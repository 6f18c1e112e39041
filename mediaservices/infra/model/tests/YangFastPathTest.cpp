// The storage and reading short cuts of the model hold to the plain forms:
// unions keeping small alternatives inside themselves copy, switch and clear
// like heap-held ones, and reading a stream over bytes in memory ends exactly
// as reading it through QDataStream does, for sound, cut and damaged input.
#include "LogCapture.h"
#include "TestModel.h"

#include "qmx/model/YangStream.h"
#include "qmx/model/YangXml.h"
#include "qmx/model/gen/pm.h"

#include <gtest/gtest.h>

#include <QBuffer>

using tmtest::fullSample;

namespace {

QByteArray encode(const qmx::YangBase& object, QDataStream::ByteOrder order = QDataStream::BigEndian) {
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setByteOrder(order);
    qmx::yang2stream(object, out);
    return bytes;
}

// ---- unions

TEST(UnionStorage, InlineAndHeapAlternativesCopySwitchAndClear) {
    // quint64 and QString live in the union, the grouping on the heap.
    typedef qmx::Union<quint64, ytest::PropertiesGrouping, QString> U;
    ytest::PropertiesGrouping group;
    ytest::PropertiesGrouping::Properties props;
    props.setPropertys({tmtest::prop("k", "v")});
    group.setProperties(props);

    U a;
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(a.index(), -1);
    a.set<2>(QStringLiteral("text"));
    U b = a;                 // inline string copied
    a.set<2>() += "-more";   // the copy keeps its own text
    EXPECT_EQ(b.get<2>(), QStringLiteral("text"));
    EXPECT_EQ(a.get<2>(), QStringLiteral("text-more"));

    a.set<1>(group);         // inline -> heap
    EXPECT_TRUE(a.is(1));
    EXPECT_EQ(a.get<2>(), QString());  // another alternative reads as its default
    b = a;                   // inline -> heap by assignment
    a.set<0>(42);            // heap -> inline
    EXPECT_EQ(a.get<0>(), 42u);
    ASSERT_TRUE(b.is(1));
    EXPECT_EQ(b.get<1>(), group);

    U c(b);                  // heap copy is deep
    b.set<1>().setProperties(ytest::PropertiesGrouping::Properties());
    EXPECT_EQ(c.get<1>(), group);
    EXPECT_NE(b.get<1>(), group);

    b = a;                   // heap -> inline by assignment
    EXPECT_EQ(b.get<0>(), 42u);
    const U& self = b;
    b = self;
    EXPECT_EQ(b.get<0>(), 42u);
    c = U();                 // heap -> empty
    EXPECT_TRUE(c.empty());
    a.set<2>(QStringLiteral("x"));
    a.clear();
    EXPECT_EQ(a.index(), -1);
    EXPECT_EQ(a.get<2>(), QString());
}

TEST(UnionStorage, CasesOfAChoiceStayDeepCopies) {
    ytest::Shape::Cases cases;
    cases.set<1>().setSide(9);
    ytest::Shape::Cases copy = cases;
    cases.set<1>().setSide(3);
    EXPECT_EQ(copy.get<1>().getSide(), 9);
    cases.set<0>().setRadius(4);
    copy = cases;
    cases.set<0>().setRadius(5);
    EXPECT_EQ(copy.get<0>().getRadius(), 4u);
}

// ---- stream reading: in-memory bytes against QDataStream

struct Outcome {
    bool ok;
    int status;
    qint64 pos;
    QByteArray object;  // what the object holds afterwards, also after a failure
    bool operator==(const Outcome& o) const {
        return ok == o.ok && status == o.status && pos == o.pos && object == o.object;
    }
};

void PrintTo(const Outcome& o, std::ostream* os) {
    *os << "ok=" << o.ok << " status=" << o.status << " pos=" << o.pos << " object=" << o.object.toHex().constData();
}

// The entry point, whose stream is a QBuffer: the in-memory reader. `skip`
// bytes are read first through the stream itself, so the object starts midway.
template <class T>
Outcome viaEntryPoint(const QByteArray& bytes, QDataStream::ByteOrder order, int skip) {
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QDataStream in(&buffer);
    in.setByteOrder(order);
    in.skipRawData(skip);
    T object;
    const bool ok = qmx::stream2yang(in, object);
    return {ok, int(in.status()), buffer.pos(), encode(object)};
}

// The same read through the stream reader on QDataStream, ended as the entry point ends it.
template <class T>
Outcome viaDataStream(const QByteArray& bytes, QDataStream::ByteOrder order, int skip) {
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QDataStream in(&buffer);
    in.setByteOrder(order);
    in.skipRawData(skip);
    T object;
    bool ok = true;
    qmx::YangStreamReader reader(in);
    try {
        reader.readYangBase("", object);
    } catch (const qmx::YangReaderError&) {
        ok = false;
        if (in.status() == QDataStream::Ok) in.setStatus(QDataStream::ReadCorruptData);
    }
    if (in.status() != QDataStream::Ok) ok = false;
    return {ok, int(in.status()), buffer.pos(), encode(object)};
}

template <class T>
void expectSameEnds(const QByteArray& sound, QDataStream::ByteOrder order, const char* what) {
    const QByteArray head("\x01\x02\x03", 3);
    auto check = [&](const QByteArray& bytes, int skip, const QString& how) {
        EXPECT_EQ(viaEntryPoint<T>(bytes, order, skip), viaDataStream<T>(bytes, order, skip))
            << what << ": " << how.toStdString();
    };
    check(sound, 0, "sound");
    check(head + sound + head, head.size(), "sound, after other bytes");
    for (int cut = 0; cut < sound.size(); ++cut) check(sound.left(cut), 0, QStringLiteral("cut at %1").arg(cut));
    for (int at = 0; at < sound.size(); ++at)
        for (char b : {'\x00', '\x01', '\x7f', '\xff'}) {
            QByteArray damaged = sound;
            damaged[at] = b;
            check(damaged, 0, QStringLiteral("byte %1 set to %2").arg(at).arg(int(uchar(b))));
        }
}

TEST(MemoryStreamReading, EndsAsQDataStreamDoes) {
    qmxtest::resetLogging();  // the short reads log; the lines are dropped
    for (auto order : {QDataStream::BigEndian, QDataStream::LittleEndian}) {
        expectSameEnds<ytest::Sample>(encode(fullSample(false), order), order, "sample");
        expectSameEnds<ytest::Sample>(encode(fullSample(true), order), order, "sample with empty unions");
    }
    // Counters of every width, and one holding a failure code.
    pm::IpStatGrouping ip;
    for (int i = 0; i < 3; ++i) {
        qmx::Union<quint8, skb::SkbCollectFailEnum> u8;
        u8.set<0>(quint8(200 + i));
        ip.setDscpIn(u8);
    }
    qmx::Union<quint64, skb::SkbCollectFailEnum> big;
    big.set<0>(~quint64(0) - 1);
    ip.setOctetsIn(big);
    big.set<1>(skb::SkbCollectFailEnum(1));
    ip.setPktCountOut(big);
    // A default grouping holds empty counters, which the checkers refuse on reading.
    expectSameEnds<pm::IpStatGrouping>(encode(ip), QDataStream::BigEndian, "ip counters");
    qmxtest::CaptureBackend::take();
}

TEST(MemoryStreamReading, StringsOfOddLengthAndNullOrEmptyTexts) {
    qmxtest::resetLogging();  // the short reads log; the lines are dropped
    // A property entry is two strings: key and value.
    typedef ytest::PropertiesGrouping::Properties::Property Property;
    const QByteArray cases[] = {
        QByteArray::fromHex("000000030061000000020062"),  // odd length: corrupt
        QByteArray::fromHex("ffffffff00000000"),          // null key, empty value
        QByteArray::fromHex("0000000400610062ffffffff"),  // "ab", null
        QByteArray::fromHex("7ffffffe0061"),              // a length far past the data
        QByteArray::fromHex("000000"),                    // the length itself cut
    };
    for (const QByteArray& bytes : cases)
        EXPECT_EQ(viaEntryPoint<Property>(bytes, QDataStream::BigEndian, 0),
                  viaDataStream<Property>(bytes, QDataStream::BigEndian, 0))
            << bytes.toHex().constData();
    qmxtest::CaptureBackend::take();
}

// ---- XML: the reader's look-ahead skips only what would have failed

QByteArray bulk(const QString& items) {
    return (QStringLiteral("<?xml version=\"1.0\"?><bulk xmlns=\"") + ytest::namespaceUri + "\">" + items +
            "</bulk>")
        .toUtf8();
}

TEST(XmlLookAhead, UnionAlternativeFollowsTheText) {
    struct Case {
        const char* text;
        int index;  // 0: the number, 1: the text
    };
    const Case cases[] = {{"12", 0}, {"0", 0}, {"4294967295", 0}, {"4294967296", 1}, {"-1", 1}, {"12abc", 1}, {"", 1}};
    qmxtest::resetLogging();
    for (const Case& c : cases) {
        ytest::Bulk back;
        ASSERT_TRUE(qmx::xml2yang(ytest::namespaceUri, "bulk",
                                  bulk(QStringLiteral("<item><name>a</name><mixed>%1</mixed></item>").arg(c.text)), back))
            << c.text;
        ASSERT_EQ(back.getItems().size(), 1) << c.text;
        const auto& mixed = back.getItems()[0].getMixed();
        EXPECT_EQ(mixed.index(), c.index) << c.text;
        if (c.index == 0) {
            EXPECT_EQ(QString::number(mixed.get<0>()), QString::fromLatin1(c.text));
        }
        if (c.index == 1) {
            EXPECT_EQ(mixed.get<1>(), QString::fromLatin1(c.text));
        }
    }
    EXPECT_EQ(qmxtest::CaptureBackend::take().size(), 0u);
}

TEST(XmlLookAhead, ListStopsAtAForeignOrMisnamedEntry) {
    const QString good = QStringLiteral("<item><name>a</name><mixed>1</mixed></item>");
    struct Case {
        QString after;
        const char* unread;
    };
    const Case cases[] = {
        {QStringLiteral("<item xmlns=\"urn:other\"><name>b</name><mixed>2</mixed></item>"), "item"},
        {QStringLiteral("<items><name>b</name><mixed>2</mixed></items>"), "items"},
        {QStringLiteral("<ite><name>b</name><mixed>2</mixed></ite>"), "ite"},
        // An entry whose own content fails stops the list too, and stays unread.
        {QStringLiteral("<item><mixed>2</mixed></item>"), "item"},
    };
    for (const Case& c : cases) {
        qmxtest::resetLogging();
        ytest::Bulk back;
        EXPECT_FALSE(qmx::xml2yang(ytest::namespaceUri, "bulk", bulk(good + good + c.after), back));
        EXPECT_EQ(back.getItems().size(), 2);
        EXPECT_EQ(qmxtest::CaptureBackend::messages(),
                  QStringList{QStringLiteral("Unread XML elements at the end of bulk starting with: ") + c.unread});
        qmxtest::CaptureBackend::take();
    }
}

}  // namespace

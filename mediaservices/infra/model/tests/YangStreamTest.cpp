// The binary form against vectors written independently (golden.py), the
// reading failures of the stream codec, and the visitor rules under a reader
// that has positions and stores names.
#include "ModelTestSupport.h"
#include "TestModel.h"

#include "qmx/model/YangStream.h"

#include <gtest/gtest.h>

#include <QVariant>

#include <climits>
#include <functional>

using tmtest::fullSample;
using tmtest::prop;

namespace {

using modeltest::encode;

// The error text a stream reader throws on these bytes, or "" when none.
QString readError(const QByteArray& bytes, qmx::YangBase& object) {
    QDataStream in(bytes);
    qmx::YangStreamReader reader(in);
    try {
        // Goes to the reader itself, because stream2yang turns a failure into false and a stream
        // status, and the exception text is needed here.
        reader.readYangBase("", object);
    } catch (const qmx::YangReaderError& e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}

class YangStream : public modeltest::LoggedTest {};

}  // namespace

// Each vector is used in both directions: the object is encoded and compared with it, then the
// vector is read into a fresh object that is encoded again. A mistake made alike in writer and
// reader therefore still shows against the golden bytes.
TEST_F(YangStream, BytesMatchIndependentVectorsAndReadBack) {
    const auto vectors = modeltest::vectorsIn(QMX_GOLDEN_FILE);
    ytest::PropertiesGrouping::Properties::Property nullKey, emptyKey;
    // nullKey and emptyKey differ only in the setKey call. QDataStream gives a null QString and an
    // empty one different length words, so each has its own vector.
    emptyKey.setKey("");
    emptyKey.setValue("");
    nullKey.setValue("");
    ytest::PropertiesGrouping::Properties three;
    three.setPropertys({prop("k1", "v1"), prop("k2", "v2"), prop("k3", "v3")});
    ytest::RpcReset::Input input;
    input.setTarget("t");

    struct Case {
        const char* name;
        // A temporary made in a row lives as long as cases, because aggregate brace initialisation
        // extends it through this reference. A constructor on Case would end that and leave the
        // reference dangling.
        const qmx::YangBase& object;
        std::function<qmx::YangBase*()> make;
    } cases[] = {
        {"property_ab", prop("a", "b"), [] { return new ytest::PropertiesGrouping::Properties::Property; }},
        {"property_null_key", nullKey, [] { return new ytest::PropertiesGrouping::Properties::Property; }},
        {"property_empty_key", emptyKey, [] { return new ytest::PropertiesGrouping::Properties::Property; }},
        {"properties_three", three, [] { return new ytest::PropertiesGrouping::Properties; }},
        {"sample_full", fullSample(false), [] { return new ytest::Sample; }},
        {"sample_empty_unions", fullSample(true), [] { return new ytest::Sample; }},
        {"rpc_input", input, [] { return new ytest::RpcReset::Input; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(vectors.contains(c.name));
        const QByteArray expected = vectors[c.name];
        EXPECT_EQ(encode(c.object).toHex(), expected.toHex());
        std::unique_ptr<qmx::YangBase> back(c.make());
        QDataStream in(expected);
        EXPECT_TRUE(qmx::stream2yang(in, *back));
        EXPECT_TRUE(in.atEnd());
        EXPECT_EQ(encode(*back).toHex(), expected.toHex());
    }
    // Spelled out by hand as well: 00000002 is a length in bytes, 0061 the one UTF-16 unit of "a",
    // and the same again for "b".
    EXPECT_EQ(vectors["property_ab"].toHex(), "000000020061000000020062");

    ytest::Sample back;
    QDataStream in(vectors["sample_full"]);
    ASSERT_TRUE(qmx::stream2yang(in, back));
    EXPECT_EQ(back.getShade(), ytest::Color(7));  // unrestricted: a number outside the table is kept
    EXPECT_TRUE(back.getText().at(1) == QChar(0xe9));
    EXPECT_FALSE(back.isLabelSet());
    EXPECT_TRUE(back.getAddress().is(0));
    EXPECT_TRUE(qmxtest::CaptureBackend::messages().isEmpty());
}

// Each row overwrites bytes of a good vector in place, so the fields ahead of the patch still read
// and the failure comes from the patched one.
TEST_F(YangStream, CorruptFieldsFailWithStatusTwoAndNoLog) {
    const QByteArray full = modeltest::vectorsIn(QMX_GOLDEN_FILE)["sample_full"];
    // Offsets of sample_full: percent 44, color 53, address index 61, owner string 34, shape index at the end.
    auto patched = [&](int at, const QByteArray& bytes) { return QByteArray(full).replace(at, bytes.size(), bytes); };
    // The common name row swaps the ten bytes of a/b, a length of 6 and three units, for those of
    // "a b", so no later offset moves. The choice row puts index 2 at size - 6 and cuts the last
    // two bytes, so the stream ends right after the index.
    struct Case {
        const char* what;
        QByteArray bytes;
        QString error;
        bool silent;
    } cases[] = {
        {"restricted enum 5", patched(53, QByteArray::fromHex("00000005")), "Invalid YANG content for color", true},
        {"percent 101", patched(44, QByteArray::fromHex("65")), "Invalid YANG content for percent", true},
        {"union index above N", patched(61, QByteArray::fromHex("00000002")), "Invalid YANG content for address", true},
        {"common name", patched(34, QByteArray::fromHex("00000006006100200062")), "Cannot parse this common name: a b", false},
        {"choice with no case", patched(full.size() - 6, QByteArray::fromHex("00000002")).left(full.size() - 2), "NULL", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ytest::Sample s;
        const QString error = readError(c.bytes, s);
        EXPECT_EQ(error, c.error);
        // The same bytes are read again through stream2yang, which must report the failure by its
        // result and the status rather than by an exception.
        QDataStream in(c.bytes);
        ytest::Sample again;
        EXPECT_FALSE(qmx::stream2yang(in, again));
        EXPECT_EQ(in.status(), QDataStream::ReadCorruptData);
        if (c.silent) {
            EXPECT_EQ(qmxtest::CaptureBackend::messages(), QStringList());
        }
        qmxtest::CaptureBackend::take();
    }
}

TEST_F(YangStream, NegativeUnionIndexTriesAlternativesOnTheBytesThatFollow) {
    const QByteArray full = modeltest::vectorsIn(QMX_GOLDEN_FILE)["sample_full"];
    // Only the four index bytes change, so the text of address still follows them and alternative
    // 0 can take it.
    QDataStream in(QByteArray(full).replace(61, 4, QByteArray::fromHex("ffffffff")));
    ytest::Sample s;
    EXPECT_TRUE(qmx::stream2yang(in, s));
    EXPECT_EQ(s.getAddress().get<0>(), "10.0.0.1");
}

namespace {
// Refuses the text "no"; any number passes.
struct RefuseNo {
    // The empty test comes first so that an unfilled union is refused; get<0>() is reached only
    // once is(0) holds. "no" gives false, "yes" and 7 give true.
    static bool check(const qmx::Union<QString, quint32>& u) { return !u.empty() && !(u.is(0) && u.get<0>() == "no"); }
};
}  // namespace

TEST_F(YangStream, NegativeUnionIndexEndsTheReadAtARefusedAlternative) {
    // Index -1, the text "no", then four bytes the next alternative would take as 7.
    const QByteArray bytes = QByteArray::fromHex("ffffffff" "00000004006e006f" "00000007");
    QDataStream in(bytes);
    qmx::YangStreamReader reader(in);
    qmx::YangPrType<qmx::Union<QString, quint32>, RefuseNo> value;
    try {
        qmx::visitRead(reader, "choice", value);
        // Reached if the reader went on: the next four bytes would give 7 under index 1, which
        // RefuseNo accepts, and the refused text would pass unnoticed.
        ADD_FAILURE() << "read on past the refused text, holding index " << value.get().index();
    } catch (const qmx::YangReaderError& e) {
        EXPECT_STREQ(e.what(), "Invalid YANG content for choice");
    }
    EXPECT_EQ(in.device()->pos(), 12);  // the four bytes after the text were left alone
}

TEST_F(YangStream, ShortStreamLogsStatusOne) {
    const QByteArray full = modeltest::vectorsIn(QMX_GOLDEN_FILE)["sample_full"];
    // The field sizes put 1 right after flag and 20 between big and text, while 40 falls inside
    // owner (bytes 34 to 43) and the last cut loses a single byte. Ending on a field boundary must
    // fail just like ending within a field.
    for (int cut : {0, 1, 20, 40, full.size() - 1}) {
        SCOPED_TRACE(cut);
        QDataStream in(full.left(cut));
        ytest::Sample s;
        EXPECT_FALSE(qmx::stream2yang(in, s));
        EXPECT_EQ(in.status(), QDataStream::ReadPastEnd);
        EXPECT_EQ(qmxtest::CaptureBackend::messages(), QStringList{"Problem reading from the stream: 1"});
        qmxtest::CaptureBackend::take();
    }
}

TEST_F(YangStream, ListCounts) {
    // A negative count reads nothing and is no error.
    QDataStream neg(QByteArray::fromHex("ffffffff"));
    ytest::PropertiesGrouping::Properties props;
    // An entry is put in beforehand so that an empty result shows the old list was cleared.
    props.setPropertys({prop("old", "x")});
    EXPECT_TRUE(qmx::stream2yang(neg, props));
    EXPECT_TRUE(props.getPropertys().isEmpty());

    // A count far beyond the data stops at the first entry read from a failed stream.
    for (const char* hex : {"7fffffff", "7fffffff00000002006100000002", "00000003000000020061"}) {
        SCOPED_TRACE(hex);
        QDataStream in(QByteArray::fromHex(hex));
        ytest::PropertiesGrouping::Properties p;
        EXPECT_FALSE(qmx::stream2yang(in, p));
        // The second and third texts hold a key but no complete value, so one partly read entry
        // may remain. Without the stop, a count of 7fffffff would ask for 2147483647 entries.
        EXPECT_LE(p.getPropertys().size(), 1);
        EXPECT_EQ(qmxtest::CaptureBackend::messages(), QStringList{"Problem reading from the stream: 1"});
        qmxtest::CaptureBackend::take();
    }
}

namespace {

// A reader with positions that stores names and records no counts or indexes,
// as the XML reader does: tokens are consumed in order.
class ScriptReader : public qmx::YangReader {
public:
    explicit ScriptReader(QVariantList tokens) : _tokens(std::move(tokens)) {}
    int at = 0;

    bool readNullableIsSet(const char* name) override { return next(name, QVariant::Bool).toBool(); }
    // -1 says that no index was recorded, which makes the visitor try the alternatives in turn.
    qint32 readUnionIndex(const char*) override { return -1; }
    bool readBool(const char* name) override { return next(name, QVariant::Bool).toBool(); }
    // The integer reads ask for an Int token, the type a plain C++ integer literal has in a
    // QVariant. The cast does no range check: 300 would arrive here as 44.
    quint8 readUInt8(const char* name) override { return quint8(next(name, QVariant::Int).toUInt()); }
    quint16 readUInt16(const char* name) override { return quint16(next(name, QVariant::Int).toUInt()); }
    qint32 readInt(const char* name) override { return next(name, QVariant::Int).toInt(); }
    quint32 readUInt32(const char* name) override { return next(name, QVariant::Int).toUInt(); }
    quint64 readUInt64(const char* name) override { return next(name, QVariant::Int).toULongLong(); }
    QString readString(const char* name) override { return next(name, QVariant::String).toString(); }
    QByteArray readBytes(const char* name) override { return next(name, QVariant::String).toByteArray(); }
    void readYangBase(const char*, qmx::YangBase& object) override { object.accept(*this); }
    bool readEnum(const char* name, qint32&, QString& text) override {
        text = next(name, QVariant::String).toString();
        return false;
    }
    bool readEmptyFalse(const char* name) override { return next(name, QVariant::Bool).toBool(); }
    // No count is known up front, so a list read with this reader ends at the first entry that
    // fails.
    qint32 beginList(const char*) override { return INT_MAX; }
    void endList(const char*) override {}
    qmx::YangReaderPos* getPosition() const override { return new Pos(at); }
    // The cast relies on p having come from getPosition() of a ScriptReader.
    void setPosition(const qmx::YangReaderPos& p) override { at = static_cast<const Pos&>(p).at; }

private:
    struct Pos : qmx::YangReaderPos {
        explicit Pos(int a) : at(a) {}
        bool equals(const qmx::YangReaderPos& o) const override { return at == static_cast<const Pos&>(o).at; }
        int at;
    };
    // Throws before at moves, so a token of the wrong type stays for the next attempt. With {1, 2,
    // "x", 3} and two numbers read, a third number read fails with at still 2.
    QVariant next(const char* name, QVariant::Type type) {
        if (at >= _tokens.size() || _tokens[at].type() != type)
            throw qmx::YangReaderError(QStringLiteral("Missing XML element ") + QString::fromLatin1(name));
        return _tokens[at++];
    }
    QVariantList _tokens;
};

template <class T>
QString readWith(ScriptReader& r, T& value) {
    try {
        qmx::visitRead(r, "f", value);
    } catch (const qmx::YangReaderError& e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}

}  // namespace

TEST(YangVisitors, NameFormatEnumsAndCommonNames) {
    struct Case {
        QVariantList tokens;
        QString error;
    } enums[] = {{{"green"}, ""}, {{"GREEN"}, "Invalid value for enum f: GREEN"}, {{""}, "Invalid value for enum f: "}};
    for (const auto& c : enums) {
        ScriptReader r(c.tokens);
        ytest::Color color = ytest::RED;
        EXPECT_EQ(readWith(r, color), c.error);
        if (c.error.isEmpty()) {
            EXPECT_EQ(color, ytest::GREEN);
        }
    }
    ScriptReader bad({"a b"});
    qmx::CommonName cn;
    EXPECT_EQ(readWith(bad, cn), "Cannot parse this common name: a b");
}

TEST(YangVisitors, PositionsAbsorbErrorsInOptionalsListsAndUnions) {
    // An invalid optional value stays unset and its token unread.
    ScriptReader opt({true, "x"});
    qmx::YangNullable<quint32> o;
    EXPECT_EQ(readWith(opt, o), "");
    EXPECT_FALSE(o.isSet);
    EXPECT_EQ(opt.at, 1);

    // A list stops at the first entry that fails and keeps the earlier ones.
    ScriptReader list({1, 2, "x", 3});
    // The 9 must be gone afterwards: reading replaces the list.
    QList<quint32> l = {9};
    EXPECT_EQ(readWith(list, l), "");
    EXPECT_EQ(l, (QList<quint32>{1, 2}));
    EXPECT_EQ(list.at, 2);

    // Without indexes the alternatives are tried in order.
    struct Case {
        QVariant token;
        int index;
    } unions[] = {{5, 0}, {"abc", 1}, {true, -1}};
    for (const auto& c : unions) {
        ScriptReader r({c.token});
        qmx::Union<quint32, QString> u;
        // Filled beforehand, so index -1 for the Bool token shows that a failed read empties the
        // union.
        u.set<0>(1);
        EXPECT_EQ(readWith(r, u), "");
        EXPECT_EQ(u.index(), c.index);
    }

    // A restricted union whose checker refuses every alternative.
    struct Even {
        static bool check(const qmx::Union<quint32, QString>& u) { return u.is(0) && u.get<0>() % 2 == 0; }
    };
    ScriptReader odd({3});
    qmx::YangPrType<qmx::Union<quint32, QString>, Even> pr;
    EXPECT_EQ(readWith(odd, pr), "Invalid YANG content for f");
    // The number 3 is read and refused by Even, then the position goes back to 0, where the
    // QString alternative finds an Int token and fails too.
    EXPECT_EQ(odd.at, 0);
    ScriptReader even({4});
    EXPECT_EQ(readWith(even, pr), "");
    EXPECT_EQ(pr.get().get<0>(), 4u);

    // An empty choice is an error of its own.
    ScriptReader none({"zzz"});
    ytest::Shape shape;
    // The plain union above ended empty without an error when nothing matched; a choice reports
    // one.
    EXPECT_EQ(readWith(none, shape), "NULL");
}

/*
 * Checks that one sequence of handle calls can write, read or measure a packet, depending on the
 * stream it is given. The encoder appends to its buffer, the decoder moves a position forward up
 * to a maximum size, and the sizer reports the length the encoder would produce. Integers travel
 * with the high byte first. Going past the limit throws PacketError, and the tests pin most of its
 * texts, since these show the position and size at the moment of failure.
 */
#include "qmx/service/PacketCodec.h"

#include <gtest/gtest.h>

#include <functional>

using namespace qmx;

namespace {

QByteArray bytes(std::initializer_list<int> b) {
    QByteArray out;
    for (int v : b) out.append(static_cast<char>(v));
    return out;
}

// Turns a throw into a comparable string. Only PacketError is caught; another exception type
// passes through and fails the test.
std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const PacketError& e) {
        return e.what();
    }
    return "<none>";
}

struct Record {
    quint16 a = 0;
    quint64 b = 0;
    QString name;
};

// The one description of the packet used for all three streams: 2 + 5 + 8 = 15 bytes. The record
// is taken by non-const reference because a decoder fills it.
void layout(PacketStream& s, Record& r) {
    s.handleUInt16(r.a);
    s.handleUInt40(r.b);
    s.handleNullString(8, r.name);
}

TEST(PacketCodec, DecodesBigEndianIntegers) {
    PacketDecoder d(bytes({1, 2, 3, 4, 5, 6, 7, 8}));
    quint16 a = 0;
    quint32 b = 0, c = 0;
    d.handleUInt16(a);
    d.handleUInt24(b);
    d.handleUInt24(c);
    EXPECT_EQ(a, 0x0102);
    EXPECT_EQ(b, 0x030405u);
    EXPECT_EQ(c, 0x060708u);
    EXPECT_EQ(d.getRemainingBytes(), 0);
    EXPECT_EQ(d.getPos(), 8);
}

TEST(PacketCodec, EncodesWideIntegersAndIgnoresHighBits) {
    struct Case {
        int width;
        quint64 value;
        QByteArray expected;
    };
    // The first value has 0xFF above its low 40 bits, and that byte must not show up in the
    // output.
    const Case cases[] = {
        {40, 0xFF0102030405ULL, bytes({1, 2, 3, 4, 5})},
        {48, 0x010203040506ULL, bytes({1, 2, 3, 4, 5, 6})},
        {64, 0x0102030405060708ULL, bytes({1, 2, 3, 4, 5, 6, 7, 8})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        PacketEncoder e;
        quint64 v = c.value;
        if (c.width == 40) e.handleUInt40(v);
        if (c.width == 48) e.handleUInt48(v);
        if (c.width == 64) e.handleUInt64(v);
        EXPECT_EQ(e.getBuffer(), c.expected);
        EXPECT_EQ(v, c.value);  // the encoder leaves the variable alone
        PacketDecoder d(e.getBuffer());
        quint64 back = 0;
        if (c.width == 40) d.handleUInt40(back);
        if (c.width == 48) d.handleUInt48(back);
        if (c.width == 64) d.handleUInt64(back);
        // Width 64 is handled apart because shifting a 64-bit value by 64 is undefined. For width
        // 40 the mask turns 0xFF0102030405 into 0x0102030405.
        EXPECT_EQ(back, c.value & (c.width == 64 ? ~0ULL : ((1ULL << c.width) - 1)));
    }
}

TEST(PacketCodec, OverrunsThrowAndKeepPosition) {
    const QByteArray four = bytes({1, 2, 3, 4});
    // The second argument is the start position, so this decoder begins at the end and even one
    // byte is too many.
    PacketDecoder d(four, 4);
    uchar u = 0;
    EXPECT_EQ(errorOf([&] { d.handleUInt8(u); }), "Reading past the packet size: 4>=4");
    PacketDecoder d2(four, 2);
    QByteArray out;
    EXPECT_EQ(errorOf([&] { d2.handleByteArray(3, out); }), "Reading past the packet size: 2+3>4");
    EXPECT_EQ(d2.getPos(), 2);
    // 2 + -1 is not above 4, so the sum alone would let this through; a negative length has to be
    // refused in its own right.
    EXPECT_EQ(errorOf([&] { d2.handleByteArray(-1, out); }), "Reading past the packet size: 2+-1>4");
    PacketDecoder d3(four);
    EXPECT_EQ(errorOf([&] { d3.jumpBytes(5); }), "Cannot jump: jump_position=5  maxsize=4");
    EXPECT_EQ(errorOf([&] { d3.jumpBytes(-1); }), "Cannot jump: jump_position=-1  maxsize=4");
    EXPECT_EQ(errorOf([&] { d3.jumpBytes(0x7fffffff); }), "Cannot jump: jump_position=2147483647  maxsize=4");
    // Leaves one byte for a two-byte read. Unlike handleByteArray, which fails before it moves,
    // the integer is read byte by byte and the position stays advanced.
    d3.jumpBytes(3);
    quint16 w = 0;
    EXPECT_NE(errorOf([&] { d3.handleUInt16(w); }), "<none>");
    EXPECT_EQ(d3.getPos(), 4);  // the first byte of the pair was consumed
}

TEST(PacketCodec, MaxSizeAndCopies) {
    PacketDecoder d(bytes({1, 2, 3, 4}));
    d.setMaxSize(2);
    EXPECT_EQ(d.getMaxSize(), 2);
    quint16 w = 0;
    d.handleUInt16(w);
    uchar u = 0;
    EXPECT_EQ(errorOf([&] { d.handleUInt8(u); }), "Reading past the packet size: 2>=2");
    // A copy keeps the position, 2, but not the lowered limit, so it can go on to read the third
    // byte.
    PacketDecoder copy(d);
    EXPECT_EQ(copy.getMaxSize(), 4);
    copy.handleUInt8(u);
    EXPECT_EQ(u, 3);
    // A limit beyond the data is cut back to the four bytes there are.
    d.setMaxSize(10);
    EXPECT_EQ(d.getMaxSize(), 4);
}

TEST(PacketCodec, Strings) {
    PacketEncoder e;
    QString abc = "abc", long_ = "abcdefghij";
    e.handleNullString(8, abc);
    EXPECT_EQ(e.getBuffer(), bytes({'a', 'b', 'c', 0, 0, 0, 0, 0}));
    e.reset();
    // A text that fills the field gets no terminating zero, and the caller's string is shortened
    // to what was written.
    e.handleNullString(8, long_);
    EXPECT_EQ(e.getBuffer(), QByteArray("abcdefgh"));
    EXPECT_EQ(long_, "abcdefgh");
    // The text ends at the first zero; the bytes after it in the field do not become part of it.
    PacketDecoder d(bytes({'a', 0, 'b', 1, 2, 3, 4, 5}));
    QString t;
    d.handleNullString(8, t);
    EXPECT_EQ(t, "a");

    PacketDecoder s(bytes({'a', 'b', 0, 'c', 'd'}));
    s.handleString(5, t);
    EXPECT_EQ(t, "ab");
    EXPECT_EQ(s.getPos(), 5);
    e.reset();
    // One character, two bytes in UTF-8: with length 1 the encoder still writes both and does not
    // split the character.
    QString acute = QString::fromUtf8("\xC3\xA9");
    e.handleString(1, acute);
    EXPECT_EQ(e.getBuffer(), bytes({0xC3, 0xA9}));
}

TEST(PacketCodec, SizerMatchesEncoder) {
    Record r{0x1234, 0x0102030405, "name"};
    PacketSizer sizer;
    layout(sizer, r);
    PacketEncoder enc;
    layout(enc, r);
    EXPECT_EQ(sizer.getSize(), 15);
    EXPECT_EQ(enc.getBuffer().size(), 15);
    PacketDecoder dec(enc.getBuffer());
    Record back;
    layout(dec, back);
    EXPECT_EQ(back.a, r.a);
    EXPECT_EQ(back.b, r.b);
    EXPECT_EQ(back.name, r.name);
    EXPECT_EQ(dec.getType(), PacketStream::Decoder);
    EXPECT_EQ(enc.getType(), PacketStream::Encoder);
    EXPECT_EQ(sizer.getType(), PacketStream::Sizer);
}

}  // namespace

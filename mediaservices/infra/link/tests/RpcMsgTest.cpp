/*
 * Tests the 16-byte RPC header, the parsing of message bodies, the result code encoding and the
 * cutting of a byte stream into frames. Headers are written and compared as hex, which pins down
 * the byte order and position of each field. Parsing starts from hand-made bodies whose declared
 * length may disagree with their real size. The frame cutter is fed a stream in two pieces, since
 * a frame can arrive split at any byte.
 */
#include "LinkTestApp.h"
#include "qmx/FrameCutter.h"
#include "qmx/RpcMsg.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using qmx::RpcMsg;
using qmx::RpcMsgHeader;

namespace {

// Wraps the message returned by fromBody so that it is deleted when the test is done with it.
std::unique_ptr<RpcMsg> parse(const QByteArray& body) {
    return std::unique_ptr<RpcMsg>(
        RpcMsg::fromBody(reinterpret_cast<const unsigned char*>(body.constData()), quint32(body.size())));
}

// Builds a raw header. The first byte holds the version in its high half and the type in its low
// half, so 0x22 is version 2, type 2. The length goes big-endian into bytes 5 and 6, and the
// extension length into byte 13.
QByteArray header(unsigned char first, quint16 length, unsigned char ext = 0) {
    QByteArray h(16, '\0');
    h[0] = char(first);
    h[5] = char(length >> 8);
    h[6] = char(length);
    h[13] = char(ext);
    return h;
}

class RpcMsgTest : public ::testing::Test {
protected:
    void SetUp() override { qmxtest::resetLogging(); }
};

}  // namespace

TEST_F(RpcMsgTest, QueryHeaderBytes) {
    const QByteArray big = RpcMsgHeader::createQuery(0x0102, 65535, 7).write();
    EXPECT_EQ(big.toHex(), QByteArray("2201020007ffff000000000000000000"));
    const QByteArray small = RpcMsgHeader::createQuery(0x0102, 12, 7).write();
    EXPECT_EQ(small.toHex(), QByteArray("220102000700") + "0c000000000000000000");
    // The length field has 16 bits, so 70000 is written as 0xFFFF rather than wrapping to 4464.
    EXPECT_EQ(RpcMsgHeader::createQuery(1, 70000, 1).write().mid(5, 2).toHex(), QByteArray("ffff"));
    const QByteArray event = RpcMsgHeader::createEvent(0x01020304, 8).write();
    EXPECT_EQ(event.toHex(), QByteArray("21000000000008010203040000000000"));
}

// The answer changes the type from 2 to 3 and takes its own length, 4. Bytes 1, 2, 4 and 10 to 12
// come back exactly as the query sent them.
TEST_F(RpcMsgTest, AnswerKeepsSessionAndReserved) {
    QByteArray q = header(0x22, 0);
    q[1] = 0x12; q[2] = 0x34; q[4] = 9; q[10] = 5; q[11] = 0x01; q[12] = 0x02;
    auto msg = parse(q);
    ASSERT_TRUE(msg->isValid());
    EXPECT_TRUE(msg->isSyncQuery());
    const QByteArray a = msg->createAnswer(4).write();
    EXPECT_EQ(a.toHex(), QByteArray("23123400090004000000050102000000"));
}

TEST_F(RpcMsgTest, ParseTable) {
    struct Case {
        const char* name;
        QByteArray body;
        bool valid;
        const char* log;
        quint32 payload;
        int result;
    };
    // Byte 13 announces four extension bytes. With three present the header is incomplete; with
    // four they are skipped and the payload is empty.
    QByteArray ext19 = header(0x22, 0, 4) + QByteArray(3, 'x');
    QByteArray ext20 = header(0x22, 0, 4) + QByteArray(4, 'x');
    // A length of 0xFFFF means that the real size comes from the body: 70000 - 16 = 69984 payload
    // bytes.
    QByteArray big = header(0x22, 0xFFFF) + QByteArray(70000 - 16, 'p');
    // Bytes beyond the declared length are ignored, so 10 of these 20 count. Declaring 30 when 20
    // are present makes the message invalid.
    QByteArray ten = header(0x22, 10) + QByteArray(20, 'p');
    QByteArray thirty = header(0x22, 30) + QByteArray(20, 'p');
    // In an answer, a payload of at least four bytes starts with the result code. 0xFFFFFFF7 is
    // -9, and after removing it no payload remains. Three bytes are too few for a code, so they
    // stay payload with result 0.
    QByteArray minus9 = header(0x23, 4) + QByteArray("\xFF\xFF\xFF\xF7", 4);
    QByteArray three = header(0x23, 3) + QByteArray("abc", 3);
    const std::vector<Case> cases = {
        {"15 bytes", QByteArray(15, '\x22'), false, "RPC: Error parsing header: msg length too small", 0, 0},
        {"empty query", header(0x22, 0), true, nullptr, 0, 0},
        {"version 3", header(0x32, 0), false, "RPC: invalid version 3!=2", 0, 0},
        {"type 0", header(0x20, 0), false, "RPC: invalid message type: 0", 0, 0},
        {"type 4", header(0x24, 0), false, "RPC: invalid message type: 4", 0, 0},
        {"extension cut", ext19, false, "RPC: Error parsing header! Message length is too small", 0, 0},
        {"extension skipped", ext20, true, nullptr, 0, 0},
        {"0xFFFF length", big, true, nullptr, 69984, 0},
        {"shorter payload", ten, true, nullptr, 10, 0},
        {"incoherent", thirty, false, nullptr, 0, 0},
        {"answer -9", minus9, true, nullptr, 0, -9},
        {"answer of 3 bytes", three, true, nullptr, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qmxtest::CaptureBackend::take();
        auto msg = parse(c.body);
        EXPECT_EQ(msg->isValid(), c.valid);
        if (c.log) {
            EXPECT_TRUE(linktest::logged(c.log));
        }
        if (c.valid) {
            EXPECT_EQ(msg->getLength(), c.payload);
            EXPECT_EQ(msg->getRpcError(), c.result);
            // A valid message has a payload pointer even when its length is 0, so a null pointer
            // marks an invalid message and not an empty one.
            EXPECT_NE(msg->getPayload(), nullptr);
        } else {
            EXPECT_EQ(msg->getPayload(), nullptr);
            EXPECT_EQ(msg->errorMsg(), c.log ? QString("RPC: failed to parse the header")
                                             : QString("RPC: incoherent length information"));
        }
    }
    EXPECT_EQ(parse(three)->getPayload()[2], 'c');
    EXPECT_EQ(parse(ext20)->getMsgType(), 2);
}

TEST_F(RpcMsgTest, ResultCodeBytes) {
    QByteArray out("x");
    // The code is appended to what the buffer already holds: the "x" stays as 78, followed by -3
    // as four big-endian bytes in two's complement.
    RpcMsg::writeQmxErr(out, -3);
    EXPECT_EQ(out.toHex(), QByteArray("78fffffffd"));
    EXPECT_EQ(RpcMsg::readQmxErr(reinterpret_cast<const unsigned char*>(out.constData() + 1)), -3);
    QByteArray one;
    RpcMsg::writeQmxErr(one, 1);
    EXPECT_EQ(one.toHex(), QByteArray("00000001"));
}

// The frame cutter over every split of a stream of three frames, one of them empty.
TEST(FrameCutter, EverySplitDeliversEachBodyOnce) {
    // Each frame is a three-byte big-endian length followed by its body: 5 + 3 + 8 = 16 bytes. The
    // size is passed because of the zero bytes, and the literals are split so that "ab" is not
    // read as part of the hex escape.
    const QByteArray stream = QByteArray("\x00\x00\x02" "ab" "\x00\x00\x00" "\x00\x00\x05" "hello", 16);
    // Both ends are included, so one of the two pieces may be empty.
    for (int cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        QByteArray buffer;
        QList<QByteArray> bodies;
        auto feed = [&](const QByteArray& part) {
            buffer += part;
            const uint32_t used = qmx::cutFrames(reinterpret_cast<const unsigned char*>(buffer.constData()),
                                                 uint32_t(buffer.size()), [&](const unsigned char* b, uint32_t n) {
                                                     bodies << QByteArray(reinterpret_cast<const char*>(b), int(n));
                                                 });
            // Only the consumed bytes go. With a cut at 6, the first call takes the five bytes of
            // "ab" and leaves one prefix byte for the next.
            buffer.remove(0, int(used));
        };
        feed(stream.left(cut));
        feed(stream.mid(cut));
        ASSERT_EQ(bodies.size(), 3);
        EXPECT_EQ(bodies[0], QByteArray("ab"));
        EXPECT_TRUE(bodies[1].isEmpty());
        EXPECT_EQ(bodies[2], QByteArray("hello"));
        EXPECT_TRUE(buffer.isEmpty());
    }
}

// The prefix announces 16777215 bytes and only one has arrived. Nothing is delivered or consumed,
// so the prefix stays in the buffer and is read again when more data comes.
TEST(FrameCutter, LargestLengthWaitsForItsBody) {
    const unsigned char prefix[4] = {0xFF, 0xFF, 0xFF, 0x01};
    int delivered = 0;
    EXPECT_EQ(qmx::cutFrames(prefix, 4, [&](const unsigned char*, uint32_t) { ++delivered; }), 0u);
    EXPECT_EQ(delivered, 0);
}

// Reassembly of a TURN stream (TCP or TLS relay leg): STUN messages and padded
// ChannelData frames, cut anywhere.
#include "connhandlerfunc.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Builds a STUN message of 20 header bytes and bodyLen body bytes. The whole message starts out as
// fill, so its last byte tells one message from another in the Collector's notes.
std::vector<uint8_t> stunMsg(uint16_t bodyLen, uint8_t fill)
{
  std::vector<uint8_t> m(20 + bodyLen, fill);
  m[0] = 0x01;  // Binding response
  m[1] = 0x01;
  // Big-endian length of the body alone: a bodyLen of 20 gives a message of 40 bytes.
  m[2] = uint8_t(bodyLen >> 8);
  m[3] = uint8_t(bodyLen);
  // The STUN magic cookie 0x2112A442, which tells a real message from one that merely starts
  // alike.
  m[4] = 0x21, m[5] = 0x12, m[6] = 0xA4, m[7] = 0x42;
  return m;
}

std::vector<uint8_t> channelData(uint16_t channel, uint16_t len, uint8_t fill, bool padded = true)
{
  std::vector<uint8_t> f{uint8_t(channel >> 8), uint8_t(channel), uint8_t(len >> 8), uint8_t(len)};
  f.insert(f.end(), len, fill);
  // Padding up to a multiple of 4 is not counted in the length field: len 5 makes 4 + 5 = 9 bytes,
  // sent as 12.
  if (padded)
    while (f.size() % 4) f.push_back(0);
  return f;
}

// Notes each delivered frame as text: its kind, size and last byte. The sink holds this object's
// address as its context, so a Collector must stay where it was built.
struct Collector {
  std::vector<std::string> seen;
  ConnStreamSink sink{[](void* c, ConnEntry*, const uint8_t* m, size_t n) {
                        static_cast<Collector*>(c)->seen.push_back("stun" + std::to_string(n) + ":" +
                                                                   std::to_string(m[n - 1]));
                      },
                      [](void* c, ConnEntry*, uint16_t ch, const uint8_t* d, size_t n) {
                        static_cast<Collector*>(c)->seen.push_back("cd" + std::to_string(ch) + "/" +
                                                                   std::to_string(n) + ":" + std::to_string(d[n - 1]));
                      },
                      this};
};

struct Stream : ::testing::Test {
  std::unique_ptr<ConnEntry> e = std::make_unique<ConnEntry>();
  Collector got;
  void SetUp() override { *e = ConnEntry{}; }
  void TearDown() override { g_free(e->partial); }
  void feed(const std::vector<uint8_t>& d) { connhandler_tcp_relay_input(e.get(), d.data(), d.size(), &got.sink); }
};

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
  std::vector<uint8_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Channel 0x4000 prints as 16384 and 0x4001 as 16385. The ChannelData frame of length 0 in mixed()
// has no entry here: it must be consumed without a call to the sink, which reads byte n - 1.
const std::vector<std::string> kWanted = {"stun40:7", "stun20:0", "cd16384/160:1", "cd16384/5:2",
                                          "cd16385/1250:3", "stun24:9", "cd16384/7:4"};

std::vector<uint8_t> mixed()
{
  auto zeroStun = stunMsg(0, 0);
  // Lengths 5, 1250 and 7 need 3, 2 and 1 padding bytes, so a wrong padding count shifts every
  // later frame.
  return cat({stunMsg(20, 7), zeroStun, channelData(0x4000, 160, 1), channelData(0x4000, 5, 2),
              channelData(0x4000, 0, 0), channelData(0x4001, 1250, 3), stunMsg(4, 9), channelData(0x4000, 7, 4)});
}

TEST_F(Stream, WholeStreamInOneRead)
{
  feed(mixed());
  EXPECT_EQ(got.seen, kWanted);
  EXPECT_EQ(e->partialFill, 0u);
}

TEST_F(Stream, CutAtEveryPositionGivesTheSameFrames)
{
  const auto all = mixed();
  // From 1 to size - 1, so that neither half is empty and cuts also fall inside headers and
  // padding.
  for (size_t cut = 1; cut < all.size(); ++cut) {
    SetUp();
    got.seen.clear();
    feed({all.begin(), all.begin() + long(cut)});
    feed({all.begin() + long(cut), all.end()});
    ASSERT_EQ(got.seen, kWanted) << "cut at " << cut;
    ASSERT_EQ(e->partialFill, 0u);
    g_free(e->partial);
  }
}

TEST_F(Stream, ByteByByte)
{
  for (uint8_t b : mixed()) feed({b});
  EXPECT_EQ(got.seen, kWanted);
}

TEST_F(Stream, GarbageDropsTheLeftoverAndTheStreamGoesOn)
{
  auto bad = channelData(0x4000, 10, 1);
  // A first byte of 0x80 begins neither STUN (top bits 00) nor ChannelData (01). With no length to
  // skip by, the rest of the read is given up, the partial frame included.
  bad.insert(bad.end(), {0x80, 1, 2, 3, 4, 5});
  auto partial = channelData(0x4000, 100, 5);
  bad.insert(bad.end(), partial.begin(), partial.end());
  feed(bad);
  EXPECT_EQ(got.seen, std::vector<std::string>{"cd16384/10:1"});
  EXPECT_EQ(e->partialFill, 0u);
  feed(channelData(0x4000, 3, 6));
  EXPECT_EQ(got.seen.back(), "cd16384/3:6");
}

TEST_F(Stream, StunLookalikeWithoutCookieIsDropped)
{
  auto m = stunMsg(8, 1);
  m[4] = 0;
  // The intact frame behind the lookalike is lost too, since both came in one read.
  feed(cat({m, channelData(0x4000, 4, 2)}));
  EXPECT_TRUE(got.seen.empty());
  EXPECT_EQ(e->partialFill, 0u);
}

TEST_F(Stream, FrameLargerThanTheBufferIsDroppedNotWaitedFor)
{
  // Announces 65535 bytes of data with only 3 present.
  std::vector<uint8_t> head{0x40, 0x00, 0xFF, 0xFF, 1, 2, 3};
  feed(head);
  EXPECT_EQ(e->partialFill, 0u);
  feed(channelData(0x4000, 2, 8));
  EXPECT_EQ(got.seen, std::vector<std::string>{"cd16384/2:8"});
}

TEST_F(Stream, LargeFramesAcrossManyReadsFillTheBufferWithoutLoss)
{
  // Two frames of 20000 bytes fed in 15120-byte reads, like the socket does.
  auto all = cat({channelData(0x4000, 20000, 1), channelData(0x4000, 20000, 2), stunMsg(16, 3)});
  // The total is 2 * 20004 + 36 = 40044 bytes, so the first frame ends inside the second read and
  // the last read is a short one.
  for (size_t pos = 0; pos < all.size(); pos += CONN_INPUT_BUF_SIZE)
    feed({all.begin() + long(pos), all.begin() + long(std::min(all.size(), pos + CONN_INPUT_BUF_SIZE))});
  EXPECT_EQ(got.seen, (std::vector<std::string>{"cd16384/20000:1", "cd16384/20000:2", "stun36:3"}));
}

}  // namespace

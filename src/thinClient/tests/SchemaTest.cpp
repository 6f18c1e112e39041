// The log message schema: presence, closed enums, unknown fields, golden bytes.
#include "Signalling.pb.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Builds the string byte by byte, so zero bytes are kept where a plain literal would be cut off at
// the first one.
std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

TEST(SignallingSchema, GoldenEncodings) {
    logCommon::Message pong;
    pong.set_signalling(logCommon::SIG_PONG);
    EXPECT_EQ(pong.SerializeAsString(), Bytes({0x08, 0x02}));

    logCommon::Message part;
    part.set_signalling(logCommon::SIG_RESPONSE_LOGS);
    part.set_data("");
    part.set_filename("a");
    part.set_size(0);
    // Fields that were set are written even when empty or zero: 12 00 is the empty data and 20 00
    // the size 0.
    EXPECT_EQ(part.SerializeAsString(), Bytes({0x08, 0x04, 0x12, 0x00, 0x1a, 0x01, 'a', 0x20, 0x00}));

    logCommon::Message level;
    level.set_userid("u");
    level.set_level(logCommon::SIG_LOG_WARN);
    level.set_signalling(logCommon::SIG_LOG_LEVEL);
    // Set in reverse order above, yet written by field number: 1, 5, 6.
    EXPECT_EQ(level.SerializeAsString(), Bytes({0x08, 0x07, 0x28, 0x04, 0x32, 0x01, 'u'}));

    logCommon::Message negative;
    negative.set_size(-1);
    // A negative value is sign-extended to 64 bits, and at seven bits a byte that takes ten bytes.
    EXPECT_EQ(negative.SerializeAsString().size(), 11u);  // tag + ten-byte varint
}

TEST(SignallingSchema, DecodingKeepsPresenceAndUnknownValues) {
    struct Case {
        std::string bytes;
        bool ok;
        bool signalling;
        bool level;
        std::string reencoded;
    } cases[] = {
        {"", true, false, false, ""},
        {Bytes({0x08, 0x0c}), true, false, false, Bytes({0x08, 0x0c})},       // signalling 12 kept unknown
        {Bytes({0x28, 0x00}), true, false, false, Bytes({0x28, 0x00})},       // level 0
        {Bytes({0x28, 0x07}), true, false, false, Bytes({0x28, 0x07})},       // level 7
        {Bytes({0x08, 0x01, 0x08, 0x03}), true, true, false, Bytes({0x08, 0x03})},  // last value wins
        {Bytes({0x28, 0x02, 0x08, 0x01}), true, true, true, Bytes({0x08, 0x01, 0x28, 0x02})},
        {Bytes({0x78, 0x05, 0x08, 0x01}), true, true, false, Bytes({0x08, 0x01, 0x78, 0x05})},  // field 15 kept
        {Bytes({0x08}), false, false, false, ""},                              // truncated varint
        {Bytes({0x12, 0x05, 'a'}), false, false, false, ""},                   // length past the end
        {Bytes({0x0f, 0x01}), false, false, false, ""},                        // illegal wire type
    };
    for (const auto& c : cases) {
        logCommon::Message m;
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        ASSERT_EQ(m.ParseFromString(c.bytes), c.ok);
        // After a failed parse the message's content means nothing, so only the result is checked.
        if (!c.ok) continue;
        EXPECT_EQ(m.has_signalling(), c.signalling);
        EXPECT_EQ(m.has_level(), c.level);
        // Known fields come first and unknown ones after them, so 78 05 08 01 turns into 08 01 78
        // 05; no value is lost on the way.
        EXPECT_EQ(m.SerializeAsString(), c.reencoded);
    }
}

TEST(SignallingSchema, AbsentFieldIsNotThePing) {
    logCommon::Message m;
    EXPECT_FALSE(m.has_signalling());
    // The getter alone cannot tell a ping from a record without signalling, so code that acts on a
    // record has to ask has_signalling first.
    EXPECT_EQ(m.signalling(), logCommon::SIG_PING);  // the default, yet absent
    EXPECT_EQ(m.level(), logCommon::SIG_LOG_TRACE);
    EXPECT_EQ(m.ByteSizeLong(), 0u);
}

}  // namespace

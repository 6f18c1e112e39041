/*
 * Pins down the exact bytes of the telemetry messages on the wire, and what the parser leaves
 * behind when an envelope lacks a usable type.
 */
#include "TelemetryDataMessage.pb.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace tolq::communication;

TEST(TelemetryDataMessage, WireLayout) {
    TelemetryMessage request;
    request.set_type(eTelemetryClientDataRequest);
    EXPECT_EQ(std::string("\x08\x01", 2), request.SerializeAsString());

    TelemetryPlatformData platform;
    platform.set_cpu("");
    platform.set_physicalmemory(0);
    // 0x0a is field 1 with a length, here 0; 0x18 is field 3 as a varint, here 0.
    EXPECT_EQ(std::string("\x0a\x00\x18\x00", 4), platform.SerializeAsString())
        << "set fields are written even when empty; NumberOfCores is not";

    TelemetryData data;
    data.set_productdata("p");
    data.set_systemdata("s");
    data.set_platformdata("f");
    // Fields go out by field number, not in the order of the setters: platform is 1, system 2,
    // product 3.
    EXPECT_EQ(std::string("\x0a\x01" "f" "\x12\x01" "s" "\x1a\x01" "p", 9), data.SerializeAsString());

    TelemetryMessage answer;
    answer.set_type(eTelemetryClientData);
    answer.set_data(data.SerializeAsString());
    EXPECT_EQ(std::string("\x08\x03\x12", 3), answer.SerializeAsString().substr(0, 3));
}

TEST(TelemetryDataMessage, ParsingOddEnvelopes) {
    TelemetryMessage m;
    EXPECT_FALSE(m.ParseFromArray("", 0)) << "Type is required";
    EXPECT_EQ(eTelemetryClientDataRequest, m.type());

    // Number 4 is no value of the enum, so Type counts as missing and the parse fails.
    EXPECT_FALSE(m.ParseFromArray("\x08\x04", 2));
    EXPECT_FALSE(m.has_type());
    EXPECT_EQ(eTelemetryClientDataRequest, m.type());
    EXPECT_FALSE(m.unknown_fields().empty()) << "the unknown number is kept";

    EXPECT_TRUE(TelemetryDataMessageType_IsValid(2));
    EXPECT_FALSE(TelemetryDataMessageType_IsValid(0));
    EXPECT_FALSE(TelemetryDataMessageType_IsValid(4));
}

}  // namespace

// The C++ side of the golden blocks that protoc decodes in the schema's own
// check, and how received blocks parse.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "DeviceManagerMessages.pb.h"
#include "devicemgr/DeviceManagerProxy.h"

using DeviceManagerVC::DeviceManagerMessage;

namespace {

std::string golden(const std::string& name) {
    std::ifstream in(std::string(DEVICEMGR_GOLDEN_DIR) + "/" + name + ".hex");
    std::string hex;
    in >> hex;
    return hex;
}

std::string hexOf(const DeviceManagerMessage& m) {
    std::string bytes(m.ByteSizeLong(), '\0');
    m.SerializePartialToArray(&bytes[0], static_cast<int>(bytes.size()));
    std::ostringstream out;
    for (unsigned char c : bytes) out << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15];
    return out.str();
}

std::string bytesOf(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

TEST(MessageGolden, WhatTheProxyWritesMatchesTheGoldenBlocks) {
    DeviceManagerMessage startup;
    startup.set_type(DeviceManagerVC::eStartup);

    DeviceManagerMessage peak;
    peak.set_type(DeviceManagerVC::ePeakValue);
    peak.set_volume(37);

    DeviceManagerMessage negative;
    negative.set_type(DeviceManagerVC::eSetSpeakVolume);
    negative.set_volume(-1);

    DeviceManagerMessage emptyRecord;
    emptyRecord.set_type(DeviceManagerVC::eRecord);
    DeviceManagerProxy::fillDevice(DeviceDescriptor(), emptyRecord.add_devices());

    DeviceManagerMessage list;
    list.set_type(DeviceManagerVC::eList);
    DeviceDescriptor speaker("Speaker A", "spk-a", "USB\\VID_0B0E&PID_0412", 2, 3, 80);
    speaker.setDeviceSelected(true);
    DeviceManagerProxy::fillDevice(speaker, list.add_devices());

    const std::pair<const char*, const DeviceManagerMessage*> cases[] = {
        {"startup", &startup},          {"peak_value", &peak}, {"negative_volume", &negative},
        {"empty_record", &emptyRecord}, {"list_one", &list},
    };
    for (const auto& c : cases) EXPECT_EQ(hexOf(*c.second), golden(c.first)) << c.first;
    EXPECT_EQ(hexOf(startup), "0800");
    EXPECT_EQ(hexOf(peak), "08111825");
}

TEST(MessageGolden, ParsingKeepsWhatItCannotPlace) {
    // A type beyond the enum stays unset, reads as eStartup and is written again.
    DeviceManagerMessage m;
    EXPECT_FALSE(m.ParseFromString(bytesOf(golden("unknown_type"))));
    EXPECT_FALSE(m.has_type());
    EXPECT_EQ(m.type(), DeviceManagerVC::eStartup);
    EXPECT_EQ(hexOf(m), "081e");

    // An empty block fails the required-field check.
    EXPECT_FALSE(m.ParseFromString(""));
    EXPECT_FALSE(m.has_type());

    // A cut block keeps the fields before the cut.
    std::string full = bytesOf(golden("list_one"));
    EXPECT_FALSE(m.ParseFromString(full.substr(0, full.size() - 3)));
    EXPECT_EQ(m.type(), DeviceManagerVC::eList);

    // A device type the enum does not name (all three bits) survives a round trip.
    DeviceManagerMessage all;
    all.set_type(DeviceManagerVC::eAddDevice);
    DeviceManagerProxy::fillDevice(DeviceDescriptor("x", "x", "x", 15, 0, 50), all.add_devices());
    DeviceManagerMessage back;
    ASSERT_TRUE(back.ParseFromString(all.SerializePartialAsString()));
    EXPECT_FALSE(back.devices(0).has_type());
    EXPECT_EQ(hexOf(back).size(), hexOf(all).size());

    EXPECT_NE(DeviceManagerMessage::descriptor()->FindFieldByName("peakRequst"), nullptr);
}

}  // namespace

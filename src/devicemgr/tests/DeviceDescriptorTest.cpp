/*
 * Pins down DeviceDescriptor as a plain value with fixed defaults and independent copies, and the
 * two functions that turn type and bucket numbers into text. The text tests run tables of number
 * and expected string, streaming the number so that a failure names its row. The observer at the
 * end is checked at compile time, so a further pure virtual slot in its base would break the
 * build.
 */
#include <gtest/gtest.h>

#include <type_traits>

#include "devicemgr/DeviceDescriptor.h"

namespace {

TEST(DeviceDescriptor, DefaultIsTheEmptyDevice) {
    DeviceDescriptor d;
    EXPECT_EQ(d.getName(), "");
    EXPECT_EQ(d.getId(), "");
    EXPECT_EQ(d.getHwId(), "");
    EXPECT_EQ(d.getType(), 0);
    EXPECT_EQ(d.getBucketType(), 0);
    EXPECT_FALSE(d.getBucketSelected());
    EXPECT_FALSE(d.getDeviceSelected());
    EXPECT_EQ(d.getVolume(), 50);
}

TEST(DeviceDescriptor, CopiesAreIndependent) {
    DeviceDescriptor a("Speaker", "id", "hw", 2, 3, 70);
    DeviceDescriptor b = a;
    b.setDeviceSelected(true);
    b.setVolume(10);
    EXPECT_FALSE(a.getDeviceSelected());
    EXPECT_EQ(a.getVolume(), 70);
    EXPECT_EQ(b.getName(), "Speaker");
    EXPECT_EQ(b.getHwId(), "hw");
}

// The type is a bit mask and one bit picks the text: 4 wins over 8, 8 over 2, and 1 over 2. So 12
// (8+4) gives Camera, and 16 has no known bit and gives an empty text.
TEST(DeviceDescriptor, TypeTextsFollowBitPriority) {
    const std::pair<int, const char*> cases[] = {
        {0, ""},         {1, "Microphone"}, {2, "Speaker"}, {3, "Microphone"}, {4, "Camera"}, {5, "Camera"},
        {6, "Camera"},   {8, "Ringer"},     {10, "Ringer"}, {12, "Camera"},    {15, "Camera"}, {16, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(deviceTypeToString(c.first), c.second) << c.first;
}

// Buckets are plain numbers, not bits: 3 is Headset, not a mix of 1 and 2.
TEST(DeviceDescriptor, BucketTexts) {
    const std::pair<int, const char*> cases[] = {{0, "Unknown"}, {1, "Handset"}, {2, "Hands Free"},
                                                 {3, "Headset"}, {4, "Camera"},  {5, "Unknown"},
                                                 {-1, "Unknown"}};
    for (const auto& c : cases) EXPECT_EQ(bucketTypeToString(c.first), c.second) << c.first;
}

// Only the required slots: bucket selection and test-sound end have defaults.
struct MinimalObserver : DeviceManager_Observer {
    void onDeviceAdded(const DeviceDescriptor&) override {}
    void onDeviceChanged(const DeviceDescriptor&) override {}
    void onDeviceRemoved(const DeviceDescriptor&) override {}
    void onDeviceSelected(const DeviceDescriptor&) override {}
    void onBucketChanged(int, const DeviceDescriptor&) override {}
};

static_assert(!std::is_abstract<MinimalObserver>::value,
              "bucket selection and test-sound end need no override");

}  // namespace

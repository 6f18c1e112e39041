#include <gtest/gtest.h>

#include "Text.h"

namespace harnwick {
namespace {

TEST(HarnwickText, WidenSignExtendsAndNarrowDropsNonAscii) {
    std::u16string w = widenText(std::string("a\x80\xff", 3));
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0], u'a');
    EXPECT_EQ(w[1], 0xFF80);
    EXPECT_EQ(w[2], 0xFFFF);
    EXPECT_EQ(narrowText(u"k\u00f6pf\u20ac1"), "kpf1");
}

TEST(HarnwickText, DevicePathRules) {
    struct Case {
        const char* path;
        bool vendor;
        const char* pid;
    } cases[] = {
        {"USB\\VID_2E4A&PID_A1C3&MI_00\\7&2A3B", true, "pid_a1c3"},
        {"USB\\VID_2E4A&PID_A1", true, "pid_a1"},                // fewer than eight at the end
        {"USB\\PID_A1&VID_2E4A", false, ""},                  // a trailing part without "&" is not examined
        {"USB\\VID_2E4A&PID_A1&x", true, "pid_a1&x"},           // eight characters follow the token
        {"USB\\vid_2e4a&PID_A1C3&MI_00", false, ""},            // compared with case
        {"VID_2E4A&PID_0001&X\\VID_0000&Y", false, ""},         // only after the first backslash
        {"HID\\VID_2E4A&PID_0001&VID_2E4A&PID_0002&", true, "pid_0002"},  // a later match wins
        {"USB\\VID_2E4A&", true, ""},
    };
    for (const Case& c : cases) {
        DeviceInfo d = parseDevicePath(c.path, "VID_2E4A&");
        EXPECT_EQ(d.isVendor, c.vendor) << c.path;
        EXPECT_EQ(d.productId, c.pid) << c.path;
    }
    EXPECT_EQ(productIdOf("\\\\?\\hid#vid_2e4a&pid_a1c3&mi_00"), "pid_a1c3");
    EXPECT_EQ(productIdOf("abcdefghij"), "abcdefgh");
    EXPECT_EQ(productIdOf("abc&"), "");
}

TEST(HarnwickText, Utf8Check) {
    EXPECT_TRUE(isValidUtf8("/tmp/K\xc3\xb6pfh\xc3\xb6rer"));
    EXPECT_FALSE(isValidUtf8("/tmp/\xff"));
    EXPECT_FALSE(isValidUtf8("\xc0\xaf"));        // overlong
    EXPECT_FALSE(isValidUtf8("\xed\xa0\x80"));    // surrogate
    EXPECT_FALSE(isValidUtf8("\xe2\x82"));        // cut short
}

}  // namespace
}  // namespace harnwick

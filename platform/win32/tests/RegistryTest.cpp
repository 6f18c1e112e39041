/*
 * Checks a registry that keeps its keys as folders and its values as files. The fixture gives each
 * test a fresh temporary root and removes it afterwards, so no test sees another's values. Most
 * checks write through one call and read back through another, across types, hives, views and
 * letter case; the rest cover listing, deletion, names that would climb out of the root, and
 * writes that the system refuses. Calls that take a hive and path and calls that take an open key
 * handle work on the same stored values.
 */
#include "win32/Registry.h"
#include "win32/RegistryKeys.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace {

using win32::Hive;
using win32::RegistryView;

// The spaces, comma and dot are part of the test: such names must reach the folder path unchanged.
const char* const kKey = "SOFTWARE\\Norvel Systems, Inc.\\Orvaine\\Tolq";

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/win32-reg-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(tmpl));
        dir_ = tmpl;
        win32::setRegistryRoot(dir_);
    }
    // The root is a process-wide setting that outlives the fixture, so it is reset before the
    // folder it names is deleted.
    void TearDown() override {
        win32::setRegistryRoot("");
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    std::string dir_;
};

TEST_F(RegistryTest, RootComesFromTheSettingThenTheEnvironment) {
    EXPECT_EQ(dir_, win32::registryRoot());
    win32::setRegistryRoot("");
    ::setenv("TOLQ_REGISTRY_ROOT", "/somewhere/else", 1);
    // The variable was set after registryRoot() had already been called once, so the function must
    // look at the environment on the call and not keep an earlier result.
    EXPECT_EQ("/somewhere/else", win32::registryRoot());
    ::unsetenv("TOLQ_REGISTRY_ROOT");
    win32::setRegistryRoot(dir_);
}

TEST_F(RegistryTest, ValuesAreFilesInKeyFolders) {
    ASSERT_EQ(win32::kErrorSuccess, win32::regSetString(Hive::LocalMachine, kKey, "Version", "11.0.0"));
    ASSERT_EQ(win32::kErrorSuccess, win32::regSetDword(Hive::LocalMachine, kKey, "Count", 42));
    // The zero in the middle shows that binary data is kept by length and not cut at the first
    // zero byte.
    ASSERT_EQ(win32::kErrorSuccess, win32::regSetBinary(Hive::LocalMachine, kKey, "Blob", {1, 0, 2}));
    // The path is the root, the hive's short name, the view (64 when none is given) and then one
    // folder for each part of the key. The value's file is its name plus a suffix for the type, so
    // the string "Version" becomes Version.sz.
    std::string folder = dir_ + "/HKLM/64/SOFTWARE/Norvel Systems, Inc./Orvaine/Tolq";
    EXPECT_EQ(folder, win32::registryKeyFolder(Hive::LocalMachine, kKey));
    // Read without the registry calls, so that the format on disk is pinned too and not just a
    // matching pair of reader and writer.
    std::ifstream in(folder + "/Version.sz");
    std::string text;
    std::getline(in, text);
    EXPECT_EQ("11.0.0", text);

    std::string s;
    uint32_t d = 0;
    std::vector<uint8_t> b;
    EXPECT_EQ(win32::kErrorSuccess, win32::regGetString(Hive::LocalMachine, "software\\NORVEL SYSTEMS, INC.\\orvaine\\tolq",
                                                         "version", s))
        << "names compare without regard to case";
    EXPECT_EQ("11.0.0", s);
    EXPECT_EQ(win32::kErrorSuccess, win32::regGetDword(Hive::LocalMachine, kKey, "Count", d));
    EXPECT_EQ(42u, d);
    EXPECT_EQ(win32::kErrorSuccess, win32::regGetBinary(Hive::LocalMachine, kKey, "Blob", b));
    EXPECT_EQ((std::vector<uint8_t>{1, 0, 2}), b);
    // The value exists but holds a string: a wrong type is reported apart from a missing value.
    EXPECT_EQ(win32::kErrorInvalidData, win32::regGetDword(Hive::LocalMachine, kKey, "Version", d));

    // A value keeps one type: writing another replaces it.
    ASSERT_EQ(win32::kErrorSuccess, win32::regSetString(Hive::LocalMachine, kKey, "Count", "many"));
    EXPECT_EQ(win32::kErrorSuccess, win32::regGetString(Hive::LocalMachine, kKey, "Count", s));
    EXPECT_EQ(win32::kErrorInvalidData, win32::regGetDword(Hive::LocalMachine, kKey, "Count", d));
}

TEST_F(RegistryTest, HivesAndViewsAreSeparate) {
    ASSERT_EQ(0, win32::regSetString(Hive::LocalMachine, kKey, "V", "lm64"));
    // The write before this one names no view and is read back below through View64, so the 64-bit
    // view is the default.
    ASSERT_EQ(0, win32::regSetString(Hive::LocalMachine, kKey, "V", "lm32", RegistryView::View32));
    std::string s;
    EXPECT_EQ(0, win32::regGetString(Hive::LocalMachine, kKey, "V", s, RegistryView::View64));
    EXPECT_EQ("lm64", s);
    EXPECT_EQ(0, win32::regGetString(Hive::LocalMachine, kKey, "V", s, RegistryView::View32));
    EXPECT_EQ("lm32", s);
    EXPECT_EQ(win32::kErrorFileNotFound, win32::regGetString(Hive::CurrentUser, kKey, "V", s));
    EXPECT_FALSE(win32::regKeyExists(Hive::CurrentUser, kKey));
    EXPECT_TRUE(win32::regKeyExists(Hive::LocalMachine, kKey, RegistryView::View32));
}

TEST_F(RegistryTest, QueryStringLikeTheSystemCall) {
    // Stored as three bytes of UTF-8 but returned as UTF-16: two units and a terminator, 3 * 2 = 6
    // bytes.
    ASSERT_EQ(0, win32::regSetString(Hive::LocalMachine, kKey, "Name", "h\xC3\xA9"));
    char16_t buffer[8];
    uint32_t bytes = sizeof buffer;
    ASSERT_EQ(win32::kErrorSuccess, win32::regQueryStringValue(Hive::LocalMachine, kKey, "Name", buffer, &bytes));
    EXPECT_EQ(6u, bytes) << "two units and the terminating zero";
    EXPECT_EQ(u'h', buffer[0]);
    EXPECT_EQ(u'\u00e9', buffer[1]);
    EXPECT_EQ(0, buffer[2]);

    // Four bytes hold both characters but not the terminator, so the call fails and puts the
    // needed size, 6, into bytes. A caller can use that to retry with a larger buffer.
    bytes = 4;
    EXPECT_EQ(win32::kErrorMoreData, win32::regQueryStringValue(Hive::LocalMachine, kKey, "Name", buffer, &bytes));
    EXPECT_EQ(6u, bytes);
    EXPECT_EQ(win32::kErrorFileNotFound, win32::regQueryStringValue(Hive::LocalMachine, kKey, "None", buffer, &bytes));
    EXPECT_EQ(win32::kErrorFileNotFound,
              win32::regQueryStringValue(Hive::LocalMachine, "SOFTWARE\\Missing", "Name", buffer, &bytes));
    EXPECT_EQ(win32::kErrorInvalidParameter, win32::regQueryStringValue(Hive::LocalMachine, kKey, "Name", buffer, nullptr));
}

TEST_F(RegistryTest, EnumerateAndDelete) {
    const std::string base = "SOFTWARE\\Norvel Systems, Inc.\\Orvaine\\Accessories";
    // B is written before A, yet the listing below must give A first: subkeys come back sorted,
    // not in order of creation.
    ASSERT_EQ(0, win32::regSetString(Hive::LocalMachine, base + "\\B", "Path", "b.so"));
    ASSERT_EQ(0, win32::regSetString(Hive::LocalMachine, base + "\\A", "Path", "a.so"));
    // A slash cannot stand in a file name, and the dot and percent sign could be mistaken for a
    // suffix or an escape, so this name must survive the trip to disk and back.
    ASSERT_EQ(0, win32::regSetString(Hive::LocalMachine, base, "odd/name.with%chars", "x"));
    ASSERT_EQ(0, win32::regSetDword(Hive::LocalMachine, base, "", 1));
    EXPECT_EQ((std::vector<std::string>{"A", "B"}), win32::regEnumSubKeys(Hive::LocalMachine, base));
    auto values = win32::regEnumValues(Hive::LocalMachine, base);
    ASSERT_EQ(2u, values.size());
    std::vector<std::string> names = {values[0].name, values[1].name};
    // Sorted here because the test relies on no particular order of values, unlike that of
    // subkeys.
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"", "odd/name.with%chars"}), names);
    std::string s;
    EXPECT_EQ(0, win32::regGetString(Hive::LocalMachine, base, "odd/name.with%chars", s));
    EXPECT_EQ("x", s);

    EXPECT_EQ(0, win32::regDeleteValue(Hive::LocalMachine, base, "odd/name.with%chars"));
    EXPECT_EQ(win32::kErrorFileNotFound, win32::regDeleteValue(Hive::LocalMachine, base, "odd/name.with%chars"));
    // The key still holds A and B: deleting it takes the whole tree. Listing a key that is gone
    // then gives an empty list.
    EXPECT_EQ(0, win32::regDeleteKey(Hive::LocalMachine, base));
    EXPECT_FALSE(win32::regKeyExists(Hive::LocalMachine, base));
    EXPECT_TRUE(win32::regEnumSubKeys(Hive::LocalMachine, base).empty());
}

TEST_F(RegistryTest, KeyNamesCannotLeaveTheRoot) {
    // Parts of a key turn into folder names, so "..", "." and a raw slash must be refused. Writing
    // fails and the key counts as absent, even where such a folder exists on disk.
    for (const char* key : {"..\\..\\etc", "SOFTWARE\\..\\..", "a/b", "."}) {
        EXPECT_NE(win32::kErrorSuccess, win32::regSetString(Hive::LocalMachine, key, "v", "x")) << key;
        EXPECT_FALSE(win32::regKeyExists(Hive::LocalMachine, key)) << key;
    }
}

// A write that the file system refuses midway (here: a file-size limit, as a
// full disk would) fails and leaves the old value, byte for byte.
TEST_F(RegistryTest, AFailedWriteKeepsTheOldValue) {
    ASSERT_EQ(win32::kErrorSuccess, win32::regSetBinary(Hive::LocalMachine, kKey, "Blob", {1, 2, 3}));
    ASSERT_EQ(win32::kErrorSuccess, win32::regSetString(Hive::LocalMachine, kKey, "Name", "old"));
    win32::HKEY key = nullptr;
    ASSERT_EQ(0, win32::RegCreateKeyExA(win32::localMachineKey(), kKey, 0, nullptr, 0, win32::KEY_ALL_ACCESS, nullptr,
                                        &key, nullptr));
    const uint8_t old[] = {9, 9};
    // The third old value goes in through a key handle, so that this way of writing is put to the
    // same test as the two others.
    ASSERT_EQ(0, win32::RegSetValueExA(key, "Handle", 0, win32::REG_BINARY, old, sizeof old));

    rlimit before{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &before));
    // Passing the size limit raises SIGXFSZ, which by default ends the process. With the signal
    // ignored, the write returns an error instead.
    void (*oldHandler)(int) = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = before;
    // Only the soft limit drops; the hard limit stays, so the process may raise it again
    // afterwards without privileges.
    small.rlim_cur = 64;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &small));
    // Smaller than a stream buffer: an error shows only when the file is flushed.
    const std::vector<uint8_t> big(1000, 7);
    // Results are only stored while the limit is on. Checking them here could make the test
    // framework print, and output sent to a file would meet the same 64-byte limit.
    const long binary = win32::regSetBinary(Hive::LocalMachine, kKey, "Blob", big);
    const long text = win32::regSetString(Hive::LocalMachine, kKey, "Name", std::string(1000, 'x'));
    const long handle = win32::RegSetValueExA(key, "Handle", 0, win32::REG_BINARY, big.data(), 1000);
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(win32::kErrorWriteFault, binary);
    EXPECT_EQ(win32::kErrorWriteFault, text);
    EXPECT_NE(0, handle);
    std::vector<uint8_t> b;
    EXPECT_EQ(win32::kErrorSuccess, win32::regGetBinary(Hive::LocalMachine, kKey, "Blob", b));
    EXPECT_EQ(b, (std::vector<uint8_t>{1, 2, 3}));
    std::string name;
    EXPECT_EQ(win32::kErrorSuccess, win32::regGetString(Hive::LocalMachine, kKey, "Name", name));
    EXPECT_EQ(name, "old");
    uint8_t got[8] = {};
    uint32_t size = sizeof got, type = 0;
    EXPECT_EQ(0, win32::RegQueryValueExA(key, "Handle", nullptr, &type, got, &size));
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(got[0], 9);
    win32::RegCloseKey(key);
    // Nothing half-written is left beside the values.
    const std::vector<win32::RegistryValueInfo> values = win32::regEnumValues(Hive::LocalMachine, kKey);
    // Blob, Name and Handle: a leftover temporary file listed as a value would make it four.
    EXPECT_EQ(values.size(), 3u);
}

}  // namespace

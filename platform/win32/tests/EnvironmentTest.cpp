/*
 * Tests the environment, path and profile helpers, setting up the variables or the temporary file
 * that each case depends on. Expansion and profile lookups run from tables of inputs and expected
 * results, followed by checks of the size limits.
 */
#include "win32/Environment.h"
#include "win32/Profile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace {

TEST(Environment, KnownFoldersFallBackWhenUnset) {
    setenv("HOME", "/home/someone", 1);
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("TMPDIR");
    unsetenv("LOCALAPPDATA");
    unsetenv("APPDATA");
    unsetenv("TEMP");
    EXPECT_EQ(win32::localAppDataFolder(), "/home/someone/.local/share");
    EXPECT_EQ(win32::roamingAppDataFolder(), "/home/someone/.config");
    EXPECT_EQ(win32::tempFolder(), "/tmp");
    setenv("LOCALAPPDATA", "/x/local", 1);
    EXPECT_EQ(win32::localAppDataFolder(), "/x/local");
    // Starts as true so that the check below proves the call wrote false.
    bool found = true;
    EXPECT_EQ(win32::getEnvironmentVariable("TOLQ_SURELY_UNSET", &found), "");
    EXPECT_FALSE(found);
}

TEST(Environment, ExpandsKnownReferencesAndKeepsUnknownOnes) {
    setenv("TOLQ_A", "alpha", 1);
    unsetenv("TOLQ_NOPE");
    // In the fourth case TOLQ_NOPE is unknown, so its text is kept, but its closing percent sign
    // is free to open the next reference. That makes %TOLQ_A% expand, giving "%TOLQ_NOPE" followed
    // by "alpha".
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"%TOLQ_A%\\x", "alpha\\x"},
        {"%TOLQ_NOPE%\\x", "%TOLQ_NOPE%\\x"},
        {"50%", "50%"},
        {"%TOLQ_NOPE%TOLQ_A%", "%TOLQ_NOPEalpha"},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string out;
        ASSERT_TRUE(win32::expandEnvironmentStrings(c.in, out)) << c.in;
        EXPECT_EQ(out, c.out) << c.in;
    }
    std::string out = "unchanged";
    // The result would be "alphaalpha", ten characters against a limit of 6, so the call fails and
    // leaves the output as it was.
    EXPECT_FALSE(win32::expandEnvironmentStrings("%TOLQ_A%%TOLQ_A%", out, 6));
    EXPECT_EQ(out, "unchanged");
}

TEST(Environment, FullPathName) {
    std::string out;
    ASSERT_TRUE(win32::getFullPathName("a\\b.conf", out));
    EXPECT_EQ(out, win32::currentDirectory() + "/a/b.conf");
    ASSERT_TRUE(win32::getFullPathName("/abs/x", out));
    EXPECT_EQ(out, "/abs/x");
    EXPECT_FALSE(win32::getFullPathName(std::string(300, 'a'), out));
}

TEST(Profile, ReadsValuesLikeTheProfileCall) {
    char tmpl[] = "/tmp/profileXXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        std::ofstream f(tmpl);
        // Mixes CRLF and LF endings and pads the ip value with spaces. The enclosing block closes
        // the stream, so the text is on disk before the first lookup.
        f << "; comment\r\n[Vosk]\r\nip =  10.0.0.1 , 10.0.0.2  \r\nempty=\r\nquoted=\"a b\"\r\n[other]\nip=nope\n";
    }
    char buf[64];
    struct Case {
        const char* section;
        const char* key;
        const char* value;
    } cases[] = {
        {"vosk", "IP", "10.0.0.1 , 10.0.0.2"},
        {"vosk", "empty", ""},
        {"vosk", "quoted", "a b"},
        {"other", "ip", "nope"},
        {"vosk", "missing", "dflt"},
        {"missing", "ip", "dflt"},
    };
    for (const auto& c : cases) {
        size_t n = win32::getPrivateProfileString(c.section, c.key, "dflt", buf, sizeof buf, tmpl);
        EXPECT_EQ(std::string(buf), c.value) << c.section << "/" << c.key;
        EXPECT_EQ(n, std::string(c.value).size());
    }
    char small[5];
    // Five bytes hold four characters and the NUL, so the value is cut to "10.0" and the count
    // leaves out the terminator.
    EXPECT_EQ(win32::getPrivateProfileString("vosk", "ip", "", small, sizeof small, tmpl), 4u);
    EXPECT_EQ(std::string(small), "10.0");
    EXPECT_EQ(win32::getPrivateProfileString("vosk", "ip", "", buf, sizeof buf, "/nonexistent/x.conf"), 0u);
    unlink(tmpl);
}

}  // namespace

/*
 * Tests configuration lookups, and the settings built on them, against a real norvel.conf. Each
 * test runs inside its own temporary directory because the code opens the file by a relative name.
 * A test writes the file first and then constructs a reader, and log messages are captured so that
 * warnings can be checked as well as values.
 */
#include "cantlow/Capture.h"
#include "cantlow/ZvfLogger.h"
#include "utilities/ConfigFile.h"
#include "utilities/QzcConfiguration.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

namespace cap = Zvf::cantlow::testing;

// A temporary working directory holding "norvel.conf".
class ConfigFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array.
        char tmpl[] = "/tmp/zvf-conf-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(tmpl));
        dir_ = tmpl;
        char cwd[4096];
        ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
        oldCwd_ = cwd;
        ASSERT_EQ(0, ::chdir(dir_.c_str()));
        cap::startCapture();
    }
    void TearDown() override {
        cap::stopCapture();
        // The directory is left before it is removed. EXPECT rather than ASSERT lets the removal
        // run even when the change fails.
        EXPECT_EQ(0, ::chdir(oldCwd_.c_str()));
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the test reads it. Earlier content is truncated.
    void write(const std::string& text) { std::ofstream(dir_ + "/norvel.conf") << text; }
    std::string dir_, oldCwd_;
};

TEST_F(ConfigFileTest, PathIsExpandedAndMadeAbsolute) {
    EXPECT_EQ(dir_ + "/norvel.conf", ConfigFile("norvel.conf").path());
    ::setenv("ZVF_TEST_FOLDER", "/opt/x", 1);
    EXPECT_EQ("/opt/x/n.conf", ConfigFile("%ZVF_TEST_FOLDER%\\n.conf").path());
    ::unsetenv("ZVF_TEST_FOLDER");
    // A name of 300 characters is too long to expand, and the path then falls back to norvel.conf.
    std::string tooLong(300, 'a');
    EXPECT_EQ("norvel.conf", ConfigFile(tooLong).path());
    EXPECT_TRUE(cap::captured("ConfigFile::ConfigFile - could not expand config location: "));
}

TEST_F(ConfigFileTest, LookupRemovesWhitespaceUnlessAsked) {
    // By default blanks and tabs are removed even inside a value, so the letters of name close up
    // to "abc"; true as third argument keeps them. The quotes are dropped either way.
    write("[vosk]\nip = \" 10.0.0.1 , 10.0.0.2 \"\n[devices]\nname = a\tb c\nempty =\n");
    ConfigFile config("norvel.conf");
    EXPECT_EQ("10.0.0.1,10.0.0.2", config.lookup("vosk", "ip"));
    EXPECT_EQ(" 10.0.0.1 , 10.0.0.2 ", config.lookup("vosk", "ip", true));
    EXPECT_EQ("a\tb c", config.lookup("devices", "name", true));
    EXPECT_EQ("abc", config.lookup("devices", "name"));
}

TEST_F(ConfigFileTest, MissingValuesAreEmptyWithAWarning) {
    write("[devices]\nempty =\n");
    // An empty value, an absent key and an absent section look the same to the caller: empty text,
    // plus a warning that names section and key.
    struct Case {
        std::string section, key;
    } cases[] = {{"devices", "empty"}, {"devices", "absent"}, {"nosection", "ip"}};
    ConfigFile config("norvel.conf");
    for (const auto& c : cases) {
        cap::startCapture();
        EXPECT_EQ("", config.lookup(c.section, c.key));
        EXPECT_TRUE(cap::captured("Missing configuration value " + c.section + "/" + c.key));
    }
    ConfigFile missingFile(dir_ + "/absent.conf");
    EXPECT_EQ("", missingFile.lookup("vosk", "ip"));
}

TEST_F(ConfigFileTest, LongValuesAreCutAtTheBuffer) {
    std::string big(70000, 'v');
    write("[s]\nk=" + big + "\n");
    EXPECT_EQ(65535u, ConfigFile("norvel.conf").lookup("s", "k").size());
}

TEST_F(ConfigFileTest, LookupValuesSplitsAtCommas) {
    // Blanks before a piece are removed but those after it stay. An empty piece between two commas
    // is kept, while a comma at the very end adds none.
    write("[s]\n"
          "dups = b, a, b\n"
          "trailing = \"one ,\"\n"
          "blanks = \"  x ,  y  \"\n"
          "adjacent = p,,q\n"
          "endcomma = only,\n");
    ConfigFile config("norvel.conf");
    using Set = std::set<std::string>;
    EXPECT_EQ((Set{"a", "b"}), config.lookupValues("s", "dups"));
    EXPECT_EQ((Set{"one "}), config.lookupValues("s", "trailing"));
    EXPECT_EQ((Set{"x ", "y  "}), config.lookupValues("s", "blanks"));
    EXPECT_EQ((Set{"p", "", "q"}), config.lookupValues("s", "adjacent"));
    EXPECT_EQ((Set{"only"}), config.lookupValues("s", "endcomma"));
    EXPECT_TRUE(config.lookupValues("s", "none").empty());
}

TEST_F(ConfigFileTest, VideoQualityDefaults) {
    // The three keys cover a valid number, a text, and a number field holding no number. The other
    // settings are missing and so show their defaults.
    write("[video]\nmax_rx_codec_br = 64\napply_max_tx_codec = false\nmax_tx_bandwidth = lots\n");
    QzcConfiguration q;
    q.readVideoQualitySettings("video");
    EXPECT_EQ("true", q.apply_max_rx_codec);
    EXPECT_EQ(22, q.max_rx_codec_h264_level);
    EXPECT_EQ(1621, q.max_rx_codec_fs);
    EXPECT_EQ(27600, q.max_rx_codec_mbps);
    EXPECT_EQ(64, q.max_rx_codec_br);
    EXPECT_EQ(500, q.max_rx_bandwidth);
    EXPECT_EQ("false", q.apply_max_tx_codec);
    EXPECT_EQ(0, q.max_tx_codec_fs);
    EXPECT_EQ(27000, q.max_tx_codec_mbps);
    EXPECT_EQ(768, q.max_tx_bandwidth) << "a value that is no number keeps the default";
    EXPECT_TRUE(cap::captured("failed to read max_rx_codec_fs value from config, set default to: 1621"));
    EXPECT_TRUE(cap::captured("failed to read max_tx_codec_fs value from config, set default to: 0"));
    // The message says mps although the key is max_rx_codec_mbps, because readNumber is given a
    // separate name for its errors.
    EXPECT_TRUE(cap::captured("failed to read max_rx_codec_mps value from config, set default to: 27600"));
    EXPECT_TRUE(cap::captured("failed to read apply_max_rx_codec value from config, set to true"));
    EXPECT_TRUE(cap::captured("failed to read AllowedResolutions values from config."));
    EXPECT_TRUE(cap::captured("max_rx_codec_br: 64"));
}

TEST_F(ConfigFileTest, ResolutionWhiteListAndCameras) {
    write("[video_hw]\nAllowedResolutions = 1280x720, 640x360, bogus\nAllowedCameras = Cam B, Cam A\n"
          "[devices]\ndefault_ringer_volume = 35\n");
    QzcConfiguration q;
    // Set beforehand to show that values from the file replace the set rather than add to it.
    q.AllowedCameras = {"kept"};
    q.readVideoQualitySettings("video_hw");
    EXPECT_EQ((std::set<std::string>{"Cam A", "Cam B"}), q.AllowedCameras);
    auto list = q.getResolutionWhiteList();
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ(1280u, list[0].width);
    EXPECT_EQ(720u, list[0].height);
    EXPECT_EQ(640u, list[1].width);
    EXPECT_EQ(360u, list[1].height);
    EXPECT_EQ(35, QzcConfiguration::getDefaultRingerVolume());

    QzcConfiguration empty;
    EXPECT_TRUE(empty.getResolutionWhiteList().empty());
    EXPECT_TRUE(cap::captured("No resolutions set in norvel.conf"));
    // Rewriting the file drops the devices section, so the volume falls back to 100. This also
    // shows that the file is read again on each call.
    write("[video]\n");
    EXPECT_EQ(100, QzcConfiguration::getDefaultRingerVolume());
}

}  // namespace

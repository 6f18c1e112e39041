/*
 * Loads the video quality settings from one section of norvel.conf into the object's fields. The
 * read fills AllowedResolutions, which getResolutionWhiteList parses later, so that list stays
 * empty until the field has been set. The ringer volume does not depend on this state and is
 * looked up in the file directly. Missing video settings are logged, not reported to the caller.
 */
#include "utilities/QzcConfiguration.h"

#include "cantlow/ZvfLogger.h"
#include "utilities/ConfigFile.h"

#include <cstdlib>
#include <sstream>

namespace {
ZvfLogger* logger = ZvfLogger_getLogger("zvf.qzc");
const char* const kSource = "src\\utilities\\QzcConfiguration";
const char* const kRead = "QzcConfiguration::readVideoQualitySettings";

// A value that does not begin with a decimal number keeps the default.
bool parseNumber(const std::string& text, int32_t& out) {
    // Extraction stops at the first character that does not fit, so "35%" gives 35, while "lots"
    // fails. Reading into v first leaves out unchanged on failure.
    std::istringstream in(text);
    long long v;
    if (!(in >> v)) return false;
    out = static_cast<int32_t>(v);
    return true;
}

// The text is taken without checking that it is "true" or "false". A missing or empty value
// becomes "true", whatever the field held before.
void readText(const ConfigFile& config, const std::string& section, const char* key, std::string& field) {
    std::string value = config.lookup(section, key);
    if (!value.empty()) {
        field = value;
        ZVF_LOG_AT(logger, ZVF_LOG_INFO, kSource, kRead, key << ": " << value);
    } else {
        field = "true";
        ZVF_LOG_AT(logger, ZVF_LOG_ERROR, kSource, kRead, "failed to read " << key << " value from config, set to " << "true");
    }
}

// The field is assigned on both paths, so its earlier value does not survive. nameInError appears
// only in the failure message; success logs the key.
void readNumber(const ConfigFile& config, const std::string& section, const char* key, const char* nameInError,
                int32_t defaultValue, int32_t& field) {
    std::string value = config.lookup(section, key);
    int32_t number = defaultValue;
    if (!value.empty() && parseNumber(value, number)) {
        field = number;
        ZVF_LOG_AT(logger, ZVF_LOG_INFO, kSource, kRead, key << ": " << number);
    } else {
        field = defaultValue;
        ZVF_LOG_AT(logger, ZVF_LOG_ERROR, kSource, kRead,
                   "failed to read " << nameInError << " value from config, set default to: " << defaultValue);
    }
}
}  // namespace

// Missing settings are treated in two ways: the two lists keep what the object held before, while
// text and number fields are overwritten with defaults. Reading a second section into the same
// object can therefore leave the lists of the first.
void QzcConfiguration::readVideoQualitySettings(const std::string& section) {
    ConfigFile config("norvel.conf");
    ZVF_LOG_AT(logger, ZVF_LOG_INFO, kSource, kRead, "Reading Video Quality Settings for type " << section);

    std::set<std::string> cameras = config.lookupValues(section, "AllowedCameras");
    if (!cameras.empty())
        AllowedCameras = cameras;
    else
        ZVF_LOG_AT(logger, ZVF_LOG_ERROR, kSource, kRead,
                   "failed to read AllowedCameras values from config - used only for Windows at the moment.");
    std::set<std::string> resolutions = config.lookupValues(section, "AllowedResolutions");
    if (!resolutions.empty())
        AllowedResolutions = resolutions;
    else
        ZVF_LOG_AT(logger, ZVF_LOG_ERROR, kSource, kRead, "failed to read AllowedResolutions values from config.");

    readText(config, section, "apply_max_rx_codec", apply_max_rx_codec);
    readNumber(config, section, "max_rx_codec_h264_level", "max_rx_codec_h264_level", 22, max_rx_codec_h264_level);
    readNumber(config, section, "max_rx_codec_fs", "max_rx_codec_fs", 1621, max_rx_codec_fs);
    readNumber(config, section, "max_rx_codec_mbps", "max_rx_codec_mps", 27600, max_rx_codec_mbps);
    readNumber(config, section, "max_rx_codec_br", "max_rx_codec_br", 0, max_rx_codec_br);
    readText(config, section, "apply_max_rx_bandwidth", apply_max_rx_bandwidth);
    readNumber(config, section, "max_rx_bandwidth", "max_rx_bandwidth", 500, max_rx_bandwidth);
    readText(config, section, "apply_max_tx_codec", apply_max_tx_codec);
    readNumber(config, section, "max_tx_codec_h264_level", "max_tx_codec_h264_level", 22, max_tx_codec_h264_level);
    readNumber(config, section, "max_tx_codec_fs", "max_tx_codec_fs", 0, max_tx_codec_fs);
    readNumber(config, section, "max_tx_codec_mbps", "max_tx_codec_mps", 27000, max_tx_codec_mbps);
    readNumber(config, section, "max_tx_codec_br", "max_tx_codec_br", 0, max_tx_codec_br);
    readText(config, section, "apply_max_tx_bandwidth", apply_max_tx_bandwidth);
    readNumber(config, section, "max_tx_bandwidth", "max_tx_bandwidth", 768, max_tx_bandwidth);
}

// Entries without an 'x' are skipped. The order is that of the set, by text and not by size:
// "1280x720" comes before "640x360" because '1' sorts before '6'.
std::vector<QzcConfiguration::Resolution> QzcConfiguration::getResolutionWhiteList() const {
    std::vector<Resolution> list;
    if (AllowedResolutions.empty()) {
        ZVF_LOG_AT(logger, ZVF_LOG_INFO, kSource, "QzcConfiguration::getResolutionWhiteList",
                   "No resolutions set in norvel.conf");
        return list;
    }
    for (const std::string& entry : AllowedResolutions) {
        size_t x = entry.find('x');
        if (x == std::string::npos) continue;
        // For "1280x720" x is 4, so the halves are "1280" and "720". strtoul stops at the first
        // non-digit and gives 0 when there are no digits.
        unsigned width = static_cast<unsigned>(std::strtoul(entry.substr(0, x).c_str(), nullptr, 10));
        unsigned height = static_cast<unsigned>(std::strtoul(entry.substr(x + 1).c_str(), nullptr, 10));
        list.emplace_back(width, height);
        ZVF_LOG_AT(logger, ZVF_LOG_INFO, kSource, "QzcConfiguration::getResolutionWhiteList",
                   "Supported Resolution at " << width << "x" << height);
    }
    return list;
}

// Gives 100 for a missing value as well as for one that is no number; a number is returned as
// read.
int QzcConfiguration::getDefaultRingerVolume() {
    ConfigFile config("norvel.conf");
    std::string value = config.lookup("devices", "default_ringer_volume");
    int32_t volume = 100;
    if (value.empty() || !parseNumber(value, volume)) return 100;
    return volume;
}

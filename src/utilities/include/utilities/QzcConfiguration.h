// Video-quality limits of one encoding kind ("video" or "video_hw").
#pragma once

#include "utilities/Resolution.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

class QzcConfiguration {
public:
    using Resolution = tolq::utilities::Resolution;

    // Fills the record from that section of "norvel.conf".
    void readVideoQualitySettings(const std::string& section);
    std::vector<Resolution> getResolutionWhiteList() const;
    // "devices" / "default_ringer_volume", 100 when missing.
    static int getDefaultRingerVolume();

    // Named after their keys.
    std::set<std::string> AllowedResolutions;
    std::set<std::string> AllowedCameras;
    std::string apply_max_rx_codec = "true";
    int32_t max_rx_codec_h264_level = 22;
    int32_t max_rx_codec_fs = 1621;
    int32_t max_rx_codec_mbps = 27600;
    int32_t max_rx_codec_br = 0;
    std::string apply_max_rx_bandwidth = "true";
    int32_t max_rx_bandwidth = 500;
    std::string apply_max_tx_codec = "true";
    int32_t max_tx_codec_h264_level = 22;
    int32_t max_tx_codec_fs = 0;
    int32_t max_tx_codec_mbps = 27000;
    int32_t max_tx_codec_br = 0;
    std::string apply_max_tx_bandwidth = "true";
    int32_t max_tx_bandwidth = 768;
};

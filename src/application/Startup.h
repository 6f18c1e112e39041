// The steps of qzc's start-up, apart from main so tests can drive them.
#pragma once

#include "CommandLine.h"
#include "cantlow/ZvfLogger.h"
#include "utilities/ConfigFile.h"
#include "utilities/PlatformHelpers.h"
#include "zvf/SecureString.h"

#include <string>

// The texts of the informational options.
extern const char* const kTitle;
extern const char* const VERSION_TEXT;

// Handles -h, -v, -l and -c (the first present wins): prints, shuts protobuf down
// and ends the process with 0. Returns only when none is present.
void handleInformationalOptions(int argc, char** argv);

// Logs "Product Version: ", "SVN version: " and "Build Version: " from VERSION_TEXT.
void logVersion();
// A score below 100 counts three quarters, truncated toward zero.
int correctCpuScore(int score);

namespace startup {
ZvfLogger* logger();
extern const char* const kSource;
}  // namespace startup

// The broker is a template parameter so that tests can watch the calls.
template <class Broker>
void applyCpuScore(Broker& broker) {
    using startup::kSource;
    ZvfLogger* log = startup::logger();
    ZVF_LOG_AT(log, ZVF_LOG_TRACE, kSource, "main", "Initiating CPU benchmark");
    int score = broker.calculateTolqCPUScore();
    ZVF_LOG_AT(log, ZVF_LOG_TRACE, kSource, "main", "Initial cpuScore :" << score);
    if (score == -1) {
        ZVF_LOG_AT(log, ZVF_LOG_DEBUG, kSource, "main",
                   "calculateTolqCPUScore() returned: " << "-1" << ". Proceding with norvel.conf file.");
        return;
    }
    if (score < 100) {
        score = correctCpuScore(score);
        ZVF_LOG_AT(log, ZVF_LOG_DEBUG, kSource, "main", "Correcting the CPU score with new value :" << score);
    }
    ZVF_LOG_AT(log, ZVF_LOG_TRACE, kSource, "main",
               "CPU Benchmark was available, trying to set RUMB score to :" << score);
    broker.setTolqCPUScore(score);
    if (broker.getTolqCPUScore() == score) {
        ZVF_LOG_AT(log, ZVF_LOG_TRACE, kSource, "main", "After double check CPU Benchmark score is set to :" << score);
    } else {
        ZVF_LOG_AT(log, ZVF_LOG_ERROR, kSource, "main",
                   "After double check CPU Benchmark setting up failed. Proceding with norvel.conf file");
        broker.setCachedTolqCPUScore(-1);
    }
}

// The broker answers 1 when the call-control library wants its storage helper
// first; the registration is then made once more, as the hosted-client path does.
template <class Broker>
void registerWith(Broker& broker, const std::string& address, const std::string& deviceName,
                  const zvf::SecureString& ctl, const zvf::SecureString& lsc, const zvf::SecureString& key,
                  bool fromConfig) {
    if (broker.receivedConnectionInfo(address, deviceName, ctl, lsc, key, fromConfig) == 1) {
        broker.setStorageHelper();
        broker.receivedConnectionInfo(address, deviceName, ctl, lsc, key, fromConfig);
    }
}

// From -a and -d when both are given, else from "norvel.conf" in the working
// directory with "SEP" + the adapter address as device name.
template <class Broker>
void attemptRegistration(Broker& broker, int argc, char** argv) {
    zvf::SecureString ctl, lsc, key;
    std::string address, deviceName;
    getCommandLineOption(argc, argv, "-a", address);
    getCommandLineOption(argc, argv, "-d", deviceName);
    if (!address.empty() && !deviceName.empty()) {
        registerWith(broker, address, deviceName, ctl, lsc, key, false);
        return;
    }
    ConfigFile config("norvel.conf");
    address = config.lookup("vosk", "ip");
    ZVF_LOG_AT(startup::logger(), ZVF_LOG_DEBUG, startup::kSource, "main", "VOSK IP Address: " << address);
    deviceName = "SEP" + QZCC_Utilities::getMACAddress("");
    if (!address.empty()) registerWith(broker, address, deviceName, ctl, lsc, key, true);
}

// Control interface of the call-control stand-in: lets tests and the main job play
// the call server's side (incoming calls, remote answer and hang-up, line and
// device changes), force the result of the next operations, and read the journal
// of the settings and operations the program made, in order.
#pragma once

#include <string>
#include <vector>

#include "morrow/CallControl.h"

namespace mrw {
namespace control {

// Every setting, connect, disconnect, login, logout and call operation, in call
// order, as "name(arguments)"; for example "setTftpAddress(127.0.0.1)".
std::vector<std::string> journal(const CallControlManagerPtr& manager);
void clearJournal(const CallControlManagerPtr& manager);

// The next connect returns this code without contacting the server (one shot).
void setNextConnectResult(const CallControlManagerPtr& manager, int code);
// The next login or logout returns this code (one shot).
void setNextExtensionMobilityResult(const CallControlManagerPtr& manager, int code);
// The next call operation of that name ("hold", "answerCall", "sendDigit", ...)
// returns this result without effect (one shot).
void setNextCallOperationResult(const CallControlManagerPtr& manager, const std::string& operation,
                                bool result);

// Where connect fetches "<device name>.cnf.xml": scheme "http" or "https" and the
// port used for servers given without one. Defaults come from MORROW_CONFIG_SCHEME
// and MORROW_CONFIG_PORT, else "http" and 6970.
void setConfigServer(const CallControlManagerPtr& manager, const std::string& scheme, int port);
// The configuration document of the last successful connect.
std::string lastDeviceConfig(const CallControlManagerPtr& manager);

// Which of the video, audio and ringer controls the library hands out (all by default).
void setControlsAvailable(const CallControlManagerPtr& manager, bool video, bool audio, bool ringer);
void setVideoCaptureDevices(const CallControlManagerPtr& manager, const std::vector<std::string>& names);
void setAudioDevices(const CallControlManagerPtr& manager, const std::vector<std::string>& capture,
                     const std::vector<std::string>& playout);
// The camera picture size reported to preview windows' observers (default 640x480).
void setCameraResolution(const CallControlManagerPtr& manager, int width, int height);
// The score calculateCPUScore answers (default 50).
void setBenchmarkScore(const CallControlManagerPtr& manager, int score);

// Far-end actions. They need a registered device; false when the call or the
// registration is missing or the call is in no state for it.
CC_CallPtr incomingCall(const CallControlManagerPtr& manager, const std::string& number,
                        const std::string& name, bool video = false);
bool remoteAnswer(const CallControlManagerPtr& manager, const std::string& callId, bool video = false);
bool remoteHangUp(const CallControlManagerPtr& manager, const std::string& callId);
bool remoteHold(const CallControlManagerPtr& manager, const std::string& callId, bool held);

// Line and device changes, each reported as the matching library event.
void setLineRegistered(const CallControlManagerPtr& manager, bool registered);
void setMessageWaiting(const CallControlManagerPtr& manager, bool waiting);
void setServiceState(const CallControlManagerPtr& manager, int state);
void fireDeviceEvent(const CallControlManagerPtr& manager, int event);
bool fireCallEvent(const CallControlManagerPtr& manager, const std::string& callId, int event);
void setCallControlMode(const CallControlManagerPtr& manager, int mode);
void setConnectionStatus(const CallControlManagerPtr& manager, int status);

// Renders one blank frame into every sink the library made for the call's remote
// windows (on the event thread); the number of sinks.
int deliverVideoFrame(const CallControlManagerPtr& manager, const std::string& callId, int pixelFormat,
                      int width, int height);

// Waits until every event queued so far has been delivered. False on time-out.
bool waitForEvents(const CallControlManagerPtr& manager, int timeoutMs = 5000);

}  // namespace control
}  // namespace mrw

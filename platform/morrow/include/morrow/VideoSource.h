// Test pictures for the call's video: what deliverVideoFrame hands the render sinks,
// and a source that delivers them at a set size and rate so a call shows moving pictures.
#pragma once

#include <string>
#include <vector>

#include "morrow/CallControl.h"

namespace mrw {
namespace control {

// Colour bars over the upper part, a grey ramp below and a white block that moves
// with frameNumber. Format 1: I420 (chroma planes rounded up); 3: bottom-up BGR
// rows padded to 4 bytes; any other format: width * height * 4 zero bytes.
std::vector<unsigned char> testPattern(int pixelFormat, int width, int height, int frameNumber);

// Renders one camera picture into the sink of every preview window (on the event
// thread); the number of sinks.
int deliverPreviewFrame(const CallControlManagerPtr& manager, int pixelFormat, int width, int height);

// Delivers count frames (0: until the call ends) at fps to the sinks of the call's
// remote windows (and the camera's picture to the preview windows), on a thread of its own; false when the call is unknown or the
// values are out of range (sizes 1..4096, fps 1..60).
bool startVideoPattern(const CallControlManagerPtr& manager, const std::string& callId, int pixelFormat, int width,
                       int height, int fps, int count);

}  // namespace control
}  // namespace mrw

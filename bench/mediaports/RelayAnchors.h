// Anchors of the media port benchmark (RelayAnchors.cpp): a TURN client of our
// own through the same server, and libnice's agent echo.
#pragma once

#include "../common/RatioReporter.h"

#include <vector>

namespace relayanchors {

// Allocates through the TURN server on loopback turnPort, binds a channel to the
// echo, and starts libnice's agent towards the same echo. Prints what is ready.
void start(int turnPort, int echoPort);
void stop();
// Our cases beside these anchors, with their goals.
std::vector<tolqbench::RatioPair> pairs();

}  // namespace relayanchors

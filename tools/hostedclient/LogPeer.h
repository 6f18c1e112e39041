// The hosted side's log peer: asks the thin client's log collector for its logs,
// switches detailed logging and deletes the logs, and checks every answer.
#pragma once

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace logpeer {

extern const char* const kHelp;

// print shows a line; toSim sends a line to hostedsim.
void Init(std::function<void(const std::string&)> print, std::function<void(const std::string&)> toSim);
// Opens the hosted ends: the peer sends on "LogCollectionPull", receives on "LogCollectionPush".
void OpenQueues();
// A line of hostedsim's output, split into its first two words and the rest;
// true when it belonged to the log queues.
bool HandleSimLine(const std::string& word, const std::string& queue, std::istringstream& rest);
// A command; true when it was one of the peer's.
bool Execute(const std::string& cmd, const std::vector<std::string>& words);

}  // namespace logpeer

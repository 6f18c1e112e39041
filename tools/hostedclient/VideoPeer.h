// The hosted client's video areas: when its call window moves, is covered or
// hidden, it tells the thin client where its video areas are with placement texts
// on "TorlixVideoWndInfo".
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace videopeer {

extern const char* const kHelp;

// print shows a line; toSim sends a line to hostedsim.
void Init(std::function<void(const std::string&)> print, std::function<void(const std::string&)> toSim);
// Opens the hosted end of "TorlixVideoWndInfo", on which this side sends.
void OpenQueues();
// A command; true when it was one of the peer's.
bool Execute(const std::string& cmd, const std::vector<std::string>& words);
// The placement texts of "video place": activation once per id, then position,
// size, the visible rectangles (the whole area when none is given) and show.
std::vector<std::string> PlaceTexts(const std::string& id, bool activate, const std::vector<long long>& numbers);

}  // namespace videopeer

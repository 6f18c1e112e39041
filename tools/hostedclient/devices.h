// The hosted client's device dialogs: the device list, selections, volumes, the
// peak meter and the test sound, spoken in device-manager messages on the
// "DeviceManagerPush" / "DeviceManagerPull" queues.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace devices {

struct Io {
    std::function<void(const std::string&)> print;  // one output line
    std::function<void(const std::string&)> sim;    // one line to hostedsim
};

void Setup(const Io& io);
// The hostedsim commands that open the hosted-side ends of the queues.
std::vector<std::string> OpenCommands();
// The queue the thin client answers on.
const char* ReceiveQueue();
// A block that arrived on ReceiveQueue(): decoded and printed.
void OnData(const std::string& bytes);
// A device-dialog command; false when the command is none of them.
bool Command(const std::string& cmd, const std::vector<std::string>& w, const std::string& line);
extern const char* const kHelp;

}  // namespace devices

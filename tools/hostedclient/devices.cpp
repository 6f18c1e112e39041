/*
 * Speaks the device dialogs' side of the device-manager protocol. Command turns a typed line into
 * a DeviceManagerMessage and Push prints it and sends it hex-coded through the simulator; in the
 * other direction the caller passes blocks from ReceiveQueue to OnData, which decodes and prints
 * them. Requests and answers are not matched to each other, so an answer is simply shown when it
 * comes. Setup has to run before Command or OnData, because both work through the callbacks in
 * g_io, and the caller sends the lines from OpenCommands itself.
 */
#include "devices.h"

#include "HexText.h"

#include <cstdlib>

#include "DeviceManagerMessages.pb.h"

using DeviceManagerVC::DeviceManagerMessage;

namespace devices {

namespace {

using toolsupport::ToHex;

const char* kSendQueue = "DeviceManagerPush";
const char* kReceiveQueue = "DeviceManagerPull";
Io g_io;

void Push(const DeviceManagerMessage& m) {
    std::string bytes;
    // The partial form serializes even when a required field is unset, where the plain one would
    // refuse.
    m.SerializePartialToString(&bytes);
    g_io.print(std::string(">> ") + kSendQueue + " DeviceManagerMessage " +
               DeviceManagerVC::DeviceMessageType_Name(m.type()) + " {" + m.ShortDebugString() + "}");
    g_io.sim(std::string("pushhex ") + kSendQueue + " " + ToHex(bytes));
}

DeviceManagerMessage Make(DeviceManagerVC::DeviceMessageType type) {
    DeviceManagerMessage m;
    m.set_type(type);
    return m;
}

// A type given by name or number; -1 when it is neither.
int TypeOf(const std::string& word) {
    static const std::pair<const char*, int> names[] = {{"none", 0},   {"mic", 1},       {"speaker", 2},
                                                        {"audio", 3},  {"camera", 4},    {"cameramic", 5},
                                                        {"cameraspeaker", 6}, {"all", 7}, {"ringer", 8}};
    for (const auto& n : names)
        if (word == n.first) return n.second;
    char* end = nullptr;
    long v = std::strtol(word.c_str(), &end, 10);
    if (word.empty() || *end != '\0' || v < 0 || v > 8) return -1;
    return static_cast<int>(v);
}

bool ToInt(const std::string& word, int& out) {
    char* end = nullptr;
    long v = std::strtol(word.c_str(), &end, 10);
    // The range is checked while the value is still a long, so 2147483648 is refused instead of
    // wrapping on the way to int; out is untouched on failure.
    if (word.empty() || *end != '\0' || v < -2147483647L - 1 || v > 2147483647L) return false;
    out = static_cast<int>(v);
    return true;
}

std::string Meter(int level) {
    // One bar for each five units: 47 gives 9 bars and 11 blanks. Clamping keeps bars within
    // 0..20, as a negative 20 - bars would turn into a huge string length.
    int bars = level < 0 ? 0 : level > 100 ? 20 : level / 5;
    return "[" + std::string(static_cast<size_t>(bars), '#') + std::string(static_cast<size_t>(20 - bars), ' ') + "]";
}

}  // namespace

// "device LINE" is listed here but carried out by the main program, which talks to the control
// socket; Command does not know it.
const char* const kHelp =
    "  devices                           eRequestList: the device list\n"
    "  selected record|playout|capture   eGetRecord / eGetPlayout / eGetCapture\n"
    "  select ID TYPE                    eSetDevice (TYPE: mic speaker audio camera ringer or 0..8)\n"
    "  devvolume speak|mic|ring LEVEL [ID]  eSetSpeakVolume / eSetMicVolume / eSetRingVolume\n"
    "  peakmeter on|off                  ePeakRequest: the microphone's peak messages\n"
    "  testsound on|off                  ePlayTestSound\n"
    "  device LINE                       a line to the device library's control socket\n"
    "                                    (e.g. device add hs 3 USB Headset, device remove hs)\n"
    "  ca FILE                           judge the certificates qzc is asked about against FILE\n";

void Setup(const Io& io) { g_io = io; }

std::vector<std::string> OpenCommands() {
    return {std::string("open ") + kReceiveQueue + " PULL", std::string("open ") + kSendQueue + " PUSH"};
}

const char* ReceiveQueue() { return kReceiveQueue; }

void OnData(const std::string& bytes) {
    DeviceManagerMessage m;
    // A message without its type still shows what it carried.
    bool complete = m.ParseFromString(bytes);
    std::string text = std::string("<< ") + kReceiveQueue + " DeviceManagerMessage " +
                       (m.has_type() ? DeviceManagerVC::DeviceMessageType_Name(m.type()) : std::string("(no type)")) +
                       " {" + m.ShortDebugString() + "}";
    if (!complete) text += " (incomplete: " + ToHex(bytes) + ")";
    g_io.print(text);
    if (m.type() == DeviceManagerVC::ePeakValue) g_io.print("peak " + Meter(m.volume()) + " " + std::to_string(m.volume()));
}

bool Command(const std::string& cmd, const std::vector<std::string>& w, const std::string&) {
    auto usage = [&] { g_io.print("ERROR usage: " + cmd + " (try help)"); };
    if (cmd == "devices") {
        // The comma prints the usage line and then returns true: the command is known, so the
        // caller must not offer it to other handlers.
        if (!w.empty()) return usage(), true;
        Push(Make(DeviceManagerVC::eRequestList));
    } else if (cmd == "selected") {
        if (w.size() != 1) return usage(), true;
        if (w[0] == "record")
            Push(Make(DeviceManagerVC::eGetRecord));
        else if (w[0] == "playout")
            Push(Make(DeviceManagerVC::eGetPlayout));
        else if (w[0] == "capture")
            Push(Make(DeviceManagerVC::eGetCapture));
        else
            usage();
    } else if (cmd == "select") {
        // A wrong number of words takes the same -1 path as an unknown type, so w[1] is read only
        // when it exists.
        int type = w.size() == 2 ? TypeOf(w[1]) : -1;
        if (type < 0) return usage(), true;
        DeviceManagerMessage m = Make(DeviceManagerVC::eSetDevice);
        DeviceManagerVC::Device* d = m.add_devices();
        d->set_id(w[0]);
        d->set_type(static_cast<DeviceManagerVC::DeviceType>(type));
        Push(m);
    } else if (cmd == "devvolume") {
        int level = 0;
        if ((w.size() != 2 && w.size() != 3) || !ToInt(w[1], level)) return usage(), true;
        // Left without a value because each branch below either sets it or returns.
        DeviceManagerVC::DeviceMessageType type;
        if (w[0] == "speak")
            type = DeviceManagerVC::eSetSpeakVolume;
        else if (w[0] == "mic")
            type = DeviceManagerVC::eSetMicVolume;
        else if (w[0] == "ring")
            type = DeviceManagerVC::eSetRingVolume;
        else
            return usage(), true;
        DeviceManagerMessage m = Make(type);
        m.set_volume(level);
        // Without an ID the message has no device entry at all, rather than one with an empty id.
        if (w.size() == 3) m.add_devices()->set_id(w[2]);
        Push(m);
    } else if (cmd == "peakmeter" || cmd == "testsound") {
        if (w.size() != 1 || (w[0] != "on" && w[0] != "off")) return usage(), true;
        DeviceManagerMessage m;
        if (cmd == "peakmeter") {
            m.set_type(DeviceManagerVC::ePeakRequest);
            m.set_peakrequst(w[0] == "on");
        } else {
            m.set_type(DeviceManagerVC::ePlayTestSound);
            m.set_playtestsound(w[0] == "on");
        }
        Push(m);
    } else if (cmd == "ca") {
        if (w.size() != 1) return usage(), true;
        // Goes to the simulator as a command of its own, not as a device-manager message, so
        // nothing is printed as sent.
        g_io.sim("ca " + w[0]);
    } else {
        return false;
    }
    return true;
}

}  // namespace devices

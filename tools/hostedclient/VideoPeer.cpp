/*
 * Turns "video" commands into the placement texts that tell the thin client where video windows
 * are. Execute checks the words, builds one or more texts and passes each to Send, which prints it
 * and pushes it hex-coded to the simulator. For "place", the texts come from PlaceTexts, which
 * keeps no state itself; g_active remembers which ids have been placed before. Init has to run
 * before OpenQueues and Execute, as both use its callbacks.
 */
#include "VideoPeer.h"

#include <cstdlib>
#include <set>

namespace videopeer {

const char* const kHelp =
    "  video origin X Y                  the desktop origin of every video window\n"
    "  video place ID X Y W H [X1 Y1 X2 Y2]...\n"
    "                                    the area of window ID (R.., P.., O..) and its visible parts\n"
    "  video hide|show|close ID          hide, show or close the window's video area\n"
    "  video raw TEXT                    one placement text as it is\n";

namespace {

const char* const kQueue = "TorlixVideoWndInfo";
std::function<void(const std::string&)> g_print;
std::function<void(const std::string&)> g_toSim;
std::set<std::string> g_active;

std::string ToHex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // Unsigned, because a plain char above 0x7f could be negative and index before the digits;
    // 0xaf gives "af".
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

void Send(const std::string& text) {
    g_print(">> " + std::string(kQueue) + " \"" + text + "\"");
    g_toSim("pushhex " + std::string(kQueue) + " " + ToHex(text));
}

// Converts the words from index from onwards; a word with anything after its digits, such as
// "12px", fails the whole command.
bool Numbers(const std::vector<std::string>& words, size_t from, std::vector<long long>* out) {
    for (size_t i = from; i < words.size(); ++i) {
        char* end = nullptr;
        long long v = std::strtoll(words[i].c_str(), &end, 10);
        if (!end || *end) return false;
        out->push_back(v);
    }
    return true;
}

}  // namespace

void Init(std::function<void(const std::string&)> print, std::function<void(const std::string&)> toSim) {
    g_print = std::move(print);
    g_toSim = std::move(toSim);
}

void OpenQueues() { g_toSim(std::string("open ") + kQueue + " PUSH"); }

// Needs at least four numbers, and any more in groups of four. For R1 with 10 20 300 200 and
// activate set it gives "R1 Activate" and then "R1 Position 10 20 Size 300 200 Region 1 10 20 310
// 220 Show": rectangles are corner pairs, not width and height.
std::vector<std::string> PlaceTexts(const std::string& id, bool activate, const std::vector<long long>& n) {
    std::vector<std::string> out;
    if (activate) out.push_back(id + " Activate");
    const long long x = n[0], y = n[1], w = n[2], h = n[3];
    std::string text = id + " Position " + std::to_string(x) + " " + std::to_string(y) + " Size " + std::to_string(w) +
                       " " + std::to_string(h);
    // No rectangles given: the region is the whole window.
    const long long whole[4] = {x, y, x + w, y + h};
    const bool given = n.size() > 4;
    const long long* rects = given ? n.data() + 4 : whole;
    const size_t count = given ? n.size() - 4 : 4;
    text += " Region " + std::to_string(count / 4);
    for (size_t i = 0; i < count; ++i) text += " " + std::to_string(rects[i]);
    out.push_back(text + " Show");
    return out;
}

bool Execute(const std::string& cmd, const std::vector<std::string>& w) {
    if (cmd != "video" || w.empty()) return false;
    std::vector<long long> n;
    if (w[0] == "origin" && w.size() == 3 && Numbers(w, 1, &n)) {
        Send("Desktop Origin " + std::to_string(n[0]) + " " + std::to_string(n[1]));
    } else if (w[0] == "place" && w.size() >= 6 && (w.size() - 6) % 4 == 0 && Numbers(w, 2, &n)) {
        // insert reports true just for an id that was not in the set, which makes the activation
        // text go out with the first placement.
        bool activate = g_active.insert(w[1]).second;
        for (const std::string& t : PlaceTexts(w[1], activate, n)) Send(t);
    } else if ((w[0] == "hide" || w[0] == "show" || w[0] == "close") && w.size() == 2) {
        std::string verb = w[0] == "hide" ? "Hide" : w[0] == "show" ? "Show" : "Close";
        Send(w[1] + " " + verb);
    } else if (w[0] == "raw" && w.size() >= 2) {
        std::string text;
        for (size_t i = 1; i < w.size(); ++i) text += (i > 1 ? " " : "") + w[i];
        Send(text);
    } else {
        // The word "video" belongs to this peer, so wrong arguments are answered here and still
        // count as handled.
        g_print("ERROR usage: video ... (try help)");
    }
    return true;
}

}  // namespace videopeer

// Plays a VDP service host (the VMware-type client): loads the plug-in, gives it
// the host's interface tables, drives connection, channel and object states from
// its own threads, and carries the command-101 blobs to and from the far end
// (hostedsim) over one loopback TCP connection, each block preceded by its length
// (32-bit little-endian), as vdihost does.
//
//   vdphost --lib libQuessel.so --port N [--peer NAME] [--journal]
// stdin: "conn C [T]", "chan C [T]", "peer NAME", "objstate S", "active 0|1",
//        "ctxfail on|off", "invoke HEX", "invokestr TEXT", "invokecmd N", "destroy", "create",
//        "stats", "quit".
// "destroy" ends the session's instance as a host does at session end; like a host,
// it keeps the sinks the instance registered and may call them later. "create" makes
// the next session's instance.
#include "BlockLink.h"
#include "HexText.h"
#include "HostTables.h"

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

typedef VdpBool (*InitFn)(void*, VdpQueryInterface);
typedef VdpBool (*TokenFn)(char*, int32_t);
typedef VdpBool (*CreateFn)(void*, void**);
typedef VdpBool (*DestroyFn)(void*);
typedef int (*ExitFn)();

using toolsupport::FromHex;
using toolsupport::Say;

int g_fd = -1;
std::mutex g_writeMutex;
std::mutex g_hostMutex;  // one state change or received call at a time
vdphost::Host g_host;
void* g_instance = nullptr;
CreateFn g_create = nullptr;
DestroyFn g_destroy = nullptr;
ExitFn g_exit = nullptr;
std::string g_peer = "TavrelPeer";
int g_received = 0, g_badReplies = 0;

void SendBlock(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(g_writeMutex);
    toolsupport::WriteBlock(g_fd, bytes.data(), bytes.size());
}

void ChannelUp() {
    g_host.SetConnection(VDP_STATE_CONNECTED, VDP_STATE_CONNECTED);
    g_host.SetChannel(VDP_STATE_CONNECTED, VDP_STATE_CONNECTED);
    g_host.AnnouncePeer(g_peer);
    g_host.SetObjectState(VDP_STATE_CONNECTED);
}

void CheckReply(const std::vector<std::string>& replies, const std::string& what) {
    if (replies.size() != 1 || replies[0] != "ACK") {
        ++g_badReplies;
        std::string got;
        for (const auto& r : replies) got += " '" + r + "'";
        Say("BADREPLY " + what + ":" + (got.empty() ? " none" : got));
    }
}

[[noreturn]] void Finish(int code) {
    {
        std::lock_guard<std::mutex> lock(g_hostMutex);
        g_host.SetConnection(VDP_STATE_DISCONNECTED, VDP_STATE_DISCONNECTED);
        g_destroy(g_instance);
        g_exit();
    }
    std::fflush(stdout);
    _exit(code);  // the channel library's threads run until the process ends
}

}  // namespace

int main(int argc, char** argv) {
    std::string lib;
    int port = 0;
    bool journal = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--lib" && i + 1 < argc) lib = argv[++i];
        else if (a == "--port" && i + 1 < argc) port = std::atoi(argv[++i]);
        else if (a == "--peer" && i + 1 < argc) g_peer = argv[++i];
        else if (a == "--journal") journal = true;
        else {
            std::cerr << "usage: vdphost --lib PATH --port N [--peer NAME] [--journal]\n";
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    void* handle = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::cerr << "vdphost: " << dlerror() << "\n";
        return 1;
    }
    auto init = reinterpret_cast<InitFn>(dlsym(handle, "VDPService_PluginInit"));
    auto token = reinterpret_cast<TokenFn>(dlsym(handle, "VDPService_PluginGetTokenName"));
    g_create = reinterpret_cast<CreateFn>(dlsym(handle, "VDPService_PluginCreateInstance"));
    g_destroy = reinterpret_cast<DestroyFn>(dlsym(handle, "VDPService_PluginDestroyInstance"));
    g_exit = reinterpret_cast<ExitFn>(dlsym(handle, "VDPService_PluginExit"));
    if (!init || !token || !g_create || !g_destroy || !g_exit) {
        std::cerr << "vdphost: the library lacks the VDP plug-in exports\n";
        return 1;
    }
    if (journal) g_host.onJournal = [](const std::string& line) { Say("JOURNAL " + line); };
    g_fd = toolsupport::ConnectLoopback(port);
    if (g_fd < 0) {
        std::cerr << "vdphost: cannot reach the far end on port " << port << "\n";
        return 1;
    }
    g_host.onSend = SendBlock;

    char name[64] = {0};
    {
        std::lock_guard<std::mutex> lock(g_hostMutex);
        init(&g_host, &vdphost::Host::QueryInterface);
        if (!token(name, sizeof name)) {
            std::cerr << "vdphost: no token name\n";
            return 1;
        }
        g_create(&g_host, &g_instance);
    }
    Say(std::string("TOKEN ") + name);
    // The host brings the session up from a thread of its own.
    std::thread([] {
        std::lock_guard<std::mutex> lock(g_hostMutex);
        ChannelUp();
    }).join();
    Say("READY");

    std::thread reader([] {
        std::string block;
        while (toolsupport::ReadBlock(g_fd, block)) {
            std::lock_guard<std::mutex> lock(g_hostMutex);
            ++g_received;
            CheckReply(g_host.Deliver(101, block), "blob");
        }
        Say("DISCONNECTED");
        Finish(0);
    });
    reader.detach();

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd, arg;
        in >> cmd;
        std::vector<std::string> w;
        while (in >> arg) w.push_back(arg);
        auto num = [&](size_t i, int fallback) { return i < w.size() ? std::atoi(w[i].c_str()) : fallback; };
        std::lock_guard<std::mutex> lock(g_hostMutex);
        if (cmd == "quit") break;
        if (cmd == "conn" && !w.empty()) {
            g_host.SetConnection(num(0, 0), num(1, num(0, 0)));
        } else if (cmd == "chan" && !w.empty()) {
            g_host.SetChannel(num(0, 0), num(1, num(0, 0)));
        } else if (cmd == "peer" && w.size() == 1) {
            g_host.AnnouncePeer(w[0]);
        } else if (cmd == "objstate" && w.size() == 1) {
            g_host.SetObjectState(num(0, 0));
        } else if (cmd == "active" && w.size() == 1 && (w[0] == "0" || w[0] == "1")) {
            // As vdihost's "active": the channel goes down, or comes back with a new peer object.
            if (w[0] == "0") g_host.SetChannel(VDP_STATE_DISCONNECTED, VDP_STATE_DISCONNECTED);
            else ChannelUp();
        } else if (cmd == "ctxfail" && w.size() == 1) {
            g_host.failContext = w[0] == "on";
        } else if (cmd == "invoke" && w.size() == 1) {
            std::string bytes;
            if (!FromHex(w[0], bytes)) {
                Say("ERROR bad hex");
                continue;
            }
            CheckReply(g_host.Deliver(101, bytes), "invoke");
        } else if (cmd == "invokestr" && w.size() == 1) {
            CheckReply(g_host.Deliver(101, w[0], false), "invokestr");
        } else if (cmd == "invokecmd" && w.size() == 1) {
            auto replies = g_host.Deliver(static_cast<uint32_t>(num(0, 0)), "x");
            Say("REPLIES " + std::to_string(replies.size()));
        } else if (cmd == "destroy" && w.empty()) {
            g_destroy(g_instance);
        } else if (cmd == "create" && w.empty()) {
            g_create(&g_host, &g_instance);
        } else if (cmd == "stats") {
            Say("STATS received=" + std::to_string(g_received) + " sent=" + std::to_string(g_host.Sent().size()) +
                " badreplies=" + std::to_string(g_badReplies) +
                " threadinit=" + std::to_string(g_host.Count("ThreadInitialize")));
            continue;
        } else {
            Say("ERROR unknown command: " + line);
            continue;
        }
        Say("OK " + line);
    }
    Finish(0);
}

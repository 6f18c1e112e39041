// A VDP service host that has loaded another library exporting the channel
// library's names into its global scope before it loads the plug-in (a second copy
// of the channel library, or a library that another plug-in brought along). A
// session runs through the plug-in: the channel comes up, the channel library's
// agent asks the far end to connect, the far end answers and the library replies.
// The decoy must never be called. Exit status 0 when all of that held.
//
// usage: quessel_decoy_host <decoy library> <libQuessel.so>
// The channel library binds the agent's fixed ports: run inside a network namespace.
#include "HostTables.h"

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

typedef VdpBool (*InitFn)(void*, VdpQueryInterface);
typedef VdpBool (*CreateFn)(void*, void**);
typedef VdpBool (*DestroyFn)(void*);
typedef int (*ExitFn)();

// The channel library's threads run until the process ends; the leak check at exit
// cannot scan them (they use the dynamic TLS of libraries loaded with dlopen).
[[noreturn]] void End(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "FAIL: %s\n", what.c_str());
    End(1);
}

void* Symbol(void* library, const char* name) {
    void* f = dlsym(library, name);
    if (!f) Fail(std::string(name) + " is not exported");
    return f;
}

uint32_t Word(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
    return v;
}

void PutWord(std::string& bytes, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// One packet as the far end writes it: product code and version 0x005B, then packet
// number, count, message id, payload length and total length, little-endian.
std::string Packet(uint32_t messageId, const std::string& payload) {
    std::string p;
    PutWord(p, 0x005B005Bu);
    PutWord(p, 1);
    PutWord(p, 1);
    PutWord(p, messageId);
    PutWord(p, static_cast<uint32_t>(payload.size()));
    PutWord(p, static_cast<uint32_t>(payload.size() + 24));
    return p + payload;
}

std::mutex g_mutex;
std::condition_variable g_changed;
std::vector<std::string> g_sent;

// The n-th blob the plug-in invoked on the peer's object.
std::string WaitForSend(size_t n) {
    std::unique_lock<std::mutex> lock(g_mutex);
    if (!g_changed.wait_for(lock, std::chrono::seconds(30), [n] { return g_sent.size() >= n; }))
        Fail("the plug-in sent " + std::to_string(g_sent.size()) + " blob(s), waiting for " + std::to_string(n));
    return g_sent[n - 1];
}

// Acknowledges a packet of the plug-in the way the far end does: its message id in decimal.
void Acknowledge(vdphost::Host& host, const std::string& packet) {
    if (packet.size() < 24) Fail("a sent blob has no packet header");
    const uint32_t id = Word(packet, 12);
    const auto replies = host.Deliver(101, Packet(id + 1000, std::to_string(id)));
    if (replies.size() != 1 || replies[0] != "ACK") Fail("an acknowledgement was not answered ACK");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <decoy library> <libQuessel.so>\n", argv[0]);
        return 2;
    }
    void* decoy = dlopen(argv[1], RTLD_NOW | RTLD_GLOBAL);
    if (!decoy) Fail(std::string("dlopen decoy: ") + dlerror());
    const int* decoyCalls = static_cast<const int*>(Symbol(decoy, "tavrel_decoy_calls"));
    void* plugin = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
    if (!plugin) Fail(std::string("dlopen plug-in: ") + dlerror());
    auto init = reinterpret_cast<InitFn>(Symbol(plugin, "VDPService_PluginInit"));
    auto create = reinterpret_cast<CreateFn>(Symbol(plugin, "VDPService_PluginCreateInstance"));
    auto destroy = reinterpret_cast<DestroyFn>(Symbol(plugin, "VDPService_PluginDestroyInstance"));
    auto finish = reinterpret_cast<ExitFn>(Symbol(plugin, "VDPService_PluginExit"));

    vdphost::Host host;
    host.onSend = [](const std::string& bytes) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_sent.push_back(bytes);
        g_changed.notify_all();
    };
    if (!init(&host, &vdphost::Host::QueryInterface)) Fail("VDPService_PluginInit");
    void* instance = nullptr;
    if (!create(&host, &instance) || !instance) Fail("VDPService_PluginCreateInstance");
    std::thread([&host] {
        host.SetConnection(VDP_STATE_CONNECTED, VDP_STATE_CONNECTED);
        host.SetChannel(VDP_STATE_CONNECTED, VDP_STATE_CONNECTED);
        host.AnnouncePeer("TavrelPeer");
        host.SetObjectState(VDP_STATE_CONNECTED);
    }).join();

    // The channel is up: the library's agent asks the far end to connect.
    const std::string connect = WaitForSend(1);
    Acknowledge(host, connect);
    // The far end's own CTL_CONNECT (field 1, value 1) is answered with CTL_CONNECT_READY.
    const auto replies = host.Deliver(101, Packet(Word(connect, 12) + 2000, std::string("\x08\x01", 2)));
    if (replies.size() != 1 || replies[0] != "ACK") Fail("a received record was not answered ACK");
    const std::string ready = WaitForSend(2);
    if (ready.size() != 26 || ready.substr(24) != std::string("\x08\x02", 2))
        Fail("the library's answer is not CTL_CONNECT_READY");
    Acknowledge(host, ready);

    destroy(instance);
    finish();
    const int calls = __atomic_load_n(decoyCalls, __ATOMIC_SEQ_CST);
    if (calls != 0) Fail("the decoy library was called " + std::to_string(calls) + " time(s)");
    std::printf("PASS\n");
    End(0);
}

// Received calls and state reports as a host could hand them to the plug-in:
// any command, variant type and byte count (0, above the packet size, above
// INT_MAX), a null data pointer, states outside -1..2. A command-101 call is
// always answered "ACK" exactly once, others never; the channel gets only
// blobs it can read whole.
#include "HostTables.h"
#include "cantlow/ZvfLogger.h"
#include "quessel/Quessel.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Plays the host: it initializes the plug-in, creates an instance, sets connection, channel and
// object state from the input, then delivers variants until the input is spent. Tavrel supplies
// the channel's function table, and its data callback sums every byte and counts deliveries in
// g_received. After each delivery the loop compares that count and the host's replies with what
// the command, type, pointer and size allow.
void Check(bool condition) {
    if (!condition) std::abort();
}

// Volatile keeps the sum observable, so the optimizer can't drop the reads that would expose a
// blob shorter than its stated length.
volatile uint32_t g_sink = 0;
int g_received = 0;
int g_active = 0;

// Reads big-endian and moves the caller's pointer and size along. Short input gives a shorter
// number: two bytes asked with only 0x12 left gives 0x12, not 0x1200.
uint32_t Take(const uint8_t*& data, size_t& size, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n && size > 0; ++i, --size) v = (v << 8) | *data++;
    return v;
}

}  // namespace

namespace quessel {
TavrelCalls& Tavrel() {
    static TavrelCalls calls{
        [](SendDataCallback, int, void*) { return 0; },
        [](const void* data, int length) {
            Check(data != nullptr && length > 0);
            const auto* p = static_cast<const uint8_t*>(data);
            uint32_t sum = 0;
            for (int i = 0; i < length; ++i) sum += p[i];  // reads every byte handed over
            g_sink = g_sink + sum;
            ++g_received;
            return 0;
        },
        [](int state) {
            Check(state == 0 || state == 1);
            ++g_active;
        },
        [](int, const char*) {},
        []() { return 0; }};
    return calls;
}
}  // namespace quessel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool once = [] {
        Zvf::cantlow::LogController::GetInstance()->setLogLevel(6);
        Zvf::cantlow::LogController::GetInstance()->setLogWritingEnabled(false);
        return true;
    }();
    (void)once;

    vdphost::Host host;
    VDPService_PluginInit(&host, &vdphost::Host::QueryInterface);
    void* instance = nullptr;
    VDPService_PluginCreateInstance(&host, &instance);
    Check(instance != nullptr);

    // The cast to a signed byte makes negative values reachable: 0xFF becomes -1.
    const int conn = static_cast<int8_t>(Take(data, size, 1));
    const int chan = static_cast<int8_t>(Take(data, size, 1));
    host.SetConnection(conn, static_cast<int8_t>(Take(data, size, 1)));
    host.SetChannel(chan, chan);
    host.AnnouncePeer("peer");
    host.SetObjectState(static_cast<int8_t>(Take(data, size, 1)));

    while (size > 0) {
        const uint32_t command = Take(data, size, 1) % 4 == 0 ? Take(data, size, 4) : 101;
        const uint16_t type = static_cast<uint16_t>(Take(data, size, 1) % 3 == 0 ? Take(data, size, 2) : VDP_VT_BLOB);
        const uint32_t mode = Take(data, size, 1);
        // std::min takes size by reference, so the comparison sees it after Take has removed the
        // two length bytes, whichever argument is evaluated first. That keeps the copy below
        // inside the input.
        const size_t length = std::min<size_t>(Take(data, size, 2), size);
        std::vector<uint8_t> bytes(data, data + length);
        data += length;
        size -= length;

        VdpVariant value;
        std::memset(&value, 0, sizeof value);
        value.vt = type;
        value.u.blob.size = static_cast<uint32_t>(length);
        value.u.blob.data = bytes.empty() ? nullptr : bytes.data();
        if (mode % 5 == 1) value.u.blob.data = nullptr;                              // null data
        // Mode 7 gives 2147483648 + 7 = 2147483655, which still fits 32 bits unsigned but not an
        // int.
        if (mode % 5 == 2) value.u.blob.size = static_cast<uint32_t>(INT_MAX) + 1u + mode;  // beyond int
        if (type == VDP_VT_LPSTR) {
            // The terminator goes in before the pointer is taken, because push_back may move the
            // bytes.
            bytes.push_back(0);
            value.u.str = reinterpret_cast<char*>(bytes.data());
        }
        const int before = g_received;
        const auto replies = host.DeliverVariant(command, value);
        if (command == 101) {
            Check(replies.size() == 1 && replies[0] == "ACK");
        } else {
            Check(replies.empty());
        }
        const bool readable = command == 101 && type == VDP_VT_BLOB && value.u.blob.data &&
                              value.u.blob.size > 0 && value.u.blob.size <= static_cast<uint32_t>(INT_MAX);
        Check(g_received == before + (readable ? 1 : 0));
        // Takes effect from the next delivery on; mode 10, for example, passes 10 and 5.
        if (mode % 7 == 3) host.SetChannel(static_cast<int8_t>(mode), static_cast<int8_t>(mode >> 1));
    }
    VDPService_PluginDestroyInstance(instance);
    return 0;
}

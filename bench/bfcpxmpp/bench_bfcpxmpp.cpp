// Floor control encode and decode of a FloorStatus (the server's most common
// message) against libre's codec on the same message, and the XMPP stream
// reader's throughput against expat parsing the same stream with no handlers.
// libre's functions carry the same names as ours, so they are looked up in
// the library loaded on its own (RTLD_DEEPBIND keeps its calls inside it).
#include "../common/RatioReporter.h"
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <expat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bfcp/bfcp.h"
#include "xmpp/xmppxml.h"

namespace {

// libre's buffer, as its header lays it out.
struct ReMbuf {
    // The benchmarks set pos and end directly in buffers that libre allocated, so the order and
    // types of these fields must match libre's own.
    uint8_t* buf;
    size_t size;
    size_t pos;
    size_t end;
};

// libre's entry points as function pointers. Their signatures are written out by hand and the
// compiler cannot check them against the library.
struct Libre {
    void* handle = nullptr;
    ReMbuf* (*mbufAlloc)(size_t) = nullptr;
    void* (*memDeref)(void*) = nullptr;
    int (*encode)(ReMbuf*, uint8_t, bool, int, uint32_t, uint16_t, uint16_t, unsigned, ...) = nullptr;
    int (*decode)(void**, ReMbuf*) = nullptr;
    int (*init)() = nullptr;

    Libre() {
        // RTLD_NOW resolves the library's symbols at load time, and RTLD_LOCAL keeps them out of
        // the lookup for libraries loaded later. If loading fails, the pointers stay null.
        handle = dlopen(LIBRE_SONAME, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
        if (!handle) return;
        mbufAlloc = reinterpret_cast<decltype(mbufAlloc)>(dlsym(handle, "mbuf_alloc"));
        memDeref = reinterpret_cast<decltype(memDeref)>(dlsym(handle, "mem_deref"));
        encode = reinterpret_cast<decltype(encode)>(dlsym(handle, "bfcp_msg_encode"));
        decode = reinterpret_cast<decltype(decode)>(dlsym(handle, "bfcp_msg_decode"));
    }
    // Covers both a library that did not load and one that lacks a symbol, since dlsym returns
    // null for it. The libre benchmarks check this before calling through the pointers.
    bool ok() const { return mbufAlloc && memDeref && encode && decode; }
};

Libre& libre() {
    // Loaded on the first call. The benchmarks make that call in their ok() check, ahead of the
    // loop, so loading is not timed.
    static Libre l;
    return l;
}

// libre's attribute and status numbers for the FloorStatus below.
enum {
    kReFloorStatus = 8,
    kReFloorId = 2,
    kReFloorReqInfo = 15,
    kReOverall = 18,
    kReReqStatus = 5,
    kReFloorReqStatus = 17,
    kReRequestedBy = 16
};
// Handed to the variadic encoder by address, so the layout has to be the one libre reads.
struct ReReqStatus {
    int status;
    uint8_t qpos;
};

// Encodes the same conference 77, floor 9, user 12 and requester 44 that the benchmarks of our
// codec pass to bfcp_build_floor_status.
int libreFloorStatus(ReMbuf* mb, uint16_t tid) {
    static uint16_t floor = 9, reqid = 5, reqby = 44;
    static ReReqStatus rs{3, 0};
    // After the count of top-level attributes, 2, come groups of type, number of nested attributes
    // and pointer to the value. The request information announces 3 nested ones: the overall
    // status, which itself holds 1, the floor's status and the requester. The compiler checks none
    // of this, so a wrong count would make the encoder read arguments that are not there.
    return libre().encode(mb, 1, true, kReFloorStatus, 77, tid, 12, 2, kReFloorId, 0u, &floor, kReFloorReqInfo, 3u,
                          &reqid, kReOverall, 1u, &reqid, kReReqStatus, 0u, &rs, kReFloorReqStatus, 0u, &floor,
                          kReRequestedBy, 0u, &reqby);
}

void BM_Ours_BfcpEncode(benchmark::State& state) {
    BfcpPacket p;
    BfcpMessage m;
    uint16_t tid = BFCP_FCS_FIRST_TRANSACTION_ID;
    for (auto _ : state) {
        // The transaction id moves on in every round, through the same helper as in the libre
        // benchmark, so both sides carry that cost.
        uint32_t n = bfcp_build_floor_status(&p, &m, 77, 9, 12, BFCP_GRANTED, bfcp_next_fcs_transaction_id(&tid), 44);
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Libre_BfcpEncode(benchmark::State& state) {
    if (!libre().ok()) return state.SkipWithError("libre not loadable");
    ReMbuf* mb = libre().mbufAlloc(512);
    uint16_t tid = BFCP_FCS_FIRST_TRANSACTION_ID;
    for (auto _ : state) {
        // Rewinds the buffer so that each message overwrites the last one; otherwise every round
        // would append and the buffer would keep growing.
        mb->pos = mb->end = 0;
        int err = libreFloorStatus(mb, bfcp_next_fcs_transaction_id(&tid));
        benchmark::DoNotOptimize(err);
    }
    libre().memDeref(mb);
    state.SetItemsProcessed(state.iterations());
}

void BM_Ours_BfcpDecode(benchmark::State& state) {
    BfcpPacket wire, p;
    BfcpMessage m;
    // Encoded once outside the loop, with the same transaction id, 32770, as the message libre
    // decodes.
    bfcp_build_floor_status(&wire, &m, 77, 9, 12, BFCP_GRANTED, 32770, 44);
    for (auto _ : state) {
        // The receive path copies the datagram into its packet buffer as well.
        p.length = wire.length;
        memcpy(p.data, wire.data, wire.length);
        bool more = false;
        bool ok = bfcp_msg_decode(&m, &p, &more);
        benchmark::DoNotOptimize(ok);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Libre_BfcpDecode(benchmark::State& state) {
    if (!libre().ok()) return state.SkipWithError("libre not loadable");
    ReMbuf* mb = libre().mbufAlloc(512);
    libreFloorStatus(mb, 32770);
    // The encoder leaves end at the length of the message. It is kept so that each round can
    // restore the buffer to the full, unread message.
    const size_t len = mb->end;
    for (auto _ : state) {
        mb->pos = 0;
        mb->end = len;
        void* msg = nullptr;
        int err = libre().decode(&msg, mb);
        if (err) state.SkipWithError("libre refused its own message");
        // libre allocates a message for each decode, so releasing it belongs to the timed work;
        // our decoder fills the same BfcpMessage again and again.
        libre().memDeref(msg);
    }
    libre().memDeref(mb);
    state.SetItemsProcessed(state.iterations());
}

// The root element is opened and not closed. Both parsers get it once before timing, so the block
// can then be fed any number of times as further children of one document.
const char kStreamOpen[] =
    "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' id='b1' version='1.0'>";

// About 64 KB of a busy stream: chats, presence and a roster push.
const std::string& streamBlock() {
    static std::string s;
    if (!s.empty()) return s;
    // The size is checked after a whole set of three stanzas, so the block ends on a stanza
    // boundary, a little above 65536 bytes, and can follow itself without a break. Later calls
    // return the same string.
    while (s.size() < 65536) {
        s += "<message type='chat' from='alice@example.test/desk' to='bob@example.test' id='m1'>"
             "<body>Are we still on for the review at three? I moved it to room 4 &amp; sent the deck.</body>"
             "<active xmlns='http://jabber.org/protocol/chatstates'/></message>\n";
        s += "<presence from='carol@example.test/phone'><show>away</show><status>In a meeting</status>"
             "<priority>5</priority></presence>\n";
        s += "<iq type='set' id='push1'><query xmlns='jabber:iq:roster'><item jid='dave@example.test' name='Dave' "
             "subscription='both'><group>Team</group></item></query></iq>\n";
    }
    return s;
}

// Does no work on the stanza, so that the measured time is the reader's own.
bool dropStanza(XmppStreamReader*, XmppElement*, void*) { return false; }

void BM_Ours_ReaderFeed(benchmark::State& state) {
    const std::string& block = streamBlock();
    XmppStreamReader* r = xmpp_stream_reader_new(nullptr, nullptr, dropStanza, nullptr);
    xmpp_stream_reader_feed(r, kStreamOpen, 0);
    for (auto _ : state)
        if (!xmpp_stream_reader_feed(r, block.data(), block.size())) state.SkipWithError("reader refused");
    xmpp_stream_reader_free(r);
    // Counts the repeated block but not the opening tag, which is fed outside the loop; the expat
    // benchmark counts the same way.
    state.SetBytesProcessed(int64_t(state.iterations() * block.size()));
}

void BM_Expat_RawParse(benchmark::State& state) {
    const std::string& block = streamBlock();
    // The NS variant makes expat resolve namespaces, joining URI and local name with '!'.
    // XML_FALSE in the calls below tells it that more input follows, so the open root element is
    // not an error.
    XML_Parser p = XML_ParserCreateNS(nullptr, '!');
    XML_Parse(p, kStreamOpen, int(strlen(kStreamOpen)), XML_FALSE);
    for (auto _ : state)
        if (XML_Parse(p, block.data(), int(block.size()), XML_FALSE) != XML_STATUS_OK)
            state.SkipWithError("expat refused");
    XML_ParserFree(p);
    state.SetBytesProcessed(int64_t(state.iterations() * block.size()));
}

}  // namespace

BENCHMARK(BM_Ours_BfcpEncode);
BENCHMARK(BM_Libre_BfcpEncode);
BENCHMARK(BM_Ours_BfcpDecode);
BENCHMARK(BM_Libre_BfcpDecode);
BENCHMARK(BM_Ours_ReaderFeed);
BENCHMARK(BM_Expat_RawParse);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The pairs refer to the benchmarks by name, so these strings must match the functions
    // registered above; renaming one means changing it here too.
    tolqbench::RatioReporter reporter(std::vector<tolqbench::RatioPair>{
        {"BM_Ours_BfcpEncode", "BM_Libre_BfcpEncode", "floor control FloorStatus encode", 1.0},
        {"BM_Ours_BfcpDecode", "BM_Libre_BfcpDecode", "floor control FloorStatus decode", 1.0},
        {"BM_Ours_ReaderFeed", "BM_Expat_RawParse", "XMPP stream reader, 64 KB of stanzas", 2.0}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

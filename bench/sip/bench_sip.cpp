// SIP decode and encode beside the osip and sofia parsers on the same texts: a
// REGISTER, an INVITE with about 1 KB of SDP, a 200 OK and a NOTIFY with 4 KB
// of XML. Messages per second are the items-per-second column; a counter
// "heap/op" shows the allocations per operation (ours: none). The framer runs
// over a stream of those messages in feeds of 1, 7, 512 and 5120 bytes.
#include "../common/RatioReporter.h"
#include <benchmark/benchmark.h>

#include <osipparser2/osip_message.h>
#include <osipparser2/osip_parser.h>
#include <sofia-sip/msg.h>
#include <sofia-sip/sip.h>
#include <sofia-sip/sip_header.h>
#include <sofia-sip/su_alloc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sipmsg/sippartialdecoder.h"

// Counting allocator: every malloc of the process passes here; the count runs
// only while a measured loop of ours is on.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void __libc_free(void*);
namespace {
// Per thread, so allocations made by other threads during a measured loop are not counted and the
// counter needs no lock.
thread_local bool g_counting = false;
thread_local uint64_t g_allocations = 0;
}  // namespace
// Defined in the program itself, this takes the place of the C library's malloc. It must forward
// to __libc_malloc, since a call to malloc from here would come back to itself.
extern "C" void* malloc(size_t n)
{
    if (g_counting) ++g_allocations;
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t m)
{
    if (g_counting) ++g_allocations;
    return __libc_calloc(n, m);
}
// A realloc counts as one allocation, whether the block grows, shrinks or moves.
extern "C" void* realloc(void* p, size_t n)
{
    if (g_counting) ++g_allocations;
    return __libc_realloc(p, n);
}
// Forwards to the same heap as the three functions above and counts nothing: heap/op shows
// allocations, not releases.
extern "C" void free(void* p) { __libc_free(p); }

namespace {

// The position in this list is the benchmark argument. The labels in main follow the same order,
// and the ranges 0 to 3 and the loops over four messages depend on its length.
const char* const kNames[] = {"register.sip", "invite_sdp.sip", "ok_200.sip", "notify_xml.sip"};

// A file that cannot be opened gives an empty string; main's listing then shows it with 0
// characters.
std::string readFile(const char* name)
{
    std::ifstream in(std::string(SIP_CORPUS_DIR) + "/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Files are read once, at the first call, which main makes before the benchmarks run. The index
// must be 0 to 3, as it is not checked.
const std::string& text(int which)
{
    static std::vector<std::string> texts = [] {
        std::vector<std::string> t;
        for (const char* n : kNames) t.push_back(readFile(n));
        return t;
    }();
    return texts[size_t(which)];
}

// Counts allocations for as long as the object lives. It must be created after the setup and
// destroyed after the loop, because the destructor divides by the iterations done.
struct Counting {
    explicit Counting(benchmark::State& st) : state(st)
    {
        g_allocations = 0;
        g_counting = true;
    }
    ~Counting()
    {
        // Counting stops first, since adding an entry to the counters allocates memory itself.
        g_counting = false;
        // For example, 3000 allocations in 1000 iterations give 3. With no iterations the divisor
        // is 1, which avoids dividing by zero.
        state.counters["heap/op"] =
            benchmark::Counter(double(g_allocations) / double(state.iterations() ? state.iterations() : 1));
    }
    benchmark::State& state;
};

void BM_Ours_Decode(benchmark::State& st)
{
    const std::string& t = text(int(st.range(0)));
    std::unique_ptr<SIPPartialDecoder> d(new SIPPartialDecoder);
    {
        // The inner block ends the counting before the results are set; the decoder was allocated
        // before it began.
        Counting c(st);
        for (auto _ : st) {
            // The decoder keeps state between calls, so each iteration has to start it afresh.
            SIPPartialDecoder_init(d.get());
            uint32_t left;
            if (SIPPartialDecoder_process(d.get(), t.data(), uint32_t(t.size()), true, &left) != 0)
                st.SkipWithError("decode failed");
            benchmark::DoNotOptimize(d->msg.iNoSlots);
        }
    }
    st.SetItemsProcessed(st.iterations());
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(t.size()));
}

void BM_Ours_Encode(benchmark::State& st)
{
    const std::string& t = text(int(st.range(0)));
    std::unique_ptr<SIPPartialDecoder> d(new SIPPartialDecoder);
    SIPPartialDecoder_init(d.get());
    uint32_t left;
    // The record to be written is filled once, outside both the timing and the allocation count.
    if (SIPPartialDecoder_process(d.get(), t.data(), uint32_t(t.size()), true, &left) != 0)
        st.SkipWithError("decode failed");
    std::vector<char> out(65536);
    {
        Counting c(st);
        for (auto _ : st) {
            StrBuf sb;
            StrBuf_init(&sb, out.data(), uint32_t(out.size()));
            if (!SipMsg_encode(&d->msg, &sb)) st.SkipWithError("encode failed");
            benchmark::DoNotOptimize(out.data());
        }
    }
    st.SetItemsProcessed(st.iterations());
}

void BM_Osip_Decode(benchmark::State& st)
{
    const std::string& t = text(int(st.range(0)));
    for (auto _ : st) {
        osip_message_t* m;
        // osip builds each message on the heap, so init, parse and free together make up one
        // decode.
        osip_message_init(&m);
        if (osip_message_parse(m, t.data(), t.size()) != 0) st.SkipWithError("osip refused");
        osip_message_free(m);
    }
    st.SetItemsProcessed(st.iterations());
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(t.size()));
}

void BM_Osip_Encode(benchmark::State& st)
{
    const std::string& t = text(int(st.range(0)));
    osip_message_t* m;
    osip_message_init(&m);
    osip_message_parse(m, t.data(), t.size());
    for (auto _ : st) {
        osip_message_force_update(m);  // written from the record, not from the received text
        char* s = nullptr;
        size_t n = 0;
        osip_message_to_str(m, &s, &n);
        benchmark::DoNotOptimize(s);
        // osip hands over a newly allocated string, which has to be released in each iteration.
        osip_free(s);
    }
    osip_message_free(m);
    st.SetItemsProcessed(st.iterations());
}

void BM_Sofia_Decode(benchmark::State& st)
{
    const std::string& t = text(int(st.range(0)));
    for (auto _ : st) {
        // msg_make creates the message and parses the text in one call, so destroying it completes
        // the cycle.
        msg_t* m = msg_make(sip_default_mclass(), 0, t.data(), ssize_t(t.size()));
        if (!m) st.SkipWithError("sofia refused");
        msg_destroy(m);
    }
    st.SetItemsProcessed(st.iterations());
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(t.size()));
}

void BM_Sofia_Encode(benchmark::State& st)
{
    const std::string& t = text(int(st.range(0)));
    msg_t* m = msg_make(sip_default_mclass(), 0, t.data(), ssize_t(t.size()));
    for (auto _ : st) {
        size_t n = 0;
        char* s = msg_as_string(msg_home(m), m, nullptr, 0, &n);
        benchmark::DoNotOptimize(s);
        // The string was allocated from the message's own home and must go back to that home.
        // Without this the home would grow with each iteration until msg_destroy.
        su_free(msg_home(m), s);
    }
    msg_destroy(m);
    st.SetItemsProcessed(st.iterations());
}

// The four messages back to back, fed in pieces of st.range(0) bytes.
void BM_Ours_Framer(benchmark::State& st)
{
    std::string stream;
    for (int i = 0; i < 4; ++i) stream += text(i);
    const uint32_t feed = uint32_t(st.range(0));
    std::unique_ptr<SIPPartialDecoder> d(new SIPPartialDecoder);
    // Counts finished messages over all iterations, so the items-per-second column shows messages
    // and not passes over the stream.
    int64_t messages = 0;
    for (auto _ : st) {
        SIPPartialDecoder_init(d.get());
        size_t at = 0;
        while (at < stream.size()) {
            // The last piece is cut to what remains of the stream.
            uint32_t n = uint32_t(std::min<size_t>(feed, stream.size() - at));
            uint32_t left = 0;
            int r = SIPPartialDecoder_process(d.get(), stream.data() + at, n, true, &left);
            // left is the part of the piece that was not consumed. If a message ends 200 bytes
            // into a 512-byte piece, left is 312, the position moves on by 200 and the next piece
            // starts exactly at the next message.
            at += n - left;
            if (r == SIP_PARTIAL_COMPLETE) {
                ++messages;
                // A finished message leaves the decoder complete, so it is set up again before the
                // next one.
                SIPPartialDecoder_init(d.get());
            } else if (r != SIP_PARTIAL_MORE) {
                st.SkipWithError("framing failed");
                break;
            }
        }
    }
    st.SetItemsProcessed(messages);
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(stream.size()));
}

BENCHMARK(BM_Ours_Decode)->DenseRange(0, 3);
BENCHMARK(BM_Osip_Decode)->DenseRange(0, 3);
BENCHMARK(BM_Sofia_Decode)->DenseRange(0, 3);
BENCHMARK(BM_Ours_Encode)->DenseRange(0, 3);
BENCHMARK(BM_Osip_Encode)->DenseRange(0, 3);
BENCHMARK(BM_Sofia_Encode)->DenseRange(0, 3);
// The argument is the feed size here, not a message index.
BENCHMARK(BM_Ours_Framer)->Arg(1)->Arg(7)->Arg(512)->Arg(5120);

}  // namespace

int main(int argc, char** argv)
{
    // osip needs its parser tables set up before the first message is parsed.
    parser_init();
    for (int i = 0; i < 4; ++i) std::printf("/%d: %s, %zu characters\n", i, kNames[i], text(i).size());
    initializeInterleaved(argc, argv);
    std::vector<tolqbench::RatioPair> pairs;
    const char* what[] = {"REGISTER", "INVITE with SDP", "200 OK", "NOTIFY with XML"};
    for (int i = 0; i < 4; ++i) {
        std::string a = "/" + std::to_string(i);
        // The names must match the registered ones with their suffix, such as BM_Ours_Decode/2.
        // The last value is the goal of the comparison.
        pairs.emplace_back("BM_Ours_Decode" + a, "BM_Osip_Decode" + a, std::string("decode ") + what[i] + " vs osip", 1.0);
        // Sofia is shown beside us, without a goal: the anchor is osip.
        pairs.emplace_back("BM_Ours_Decode" + a, "BM_Sofia_Decode" + a, std::string("decode ") + what[i] + " vs sofia", 0);
        pairs.emplace_back("BM_Ours_Encode" + a, "BM_Osip_Encode" + a, std::string("encode ") + what[i] + " vs osip", 1.0);
        pairs.emplace_back("BM_Ours_Encode" + a, "BM_Sofia_Encode" + a, std::string("encode ") + what[i] + " vs sofia", 0);
    }
    tolqbench::RatioReporter reporter(pairs);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

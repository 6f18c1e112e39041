// SDP decode and encode against GStreamer's parser and writer on the same
// texts: a two-media offer with 12 candidates, and a 20000-character
// description. Descriptions per second are the items-per-second column.
#include "../common/RatioReporter.h"
#include <benchmark/benchmark.h>
#include <gst/sdp/gstsdpmessage.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sdpmsg.h"

namespace {

// Both sections come out of one loop, so audio and video get the same candidate set apart from the
// ports, which the term 2 * m moves up by two for video.
std::string twoMediaWithCandidates()
{
    std::string s = "v=0\r\no=sovrak 1234567890 1 IN IP4 10.1.2.3\r\ns=-\r\nc=IN IP4 10.1.2.3\r\nb=AS:2048\r\nt=0 0\r\n";
    const char* kinds[] = {"audio 50000 RTP/SAVP 0 8 9 101", "video 50002 RTP/AVPF 96 34"};
    for (int m = 0; m < 2; ++m) {
        s += std::string("m=") + kinds[m] + "\r\nb=TIAS:64000\r\na=sendrecv\r\n";
        s += m == 0 ? "a=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:9 G722/8000\r\n"
                      "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n"
                      "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0e|2^31\r\n"
                    : "a=rtpmap:96 H264/90000\r\na=fmtp:96 profile-level-id=42e01f;packetization-mode=1\r\n"
                      "a=rtpmap:34 H263/90000\r\na=rtcp-fb:* nack pli\r\n";
        // Candidates come in pairs: c / 2 + 1 gives foundations 1, 1, 2, 2, 3, 3 while c % 2
        // switches between components 1 and 2. For m = 1 and c = 3 that is foundation 2, component
        // 2, priority 2130703431 and port 50003. Only the first pair is of type host.
        for (int c = 0; c < 6; ++c) {
            int comp = 1 + c % 2;
            s += "a=candidate:" + std::to_string(c / 2 + 1) + " " + std::to_string(comp) + " UDP " +
                 std::to_string(2130706431 - c * 1000) + " 10.1.2." + std::to_string(3 + c) + " " +
                 std::to_string(50000 + 2 * m + comp - 1) +
                 (c < 2 ? " typ host" : " typ srflx raddr 10.1.2.3 rport " + std::to_string(50000 + comp - 1)) + "\r\n";
        }
        s += "a=ice-ufrag:Fq3g\r\na=ice-pwd:Vv2LJqHpTzQb6cNs8rXkYdE0\r\n";
    }
    return s;
}

// About 20000 characters: ten media lines full of attributes, texts within
// the record's 4096 bytes of text room counted once per distinct value.
std::string large()
{
    std::string s = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n";
    // Each section is topped up with ptime lines until the whole text holds at least 2000 * (m +
    // 1) - 60 characters: 1940 after the first section, 19940 after the tenth. A ptime line is 12
    // characters, so the final length lies between 19940 and 19951.
    for (int m = 0; m < 10; ++m) {
        s += "m=audio " + std::to_string(40000 + 2 * m) + " RTP/AVP 0 8 18 101\r\n";
        for (int a = 0; a < 15; ++a) {
            s += "a=rtcp-fb:* nack pli\r\na=rtcp:" + std::to_string(40001 + 2 * m) + "\r\na=rtcp-mux\r\n";
            // The numbers run from 96 to 110 and repeat in every section, so these 150 lines hold
            // only 15 distinct values.
            s += "a=rtcp-fb:" + std::to_string(96 + a) + " ccm fir\r\n";
        }
        while (s.size() < size_t(2000 * (m + 1)) - 60) s += "a=ptime:20\r\n";
    }
    return s;
}

struct Texts {
    std::string small = twoMediaWithCandidates();
    std::string big = large();
    const std::string& pick(int which) const { return which ? big : small; }
};
// The texts are built once, at the first call. main prints their sizes before the benchmarks run,
// so building them never falls into a timed loop.
const Texts& texts()
{
    static Texts t;
    return t;
}

void BM_Ours_Decode(benchmark::State& st)
{
    // A private, writable copy: decode is given a pointer into it, while the shared text stays
    // const.
    std::string text = texts().pick(int(st.range(0)));
    // One record serves all iterations, so its allocation stays outside the timing.
    std::unique_ptr<SdpMsg> m(new SdpMsg);
    for (auto _ : st) {
        uint32_t n = SdpMsg_decode(m.get(), &text[0], uint32_t(text.size()));
        // Decoding counts as successful only when the returned length equals the whole text.
        if (n != text.size()) st.SkipWithError("decode failed");
        benchmark::DoNotOptimize(n);
    }
    st.SetItemsProcessed(st.iterations());
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(text.size()));
}

void BM_Gst_Decode(benchmark::State& st)
{
    const std::string& text = texts().pick(int(st.range(0)));
    for (auto _ : st) {
        GstSDPMessage* m;
        // Creating and freeing the message are inside the loop, so the anchor's time includes its
        // heap work.
        gst_sdp_message_new(&m);
        gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()), guint(text.size()), m);
        gst_sdp_message_free(m);
    }
    st.SetItemsProcessed(st.iterations());
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(text.size()));
}

void BM_Ours_Encode(benchmark::State& st)
{
    std::string text = texts().pick(int(st.range(0)));
    std::unique_ptr<SdpMsg> m(new SdpMsg);
    // Decoded once before the loop, so that only writing is timed.
    if (SdpMsg_decode(m.get(), &text[0], uint32_t(text.size())) != text.size()) st.SkipWithError("decode failed");
    std::vector<char> out(65536);
    for (auto _ : st) {
        StrBuf sb;
        // Set up again in each iteration over the same 65536 bytes, which leaves ample room for a
        // text of under 20000 characters.
        StrBuf_init(&sb, out.data(), uint32_t(out.size()));
        if (!SdpMsg_encode(m.get(), &sb)) st.SkipWithError("encode failed");
        benchmark::DoNotOptimize(out.data());
    }
    st.SetItemsProcessed(st.iterations());
}

void BM_Gst_Encode(benchmark::State& st)
{
    const std::string& text = texts().pick(int(st.range(0)));
    GstSDPMessage* m;
    gst_sdp_message_new(&m);
    gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()), guint(text.size()), m);
    for (auto _ : st) {
        gchar* t = gst_sdp_message_as_text(m);
        benchmark::DoNotOptimize(t);
        // The text is a fresh allocation that the caller owns; releasing it is part of the
        // measured cost.
        g_free(t);
    }
    gst_sdp_message_free(m);
    st.SetItemsProcessed(st.iterations());
}

// The argument becomes the name's suffix, /0 or /1. The pairs in main find their results by these
// full names, so a renamed benchmark or changed argument must be changed there too.
BENCHMARK(BM_Ours_Decode)->Arg(0)->Arg(1);
BENCHMARK(BM_Gst_Decode)->Arg(0)->Arg(1);
BENCHMARK(BM_Ours_Encode)->Arg(0)->Arg(1);
BENCHMARK(BM_Gst_Encode)->Arg(0)->Arg(1);

} // namespace

int main(int argc, char** argv)
{
    std::printf("texts: two media with 12 candidates %zu characters (/0), large %zu characters (/1)\n",
                texts().small.size(), texts().big.size());
    initializeInterleaved(argc, argv);
    tolqbench::RatioReporter reporter(std::vector<tolqbench::RatioPair>{
        {"BM_Ours_Decode/0", "BM_Gst_Decode/0", "SDP decode, two media with 12 candidates", 1.0},
        {"BM_Ours_Decode/1", "BM_Gst_Decode/1", "SDP decode, 20000 characters", 1.0},
        {"BM_Ours_Encode/0", "BM_Gst_Encode/0", "SDP encode, two media with 12 candidates", 1.0},
        {"BM_Ours_Encode/1", "BM_Gst_Encode/1", "SDP encode, 20000 characters", 1.0}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

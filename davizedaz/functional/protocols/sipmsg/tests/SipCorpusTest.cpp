// The message corpus: decode, encode and decode again give the same record;
// the outcome does not depend on how the bytes are cut, nor on datagram mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "SipCorpus.h"
#include "SipTestUtil.h"

namespace {

using siptest::encode;

// Replays message files from disk through the partial decoder and checks that the outcome depends
// on the bytes alone, not on how they were cut. feed runs one text through a fresh decoder and
// condenses the end state into an Outcome, which the first test compares across cuts, modes and a
// second decode of the encoded text. The second test joins the accepted messages into one stream
// and drives a single decoder over it, which must be initialised again after each completed
// message.
struct Outcome {
    int result = -1;
    std::string error;
    std::string encoded;
    size_t consumed = 0;
    uint32_t slots = 0;
    bool operator==(const Outcome& o) const
    {
        return result == o.result && error == o.error && encoded == o.encoded && consumed == o.consumed &&
               slots == o.slots;
    }
};

// Lets gtest print both outcomes readably when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Outcome& o)
{
    return os << "result " << o.result << " error '" << o.error << "' consumed " << o.consumed << "\n" << o.encoded;
}

// Feeds the text in pieces of the given sizes (cycled) until one message is done.
Outcome feed(const std::string& text, const std::vector<uint32_t>& cuts, bool reliable = true)
{
    auto d = siptest::newDecoder();
    Outcome o;
    size_t at = 0;
    int r = SIP_PARTIAL_MORE;
    for (size_t k = 0; at < text.size() && r == SIP_PARTIAL_MORE; ++k) {
        // The sizes are reused in a cycle and the last piece is trimmed to what remains. At least
        // one size must be above zero, or the position would not advance.
        uint32_t n = uint32_t(std::min<size_t>(cuts[k % cuts.size()], text.size() - at));
        uint32_t left = 0;
        r = SIPPartialDecoder_process(d.get(), text.data() + at, n, reliable, &left);
        // left counts the bytes of this piece that the decoder did not take, so consumed ends
        // where the message ended, even in the middle of a piece.
        at += n - left;
    }
    o.result = r;
    o.error = r == SIP_PARTIAL_COMPLETE ? "" : d->error;
    o.consumed = at;
    if (r == SIP_PARTIAL_COMPLETE) {
        o.encoded = encode(&d->msg);
        o.slots = d->msg.iNoSlots;
    }
    return o;
}

TEST(SipCorpus, RoundTripAndCutInvariance)
{
    auto files = siptest::corpusFiles();
    ASSERT_GE(files.size(), 10u);
    std::mt19937 random(20261218);
    for (const auto& name : files) {
        SCOPED_TRACE(name);
        const std::string text = siptest::readCorpusFile(name);
        // A file whose name starts with bad_ must not decode completely, yet its result, error
        // text and consumed count must still be the same for the stream cuts below.
        const bool refused = name.rfind("bad_", 0) == 0;
        Outcome whole = feed(text, {uint32_t(text.size())});
        if (refused) {
            EXPECT_NE(whole.result, SIP_PARTIAL_COMPLETE);
        } else {
            ASSERT_EQ(whole.result, SIP_PARTIAL_COMPLETE) << whole.error;
            EXPECT_EQ(whole.consumed, text.size());
            // Encode, decode again: the same record, the same text.
            Outcome again = feed(whole.encoded, {uint32_t(whole.encoded.size())});
            ASSERT_EQ(again.result, SIP_PARTIAL_COMPLETE) << again.error;
            EXPECT_EQ(again.encoded, whole.encoded);
            EXPECT_EQ(feed(whole.encoded, {uint32_t(whole.encoded.size())}, false).encoded, whole.encoded);
        }
        EXPECT_EQ(feed(text, {1}), whole) << "one byte per call";
        for (int round = 0; round < 8; ++round) {
            std::vector<uint32_t> cuts;
            // Adding 1 keeps the sizes between 1 and 97, so no piece is empty.
            for (int i = 0; i < 16; ++i) cuts.push_back(1 + random() % 97);
            EXPECT_EQ(feed(text, cuts), whole) << "random cuts, round " << round;
        }
        if (!refused) {
            EXPECT_EQ(feed(text, {uint32_t(text.size())}, false), whole) << "as a datagram";
        }
    }
}

TEST(SipCorpus, StreamOfEveryMessageBackToBack)
{
    // All accepted messages on one stream, with keep-alive line ends between some.
    std::string stream;
    std::vector<std::string> expected;
    for (const auto& name : siptest::corpusFiles()) {
        if (name.rfind("bad_", 0) == 0) continue;
        std::string text = siptest::readCorpusFile(name);
        expected.push_back(feed(text, {uint32_t(text.size())}).encoded);
        stream += text;
        // Counts accepted messages, so the line ends follow the third, the sixth and so on.
        if (expected.size() % 3 == 0) stream += "\r\n\r\n";
    }
    for (uint32_t cut : {1u, 7u, 512u, 5120u}) {
        auto d = siptest::newDecoder();
        std::vector<std::string> got;
        size_t at = 0;
        while (at < stream.size()) {
            uint32_t n = uint32_t(std::min<size_t>(cut, stream.size() - at));
            uint32_t left = 0;
            int r = SIPPartialDecoder_process(d.get(), stream.data() + at, n, true, &left);
            at += n - left;
            // A completed message may leave the rest of the piece unread; at then points to the
            // next message, and the next pass reads from there.
            if (r == SIP_PARTIAL_MORE) continue;
            ASSERT_EQ(r, SIP_PARTIAL_COMPLETE) << d->error;
            got.push_back(encode(&d->msg));
            SIPPartialDecoder_init(d.get());
        }
        EXPECT_EQ(got, expected) << "cut " << cut;
    }
}

}  // namespace

// Canonical descriptions (the writer's own layout) decode and re-encode to the
// same bytes.
#include <gtest/gtest.h>

#include "sdp_test_util.h"

using namespace sdptest;

class CorpusRoundTrip : public ::testing::TestWithParam<std::string> {};

TEST_P(CorpusRoundTrip, ReencodesByteForByte)
{
    const std::string text = readFile(std::string(SDP_CORPUS_DIR) + "/" + GetParam());
    ASSERT_FALSE(text.empty());
    LogCapture log;
    Decoded d = decode(text);
    ASSERT_EQ(d.consumed, text.size()) << log.all();
    EXPECT_EQ(d.text, text) << "decoding changed the input";
    // Nothing was dropped on the way: no line reported an error.
    EXPECT_FALSE(log.contains("Error:")) << log.all();
    bool ok = false;
    EXPECT_EQ(encode(d.msg.get(), &ok), text);
    EXPECT_TRUE(ok);
}

INSTANTIATE_TEST_SUITE_P(Canonical, CorpusRoundTrip, ::testing::ValuesIn(corpusFiles()),
                         [](const ::testing::TestParamInfo<std::string>& i) {
                             std::string n = i.param.substr(0, i.param.size() - 4);
                             for (char& c : n)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

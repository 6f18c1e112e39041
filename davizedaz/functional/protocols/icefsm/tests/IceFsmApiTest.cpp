// The interface's text forms without a runtime: candidate type texts and the
// two forms of ICE credentials.
#include "icefsm/icefsm.h"

#include <gtest/gtest.h>

#include <string>

// Checks the parts of the interface that need no running module: two pure text helpers, and what
// five calls give when no runtime was started. The helpers write only to the caller's buffer and
// keep no state, so the tests can run in any order.
TEST(IceFsmApi, CandidateTypeTexts)
{
  const struct {
    const char* text;
    int type;
  } cases[] = {{"HOST", 1}, {"host", 1}, {"srflx", 2}, {"rflx", 2}, {"prflx", 4},
               {"Relay", 3}, {"unknown", 0}, {"", 0}, {nullptr, 0}};
  // Type numbers by example: host 1, srflx or rflx 2, relay 3, prflx 4. Unknown, empty and null
  // texts give 0.
  for (const auto& c : cases) EXPECT_EQ(icefsm_candidateTypeOfText(c.text), c.type) << (c.text ? c.text : "null");
}

TEST(IceFsmApi, CredentialLineAndBareValueGiveTheSameValue)
{
  char a[257], b[257];
  ASSERT_TRUE(icefsm_credentialValue("a=ice-ufrag:Fq3g", false, a, sizeof a));
  ASSERT_TRUE(icefsm_credentialValue("Fq3g", false, b, sizeof b));
  EXPECT_STREQ(a, b);
  char p[512];
  ASSERT_TRUE(icefsm_credentialValue("a=ice-pwd:Vv2LJqHpTzQb6cNs8rXkYdE0", true, p, sizeof p));
  EXPECT_STREQ(p, "Vv2LJqHpTzQb6cNs8rXkYdE0");
  EXPECT_FALSE(icefsm_credentialValue("a=ice-ufrag:", false, a, sizeof a));
  EXPECT_FALSE(icefsm_credentialValue("", false, a, sizeof a));
  // 300 characters cannot fit the 257 bytes of a, so the value is refused, not cut short.
  EXPECT_FALSE(icefsm_credentialValue(std::string(300, 'x').c_str(), false, a, sizeof a));
}

TEST(IceFsmApi, WithoutARuntimeCallsGiveTheirPresetValues)
{
  EXPECT_EQ(icefsm_AllocateInstance(nullptr, nullptr), -1);
  EXPECT_FALSE(icefsm_AddingLocalMedialinesCompleted(0));
  EXPECT_EQ(icefsm_SetRemoteMedialineUfragAndPassword(0, "192.0.2.1:4000", "u", "p"), -1);
  // Instance numbers run from 0 to 9, so 11 is out of range as well.
  EXPECT_EQ(icefsm_GetAllCandidatesForMedialine(11, 0), nullptr);
  EXPECT_FALSE(icefsm_AddRemoteMedialineAttributeLine(0, 0, "a=candidate:1 1 UDP 1 192.0.2.1 4000 typ host"));
}

// The call state machine's flow: a local description handed over with
// "ICE_Set_Local_Sdp" gives the instance its local media line, credentials
// and candidates when ICE starts.
#include "FsmResourceCheck.h"
#include "cfg/applstrt.h"
#include "connhandler/connhandler.h"
#include "icefsm/icefsm.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <cstring>
#include <string>

// Runs one ICE instance on the real module and follows a local description from message to
// candidate text. The module starts first, an instance is claimed, and the description is posted
// to it as a raw message. Two synchronous requests then follow on the same instance, so their
// answers show what it made of the posted texts.
TEST(IceFsmLocalSdp, LocalDescriptionGivesTheLocalCandidates)
{
  ASSERT_EQ(start_zul_icemodule(), 0);
  fsmtest::ResourceCheck resources;
  resources.begin();
  connhandler_set_local_ip("127.0.0.1");
  const int i = icefsm_AllocateInstance(nullptr, nullptr);
  ASSERT_GE(i, 0);
  GlobData* glob = sys_getGlobData();
  const FsmAddr self{SPEC_ice_fsm, uint32_t(i)};
  MsgBuf* buf = sys_getBuf(glob, self, sizeof(ICE_SET_LOCAL_SDP));
  auto* m = static_cast<ICE_SET_LOCAL_SDP*>(fsm_msgData(buf));
  // g_strlcpy fills just the text and its terminator, so the rest of the large message has to be
  // cleared here.
  memset(m, 0, sizeof *m);
  m->requesterValue = 7;
  m->controlling = 1;
  g_strlcpy(m->sdp,
            "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 50000 RTP/AVP 0\r\n"
            "a=ice-ufrag:LocalSdpU\r\na=ice-pwd:LocalSdpPasswordLocalSdpPass\r\n"
            "a=candidate:7 1 UDP 2130706431 127.0.0.1 50000 typ host\r\n"
            "a=candidate:7 2 UDP 2130706430 127.0.0.1 50001 typ host\r\n",
            sizeof m->sdp);
  // The instance is both sender and receiver. The buffer belongs to the message system once
  // posted, so m is not touched again.
  ASSERT_TRUE(sys_postMsg(glob, ICE_Set_Local_Sdp, self.specId, self.instance, self.specId, self.instance, buf));
  EXPECT_TRUE(icefsm_AddingLocalMedialinesCompleted(i));
  icefsm_SetRemoteSdp(i, "v=0\r\no=- 2 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                         "m=audio 4000 RTP/AVP 0\r\na=ice-ufrag:RemU\r\na=ice-pwd:RemotePasswordRemotePassw\r\n"
                         "a=candidate:9 1 UDP 2130706431 127.0.0.1 4000 typ host\r\n");
  // The text is allocated for the caller, hence the copy into t before g_free.
  char* text = icefsm_GetAllCandidatesForMedialine(i, 0);
  ASSERT_NE(text, nullptr);
  const std::string t = text;
  g_free(text);
  EXPECT_NE(t.find("a=candidate:7 1 UDP 2130706431 127.0.0.1 50000 typ host\r\n"), std::string::npos) << t;
  EXPECT_NE(t.find("a=candidate:7 2 UDP 2130706430 127.0.0.1 50001 typ host\r\n"), std::string::npos) << t;
  EXPECT_NE(t.find("a=ice-ufrag:LocalSdpU\r\n"), std::string::npos) << t;
  icefsm_Free(i);
  resources.end();
  stop_zul_icemodule();
}

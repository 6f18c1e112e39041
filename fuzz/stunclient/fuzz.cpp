// Any datagram as a response to a running Binding transaction with its own
// transaction id (so it matches), and as an incoming check to read.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "stunclient.h"

namespace {

int g_results = 0;
void sendNothing(void*, const uint8_t*, int, const sockaddr*, int, uint32_t, int) {}
void countResult(void*, StunCallBackData* d) {
  if (d->stunResult != StunResult_BindOk && d->stunResult != StunResult_BindFail &&
      d->stunResult != StunResult_BindOkNoXorMapped && d->stunResult != StunResult_BindFailNoAnswer &&
      d->stunResult != StunResult_BindCancelled)
    abort();
  if (memchr(d->rflxAddr, 0, sizeof d->rflxAddr) == nullptr) abort();
  ++g_results;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = StunClient_Init(0, 150, 50, nullptr, false, "kestro");
  (void)init;
  StunMsg msg;
  if (!stunlib_DecodeMessage(data, size, &msg, nullptr, nullptr, false)) return 0;
  StunClientBindReqInfo info;
  if (StunClient_readBindingRequest(0, &info, &msg, size & 1) && strlen(info.ufrag) >= sizeof info.ufrag) abort();
  sockaddr_in dest{};
  dest.sin_family = AF_INET;
  dest.sin_port = htons(3478);
  // With and without a password: with one, only a response carrying a valid
  // integrity (which the input cannot forge) ends the transaction.
  for (const char* password : {"", "pw"}) {
    int inst = StunClient_startBindTransaction(0, nullptr, reinterpret_cast<sockaddr*>(&dest),
                                               reinterpret_cast<sockaddr*>(&dest), false, "u:v", password, 1, false,
                                               true, false, 1, msg.msgHdr.id, nullptr, sendNothing, nullptr,
                                               countResult, nullptr, 0);
    if (inst < 0) abort();
    int before = g_results;
    int got = StunClient_HandleIncResp(0, &msg, data, size, reinterpret_cast<sockaddr*>(&dest));
    if (*password && got >= 0 && !msg.hasMessageIntegrity) abort();
    if (got < 0) StunClient_cancelBindingTransaction(0, msg.msgHdr.id);
    for (int t = 0; t < 200 && g_results == before; ++t) StunClient_HandleTick(0);
    if (g_results != before + 1) abort();  // every transaction ends with one result
  }
  return 0;
}

// turnclient_handleResponse in every state with arbitrary messages. Byte 0
// picks the state the instance is driven to (through well-formed answers);
// the rest is a STUN message whose transaction id is set to the outstanding
// request's, so it is taken as that request's response.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "sockhandler/turnclient.h"

namespace {

// Bytes of the newest request handed to sendFunc. The answers and the fuzzed message both copy
// their transaction id from it, so it has to hold at least a 20-byte STUN header before lastId
// runs.
std::vector<uint8_t> g_last;
int g_results = 0;
uint8_t g_key[16];

// Nothing goes on the network. Each send replaces the one before, so only the newest request can
// be answered.
void sendFunc(int, const uint8_t* buf, int len, const sockaddr*, void*, bool) { g_last.assign(buf, buf + len); }
// Aborting on a result outside 1 to 21 turns a bad callback value into a crash the fuzzer reports.
void resultCb(void*, TurnCallBackData* d) {
  if (d->turnResult < 1 || d->turnResult > 21) abort();
  ++g_results;
}

// A STUN header is type (2 bytes), length (2) and magic cookie (4), so the 12-byte transaction id
// starts at offset 8.
StunMsgId lastId() {
  StunMsgId id;
  memcpy(id.octet, g_last.data() + 8, 12);
  return id;
}

// Encodes a message and decodes it again, so the client gets the same kind of decoded message and
// raw bytes as from a real receive. If encoding or decoding fails, nothing is delivered and the
// client stays in its present state.
void answer(uint16_t type, const std::function<void(StunMsg&)>& fill, bool integrity) {
  StunMsg r;
  memset(&r, 0, sizeof r);
  r.msgHdr.msgType = type;
  r.msgHdr.id = lastId();
  fill(r);
  uint8_t buf[600];
  uint32_t n = stunlib_encodeMessage(&r, buf, sizeof buf, integrity ? g_key : nullptr, integrity ? 16 : 0, nullptr,
                                     false);
  StunMsg d;
  if (n && stunlib_DecodeMessage(buf, n, &d, nullptr, nullptr, false)) turnclient_handleResponse(0, -1, &d, buf, n);
}

// STUN splits the code into hundreds and remainder: 401 becomes class 4, number 1.
void error(StunMsg& r, int code) {
  r.hasErrorCode = true;
  r.errorCode.errorClass = uint8_t(code / 100);
  r.errorCode.number = uint8_t(code % 100);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One selector byte plus the 20 bytes of a STUN header.
  if (size < 21) return 0;
  turnclient_init(0, 50, 50, nullptr, false, "rumb");
  // User, realm and password must match those given to startAllocateTransaction and the realm in
  // the 401 answer below, or the integrity of the success answer would not verify.
  stunlib_createMD5Key(g_key, "u", "r", "p");
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(3478);
  server.sin_addr.s_addr = htonl(0x7f000001);
  int inst = startAllocateTransaction(0, nullptr, reinterpret_cast<sockaddr*>(&server), "u", "p", 0, AF_INET,
                                      sendFunc, nullptr, resultCb, nullptr, false, false, 0, 0, false);
  if (inst < 0) abort();
  // The steps build on each other: a first byte of 10 gives target 4, which runs the 401, the
  // allocation success and then the channel binding.
  const int target = data[0] % 6;
  if (target >= 1)
    answer(STUN_MSG_AllocateErrorResponseMsg, [](StunMsg& r) {
      error(r, 401);
      stunlib_addRealm(&r, "r", ' ');
      stunlib_addNonce(&r, "n", ' ');
    }, false);
  if (target >= 2)
    answer(STUN_MSG_AllocateResponseMsg, [](StunMsg& r) {
      r.hasXorRelayAddress = true;
      r.xorRelayAddress.familyType = STUN_ADDR_IPv4Family;
      r.hasXorMappedAddress = true;
      r.xorMappedAddress.familyType = STUN_ADDR_IPv4Family;
      r.hasLifetime = true;
      r.lifetime.value = 600;
    }, true);
  sockaddr_in peer = server;
  peer.sin_port = htons(4000);
  const sockaddr* peers[] = {reinterpret_cast<sockaddr*>(&peer)};
  if (target == 3) turnclient_createPermission(0, inst, 1, peers);
  // TURN channel numbers start at 0x4000.
  if (target == 4) turnclient_bindChannel(0, inst, 0x4000, reinterpret_cast<sockaddr*>(&peer));
  if (target == 5) turnclient_release(0, inst);
  // The input as the response to what is outstanding.
  std::vector<uint8_t> msg(data + 1, data + size);
  // Overwrites only the id; type, length, cookie and attributes stay as the fuzzer chose them.
  if (msg.size() >= 20 && g_last.size() >= 20) memcpy(msg.data() + 8, g_last.data() + 8, 12);
  StunMsg m;
  if (stunlib_DecodeMessage(msg.data(), msg.size(), &m, nullptr, nullptr, false)) {
    turnclient_handleResponse(0, inst, &m, msg.data(), msg.size());
    turnclient_handleResponse(0, -1, &m, msg.data(), msg.size());  // a duplicate
  }
  for (int t = 0; t < 40; ++t) turnclient_tick(0);
  // Ends the instance so that the next input starts from a new turnclient_init.
  turnclient_shutdown(0);
  return 0;
}

// Sequences of incoming Binding requests and responses, and ticks, to a
// started agent with two media lines. Responses may name the transaction ids
// of the agent's own checks.
#include "icelib.h"

#include "sockaddr_util.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Drives one ICE agent through a script coded in the input bytes. The first byte gives one flag of
// ICELIB_Start; then each pass of the loop reads an opcode and an address byte, and ticks the
// agent, feeds it a request or feeds it a response. The agent reports its outgoing checks to
// onCheck, which stores their transaction ids in the Harness, and the second kind of step draws on
// those ids so that a response can match a real check. Callbacks, streams and candidates are all
// in place before the start.
struct Reader {
  const uint8_t* p;
  size_t n;
  // Spent input reads as zero, so a step cut short still gets all its operands and nothing is read
  // past the end.
  uint8_t u8() { return n ? (--n, *p++) : 0; }
  uint16_t u16() { return uint16_t(u8() << 8 | u8()); }
  uint64_t u64()
  {
    uint64_t v = 0;
    // The first byte read ends up highest: 0, 0, 0, 0, 0, 0, 1, 2 gives 0x0102, or 258.
    for (int i = 0; i < 8; ++i) v = v << 8 | u8();
    return v;
  }
};

// Callbacks get a raw pointer to this object, so it must stay at one address and outlive every
// call into the agent.
struct Harness {
  ICELIB_INSTANCE agent;
  std::vector<StunMsgId> sent;
};

int onCheck(void* u, const sockaddr*, const sockaddr*, uint32_t, uint32_t, uint32_t, bool, const char*, const char*,
            uint32_t, bool, bool, bool, uint64_t, StunMsgId id)
{
  auto* h = static_cast<Harness*>(u);
  // The cap bounds memory when ticks cause many checks; ids after the first 256 are dropped and
  // can't be picked later.
  if (h->sent.size() < 256) h->sent.push_back(id);
  return 0;
}
int onResponse(void*, uint32_t, uint32_t, uint32_t, const sockaddr*, const sockaddr*, const sockaddr*, uint16_t,
               StunMsgId, bool, const char*, const char*)
{
  return 0;
}
int onComplete(void*, uint32_t, bool, bool) { return 0; }
int onCancel(void*, uint32_t, StunMsgId) { return 0; }

sockaddr_storage addr(const char* text)
{
  sockaddr_storage s{};
  sockaddr_initFromString(reinterpret_cast<sockaddr*>(&s), text);
  return s;
}

const char* const kLocal[] = {"10.0.0.1:5000", "10.0.0.1:5001", "10.0.0.1:5002", "10.0.0.1:5003"};
const char* const kRemote[] = {"192.0.2.1", "192.0.2.2", "198.51.100.3", "2001:db8::1"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  auto h = std::unique_ptr<Harness>(new Harness);
  ICELIB_CONFIGURATION cfg{20, 15, 40, false, false, ICELIB_logError};
  ICELIB_initAgent(&h->agent, &cfg);
  ICELIB_setCallbackOutgoingBindingRequest(&h->agent, onCheck, h.get());
  ICELIB_setCallbackOutgoingBindingResponse(&h->agent, onResponse, h.get());
  ICELIB_setCallbackConnecitivityChecksComplete(&h->agent, onComplete, h.get());
  ICELIB_setCallbackOutgoingCancelRequest(&h->agent, onCancel, h.get());
  for (uint32_t line = 0; line < 2; ++line) {
    ICELIB_addLocalMediaStream(&h->agent, line, 5000 + 2 * line, 0, ICE_CAND_TYPE_HOST);
    for (uint32_t comp = 1; comp <= 2; ++comp) {
      auto a = addr(kLocal[2 * line + comp - 1]);
      ICELIB_addLocalCandidate(&h->agent, line, comp, reinterpret_cast<sockaddr*>(&a), nullptr, ICE_CAND_TYPE_HOST,
                               5000 + 2 * line + comp - 1, 0);
    }
    auto def = addr("192.0.2.1:4000");
    ICELIB_addRemoteMediaStream(&h->agent, "remU", "remotePassword0123456789", reinterpret_cast<sockaddr*>(&def));
    for (uint32_t comp = 1; comp <= 2; ++comp)
      for (int r = 0; r < 4; ++r)
        ICELIB_addRemoteCandidate(&h->agent, line, "R", 1, comp, ICELIB_calculatePriority(ICE_CAND_TYPE_HOST, comp),
                                  kRemote[r], uint16_t(4000 + comp), ICE_CAND_TYPE_HOST);
  }
  Reader in{data, size};
  ICELIB_Start(&h->agent, in.u8() & 1, false);
  // In ICE a check names the receiver's fragment, a colon, then the sender's, so this is the name
  // the remote side would use towards the first stream.
  const std::string user = std::string(h->agent.localIceMedia.mediaStream[0].ufrag) + ":remU";
  while (in.n > 0) {
    const uint8_t op = in.u8();
    const uint8_t pick = in.u8();
    char text[64];
    snprintf(text, sizeof text, "%s:%u", kRemote[pick & 3], 4000u + (pick >> 2 & 7));
    auto src = addr(text);
    auto dst = addr(kLocal[pick >> 5 & 3]);
    switch (op % 4) {
      case 0: ICELIB_timerTick(&h->agent); break;
      case 1: {
        StunMsgId id{};
        for (auto& b : id.octet) b = in.u8();
        const uint8_t flags = in.u8();
        const char* name = flags & 0x40 ? "x:y" : user.c_str();
        ICELIB_incommingBindingRequest(&h->agent, 5000, 0, name, uint32_t(in.u64()), flags & 1, flags & 2, flags & 4,
                                       in.u64(), id, reinterpret_cast<sockaddr*>(&src), reinterpret_cast<sockaddr*>(&dst),
                                       flags & 8, (flags & 16) ? reinterpret_cast<sockaddr*>(&dst) : nullptr,
                                       uint16_t(1 + (flags >> 5 & 1)));
        break;
      }
      case 2: {
        StunMsgId id{};
        // Before any check is sent the id stays zero and no byte is used up. With 3 ids stored, a
        // byte of 7 picks entry 1.
        if (!h->sent.empty()) id = h->sent[in.u8() % h->sent.size()];
        const uint16_t codes[] = {200, 487, 400, 100, 299, 500};
        const uint16_t code = codes[in.u8() % 6];
        auto mapped = addr(kLocal[in.u8() & 3]);
        ICELIB_incommingBindingResponse(&h->agent, code, id, reinterpret_cast<sockaddr*>(&src),
                                        reinterpret_cast<sockaddr*>(&dst), reinterpret_cast<sockaddr*>(&mapped));
        break;
      }
      default: {
        StunMsgId id{};
        for (auto& b : id.octet) b = in.u8();
        // An id made of raw bytes will hardly ever name a real check, so this mostly tries
        // unmatched responses, with any 16-bit code.
        ICELIB_incommingBindingResponse(&h->agent, in.u16(), id, reinterpret_cast<sockaddr*>(&src),
                                        reinterpret_cast<sockaddr*>(&dst), reinterpret_cast<sockaddr*>(&src));
        break;
      }
    }
  }
  return 0;
}

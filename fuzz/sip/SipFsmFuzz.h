// Shared by the SIP fuzz targets that drive a species on the runtime: the
// input reader, message decoding and encoding, recording species that stand
// in for the species around the one under test, and the runtime's start.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "FsmResourceCheck.h"
#include "cfg/applstrt.h"
#include "sip/sipmodule.h"
#include "sipmsg/sippartialdecoder.h"
#include "strbuf.h"

namespace sipfuzz {

// The input, read a byte at a time; zeros once it is spent.
struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint8_t byte() { return at < size ? data[at++] : 0; }
    uint32_t word() {
        return uint32_t(byte()) | uint32_t(byte()) << 8 | uint32_t(byte()) << 16 | uint32_t(byte()) << 24;
    }
    bool done() const { return at >= size; }
    std::string bytes(size_t n) {
        std::string s;
        while (n-- && at < size) s += char(data[at++]);
        return s;
    }
    template <size_t N>
    const char* pick(const char* const (&table)[N]) {
        return table[byte() % N];
    }
};

// The message in the text, or null when it does not decode whole.
inline std::unique_ptr<SipMsg> decode(const std::string& text) {
    std::unique_ptr<SIPPartialDecoder> d(new SIPPartialDecoder);
    SIPPartialDecoder_init(d.get());
    uint32_t rest = 0;
    if (SIPPartialDecoder_process(d.get(), text.data(), uint32_t(text.size()), false, &rest) != SIP_PARTIAL_COMPLETE)
        return nullptr;
    std::unique_ptr<SipMsg> m(new SipMsg);
    SipMsg_copy(m.get(), &d->msg);
    return m;
}

// The message as text, cut at capacity bytes.
inline std::string encode(const SipMsg* m, size_t capacity) {
    std::string out(capacity, '\0');
    StrBuf sink;
    StrBuf_init(&sink, &out[0], uint32_t(out.size()));
    SipMsg_encode(m, &sink);
    out.resize(StrBuf_length(&sink));
    return out;
}

// The value of the first header of that name in a message's text, or "".
inline std::string headerOf(const std::string& text, const std::string& name) {
    const std::string key = "\r\n" + name + ": ";
    const size_t at = text.find(key);
    if (at == std::string::npos) return "";
    const size_t start = at + key.size();
    return text.substr(start, text.find("\r\n", start) - start);
}

// A new message from the given sender with a zeroed payload of size bytes.
template <typename T>
MsgBuf* newBuf(FsmAddr from, T** body, uint32_t size = sizeof(T)) {
    MsgBuf* buf = sys_getBuf(sys_getGlobData(), from, size);
    memset(fsm_msgData(buf), 0, size);
    *body = static_cast<T*>(fsm_msgData(buf));
    return buf;
}

// Posts as the sender would; a message the runtime does not take is freed.
inline void postTo(uint32_t signal, FsmAddr to, FsmAddr from, MsgBuf* buf) {
    if (!sys_postMsg(sys_getGlobData(), signal, to.specId, to.instance, from.specId, from.instance, buf))
        sys_freeBuf(buf);
}

// A species of one state that hands each message to Record.
template <FsmStateJob Record>
struct Recorder {
    struct Priv {
        FsmStateJob state;
    };
    static const FsmStateRow* rows() {
        static const FsmStateRow kRows[] = {{0, "Recording", Record}};
        return kRows;
    }
    static void construct(FsmTask* task) {
        auto* p = static_cast<Priv*>(calloc(1, sizeof(Priv)));
        p->state = Record;
        task->privData = p;
    }
    static void destruct(FsmTask* task) { free(task->privData); }
    static const char* name(int i) { return fsm_stateTableName(rows(), 1, i); }
    static int index(const char* n) { return fsm_stateTableIndex(rows(), 1, n); }
    static int current(const void* p) { return fsm_stateTableCurrent(rows(), 1, p); }
    static void set(void* p, int i) { fsm_stateTableSet(rows(), 1, p, i); }
    static const SPEC_DESC desc;
};
template <FsmStateJob Record>
const SPEC_DESC Recorder<Record>::desc = {fsm_runStateJob, construct, destruct, name, index, current, set};

// Up to `most` steps while the input lasts; after each the loop runs until it
// is idle when the input says so, and once more at the end.
template <typename Step>
void runSteps(Reader& in, int most, Step step) {
    for (int n = 0; n < most && !in.done(); ++n) {
        step();
        if (in.byte() & 1) fsmtest::settleLoop();
    }
    fsmtest::settleLoop();
}

// Back to Idle: the species hands back what it kept and stops its timers.
inline void resetToIdle(FsmAddr to, FsmAddr from) {
    postTo(SIP_Reset_To_Idle_Req, to, from, sys_getBuf(sys_getGlobData(), from, 0));
    fsmtest::settleLoop();
}

// Starts the runtime on its manual clock with these species, once per process.
inline void startRuntime(const FsmSpecCfg* species) {
    static bool started = false;
    if (started) return;
    started = true;
    sys_useManualClock(true);
    fsmcfg_setSpeciesConfig(species);
    if (start_zul_icemodule() != 0) abort();
}

}  // namespace sipfuzz

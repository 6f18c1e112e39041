// The accessories manager under plug-in and call-control input: the entry points
// with arbitrary ids, digits, device ids and array sizes, and call-control data
// (names and numbers of any length, empty or missing party lists, malformed
// handles) put into records and handed to a plug-in table that checks them.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "AccessoriesManager.h"
#include "Fixtures.h"
#include "cantlow/ZvfLogger.h"

using namespace zvf::accessory;
using namespace fennicktest;

namespace {

// Turns the input into choices, front to back. Once the bytes run out, byte() keeps returning 0,
// so a step that has begun can still finish with defined values.
struct Reader {
    const uint8_t* p;
    size_t n;
    uint8_t byte() {
        if (!n) return 0;
        --n;
        return *p++;
    }
    // Ranges from 0 to 65535, and is 0 once the input has ended.
    int word() { return byte() | (byte() << 8); }
    bool empty() const { return n == 0; }
    // The length byte is cut first to max, then to what is left: with max 10, a length byte of 200
    // and 6 bytes left, the text has 6 bytes. It may contain NUL bytes.
    std::string text(size_t max) {
        size_t len = byte();
        if (len > max) len = max;
        if (len > n) len = n;
        std::string s(reinterpret_cast<const char*>(p), len);
        p += len;
        n -= len;
        return s;
    }
    // A C text, or null.
    const char* maybe(std::string& keep, size_t max) {
        // A byte of 0 also lands here, so an exhausted input yields null. Otherwise the pointer
        // returned below points into keep, which must stay alive and unchanged while the id is in
        // use.
        if (byte() % 5 == 0) return nullptr;
        keep = text(max);
        if (byte() % 4 == 0) keep.append(300, 'L');  // longer than any id the manager takes
        return keep.c_str();
    }
};

// Every record reaching a plug-in has its texts terminated inside their fields.
void checkRecord(const Accessory_CallInfo_v1_0_t* r) {
    // Null is accepted because case 4 puts null entries among its buffers.
    if (!r) return;
    // The search stops at the end of the field, so a text that fills it without a terminator traps
    // here instead of being read past.
    if (!std::memchr(r->remotePartyNumber, 0, sizeof r->remotePartyNumber)) __builtin_trap();
    if (!std::memchr(r->remotePartyName, 0, sizeof r->remotePartyName)) __builtin_trap();
}

// Shared by all the call-state callbacks. A null array is accepted only with a count of 0, and a
// negative count traps; single records may be null.
int16_t onCall(Accessory_CallInfo_v1_0_t* c, Accessory_CallInfo_v1_0_t** all, int32_t n) {
    checkRecord(c);
    if (n < 0 || (n > 0 && !all)) __builtin_trap();
    for (int32_t i = 0; i < n; ++i) checkRecord(all[i]);
    return 0;
}
// Both texts of each line need a terminator inside their field. With a count of 0 or less the
// array is not touched.
int16_t onLines(Accessory_Subscriber_Info** lines, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        if (!std::memchr(lines[i]->lineNumber, 0, sizeof lines[i]->lineNumber)) __builtin_trap();
        if (!std::memchr(lines[i]->lineLabel, 0, sizeof lines[i]->lineLabel)) __builtin_trap();
    }
    return 0;
}
// strlen walks the whole text, so the memory behind it really gets read. The result is 0 or 1
// depending on the length, which gives the manager both return values to deal with.
int16_t onText(const char* t) { return t ? static_cast<int16_t>(std::strlen(t) & 1) : 0; }
int16_t onDevice(int32_t, const char* id, const char* name) { return static_cast<int16_t>(std::strlen(id) + std::strlen(name)) & 1; }

// Built once and kept for the whole run: the provider sits on the fake mrw, the API table is
// filled from it, and the callbacks above are registered through that table.
struct World {
    std::shared_ptr<FakeMrw> mrw = std::make_shared<FakeMrw>();
    std::shared_ptr<AccessoryProvider> provider;
    AccessoriesManager* m = nullptr;
    Accessory_CallControlAPI_v1_0_t api{};
    // A member rather than a local of the constructor, so the address given to registerCallbacks
    // stays valid for every input.
    Accessory_Callbacks_v1_0_t table{};
    World() {
        Zvf::cantlow::LogController::GetInstance()->setLogLevel(ZVF_LOG_FATAL);
        provider = AccessoryProvider::getInstance(mrw);
        // The processOn and other event entry points are called on the concrete class, beside the
        // plug-in API table.
        m = static_cast<AccessoriesManager*>(provider.get());
        m->drainDispatcher();
        // Has to fill api before registerCallbacks can be called through it.
        getAccessoryAPI(Accessory_APIVersion_t{ACCESSORY_CALL_CONTROL, 1, 0}, &api);
        table.onOffHook = table.onReorder = table.onBusy = table.onIncoming = table.onCallWaiting = onCall;
        table.onConnected = table.onHold = table.onOnHook = table.onRemoteAlerting = onCall;
        table.notifySubscriberNumbers = onLines;
        table.onDialDigitsEntered = table.setLocale = onText;
        table.onActiveDeviceChanged = onDevice;
        api.registerCallbacks(&table);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World* w = new World();
    AccessoriesManager* m = w->m;
    const Accessory_CallControlAPI_v1_0_t& api = w->api;
    Reader in{data, size};
    // Case 10 may have left another mode, status or connection state, so these are set again
    // before the steps. The connection passes through eNone first, so eReady arrives as a change.
    w->mrw->clearCalls();
    w->mrw->setMode(0);
    w->mrw->setStatus(2);
    m->processOnConnectionStatusChange(mrw::ConnectionStatusEnum::eNone);
    m->processOnConnectionStatusChange(mrw::ConnectionStatusEnum::eReady);
    std::vector<std::shared_ptr<FakeCall>> calls;
    // Declared outside the loop, so a pointer from maybe() stays valid until a later step refills
    // the same string.
    std::string k1, k2;

    // The input is tested only between steps: one that starts on the last byte runs on with zeros.
    // The cap of 64 bounds the work for long inputs.
    for (int steps = 0; steps < 64 && !in.empty(); ++steps) {
        switch (in.byte() % 12) {
        case 0: {  // a call reported by the call control
            FakeCallState s;
            // Only 64 ids exist, so two calls of one input can easily share an id.
            s.id = in.word() % 64;
            s.instance = in.byte() % 3;
            s.state = in.byte() % 26;
            s.direction = in.byte() % 5;
            const uint8_t caps = in.byte();
            // Bit b of caps selects known[b]: caps 0x05 inserts 9 and 11.
            const int known[] = {9, 10, 11, 12, 14, 23, 35, 37};
            for (int b = 0; b < 8; ++b)
                if (caps & (1 << b)) s.capabilities.insert(known[b]);
            const int parties = in.byte() % 3;
            for (int i = 0; i < parties; ++i) {
                std::string name = in.text(255), number = in.text(255);
                s.parties.emplace_back(name, number);
            }
            s.noInfo = in.byte() % 9 == 0;
            if (in.byte() % 4 == 0) s.handle = in.text(10);
            // The signed cast brings in negative durations: byte 0xFF gives -1.
            s.duration = static_cast<int8_t>(in.byte());
            s.video = in.byte() % 5;
            s.muted = in.byte() & 1;
            s.conference = in.byte() & 1;
            calls.push_back(w->mrw->addCall(s));
            // The value 4 fills three of the eight places, so it comes up more often than the
            // others.
            const int events[] = {1, 3, 4, 4, 4, 11, 22, 2};
            m->processOnCallEvent(static_cast<mrw::CC_CallEvent>(events[in.byte() % 8]), calls.back(),
                                  calls.back()->getCallInfo());
            break;
        }
        case 1: {  // a known call changes
            // Also keeps the modulo below from dividing by zero.
            if (calls.empty()) break;
            auto& c = calls[in.byte() % calls.size()];
            // Starts from the call's present state, so its id and the other fields not touched
            // here stay as they were.
            FakeCallState s = c->state();
            s.state = in.byte() % 26;
            if (in.byte() & 1) s.parties.clear();
            // Comes before the event, so the call info passed along is taken after the change.
            c->update(s);
            m->processOnCallEvent(static_cast<mrw::CC_CallEvent>(in.byte() % 2 ? 4 : 1), c, c->getCallInfo());
            break;
        }
        case 2: {  // a button with a device id
            const char* id = in.maybe(k1, 255);
            switch (in.byte() % 14) {
            case 0: api.answerCall(id); break;
            case 1: api.endCall(id); break;
            case 2: api.micAudioMute(id); break;
            case 3: api.micAudioUnmute(id); break;
            case 4: api.startVideo(id); break;
            case 5: api.stopVideo(id); break;
            case 6: api.speakerVolumeUp(id); break;
            case 7: api.speakerVolumeDown(id); break;
            case 8: api.hold(id); break;
            case 9: api.resume(id); break;
            case 10: api.redial(id); break;
            case 11: api.activeDeviceChanged(id); break;
            case 12: api.rejectCall(id); break;
            default: api.dialVoicemail(id); break;
            }
            break;
        }
        case 3: {
            const char* id = in.maybe(k1, 255);
            // Uses a second string, since refilling k1 would invalidate the id taken just above.
            const char* digits = in.maybe(k2, 255);
            api.makeCall(id, digits);
            break;
        }
        case 4: {  // the call list into an array of some size
            const int count = in.byte() % 9;
            // This vector owns the records while buffers holds the bare pointers handed to the
            // API. About one entry in four is null.
            std::vector<std::unique_ptr<Accessory_CallInfo_v1_0_t>> owned;
            std::vector<Accessory_CallInfo_v1_0_t*> buffers;
            for (int i = 0; i < count; ++i) {
                owned.emplace_back(in.byte() % 4 ? new Accessory_CallInfo_v1_0_t() : nullptr);
                buffers.push_back(owned.back().get());
            }
            // Negative capacities go through unchanged: byte 0xFE gives -2. Larger ones are cut to
            // count, because the array has no entries beyond it.
            int capacity = static_cast<int8_t>(in.byte());
            if (capacity > count) capacity = count;  // a plug-in offers what it says
            api.getAllCallInfo(buffers.empty() ? nullptr : buffers.data(), capacity);
            // Records start out zeroed, so one the call left alone passes as empty texts.
            for (auto* b : buffers) checkRecord(b);
            break;
        }
        case 5: {
            Accessory_Subscriber_Info info;
            Accessory_Subscriber_Info* lines[4] = {in.byte() % 3 ? &info : nullptr, &info, &info, &info};
            // Runs from -2 to 4, so it never exceeds the four entries of lines. The array itself
            // may still be null with a positive count.
            const int n = static_cast<int>(in.byte() % 7) - 2;
            api.getSubscriberInfo(in.byte() % 5 ? lines : nullptr, n);
            break;
        }
        case 6: {  // a line with any number and label
            w->mrw->addLine(in.text(255), in.text(255), in.byte() & 1);
            auto lines = w->mrw->lines();
            auto& line = lines[in.byte() % lines.size()];
            m->processOnLineEvent(static_cast<mrw::CC_LineEvent>(in.byte() % 8), line, line->getLineInfo());
            if (lines.size() > 8) w->mrw->setDevicePresent(true);
            break;
        }
        case 7: {
            const std::string text = in.text(255);
            switch (in.byte() % 4) {
            case 0: m->onDialDigitsEntered(text); break;
            case 1: m->setLocale(text); break;
            case 2: m->setDeviceMicrophoneVolume(text, static_cast<int8_t>(in.byte())); break;
            // The volume runs from -30000 to 35535, so it covers negative values and ones beyond
            // 16 signed bits.
            default: m->onVolumeChanged(static_cast<Accessory_AudioType>(in.byte() % 4), in.word() - 30000); break;
            }
            break;
        }
        case 8:
            m->processOnActiveDeviceChanged(static_cast<Accessory_AccessoryType>(in.byte() % 5), in.text(255),
                                            in.text(255));
            break;
        case 9: {
            int32_t unread = 0;
            // An even byte passes null in place of the counter.
            api.getVoicemails(in.byte() & 1 ? &unread : nullptr);
            break;
        }
        case 10:
            w->mrw->setMode(in.byte() % 2);
            w->mrw->setStatus(in.byte() % 6);
            m->processOnConnectionStatusChange(static_cast<mrw::ConnectionStatus>(in.byte() % 8));
            m->processOnCallControlModeChange(static_cast<mrw::CallControlMode>(in.byte() % 2));
            break;
        default:
            // The digit runs from -100 to 65435, far outside what a telephone key can be.
            api.sendDigit(in.maybe(k1, 255), static_cast<int32_t>(in.word() - 100));
            break;
        }
    }
    // Leave no call behind for the next input.
    for (auto& c : calls) m->deleteAccCallInfoFromMap(c);
    return 0;
}

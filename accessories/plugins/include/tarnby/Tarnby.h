// The first headset vendor's runtime library as Harnwick sees it: four plain
// exports and objects with virtual operations. Operations stand in the order the
// plug-in relies on; records keep the runtime's byte layout. Shared by the
// plug-in and the fake runtime of the tests (tools/fake-tarnby); no logic here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnby {

constexpr int kPathChars = 260;  // device path buffers, in UTF-16 units

// Event codes of the call-state record that the plug-in acts on.
enum EventCode : int32_t {
    kAcceptCall = 1,
    kTerminateCall = 2,
    kHoldCall = 3,
    kResumeCall = 4,
    kTerminateCallAlt = 8,
    kMuteOn = 11,
    kMuteOff = 12,
    kDtmfKey = 22,
    kRejectCall = 23,
    kForeground = 28,
    kDeviceChange = 32,
};

enum AttachmentState : int32_t { kAttached = 1, kDetached = 2 };

// Plug-in states set through the session manager.
enum PluginState : int32_t { kPluginActive = 2, kPluginInactive = 5 };

// Value asked of the host-command object: is the device a display device.
constexpr int kQueryDisplayDevice = 18;

#pragma pack(push, 1)
struct CallStateRecord {
    int32_t code;               // 0
    uint8_t reserved0[8];       // 4
    char firstKey[64];          // 12
    char secondKey[4032];       // 76
    int32_t callNumber;         // 4108
    uint8_t reserved1[524];     // 4112
    char16_t devicePath[kPathChars];  // 4636
};

struct AttachmentRecord {
    int32_t state;  // AttachmentState
};

struct DialRecord {
    char16_t firstNumber[514];   // 0
    char16_t secondNumber[514];  // 1028
};
#pragma pack(pop)

static_assert(offsetof(CallStateRecord, firstKey) == 12, "call-state layout");
static_assert(offsetof(CallStateRecord, secondKey) == 76, "call-state layout");
static_assert(offsetof(CallStateRecord, callNumber) == 4108, "call-state layout");
static_assert(offsetof(CallStateRecord, devicePath) == 4636, "call-state layout");
static_assert(offsetof(DialRecord, secondNumber) == 1028, "dial layout");

// ---- objects the plug-in hands to the runtime ----

class ICall {
public:
    virtual int32_t getId() = 0;
    virtual void setId(int32_t id) = 0;
    virtual int32_t getSecondNumber() = 0;
    virtual void setSecondNumber(int32_t n) = 0;
    virtual bool getFlag() = 0;
    virtual void setFlag(bool flag) = 0;
    virtual ~ICall() = default;
};

class IContact {
public:
    virtual const char16_t* getText1() = 0;
    virtual void setText1(const char16_t* t) = 0;
    virtual const char16_t* getText2() = 0;
    virtual void setText2(const char16_t* t) = 0;
    virtual int32_t getNumber() = 0;
    virtual void setNumber(int32_t n) = 0;
    virtual const char16_t* getText3() = 0;
    virtual void setText3(const char16_t* t) = 0;
    virtual const char16_t* getText4() = 0;
    virtual void setText4(const char16_t* t) = 0;
    virtual const char16_t* getText5() = 0;
    virtual void setText5(const char16_t* t) = 0;
    virtual const char16_t* getText6() = 0;
    virtual void setText6(const char16_t* t) = 0;
    virtual const char16_t* getText7() = 0;
    virtual void setText7(const char16_t* t) = 0;
    virtual const char16_t* getText8() = 0;
    virtual void setText8(const char16_t* t) = 0;
    virtual ~IContact() = default;
    virtual void freeStorage() = 0;
};

class ICallEvents {
public:
    virtual bool OnCallStateChanged(const CallStateRecord* record) = 0;
    virtual bool onDialRequest(const DialRecord* record) = 0;
    virtual ~ICallEvents() = default;
};

class ISessionManagerEvents {
public:
    virtual bool OnCallStateChanged(const CallStateRecord* record) = 0;
    virtual bool onAttachmentChanged(const AttachmentRecord* record) = 0;
};

// ---- objects the runtime hands out ----

class IHostCommand {
public:
    virtual bool query(int32_t what) = 0;
};

class IDevice {
public:
    virtual void release() = 0;
    virtual void getPath(char16_t* buffer, int32_t chars) = 0;
};

class IActiveDevice {
public:
    virtual void release() = 0;
    virtual void getPath(char16_t* buffer, int32_t chars) = 0;
    virtual int32_t getHostCommand(IHostCommand** out) = 0;
};

class IDeviceEnumerator {
public:
    virtual void release() = 0;
    virtual IDevice* next() = 0;
    virtual bool hasMore() = 0;
};

class ICallCommand {
public:
    virtual void release() = 0;
    virtual int32_t incoming(ICall* call, IContact* contact, int32_t a, int32_t b) = 0;
    virtual int32_t outgoing(ICall* call, IContact* contact, int32_t a) = 0;
    virtual int32_t terminate(ICall* call) = 0;
    virtual int32_t answered(ICall* call) = 0;
    virtual int32_t hold(ICall* call) = 0;
    virtual int32_t resume(ICall* call) = 0;
    virtual int32_t insert(ICall* call, IContact* contact) = 0;
    virtual int32_t mute(bool on) = 0;
};

class ISession {
public:
    virtual void release() = 0;
    virtual void getPluginId(int32_t* id) = 0;
    virtual int32_t registerCallEvents(ICallEvents* events) = 0;
    virtual void unregisterCallEvents(ICallEvents* events) = 0;
    virtual int32_t getCallCommand(ICallCommand** out) = 0;
    virtual int32_t getActiveDevice(IActiveDevice** out) = 0;
};

class IDefaultHandler {
public:
    virtual void setDefault(int32_t value) = 0;
};

class ISessionManager {
public:
    virtual int32_t registerSession(const char16_t* name, ISession** out) = 0;
    virtual void unregisterSession(ISession* session) = 0;
    virtual int32_t setPluginState(int32_t pluginId, int32_t state) = 0;
    virtual int32_t registerEvents(ISessionManagerEvents* events) = 0;
    virtual void unregisterEvents(ISessionManagerEvents* events) = 0;
    virtual int32_t getDefaultHandler(IDefaultHandler** out) = 0;
};

// The runtime's log function: level, text, function name, a fourth text.
typedef void (*LogFunction)(int32_t level, const char* text, const char* function, const char* extra);

class ISessionManagerExt {
public:
    virtual void getDeviceEnumerator(IDeviceEnumerator** out) = 0;
    virtual void setSwitch(int32_t value) = 0;
    virtual int32_t selectActiveDevice(const char16_t* path) = 0;
    virtual LogFunction getLogFunction() = 0;
};

}  // namespace tarnby

// The library's exports, looked up by name.
extern "C" {
typedef int32_t (*TarnbyGetSessionManagerIntFn)(tarnby::ISessionManagerExt** out);
typedef int32_t (*TarnbyGetSessionManagerFn)(tarnby::ISessionManager** out);
typedef void (*TarnbyInitFn)(void);
typedef void (*TarnbyShutDownFn)(void);
}

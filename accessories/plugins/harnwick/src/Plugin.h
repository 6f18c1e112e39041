// Harnwick: the first headset vendor's accessory plug-in. One process-wide
// QrnTorlixPlugin ties the host's call control to the vendor runtime through the
// bridge QrnTorlixTarnbyProxy.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "SafeQueue.h"
#include "fennick/AccessoryPluginAPI.h"
#include "tarnby/Tarnby.h"
#include "win32/WaitableTimer.h"

namespace harnwick {

// Names of this module and of the runtime beside it.
extern const char* const kModuleName;   // "libHarnwick.so"
extern const char* const kRuntimeName;  // "libTarnby.so"
extern const char* const kPresenceName;

// The values are passed unchanged to the host's logMessage and to the runtime's log function, so
// renumbering them changes what both receive.
enum LogLevel { kFatal = 1, kError = 2, kInfo = 4, kDebug = 5 };

enum EventKind {
    STOP_THREAD_EVENT = 1,
    OUTGOING_CALL_EVENT = 2,
    INCOMING_CALL_EVENT = 3,
    CONNECTED_CALL_EVENT = 4,
    TERMINATED_CALL_EVENT = 5,
    MUTEON_CALL_EVENT = 6,
    MUTEOFF_CALL_EVENT = 7,
    TARNBY_CALL_EVENT = 8,
    ON_HOLD_CALL_EVENT = 9,
    QRN_TORLIX_MAKE_CALL_EVENT = 11,
    SET_ACTIVE_DEVICE_EVENT = 12,
};

enum CallPhase { kPhaseOutgoing = 1, kPhaseIncoming = 2, kPhaseConnected = 3, kPhaseHeld = 4, kPhaseEndOnConnect = 5 };

// Which fields carry meaning depends on kind. Mute events have call number 0, TARNBY_CALL_EVENT
// brings the runtime's code and device path, and QRN_TORLIX_MAKE_CALL_EVENT has the number to dial
// in secondText.
struct QrnTorlixEvent {
    int kind = 0;
    int callNumber = 0;
    int code = 0;
    std::string firstText, secondText;
    std::string device;
};
using EventPtr = std::shared_ptr<QrnTorlixEvent>;
EventPtr makeEvent(int kind, int callNumber, int code = 0, std::string device = {}, std::string first = {},
                   std::string second = {});

// The destructor is protected, so outside code cannot delete through this interface and has to
// call Dispose.
class IDisposable {
public:
    virtual void Dispose() = 0;

protected:
    virtual ~IDisposable() = default;
};

// Text1 and Text2 have strings of their own, while Text3 to Text8 live in t_ at the text's number
// minus 3, so getText4 reads t_[1]. A returned pointer stays valid only until that text is set
// again, freeStorage runs or the object goes.
class QrnTorlixContact : public tarnby::IContact {
public:
    QrnTorlixContact() = default;
    explicit QrnTorlixContact(const Accessory_CallInfo_v1_0_t& record);
    explicit QrnTorlixContact(IContact& other);

    const char16_t* getText1() override { return t1_.c_str(); }
    void setText1(const char16_t* t) override { set(t1_, t); }
    const char16_t* getText2() override { return t2_.c_str(); }
    void setText2(const char16_t* t) override { set(t2_, t); }
    int32_t getNumber() override { return number_; }
    void setNumber(int32_t n) override { number_ = n; }
    const char16_t* getText3() override { return t_[0].c_str(); }
    void setText3(const char16_t* t) override { set(t_[0], t); }
    const char16_t* getText4() override { return t_[1].c_str(); }
    void setText4(const char16_t* t) override { set(t_[1], t); }
    const char16_t* getText5() override { return t_[2].c_str(); }
    void setText5(const char16_t* t) override { set(t_[2], t); }
    const char16_t* getText6() override { return t_[3].c_str(); }
    void setText6(const char16_t* t) override { set(t_[3], t); }
    const char16_t* getText7() override { return t_[4].c_str(); }
    void setText7(const char16_t* t) override { set(t_[4], t); }
    const char16_t* getText8() override { return t_[5].c_str(); }
    void setText8(const char16_t* t) override { set(t_[5], t); }
    // Empties the texts but keeps number_, and the object can be filled again afterwards.
    void freeStorage() override {
        t1_.clear();
        t2_.clear();
        for (auto& s : t_) s.clear();
    }

private:
    // Assigning a null pointer to a std::u16string is undefined behaviour, so null is stored as
    // empty text.
    static void set(std::u16string& s, const char16_t* t) { s = t ? t : u""; }
    std::u16string t1_, t2_;
    int32_t number_ = 0;
    std::u16string t_[6];
};

// Shared between callList and the runtime, which receives it as an ICall pointer, so its simple
// fields are atomic. Each one is consistent by itself, but a change to two of them is not one
// step.
class QrnTorlixCall : public tarnby::ICall {
public:
    QrnTorlixCall(const Accessory_CallInfo_v1_0_t& record, int phase);

    int32_t getId() override { return id_; }
    void setId(int32_t id) override { id_ = id; }
    int32_t getSecondNumber() override { return second_; }
    void setSecondNumber(int32_t n) override { second_ = n; }
    bool getFlag() override { return flag_; }
    void setFlag(bool f) override { flag_ = f; }

    std::atomic<int> phase;
    std::shared_ptr<QrnTorlixContact> contact;

private:
    std::atomic<int32_t> id_;
    std::atomic<int32_t> second_{0};
    std::atomic<bool> flag_;
};
using CallPtr = std::shared_ptr<QrnTorlixCall>;

class QrnTorlixPlugin : public IDisposable {
public:
    static QrnTorlixPlugin* getInstance();
    // The instance, or null when none exists (no creation).
    static QrnTorlixPlugin* existingInstance();
    void Dispose() override;

    void log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // Exports.
    int16_t start(Accessory_GetAPIFunc_t getApi);
    // Joins the watch thread, so it must not be called on that thread.
    void stopPresence();
    int connect(Accessory_GetAPIFunc_t getApi);
    // Waits for the event thread to finish, so calling it from that thread would make the thread
    // join itself.
    int disconnect();
    bool isConnected() const { return connected_; }

    // The host's callbacks, by what their slot means.
    void onMute(bool on);
    void onCallEvent(int slot, const Accessory_CallInfo_v1_0_t* call);
    int changeActiveDevice(const char* device);

    // Event thread and headset events.
    void pluginThread();
    void processTarnbyEvent(const EventPtr& e);
    int reportActiveDevice(const std::string& device);
    int setTorlixForeground();
    bool isMicrophoneMuted();
    CallPtr findCallById(int id) const;
    CallPtr findCallByPhase(int phase) const;
    CallPtr findActiveOrHeldCall() const;
    void resyncCalls();
    int terminateAllCalls();

    void checkHostVersion();
    static int fileVersionText(const std::string& moduleName, std::string& text);

    // The bridge keeps a pointer to this queue from connect until its shutDown, so the queue has
    // to outlive that span.
    safeQueue<EventPtr> eventQueue;
    safeQueue<CallPtr> callList;
    bool hostSupportsDeviceChange() const { return hostSupportsDeviceChange_; }
    std::string devicePathCopy() const;

private:
    QrnTorlixPlugin();
    ~QrnTorlixPlugin() override;
    void presenceLoop(Accessory_GetAPIFunc_t getApi);
    void armMuteGuard();
    bool muteGuardRunning() const;
    void setDeviceFromRuntime(const std::string& path);
    const Accessory_CallControlAPI_v1_0_t* cc() const { return callControl_.load(); }

    // Atomic because log and the callbacks can read these pointers while disconnect clears them on
    // another thread. They point to file-level storage, so a value loaded just before the clearing
    // still refers to existing memory.
    std::atomic<Accessory_CallControlAPI_v1_0_t*> callControl_{nullptr};
    std::atomic<Accessory_LoggerAPI_v1_0_t*> loggerApi_{nullptr};
    std::atomic<void**> loggerHandle_{nullptr};
    std::string version_;
    // Kept because unregistering needs the same pointer that was registered.
    Accessory_Callbacks_v1_0_t* callbacks_ = nullptr;
    std::atomic<bool> muted_{false};
    // Starts true, so that a call whose first event is its connect still gets a record.
    std::atomic<bool> addCallOnConnect_{true};
    // This path, the product id and the vendor flag describe one device, and connect sets them
    // together under deviceLock_.
    std::string devicePath_;
    std::string productId_;
    bool isVendorDevice_ = false;
    std::shared_ptr<std::thread> eventThread_;
    // Recursive, so a method that holds it may call another that takes it, and mutable, so that
    // const methods can lock it.
    mutable std::recursive_mutex deviceLock_;
    std::unique_ptr<win32::WaitableTimer> muteGuardTimer_;
    int64_t muteGuardDelay_ = -30000000;
    std::atomic<bool> hostSupportsDeviceChange_{false};
    std::thread presenceThread_;
    // Written by the watch thread until stopPresence has joined it, and by stopPresence
    // afterwards, so the two writers never overlap.
    bool connected_ = false;
    std::atomic<bool> stopRequested_{false};
    // Held while stopRequested_ is set to true and while the watch thread tests it before sleeping
    // on sleepCv_.
    std::mutex sleepLock_;
    std::condition_variable sleepCv_;
};

// Full path of this module (the program file when linked into one).
bool moduleFile(std::string& path);

// Deployment settings (environment, with defaults).
std::string vendorIdToken();        // "VID_xxxx&"
std::string muteGuardProductId();   // "pid_xxxx"

}  // namespace harnwick

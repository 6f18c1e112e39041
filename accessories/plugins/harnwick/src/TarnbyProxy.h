// The bridge to the vendor runtime: loads it from this module's folder, keeps the
// session and its objects, turns call commands into runtime commands and runtime
// events into queued events for the plug-in's event thread.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "Plugin.h"
#include "tarnby/Tarnby.h"

namespace harnwick {

class QrnTorlixTarnbyProxy : public tarnby::ICallEvents, public IDisposable {
public:
    static QrnTorlixTarnbyProxy* getInstance();
    static void disposeInstance();
    void Dispose() override;

    int loadTarnbyEngine();
    int connectToTarnby(safeQueue<EventPtr>* queue);
    int shutDown();
    int getActiveDevicePath(std::string& path);
    int setActiveTarnbyDevice(const std::string& productId);
    int setActiveNonTarnbyDevice(const std::string& device);
    void attachToDevice();
    void detachFromDevice();
    bool IsDisplayDevice();

    bool performIncomingCall(QrnTorlixCall* call, QrnTorlixContact* contact);
    bool performOutgoingCall(QrnTorlixCall* call, QrnTorlixContact* contact);
    bool performInsertCall(QrnTorlixCall* call, QrnTorlixContact* contact);
    bool performAnsweredCall(QrnTorlixCall* call);
    bool performHoldCall(QrnTorlixCall* call);
    bool performResumeCall(QrnTorlixCall* call);
    bool performTerminateCall(QrnTorlixCall* call);
    bool performMuteCall(bool on);

    // ICallEvents
    bool OnCallStateChanged(const tarnby::CallStateRecord* record) override;
    bool onDialRequest(const tarnby::DialRecord* record) override;

    class SessionManagerEvents final : public tarnby::ISessionManagerEvents {
    public:
        explicit SessionManagerEvents(QrnTorlixTarnbyProxy* owner) : owner_(owner) {}
        bool OnCallStateChanged(const tarnby::CallStateRecord* record) override;
        bool onAttachmentChanged(const tarnby::AttachmentRecord* record) override;

    private:
        QrnTorlixTarnbyProxy* owner_;
    };

private:
    QrnTorlixTarnbyProxy() = default;
    ~QrnTorlixTarnbyProxy() override = default;
    void queue(EventPtr e);
    bool perform(const char* function, const char* label, QrnTorlixCall* call, bool needContact,
                 QrnTorlixContact* contact, int (*command)(tarnby::ICallCommand*, QrnTorlixCall*, QrnTorlixContact*),
                 bool lock);

    tarnby::ISessionManager* sessionManager_ = nullptr;
    // Read on the host's thread during device selection while the presence thread connects.
    std::atomic<tarnby::ISessionManagerExt*> sessionManagerExt_{nullptr};
    tarnby::ISession* session_ = nullptr;
    tarnby::ICallCommand* callCommand_ = nullptr;
    tarnby::IActiveDevice* activeDevice_ = nullptr;
    SessionManagerEvents* events_ = nullptr;
    std::mutex deviceLock_;
    std::mutex commandLock_;
    std::mutex queueLock_;
    safeQueue<EventPtr>* eventQueue_ = nullptr;
    int32_t pluginId_ = 0;
    void** library_ = nullptr;
};

// The runtime's log function once it supplied one; an empty function before.
void runtimeLog(int level, const std::string& text, const char* function);

}  // namespace harnwick

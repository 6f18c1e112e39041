/*
 * Simulates a call-control service inside the process: a manager registers a device from a
 * configuration document it fetches, keeps calls in memory and tells observers about changes. Each
 * manager owns one Engine, whose recursive mutex guards the call, line and registration state;
 * calls, line, device, audio and video controls reach it through weak pointers. A call operation
 * is journaled, may be answered by a forced result, then checks and changes the call and usually
 * queues an event with a snapshot of its information. The engine's worker thread delivers events
 * without holding that mutex. Calls need a successful connect first; the functions in the control
 * namespace play the far end and prepare results.
 */
#include "Engine.h"
#include "morrow/VideoSource.h"
#include "ControlSocket.h"
#include "PeerCheck.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <thread>
#include <cstdlib>
#include <sstream>

#include "cantlow/ZvfLogger.h"
#include "morrow/Control.h"

namespace mrw {
namespace engine {

namespace {
ZvfLogger* logger = ZvfLogger_getLogger("mrw");

// Uses the steady clock, so a change of the system time does not distort a call's duration; the
// value only makes sense as a difference to another one.
long nowSeconds() {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count());
}

// Set on the library's worker threads, which deliver every observer callback.
thread_local bool tl_onWorker = false;

class FunctionItem : public tesk::WorkItem {
public:
    explicit FunctionItem(std::function<void()> fn) : fn_(std::move(fn)) {}
    void run() override {
        // The flag belongs to the worker thread and stays set after the first item.
        // waitForDeliveries reads it to find out that it was called from within a callback.
        tl_onWorker = true;
        fn_();
    }

private:
    std::function<void()> fn_;
};

// The items "1" and "2" give "1,2"; an empty list gives an empty text.
std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
    return out;
}

// Text between <tag> and </tag>, empty when absent.
std::string element(const std::string& doc, const std::string& tag) {
    // Plain text search for the first occurrence: an opening tag with attributes is not found, and
    // entities in the content stay as they are. A missing end tag counts as absent.
    const std::string open = "<" + tag + ">", close = "</" + tag + ">";
    std::size_t b = doc.find(open);
    if (b == std::string::npos) return std::string();
    b += open.size();
    std::size_t e = doc.find(close, b);
    if (e == std::string::npos) return std::string();
    return doc.substr(b, e - b);
}

// A snapshot of one call. It copies the CallState, so an observer can read it without the engine's
// lock and later changes to the call do not show in it.
class CallInfoImpl : public CC_CallInfo {
public:
    explicit CallInfoImpl(const CallState& s) : s_(s) {}
    CC_CallState getCallState() const override { return s_.state; }
    CC_CallDirection getCallDirection() const override { return s_.direction; }
    int getCallType() const override {
        return s_.direction == CC_CallDirectionEnum::eIncoming   ? 1
               : s_.direction == CC_CallDirectionEnum::eOutgoing ? 2
               : s_.direction == CC_CallDirectionEnum::eForwarded ? 3
                                                                  : 0;
    }
    bool hasCapability(int capability) const override {
        for (CC_CallCapability c : getCapabilities())
            if (c == capability) return true;
        return false;
    }
    // Derived from the state in the snapshot, so capabilities cannot drift away from it. They are
    // advice for the user interface: the operations in CallImpl make their own state checks and do
    // not consult this list.
    std::vector<CC_CallCapability> getCapabilities() const override {
        typedef CC_CallCapabilityEnum C;
        std::vector<CC_CallCapability> caps;
        switch (s_.state) {
        case CC_CallStateEnum::OFFHOOK:
            caps = {C::canOriginateCall, C::canEndCall, C::canDialVoicemail};
            break;
        case CC_CallStateEnum::RINGOUT:
        case CC_CallStateEnum::DIALING:
        case CC_CallStateEnum::REMHOLD:
            caps = {C::canEndCall};
            break;
        case CC_CallStateEnum::RINGIN:
            caps = {C::canAnswerCall, C::canImmediateDivert, C::canDecline, C::canEndCallAndAnswer};
            break;
        case CC_CallStateEnum::CONNECTED:
            caps = {C::canHold, C::canEndCall, C::canSendDigit, C::canUpdateVideoMediaDirection,
                    s_.audioMuted ? C::canUnmuteAudio : C::canMuteAudio, C::canSetVolume};
            // The same choice for video, but only while a video direction is in use.
            if (hasVideo()) caps.push_back(s_.videoMuted ? C::canUnmuteVideo : C::canMuteVideo);
            break;
        case CC_CallStateEnum::HOLD:
            caps = {C::canResume, C::canEndCall};
            break;
        // Any other state, ONHOOK for one, offers nothing.
        default:
            break;
        }
        return caps;
    }
    int getCallInstance() const override { return s_.id; }
    bool isConference() const override { return s_.conference; }
    std::vector<CC_RemoteParty> getRemoteParties() const override {
        // A call that has not been dialled has neither name nor number and reports no remote
        // party, rather than one with empty fields.
        if (s_.remoteName.empty() && s_.remoteNumber.empty()) return {};
        return {CC_RemoteParty(s_.remoteName, s_.remoteNumber)};
    }
    CC_VideoDirection getVideoDirection() const override { return s_.video; }
    bool hasVideo() const override {
        // eDefault counts as no video, just like eInactive, so answering with direction 4 gives a
        // call without video here.
        return s_.video != CC_VideoDirectionEnum::eInactive && s_.video != CC_VideoDirectionEnum::eDefault;
    }
    // Narrower than hasVideo: a send-only or receive-only call has video but not this flag.
    bool getVideoFlag() const override { return s_.video == CC_VideoDirectionEnum::eSendRecv; }
    bool isAudioMuted() const override { return s_.audioMuted; }
    bool isVideoMuted() const override { return s_.videoMuted; }
    // A negative connectedAt means the call was never connected, giving 0. Otherwise the
    // difference is taken at the time of asking, so the duration grows even on an old snapshot.
    long getCallDuration() const override { return s_.connectedAt < 0 ? 0 : nowSeconds() - s_.connectedAt; }
    int getVolume() const override { return s_.volume; }

private:
    CallState s_;
};

// A snapshot of the line. One flag answers both the voicemail and the message question, and the
// line's id is always 1.
class LineInfoImpl : public CC_LineInfo {
public:
    LineInfoImpl(bool reg, std::string label, std::string name, std::string number, bool mwi)
        : reg_(reg), label_(std::move(label)), name_(std::move(name)), number_(std::move(number)), mwi_(mwi) {}
    bool isRegistered() const override { return reg_; }
    std::string getLabel() const override { return label_; }
    std::string getName() const override { return name_; }
    std::string getNumber() const override { return number_; }
    bool hasVoicemailWaiting() const override { return mwi_; }
    bool hasMessageWaiting() const override { return mwi_; }
    int getLineId() const override { return 1; }

private:
    bool reg_;
    std::string label_, name_, number_;
    bool mwi_;
};

// Holds the engine weakly: a line kept by the host after the manager is gone returns null instead
// of keeping the engine alive.
class LineImpl : public CC_Line {
public:
    explicit LineImpl(std::weak_ptr<Engine> e) : e_(std::move(e)) {}
    CC_LineInfoPtr getLineInfo() override {
        auto e = e_.lock();
        return e ? e->lineInfo() : CC_LineInfoPtr();
    }

private:
    std::weak_ptr<Engine> e_;
};

// The lists are fixed when the snapshot is made, but the calls in them are live objects whose
// getCallInfo gives the present state.
class DeviceInfoImpl : public CC_DeviceInfo {
public:
    DeviceInfoImpl(std::string name, int service, std::vector<CC_CallPtr> calls, std::vector<CC_LinePtr> lines)
        : name_(std::move(name)), service_(service), calls_(std::move(calls)), lines_(std::move(lines)) {}
    std::string getName() const override { return name_; }
    int getServiceState() const override { return service_; }
    std::vector<CC_CallPtr> getCalls() const override { return calls_; }
    std::vector<CC_LinePtr> getLines() const override { return lines_; }

private:
    std::string name_;
    int service_;
    std::vector<CC_CallPtr> calls_;
    std::vector<CC_LinePtr> lines_;
};

class DeviceImpl : public CC_Device {
public:
    explicit DeviceImpl(std::weak_ptr<Engine> e) : e_(std::move(e)) {}
    CC_DeviceInfoPtr getDeviceInfo() override {
        auto e = e_.lock();
        return e ? e->deviceInfo() : CC_DeviceInfoPtr();
    }
    CC_CallPtr createCall() override {
        auto e = e_.lock();
        if (!e) return CC_CallPtr();
        // Held from the registration check to the event, so that the device cannot be unregistered
        // between the two.
        std::lock_guard<std::recursive_mutex> lock(e->mutex);
        // Noted before the check, so the journal also shows attempts made while unregistered.
        e->note("createCall()");
        if (!e->registered) return CC_CallPtr();
        std::shared_ptr<CallImpl> call = e->newCall();
        e->postCallEvent(CC_CallEventEnum::evCallCreated, call->id());
        return call;
    }

private:
    std::weak_ptr<Engine> e_;
};

// Keeps the preview windows, the camera list and the scores under a lock of its own. Layout
// reports and preview pictures both go through deliver on the event thread, which is what lets
// removePreviewWindow wait for the one under way.
class VideoControlImpl : public VideoControl {
public:
    explicit VideoControlImpl(std::weak_ptr<Engine> e) : e_(std::move(e)) {}
    void setRenderSinkFactory(RenderSinkFactory* f) override {
        // The journal takes the engine's lock, which is held around this lock
        // elsewhere (setRemoteWindow): never the other way round.
        note(std::string("setRenderSinkFactory(") + (f ? "set" : "null") + ")");
        std::lock_guard<std::mutex> l(m_);
        // Affects only windows added later: sinks that exist stay, and a preview added while no
        // factory was set does not get one now.
        factory_ = f;
    }
    RenderSinkFactory* getRenderSinkFactory() const override {
        std::lock_guard<std::mutex> l(m_);
        return factory_;
    }
    bool addPreviewWindow(void* h, VideoRenderObserver* o) override {
        {
            std::lock_guard<std::mutex> l(m_);
            // A handle already known is refused and keeps its first observer.
            if (h == nullptr || previews_.count(h)) return false;
            // The factory is called below with m_ held, and m_ is not recursive, so a factory must
            // not call back into this control.
            previews_[h] = o;
            // The camera's picture is drawn into the preview window through a sink of its own.
            if (factory_ && factory_->isAvailable(h))
                if (RenderSink* sink = factory_->createRenderSink(h, 1)) previewSinks_[h].reset(sink);
        }
        // Tells a new observer the current camera size without waiting for the next change. Done
        // after m_ is released, since reportLayout reaches for the engine.
        if (o != nullptr) reportLayout(h);
        return true;
    }
    // Once it returns neither a layout report nor a camera picture reaches the
    // window (it may be deleted next): one under way is waited for, unless this is
    // its own thread. Other deliveries are not: the caller may hold a lock that an
    // observer busy on the event thread is waiting for.
    bool removePreviewWindow(void* h) override {
        std::shared_ptr<RenderSink> sink;  // dropped after the lock
        std::unique_lock<std::mutex> l(m_);
        auto it = previewSinks_.find(h);
        if (it != previewSinks_.end()) {
            // Keeps the sink alive past the erase, so that its destructor, which is host code,
            // does not run under m_.
            sink = it->second;
            previewSinks_.erase(it);
        }
        // Erasing first makes the check in deliver fail for a report or picture still queued; only
        // one that has already passed the check has to be waited for.
        const bool removed = previews_.erase(h) > 0;
        if (removed && deliveringThread_ != std::this_thread::get_id())
            delivered_.wait(l, [this, h] { return deliveringTo_ != h; });
        l.unlock();
        return removed;
    }
    // On the event thread: the camera's picture into every preview window's sink.
    void renderPreviews(const std::shared_ptr<VideoFrameDescription>& description,
                        const std::shared_ptr<VideoFrameBuffer>& buffer) {
        // Works on a copy of the list, so m_ is free while a sink renders and windows may come and
        // go meanwhile.
        std::vector<std::pair<void*, std::shared_ptr<RenderSink>>> targets;
        {
            std::lock_guard<std::mutex> l(m_);
            targets.assign(previewSinks_.begin(), previewSinks_.end());
        }
        for (auto& t : targets) {
            RenderSink* sink = t.second.get();
            // Handle and sink must both still match: a window removed and added again has a new
            // sink, and the old one must not draw into it. The copy in targets keeps the old sink
            // alive, so its address cannot be reused for the new one.
            deliver(t.first, [sink](void* h, const std::map<void*, std::shared_ptr<RenderSink>>& sinks) {
                auto it = sinks.find(h);
                return it != sinks.end() && it->second.get() == sink;
            }, [&] { sink->render(description, buffer); });
        }
    }
    std::vector<std::shared_ptr<RenderSink>> previewSinks() const {
        std::lock_guard<std::mutex> l(m_);
        std::vector<std::shared_ptr<RenderSink>> out;
        for (auto& p : previewSinks_) out.push_back(p.second);
        return out;
    }
    void setCameraResolution(int width, int height) {
        // Collects the windows with an observer under the lock and reports to them after it is
        // released.
        std::vector<void*> handles;
        {
            std::lock_guard<std::mutex> l(m_);
            width_ = width;
            height_ = height;
            for (auto& p : previews_)
                if (p.second) handles.push_back(p.first);
        }
        for (void* h : handles) reportLayout(h);
    }
    std::vector<std::string> getCaptureDevices() const override {
        std::lock_guard<std::mutex> l(m_);
        return devices_;
    }
    std::string getCaptureDevice() const override {
        std::lock_guard<std::mutex> l(m_);
        return current_;
    }
    bool setCaptureDevice(const std::string& name) override {
        note("setCaptureDevice(" + name + ")");
        std::lock_guard<std::mutex> l(m_);
        for (const std::string& d : devices_)
            if (d == name) {
                current_ = name;
                return true;
            }
        return false;
    }
    // Returns the prepared benchmark value; it does not store it as the score that getCPUScore
    // returns.
    int calculateCPUScore() override {
        std::lock_guard<std::mutex> l(m_);
        return benchmark_;
    }
    void setCPUScore(int s) override {
        note("setCPUScore(" + std::to_string(s) + ")");
        std::lock_guard<std::mutex> l(m_);
        score_ = s;
    }
    int getCPUScore() const override {
        std::lock_guard<std::mutex> l(m_);
        return score_;
    }
    void setDevices(const std::vector<std::string>& names) {
        std::lock_guard<std::mutex> l(m_);
        devices_ = names;
        // A non-empty list selects its first camera even when the earlier choice is in it; an
        // empty list keeps the old name. AudioControlImpl::setDevices clears the name in that
        // case.
        if (!names.empty()) current_ = names.front();
    }
    void setBenchmark(int s) {
        std::lock_guard<std::mutex> l(m_);
        benchmark_ = s;
    }

private:
    void note(const std::string& s) {
        // Takes the engine's mutex, so it must be called before m_ is locked.
        if (auto e = e_.lock()) e->note(s);
    }
    // Calls fn while the window is still a preview (still(h, previewSinks_), under
    // m_), marked as under way for removePreviewWindow. Event thread only.
    template <typename Still, typename Fn>
    void deliver(void* h, Still still, Fn fn) {
        {
            std::lock_guard<std::mutex> l(m_);
            // Check and mark happen under one lock. With a gap between them, removePreviewWindow
            // could find nothing under way, return, and the callback would still follow.
            if (!still(h, previewSinks_)) return;
            deliveringTo_ = h;
            deliveringThread_ = std::this_thread::get_id();
        }
        // The destructor clears the mark on every way out of fn, an exception included; without
        // that a waiting removePreviewWindow would never wake.
        struct Done {
            VideoControlImpl* self;
            ~Done() {
                std::lock_guard<std::mutex> l(self->m_);
                self->deliveringTo_ = nullptr;
                self->deliveringThread_ = std::thread::id();
                self->delivered_.notify_all();
            }
        } done{this};
        fn();
    }
    // Delivered on the event thread, and only while the window is still a preview
    // with an observer.
    void reportLayout(void* h) {
        auto e = e_.lock();
        if (!e) return;
        VideoControlImpl* self = this;
        std::weak_ptr<Engine> w = e;
        // Only the handle is captured. The observer and the size are looked up at delivery: if the
        // camera goes to 1280x720 and then to 1920x1080 before the worker gets to it, both reports
        // say 1920x1080.
        e->post([w, self, h] {
            // The video control belongs to the engine, so holding the engine here keeps self valid
            // during the delivery.
            auto en = w.lock();
            if (!en) return;
            VideoRenderObserver* o = nullptr;
            std::shared_ptr<VideoLayout> layout;
            self->deliver(h, [&](void* window, const std::map<void*, std::shared_ptr<RenderSink>>&) {
                auto it = self->previews_.find(window);
                if (it == self->previews_.end() || it->second == nullptr) return false;
                o = it->second;
                VideoRegion roi;
                roi.right = self->width_;
                roi.bottom = self->height_;
                // Built under m_, while the callback runs without it, so an observer may call this
                // control.
                layout = std::make_shared<VideoLayout>(1, self->width_, self->height_, roi);
                return true;
            }, [&] { o->onVideoResolutionChanged(0, layout); });
        });
    }
    std::weak_ptr<Engine> e_;
    // May be taken while the engine's mutex is held, never the other way round.
    mutable std::mutex m_;
    RenderSinkFactory* factory_ = nullptr;
    // Observers are borrowed and may be null: a window can be a preview without getting layout
    // reports.
    std::map<void*, VideoRenderObserver*> previews_;
    // Owns the sinks. It can lack windows found in previews_, when there was no factory or it gave
    // no sink.
    std::map<void*, std::shared_ptr<RenderSink>> previewSinks_;
    // The preview a report or a picture is being delivered to, and on which thread.
    void* deliveringTo_ = nullptr;
    std::thread::id deliveringThread_;
    std::condition_variable delivered_;
    int width_ = 640, height_ = 480;
    std::vector<std::string> devices_{"Camera 1"};
    std::string current_ = "Camera 1";
    int benchmark_ = 50;
    // -1 until setCPUScore is called.
    int score_ = -1;
};

// The audio counterpart of the video control: device lists and the chosen microphone and speaker,
// under a lock of its own.
class AudioControlImpl : public AudioControl {
public:
    explicit AudioControlImpl(std::weak_ptr<Engine> e) : e_(std::move(e)) {}
    std::vector<std::string> getCaptureDevices() const override {
        std::lock_guard<std::mutex> l(m_);
        return capture_;
    }
    std::vector<std::string> getPlayoutDevices() const override {
        std::lock_guard<std::mutex> l(m_);
        return playout_;
    }
    std::string getCaptureDevice() const override {
        std::lock_guard<std::mutex> l(m_);
        return captureCurrent_;
    }
    std::string getPlayoutDevice() const override {
        std::lock_guard<std::mutex> l(m_);
        return playoutCurrent_;
    }
    bool setCaptureDevice(const std::string& n) override { return pick(capture_, captureCurrent_, n, "setCaptureDevice"); }
    bool setPlayoutDevice(const std::string& n) override { return pick(playout_, playoutCurrent_, n, "setPlayoutDevice"); }
    void setDevices(const std::vector<std::string>& capture, const std::vector<std::string>& playout) {
        std::lock_guard<std::mutex> l(m_);
        capture_ = capture;
        playout_ = playout;
        // The choice always moves to the first device of the new list, or to an empty name when
        // there is none.
        captureCurrent_ = capture.empty() ? std::string() : capture.front();
        playoutCurrent_ = playout.empty() ? std::string() : playout.front();
    }

private:
    bool pick(const std::vector<std::string>& list, std::string& current, const std::string& name, const char* op) {
        // Journaled before m_ is taken, to keep the lock order of the video control. The prefix
        // tells this entry from the video control's setCaptureDevice.
        if (auto e = e_.lock()) e->note(std::string("audio.") + op + "(" + name + ")");
        std::lock_guard<std::mutex> l(m_);
        // Only a listed name is accepted; an unknown one leaves the current device as it is.
        for (const std::string& d : list)
            if (d == name) {
                current = name;
                return true;
            }
        return false;
    }
    std::weak_ptr<Engine> e_;
    mutable std::mutex m_;
    std::vector<std::string> capture_{"Microphone 1"}, playout_{"Speaker 1"};
    std::string captureCurrent_ = "Microphone 1", playoutCurrent_ = "Speaker 1";
};

// A single atomic value, so it needs neither lock nor engine. Values outside 0 to 100 are refused,
// not clamped.
class RingerControlImpl : public RingerControl {
public:
    int getVolume() const override { return volume_.load(); }
    bool setVolume(int v) override {
        if (v < 0 || v > 100) return false;
        volume_ = v;
        return true;
    }

private:
    std::atomic<int> volume_{50};
};

// The host's handle to an Engine. Most settings are stored in it or just written to the journal;
// observer lists change under its mutex and removal also waits for the event thread.
class ManagerImpl : public CallControlManager {
public:
    explicit ManagerImpl(bool secure) : e_(std::make_shared<Engine>()) {
        e_->secure = secure;
        // The parts get weak pointers because the engine owns them: strong ones would form a cycle
        // and neither side would ever be freed. They are made here, as the engine needs a
        // shared_ptr owner before such a pointer can exist.
        std::weak_ptr<Engine> w = e_;
        e_->device = std::make_shared<DeviceImpl>(w);
        e_->line = std::make_shared<LineImpl>(w);
        e_->video = std::make_shared<VideoControlImpl>(w);
        e_->audio = std::make_shared<AudioControlImpl>(w);
        e_->ringer = std::make_shared<RingerControlImpl>();
    }
    ~ManagerImpl() override {
        // The control socket goes first, so that its thread is not carrying out a command while
        // the engine stops.
        server_.reset();
        e_->stop();
    }
    std::unique_ptr<ControlServer> server_;

    const std::shared_ptr<Engine>& engine() const { return e_; }

    // Ignores null and an observer already listed, so adding one twice still gives one callback
    // per event and one removal is enough.
    template <typename T>
    static void addTo(std::vector<T*>& list, T* o) {
        if (o == nullptr) return;
        for (T* x : list)
            if (x == o) return;
        list.push_back(o);
    }
    template <typename T>
    static void removeFrom(std::vector<T*>& list, T* o) {
        for (auto it = list.begin(); it != list.end(); ++it)
            if (*it == o) {
                list.erase(it);
                return;
            }
    }
    typedef std::lock_guard<std::recursive_mutex> Lock;

    void addCCObserver(CC_Observer* o) override { Lock l(e_->mutex); addTo(e_->ccObservers, o); }
    // The lock is released before the wait: a callback under way may need the same mutex, and
    // waiting with it held would block both until the timeout.
    void removeCCObserver(CC_Observer* o) override {
        {
            Lock l(e_->mutex);
            removeFrom(e_->ccObservers, o);
        }
        e_->waitForDeliveries();
    }
    void addMrwObserver(Mrw_Observer* o) override { Lock l(e_->mutex); addTo(e_->mrwObservers, o); }
    void removeMrwObserver(Mrw_Observer* o) override {
        {
            Lock l(e_->mutex);
            removeFrom(e_->mrwObservers, o);
        }
        e_->waitForDeliveries();
    }
    void addConnectionStatusObserver(ConnectionStatusObserver* o) override { Lock l(e_->mutex); addTo(e_->statusObservers, o); }
    void removeConnectionStatusObserver(ConnectionStatusObserver* o) override {
        {
            Lock l(e_->mutex);
            removeFrom(e_->statusObservers, o);
        }
        e_->waitForDeliveries();
    }
    void setMediaObserver(Media_Observer* o) override {
        Lock l(e_->mutex);
        e_->mediaObserver = o;
        // Whether the host set or cleared the observer is all the journal shows; pointer values
        // would differ from run to run.
        e_->note(std::string("setMediaObserver(") + (o ? "set" : "null") + ")");
    }
    void setFeatureList(const std::vector<int>& features) override {
        std::vector<std::string> t;
        for (int f : features) t.push_back(std::to_string(f));
        e_->note("setFeatureList(" + join(t) + ")");
    }
    // Null while the control is marked unavailable; it still exists and is returned again once
    // setControlsAvailable allows it.
    VideoControlPtr getVideoControl() override { Lock l(e_->mutex); return e_->videoAvailable ? e_->video : VideoControlPtr(); }
    AudioControlPtr getAudioControl() override { Lock l(e_->mutex); return e_->audioAvailable ? e_->audio : AudioControlPtr(); }
    RingerControlPtr getRingerControl() override { Lock l(e_->mutex); return e_->ringerAvailable ? e_->ringer : RingerControlPtr(); }
    void setDeviceManagerControl(std::shared_ptr<void> c) override {
        Lock l(e_->mutex);
        // Shared ownership keeps the host's object alive until it is replaced or the manager goes.
        pcm_ = std::move(c);
        e_->note(std::string("setDeviceManagerControl(") + (pcm_ ? "set" : "null") + ")");
    }
    void setCertificateVerifier(CertificateVerifier* v) override {
        Lock l(e_->mutex);
        verifier_ = v;
        e_->verifier = v;
        e_->note(std::string("setCertificateVerifier(") + (v ? "set" : "null") + ")");
    }
    void setStorageHelper(StorageHelperPtr h) override {
        Lock l(e_->mutex);
        e_->storageHelper = std::move(h);
        e_->note(std::string("setStorageHelper(") + (e_->storageHelper ? "set" : "null") + ")");
    }
    void setHttpHelper(HttpHelperPtr h) override {
        Lock l(e_->mutex);
        e_->httpHelper = std::move(h);
        e_->note(std::string("setHttpHelper(") + (e_->httpHelper ? "set" : "null") + ")");
    }
    // Journal only: the mode does not influence connect.
    void setConnectionMode(int m) override { e_->note("setConnectionMode(" + std::to_string(m) + ")"); }
    void setTftpAddress(const std::string& a) override {
        Lock l(e_->mutex);
        e_->tftpAddress = a;
        e_->note("setTftpAddress(" + a + ")");
    }
    void setTftpServers(const std::vector<std::string>& s) override {
        Lock l(e_->mutex);
        e_->tftpServers = s;
        e_->note("setTftpServers(" + join(s) + ")");
    }
    void setMoveAudioPortOnVideoCall(bool b) override { e_->note(std::string("setMoveAudioPortOnVideoCall(") + (b ? "true" : "false") + ")"); }
    void setBfcpEnabled(bool b) override { e_->note(std::string("setBfcpEnabled(") + (b ? "true" : "false") + ")"); }
    void setLocalIpAddresses(const std::string& a, const std::string& g, int m) override {
        e_->note("setLocalIpAddresses(" + a + "," + g + "," + std::to_string(m) + ")");
    }
    void setSkarnEnabled(bool b) override { e_->note(std::string("setSkarnEnabled(") + (b ? "true" : "false") + ")"); }
    bool setSkarnClientModel(const std::string& m) override {
        e_->note("setSkarnClientModel(" + m + ")");
        // Accepts 1 to 18 characters; the text is journaled even when refused.
        return !m.empty() && m.size() <= 18;
    }
    bool setSkarnClientVersion(const std::string& v) override {
        e_->note("setSkarnClientVersion(" + v + ")");
        return !v.empty() && v.size() <= 18;
    }
    bool setMacAddress(const std::string& mac) override {
        e_->note("setMacAddress(" + mac + ")");
        // Only the length counts: 12 digits alone, or 12 digits with 5 separators, which makes 17.
        return mac.size() == 12 || mac.size() == 17;
    }
    // Just the device name is used; the unnamed arguments have no effect.
    ConnectionFailureCode connect(int, const std::string& deviceName, const std::string&, bool,
                                  std::shared_ptr<void>) override {
        return e_->connect(deviceName);
    }
    void disconnect() override { e_->disconnect(); }
    ConnectionStatus getConnectionStatus() const override { Lock l(e_->mutex); return e_->status; }
    ExtensionMobilityFailureCode extensionMobilityLogin(const std::string& userId, const std::string& device,
                                                        const std::string& user, const SecureString& password,
                                                        int) override {
        Lock l(e_->mutex);
        // The password never reaches the journal.
        e_->note("extensionMobilityLogin(" + userId + "," + device + "," + user + ")");
        // A forced result comes before every check and is used up by one call, login or logout,
        // whichever is first.
        if (e_->nextEmResult >= 0) {
            int r = e_->nextEmResult;
            e_->nextEmResult = -1;
            return static_cast<ExtensionMobilityFailureCode>(r);
        }
        if (!e_->registered) return ExtensionMobilityFailureCodeEnum::eNotConnected;
        // The password is only tested for being present.
        if (user.empty() || password.empty()) return ExtensionMobilityFailureCodeEnum::eInvalidCredentials;
        e_->emUser = user;
        e_->lineLabel = user;
        // The label is set before this call, so the line information queued with the event already
        // shows the user.
        e_->postLineEvent(CC_LineEventEnum::evRegistrationStateChanged);
        return ExtensionMobilityFailureCodeEnum::eNoError;
    }
    ExtensionMobilityFailureCode extensionMobilityLogout(const std::string& device, const std::string& user,
                                                         const SecureString&, int) override {
        Lock l(e_->mutex);
        e_->note("extensionMobilityLogout(" + device + "," + user + ")");
        if (e_->nextEmResult >= 0) {
            int r = e_->nextEmResult;
            e_->nextEmResult = -1;
            return static_cast<ExtensionMobilityFailureCode>(r);
        }
        if (!e_->registered) return ExtensionMobilityFailureCodeEnum::eNotConnected;
        // Logging out twice ends here, since the first logout cleared emUser. The user name passed
        // in is not compared with it.
        if (e_->emUser.empty()) return ExtensionMobilityFailureCodeEnum::eNoUserLoggedIn;
        e_->emUser.clear();
        e_->lineLabel = e_->deviceName;
        e_->postLineEvent(CC_LineEventEnum::evRegistrationStateChanged);
        return ExtensionMobilityFailureCodeEnum::eNoError;
    }
    // Null unless registered, so holding a device shows that a connect succeeded.
    CC_DevicePtr getActiveDevice() override { Lock l(e_->mutex); return e_->registered ? e_->device : CC_DevicePtr(); }
    CallControlMode getCallControlMode() const override { Lock l(e_->mutex); return e_->mode; }
    DeviceEntryPtr getDeviceByName(const std::string& name) override {
        Lock l(e_->mutex);
        // Knows just the registered device, and only by its exact name.
        if (!e_->registered || name != e_->deviceName) return DeviceEntryPtr();
        return std::make_shared<DeviceEntry>(name, true);
    }
    bool setAnswerVideoPreference(int v) override {
        Lock l(e_->mutex);
        e_->note("setAnswerVideoPreference(" + std::to_string(v) + ")");
        // The range 0 to 4 is that of CC_VideoDirection.
        if (v < 0 || v > 4) return false;
        e_->answerVideoPreference = v;
        return true;
    }
    bool setDefaultVolume(int v) override {
        Lock l(e_->mutex);
        e_->note("setDefaultVolume(" + std::to_string(v) + ")");
        if (v < 0 || v > 100) return false;
        // Applies to calls made from now on, as newCall copies it; existing calls keep their
        // volume.
        e_->defaultVolume = v;
        return true;
    }
    int getDefaultVolume() const override { Lock l(e_->mutex); return e_->defaultVolume; }
    bool setResolutionWhiteList(const std::vector<Resolution>& list) override {
        std::vector<std::string> t;
        for (const Resolution& r : list) t.push_back(r.toString());
        e_->note("setResolutionWhiteList(" + join(t) + ")");
        return true;
    }
    // Journal only; a negative bandwidth is refused.
    bool setMaxRxBandwidth(int k) override { e_->note("setMaxRxBandwidth(" + std::to_string(k) + ")"); return k >= 0; }
    bool setMaxTxBandwidth(int k) override { e_->note("setMaxTxBandwidth(" + std::to_string(k) + ")"); return k >= 0; }
    bool setMaxRxCodec(bool en, int level, int fs, int mbps, int br, int r1, int r2) override {
        e_->note(codecText("setMaxRxCodec", en, level, fs, mbps, br, r1, r2));
        return true;
    }
    bool setMaxTxCodec(bool en, int level, int fs, int mbps, int br, int r1, int r2) override {
        e_->note(codecText("setMaxTxCodec", en, level, fs, mbps, br, r1, r2));
        return true;
    }

private:
    // One text for both codec setters, so their journal entries have the same layout.
    static std::string codecText(const char* op, bool en, int level, int fs, int mbps, int br, int r1, int r2) {
        std::ostringstream o;
        o << op << "(" << (en ? "true" : "false") << "," << level << "," << fs << "," << mbps << "," << br << ","
          << r1 << "," << r2 << ")";
        return o.str();
    }
    std::shared_ptr<Engine> e_;
    std::shared_ptr<void> pcm_;
    CertificateVerifier* verifier_ = nullptr;
};

}  // namespace

// ---------------------------------------------------------------- Engine

Engine::Engine() : worker_("MrwEventThread") {
    // An unset and an empty variable both give http.
    const char* scheme = std::getenv("MORROW_CONFIG_SCHEME");
    configScheme = (scheme && *scheme) ? scheme : "http";
    const char* port = std::getenv("MORROW_CONFIG_PORT");
    if (port && *port) {
        int p = std::atoi(port);
        // atoi gives 0 for text that is no number, so "abc", "0" and "70000" all leave the default
        // port in place.
        if (p > 0 && p < 65536) configPort = p;
    }
}

Engine::~Engine() { stop(); }

// Called by the manager's destructor and again by the engine's own; the exchange lets only the
// first caller go on. The flag is set before the join, so post takes no further items meanwhile.
void Engine::stop() {
    if (stopped_.exchange(true)) return;
    // The event thread may be the one dropping the last manager reference.
    if (!worker_.isCurrentThread()) worker_.join();
}

// The mutex is recursive, so this works both for callers that hold it and for those that do not.
void Engine::note(const std::string& entry) {
    std::lock_guard<std::recursive_mutex> l(mutex);
    journalEntries.push_back(entry);
    ZVF_LOG(logger, ZVF_LOG_DEBUG, "mrw: " << entry);
}

// True when a result was prepared for this operation, with the result in the second argument. It
// is removed at once, so it applies to one call of the operation; otherwise result stays unset.
bool Engine::takeForcedResult(const std::string& operation, bool& result) {
    auto it = nextCallResults.find(operation);
    if (it == nextCallResults.end()) return false;
    result = it->second;
    nextCallResults.erase(it);
    return true;
}

void Engine::post(std::function<void()> fn) {
    // After stop, events are dropped without notice.
    if (stopped_) return;
    worker_.enqueue(new FunctionItem(std::move(fn)));
}

void Engine::waitForDeliveries() {
    // A delivery already under way may still hold a removed observer: once the items
    // queued before now have run, none does. A callback removing an observer runs on
    // the worker itself and must not wait for its own item.
    if (tl_onWorker) return;
    // Gives up after 5 seconds, so that an observer stuck in a callback cannot block the removal
    // forever.
    if (!drain(5000))
        ZVF_LOG(logger, ZVF_LOG_WARN, "mrw: an observer's removal stopped waiting for the event thread after 5 s");
}

// Queues a marker behind the present items and waits until it has run: true once it has, false on
// timeout. After stop there is nothing to wait for.
bool Engine::drain(int timeoutMs) {
    if (stopped_) return true;
    // Shared with the queued marker: if the wait times out, the marker may still run later and
    // then needs the event to exist.
    auto done = std::make_shared<tesk::ThreadEvent>(true, false);
    post([done] { done->Set(); });
    return done->Wait(timeoutMs);
}

// Expects the caller to hold the mutex, like the other helpers here that read calls or callObjects
// without locking. Null once the call has ended.
CC_CallPtr Engine::callObject(int id) {
    for (auto& c : callObjects)
        if (c->id() == id) return c;
    return CC_CallPtr();
}

CC_CallInfoPtr Engine::callInfo(int id) {
    auto it = calls.find(id);
    if (it == calls.end()) {
        // An ended call still gets an answer, a blank ONHOOK state with its id, so a host that
        // kept the call object reads a sensible state instead of null.
        CallState gone;
        gone.id = id;
        gone.state = CC_CallStateEnum::ONHOOK;
        return std::make_shared<CallInfoImpl>(gone);
    }
    return std::make_shared<CallInfoImpl>(it->second);
}

// Goes by callObjects, so the calls come in the order they were made.
std::vector<CC_CallPtr> Engine::activeCalls() {
    std::vector<CC_CallPtr> out;
    for (auto& c : callObjects)
        if (calls.count(c->id())) out.push_back(c);
    return out;
}

// The mutex must be held. Makes the state and the object together; the event is the caller's task,
// because a dialled and an incoming call announce themselves differently.
std::shared_ptr<CallImpl> Engine::newCall() {
    int id = nextCallId++;
    // Ids stay within 20 bits, which is what getCallHandle prints in five hex digits: after
    // 1048575 the next one is 1.
    if (nextCallId > 0xFFFFF) nextCallId = 1;
    CallState s;
    s.id = id;
    s.volume = defaultVolume;
    calls[id] = s;
    // shared_from_this needs the engine to be owned by a shared_ptr, as it is in ManagerImpl.
    auto obj = std::make_shared<CallImpl>(shared_from_this(), id);
    callObjects.push_back(obj);
    return obj;
}

// The one way to change the state of an existing call with its events. An unknown call or an
// unchanged state does nothing, so observers get no empty change.
void Engine::setCallState(int id, CC_CallState state) {
    auto it = calls.find(id);
    if (it == calls.end() || it->second.state == state) return;
    // Read before the state is overwritten; leaving RINGIN in any direction, answered or ended,
    // must stop the ringing.
    bool wasRinging = it->second.state == CC_CallStateEnum::RINGIN;
    it->second.state = state;
    // Set at the first connection only, so the duration runs through hold: connected at 100, held
    // at 110 and resumed at 130, the call reports 50 seconds at 150.
    if (state == CC_CallStateEnum::CONNECTED && it->second.connectedAt < 0) it->second.connectedAt = nowSeconds();
    // Queued ahead of the state event, so the ringing stops before observers hear of the new
    // state.
    if (wasRinging) postRing(false, id);
    postCallEvent(CC_CallEventEnum::evStateChanged, id);
}

void Engine::endCall(int id) {
    auto it = calls.find(id);
    if (it == calls.end()) return;
    // Done while the call is still registered, because the ring and state events look up its
    // object and information.
    setCallState(id, CC_CallStateEnum::ONHOOK);
    // The ended call's last information goes with the events; then it is gone.
    CC_CallInfoPtr last = callInfo(id);
    // Fetched before the erase; postCallEvent, called afterwards, would find no object, which is
    // why evCallEnded is queued by hand below.
    CC_CallPtr obj = callObject(id);
    calls.erase(id);
    // Drops the engine's hold on the render sinks of the call's remote windows.
    sinks.erase(id);
    for (auto c = callObjects.begin(); c != callObjects.end(); ++c)
        if ((*c)->id() == id) {
            callObjects.erase(c);
            break;
        }
    std::weak_ptr<Engine> w = shared_from_this();
    // The lambda keeps the call object and its last snapshot alive until the observers have seen
    // them.
    post([w, obj, last] {
        auto e = w.lock();
        if (!e) return;
        std::vector<CC_Observer*> obs;
        {
            std::lock_guard<std::recursive_mutex> l(e->mutex);
            obs = e->ccObservers;
        }
        for (CC_Observer* o : obs) o->onCallEvent(CC_CallEventEnum::evCallEnded, obj, last);
    });
}

// Object and information are taken now, so that each event shows the call as it was when the event
// arose, however late it is delivered.
void Engine::postCallEvent(CC_CallEvent event, int id) {
    CC_CallPtr obj = callObject(id);
    CC_CallInfoPtr info = callInfo(id);
    // Weak, so that queued items do not keep the engine alive; if it is gone, the event is
    // dropped.
    std::weak_ptr<Engine> w = shared_from_this();
    post([w, event, obj, info] {
        auto e = w.lock();
        if (!e) return;
        std::vector<CC_Observer*> obs;
        {
            std::lock_guard<std::recursive_mutex> l(e->mutex);
            // The list is copied at delivery, so an observer removed before then is left out. The
            // callbacks run after the lock is released and may call back into the library.
            obs = e->ccObservers;
        }
        for (CC_Observer* o : obs) o->onCallEvent(event, obj, info);
    });
}

// Like postCallEvent, with the line's information taken at the time of posting.
void Engine::postLineEvent(CC_LineEvent event) {
    CC_LinePtr l = line;
    CC_LineInfoPtr info = lineInfo();
    std::weak_ptr<Engine> w = shared_from_this();
    post([w, event, l, info] {
        auto e = w.lock();
        if (!e) return;
        std::vector<CC_Observer*> obs;
        {
            std::lock_guard<std::recursive_mutex> g(e->mutex);
            obs = e->ccObservers;
        }
        for (CC_Observer* o : obs) o->onLineEvent(event, l, info);
    });
}

// Like postLineEvent for the device. Since deviceInfo lists the line only while registered,
// callers must mind whether they change that flag before or after this call.
void Engine::postDeviceEvent(CC_DeviceEvent event) {
    CC_DevicePtr d = device;
    CC_DeviceInfoPtr info = deviceInfo();
    std::weak_ptr<Engine> w = shared_from_this();
    post([w, event, d, info] {
        auto e = w.lock();
        if (!e) return;
        std::vector<CC_Observer*> obs;
        {
            std::lock_guard<std::recursive_mutex> g(e->mutex);
            obs = e->ccObservers;
        }
        for (CC_Observer* o : obs) o->onDeviceEvent(event, d, info);
    });
}

// The field changes at once and the observers follow later, so getConnectionStatus can be ahead of
// them.
void Engine::postStatus(ConnectionStatus s) {
    status = s;
    std::weak_ptr<Engine> w = shared_from_this();
    post([w, s] {
        auto e = w.lock();
        if (!e) return;
        std::vector<ConnectionStatusObserver*> obs;
        {
            std::lock_guard<std::recursive_mutex> g(e->mutex);
            obs = e->statusObservers;
        }
        for (ConnectionStatusObserver* o : obs) o->onConnectionStatusChange(s);
    });
}

// The media observer is read at delivery; with none set, the ring event is dropped.
void Engine::postRing(bool start, int id) {
    CC_CallPtr obj = callObject(id);
    std::weak_ptr<Engine> w = shared_from_this();
    post([w, start, obj] {
        auto e = w.lock();
        if (!e) return;
        Media_Observer* m;
        {
            std::lock_guard<std::recursive_mutex> g(e->mutex);
            m = e->mediaObserver;
        }
        if (!m) return;
        if (start)
            m->onRingStart(obj);
        else
            m->onRingStop(obj);
    });
}

CC_LineInfoPtr Engine::lineInfo() {
    std::lock_guard<std::recursive_mutex> l(mutex);
    return std::make_shared<LineInfoImpl>(lineRegistered, lineLabel, lineName, lineNumber, messageWaiting);
}

CC_DeviceInfoPtr Engine::deviceInfo() {
    std::lock_guard<std::recursive_mutex> l(mutex);
    std::vector<CC_LinePtr> lines;
    // Without a registration the device has no lines.
    if (registered) lines.push_back(line);
    return std::make_shared<DeviceInfoImpl>(deviceName, serviceState, activeCalls(), lines);
}

// Runs in three stages: check and copy the settings under the mutex, fetch without it, then take
// it again to evaluate the document and register. It blocks the caller for the whole time;
// progress goes to the status observers.
ConnectionFailureCode Engine::connect(const std::string& name) {
    typedef ConnectionFailureCodeEnum F;
    HttpHelperPtr http;
    StorageHelperPtr storage;
    std::vector<std::string> servers;
    std::string scheme;
    int port;
    CertificateVerifier* judge = nullptr;
    {
        std::lock_guard<std::recursive_mutex> l(mutex);
        note("connect(" + name + ")");
        // A forced result skips the whole attempt: no fetch, no status change.
        if (nextConnectResult >= 0) {
            int r = nextConnectResult;
            nextConnectResult = -1;
            return static_cast<ConnectionFailureCode>(r);
        }
        if (name.empty()) return F::eInvalidArgument;
        // Another device replaces the registration; the same one registers afresh.
        if (registered && name != deviceName) unregister();
        if (!storageHelper) return F::eRequireStorageHelper;
        if (!httpHelper) return F::eNoHttpHelper;
        if (tftpServers.empty()) return F::eNoTftpServer;
        // Copied so that the fetch below needs no lock: HTTP helper and certificate verifier are
        // host code that can take long, and holding the mutex would stall every other call.
        http = httpHelper;
        storage = storageHelper;
        servers = tftpServers;
        scheme = configScheme;
        port = configPort;
        judge = verifier;
        status = ConnectionStatusEnum::eRegistering;
    }
    postStatus(ConnectionStatusEnum::eRegistering);

    // The first server that answers with the document wins; the failure of the
    // last one tried is the one reported.
    ConnectionFailureCode failure = F::eConfigFetchFailed;
    std::string config;
    bool fetched = false;
    std::string configHost;
    int configHostPort = port;
    for (const std::string& server : servers) {
        // Empty entries are skipped; if nothing else is listed, the initial eConfigFetchFailed
        // stands.
        if (server.empty()) continue;
        std::string host = server;
        bool hasPort = false;
        std::size_t colon = server.rfind(':');
        // Exactly one colon with text after it means a port: "cfg:9000" keeps 9000, while "cfg"
        // gets the configured one. Several colons mean an IPv6 address, which the next line puts
        // in brackets because a URL needs them.
        if (colon != std::string::npos && server.find(':') == colon && colon + 1 < server.size()) hasPort = true;
        if (!hasPort && server.find(':') != std::string::npos && server.front() != '[') host = "[" + server + "]";
        std::string url = scheme + "://" + host + (hasPort ? "" : ":" + std::to_string(port)) + "/" + name +
                          ".cnf.xml";
        const std::string hostOnly = hasPort ? server.substr(0, colon) : host;
        const int hostPort = hasPort ? std::atoi(server.c_str() + colon + 1) : port;
        // Over HTTPS the server's certificate is judged by the host before the
        // configuration is asked for.
        if (scheme == "https" && judge) {
            std::string why;
            // Judged anew for each server; a refused one is passed over and the next is tried.
            if (!checkPeer(hostOnly, hostPort, *judge, PeerCheckKind::StoreContext, name, why)) {
                ZVF_LOG(logger, ZVF_LOG_WARN, "mrw: the configuration server " << server << " is not trusted: " << why);
                failure = F::eConfigFetchFailed;
                continue;
            }
            ZVF_LOG(logger, ZVF_LOG_INFO, "mrw: the configuration server " << server << " is trusted");
        }
        std::string body;
        long httpStatus = 0;
        HttpResponse r = http->doGet(url, 20, HttpHeaderList(), true, body, httpStatus, "deviceConfig");
        ZVF_LOG(logger, ZVF_LOG_INFO, "mrw: GET " << url << " -> " << HttpResponseEnum::toString(r) << " status "
                                               << httpStatus);
        // Both have to hold: the request went through and the server answered 200. Host and port
        // are kept for the later check of the secure path.
        if (r == HttpResponseEnum::eOk && httpStatus == 200) {
            config = body;
            fetched = true;
            configHost = hostOnly;
            configHostPort = hostPort;
            break;
        }
        // Each failure overwrites the one before: if the first server answers 404 and the second
        // times out, connect reports eConfigFetchTimedOut.
        if (r == HttpResponseEnum::eOk)
            failure = httpStatus == 404 ? F::eConfigNotFound : F::eConfigFetchFailed;
        else if (r == HttpResponseEnum::eTimedOut)
            failure = F::eConfigFetchTimedOut;
        else if (r == HttpResponseEnum::eAborted)
            failure = F::eConfigFetchCancelled;
        else
            failure = F::eConfigFetchFailed;
    }

    // A secure device talks to the call server only over a path whose
    // certificate the host judged (the server that gave the configuration).
    if (fetched && secure && judge && config.find("<device") != std::string::npos) {
        // Modes 2 and 3 are the ones treated as secure, here and in the check further down.
        const std::string mode = element(config, "deviceSecurityMode");
        if (mode == "2" || mode == "3") {
            std::string why;
            if (!checkPeer(configHost, configHostPort, *judge, PeerCheckKind::Certificate, name, why)) {
                ZVF_LOG(logger, ZVF_LOG_WARN, "mrw: the secure path to " << configHost << " is not trusted: " << why);
                std::lock_guard<std::recursive_mutex> l(mutex);
                postStatus(ConnectionStatusEnum::eFailed);
                return F::eConfigFetchFailed;
            }
        }
    }

    // Held to the end, so that the new registration and its events appear as one step to other
    // threads.
    std::lock_guard<std::recursive_mutex> l(mutex);
    if (!fetched || config.find("<device") == std::string::npos) {
        // Fetched but without a device element: the document is at fault, not the transfer.
        if (fetched) failure = F::eConfigInvalid;
        postStatus(ConnectionStatusEnum::eFailed);
        return failure;
    }
    // A failed write is only logged; registration goes on with the document in memory.
    if (!storage->writeDeviceConfig(name + ".cnf.xml", SafeBuffer(config)))
        ZVF_LOG(logger, ZVF_LOG_ERROR, "mrw: could not store the device configuration of " << name);

    const std::string securityMode = element(config, "deviceSecurityMode");
    // Whether a manager is secure is fixed when it is created, so the host must create a secure
    // one for such a device instead of connecting again.
    if (!secure && (securityMode == "2" || securityMode == "3")) {
        postStatus(ConnectionStatusEnum::eFailed);
        return F::eSecureModeRestartRequired;
    }
    if (element(config, "capfRequired") == "true") {
        LocalCryptographicData lsc = storage->readLocalCryptographicData(name);
        // Both halves of the stored pair are needed; one alone counts as not enrolled.
        if (lsc.first.empty() || lsc.second.empty()) {
            postStatus(ConnectionStatusEnum::eFailed);
            return F::eCapfEnrolmentRequired;
        }
    }

    // Reached only when all checks have passed, so a failed attempt does not leave half of a new
    // configuration behind.
    lastConfig = config;
    deviceName = name;
    lineName = element(config, "name");
    lineLabel = element(config, "label");
    lineNumber = element(config, "number");
    voicemailPilot = element(config, "voiceMailPilot");
    if (lineLabel.empty()) lineLabel = name;
    // Set before the events, whose device snapshot would otherwise lack the line.
    registered = true;
    serviceState = 1;
    lineRegistered = true;
    postDeviceEvent(CC_DeviceEventEnum::evServiceStateChanged);
    postLineEvent(CC_LineEventEnum::evRegistrationStateChanged);
    // Last, so that the device and line events are already queued when eReady is announced.
    postStatus(ConnectionStatusEnum::eReady);
    return F::eNoError;
}

void Engine::disconnect() {
    std::lock_guard<std::recursive_mutex> l(mutex);
    note("disconnect()");
    unregister();
}

// Does nothing when not registered, so disconnecting twice causes no events. connect also uses it
// when another device takes over; the mutex being recursive, it can lock again there.
void Engine::unregister() {
    std::lock_guard<std::recursive_mutex> l(mutex);
    if (!registered) return;
    // The ids are copied because endCall erases from calls, which would invalidate the loop's
    // iterator.
    std::vector<int> ids;
    for (auto& c : calls) ids.push_back(c.first);
    for (int id : ids) endCall(id);
    lineRegistered = false;
    serviceState = 0;
    // Posted while registered is still true, so the device snapshot still contains the line, now
    // shown as unregistered.
    postLineEvent(CC_LineEventEnum::evRegistrationStateChanged);
    postDeviceEvent(CC_DeviceEventEnum::evServiceStateChanged);
    registered = false;
    emUser.clear();
    postStatus(ConnectionStatusEnum::eNone);
}

// ---------------------------------------------------------------- calls

namespace {
typedef std::lock_guard<std::recursive_mutex> Lock;

// Letters count only in upper case, A to D.
bool validDigit(int d) {
    return (d >= '0' && d <= '9') || d == '*' || d == '#' || d == '+' || (d >= 'A' && d <= 'D');
}
// Out-of-range numbers become eDefault, not an error: 7 gives 4, and the call then reports no
// video.
CC_VideoDirection toVideo(int v) {
    return (v >= 0 && v <= 4) ? static_cast<CC_VideoDirection>(v) : CC_VideoDirectionEnum::eDefault;
}
}  // namespace

// Id 26 gives "0x0001a". The mask keeps it at five digits, so the text always fits the buffer.
std::string CallImpl::getCallHandle() const {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%05x", static_cast<unsigned>(id_) & 0xFFFFFu);
    return buf;
}

CC_CallInfoPtr CallImpl::getCallInfo() {
    auto e = engine_.lock();
    if (!e) return CC_CallInfoPtr();
    // callInfo does not lock by itself. For an ended call it answers with an ONHOOK state.
    Lock l(e->mutex);
    return e->callInfo(id_);
}

// Every operation: journal, forced result, state check, change, events.
#define MRW_CALL_OP(opText)                                         \
    auto e = engine_.lock();                                        \
    if (!e) return false;                                           \
    Lock lock(e->mutex);                                            \
    e->note(opText);                                                \
    {                                                               \
        bool forced;                                                \
        if (e->takeForcedResult(opName, forced)) return forced;     \
    }                                                               \
    auto it = e->calls.find(id_);                                   \
    if (it == e->calls.end()) return false;                         \
    CallState& s = it->second;                                      \
    (void)s

bool CallImpl::originateCall(int videoDirection, const std::string& number) {
    // The macro reads this name, so it has to be declared before it. Setup code must use the same
    // text to force a result. The macro can return from the method, and leaves e, the lock and s
    // in scope for the rest of it.
    const char* opName = "originateCall";
    MRW_CALL_OP("originateCall(" + std::to_string(videoDirection) + "," + number + ")");
    // Allowed only on a call not yet dialled, so a second originateCall fails.
    if (s.state != CC_CallStateEnum::OFFHOOK || number.empty()) return false;
    s.direction = CC_CallDirectionEnum::eOutgoing;
    s.remoteNumber = number;
    s.remoteName = number;
    s.video = toVideo(videoDirection);
    // Remembered in the engine, not in the call, so that redial works on a new call.
    e->lastDialed = number;
    // Queued before the state change: its snapshot shows the number and direction but still
    // OFFHOOK; RINGOUT follows with the next event.
    e->postCallEvent(CC_CallEventEnum::evCallStarted, id_);
    e->setCallState(id_, CC_CallStateEnum::RINGOUT);
    return true;
}

bool CallImpl::answerCall(int videoDirection) {
    const char* opName = "answerCall";
    MRW_CALL_OP("answerCall(" + std::to_string(videoDirection) + ")");
    if (s.state != CC_CallStateEnum::RINGIN) return false;
    // Set before the state change, so the CONNECTED snapshot carries the right direction.
    s.video = toVideo(videoDirection);
    e->setCallState(id_, CC_CallStateEnum::CONNECTED);
    return true;
}

bool CallImpl::hold(int reason) {
    const char* opName = "hold";
    MRW_CALL_OP("hold(" + std::to_string(reason) + ")");
    // Only a connected call can be held; one held by the far end (REMHOLD) cannot. The reason goes
    // to the journal alone.
    if (s.state != CC_CallStateEnum::CONNECTED) return false;
    e->setCallState(id_, CC_CallStateEnum::HOLD);
    return true;
}

bool CallImpl::resume(int videoDirection) {
    const char* opName = "resume";
    MRW_CALL_OP("resume(" + std::to_string(videoDirection) + ")");
    // The direction given is only journaled; the call keeps the video direction it had before the
    // hold.
    if (s.state != CC_CallStateEnum::HOLD) return false;
    e->setCallState(id_, CC_CallStateEnum::CONNECTED);
    return true;
}

bool CallImpl::endCall() {
    const char* opName = "endCall";
    MRW_CALL_OP("endCall()");
    // Works in any state as long as the call exists. It erases the state that s refers to, so s
    // must not be used after this line.
    e->endCall(id_);
    return true;
}

bool CallImpl::sendDigit(int digit) {
    const char* opName = "sendDigit";
    MRW_CALL_OP(std::string("sendDigit(") + digit_getname(digit) + ")");
    // Digits need a connected call; a valid one causes just the event, since there is no far end
    // to receive it.
    if (s.state != CC_CallStateEnum::CONNECTED || !validDigit(digit)) return false;
    e->postCallEvent(CC_CallEventEnum::evDigitSent, id_);
    return true;
}

bool CallImpl::redial(int videoDirection) {
    const char* opName = "redial";
    MRW_CALL_OP("redial(" + std::to_string(videoDirection) + ")");
    // lastDialed is set by originateCall alone, so redialling after a voicemail call reaches the
    // number dialled before it.
    if (s.state != CC_CallStateEnum::OFFHOOK || e->lastDialed.empty()) return false;
    s.direction = CC_CallDirectionEnum::eOutgoing;
    s.remoteNumber = s.remoteName = e->lastDialed;
    s.video = toVideo(videoDirection);
    e->postCallEvent(CC_CallEventEnum::evCallStarted, id_);
    e->setCallState(id_, CC_CallStateEnum::RINGOUT);
    return true;
}

bool CallImpl::immediateDivert() {
    const char* opName = "immediateDivert";
    MRW_CALL_OP("immediateDivert()");
    // Diverting has the same effect as declining: the ringing call ends. They differ in their
    // journal entry and in the name for a forced result.
    if (s.state != CC_CallStateEnum::RINGIN) return false;
    e->endCall(id_);
    return true;
}

bool CallImpl::decline() {
    const char* opName = "decline";
    MRW_CALL_OP("decline()");
    // Only for a ringing call; an answered one is ended with endCall.
    if (s.state != CC_CallStateEnum::RINGIN) return false;
    e->endCall(id_);
    return true;
}

bool CallImpl::updateVideo(int videoDirection, int sdpDirection) {
    const char* opName = "updateVideo";
    MRW_CALL_OP("updateVideo(" + std::to_string(videoDirection) + ")");
    // eDefault (4) is refused here, though answering and dialling accept it.
    if (s.state != CC_CallStateEnum::CONNECTED || videoDirection < 0 || videoDirection > 3) return false;
    // -1 leaves the SDP direction out of the check; any other value must agree: 3 with -1 or 3
    // passes, 3 with 1 fails.
    if (sdpDirection != -1 && sdpDirection != videoDirection) return false;
    s.video = toVideo(videoDirection);
    e->postCallEvent(CC_CallEventEnum::evVideoAvailable, id_);
    return true;
}

bool CallImpl::muteAudio() {
    const char* opName = "muteAudio";
    MRW_CALL_OP("muteAudio()");
    // Muting twice returns false and causes no second event; unmuteAudio mirrors this.
    if (s.state != CC_CallStateEnum::CONNECTED || s.audioMuted) return false;
    s.audioMuted = true;
    e->postCallEvent(CC_CallEventEnum::evMediaChanged, id_);
    return true;
}

bool CallImpl::unmuteAudio() {
    const char* opName = "unmuteAudio";
    MRW_CALL_OP("unmuteAudio()");
    if (s.state != CC_CallStateEnum::CONNECTED || !s.audioMuted) return false;
    s.audioMuted = false;
    e->postCallEvent(CC_CallEventEnum::evMediaChanged, id_);
    return true;
}

bool CallImpl::muteVideo() {
    const char* opName = "muteVideo";
    MRW_CALL_OP("muteVideo()");
    // There must be video to mute, so an inactive direction is refused.
    if (s.state != CC_CallStateEnum::CONNECTED || s.videoMuted || s.video == CC_VideoDirectionEnum::eInactive) return false;
    s.videoMuted = true;
    e->postCallEvent(CC_CallEventEnum::evMediaChanged, id_);
    return true;
}

bool CallImpl::unmuteVideo() {
    const char* opName = "unmuteVideo";
    MRW_CALL_OP("unmuteVideo()");
    // Needs no look at the direction: the flag says that the video was muted before.
    if (s.state != CC_CallStateEnum::CONNECTED || !s.videoMuted) return false;
    s.videoMuted = false;
    e->postCallEvent(CC_CallEventEnum::evMediaChanged, id_);
    return true;
}

bool CallImpl::dialVoicemail() {
    const char* opName = "dialVoicemail";
    MRW_CALL_OP("dialVoicemail()");
    // The pilot number comes from the device configuration; without one the operation fails.
    if (s.state != CC_CallStateEnum::OFFHOOK || e->voicemailPilot.empty()) return false;
    s.direction = CC_CallDirectionEnum::eOutgoing;
    s.remoteNumber = s.remoteName = e->voicemailPilot;
    // A voicemail call is set up without video.
    s.video = CC_VideoDirectionEnum::eInactive;
    e->postCallEvent(CC_CallEventEnum::evCallStarted, id_);
    e->setCallState(id_, CC_CallStateEnum::RINGOUT);
    return true;
}

bool CallImpl::setVolume(int volume) {
    const char* opName = "setVolume";
    MRW_CALL_OP("setVolume(" + std::to_string(volume) + ")");
    // Checks the range but not the state, so the volume can be set while the call still rings.
    if (volume < 0 || volume > 100) return false;
    s.volume = volume;
    e->postCallEvent(CC_CallEventEnum::evVolumeChanged, id_);
    return true;
}

bool CallImpl::setRemoteWindow(void* windowHandle, int) {
    const char* opName = "setRemoteWindow";
    MRW_CALL_OP("setRemoteWindow()");
    if (windowHandle == nullptr) return false;
    // The window is remembered even when no sink can be made for it, and the method still returns
    // true. Calling it again later makes the sink if a factory has been set by then.
    s.remoteWindows.insert(windowHandle);
    // Takes the video control's lock while the engine's is held, which is the permitted order.
    RenderSinkFactory* factory = e->video ? e->video->getRenderSinkFactory() : nullptr;
    auto& callSinks = e->sinks[id_];
    // A window that has a sink keeps it, so repeated calls are harmless.
    if (factory != nullptr && !callSinks.count(windowHandle) && factory->isAvailable(windowHandle)) {
        RenderSink* sink = factory->createRenderSink(windowHandle, 0);
        if (sink != nullptr) callSinks[windowHandle].reset(sink);
    }
    return true;
}

bool CallImpl::removeRemoteWindow(void* windowHandle) {
    const char* opName = "removeRemoteWindow";
    MRW_CALL_OP("removeRemoteWindow()");
    // Drops the engine's reference to the sink; a picture already queued holds its own.
    e->sinks[id_].erase(windowHandle);
    return s.remoteWindows.erase(windowHandle) > 0;
}

#undef MRW_CALL_OP

}  // namespace engine

// ---------------------------------------------------------------- public entry points

CallControlManagerPtr CallControlManager::create(bool secure, std::shared_ptr<MediaProvider>) {
    // The manager must already be in a shared_ptr here, because the control server takes a weak
    // one from it. Without the variable no socket is opened. The media provider is not used.
    auto m = std::make_shared<engine::ManagerImpl>(secure);
    const char* path = std::getenv("MORROW_CONTROL_SOCKET");
    if (path && *path) m->server_.reset(new engine::ControlServer(m, path));
    return m;
}

VersionDetails CallControlManager::getVersionDetails() {
    VersionDetails v;
    v.major = 12;
    v.minor = 5;
    v.revision = 1;
    v.build = 27;
    return v;
}

namespace control {
namespace {
// Null for a null manager or one of another class; the functions below then do nothing or return
// an empty, zero or false value.
std::shared_ptr<engine::Engine> engineOf(const CallControlManagerPtr& m) {
    auto impl = std::dynamic_pointer_cast<engine::ManagerImpl>(m);
    return impl ? impl->engine() : std::shared_ptr<engine::Engine>();
}
typedef std::lock_guard<std::recursive_mutex> Lock;

// Compares texts, so only the plain decimal form matches: "7" finds call 7, "007" does not. The
// mutex must be held, as e.calls is read.
int findCall(engine::Engine& e, const std::string& callId) {
    for (auto& c : e.calls)
        if (std::to_string(c.first) == callId) return c.first;
    return -1;
}
}  // namespace

std::vector<std::string> journal(const CallControlManagerPtr& m) {
    auto e = engineOf(m);
    if (!e) return {};
    Lock l(e->mutex);
    // A copy, so the caller can read it while the library goes on writing.
    return e->journalEntries;
}

void clearJournal(const CallControlManagerPtr& m) {
    if (auto e = engineOf(m)) {
        Lock l(e->mutex);
        e->journalEntries.clear();
    }
}

void setNextConnectResult(const CallControlManagerPtr& m, int code) {
    if (auto e = engineOf(m)) {
        Lock l(e->mutex);
        // Used once by the next connect; a negative code withdraws one that is still waiting.
        e->nextConnectResult = code;
    }
}

void setNextExtensionMobilityResult(const CallControlManagerPtr& m, int code) {
    if (auto e = engineOf(m)) {
        Lock l(e->mutex);
        e->nextEmResult = code;
    }
}

void setNextCallOperationResult(const CallControlManagerPtr& m, const std::string& op, bool result) {
    if (auto e = engineOf(m)) {
        Lock l(e->mutex);
        // The name must be that of the operation, such as "hold". The result waits for the next
        // such operation on any call; setting it again before then replaces it.
        e->nextCallResults[op] = result;
    }
}

void setConfigServer(const CallControlManagerPtr& m, const std::string& scheme, int port) {
    if (auto e = engineOf(m)) {
        Lock l(e->mutex);
        // Overrides what the constructor took from the environment, and counts from the next
        // connect on.
        e->configScheme = scheme;
        e->configPort = port;
    }
}

std::string lastDeviceConfig(const CallControlManagerPtr& m) {
    auto e = engineOf(m);
    if (!e) return std::string();
    Lock l(e->mutex);
    return e->lastConfig;
}

void setControlsAvailable(const CallControlManagerPtr& m, bool video, bool audio, bool ringer) {
    if (auto e = engineOf(m)) {
        Lock l(e->mutex);
        // Affects later requests for the controls; a pointer the host already has keeps working.
        e->videoAvailable = video;
        e->audioAvailable = audio;
        e->ringerAvailable = ringer;
    }
}

void setVideoCaptureDevices(const CallControlManagerPtr& m, const std::vector<std::string>& names) {
    if (auto e = engineOf(m)) {
        Lock l(e->mutex);
        // The cast holds because ManagerImpl's constructor always installs this class.
        static_cast<engine::VideoControlImpl*>(e->video.get())->setDevices(names);
    }
}

void setAudioDevices(const CallControlManagerPtr& m, const std::vector<std::string>& capture,
                     const std::vector<std::string>& playout) {
    if (auto e = engineOf(m)) {
        Lock l(e->mutex);
        static_cast<engine::AudioControlImpl*>(e->audio.get())->setDevices(capture, playout);
    }
}

void setCameraResolution(const CallControlManagerPtr& m, int width, int height) {
    std::shared_ptr<engine::VideoControlImpl> video;
    if (auto e = engineOf(m)) {
        Lock l(e->mutex);
        // The shared copy keeps the control alive after the lock is released, so the reports are
        // queued without the engine's mutex.
        video = std::static_pointer_cast<engine::VideoControlImpl>(e->video);
    }
    if (video) video->setCameraResolution(width, height);
}

void setBenchmarkScore(const CallControlManagerPtr& m, int score) {
    if (auto e = engineOf(m)) {
        Lock l(e->mutex);
        static_cast<engine::VideoControlImpl*>(e->video.get())->setBenchmark(score);
    }
}

CC_CallPtr incomingCall(const CallControlManagerPtr& m, const std::string& number, const std::string& name,
                        bool video) {
    auto e = engineOf(m);
    if (!e) return CC_CallPtr();
    Lock l(e->mutex);
    if (!e->registered) return CC_CallPtr();
    auto call = e->newCall();
    // The reference stays good while the lock is held, since no call is erased in between.
    engine::CallState& s = e->calls[call->id()];
    s.direction = CC_CallDirectionEnum::eIncoming;
    s.remoteName = name;
    s.remoteNumber = number;
    s.video = video ? CC_VideoDirectionEnum::eSendRecv : CC_VideoDirectionEnum::eInactive;
    // Set directly, not through setCallState, so that evCallStarted comes first and already shows
    // a ringing call with its remote party.
    s.state = CC_CallStateEnum::RINGIN;
    e->postCallEvent(CC_CallEventEnum::evCallStarted, call->id());
    e->postCallEvent(CC_CallEventEnum::evStateChanged, call->id());
    // The ring start comes after both call events, so the host knows the call before it rings.
    e->postRing(true, call->id());
    return call;
}

bool remoteAnswer(const CallControlManagerPtr& m, const std::string& callId, bool video) {
    auto e = engineOf(m);
    if (!e) return false;
    Lock l(e->mutex);
    int id = findCall(*e, callId);
    // The far end can answer only a call that is ringing out.
    if (id < 0 || e->calls[id].state != CC_CallStateEnum::RINGOUT) return false;
    // Without video the offer is dropped to inactive; with it, the direction chosen when dialling
    // remains.
    if (!video) e->calls[id].video = CC_VideoDirectionEnum::eInactive;
    e->setCallState(id, CC_CallStateEnum::CONNECTED);
    return true;
}

bool remoteHangUp(const CallControlManagerPtr& m, const std::string& callId) {
    auto e = engineOf(m);
    if (!e) return false;
    Lock l(e->mutex);
    int id = findCall(*e, callId);
    if (id < 0) return false;
    // Same path as a local endCall, so observers cannot tell the two apart; it also ends a call
    // still ringing in.
    e->endCall(id);
    return true;
}

bool remoteHold(const CallControlManagerPtr& m, const std::string& callId, bool held) {
    auto e = engineOf(m);
    if (!e) return false;
    Lock l(e->mutex);
    int id = findCall(*e, callId);
    if (id < 0) return false;
    CC_CallState st = e->calls[id].state;
    // Remote hold starts from CONNECTED and ends from REMHOLD; every other combination returns
    // false, so a call held locally cannot be held from the far end too.
    if (held && st == CC_CallStateEnum::CONNECTED) {
        e->setCallState(id, CC_CallStateEnum::REMHOLD);
        return true;
    }
    if (!held && st == CC_CallStateEnum::REMHOLD) {
        e->setCallState(id, CC_CallStateEnum::CONNECTED);
        return true;
    }
    return false;
}

void setLineRegistered(const CallControlManagerPtr& m, bool registered) {
    if (auto e = engineOf(m)) {
        Lock l(e->mutex);
        // Changes the line only: the device stays registered and its calls go on.
        e->lineRegistered = registered;
        e->postLineEvent(CC_LineEventEnum::evRegistrationStateChanged);
    }
}

void setMessageWaiting(const CallControlManagerPtr& m, bool waiting) {
    if (auto e = engineOf(m)) {
        Lock l(e->mutex);
        // The event is sent on every call of this function, even if the flag already had this
        // value.
        e->messageWaiting = waiting;
        e->postLineEvent(CC_LineEventEnum::evMessageWaitingChanged);
    }
}

void setServiceState(const CallControlManagerPtr& m, int state) {
    if (auto e = engineOf(m)) {
        Lock l(e->mutex);
        // Stored as given; it changes neither the registration nor the line.
        e->serviceState = state;
        e->postDeviceEvent(CC_DeviceEventEnum::evServiceStateChanged);
    }
}

void fireDeviceEvent(const CallControlManagerPtr& m, int event) {
    if (auto e = engineOf(m)) {
        Lock l(e->mutex);
        // Sends the event with the present device information and changes nothing, so any event
        // number can be tried on an observer.
        e->postDeviceEvent(static_cast<CC_DeviceEvent>(event));
    }
}

bool fireCallEvent(const CallControlManagerPtr& m, const std::string& callId, int event) {
    auto e = engineOf(m);
    if (!e) return false;
    Lock l(e->mutex);
    int id = findCall(*e, callId);
    if (id < 0) return false;
    // As with fireDeviceEvent, the call itself stays unchanged; the call must exist.
    e->postCallEvent(static_cast<CC_CallEvent>(event), id);
    return true;
}

void setCallControlMode(const CallControlManagerPtr& m, int mode) {
    auto e = engineOf(m);
    if (!e) return;
    Lock l(e->mutex);
    e->mode = static_cast<CallControlMode>(mode);
    std::weak_ptr<engine::Engine> w = e;
    // Copied for the lambda, so each change is reported with its own value even if the mode
    // changes again before delivery.
    CallControlMode md = e->mode;
    e->post([w, md] {
        auto en = w.lock();
        if (!en) return;
        std::vector<Mrw_Observer*> obs;
        {
            Lock g(en->mutex);
            obs = en->mrwObservers;
        }
        for (Mrw_Observer* o : obs) o->onCallControlModeChange(md);
    });
}

void setConnectionStatus(const CallControlManagerPtr& m, int status) {
    if (auto e = engineOf(m)) {
        Lock l(e->mutex);
        // Sets and reports the status without connecting or unregistering, so it can differ from
        // the registration.
        e->postStatus(static_cast<ConnectionStatus>(status));
    }
}

int deliverVideoFrame(const CallControlManagerPtr& m, const std::string& callId, int pixelFormat, int width,
                      int height) {
    auto e = engineOf(m);
    // The limit keeps the buffer size within an int: 8192 x 8192 x 4 is 268435456 bytes.
    if (!e || width <= 0 || height <= 0 || width > 8192 || height > 8192) return 0;
    // The shared pointers keep the sinks alive until the picture is drawn, even if the call ends
    // first.
    std::vector<std::shared_ptr<RenderSink>> targets;
    {
        Lock l(e->mutex);
        int id = findCall(*e, callId);
        if (id < 0) return 0;
        for (auto& s : e->sinks[id]) targets.push_back(s.second);
    }
    // Without a sink no picture is generated, which spares the work for a call with no window.
    if (targets.empty()) return 0;
    auto description = std::make_shared<VideoFrameDescription>(pixelFormat, width, height);
    // One counter for all calls and managers; it moves the block in the pattern from one picture
    // to the next.
    static std::atomic<int> frameNumber{0};
    auto buffer = std::make_shared<VideoFrameBuffer>(testPattern(pixelFormat, width, height, frameNumber++));
    // Rendering happens later on the event thread, in order with the events; description and
    // buffer are shared by all sinks, not copied.
    e->post([targets, description, buffer] {
        for (auto& sink : targets) sink->render(description, buffer);
    });
    // The number of sinks the picture was queued for, not of those that have drawn it.
    return static_cast<int>(targets.size());
}

int deliverPreviewFrame(const CallControlManagerPtr& m, int pixelFormat, int width, int height) {
    auto e = engineOf(m);
    if (!e || width <= 0 || height <= 0 || width > 8192 || height > 8192) return 0;
    std::shared_ptr<engine::VideoControlImpl> video;
    {
        Lock l(e->mutex);
        video = std::static_pointer_cast<engine::VideoControlImpl>(e->video);
    }
    // Counted when queueing; fewer windows may get the picture if some are removed before it is
    // drawn.
    const std::size_t targets = video ? video->previewSinks().size() : 0;
    if (targets == 0) return 0;
    auto description = std::make_shared<VideoFrameDescription>(pixelFormat, width, height);
    // Separate from the counter in deliverVideoFrame, so camera and remote picture move
    // independently.
    static std::atomic<int> frameNumber{0};
    auto buffer = std::make_shared<VideoFrameBuffer>(testPattern(pixelFormat, width, height, frameNumber++));
    // Only the windows that are still previews when the picture is drawn get it.
    e->post([video, description, buffer] { video->renderPreviews(description, buffer); });
    return static_cast<int>(targets);
}

// Makes asynchronous events testable: on true, everything queued before the call has been
// delivered, unless there was no engine or it had stopped. Do not call it from a callback, since
// the marker would wait behind the item that is running.
bool waitForEvents(const CallControlManagerPtr& m, int timeoutMs) {
    auto e = engineOf(m);
    return e ? e->drain(timeoutMs) : true;
}

}  // namespace control
}  // namespace mrw

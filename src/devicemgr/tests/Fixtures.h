// Shared test doubles: a temporary working folder holding "norvel.conf", a
// broker and sounds component that record what they are asked, an observer that
// records every event, and in-process streams.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bexon/Bexon.h"
#include "devicemgr/DeviceManager.h"
#include "devicemgr/StreamFactory.h"

namespace testutil {

// Runs the test in a fresh temporary folder holding the given "norvel.conf".
class WorkFolder {
public:
    explicit WorkFolder(const std::string& config = "") {
        char pattern[] = "/tmp/devicemgr-test-XXXXXX";
        dir_ = mkdtemp(pattern);
        char buf[4096];
        old_ = getcwd(buf, sizeof buf);
        if (chdir(dir_.c_str()) != 0) std::abort();
        std::ofstream(dir_ + "/norvel.conf") << config;
    }
    ~WorkFolder() {
        if (chdir(old_.c_str()) != 0) std::abort();
        std::remove((dir_ + "/norvel.conf").c_str());
        rmdir(dir_.c_str());
    }

private:
    std::string dir_, old_;
};

inline dqv::DeviceProfile device(const std::string& id, int type, const std::string& name = "",
                              const std::string& hwId = "", int volume = 50) {
    dqv::DeviceProfile s;
    s.id = id;
    s.name = name.empty() ? "Device " + id : name;
    s.hardwareId = hwId;
    s.type = type;
    s.applicationVolume = volume;
    return s;
}

struct RecordingBroker : DeviceBroker {
    std::mutex m;
    std::vector<std::string> calls;
    void note(const std::string& c) {
        std::lock_guard<std::mutex> g(m);
        calls.push_back(c);
    }
    void setSpeakerDevice(const std::string& id) override { note("speaker " + id); }
    void setMicrophoneDevice(const std::string& id) override { note("microphone " + id); }
    void setCameraDevice(const std::string& id) override { note("camera " + id); }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> g(m);
        auto c = calls;
        calls.clear();
        return c;
    }
};

struct FakeSounds : DeviceSounds {
    std::atomic<bool> ringing{false};
    std::atomic<int> plays{0}, stops{0};
    bool isRinging() override { return ringing; }
    void playTestSound() override { ++plays; }
    void stopTestSound() override { ++stops; }
};

// Records every event as "<event> <id> sel=<flag>" (plus the volume for volume events).
struct RecordingObserver : DeviceManager_Observer, Volume_Observer {
    std::mutex m;
    std::vector<std::string> events;
    void note(const std::string& e) {
        std::lock_guard<std::mutex> g(m);
        events.push_back(e);
    }
    static std::string text(const char* what, const DeviceDescriptor& d) {
        return std::string(what) + " " + d.getId() + " sel=" + (d.getDeviceSelected() ? "1" : "0");
    }
    void onDeviceAdded(const DeviceDescriptor& d) override { note(text("added", d)); }
    void onDeviceChanged(const DeviceDescriptor& d) override { note(text("changed", d)); }
    void onDeviceRemoved(const DeviceDescriptor& d) override { note(text("removed", d)); }
    void onDeviceSelected(const DeviceDescriptor& d) override { note(text("selected", d)); }
    void onBucketChanged(int bucket, const DeviceDescriptor& d) override { note(text("bucketChanged", d)); }
    void onBucketSelected(int bucket) override { note("bucket " + std::to_string(bucket)); }
    void onTestSoundFinished() override { note("testSoundFinished"); }
    void onDeviceVolumeChanged(const DeviceDescriptor& d, int v) override {}
    void onApplicationVolumeChange(const DeviceDescriptor& d, int v) override {
        note("volume " + d.getId() + " " + std::to_string(v));
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> g(m);
        auto e = events;
        events.clear();
        return e;
    }
};

// In-process stream: records what is sent; tests deliver blocks and state changes
// to its observer on the calling thread.
class FakeStream final : public QzcCommunication::IStream {
public:
    FakeStream(std::string name, int direction, bool upOnRegister = false)
        : name_(std::move(name)), direction_(direction), upOnRegister_(upOnRegister) {}
    void RegisterObserver(QzcCommunication::IStreamObserver* o) override {
        {
            std::lock_guard<std::mutex> g(m_);
            observer_ = o;
        }
        // A worker that comes up while its creator is still registering: the first
        // state change reaches the observer the moment it is registered.
        if (upOnRegister_ && o) o->OnStreamStateChange(this, available_);
    }
    void UnregisterObserver(QzcCommunication::IStreamObserver* o) override {
        std::lock_guard<std::mutex> g(m_);
        if (observer_ == o) observer_ = nullptr;
    }
    bool IsAvailable() override { return available_; }
    int Send(const char* data, int size) override {
        if (direction_ != QzcCommunication::STREAM_SEND) return QzcCommunication::STREAM_NOT_ALLOWED;
        if (!available_) return QzcCommunication::STREAM_NOT_AVAILABLE;
        std::lock_guard<std::mutex> g(m_);
        sent_.emplace_back(data, size);
        return 0;
    }
    int Receive(char**, int*, int) override { return QzcCommunication::STREAM_NOT_ALLOWED; }

    void setAvailable(bool available) {
        available_ = available;
        if (auto* o = observer()) o->OnStreamStateChange(this, available);
    }
    void deliver(const std::string& block) {
        if (auto* o = observer()) o->OnStreamMessageReceived(this, block.data(), static_cast<int>(block.size()));
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> g(m_);
        auto s = sent_;
        sent_.clear();
        return s;
    }
    size_t sentCount() {
        std::lock_guard<std::mutex> g(m_);
        return sent_.size();
    }
    QzcCommunication::IStreamObserver* observer() {
        std::lock_guard<std::mutex> g(m_);
        return observer_;
    }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    int direction_;
    bool upOnRegister_;
    std::atomic<bool> available_{true};
    std::mutex m_;
    QzcCommunication::IStreamObserver* observer_ = nullptr;
    std::vector<std::string> sent_;
};

class FakeStreamFactory : public devicemgr::StreamFactory {
public:
    // Names whose creation fails.
    std::vector<std::string> failing;
    // Names whose stream announces itself up as soon as it is observed.
    std::vector<std::string> upOnRegister;

    int createStream(QzcCommunication::IStream** stream, const char* name, int direction, bool publish,
                     bool callbackMode) override {
        std::lock_guard<std::mutex> g(m_);
        created.push_back(std::string(name) + (publish ? " publish" : "") + (callbackMode ? " callback" : "") +
                          " dir=" + std::to_string(direction));
        for (const auto& f : failing)
            if (f == name) {
                *stream = nullptr;
                return QzcCommunication::STREAM_NO_CONNECTION;
            }
        bool up = false;
        for (const auto& u : upOnRegister) up = up || u == name;
        auto* s = new FakeStream(name, direction, up);
        streams_[name] = s;
        *stream = s;
        return 0;
    }
    void releaseStream(QzcCommunication::IStream* stream) override {
        std::lock_guard<std::mutex> g(m_);
        for (auto it = streams_.begin(); it != streams_.end(); ++it)
            if (it->second == stream) {
                released.push_back(it->first);
                for (auto& other : streams_)
                    if (other.second != stream && other.second->observer()) observedAtRelease.push_back(other.first);
                delete it->second;
                streams_.erase(it);
                return;
            }
    }
    FakeStream* get(const std::string& name) {
        std::lock_guard<std::mutex> g(m_);
        auto it = streams_.find(name);
        return it == streams_.end() ? nullptr : it->second;
    }
    std::vector<std::string> created, released;
    // Streams that still had an observer when another one was released.
    std::vector<std::string> observedAtRelease;

private:
    std::mutex m_;
    std::map<std::string, FakeStream*> streams_;
};

// Polls until the condition holds or about five seconds have passed.
inline bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 500; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// A library and a manager built over it, with the devices present at start-up.
struct Rig {
    std::shared_ptr<dqv::Bexon> lib = dqv::Bexon::create();
    RecordingBroker broker;
    RecordingObserver observer;
    FakeSounds sounds;
    FakeStreamFactory streams;
    std::unique_ptr<DeviceManager> manager;

    void start(const std::vector<dqv::DeviceProfile>& devices, bool withStreams = false) {
        for (const auto& d : devices) lib->control().addDevice(d);
        // Devices present before the manager exists: their add events are gone.
        lib->control().waitIdle();
        manager.reset(new DeviceManager(&broker, lib->getDeviceMonitor(), lib->getVolumeControl(),
                                        lib->getPcmPlayer(), withStreams ? &streams : nullptr));
        lib->control().waitIdle();
        manager->addObserver(&observer);
        manager->addVolumeObserver(&observer);
        broker.take();
    }
    // Lets the library deliver what is queued, then returns what the observer saw.
    std::vector<std::string> events() {
        lib->control().waitIdle();
        return observer.take();
    }
    ~Rig() {
        if (manager) {
            manager->removeObserver(&observer);
            manager->removeVolumeObserver(&observer);
            manager.reset();
        }
    }
};

// The request table's expected device texts, for the speaker "spk" and the
// microphone "mic" that the proxy tests start with.
inline const char* const kSpeakerText =
    "devices { name: \"Speaker\" id: \"spk\" type: eSpeaker bucketType: eHeadSets bucketSelected: false "
    "deviceSelected: true hwId: \"HW1\" }";
inline const char* const kMicText =
    "devices { name: \"Mic\" id: \"mic\" type: eMic bucketType: eHeadSets bucketSelected: false "
    "deviceSelected: true hwId: \"\" }";
inline const char* const kRingerText =
    "devices { name: \"Speaker\" id: \"spk\" type: eRinger bucketType: eHeadSets bucketSelected: false "
    "deviceSelected: true hwId: \"HW1\" }";
inline const char* const kEmptyText =
    "devices { name: \"\" id: \"\" type: eNone bucketType: eNoBucket bucketSelected: false "
    "deviceSelected: false hwId: \"\" }";

}  // namespace testutil

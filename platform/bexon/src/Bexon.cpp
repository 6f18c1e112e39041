/*
 * Keeps the device list, volume levels and peak-meter state behind one mutex in Core, and tells
 * observers of changes through a queue drained by a single event thread. Root builds one Core and
 * hands out thin monitor, volume and player objects that share it. A change is stored first and
 * delivered later, so an observer may find the state already further on than its event says. With
 * a backend, probing fills the list, and levels, meters and sound go to the devices; without one
 * they stay in memory. Playouts run on threads of their own and report their end from there.
 */
#include "bexon/Bexon.h"

#include "Backend.h"
#include "ControlSocket.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace dqv {
namespace {

// Runs queued deliveries one at a time on the library's event thread.
class EventThread {
public:
    EventThread() : thread_([this] { loop(); }) {}
    // Deliveries already queued still run: the loop leaves only when it is stopping and the queue
    // is empty, and the join waits for that.
    ~EventThread() {
        {
            std::lock_guard<std::mutex> g(m_);
            stopping_ = true;
        }
        cv_.notify_all();
        if (std::this_thread::get_id() == thread_.get_id())
            thread_.detach();
        else
            thread_.join();
    }
    void post(std::function<void()> fn) {
        {
            std::lock_guard<std::mutex> g(m_);
            queue_.push_back(std::move(fn));
        }
        cv_.notify_all();
    }
    void waitIdle() {
        // On the event thread the current delivery itself keeps busy_ true, so waiting here would
        // never end.
        if (std::this_thread::get_id() == thread_.get_id()) return;
        std::unique_lock<std::mutex> g(m_);
        // An empty queue is not enough: the last delivery has left the queue while it still runs,
        // and busy_ covers that time.
        idle_.wait(g, [this] { return queue_.empty() && !busy_; });
    }

private:
    void loop() {
        std::unique_lock<std::mutex> g(m_);
        for (;;) {
            cv_.wait(g, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) break;  // stopping with nothing left
            std::function<void()> fn = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
            // The delivery runs without the queue lock, so it may post further events itself; they
            // go to the back of the queue.
            g.unlock();
            fn();
            g.lock();
            busy_ = false;
            if (queue_.empty()) idle_.notify_all();
        }
        busy_ = false;
        idle_.notify_all();
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    // Declared last because the thread starts in the constructor and uses the mutex, the
    // conditions and the flags at once; they must exist by then.
    std::thread thread_;
};

// Observer list whose removal waits for a delivery in progress: a delivery holds
// the re-entrant delivery lock, so removeObserver returns only once no callback
// to the removed observer can still run. Adding takes only the list lock, so an
// observer may register while it holds locks that its callbacks take.
template <class Observer>
class ObserverSet {
public:
    void add(Observer* o) {
        std::lock_guard<std::mutex> g(list_m_);
        // Duplicates are not filtered: an observer added twice is called twice per delivery, and a
        // single remove drops both entries.
        list_.push_back(o);
    }
    void remove(Observer* o) {
        // Same order as in forEach, delivery lock before list lock. Taking them the other way
        // round could deadlock with a delivery in progress.
        std::lock_guard<std::recursive_mutex> d(deliver_);
        std::lock_guard<std::mutex> g(list_m_);
        list_.erase(std::remove(list_.begin(), list_.end(), o), list_.end());
    }
    template <class Fn>
    void forEach(Fn fn) {
        // Recursive so that a callback can call remove on its own thread. Deliveries of one set
        // are also serialised by it, which matters for playouts that end at the same moment on
        // different threads.
        std::lock_guard<std::recursive_mutex> d(deliver_);
        // A callback may add or remove observers: walk a snapshot, skipping
        // the ones removed meanwhile.
        std::vector<Observer*> snapshot = copy();
        for (Observer* o : snapshot) {
            // The list lock is released again before the call, so the callback is free to add
            // observers. One added during the walk is not in the snapshot and hears only of later
            // events.
            if (contains(o)) fn(o);
        }
    }

private:
    std::vector<Observer*> copy() {
        std::lock_guard<std::mutex> g(list_m_);
        return list_;
    }
    bool contains(Observer* o) {
        std::lock_guard<std::mutex> g(list_m_);
        return std::find(list_.begin(), list_.end(), o) != list_.end();
    }

    std::recursive_mutex deliver_;
    std::mutex list_m_;
    std::vector<Observer*> list_;
};

// Levels by device id, 0..100 when set through setLevel. An entry is made when a device is added
// and outlives its removal, so a device that returns finds its volume and input gain as they were,
// while the application volume starts anew from the profile.
struct DeviceLevels {
    int applicationVolume = 50;
    int volume = 50;
    int inputGain = 50;
};

// Scripted peak readings of one device and whether its meter runs. next moves up to levels.size()
// and stops there; the reader clamps it to the last entry.
struct PeakScript {
    std::vector<float> levels;
    size_t next = 0;
    bool running = false;
};

class Core;

// An empty factory means no real device, and the bytes are only counted. A factory that returns
// null means the device could not be opened, and the playout ends at once.
typedef std::function<std::unique_ptr<PcmSink>()> SinkFactory;

// One playout and its thread. The thread holds only a weak reference, so the owners decide the
// lifetime: dropping the last pointer stops the playout. It must be owned by a shared_ptr before
// start, or weak_from_this is empty and no observer hears of the end.
class Playout : public PcmPlayout, public std::enable_shared_from_this<Playout> {
public:
    Playout(std::string device, std::shared_ptr<Source> source, SinkFactory sink = SinkFactory())
        : device_(std::move(device)), source_(std::move(source)), sinkFactory_(std::move(sink)) {}
    ~Playout() override {
        stop();
        if (thread_.joinable()) {
            // The last reference can be the one run takes for its observers; the destructor then
            // runs on the playout's own thread, which cannot join itself. After that release run
            // touches no member any more.
            if (std::this_thread::get_id() == thread_.get_id())
                thread_.detach();
            else
                thread_.join();
        }
    }
    // Only asks for the end and returns at once. isPlaying stays true until the thread has noticed
    // the request and closed the sink.
    void stop() override {
        {
            std::lock_guard<std::mutex> g(m_);
            stopRequested_ = true;
        }
        cv_.notify_all();
    }
    bool isPlaying() override { return playing_.load(); }
    std::string deviceId() override { return device_; }
    long long bytesPlayed() override { return played_.load(); }

    void start(std::shared_ptr<ObserverSet<PcmPlayer_Observer>> observers, bool instant);

private:
    void run(std::weak_ptr<Playout> self, std::shared_ptr<ObserverSet<PcmPlayer_Observer>> observers, bool instant);

    std::string device_;
    std::shared_ptr<Source> source_;
    SinkFactory sinkFactory_;
    std::mutex m_;
    std::condition_variable cv_;
    // Guarded by m_, so that a stop between the check and the wait in run cannot be missed.
    bool stopRequested_ = false;
    std::atomic<bool> playing_{false};
    std::atomic<long long> played_{0};
    std::thread thread_;
};

// 16-bit mono at 16 kHz, pulled 20 ms at a time.
constexpr int kChunkBytes = 640;
// One chunk is 320 samples of 2 bytes; at 16,000 samples a second that lasts 20 ms. Chunk size and
// time must change together, or the pace no longer fits the sound.
constexpr auto kChunkTime = std::chrono::milliseconds(20);

void Playout::start(std::shared_ptr<ObserverSet<PcmPlayer_Observer>> observers, bool instant) {
    // Set before the thread exists: a playout that ends at once would otherwise have its false
    // overwritten. Call start once only, since assigning to a thread that is still joinable ends
    // the program.
    playing_ = true;
    thread_ = std::thread(&Playout::run, this, weak_from_this(), std::move(observers), instant);
}

void Playout::run(std::weak_ptr<Playout> self, std::shared_ptr<ObserverSet<PcmPlayer_Observer>> observers,
                  bool instant) {
    char buffer[kChunkBytes];
    // The device is opened on this thread: opening may take its time.
    std::unique_ptr<PcmSink> sink = sinkFactory_ ? sinkFactory_() : nullptr;
    // With no device to write to, the loop is skipped and zero bytes are counted, but the
    // observers are still told. This is how a failed opening shows, as startPlayout has already
    // returned a playout.
    const bool deviceGone = sinkFactory_ && !sink;
    // Taken after the opening, so a slow device does not leave the pace behind from the start.
    auto due = std::chrono::steady_clock::now();
    // A real device gets a little ahead, so that it never runs dry.
    int lead = sink ? 3 : 0;
    for (; !deviceGone;) {
        {
            std::unique_lock<std::mutex> g(m_);
            if (!instant && lead == 0) {
                // The due time grows from the start time rather than from now, so small delays do
                // not add up. With a sink, chunks 1 to 3 go out at once, chunk 4 at 20 ms and
                // chunk 5 at 40 ms; without one, chunk 1 waits until 20 ms.
                due += kChunkTime;
                cv_.wait_until(g, due, [this] { return stopRequested_; });
            }
            // Checked each round, also in instant mode or during the lead, where there is no wait
            // to wake from.
            if (stopRequested_) {
                if (sink) sink->discard();
                break;
            }
        }
        if (lead > 0) --lead;
        int n = source_->read(buffer, kChunkBytes);
        if (n <= 0) break;
        // A source that reports more than it was asked for must not make write read past the
        // buffer.
        n = std::min(n, kChunkBytes);
        // A chunk the device refuses is not counted in played_.
        if (sink && !sink->write(buffer, n)) break;
        played_ += n;
    }
    // The sink closes before playing_ turns false and before observers hear of the end, so the
    // device has been let go by then. This can take a moment when the sound still held is played
    // out.
    sink.reset();
    playing_ = false;
    // The playout may already be gone from every owner; then nobody is told.
    if (std::shared_ptr<Playout> me = self.lock()) {
        observers->forEach([&](PcmPlayer_Observer* o) { o->onPlayoutStopped(me); });
    }
}

class Core : public BexonControl {
public:
    Core() = default;
    explicit Core(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}
    ~Core() override {
        // Stopped explicitly, because the sink factories of running playouts share the backend and
        // may keep it alive after Core is gone.
        if (backend_) backend_->unwatch();
    }
    const std::shared_ptr<Backend>& backend() const { return backend_; }

    // The machine's devices again: what came is added, what went is removed,
    // what differs is changed.
    void rescan() override {
        if (!backend_) return;
        std::vector<DeviceProfile> now = backend_->probe();
        // A copy of the list: removeDevice takes the lock and erases from the original while this
        // loop runs.
        DeviceInfoList before = all();
        for (const DeviceInfoPtr& old : before) {
            bool present = std::any_of(now.begin(), now.end(), [&](const DeviceProfile& p) { return p.id == old->getId(); });
            if (!present) {
                std::fprintf(stderr, "bexon: device gone: %s\n", old->getId().c_str());
                removeDevice(old->getId());
            }
        }
        for (const DeviceProfile& p : now) {
            DeviceInfoPtr old = getDeviceInfo(p.id);
            if (!old) {
                std::fprintf(stderr, "bexon: device found: %s (%s, type %d)\n", p.id.c_str(), p.name.c_str(), p.type);
                addDevice(p);
                continue;
            }
            // A known id with other details is changed in place, not removed and added. The
            // starting application volume is not compared, as it counts only when a device is
            // added.
            const DeviceProfile& o = old->profile();
            if (o.name != p.name || o.type != p.type || o.vendorId != p.vendorId || o.productId != p.productId ||
                o.hardwareId != p.hardwareId) {
                std::fprintf(stderr, "bexon: device changed: %s (%s)\n", p.id.c_str(), p.name.c_str());
                changeDevice(p);
            }
        }
    }

    // Device list ------------------------------------------------------------
    DeviceInfoPtr getDeviceInfo(const std::string& id) {
        std::lock_guard<std::mutex> g(m_);
        for (auto& d : devices_)
            if (d->getId() == id) return d;
        return nullptr;
    }
    DeviceInfoList all() {
        std::lock_guard<std::mutex> g(m_);
        return devices_;
    }

    void addDevice(const DeviceProfile& profile) override {
        // A DeviceInfo is never altered once made; a new object replaces it in the list. Pointers
        // handed out earlier keep the old details and can be read without the lock.
        auto info = std::make_shared<DeviceInfo>(profile);
        {
            std::lock_guard<std::mutex> g(m_);
            auto it = std::find_if(devices_.begin(), devices_.end(),
                                   [&](const DeviceInfoPtr& d) { return d->getId() == profile.id; });
            // An id already listed keeps its place and gets the new details; observers still hear
            // of it as added.
            if (it != devices_.end())
                *it = info;
            else
                devices_.push_back(info);
            DeviceLevels& l = levels_[profile.id];
            l.applicationVolume = profile.applicationVolume;
        }
        // Posted after the lock is released. The event holds its own pointer to the details, so it
        // reports them as they were at this moment even if the device changes or goes before
        // delivery.
        events_.post([this, info] { monitorObservers_.forEach([&](DeviceMonitor_Observer* o) { o->onDeviceAdded(info); }); });
    }
    // Levels stay untouched, the profile's application volume included. False, with no event, for
    // an id not in the list.
    bool changeDevice(const DeviceProfile& profile) override {
        auto info = std::make_shared<DeviceInfo>(profile);
        {
            std::lock_guard<std::mutex> g(m_);
            auto it = std::find_if(devices_.begin(), devices_.end(),
                                   [&](const DeviceInfoPtr& d) { return d->getId() == profile.id; });
            if (it == devices_.end()) return false;
            *it = info;
        }
        events_.post([this, info] { monitorObservers_.forEach([&](DeviceMonitor_Observer* o) { o->onDeviceChanged(info); }); });
        return true;
    }
    bool removeDevice(const std::string& id) override {
        DeviceInfoPtr info;
        {
            std::lock_guard<std::mutex> g(m_);
            auto it = std::find_if(devices_.begin(), devices_.end(),
                                   [&](const DeviceInfoPtr& d) { return d->getId() == id; });
            if (it == devices_.end()) return false;
            info = *it;
            devices_.erase(it);
            // The script goes with the meter state, so a device that is added again has no peak
            // levels until they are set anew.
            peaks_.erase(id);
        }
        if (backend_) backend_->stopMeter(id);
        events_.post([this, info] { monitorObservers_.forEach([&](DeviceMonitor_Observer* o) { o->onDeviceRemoved(info); }); });
        return true;
    }

    // Volumes -------------------------------------------------------------------
    void record(VolumeCall::Op op, const std::string& id, int level) {
        calls_.push_back(VolumeCall{op, id, level, std::chrono::steady_clock::now()});
    }
    int setLevel(VolumeCall::Op op, const std::string& id, int level) {
        bool changed = false;
        {
            std::lock_guard<std::mutex> g(m_);
            // Recorded before the checks, so refused calls appear in the list too.
            record(op, id, level);
            // The level is checked before the device: 120 for an unknown id gives
            // VOLUME_BAD_LEVEL, not VOLUME_UNKNOWN_DEVICE.
            if (level < 0 || level > 100) return VOLUME_BAD_LEVEL;
            if (!knownLocked(id)) return VOLUME_UNKNOWN_DEVICE;
            DeviceLevels& l = levels_[id];
            int* slot = op == VolumeCall::APPLICATION_VOLUME ? &l.applicationVolume
                        : op == VolumeCall::VOLUME           ? &l.volume
                                                             : &l.inputGain;
            changed = *slot != level;
            *slot = level;
        }
        if (backend_) {
            // Looked up again, since the device may have been removed after the lock was released.
            // The level is carried over even when it equals the stored one, as the device's mixer
            // may stand elsewhere.
            if (DeviceInfoPtr info = getDeviceInfo(id)) backend_->applyLevel(info->profile(), op, level);
        }
        // Setting 70 over 50 posts an event; setting 70 again posts none.
        if (changed) postVolumeEvent(op, id, level);
        return VOLUME_OK;
    }
    void postVolumeEvent(VolumeCall::Op op, const std::string& id, int level) {
        events_.post([this, op, id, level] {
            volumeObservers_.forEach([&](VolumeControl_Observer* o) {
                if (op == VolumeCall::APPLICATION_VOLUME)
                    o->onApplicationVolumeChange(id, level);
                else if (op == VolumeCall::VOLUME)
                    o->onDeviceVolumeChange(id, level);
                else
                    o->onInputGainChange(id, level);
            });
        });
    }
    int getApplicationVolume(const std::string& id) {
        std::lock_guard<std::mutex> g(m_);
        // Needed although levels_ has an entry for removed devices: those must answer -1, and
        // indexing with an unknown id would create an entry.
        if (!knownLocked(id)) return -1;
        return levels_[id].applicationVolume;
    }
    int peakMeter(const std::string& id, bool start) {
        DeviceInfoPtr info;
        {
            std::lock_guard<std::mutex> g(m_);
            record(start ? VolumeCall::START_PEAK : VolumeCall::STOP_PEAK, id, 0);
            if (!knownLocked(id)) return VOLUME_UNKNOWN_DEVICE;
            PeakScript& p = peaks_[id];
            // The script position is left alone, so a meter that is stopped and started goes on
            // where it was; only setPeakLevels rewinds it.
            p.running = start;
            // In memory, or with scripted levels, the flag is all there is to switch.
            if (!backend_ || !p.levels.empty()) return VOLUME_OK;
            // The mutex is not recursive, hence the lookup that expects it held. The id was found
            // under this same lock, so info is not null.
            info = getDeviceInfoLocked(id);
        }
        // The device's own meter, opened outside the lock.
        if (start)
            backend_->startMeter(info->profile());
        else
            backend_->stopMeter(id);
        return VOLUME_OK;
    }
    float getPeakLevel(const std::string& id) {
        if (backend_) {
            bool scripted;
            {
                std::lock_guard<std::mutex> g(m_);
                auto it = peaks_.find(id);
                if (it == peaks_.end() || !it->second.running) return -1.0f;
                scripted = !it->second.levels.empty();
            }
            // Read without the lock, so a slow device does not hold up other calls. Scripted
            // levels win over the device's own meter.
            if (!scripted) return backend_->peak(id);
        }
        std::lock_guard<std::mutex> g(m_);
        auto it = peaks_.find(id);
        // Checked afresh, because the lock was given up after the first look and the meter may
        // have stopped or the device gone.
        if (it == peaks_.end() || !it->second.running || it->second.levels.empty()) return -1.0f;
        PeakScript& p = it->second;
        // With levels {0.2, 0.5} the reads give 0.2, 0.5, 0.5 and so on: next goes 0, 1, 2 and
        // stays at 2, and the clamp to index 1 repeats the last one.
        float v = p.levels[std::min(p.next, p.levels.size() - 1)];
        if (p.next < p.levels.size()) ++p.next;
        return v;
    }

    // Unlike setLevel this is neither recorded as a call nor sent to the backend, has no range
    // check, and posts an event even when the level is the same.
    void reportApplicationVolume(const std::string& id, int level) override {
        {
            std::lock_guard<std::mutex> g(m_);
            if (knownLocked(id)) levels_[id].applicationVolume = level;
        }
        postVolumeEvent(VolumeCall::APPLICATION_VOLUME, id, level);
    }
    void reportInputGain(const std::string& id, int level) override {
        {
            std::lock_guard<std::mutex> g(m_);
            if (knownLocked(id)) levels_[id].inputGain = level;
        }
        postVolumeEvent(VolumeCall::INPUT_GAIN, id, level);
    }
    void setPeakLevels(const std::string& id, const std::vector<float>& levels) override {
        std::lock_guard<std::mutex> g(m_);
        // Creates the entry when there is none, so levels can be scripted before the meter starts.
        // A running meter keeps running and reads from the first new level.
        PeakScript& p = peaks_[id];
        p.levels = levels;
        p.next = 0;
    }
    bool isPeakMeterRunning(const std::string& id) override {
        std::lock_guard<std::mutex> g(m_);
        auto it = peaks_.find(id);
        return it != peaks_.end() && it->second.running;
    }
    std::vector<VolumeCall> volumeCalls() override {
        std::lock_guard<std::mutex> g(m_);
        return calls_;
    }
    void clearVolumeCalls() override {
        std::lock_guard<std::mutex> g(m_);
        calls_.clear();
    }
    int deviceVolume(const std::string& id) override {
        std::lock_guard<std::mutex> g(m_);
        auto it = levels_.find(id);
        return it == levels_.end() ? -1 : it->second.volume;
    }
    int inputGain(const std::string& id) override {
        std::lock_guard<std::mutex> g(m_);
        auto it = levels_.find(id);
        return it == levels_.end() ? -1 : it->second.inputGain;
    }
    void setInstantPlayout(bool instant) override { instant_ = instant; }
    void waitIdle() override { events_.waitIdle(); }

    ObserverSet<DeviceMonitor_Observer> monitorObservers_;
    ObserverSet<VolumeControl_Observer> volumeObservers_;
    // Shared with the playout threads, which may still be delivering their last callback when Core
    // is destroyed.
    std::shared_ptr<ObserverSet<PcmPlayer_Observer>> playerObservers_ = std::make_shared<ObserverSet<PcmPlayer_Observer>>();
    // Read once when a playout starts; changing it does not affect playouts already running.
    std::atomic<bool> instant_{false};

private:
    // The caller holds m_, here and in knownLocked.
    DeviceInfoPtr getDeviceInfoLocked(const std::string& id) const {
        for (auto& d : devices_)
            if (d->getId() == id) return d;
        return nullptr;
    }
    bool knownLocked(const std::string& id) const {
        return std::any_of(devices_.begin(), devices_.end(), [&](const DeviceInfoPtr& d) { return d->getId() == id; });
    }

    // Guards the list, the levels, the peak state and the recorded calls. It is never held while
    // the backend or an observer is called, so callbacks may call back into Core.
    std::mutex m_;
    DeviceInfoList devices_;
    std::map<std::string, DeviceLevels> levels_;
    std::map<std::string, PeakScript> peaks_;
    std::vector<VolumeCall> calls_;
    std::shared_ptr<Backend> backend_;
    // Last member: destroyed first, so no delivery outlives the state above.
    EventThread events_;
};

// Holds Core by shared pointer, as Volumes and Player do, so each keeps working after the Bexon
// object it came from is released.
class Monitor : public DeviceMonitor {
public:
    explicit Monitor(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    void addObserver(DeviceMonitor_Observer* o) override { core_->monitorObservers_.add(o); }
    void removeObserver(DeviceMonitor_Observer* o) override { core_->monitorObservers_.remove(o); }
    DeviceInfoPtr getDeviceInfo(const std::string& id) override { return core_->getDeviceInfo(id); }
    DeviceInfoList getAllDeviceInfos() override { return core_->all(); }
    DeviceInfoList listDeviceInfos() override { return core_->all(); }

private:
    std::shared_ptr<Core> core_;
};

class Volumes : public VolumeControl {
public:
    explicit Volumes(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    void addObserver(VolumeControl_Observer* o) override { core_->volumeObservers_.add(o); }
    void removeObserver(VolumeControl_Observer* o) override { core_->volumeObservers_.remove(o); }
    int setApplicationVolume(const std::string& id, int level) override {
        return core_->setLevel(VolumeCall::APPLICATION_VOLUME, id, level);
    }
    int getApplicationVolume(const std::string& id) override { return core_->getApplicationVolume(id); }
    int setVolume(const std::string& id, int level) override { return core_->setLevel(VolumeCall::VOLUME, id, level); }
    int setInputGain(const std::string& id, int level) override {
        return core_->setLevel(VolumeCall::INPUT_GAIN, id, level);
    }
    int startPeakMeter(const std::string& id) override { return core_->peakMeter(id, true); }
    int stopPeakMeter(const std::string& id) override { return core_->peakMeter(id, false); }
    float getPeakLevel(const std::string& id) override { return core_->getPeakLevel(id); }

private:
    std::shared_ptr<Core> core_;
};

class Player : public PcmPlayer {
public:
    explicit Player(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    void addObserver(PcmPlayer_Observer* o) override { core_->playerObservers_->add(o); }
    void removeObserver(PcmPlayer_Observer* o) override { core_->playerObservers_->remove(o); }
    // The caller must keep the returned pointer for as long as the sound should play: letting go
    // of the last one stops the playout and waits for its thread. In memory any device id is
    // accepted, known or not.
    PcmPlayoutPtr startPlayout(int kind, const std::string& deviceId, std::shared_ptr<Source> source) override {
        if (kind != PLAYOUT_PCM16_MONO_16K || !source) return nullptr;
        SinkFactory sink;
        if (std::shared_ptr<Backend> backend = core_->backend()) {
            DeviceInfoPtr info = core_->getDeviceInfo(deviceId);
            if (!info || !info->isPlayable()) {
                std::fprintf(stderr, "bexon: no playout device %s\n", deviceId.c_str());
                return nullptr;
            }
            DeviceProfile profile = info->profile();
            // Runs later, on the playout's thread. It holds copies, so neither a removed device
            // nor a released Core takes away what it needs.
            sink = [backend, profile] { return backend->openPlayout(profile); };
        }
        auto playout = std::make_shared<Playout>(deviceId, std::move(source), std::move(sink));
        playout->start(core_->playerObservers_, core_->instant_.load());
        return playout;
    }

private:
    std::shared_ptr<Core> core_;
};

class Root : public Bexon {
public:
    // A null backend selects the in-memory devices.
    explicit Root(std::shared_ptr<Backend> backend = nullptr)
        : core_(backend ? std::make_shared<Core>(backend) : std::make_shared<Core>()),
          monitor_(std::make_shared<Monitor>(core_)),
          volumes_(std::make_shared<Volumes>(core_)),
          player_(std::make_shared<Player>(core_)) {
        if (core_->backend()) {
            // The devices present at start are the list itself, not events for
            // observers that come later.
            core_->rescan();
            // Lets the added events of the first scan run out while no observer can have
            // registered yet.
            core_->waitIdle();
            // The watch must not own Core: Core owns the backend, which would in turn hold Core
            // through the callback, and neither would ever be destroyed.
            std::weak_ptr<Core> weak = core_;
            core_->backend()->watch([weak] {
                if (std::shared_ptr<Core> core = weak.lock()) core->rescan();
            });
            return;
        }
        const char* path = std::getenv("BEXON_CONTROL_SOCKET");
        // Started last, when the members behind the public methods are ready, since it is handed
        // this object. An unset or empty path means no server.
        if (path && *path) server_.reset(new ControlServer(*this, path));
    }
    // The server goes first: a command in progress still reaches the library.
    ~Root() override { server_.reset(); }
    std::shared_ptr<DeviceMonitor> getDeviceMonitor() override { return monitor_; }
    std::shared_ptr<VolumeControl> getVolumeControl() override { return volumes_; }
    std::shared_ptr<PcmPlayer> getPcmPlayer() override { return player_; }
    // The reference is valid only while this object, or a monitor, volume or player object taken
    // from it, is alive.
    BexonControl& control() override { return *core_; }

private:
    std::shared_ptr<Core> core_;
    std::shared_ptr<Monitor> monitor_;
    std::shared_ptr<Volumes> volumes_;
    std::shared_ptr<Player> player_;
    std::unique_ptr<ControlServer> server_;
};

}  // namespace

std::shared_ptr<Bexon> Bexon::create(BackendKind kind) {
    if (kind == BackendKind::Linux) return std::make_shared<Root>(std::shared_ptr<Backend>(makeLinuxBackend()));
    return std::make_shared<Root>();
}

std::shared_ptr<Bexon> Bexon::create() {
    const char* setting = std::getenv("BEXON_BACKEND");
    // getenv gives null for an unset variable, from which a string must not be built. Unset and
    // empty both select memory without a message; any other unknown value is reported first.
    const std::string kind = setting ? setting : "";
    if (kind == "alsa") return create(BackendKind::Linux);
    if (!kind.empty() && kind != "memory")
        std::fprintf(stderr, "bexon: unknown BEXON_BACKEND \"%s\"; the in-memory devices are used\n", kind.c_str());
    return create(BackendKind::Memory);
}

}  // namespace dqv

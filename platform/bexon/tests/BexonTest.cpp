/*
 * Tests the library from Bexon::create through its public interfaces: a test changes devices or
 * levels, often through control(), and compares what its observers heard and what the getters
 * return. Events arrive on another thread, so tests call waitIdle or poll with a time limit before
 * they check them. Observers live on the test's stack and are taken off the library before they go
 * out of scope.
 */
#include "bexon/Bexon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

using namespace dqv;

namespace {

// The name differs from the id, so a test can tell which of the two an event carried.
DeviceProfile profile(const std::string& id, int type, int volume = 50) {
    DeviceProfile s;
    s.id = id;
    s.name = "Device " + id;
    s.type = type;
    s.applicationVolume = volume;
    return s;
}

// Turns callbacks into short texts, so one vector comparison checks their number, order and
// content together. The mutex is needed because note runs on the library's thread.
struct Recorder : DeviceMonitor_Observer, VolumeControl_Observer {
    std::mutex m;
    std::vector<std::string> events;
    std::thread::id thread;
    void note(const std::string& e) {
        std::lock_guard<std::mutex> g(m);
        events.push_back(e);
        thread = std::this_thread::get_id();
    }
    void onDeviceAdded(DeviceInfoPtr i) override { note("added " + i->getId()); }
    void onDeviceRemoved(DeviceInfoPtr i) override { note("removed " + i->getId()); }
    void onDeviceChanged(DeviceInfoPtr i) override { note("changed " + i->getId() + " " + i->getName()); }
    void onDeviceVolumeChange(const std::string& id, int l) override { note("volume " + id + " " + std::to_string(l)); }
    void onApplicationVolumeChange(const std::string& id, int l) override {
        note("app " + id + " " + std::to_string(l));
    }
    void onInputGainChange(const std::string& id, int l) override { note("gain " + id + " " + std::to_string(l)); }
    // Mute events are left out so that they can't upset the expected lists.
    void onDeviceMuteChange(const std::string&, int) override {}
    void onApplicationMuteChange(const std::string&, int) override {}
};

TEST(Bexon, HotPlugReachesObserversOnTheEventThreadInOrder) {
    auto lib = Bexon::create();
    Recorder r;
    lib->getDeviceMonitor()->addObserver(&r);
    lib->control().addDevice(profile("a", 2));
    lib->control().addDevice(profile("b", 1));
    DeviceProfile changed = profile("a", 2);
    changed.name = "renamed";
    EXPECT_TRUE(lib->control().changeDevice(changed));
    EXPECT_TRUE(lib->control().removeDevice("b"));
    // The second removal and the change of an unknown device must fail without an event: six calls
    // were made, but the list below has four entries.
    EXPECT_FALSE(lib->control().removeDevice("b"));
    EXPECT_FALSE(lib->control().changeDevice(profile("zz", 1)));
    lib->control().waitIdle();
    // Read without the recorder's lock, which works because waitIdle has let the pending callbacks
    // finish.
    EXPECT_EQ(r.events, (std::vector<std::string>{"added a", "added b", "changed a renamed", "removed b"}));
    EXPECT_NE(r.thread, std::this_thread::get_id());

    auto all = lib->getDeviceMonitor()->getAllDeviceInfos();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]->getName(), "renamed");
    EXPECT_EQ(lib->getDeviceMonitor()->getDeviceInfo("b"), nullptr);
    lib->getDeviceMonitor()->removeObserver(&r);
}

TEST(Bexon, RemovedObserverHearsNothingMore) {
    auto lib = Bexon::create();
    Recorder r;
    lib->getDeviceMonitor()->addObserver(&r);
    lib->getDeviceMonitor()->removeObserver(&r);
    // The observer left before the device was added, so even the first event must pass it by.
    lib->control().addDevice(profile("a", 2));
    lib->control().waitIdle();
    EXPECT_TRUE(r.events.empty());
}

// A callback that is still running when its observer leaves: removeObserver must
// not return before it ends, or the caller could free the observer under it.
struct SlowObserver : Recorder {
    std::atomic<bool> inside{false}, finished{false};
    // Sets finished only after 200 ms, which leaves a wide gap in which a removeObserver that
    // returns too early would be caught.
    void onDeviceAdded(DeviceInfoPtr) override {
        inside = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        finished = true;
    }
};

TEST(Bexon, RemoveObserverWaitsForTheCallbackInProgress) {
    auto lib = Bexon::create();
    SlowObserver slow;
    lib->getDeviceMonitor()->addObserver(&slow);
    lib->control().addDevice(profile("a", 2));
    // Waits up to about five seconds for the callback to begin. The removal has to start while it
    // is running, or the test would prove nothing.
    for (int i = 0; i < 5000 && !slow.inside; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(slow.inside);
    lib->getDeviceMonitor()->removeObserver(&slow);
    EXPECT_TRUE(slow.finished);
    lib->control().waitIdle();
}

TEST(Bexon, VolumesAreKeptReportedOnChangeAndLogged) {
    auto lib = Bexon::create();
    auto vc = lib->getVolumeControl();
    Recorder r;
    vc->addObserver(&r);
    // The starting volume of 30 comes with the profile and raises no volume event: the expected
    // list begins with 70.
    lib->control().addDevice(profile("spk", 2, 30));
    EXPECT_EQ(vc->getApplicationVolume("spk"), 30);
    EXPECT_EQ(vc->getApplicationVolume("nope"), -1);

    EXPECT_EQ(vc->setApplicationVolume("spk", 70), VOLUME_OK);
    EXPECT_EQ(vc->setApplicationVolume("spk", 70), VOLUME_OK);  // unchanged: no second event
    EXPECT_EQ(vc->setVolume("spk", 80), VOLUME_OK);
    EXPECT_EQ(vc->setInputGain("spk", 20), VOLUME_OK);
    // Refused calls change nothing and raise no event. A level above 100 and an unknown device
    // give different results.
    EXPECT_EQ(vc->setApplicationVolume("spk", 101), VOLUME_BAD_LEVEL);
    EXPECT_EQ(vc->setApplicationVolume("nope", 10), VOLUME_UNKNOWN_DEVICE);
    lib->control().reportApplicationVolume("spk", 10);
    lib->control().waitIdle();

    EXPECT_EQ(r.events, (std::vector<std::string>{"app spk 70", "volume spk 80", "gain spk 20", "app spk 10"}));
    EXPECT_EQ(vc->getApplicationVolume("spk"), 10);
    EXPECT_EQ(lib->control().deviceVolume("spk"), 80);
    EXPECT_EQ(lib->control().inputGain("spk"), 20);
    // Six is the number of setter calls above, with the unchanged one and the two refused ones
    // included. The level from reportApplicationVolume is not among them.
    EXPECT_EQ(lib->control().volumeCalls().size(), 6u);
    vc->removeObserver(&r);
}

TEST(Bexon, PeakLevelsFollowTheScriptOnlyWhileMetering) {
    auto lib = Bexon::create();
    auto vc = lib->getVolumeControl();
    lib->control().addDevice(profile("mic", 1));
    lib->control().setPeakLevels("mic", {0.25f, 0.5f});
    // Asking while the meter is off must not use up the script: after the start, the first reading
    // is still 0.25.
    EXPECT_EQ(vc->getPeakLevel("mic"), -1.0f);  // meter off
    vc->startPeakMeter("mic");
    EXPECT_TRUE(lib->control().isPeakMeterRunning("mic"));
    EXPECT_EQ(vc->getPeakLevel("mic"), 0.25f);
    EXPECT_EQ(vc->getPeakLevel("mic"), 0.5f);
    EXPECT_EQ(vc->getPeakLevel("mic"), 0.5f);  // last one repeats
    vc->stopPeakMeter("mic");
    EXPECT_EQ(vc->getPeakLevel("mic"), -1.0f);
    EXPECT_EQ(vc->getPeakLevel(""), -1.0f);
}

// Hands out the given number of zero bytes and then returns 0. With 5000 bytes and reads of 2048
// it would give 2048, 2048, 904 and then 0.
struct CountingSource : Source {
    int left;
    explicit CountingSource(int bytes) : left(bytes) {}
    int read(char* buffer, int size) override {
        int n = std::min(left, size);
        std::fill(buffer, buffer + n, 0);
        left -= n;
        return n;
    }
};

struct PlayoutWatcher : PcmPlayer_Observer {
    // Atomic because the test polls it while the callback may run on another thread.
    std::atomic<int> stopped{0};
    void onPlayoutStopped(PcmPlayoutPtr) override { ++stopped; }
};

TEST(Bexon, PlayoutsPullTheirSourceAndReportTheirEnd) {
    auto lib = Bexon::create();
    lib->control().setInstantPlayout(true);
    auto player = lib->getPcmPlayer();
    PlayoutWatcher w;
    player->addObserver(&w);
    // An unsupported format gives null instead of a playout. It must not report an end either,
    // since stopped is expected to be exactly 1 after the next one.
    EXPECT_EQ(player->startPlayout(2, "spk", std::make_shared<CountingSource>(10)), nullptr);
    auto p = player->startPlayout(PLAYOUT_PCM16_MONO_16K, "spk", std::make_shared<CountingSource>(5000));
    ASSERT_NE(p, nullptr);
    // Ends as soon as the callback has come, so the five seconds are spent only when the test
    // fails.
    for (int i = 0; i < 500 && w.stopped == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(w.stopped, 1);
    EXPECT_EQ(p->bytesPlayed(), 5000);
    EXPECT_FALSE(p->isPlaying());
    EXPECT_EQ(p->deviceId(), "spk");

    // A paced playout of an endless source ends on stop.
    lib->control().setInstantPlayout(false);
    // At 32000 bytes a second these 2^30 bytes would last over nine hours, so only stop can end
    // the playout within the wait below.
    auto endless = player->startPlayout(PLAYOUT_PCM16_MONO_16K, "spk", std::make_shared<CountingSource>(1 << 30));
    endless->stop();
    for (int i = 0; i < 500 && w.stopped < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(w.stopped, 2);
    player->removeObserver(&w);
}

}  // namespace

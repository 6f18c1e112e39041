// Sounds and alerts over the device manager and the device library stand-in: a
// player the test ends playouts on by hand for the ordering rules, and the
// library's own player (instant or paced) for whole ringing runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <functional>
#include <mutex>
#include <thread>

#include "cantlow/Capture.h"
#include "devicemgr/DeviceManager.h"
#include "sounds/SoundsAndAlerts.h"

using tolq::qzc::FileSource;
using tolq::qzc::SoundsAndAlerts;
namespace fs = std::filesystem;
namespace capture = Zvf::cantlow::testing;
typedef std::vector<std::string> Texts;

namespace {

// Polls every 10 ms, so the default allows about 500 checks. The last check after the loop catches
// a condition that came true during the final sleep.
bool eventually(const std::function<bool()>& condition, int ms = 5000) {
    for (int waited = 0; waited < ms; waited += 10) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// A fresh working folder; sound files are written below it on demand.
class WorkFolder {
public:
    // The component opens its sounds by relative path, so the process moves into the new folder.
    // mkdtemp writes the final name into the pattern, which therefore has to be a writable array.
    WorkFolder() {
        char pattern[] = "/tmp/sounds-test-XXXXXX";
        dir_ = mkdtemp(pattern);
        old_ = fs::current_path();
        fs::current_path(dir_);
    }
    // Leaves the folder before deleting it. The error_code form keeps a failed removal from
    // throwing out of the destructor.
    ~WorkFolder() {
        fs::current_path(old_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // A 16 kHz 16-bit mono WAV file whose samples spell the tag over and over.
    void wav(const std::string& relative, const std::string& tag, int dataBytes = 3200) {
        fs::create_directories(fs::path(relative).parent_path());
        std::string data;
        while (static_cast<int>(data.size()) < dataBytes) data += tag;
        // Whole tags can overshoot the size: "abc" reaches 3201 bytes for a request of 3200, and
        // the extra byte is cut here so that the header stays true.
        data.resize(dataBytes);
        std::ofstream out(relative, std::ios::binary);
        // Writes the integer in the host's byte order, which matches the WAV format on
        // little-endian machines.
        auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
        auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
        out << "RIFF";
        // The RIFF size leaves out its own first 8 bytes: a 44-byte header plus the data, less 8,
        // gives 36 + dataBytes.
        u32(36 + dataBytes);
        out << "WAVEfmt ";
        // In order: format chunk length, PCM, one channel, 16000 samples a second, 32000 bytes a
        // second, 2 bytes a sample, 16 bits. At that rate 3200 bytes last a tenth of a second and
        // 320000 bytes last ten seconds.
        u32(16), u16(1), u16(1), u32(16000), u32(32000), u16(2), u16(16);
        out << "data";
        u32(dataBytes);
        out << data;
    }
    // Writes the bytes without a header, enough for tests that look at what a source reads. The
    // temporary stream closes at the end of the statement, so the file is complete on return.
    void raw(const std::string& relative, const std::string& bytes) {
        fs::create_directories(fs::path(relative).parent_path());
        std::ofstream(relative, std::ios::binary) << bytes;
    }

private:
    fs::path dir_, old_;
};

// Makes a playout device profile; the manager under test offers such a device both as speaker and
// as ringer.
dqv::DeviceProfile speaker(const std::string& id) {
    dqv::DeviceProfile p;
    p.id = id;
    p.name = "Speaker " + id;
    p.type = dqv::DEVICE_PLAYOUT;
    return p;
}

// A playout that ends only when the test says so.
class HandPlayout : public dqv::PcmPlayout {
public:
    HandPlayout(std::string device, std::shared_ptr<dqv::Source> source)
        : device_(std::move(device)), source(std::move(source)) {}
    // Just notes the request. The end report comes separately from HandPlayer::end, so a test can
    // look at the time between the two.
    void stop() override { stopped = true; }
    bool isPlaying() override { return !ended; }
    std::string deviceId() override { return device_; }
    // A constant is enough: the component logs this number but decides about repeating from the
    // bytes its own source handed out.
    long long bytesPlayed() override { return 0; }

    std::string device_;
    std::shared_ptr<dqv::Source> source;
    std::atomic<bool> stopped{false}, ended{false};
};

// Keeps each playout it started for the whole test, so an index stays valid and keeps counting
// across rounds. The hand-made ends run on the test's own thread, which makes their order exact.
class HandPlayer : public dqv::PcmPlayer {
public:
    void addObserver(dqv::PcmPlayer_Observer* o) override { observer = o; }
    void removeObserver(dqv::PcmPlayer_Observer* o) override {
        // Clears the observer if it is the registered one, so a late removal cannot detach a newer
        // component.
        if (observer == o) observer = nullptr;
    }
    dqv::PcmPlayoutPtr startPlayout(int kind, const std::string& deviceId,
                                    std::shared_ptr<dqv::Source> source) override {
        // The component has to ask for the kind that its kPlayoutKind names.
        EXPECT_EQ(kind, 1);
        auto p = std::make_shared<HandPlayout>(deviceId, std::move(source));
        std::lock_guard<std::mutex> g(m);
        started.push_back(p);
        return p;
    }
    // Ends playout i as the library would: it reads nothing more and reports.
    void end(size_t i) {
        std::shared_ptr<HandPlayout> p = at(i);
        p->ended = true;
        // Called without holding m: the report may start a new round, which comes back into
        // startPlayout and locks m, and a std::mutex cannot be locked twice by one thread.
        if (dqv::PcmPlayer_Observer* o = observer.load()) o->onPlayoutStopped(p);
    }
    std::shared_ptr<HandPlayout> at(size_t i) {
        std::lock_guard<std::mutex> g(m);
        return started.at(i);
    }
    size_t count() {
        std::lock_guard<std::mutex> g(m);
        return started.size();
    }
    // Lists the devices from the given index on, so a test can look at one round alone. An index
    // equal to the count gives an empty list.
    Texts devicesFrom(size_t first) {
        std::lock_guard<std::mutex> g(m);
        Texts out;
        for (size_t i = first; i < started.size(); ++i) out.push_back(started[i]->deviceId());
        return out;
    }

    std::mutex m;
    std::vector<std::shared_ptr<HandPlayout>> started;
    std::atomic<dqv::PcmPlayer_Observer*> observer{nullptr};
};

// The library's player, with a record of every playout it started.
class RecordingPlayer : public dqv::PcmPlayer {
public:
    explicit RecordingPlayer(std::shared_ptr<dqv::PcmPlayer> real) : real_(std::move(real)) {}
    void addObserver(dqv::PcmPlayer_Observer* o) override { real_->addObserver(o); }
    void removeObserver(dqv::PcmPlayer_Observer* o) override { real_->removeObserver(o); }
    dqv::PcmPlayoutPtr startPlayout(int kind, const std::string& deviceId,
                                    std::shared_ptr<dqv::Source> source) override {
        std::lock_guard<std::mutex> g(m_);
        // A new round must not start while a playout of the last one still plays.
        if (!started_.empty() && deviceId == firstOfRound_)
            for (const auto& weak : started_)
                if (auto p = weak.lock()) overlaps_ += p->isPlaying() ? 1 : 0;
        if (started_.empty()) firstOfRound_ = deviceId;
        dqv::PcmPlayoutPtr p = real_->startPlayout(kind, deviceId, std::move(source));
        // Both lists grow together under the lock, so one index names the same playout in each.
        // The weak pointer keeps the recorder from prolonging a playout's life.
        started_.push_back(p);
        devices_.push_back(deviceId);
        return p;
    }
    size_t count() {
        std::lock_guard<std::mutex> g(m_);
        return devices_.size();
    }
    Texts devices() {
        std::lock_guard<std::mutex> g(m_);
        return devices_;
    }
    dqv::PcmPlayoutPtr at(size_t i) {
        std::lock_guard<std::mutex> g(m_);
        // Null when the playout has been destroyed; an index beyond the list throws.
        return started_.at(i).lock();
    }
    // False also for a playout that is gone.
    bool playing(size_t i) {
        dqv::PcmPlayoutPtr p = at(i);
        return p && p->isPlaying();
    }
    int overlaps() {
        std::lock_guard<std::mutex> g(m_);
        return overlaps_;
    }

private:
    std::shared_ptr<dqv::PcmPlayer> real_;
    std::mutex m_;
    std::vector<std::weak_ptr<dqv::PcmPlayout>> started_;
    Texts devices_;
    std::string firstOfRound_;
    int overlaps_ = 0;
};

// Counts finished notices, which arrive for the end of ringtones and alerts as well as test
// sounds. Atomic, because the library player reports from its own threads while the test polls.
struct FinishedCounter : DeviceManager_Observer {
    std::atomic<int> finished{0};
    void onDeviceAdded(const DeviceDescriptor&) override {}
    void onDeviceChanged(const DeviceDescriptor&) override {}
    void onDeviceRemoved(const DeviceDescriptor&) override {}
    void onDeviceSelected(const DeviceDescriptor&) override {}
    void onBucketChanged(int, const DeviceDescriptor&) override {}
    void onTestSoundFinished() override { ++finished; }
};

// The device library with three speakers (and so three ringers plus "AllDevices"),
// the device manager over it, and the sounds component on the chosen player.
class Sounds : public ::testing::Test {
protected:
    // Declared first, so the working folder is entered before the library is created and removed
    // after the other members are gone.
    WorkFolder folder;
    std::shared_ptr<dqv::Bexon> lib = dqv::Bexon::create();
    std::unique_ptr<DeviceManager> manager;
    FinishedCounter counter;
    std::shared_ptr<HandPlayer> hand = std::make_shared<HandPlayer>();
    std::shared_ptr<RecordingPlayer> recording;
    std::unique_ptr<SoundsAndAlerts> sounds;

    void SetUp() override {
        manager.reset(new DeviceManager(nullptr, lib->getDeviceMonitor(), lib->getVolumeControl(),
                                        lib->getPcmPlayer()));
        // Plugged in afterwards, as the ringer table then gains its "AllDevices" row.
        for (const char* id : {"r1", "r2", "r3"}) lib->control().addDevice(speaker(id));
        // Device arrival is handled asynchronously, so the selections below wait until the new
        // devices are known.
        lib->control().waitIdle();
        manager->addObserver(&counter);
        ASSERT_TRUE(manager->setRingerDevice("AllDevices"));
        ASSERT_TRUE(manager->setSpeakerDevice("r2"));
        recording = std::make_shared<RecordingPlayer>(lib->getPcmPlayer());
    }
    void TearDown() override {
        // The component goes first, because its destructor still calls the manager. The counter is
        // detached before the manager ends.
        sounds.reset();
        manager->removeObserver(&counter);
        manager.reset();
    }
    // The component registers itself with both the player and the manager on construction, so
    // tests need no further wiring.
    void withHandPlayer() { sounds.reset(new SoundsAndAlerts(manager.get(), hand)); }
    void withLibraryPlayer(bool instant) {
        // Chosen before the component exists, so its first playout already runs in the wanted
        // mode: instant, or paced like real sound.
        lib->control().setInstantPlayout(instant);
        sounds.reset(new SoundsAndAlerts(manager.get(), recording));
    }
    // Turns the application volume calls into texts such as "r2=30" in call order and leaves out
    // other volume operations.
    std::vector<std::string> appliedVolumes() {
        std::vector<std::string> out;
        for (const auto& c : lib->control().volumeCalls())
            if (c.op == dqv::VolumeCall::APPLICATION_VOLUME) out.push_back(c.deviceId + "=" + std::to_string(c.level));
        return out;
    }
    // Reads in steps of 256 until nothing comes. A 1044-byte file gives four full reads, then 20
    // bytes, then 0, which ends the loop.
    static std::string drain(dqv::Source& source) {
        std::string out;
        char buf[256];
        for (int n; (n = source.read(buf, sizeof buf)) > 0;) out.append(buf, n);
        return out;
    }
};

TEST_F(Sounds, PersonalRingtoneChoosesTheFileByExactName) {
    for (int i = 0; i < SoundsAndAlerts::kRingtoneCount; ++i) {
        const std::string name = SoundsAndAlerts::kRingtones[i];
        // Each file holds its own name in brackets, so the bytes read show which file was opened.
        folder.raw("Ringtones/" + name + ".wav", "<" + name + ">");
    }
    withHandPlayer();
    // The initial choice, "Sunrise.wav", is no table name and falls back to Sunrise.
    EXPECT_EQ(drain(*sounds->setSource()), "<Sunrise>");
    // The failing names each differ from a table entry in one way: case, an added extension,
    // nothing at all, a mere beginning, or a leading path.
    struct Case {
        const char* name;
        const char* bytes;
    } cases[] = {
        {"Mellow", "<Mellow>"},          {"Classic Ringer", "<Classic Ringer>"},
        {"Calculation", "<Calculation>"}, {"mellow", "<Sunrise>"},
        {"Mellow.wav", "<Sunrise>"},      {"", "<Sunrise>"},
        {"Classic", "<Sunrise>"},         {"../Mellow", "<Sunrise>"},
    };
    for (const auto& c : cases) {
        sounds->setPersonalRingtone(c.name);
        EXPECT_EQ(drain(*sounds->setSource()), c.bytes) << c.name;
    }
}

TEST_F(Sounds, FileSourceHandsOverTheWholeFileAndThenNothing) {
    folder.wav("Ringtones/Sunrise.wav", "ab", 1000);
    FileSource source("Ringtones\\Sunrise.wav");
    ASSERT_TRUE(source.isOpen());
    std::string all = drain(source);
    EXPECT_EQ(all.size(), 1044u);  // header included
    EXPECT_EQ(all.substr(0, 4), "RIFF");
    char buf[16];
    // A read after the end must keep giving 0, as the player takes that as the end of the sound.
    EXPECT_EQ(source.read(buf, sizeof buf), 0);

    // Capture starts before the source is made, because the failed open is logged in the
    // constructor.
    capture::startCapture();
    FileSource missing("Ringtones\\Nowhere.wav");
    EXPECT_FALSE(missing.isOpen());
    EXPECT_EQ(missing.read(buf, sizeof buf), 0);
    EXPECT_TRUE(capture::captured("Opening PCM Stream PlayoutOut file, failed: Ringtones\\Nowhere.wav"));
    EXPECT_TRUE(capture::captured("PCM Stream PlayoutOut file, is not open."));
    capture::stopCapture();
}

TEST_F(Sounds, SilencedOnlyWhenMuteAndDoNotDisturbAreBothOn) {
    withHandPlayer();
    struct Case {
        bool mute, dnd;
        // Three ringers, one alert and one test sound make 5. Stopping does not lower the count,
        // since the hand player keeps ended playouts.
        size_t started;  // ringtone on three ringers, the alert, the test sound
    } cases[] = {{false, false, 5}, {true, false, 5}, {false, true, 5}, {true, true, 0}};
    for (const auto& c : cases) {
        sounds->setMuteRingtones(c.mute);
        sounds->setDNDState(c.dnd);
        const size_t before = hand->count();
        sounds->onRingStart(nullptr);
        sounds->onRingStop(nullptr);
        sounds->playCallPickupAlertNotification();
        sounds->playTestSound();
        EXPECT_EQ(hand->count() - before, c.started) << "mute " << c.mute << " dnd " << c.dnd;
        // Ends this case's playouts after the ring has stopped, so none of these reports starts a
        // round that would disturb the next case's count.
        for (size_t i = before; i < hand->count(); ++i) hand->end(i);
    }
}

TEST_F(Sounds, AllDevicesRingtoneRestartsOnlyWhenEveryRingerHasEnded) {
    withHandPlayer();
    sounds->setPersonalRingtone("Mellow");
    sounds->onRingStart(nullptr);
    EXPECT_TRUE(sounds->isRinging());
    EXPECT_EQ(hand->devicesFrom(0), (Texts{"r1", "r2", "r3"}));
    // Each round needs a source that sounded; the hand player reads for it.
    folder.wav("Ringtones/Mellow.wav", "m");

    // The files did not exist at the first round: nothing sounded, so it ends.
    for (size_t i = 0; i < 3; ++i) hand->end(i);
    EXPECT_EQ(hand->count(), 3u);
    sounds->onRingStop(nullptr);

    sounds->onRingStart(nullptr);
    ASSERT_EQ(hand->count(), 6u);
    char buf[64];
    // Reads stand in for the player's work. Without them bytesRead stays 0 and the round would not
    // repeat.
    for (size_t i = 3; i < 6; ++i) EXPECT_GT(hand->at(i)->source->read(buf, sizeof buf), 0);
    // The ends come out of order on purpose: a restart depends on the round's list becoming empty,
    // not on which ringer finishes last.
    hand->end(4);
    hand->end(3);
    EXPECT_EQ(hand->count(), 6u) << "restarted before the last ringer ended";
    hand->end(5);
    EXPECT_EQ(hand->devicesFrom(6), (Texts{"r1", "r2", "r3"}));

    // Every end reached the device manager's observers.
    EXPECT_EQ(counter.finished.load(), 6);

    sounds->onRingStop(nullptr);
    EXPECT_FALSE(sounds->isRinging());
    for (size_t i = 6; i < 9; ++i) EXPECT_TRUE(hand->at(i)->stopped) << i;
    // These ends arrive after the stop, as they would from a real player, and must not start a
    // tenth playout.
    for (size_t i = 6; i < 9; ++i) hand->end(i);
    EXPECT_EQ(hand->count(), 9u) << "rang again after the ring stopped";
}

TEST_F(Sounds, AlertPlaysOnceOnTheSelectedRingerAsItIs) {
    withHandPlayer();
    sounds->onRingStart(nullptr);
    // Written after ringing began, so the three ringtone sources are silent and the alert's source
    // alone has data.
    folder.wav("Sounds/CallPickupAlertNotification.wav", "a");
    capture::startCapture();
    sounds->playCallPickupAlertNotification();
    EXPECT_TRUE(capture::captured("SoundsAndAlerts::playCallPickupAlertNotification"));
    capture::stopCapture();
    // Three ringtone playouts come first, which puts the alert at index 3. It stays a single
    // playout although "AllDevices" is selected.
    ASSERT_EQ(hand->count(), 4u);
    EXPECT_EQ(hand->at(3)->deviceId(), "AllDevices");
    char buf[64];
    EXPECT_GT(hand->at(3)->source->read(buf, sizeof buf), 0);
    // The alert is not in the round's list, so its end neither repeats it nor restarts the
    // ringtone, though it read data.
    hand->end(3);
    EXPECT_EQ(hand->count(), 4u) << "the alert repeated";
    EXPECT_EQ(counter.finished.load(), 1);

    // With one ringer chosen the alert goes to it alone.
    ASSERT_TRUE(manager->setRingerDevice("r3"));
    sounds->playCallPickupAlertNotification();
    EXPECT_EQ(hand->devicesFrom(4), (Texts{"r3"}));
    sounds->onRingStop(nullptr);
}

TEST_F(Sounds, RingtoneRepeatsAcrossThreeRingersOnTheLibraryPlayer) {
    folder.wav("Ringtones/Sunrise.wav", "s", 6400);
    withLibraryPlayer(true);
    sounds->onRingStart(nullptr);
    // Nine playouts are three rounds, so at least two restarts came from the library's own end
    // reports.
    ASSERT_TRUE(eventually([&] { return recording->count() >= 9; }));
    sounds->onRingStop(nullptr);
    EXPECT_FALSE(sounds->isRinging());

    // Rounds of r1, r2, r3 in the manager's order, none overlapping the last.
    Texts devices = recording->devices();
    for (size_t i = 0; i < devices.size(); ++i)
        EXPECT_EQ(devices[i], std::string("r") + char('1' + i % 3)) << i;
    // A round is started under the component's lock and onRingStop needs the same lock, so a stop
    // cannot cut a round short.
    EXPECT_EQ(devices.size() % 3, 0u);
    EXPECT_EQ(recording->overlaps(), 0);
    // Every playout reported its end, and no further round started.
    const size_t total = recording->count();
    ASSERT_TRUE(eventually([&] { return counter.finished.load() == static_cast<int>(total); }));
    // Leaves time for a wrongly started round to show up before the count is compared again.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(recording->count(), total);
}

TEST_F(Sounds, UnplayableRingtoneIsNotRestartedWithoutPause) {
    struct Case {
        const char* what;
        std::function<void()> prepare;
    } cases[] = {
        {"missing file", [] {}},
        {"empty file", [&] { folder.raw("Ringtones/Sunrise.wav", ""); }},
    };
    withLibraryPlayer(true);
    for (const auto& c : cases) {
        c.prepare();
        const size_t before = recording->count();
        const int finishedBefore = counter.finished.load();
        capture::startCapture();
        sounds->onRingStart(nullptr);
        // Three ends close the round. The pause that follows would let an instant player run
        // through many more rounds if the restart were not held back.
        ASSERT_TRUE(eventually([&] { return counter.finished.load() - finishedBefore == 3; })) << c.what;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(recording->count() - before, 3u) << c.what;
        // The call itself goes on: giving up the sound does not end the ringing state, which lasts
        // until onRingStop.
        EXPECT_TRUE(sounds->isRinging()) << c.what;
        EXPECT_TRUE(capture::captured("The ringtone played nothing")) << c.what;
        capture::stopCapture();
        sounds->onRingStop(nullptr);
    }
    // Once the file is there the next call rings in rounds again.
    folder.wav("Ringtones/Sunrise.wav", "s", 640);
    const size_t before = recording->count();
    sounds->onRingStart(nullptr);
    // Six playouts mean a second round, which shows that the earlier silent round does not carry
    // over into a new call.
    EXPECT_TRUE(eventually([&] { return recording->count() - before >= 6; }));
    sounds->onRingStop(nullptr);
}

TEST_F(Sounds, StopWhilePlayingEndsTheRingtoneAndRestoresSpeakerVolumes) {
    folder.wav("Ringtones/Sunrise.wav", "s", 320000);  // ten seconds at real pace
    withLibraryPlayer(false);
    sounds->onRingStart(nullptr);
    ASSERT_EQ(recording->count(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(recording->playing(i));
    // Volume calls from the ring start have to be through before the list is cleared, or they
    // would mix with those from the stop.
    lib->control().waitIdle();
    lib->control().clearVolumeCalls();

    sounds->onRingStop(nullptr);
    EXPECT_EQ(appliedVolumes(), (Texts{"r1=50", "r2=50", "r3=50"}));  // the speakers' stored volumes
    // Each stopped playout still reports its end once, and the unchanged count afterwards shows
    // that these reports started no new round.
    ASSERT_TRUE(eventually([&] { return counter.finished.load() == 3; }));
    for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(recording->playing(i));
    EXPECT_EQ(recording->count(), 3u);

    // A silenced call: nothing sounds, the volumes are still restored.
    sounds->setMuteRingtones(true);
    sounds->setDNDState(true);
    sounds->onRingStart(nullptr);
    lib->control().clearVolumeCalls();
    sounds->onRingStop(nullptr);
    EXPECT_EQ(recording->count(), 3u);
    EXPECT_EQ(appliedVolumes(), (Texts{"r1=50", "r2=50", "r3=50"}));
}

TEST_F(Sounds, RingerVolumeFollowsTheRingingState) {
    folder.wav("Ringtones/Sunrise.wav", "s", 320000);
    withLibraryPlayer(false);
    ASSERT_TRUE(manager->setRingerDevice("r2"));
    // The later "r2=30" therefore has to come from the ring start, since the list is cleared in
    // between.
    manager->setRingerVolume(30, "r2");  // not ringing: stored only
    lib->control().waitIdle();
    lib->control().clearVolumeCalls();

    sounds->onRingStart(nullptr);
    EXPECT_EQ(recording->devices(), (Texts{"r2"}));
    EXPECT_EQ(appliedVolumes(), (Texts{"r2=30"})) << "the stored ringer volume goes out when ringing starts";
    lib->control().clearVolumeCalls();

    // While ringing a change reaches the device at once; to "AllDevices", every ringer.
    manager->setRingerVolume(70, "r2");
    manager->setRingerVolume(40, "AllDevices");
    // The first change gives one call; the second, sent to "AllDevices", gives one for each of the
    // three ringers, four in all.
    EXPECT_EQ(appliedVolumes(), (Texts{"r2=70", "r1=40", "r2=40", "r3=40"}));
    sounds->onRingStop(nullptr);
    lib->control().clearVolumeCalls();

    // After the stop the manager is back to storing: no device call goes out, yet the selected
    // ringer reports 90.
    manager->setRingerVolume(90, "r2");
    EXPECT_TRUE(appliedVolumes().empty());
    EXPECT_EQ(manager->getRingerDevice().getVolume(), 90);
}

TEST_F(Sounds, TestSoundPlaysOnTheSpeakerAndReportsItsEnd) {
    withLibraryPlayer(false);
    sounds->stopTestSound();  // nothing started yet: nothing to stop
    EXPECT_EQ(recording->count(), 0u);

    // A short test sound ends by itself and is reported.
    folder.wav("Sounds/testSpeakerRingtone.wav", "t", 640);
    sounds->playTestSound();
    // 640 bytes last 20 ms at real pace, so this end comes without a stop.
    ASSERT_TRUE(eventually([&] { return counter.finished.load() == 1; }));

    folder.wav("Sounds/testSpeakerRingtone.wav", "t", 320000);  // ten seconds at real pace
    // Two long sounds run side by side: index 1 stays in the component's table, while index 2 is
    // the one stopTestSound knows.
    sounds->playTestSound();
    sounds->playTestSound();
    ASSERT_EQ(recording->devices(), (Texts{"r2", "r2", "r2"}));
    sounds->stopTestSound();
    // One end from the short sound and one from the stopped sound at index 2; index 1 has not
    // reported.
    ASSERT_TRUE(eventually([&] { return counter.finished.load() == 2; }));
    EXPECT_FALSE(recording->playing(2));
    EXPECT_TRUE(recording->playing(1)) << "only the latest test sound stops";

    // Through the device manager, as the hosted client's device dialog does.
    manager->stopTestSound();
    EXPECT_TRUE(recording->playing(1));
    manager->playTestSound();
    ASSERT_EQ(recording->count(), 4u);
    manager->stopTestSound();
    ASSERT_TRUE(eventually([&] { return counter.finished.load() == 3; }));

    // Going away stops the sound still playing.
    ASSERT_TRUE(recording->playing(1));
    // The destructor detaches from the player and the manager before it stops the remaining
    // playout, so that last end is not counted and the total stays at 3.
    sounds.reset();
    EXPECT_TRUE(eventually([&] { return !recording->playing(1); }));
    EXPECT_EQ(counter.finished.load(), 3) << "a report reached the component after it went away";
}

// Ringing starts and stops on one thread while the device dialog plays and stops
// test sounds on another and the player restarts rounds on its own threads.
TEST_F(Sounds, RingingAndTestSoundsFromSeveralThreads) {
    folder.wav("Ringtones/Sunrise.wav", "s", 640);
    folder.wav("Sounds/testSpeakerRingtone.wav", "t", 640);
    withLibraryPlayer(true);
    // The short wait lets some rounds restart before the stop, so stops meet end reports at
    // varying moments.
    std::thread calls([&] {
        for (int i = 0; i < 20; ++i) {
            sounds->onRingStart(nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            sounds->onRingStop(nullptr);
        }
    });
    std::thread dialog([&] {
        for (int i = 0; i < 20; ++i) {
            manager->playTestSound();
            manager->stopTestSound();
            sounds->playCallPickupAlertNotification();
        }
    });
    // Both threads have to finish before the counts are compared, since either could still start a
    // playout.
    calls.join();
    dialog.join();
    EXPECT_FALSE(sounds->isRinging());
    // Every playout started reports its end once, and nothing starts afterwards.
    ASSERT_TRUE(eventually([&] { return counter.finished.load() == static_cast<int>(recording->count()); }))
        << counter.finished.load() << " of " << recording->count();
    const size_t total = recording->count();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(recording->count(), total);
    EXPECT_EQ(counter.finished.load(), static_cast<int>(total));
}

}  // namespace

// Every file the sounds component names is generated by the build beside qzc, in
// the format the device library plays.
TEST(SoundFiles, EveryNamedFileIsGeneratedAsPlayableWav) {
    std::vector<std::string> names;
    for (int i = 0; i < tolq::qzc::SoundsAndAlerts::kRingtoneCount; ++i)
        names.push_back(std::string("Ringtones/") + tolq::qzc::SoundsAndAlerts::kRingtones[i] + ".wav");
    names.push_back("Sounds/CallPickupAlertNotification.wav");
    names.push_back("Sounds/testSpeakerRingtone.wav");
    for (const std::string& name : names) {
        std::ifstream in(std::string(QZC_SOUNDS_DIR) + "/" + name, std::ios::binary);
        ASSERT_TRUE(in.is_open()) << name;
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Also makes sure that the fixed header offsets read below lie inside the file.
        ASSERT_GT(bytes.size(), 44u + 3200u) << name << ": at least a tenth of a second of sound";
        // Puts the bytes together low one first, whatever the host's order. The uint8_t casts stop
        // a negative char from spreading its sign: 0x80, 0x3E gives 0x3E80, which is 16000.
        auto u16 = [&](size_t at) { return uint16_t(uint8_t(bytes[at]) | uint8_t(bytes[at + 1]) << 8); };
        auto u32 = [&](size_t at) { return uint32_t(u16(at)) | uint32_t(u16(at + 2)) << 16; };
        EXPECT_EQ("RIFF", bytes.substr(0, 4)) << name;
        EXPECT_EQ("WAVE", bytes.substr(8, 4)) << name;
        EXPECT_EQ(1, u16(20)) << name << ": PCM";
        EXPECT_EQ(1, u16(22)) << name << ": mono";
        EXPECT_EQ(16000u, u32(24)) << name;
        EXPECT_EQ(16, u16(34)) << name << ": 16-bit";
        // The data length at offset 40 must cover the rest of the file, so the header is exactly
        // 44 bytes and nothing follows the samples.
        EXPECT_EQ(bytes.size() - 44, u32(40)) << name;
        bool audible = false;
        // Steps through whole 16-bit samples and stops at the first above 3000, out of a maximum
        // of 32767. A file of silence or very faint sound never gets there and fails.
        for (size_t i = 44; i + 1 < bytes.size() && !audible; i += 2) audible = int16_t(u16(i)) > 3000;
        EXPECT_TRUE(audible) << name;
    }
}

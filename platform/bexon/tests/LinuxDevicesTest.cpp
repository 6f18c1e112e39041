// The library on ALSA, against PCMs of a test configuration (ALSA_CONFIG_PATH):
// files stand in for the speaker and the microphone, so what a playout plays is
// read back and what the meter hears is written beforehand.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "bexon/Bexon.h"

using namespace dqv;

namespace {

// Plays into and records from file-backed ALSA PCMs, then compares files, byte counts, levels and
// device lists. The fixture writes the microphone's samples and the configuration into a temporary
// folder and sets ALSA_CONFIG_PATH before a test creates its library. Bytes feeds a playout whose
// output readFile fetches back, and Ends lets the test wait until the playout has stopped. For
// hot-plugging, writeConfig changes the configuration, a rescan picks up the difference and
// HotPlug lists the resulting events.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Hands out its data in pieces and returns 0 once it is used up: 6400 bytes asked for 4096 at a
// time give 4096, 2304, then 0. The position does not pass the end, so the subtraction in read
// cannot wrap.
struct Bytes : Source {
    std::string data;
    size_t at = 0;
    explicit Bytes(std::string d) : data(std::move(d)) {}
    int read(char* buffer, int size) override {
        size_t n = std::min(static_cast<size_t>(size), data.size() - at);
        std::copy(data.begin() + at, data.begin() + at + n, buffer);
        at += n;
        return static_cast<int>(n);
    }
};

struct Ends : PcmPlayer_Observer {
    std::mutex m;
    std::condition_variable cv;
    int ended = 0;
    void onPlayoutStopped(PcmPlayoutPtr) override {
        std::lock_guard<std::mutex> g(m);
        ++ended;
        cv.notify_all();
    }
    // The count is a running total, so a stop that came before the call is not missed, and wait(2)
    // after wait(1) waits for one more. False means ten seconds passed without it.
    bool wait(int count) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(10), [&] { return ended >= count; });
    }
};

class AlsaDevices : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        char tmpl[] = "/tmp/bexon-alsa-XXXXXX";
        dir = mkdtemp(tmpl);
        // The microphone hears a tone whose peak is half of full scale.
        std::string tone;
        for (int i = 0; i < 16000; ++i) {
            // 16384 of 32768 is 0.5, the level the meter test expects. The negative half is
            // smaller, 8000 of 32768 or about 0.24, so it does not set the peak.
            int16_t v = static_cast<int16_t>((i % 8 < 4) ? 16384 : -8000);
            tone.append(reinterpret_cast<const char*>(&v), 2);
        }
        // The temporary stream is closed at the end of this statement, so the samples are on file
        // before a PCM opens it.
        std::ofstream(dir + "/mic.raw", std::ios::binary) << tone;
        writeConfig(false);
        setenv("ALSA_CONFIG_PATH", (dir + "/asound.conf").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("ALSA_CONFIG_PATH");
        std::system(("rm -rf " + dir).c_str());
    }
    void writeConfig(bool withExtra) {
        // One-way PCMs: only one side of an asym PCM is defined.
        std::ofstream c(dir + "/asound.conf");
        // The headset is a plain file PCM without asym and so works in both directions, which is
        // why it is listed twice. For the microphone, infile supplies the samples that are
        // captured. The hint blocks make the PCMs appear, with their descriptions, when ALSA's
        // names are enumerated.
        c << "pcm.tolq_speaker {\n type asym\n playback.pcm { type file slave.pcm { type null } file \"" << dir
          << "/speaker.raw\" format \"raw\" }\n hint { show on description \"Test Speaker\" }\n}\n"
          << "pcm.tolq_mic {\n type asym\n capture.pcm { type file slave.pcm { type null } file \"/dev/null\" "
          << "infile \"" << dir << "/mic.raw\" format \"raw\" }\n hint { show on description \"Test Microphone\" }\n}\n"
          << "pcm.tolq_headset {\n type file\n slave.pcm { type null }\n file \"" << dir
          << "/headset.raw\"\n format \"raw\"\n hint { show on description \"Test Headset\" }\n}\n";
        if (withExtra)
            c << "pcm.tolq_extra {\n type asym\n playback.pcm { type null }\n hint { show on description \"Plugged Later\" }\n}\n";
        // Closed before the time is set, since writing out the buffered text afterwards would
        // change the time again.
        c.close();
        // A changed file is read again only when its time differs.
        static int bump = 0;
        // The counter grows with each call, so two writes within one second still differ: T+1,
        // then T+2. Braced values are evaluated from left to right, so the second one, the
        // modification time, already sees the raised counter.
        utimbuf t{std::time(nullptr) + (++bump), std::time(nullptr) + bump};
        utime((dir + "/asound.conf").c_str(), &t);
    }
    // Keeps the order in which the monitor returns the devices, so a test that compares this text
    // also fixes that order.
    static std::string list(const std::shared_ptr<Bexon>& lib) {
        std::string out;
        for (const auto& d : lib->getDeviceMonitor()->getAllDeviceInfos())
            out += d->getId() + "=" + std::to_string(d->getType()) + " " + d->getName() + " [" +
                   d->getHardwareId() + "]\n";
        return out;
    }
};

TEST_F(AlsaDevices, PcmsOfTheConfigurationAreListedByDirection) {
    auto lib = Bexon::create(BackendKind::Linux);
    EXPECT_EQ(list(lib),
              "alsa:out:tolq_speaker=2 Test Speaker [alsa:tolq_speaker]\n"
              "alsa:in:tolq_mic=1 Test Microphone [alsa:tolq_mic]\n"
              "alsa:in:tolq_headset=1 Test Headset [alsa:tolq_headset]\n"
              "alsa:out:tolq_headset=2 Test Headset [alsa:tolq_headset]\n");
    auto mic = lib->getDeviceMonitor()->getDeviceInfo("alsa:in:tolq_mic");
    ASSERT_TRUE(mic);
    EXPECT_TRUE(mic->isRecordable());
    EXPECT_FALSE(mic->isPlayable());
    EXPECT_EQ(mic->getRecordId(), "alsa:in:tolq_mic");
}

TEST_F(AlsaDevices, NodesThatAreNoCamerasAreLeftOut) {
    // A video node that does not answer the capability query (here a plain
    // file) is no camera.
    std::ofstream(dir + "/video0") << "not a device";
    // Set just while the library is created. The four sound devices must still be there
    // afterwards: a rejected video node does not spoil the rest of the list.
    setenv("BEXON_V4L2_DIR", dir.c_str(), 1);
    auto lib = Bexon::create(BackendKind::Linux);
    unsetenv("BEXON_V4L2_DIR");
    for (const auto& d : lib->getDeviceMonitor()->getAllDeviceInfos()) EXPECT_FALSE(d->isCapturable()) << d->getId();
    EXPECT_EQ(lib->getDeviceMonitor()->getAllDeviceInfos().size(), 4u);
}

TEST_F(AlsaDevices, SettingChoosesTheBackEnd) {
    // Both libraries are created without an argument, so the variable alone decides. Four devices
    // show the ALSA back end, an empty list the in-memory one.
    setenv("BEXON_BACKEND", "alsa", 1);
    auto machine = Bexon::create();
    setenv("BEXON_BACKEND", "memory", 1);
    auto memory = Bexon::create();
    unsetenv("BEXON_BACKEND");
    EXPECT_EQ(machine->getDeviceMonitor()->getAllDeviceInfos().size(), 4u);
    EXPECT_TRUE(memory->getDeviceMonitor()->getAllDeviceInfos().empty());
}

TEST_F(AlsaDevices, PlayoutBytesLandInThePcmsFile) {
    auto lib = Bexon::create(BackendKind::Linux);
    Ends ends;
    lib->getPcmPlayer()->addObserver(&ends);
    std::string ring;
    // Multiplying by 7, which is odd, runs through all 256 byte values before repeating, so lost,
    // doubled or shifted bytes show up in the comparison.
    for (int i = 0; i < 6400; ++i) ring += static_cast<char>(i * 7);
    auto playout = lib->getPcmPlayer()->startPlayout(1, "alsa:out:tolq_speaker", std::make_shared<Bytes>(ring));
    ASSERT_TRUE(playout);
    // The byte count and the file are compared after the stop has been reported; before that,
    // either could still be growing.
    ASSERT_TRUE(ends.wait(1));
    EXPECT_EQ(playout->bytesPlayed(), 6400);
    EXPECT_EQ(readFile(dir + "/speaker.raw"), ring);

    // A playout stopped half-way ends once, with what was played so far.
    auto second = lib->getPcmPlayer()->startPlayout(1, "alsa:out:tolq_headset",
                                                   std::make_shared<Bytes>(std::string(32000, 'x')));
    ASSERT_TRUE(second);
    // Long enough for some bytes to be played, too short for all 32000; the two bounds on
    // bytesPlayed below depend on that.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    second->stop();
    ASSERT_TRUE(ends.wait(2));
    EXPECT_LT(second->bytesPlayed(), 32000);
    EXPECT_GT(second->bytesPlayed(), 0);
    // The file may hold less than was counted as played, but not more. The cast avoids comparing a
    // signed with an unsigned number.
    EXPECT_LE(static_cast<long long>(readFile(dir + "/headset.raw").size()), second->bytesPlayed());

    // Neither a microphone nor a device the machine lacks plays anything.
    EXPECT_FALSE(lib->getPcmPlayer()->startPlayout(1, "alsa:in:tolq_mic", std::make_shared<Bytes>(ring)));
    EXPECT_FALSE(lib->getPcmPlayer()->startPlayout(1, "alsa:out:nothing", std::make_shared<Bytes>(ring)));
    // The observer is a local object and has to be taken out before it goes.
    lib->getPcmPlayer()->removeObserver(&ends);
}

TEST_F(AlsaDevices, MeterReadsTheMicrophone) {
    auto lib = Bexon::create(BackendKind::Linux);
    auto volumes = lib->getVolumeControl();
    EXPECT_EQ(volumes->getPeakLevel("alsa:in:tolq_mic"), -1.0f);  // not running
    EXPECT_EQ(volumes->startPeakMeter("alsa:in:tolq_mic"), VOLUME_OK);
    float level = -1.0f;
    // The meter needs time for its first reading and gives -1 until then. The loop ends at the
    // first real level, or after 100 rounds of 20 ms, about two seconds, and then the comparison
    // below fails.
    for (int i = 0; i < 100 && level < 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        level = volumes->getPeakLevel("alsa:in:tolq_mic");
    }
    EXPECT_FLOAT_EQ(level, 0.5f);
    EXPECT_EQ(volumes->stopPeakMeter("alsa:in:tolq_mic"), VOLUME_OK);
    // Stopping discards the last reading: the answer is -1 again, not 0.5.
    EXPECT_EQ(volumes->getPeakLevel("alsa:in:tolq_mic"), -1.0f);
    // Levels of a PCM without a mixer of its own are kept by the library.
    EXPECT_EQ(volumes->setApplicationVolume("alsa:out:tolq_speaker", 30), VOLUME_OK);
    EXPECT_EQ(volumes->getApplicationVolume("alsa:out:tolq_speaker"), 30);
    EXPECT_EQ(volumes->setApplicationVolume("alsa:out:tolq_speaker", 130), VOLUME_BAD_LEVEL);
}

// The list has no lock, so it is read after waitIdle has returned.
struct HotPlug : DeviceMonitor_Observer {
    std::vector<std::string> events;
    void onDeviceAdded(DeviceInfoPtr i) override { events.push_back("added " + i->getId()); }
    void onDeviceRemoved(DeviceInfoPtr i) override { events.push_back("removed " + i->getId()); }
    void onDeviceChanged(DeviceInfoPtr i) override { events.push_back("changed " + i->getId()); }
};

TEST_F(AlsaDevices, RescanReportsWhatCameAndWent) {
    auto lib = Bexon::create(BackendKind::Linux);
    HotPlug seen;
    // Added once the library exists; the four PCMs present from the start appear in none of the
    // expected events.
    lib->getDeviceMonitor()->addObserver(&seen);
    writeConfig(true);
    lib->control().rescan();
    lib->control().waitIdle();
    // The whole list is compared, so a "changed" event for a PCM that stayed the same would fail
    // here, although the configuration file was rewritten.
    EXPECT_EQ(seen.events, (std::vector<std::string>{"added alsa:out:tolq_extra"}));
    writeConfig(false);
    lib->control().rescan();
    // Must add no event: a second "removed" would make the list below one entry too long.
    lib->control().rescan();  // nothing changed since
    lib->control().waitIdle();
    EXPECT_EQ(seen.events, (std::vector<std::string>{"added alsa:out:tolq_extra", "removed alsa:out:tolq_extra"}));
    lib->getDeviceMonitor()->removeObserver(&seen);
}

}  // namespace

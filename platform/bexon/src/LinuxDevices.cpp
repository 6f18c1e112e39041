// The library on a Linux thin client: audio devices from ALSA, cameras from
// V4L2, hot-plug from udev, levels through the ALSA mixer, peaks from a capture
// PCM and playouts into a playback PCM.
#include <alsa/asoundlib.h>
#include <dirent.h>
#include <fcntl.h>
#include <libudev.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "Backend.h"

namespace dqv {

namespace {

void logLine(const std::string& text) { std::fprintf(stderr, "bexon: %s\n", text.c_str()); }

// The direction is part of the id, so a PCM that both records and plays gets two distinct ids.
// pcmOf strips the prefix again to get the name ALSA knows.
const char* const kInPrefix = "alsa:in:";
const char* const kOutPrefix = "alsa:out:";
const char* const kCameraPrefix = "v4l2:";

// 16-bit mono at 16 kHz, as the playouts and the meter use it.
const unsigned kRate = 16000;
// In microseconds: 100 ms, which is 1600 frames at this rate.
const unsigned kLatencyUs = 100000;

// A file that is missing or can't be read gives an empty string, which usbIds takes as "no such
// attribute here".
std::string readLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// USB ids of the device behind a sysfs node: the node itself or its parent
// (an interface's parent is the USB device).
void usbIds(const std::string& node, std::string& vendor, std::string& product) {
    // The first level with an idVendor wins. If neither has one, as with a built-in card, both
    // strings stay as the caller passed them.
    for (const char* up : {"/device/", "/device/../"}) {
        std::string v = readLine(node + up + "idVendor");
        if (!v.empty()) {
            vendor = v;
            product = readLine(node + up + "idProduct");
            return;
        }
    }
}

// Empty when the path doesn't resolve; probeAlsa then keeps its fallback hardware id.
std::string realPath(const std::string& path) {
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

// Names of PCMs that are views of other devices or sound servers.
bool skippedPcm(const std::string& name) {
    // Asked only for names without a colon; names with one are chosen by their card in probeAlsa.
    static const std::set<std::string> views = {"null",  "default",  "sysdefault", "pulse", "pipewire",
                                                "jack",  "oss",      "lavrate",    "samplerate", "speexrate",
                                                "upmix", "vdownmix", "speex",      "a52",   "usbstream"};
    return views.count(name) > 0;
}

// "default:CARD=PCH,DEV=0" gives "PCH". Without "CARD=" the result is empty, which callers read as
// a PCM that belongs to no card.
std::string cardOf(const std::string& pcm) {
    size_t at = pcm.find("CARD=");
    if (at == std::string::npos) return std::string();
    size_t end = pcm.find(',', at);
    return pcm.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5);
}

// An id with neither prefix, such as a camera's, gives an empty string.
std::string pcmOf(const std::string& id) {
    if (id.compare(0, std::strlen(kInPrefix), kInPrefix) == 0) return id.substr(std::strlen(kInPrefix));
    if (id.compare(0, std::strlen(kOutPrefix), kOutPrefix) == 0) return id.substr(std::strlen(kOutPrefix));
    return std::string();
}

// Stands in for ALSA's error handler while probeAlsa tries PCMs, since failed opens are expected
// there and would otherwise fill stderr.
void quiet(const char*, int, const char*, int, const char*, ...) {}

// Whether the PCM opens in that direction; a device busy with another program
// still counts.
bool opens(const std::string& name, snd_pcm_stream_t stream) {
    snd_pcm_t* pcm = nullptr;
    // Non-blocking, so a PCM in use answers with an error at once instead of holding up the probe
    // until it is free.
    int rc = snd_pcm_open(&pcm, name.c_str(), stream, SND_PCM_NONBLOCK);
    if (rc == 0) snd_pcm_close(pcm);
    return rc == 0 || rc == -EBUSY || rc == -EAGAIN;
}

// Works in two passes. The first copies the hints and notes which cards have a "default:" PCM; the
// second picks the entries to report. They can't be merged, because a card's "sysdefault:" entry
// may be listed before its "default:" one.
void probeAlsa(std::vector<DeviceProfile>& out) {
    // The configuration is read afresh: a card plugged in brings its own.
    snd_config_update_free_global();
    void** hints = nullptr;
    if (snd_device_name_hint(-1, "pcm", &hints) < 0 || !hints) {
        logLine("no ALSA device hints");
        return;
    }
    struct Hint {
        std::string name, description, io;
    };
    std::vector<Hint> found;
    std::set<std::string> cardsWithDefault;
    for (void** h = hints; *h; ++h) {
        // Each call returns a string that the caller must free, or null when the hint lacks that
        // field. The values are therefore copied into Hint before the three frees.
        char* n = snd_device_name_get_hint(*h, "NAME");
        char* d = snd_device_name_get_hint(*h, "DESC");
        char* io = snd_device_name_get_hint(*h, "IOID");
        Hint hint{n ? n : "", d ? d : "", io ? io : ""};
        std::free(n);
        std::free(d);
        std::free(io);
        if (hint.name.empty()) continue;
        if (hint.name.compare(0, 8, "default:") == 0) cardsWithDefault.insert(cardOf(hint.name));
        found.push_back(hint);
    }
    snd_device_name_free_hint(hints);

    for (const Hint& h : found) {
        const std::string& name = h.name;
        std::string card;
        if (name.find(':') != std::string::npos) {
            // One entry per card: its default PCM (the system default when the
            // card has no default of its own).
            card = cardOf(name);
            bool isDefault = name.compare(0, 8, "default:") == 0;
            bool isSysDefault = name.compare(0, 11, "sysdefault:") == 0;
            // If a card lists "front:CARD=PCH", "sysdefault:CARD=PCH" and "default:CARD=PCH", just
            // the last is kept. Without that one, "sysdefault:" takes its place.
            if (!(isDefault || (isSysDefault && !cardsWithDefault.count(card)))) continue;
        } else if (skippedPcm(name)) {
            continue;
        }
        DeviceProfile p;
        // Descriptions can span several lines and the first one serves as the name. Without a line
        // break find returns npos, and substr then takes the whole text.
        p.name = h.description.substr(0, h.description.find('\n'));
        if (p.name.empty()) p.name = name;
        // A fallback for PCMs without a card or a sysfs node. Otherwise the resolved sysfs path
        // replaces it below.
        p.hardwareId = "alsa:" + name;
        if (!card.empty()) {
            int index = snd_card_get_index(card.c_str());
            if (index >= 0) {
                const std::string node = "/sys/class/sound/card" + std::to_string(index);
                usbIds(node, p.vendorId, p.productId);
                std::string path = realPath(node + "/device");
                if (!path.empty()) p.hardwareId = path;
            }
        }
        // A PCM that records and plays is two devices of one piece of hardware,
        // as a headset is. Without a direction in its hint, the PCM is tried.
        bool input = h.io == "Input", output = h.io == "Output";
        if (h.io.empty()) {
            // Setting the handler to null afterwards brings back ALSA's own, so errors outside
            // these trial opens are printed again.
            snd_lib_error_set_handler(quiet);
            input = opens(name, SND_PCM_STREAM_CAPTURE);
            output = opens(name, SND_PCM_STREAM_PLAYBACK);
            snd_lib_error_set_handler(nullptr);
        }
        if (input) {
            // A copy of the shared profile: the record and playout entries of one PCM thus carry
            // the same hardwareId and USB ids, which ties them together.
            DeviceProfile in = p;
            in.id = kInPrefix + name;
            in.type = DEVICE_RECORD;
            in.recordId = in.id;
            in.recordName = in.name;
            out.push_back(in);
        }
        if (output) {
            DeviceProfile play = p;
            play.id = kOutPrefix + name;
            play.type = DEVICE_PLAYOUT;
            play.playoutId = play.id;
            play.playoutName = play.name;
            out.push_back(play);
        }
    }
}

void probeCameras(std::vector<DeviceProfile>& out) {
    // A non-empty BEXON_V4L2_DIR replaces /dev as the place to look. If the directory can't be
    // opened, there are simply no cameras.
    const char* env = std::getenv("BEXON_V4L2_DIR");
    const std::string dir = env && *env ? env : "/dev";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> nodes;
    while (dirent* e = ::readdir(d))
        if (std::strncmp(e->d_name, "video", 5) == 0) nodes.push_back(e->d_name);
    ::closedir(d);
    // readdir promises no order, so sorting makes repeated probes list the cameras alike. The
    // order is that of text: "video10" comes before "video2".
    std::sort(nodes.begin(), nodes.end());
    for (const std::string& node : nodes) {
        const std::string path = dir + "/" + node;
        int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        v4l2_capability cap{};
        bool ok = ::ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0;
        ::close(fd);
        if (!ok) continue;
        // With this flag set, capabilities describes the whole physical device and device_caps
        // just the opened node. Testing the former would let a camera's metadata node pass as a
        // camera.
        unsigned caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
        // Metadata and output nodes of a camera are no cameras of their own.
        if (!(caps & V4L2_CAP_VIDEO_CAPTURE)) continue;
        DeviceProfile p;
        p.id = kCameraPrefix + path;
        p.name = reinterpret_cast<const char*>(cap.card);
        p.hardwareId = reinterpret_cast<const char*>(cap.bus_info);
        p.type = DEVICE_CAPTURE;
        p.captureId = p.id;
        p.captureName = p.name;
        usbIds("/sys/class/video4linux/" + node, p.vendorId, p.productId);
        out.push_back(p);
    }
}

// Sets every channel of the first mixer element of the list that the card has.
void setMixer(int card, bool capture, int level) {
    snd_mixer_t* mixer = nullptr;
    if (snd_mixer_open(&mixer, 0) < 0) return;
    const std::string name = "hw:" + std::to_string(card);
    // The order is fixed by ALSA: a mixer is attached to a card, then the simple element class is
    // registered, and only load fills in the elements that the search below can find.
    if (snd_mixer_attach(mixer, name.c_str()) < 0 || snd_mixer_selem_register(mixer, nullptr, nullptr) < 0 ||
        snd_mixer_load(mixer) < 0) {
        snd_mixer_close(mixer);
        logLine("no mixer on " + name);
        return;
    }
    // The order is the preference: if a card has both "PCM" and "Master", only "PCM" is set.
    const char* const playback[] = {"PCM", "Master", "Speaker", "Headphone"};
    const char* const record[] = {"Capture", "Mic"};
    const auto& list = capture ? std::vector<const char*>(std::begin(record), std::end(record))
                               : std::vector<const char*>(std::begin(playback), std::end(playback));
    bool done = false;
    for (const char* element : list) {
        snd_mixer_selem_id_t* sid;
        snd_mixer_selem_id_alloca(&sid);
        snd_mixer_selem_id_set_name(sid, element);
        snd_mixer_elem_t* e = snd_mixer_find_selem(mixer, sid);
        // An element that is missing, or has no volume in the wanted direction, leaves done false,
        // so the search goes on with the next name.
        if (!e) continue;
        long low = 0, high = 0;
        if (capture && snd_mixer_selem_has_capture_volume(e)) {
            snd_mixer_selem_get_capture_volume_range(e, &low, &high);
            // Maps 0 to 100 onto the card's own range. With a range of 0 to 87, level 50 gives 87
            // * 50 / 100 = 43. Multiplying first matters: in integers, 50 / 100 would be 0.
            snd_mixer_selem_set_capture_volume_all(e, low + (high - low) * level / 100);
            done = true;
        } else if (!capture && snd_mixer_selem_has_playback_volume(e)) {
            snd_mixer_selem_get_playback_volume_range(e, &low, &high);
            snd_mixer_selem_set_playback_volume_all(e, low + (high - low) * level / 100);
            done = true;
        }
        if (done) break;
    }
    if (!done) logLine("no " + std::string(capture ? "capture" : "playback") + " volume on " + name);
    snd_mixer_close(mixer);
}

// Owns its PCM and closes it when destroyed. write blocks while the device's buffer is full, which
// paces the caller.
class AlsaSink : public PcmSink {
public:
    explicit AlsaSink(snd_pcm_t* pcm) : pcm_(pcm) {}
    ~AlsaSink() override {
        // drop throws away what is still queued, while drain waits until it has been played. So
        // destroying a sink may block unless discard was called before.
        if (discard_)
            snd_pcm_drop(pcm_);
        else
            snd_pcm_drain(pcm_);
        snd_pcm_close(pcm_);
    }
    void discard() override { discard_ = true; }
    bool write(const char* data, int size) override {
        // The size is in bytes and a frame is one 16-bit sample: 640 bytes are 320 frames.
        snd_pcm_uframes_t frames = static_cast<snd_pcm_uframes_t>(size / 2);
        while (frames > 0) {
            snd_pcm_sframes_t n = snd_pcm_writei(pcm_, data, frames);
            if (n < 0) {
                // Recovers from an underrun or a suspend, after which the same data is tried
                // again. Any other error comes back negative and ends the playout.
                if (snd_pcm_recover(pcm_, static_cast<int>(n), 1) < 0) {
                    logLine(std::string("playout failed: ") + snd_strerror(static_cast<int>(n)));
                    return false;
                }
                continue;
            }
            // writei may take fewer frames than offered, so both the count and the pointer move on
            // by what it took.
            frames -= static_cast<snd_pcm_uframes_t>(n);
            data += n * 2;
        }
        return true;
    }

private:
    snd_pcm_t* pcm_;
    bool discard_ = false;
};

// The caller owns the PCM it gets. On failure the result is null, the reason is logged and nothing
// stays open.
snd_pcm_t* openPcm(const std::string& name, snd_pcm_stream_t stream) {
    snd_pcm_t* pcm = nullptr;
    int rc = snd_pcm_open(&pcm, name.c_str(), stream, 0);
    if (rc < 0) {
        logLine("cannot open " + name + ": " + snd_strerror(rc));
        return nullptr;
    }
    // The 1 before the latency lets ALSA resample, so a device that doesn't run at 16 kHz itself
    // can still be used.
    rc = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, kRate, 1, kLatencyUs);
    if (rc < 0) {
        logLine("cannot set up " + name + ": " + snd_strerror(rc));
        snd_pcm_close(pcm);
        return nullptr;
    }
    return pcm;
}

// Reads a capture PCM on a thread of its own and keeps the last block's peak.
class Meter {
public:
    // Takes over the PCM, and reading starts right away.
    explicit Meter(snd_pcm_t* pcm) : pcm_(pcm), thread_([this] { run(); }) {}
    // The thread must have ended before the PCM is closed, because run reads from it. stop_ is
    // looked at once per block, so the join waits for the block in progress.
    ~Meter() {
        stop_ = true;
        thread_.join();
        snd_pcm_close(pcm_);
    }
    float level() const { return level_.load(); }

private:
    void run() {
        // 320 samples at 16000 a second last 20 ms, the same step by which due advances.
        int16_t block[320];  // 20 ms
        auto due = std::chrono::steady_clock::now();
        while (!stop_) {
            // Devices that do not keep time themselves (null, files) are read at
            // the pace of real ones.
            due += std::chrono::milliseconds(20);
            // Sleeps until an absolute time that moves in fixed steps, so delays in reading don't
            // add up to a drift.
            std::this_thread::sleep_until(due);
            snd_pcm_sframes_t n = snd_pcm_readi(pcm_, block, 320);
            if (n < 0) {
                if (snd_pcm_recover(pcm_, static_cast<int>(n), 1) < 0) break;
                continue;
            }
            if (n == 0) continue;  // the source ran dry (a file): the last reading stays
            int peak = 0;
            // Each sample is widened to int before abs because -32768 has no positive counterpart
            // in 16 bits.
            for (snd_pcm_sframes_t i = 0; i < n; ++i) peak = std::max(peak, std::abs(static_cast<int>(block[i])));
            // Scales to 0.0 to 1.0: a peak of 16384 gives 0.5, and 32768, from the lowest sample,
            // gives exactly 1.0.
            level_ = static_cast<float>(peak) / 32768.0f;
        }
    }
    snd_pcm_t* pcm_;
    std::atomic<bool> stop_{false};
    // Stays at -1 until the first block has been read, the same value LinuxBackend::peak gives
    // when there is no meter.
    std::atomic<float> level_{-1.0f};
    // Must stay the last member: members are initialised in the order of declaration, and the
    // thread uses the PCM and both atomics as soon as it starts.
    std::thread thread_;
};

// Ties the helpers above to the Backend interface. m_ guards the map of meters alone; the udev
// watcher runs on its own thread and shares just stopWatch_ with the others.
class LinuxBackend : public Backend {
public:
    ~LinuxBackend() override {
        // The watcher goes first, so no callback can arrive while the meters are being torn down.
        unwatch();
        std::lock_guard<std::mutex> g(m_);
        meters_.clear();
    }

    // Can be called again, as the destructor does, because a joined thread is no longer joinable.
    // It must not be called from the changed callback: the watcher would then join itself.
    // stopWatch_ is not set back, so a watch started after this ends at once.
    void unwatch() override {
        stopWatch_ = true;
        if (watcher_.joinable()) watcher_.join();
    }

    std::vector<DeviceProfile> probe() override {
        std::vector<DeviceProfile> out;
        probeAlsa(out);
        probeCameras(out);
        return out;
    }

    void applyLevel(const DeviceProfile& device, VolumeCall::Op op, int level) override {
        const std::string pcm = pcmOf(device.id);
        // From "alsa:out:default:CARD=PCH" this gets "PCH", which ALSA turns into the card number
        // that setMixer needs.
        const std::string card = cardOf(pcm);
        if (card.empty()) return;  // a PCM of the configuration: no mixer of its own
        int index = snd_card_get_index(card.c_str());
        if (index < 0) return;
        // An input gain goes to the capture side whatever the device is. For other calls the
        // device's type decides, so the volume of a recording device is also a capture level.
        bool capture = op == VolumeCall::INPUT_GAIN || (device.type & DEVICE_RECORD);
        setMixer(index, capture, level);
    }

    bool startMeter(const DeviceProfile& device) override {
        if (!(device.type & DEVICE_RECORD)) return false;
        std::lock_guard<std::mutex> g(m_);
        // A meter that already runs counts as success, and its PCM is not opened a second time.
        // The lock is held through the open, so two callers can't both start one for the same
        // device.
        if (meters_.count(device.id)) return true;
        snd_pcm_t* pcm = openPcm(pcmOf(device.id), SND_PCM_STREAM_CAPTURE);
        if (!pcm) return false;
        meters_[device.id].reset(new Meter(pcm));
        return true;
    }

    void stopMeter(const std::string& id) override {
        // Declared outside the locked block so that the meter is destroyed after m_ is released.
        // Its destructor waits for the reading thread, and peak calls for other devices would
        // otherwise wait too.
        std::unique_ptr<Meter> gone;
        {
            std::lock_guard<std::mutex> g(m_);
            auto it = meters_.find(id);
            if (it == meters_.end()) return;
            gone = std::move(it->second);
            meters_.erase(it);
        }
    }

    float peak(const std::string& id) override {
        std::lock_guard<std::mutex> g(m_);
        auto it = meters_.find(id);
        return it == meters_.end() ? -1.0f : it->second->level();
    }

    std::unique_ptr<PcmSink> openPlayout(const DeviceProfile& device) override {
        if (!(device.type & DEVICE_PLAYOUT)) return nullptr;
        snd_pcm_t* pcm = openPcm(pcmOf(device.id), SND_PCM_STREAM_PLAYBACK);
        if (!pcm) return nullptr;
        // The sink takes over the PCM and closes it.
        return std::unique_ptr<PcmSink>(new AlsaSink(pcm));
    }

    void watch(std::function<void()> changed) override {
        // The callback is copied into the thread, so the caller's object need not live on, and it
        // runs on that thread. A second call while the watcher still runs would end the program,
        // as assigning to a joinable std::thread does.
        watcher_ = std::thread([this, changed] { watchUdev(changed); });
    }

private:
    void watchUdev(const std::function<void()>& changed) {
        udev* u = udev_new();
        // "udev" asks for events after udev has handled them, so the device nodes are set up by
        // the time a probe looks.
        udev_monitor* monitor = u ? udev_monitor_new_from_netlink(u, "udev") : nullptr;
        if (!monitor || udev_monitor_filter_add_match_subsystem_devtype(monitor, "sound", nullptr) < 0 ||
            udev_monitor_filter_add_match_subsystem_devtype(monitor, "video4linux", nullptr) < 0 ||
            udev_monitor_enable_receiving(monitor) < 0) {
            logLine("no udev monitor: devices plugged later are not seen");
            if (monitor) udev_monitor_unref(monitor);
            if (u) udev_unref(u);
            return;
        }
        const int fd = udev_monitor_get_fd(monitor);
        bool pending = false;
        while (!stopWatch_) {
            pollfd p{fd, POLLIN, 0};
            // A card announces itself in several events: they settle first.
            int r = ::poll(&p, 1, pending ? 300 : 200);
            if (r > 0) {
                // Takes all queued events at once. Their content doesn't matter, since changed
                // carries no details; each must be released.
                while (udev_device* d = udev_monitor_receive_device(monitor)) {
                    pending = true;
                    udev_device_unref(d);
                }
            } else if (r == 0 && pending) {
                pending = false;
                changed();
            }
        }
        udev_monitor_unref(monitor);
        udev_unref(u);
    }

    std::mutex m_;
    std::map<std::string, std::unique_ptr<Meter>> meters_;
    std::atomic<bool> stopWatch_{false};
    std::thread watcher_;
};

}  // namespace

std::unique_ptr<Backend> makeLinuxBackend() { return std::unique_ptr<Backend>(new LinuxBackend()); }

}  // namespace dqv

// The sounds qzc makes by itself: the ringtone of an incoming call on the
// selected ringer (or on every ringer), the call-pickup alert and the test
// sound. Files come from the "Sounds" and "Ringtones" folders under the working
// directory and are played by the device library's PCM player.
#pragma once

#include <atomic>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "bexon/Bexon.h"
#include "devicemgr/DeviceHooks.h"
#include "morrow/Interfaces.h"
#include "zvf/Mutex.h"

class DeviceManager;

namespace tolq {
namespace qzc {

// Feeds a file's bytes, header included, to a playout.
class FileSource : public dqv::Source {
public:
    explicit FileSource(const std::string& path);
    int read(char* buffer, int size) override;

    bool isOpen() const { return open_; }
    // Bytes handed out so far.
    long long bytesRead() const { return bytesRead_.load(); }

private:
    std::ifstream file_;
    bool open_ = false;
    std::atomic<long long> bytesRead_{0};
};

// Keeps each running playout together with the source that feeds it until the
// player reports its end.
class PcmObserver : public dqv::PcmPlayer_Observer {
public:
    void addPlayout(const dqv::PcmPlayoutPtr& playout, const std::shared_ptr<FileSource>& source);

protected:
    PcmObserver() = default;
    ~PcmObserver() override = default;

    struct Entry {
        dqv::PcmPlayoutPtr playout;
        std::shared_ptr<FileSource> source;
    };
    // Removes the entry of a playout; empty when it has none.
    Entry releasePlayout(const dqv::PcmPlayout* playout);

    DeviceManager* pcmDeviceManager_ = nullptr;  // unused here; the subclass keeps its own
    zvf::Mutex tableLock_;
    // The table holds the playout too: a playout nobody holds is stopped and
    // never reports its end, which would leave its source behind.
    std::map<const dqv::PcmPlayout*, Entry> sources_;
};

class SoundsAndAlerts : public mrw::Media_Observer, public PcmObserver, public DeviceSounds {
public:
    SoundsAndAlerts(DeviceManager* deviceManager, std::shared_ptr<dqv::PcmPlayer> player);
    ~SoundsAndAlerts() override;
    SoundsAndAlerts(const SoundsAndAlerts&) = delete;
    SoundsAndAlerts& operator=(const SoundsAndAlerts&) = delete;

    // Call-control library's threads.
    void onRingStart(mrw::CC_CallPtr call) override;
    void onRingStop(mrw::CC_CallPtr call) override;
    // Player's threads.
    void onPlayoutStopped(dqv::PcmPlayoutPtr playout) override;

    void playCallPickupAlertNotification();
    void playTestSound() override;
    void stopTestSound() override;
    bool isRinging() override { return ringing_.load(); }

    void setPersonalRingtone(const std::string& name);
    void setMuteRingtones(bool mute);
    void setDNDState(bool dnd);
    std::string getPersonalRingtone();
    bool getMuteRingtones() const { return muteRingtones_.load(); }
    bool getDNDState() const { return dnd_.load(); }

    // A new source for the personal ringtone (the default one for an unknown name).
    std::shared_ptr<FileSource> setSource();

    // The 13 ringtone names, in table order.
    static const char* const kRingtones[];
    static const int kRingtoneCount;

private:
    bool silenced() const;
    void startRingtone(const std::string& deviceId);
    void ringTheRingers();
    void applyRingerVolume();
    dqv::PcmPlayoutPtr startSound(const std::string& path, const std::string& deviceId);

    std::shared_ptr<dqv::PcmPlayer> player_;
    dqv::PcmPlayoutPtr testSound_;
    std::list<dqv::PcmPlayoutPtr> ringtones_;
    DeviceManager* deviceManager_;
    zvf::Mutex lock_;
    std::string personalRingtone_ = "Sunrise.wav";
    std::atomic<bool> muteRingtones_{false};
    std::atomic<bool> dnd_{false};
    bool ringStopped_ = true;
    std::atomic<bool> ringing_{false};
    // Whether any ringtone of the round now sounding delivered a byte: a round
    // that delivered nothing (missing or empty file) is not started again, or
    // the ringtone would restart without pause.
    bool roundSounded_ = false;
};

}  // namespace qzc
}  // namespace tolq

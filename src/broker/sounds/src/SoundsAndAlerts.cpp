/*
 * Plays the ringtone, the pickup alert and the test sound by handing file-backed sources to a PCM
 * player and reacting to its end reports. A ring start begins a round of one playout per ringer.
 * Each end report removes its playout, and the last one of a round starts the next, until the ring
 * stops or a round reads no bytes. The main lock is held from starting a playout until it is
 * recorded, so a report from another thread waits for the record. The table lock, which guards the
 * map keeping playouts and sources alive, is taken inside it.
 */
#include "sounds/SoundsAndAlerts.h"

#include <algorithm>

#include "cantlow/ZvfLogger.h"
#include "devicemgr/DeviceManager.h"
#include "win32/Environment.h"

namespace tolq {
namespace qzc {

namespace {

ZvfLogger* const logger = ZvfLogger_getLogger("zvf.qzc.device");

const char* const kAllDevices = "AllDevices";
const char* const kDefaultRingtone = "Ringtones\\Sunrise.wav";
const char* const kPickupAlert = "Sounds\\CallPickupAlertNotification.wav";
const char* const kTestSound = "Sounds\\testSpeakerRingtone.wav";
// The device library's kind for the sound files' format.
const int kPlayoutKind = 1;

std::string ringtoneFile(const std::string& name) { return "Ringtones\\" + name + ".wav"; }

}  // namespace

const char* const SoundsAndAlerts::kRingtones[] = {
    "Sunrise", "Mischief", "Ripples", "Reflections", "Vibes",  "Delight",        "Evolve",
    "Playful", "Ascent",   "Calculation", "Mellow", "Ringer", "Classic Ringer",
};
// The array holds pointers, so dividing the sizes gives the number of names, 13 here, and follows
// the table when a name is added.
const int SoundsAndAlerts::kRingtoneCount = sizeof(kRingtones) / sizeof(kRingtones[0]);

// FileSource -----------------------------------------------------------------------

FileSource::FileSource(const std::string& path) {
    file_.open(win32::toNativePath(path), std::ios::in | std::ios::binary);
    open_ = file_.is_open();
    if (open_)
        ZVF_LOG(logger, ZVF_LOG_INFO, "PCM Stream PlayoutOut file: " << path);
    else
        ZVF_LOG(logger, ZVF_LOG_ERROR, "Opening PCM Stream PlayoutOut file, failed: " << path);
}

// Returns the bytes delivered, which may be fewer than asked. Zero means the end, a file that did
// not open, or a null or empty buffer.
int FileSource::read(char* buffer, int size) {
    if (!open_) {
        ZVF_LOG(logger, ZVF_LOG_ERROR, "PCM Stream PlayoutOut file, is not open.");
        return 0;
    }
    if (!buffer || size <= 0) return 0;
    file_.read(buffer, size);
    const int n = static_cast<int>(file_.gcount());
    // This total later decides whether the ringtone repeats, so it counts what was really read,
    // not what was requested.
    bytesRead_ += n;
    return n;
}

// PcmObserver -----------------------------------------------------------------------

void PcmObserver::addPlayout(const dqv::PcmPlayoutPtr& playout, const std::shared_ptr<FileSource>& source) {
    if (!playout) return;
    zvf::ScopedLock guard(tableLock_);
    // The entry owns the playout whose address is the key, so that address cannot be reused while
    // the row exists.
    sources_[playout.get()] = Entry{playout, source};
}

// Moves the row out, so playout and source live on until the caller drops the returned entry. An
// unknown playout yields an empty entry.
PcmObserver::Entry PcmObserver::releasePlayout(const dqv::PcmPlayout* playout) {
    zvf::ScopedLock guard(tableLock_);
    Entry entry;
    auto it = sources_.find(playout);
    if (it != sources_.end()) {
        entry = std::move(it->second);
        sources_.erase(it);
    }
    return entry;
}

// SoundsAndAlerts ---------------------------------------------------------------------

SoundsAndAlerts::SoundsAndAlerts(DeviceManager* deviceManager, std::shared_ptr<dqv::PcmPlayer> player)
    : player_(std::move(player)), deviceManager_(deviceManager) {
    ZVF_LOG(logger, ZVF_LOG_DEBUG, "SoundsAndAlerts::SoundsAndAlerts()");
    if (player_) player_->addObserver(this);
    if (deviceManager_) deviceManager_->setSoundsAndAlerts(this);
}

// The order matters: first the manager and the player let go of this object, then the table is
// emptied under the locks, and the stops come last with no lock held.
SoundsAndAlerts::~SoundsAndAlerts() {
    ZVF_LOG(logger, ZVF_LOG_DEBUG, "SoundsAndAlerts::~SoundsAndAlerts()");
    if (deviceManager_) deviceManager_->setSoundsAndAlerts(nullptr);
    // Without our locks: removal waits for a report in progress, which may be
    // waiting for them.
    if (player_) player_->removeObserver(this);

    std::map<const dqv::PcmPlayout*, Entry> left;
    {
        zvf::ScopedLock guard(lock_);
        ringtones_.clear();
        testSound_.reset();
        zvf::ScopedLock table(tableLock_);
        left.swap(sources_);
    }
    for (auto& row : left)
        if (row.second.playout) row.second.playout->stop();
    // The playouts end here, after we stopped listening.
    left.clear();
}

// Both switches must be on: mute alone or do-not-disturb alone still lets sounds through.
bool SoundsAndAlerts::silenced() const {
    if (muteRingtones_.load() && dnd_.load()) {
        ZVF_LOG(logger, ZVF_LOG_DEBUG, "Don't play sound!");
        return true;
    }
    return false;
}

// The name must equal a table entry exactly before it becomes part of a path; "mellow" or
// "../Mellow" gets the default file. Callers may already hold lock_, as the ringing path does, so
// the lock has to be re-entrant.
std::shared_ptr<FileSource> SoundsAndAlerts::setSource() {
    zvf::ScopedLock guard(lock_);
    for (int i = 0; i < kRingtoneCount; ++i) {
        if (personalRingtone_ == kRingtones[i]) {
            ZVF_LOG(logger, ZVF_LOG_DEBUG, "Found ringtone: " << personalRingtone_);
            return std::make_shared<FileSource>(ringtoneFile(personalRingtone_));
        }
    }
    ZVF_LOG(logger, ZVF_LOG_DEBUG, "Ringtone not found. Use default.");
    return std::make_shared<FileSource>(kDefaultRingtone);
}

// Call with lock_ held, so that an end report cannot look for the playout before addPlayout has
// recorded it. Returns null, with nothing recorded, when there is no player or it refuses.
dqv::PcmPlayoutPtr SoundsAndAlerts::startSound(const std::string& path, const std::string& deviceId) {
    auto source = std::make_shared<FileSource>(path);
    dqv::PcmPlayoutPtr playout = player_ ? player_->startPlayout(kPlayoutKind, deviceId, source) : nullptr;
    if (!playout) {
        ZVF_LOG(logger, ZVF_LOG_ERROR, "The player refused to play " << path << " on device " << deviceId);
        return nullptr;
    }
    addPlayout(playout, source);
    return playout;
}

void SoundsAndAlerts::startRingtone(const std::string& deviceId) {
    std::shared_ptr<FileSource> source = setSource();
    dqv::PcmPlayoutPtr playout = player_ ? player_->startPlayout(kPlayoutKind, deviceId, source) : nullptr;
    if (!playout) {
        ZVF_LOG(logger, ZVF_LOG_ERROR, "The player refused the ringtone on device " << deviceId);
        return;
    }
    addPlayout(playout, source);
    ringtones_.push_back(playout);
}

// Starts one round. The caller holds lock_ and has checked deviceManager_. A silenced round starts
// no playout, so no end report follows to begin another.
void SoundsAndAlerts::ringTheRingers() {
    roundSounded_ = false;
    const DeviceDescriptor ringer = deviceManager_->getRingerDevice();
    if (ringer.getId() == kAllDevices) {
        for (const auto& row : deviceManager_->getRingerDevices()) {
            const std::string& id = row.second.descriptor.getId();
            // The table has a row for "AllDevices" itself, which is no single ringer and would
            // sound in addition to the others.
            if (id == kAllDevices) continue;
            if (!silenced()) startRingtone(id);
        }
        return;
    }
    if (!silenced()) startRingtone(ringer.getId());
}

void SoundsAndAlerts::applyRingerVolume() {
    const DeviceDescriptor ringer = deviceManager_->getRingerDevice();
    deviceManager_->setRingerVolume(ringer.getVolume(), ringer.getId());
}

void SoundsAndAlerts::onRingStart(mrw::CC_CallPtr) {
    zvf::ScopedLock guard(lock_);
    // Set before the volume is applied, because the manager passes a ringer volume on to the
    // device while ringing and otherwise just stores it.
    ringing_ = true;
    if (!deviceManager_) return;
    applyRingerVolume();
    ZVF_LOG(logger, ZVF_LOG_DEBUG, "SoundsAndAlerts::onRingStart " << personalRingtone_);
    ringTheRingers();
    ringStopped_ = false;
}

void SoundsAndAlerts::onRingStop(mrw::CC_CallPtr) {
    zvf::ScopedLock guard(lock_);
    ZVF_LOG(logger, ZVF_LOG_DEBUG, "SoundsAndAlerts::onRingStop");
    for (const auto& p : ringtones_) p->stop();
    // Emptying the list and setting ringStopped_ under one lock means that end reports caused by
    // these stops cannot start a new round.
    ringtones_.clear();
    ringing_ = false;
    if (deviceManager_) deviceManager_->restoreSpeakerVolumes();
    ringStopped_ = true;
}

void SoundsAndAlerts::onPlayoutStopped(dqv::PcmPlayoutPtr playout) {
    // Any end of a sound, the ringtone's included, ends the test sound dialog's wait.
    if (deviceManager_) deviceManager_->notifyTestSoundFinished();
    ZVF_LOG(logger, ZVF_LOG_DEBUG, "SoundsAndAlerts::onPlayoutStopped");
    if (!playout) return;
    ZVF_LOG(logger, ZVF_LOG_INFO,
            "Playout on \"" << playout->deviceId() << "\" ended, " << playout->bytesPlayed() << " bytes played");

    // Under the lock, so that a playout that ends before its starter recorded it
    // is still found: the starter holds the lock until then.
    zvf::ScopedLock guard(lock_);
    Entry ended = releasePlayout(playout.get());
    if (ringStopped_) return;

    auto it = std::find(ringtones_.begin(), ringtones_.end(), playout);
    if (it == ringtones_.end()) return;  // an alert, the test sound or an earlier round
    ringtones_.erase(it);
    // One ringer that read data is enough for the round to count: with 0, 0 and 6400 bytes read
    // the ringtone still repeats.
    if (ended.source && ended.source->bytesRead() > 0) roundSounded_ = true;
    if (!ringtones_.empty() || !deviceManager_) return;
    // Without this check a missing or empty file would end at once and restart in a tight loop.
    if (!roundSounded_) {
        ZVF_LOG(logger, ZVF_LOG_ERROR, "The ringtone played nothing; it is not repeated for this call");
        return;
    }
    applyRingerVolume();
    ringTheRingers();
}

void SoundsAndAlerts::playCallPickupAlertNotification() {
    zvf::ScopedLock guard(lock_);
    if (silenced()) return;
    ZVF_LOG(logger, ZVF_LOG_INFO, "SoundsAndAlerts::playCallPickupAlertNotification");
    // The id is passed on unchanged, so "AllDevices" makes one playout under that id, not one per
    // ringer.
    const std::string ringer = deviceManager_ ? deviceManager_->getRingerDevice().getId() : std::string();
    startSound(kPickupAlert, ringer);
}

void SoundsAndAlerts::playTestSound() {
    zvf::ScopedLock guard(lock_);
    if (silenced()) return;
    ZVF_LOG(logger, ZVF_LOG_INFO, "Playing test sound to the active device.");
    const std::string speaker = deviceManager_ ? deviceManager_->getSpeakerDevice().getId() : std::string();
    dqv::PcmPlayoutPtr playout = startSound(kTestSound, speaker);
    // An earlier test sound plays on; the table keeps it until it ends.
    if (playout) testSound_ = playout;
}

void SoundsAndAlerts::stopTestSound() {
    zvf::ScopedLock guard(lock_);
    ZVF_LOG(logger, ZVF_LOG_INFO, "Stoping test sound on the active device.");
    // Stops the latest test sound; the table row goes when the player reports the end.
    if (testSound_) testSound_->stop();
}

void SoundsAndAlerts::setPersonalRingtone(const std::string& name) {
    zvf::ScopedLock guard(lock_);
    ZVF_LOG(logger, ZVF_LOG_DEBUG, "SoundsAndAlerts::setSoundsAndAlerts");
    personalRingtone_ = name;
}

std::string SoundsAndAlerts::getPersonalRingtone() {
    zvf::ScopedLock guard(lock_);
    return personalRingtone_;
}

void SoundsAndAlerts::setMuteRingtones(bool mute) {
    ZVF_LOG(logger, ZVF_LOG_DEBUG, "SoundsAndAlerts::setMuteRingtones");
    muteRingtones_ = mute;
}

void SoundsAndAlerts::setDNDState(bool dnd) {
    ZVF_LOG(logger, ZVF_LOG_DEBUG, "SoundsAndAlerts::setDNDState");
    dnd_ = dnd;
}

}  // namespace qzc
}  // namespace tolq

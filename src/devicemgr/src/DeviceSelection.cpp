// Selection of the microphone, speaker, ringer and camera, and bucket selection.
#include <algorithm>
#include <cctype>

#include "DeviceManagerLog.h"
#include "devicemgr/DeviceManager.h"

using namespace devicemgr;

namespace {

ZvfLogger* const logger = ZvfLogger_getLogger("zvf.qzc.device");

// The lambda takes an unsigned char because toupper is undefined for negative values, which a
// plain char above 127 may have.
std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

// From pos, the first '&', else the first '\'.
size_t findSeparator(const std::string& s, size_t pos) {
    // An ampersand wins even when a backslash comes before it; the backslash counts only if no
    // ampersand follows pos.
    size_t p = s.find('&', pos);
    return p != std::string::npos ? p : s.find('\\', pos);
}

// The hardware-identifier fragment by which a device path or USB identifier
// names its device; empty when the text carries none.
std::string searchKey(const std::string& text) {
    // Text that already starts as a USB identifier is cut after its second part:
    // USB\VID_1234&PID_5678&REV_01 gives USB\VID_1234&PID_5678. The prefix test is case-sensitive,
    // and the letters are kept as they are.
    if (text.compare(0, 3, "USB") == 0) {
        std::string head = text.substr(0, 80);
        size_t amp = head.find('&');
        // A single part without an ampersand is too little to name a device.
        if (amp == std::string::npos) return "";
        size_t cut = head.find('&', amp + 1);
        if (cut == std::string::npos) cut = head.find('\\', amp + 1);
        // With no second separator the whole head, at most 80 characters, is the key.
        return cut == std::string::npos ? head : head.substr(0, cut);
    }
    // A device path is put in upper case first, so vid_ and VID_ are found alike.
    std::string up = upper(text);
    size_t vid = up.find("VID");
    if (vid == std::string::npos) return "";
    size_t vidEnd = findSeparator(up, vid);
    if (vidEnd == std::string::npos) return "";
    size_t pid = up.find("PID");
    if (pid == std::string::npos) return "";
    size_t pidEnd = findSeparator(up, pid);
    if (pidEnd == std::string::npos) return "";
    // Puts the two parts into the form hardware identifiers have: a path containing
    // vid_1234&pid_5678&mi_00 gives USB\VID_1234&PID_5678. Both parts need a separator after them,
    // or there is no key.
    return upper("USB\\" + up.substr(vid, vidEnd - vid) + "&" + up.substr(pid, pidEnd - pid));
}

}  // namespace

// Takes a device id, a device path or a USB identifier. When a hardware key can be drawn from the
// text, the first row whose hardware id contains it supplies the id. Otherwise, or when no row
// matches, the text itself is tried as the id.
bool DeviceManager::setDevice(const std::string& text, int type) {
    std::string id = text;
    std::string key = searchKey(text);
    if (!key.empty()) {
        // Held just for the search; the selecting method takes the lock again and finds its row
        // anew.
        zvf::ScopedLock guard(tableLock_);
        const DeviceTable* table = type == DEVICE_TYPE_MICROPHONE ? &microphones_
                                   : type == DEVICE_TYPE_SPEAKER  ? &speakers_
                                   : type == DEVICE_TYPE_CAMERA   ? &cameras_
                                   : type == DEVICE_TYPE_RINGER   ? &ringers_
                                                                  : nullptr;
        // An invalid type has no table and goes on to the error case of the switch.
        if (table) {
            for (const auto& row : *table) {
                // Rows without a library device, such as "All Devices", have no hardware id to
                // compare.
                if (row.second.info && row.second.info->getHardwareId().find(key) != std::string::npos) {
                    id = row.second.info->getId();
                    break;
                }
            }
        }
    }
    switch (type) {
    case DEVICE_TYPE_MICROPHONE: return setMicrophoneDevice(id);
    case DEVICE_TYPE_SPEAKER: return setSpeakerDevice(id);
    case DEVICE_TYPE_CAMERA: return setCameraDevice(id);
    case DEVICE_TYPE_RINGER: return setRingerDevice(id);
    default:
        ZVF_LOG(logger, ZVF_LOG_ERROR, "Trying to set an invalid type of device " << type);
        return false;
    }
}

bool DeviceManager::setSpeakerDevice(const std::string& id) { return selectDevice(KIND_SPEAKER, id); }
bool DeviceManager::setMicrophoneDevice(const std::string& id) { return selectDevice(KIND_MICROPHONE, id); }
bool DeviceManager::setRingerDevice(const std::string& id) { return selectDevice(KIND_RINGER, id); }
bool DeviceManager::setCameraDevice(const std::string& id) { return selectDevice(KIND_CAMERA, id); }

// Moves the selection of one kind to the row with this id: finds it, moves the selected flag from
// the old row, tells the broker, then announces the selection and its volume. False means the row
// was not found or vanished on the way. The volume methods called at the end take tableLock_ again
// on this thread, so the lock must be recursive.
bool DeviceManager::selectDevice(Kind kind, const std::string& id) {
    // Indexed by kind, so the order has to follow the Kind values.
    static const char* const names[] = {"microphone", "speaker", "camera", "ringer"};
    const char* name = names[kind];
    zvf::ScopedLock guard(tableLock_);
    DeviceTable& table = kind == KIND_MICROPHONE ? microphones_
                         : kind == KIND_SPEAKER  ? speakers_
                         : kind == KIND_CAMERA   ? cameras_
                                                 : ringers_;
    std::string& selected = kind == KIND_MICROPHONE ? selectedMicrophone_
                            : kind == KIND_SPEAKER  ? selectedSpeaker_
                            : kind == KIND_CAMERA   ? selectedCamera_
                                                    : selectedRinger_;

    // The ringer table is matched on the descriptor id so that "All Devices",
    // which has no library device, can be chosen.
    auto found = std::find_if(table.begin(), table.end(), [&](const DeviceTable::value_type& row) {
        if (kind == KIND_RINGER) return row.second.descriptor.getId() == id;
        return row.second.info && row.second.info->getId() == id;
    });
    // An unknown id leaves the present selection and its flags as they are.
    if (found == table.end()) {
        ZVF_LOG(logger, ZVF_LOG_DEBUG, "Unable to set " << name << " " << id << ", not found");
        return false;
    }
    // Copied because an observer may erase the row and with it the key the iterator refers to.
    const std::string key = found->first;
    ZVF_LOG(logger, ZVF_LOG_INFO, "Setting " << name << " to " << found->second.descriptor.getName());

    // Observers run with the table lock held and may call back into the manager,
    // so every row is looked up afresh after a notification.
    if (!selected.empty()) {
        // Choosing the row already selected also passes here: its flag goes off and on again, with
        // a change notice for each.
        auto old = table.find(selected);
        if (old != table.end()) {
            old->second.descriptor.setDeviceSelected(false);
            notifyObservers(DEVICE_CHANGED, old->second);
        }
        // Reached only if something was selected before. A first selection sends no change notice,
        // just the selected one further down.
        auto row = table.find(key);
        if (row == table.end()) return false;
        row->second.descriptor.setDeviceSelected(true);
        notifyObservers(DEVICE_CHANGED, row->second);
    }

    auto row = table.find(key);
    if (row == table.end()) return false;
    // The next selection looks this value up as a table key, so a row's key and its descriptor id
    // have to agree.
    selected = row->second.descriptor.getId();
    // The broker hears of speaker, microphone and camera; a ringer is kept only here. A row
    // without a library device has no id to pass on.
    if (broker_ && row->second.info) {
        const std::string infoId = row->second.info->getId();
        if (kind == KIND_SPEAKER) broker_->setSpeakerDevice(infoId);
        if (kind == KIND_MICROPHONE) broker_->setMicrophoneDevice(infoId);
        if (kind == KIND_CAMERA) broker_->setCameraDevice(infoId);
    }

    // The broker call lies between this and the last lookup, so the row is fetched again.
    row = table.find(key);
    if (row == table.end()) return false;
    row->second.descriptor.setDeviceSelected(true);
    // Observers get a copy, which also serves the volume report below even if they change the
    // table.
    DeviceEntry copy = row->second;
    notifyObservers(DEVICE_SELECTED, copy);

    // Reports the volume of the newly chosen device to the volume observers. Ringers need their
    // own method because the other one searches just speakers and microphones.
    if (kind == KIND_SPEAKER || kind == KIND_MICROPHONE)
        onApplicationVolumeChange(copy.descriptor.getId(), copy.descriptor.getVolume());
    else if (kind == KIND_RINGER)
        onRingerVolumeChange(copy.descriptor.getId(), copy.descriptor.getVolume());
    return true;
}

// Changes no device: the bucket is passed to the observers, and the result is true in every case.
bool DeviceManager::setAudioDevice(int bucket) {
    {
        zvf::ScopedLock guard(observerLock_);
        // The loop runs over a copy, so an observer that adds or removes observers during its call
        // does not disturb it.
        std::vector<DeviceManager_Observer*> observers = observers_;
        for (DeviceManager_Observer* o : observers) o->onBucketSelected(bucket);
    }
    ZVF_LOG(logger, ZVF_LOG_DEBUG, "New bucket selection, event from keyboard. Bucket = " << bucket);
    return true;
}

// Sets the flag in the first table that has the id, searching speakers, microphones, then cameras.
// Ringers are not searched and no observer is told; notifyDeviceChanged can announce the change.
void DeviceManager::setBucketSelected(const std::string& id, bool flag) {
    zvf::ScopedLock guard(tableLock_);
    for (DeviceTable* t : {&speakers_, &microphones_, &cameras_}) {
        auto it = t->find(id);
        if (it != t->end()) {
            it->second.descriptor.setBucketSelected(flag);
            return;
        }
    }
}

// Clears only the row's flag. The remembered selected id stays, and observers are not notified.
void DeviceManager::deselect(DeviceTable& table, const std::string& id) {
    zvf::ScopedLock guard(tableLock_);
    auto it = table.find(id);
    if (it != table.end()) it->second.descriptor.setDeviceSelected(false);
}

void DeviceManager::deselectSpeaker(const std::string& id) { deselect(speakers_, id); }
void DeviceManager::deselectMicrophone(const std::string& id) { deselect(microphones_, id); }
void DeviceManager::deselectRinger(const std::string& id) { deselect(ringers_, id); }
void DeviceManager::deselectCamera(const std::string& id) { deselect(cameras_, id); }

// Announces the row as it stands now, so changes have to be written to it before the call. An
// unknown type or id does nothing.
void DeviceManager::notifyDeviceChanged(const std::string& id, int type) {
    zvf::ScopedLock guard(tableLock_);
    DeviceTable* table = type == DEVICE_TYPE_MICROPHONE ? &microphones_
                         : type == DEVICE_TYPE_SPEAKER  ? &speakers_
                         : type == DEVICE_TYPE_CAMERA   ? &cameras_
                         : type == DEVICE_TYPE_RINGER   ? &ringers_
                                                        : nullptr;
    if (!table) return;
    auto it = table->find(id);
    if (it != table->end()) notifyObservers(DEVICE_CHANGED, it->second);
}

std::string DeviceManager::getOtherDeviceHardwareId(const std::string& id) {
    // Matched on the library's id and not the row key, hence the scan; the result is empty when
    // nothing matches.
    zvf::ScopedLock guard(tableLock_);
    for (const auto& row : others_)
        if (row.second.info && row.second.info->getId() == id) return row.second.info->getHardwareId();
    return "";
}

// Reverse lookup by the first two parts of a hardware id, as in the USB case of searchKey but
// without the backslash as a separator. With just one ampersand the first 80 characters are
// compared whole.
std::string DeviceManager::findOtherDeviceByHardwareId(const std::string& hardwareId) {
    std::string head = hardwareId.substr(0, 80);
    size_t amp = head.find('&');
    if (amp == std::string::npos) return "";
    size_t cut = head.find('&', amp + 1);
    if (cut != std::string::npos) head = head.substr(0, cut);
    zvf::ScopedLock guard(tableLock_);
    for (const auto& row : others_)
        if (row.second.info && row.second.info->getHardwareId().find(head) != std::string::npos)
            return row.second.info->getId();
    return "";
}

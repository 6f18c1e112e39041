/*
 * Connects the device manager to remote clients through message streams. Manager notifications
 * become protobuf messages that go out on both sending streams, while blocks arriving on either
 * receiving stream are parsed and dispatched to manager calls, with answers leaving by the same
 * send path. A separate thread polls the microphone level while a client wants peaks and sends a
 * message when the level has moved enough. Stream slots and the peak flag are atomics because
 * several threads read them, and a mutex orders starting, stopping and closing of the peak thread.
 * Teardown ends that thread first, then leaves the manager, then the streams.
 */
#include "devicemgr/DeviceManagerProxy.h"

#include <cmath>
#include <cstdlib>
#include <vector>

#include <google/protobuf/unknown_field_set.h>

#include "DeviceManagerLog.h"
#include "devicemgr/DeviceManager.h"
#include "devicemgr/StreamFactory.h"

using DeviceManagerVC::DeviceManagerMessage;
using QzcCommunication::IStream;

namespace {

ZvfLogger* const logger = ZvfLogger_getLogger("zvf.qzc.device");

// The peak thread sleeps this long before each reading, so it takes at most about 14 readings a
// second.
const int kPeakIntervalMs = 70;

}  // namespace

// The proxy observes the manager before its streams exist; a notification that comes in between is
// harmless to the send path, which skips a slot that is null. A stream that cannot be created is
// logged and the others are still set up.
DeviceManagerProxy::DeviceManagerProxy(DeviceManager* manager, devicemgr::StreamFactory* streams)
    : manager_(manager), factory_(streams) {
    manager_->addObserver(this);
    manager_->addVolumeObserver(this);
    createStream(push_, "DeviceManagerPush", QzcCommunication::STREAM_RECEIVE, "Failed to create receiving stream.");
    createStream(torlixPush_, "Torlix_DeviceManagerPush", QzcCommunication::STREAM_RECEIVE,
                 "Failed to create torlix receiving stream.");
    createStream(pull_, "DeviceManagerPull", QzcCommunication::STREAM_SEND, "Failed to create sending stream.");
    createStream(torlixPull_, "Torlix_DeviceManagerPull", QzcCommunication::STREAM_SEND,
                 "Failed to create sending stream.");
}

DeviceManagerProxy::~DeviceManagerProxy() {
    // The peak thread calls the manager and sends on the streams, so it has to be joined before
    // either is let go.
    stopPeakThread();
    manager_->removeObserver(this);
    manager_->removeVolumeObserver(this);
    // Every stream leaves before any is released: a receiving worker may still be
    // answering on a sending stream until its own stream has let go of us.
    IStream* streams[] = {push_.exchange(nullptr), pull_.exchange(nullptr), torlixPush_.exchange(nullptr),
                          torlixPull_.exchange(nullptr)};
    for (IStream* stream : streams)
        if (stream) stream->UnregisterObserver(this);
    for (IStream* stream : streams)
        if (stream) factory_->releaseStream(stream);
}

// Fills one slot, or leaves it untouched when there is no factory or the factory fails. The proxy
// then works without that stream.
void DeviceManagerProxy::createStream(std::atomic<IStream*>& slot, const char* name, int direction,
                                      const char* failure) {
    IStream* stream = nullptr;
    // A nonzero result counts as failure even if the factory wrote a pointer, so the pointer is
    // dropped.
    if (factory_ && factory_->createStream(&stream, name, direction, false, true) != 0) stream = nullptr;
    if (!stream) {
        ZVF_LOG(logger, ZVF_LOG_DEBUG, failure);
        return;
    }
    // Known before the observer is: a state change that comes at once is one for
    // this stream (the start-up notice goes out on the sending stream's first).
    slot.store(stream);
    stream->RegisterObserver(this);
}

// Writes the descriptor into a device entry owned by the caller's message. The two branches must
// keep the same fields and numbers: a field added to the setters below also needs its raw
// counterpart.
void DeviceManagerProxy::fillDevice(const DeviceDescriptor& d, DeviceManagerVC::Device* device) {
    if (!DeviceManagerVC::DeviceType_IsValid(d.getType()) || !DeviceManagerVC::BucketType_IsValid(d.getBucketType())) {
        // The type bits travel as they are, also combinations the enum does not
        // name; the generated setter refuses those, so the whole device is written
        // as raw fields, in field order, giving the same bytes.
        google::protobuf::UnknownFieldSet* raw = device->mutable_unknown_fields();
        raw->AddLengthDelimited(1, d.getName());
        raw->AddLengthDelimited(2, d.getId());
        // Widening through the signed type first repeats the sign bit, which is how protobuf
        // encodes a negative enum value: -1 becomes 64 one bits, not 4294967295.
        raw->AddVarint(3, static_cast<uint64_t>(static_cast<int64_t>(d.getType())));
        raw->AddVarint(4, static_cast<uint64_t>(static_cast<int64_t>(d.getBucketType())));
        raw->AddVarint(5, d.getBucketSelected() ? 1 : 0);
        raw->AddVarint(6, d.getDeviceSelected() ? 1 : 0);
        raw->AddLengthDelimited(7, d.getHwId());
        // Leaving here keeps the fields from being written a second time by the setters.
        return;
    }
    device->set_name(d.getName());
    device->set_id(d.getId());
    device->set_type(static_cast<DeviceManagerVC::DeviceType>(d.getType()));
    device->set_buckettype(static_cast<DeviceManagerVC::BucketType>(d.getBucketType()));
    device->set_bucketselected(d.getBucketSelected());
    device->set_deviceselected(d.getDeviceSelected());
    device->set_hwid(d.getHwId());
}

// Serializes once and offers the same bytes to both sending streams. A failed send is logged and
// not retried, and it does not keep the other stream from getting the message.
void DeviceManagerProxy::SendData(const DeviceManagerMessage& message) {
    // Peak messages can come every 70 ms, so they are logged at trace level to keep the debug log
    // readable.
    const int level = message.type() == DeviceManagerVC::ePeakValue ? ZVF_LOG_TRACE : ZVF_LOG_DEBUG;
    ZVF_LOG(logger, level, "DeviceManagerProxy: " << message.DebugString());
    std::vector<char> buffer(message.ByteSizeLong());
    // The partial form writes the message without checking for required fields.
    message.SerializePartialToArray(buffer.data(), static_cast<int>(buffer.size()));
    // The slot is read once, so the null test and the call use the same pointer even if teardown
    // empties the slot meanwhile.
    if (IStream* pull = pull_.load()) {
        int result = pull->Send(buffer.data(), static_cast<int>(buffer.size()));
        if (result != 0) ZVF_LOG(logger, ZVF_LOG_DEBUG, "Message Sending not okay: " << result);
    }
    if (IStream* torlix = torlixPull_.load()) {
        int result = torlix->Send(buffer.data(), static_cast<int>(buffer.size()));
        if (result != 0) ZVF_LOG(logger, ZVF_LOG_DEBUG, "Message Sending to Torlix not okay: " << result);
    }
}

// Wraps a single device. It serves both notifications and answers to the get requests; only the
// message type tells the client which one it has received.
void DeviceManagerProxy::sendDevice(DeviceManagerVC::DeviceMessageType type, const DeviceDescriptor& device) {
    DeviceManagerMessage message;
    message.set_type(type);
    fillDevice(device, message.add_devices());
    SendData(message);
}

// The whole list travels in one message. With no devices known the message still goes out, with
// its type and no entries, so a requester gets an answer.
void DeviceManagerProxy::sendDeviceList() {
    DeviceManagerMessage message;
    message.set_type(DeviceManagerVC::eList);
    for (const DeviceDescriptor& d : manager_->getAllDevices()) fillDevice(d, message.add_devices());
    SendData(message);
}

// Notifications --------------------------------------------------------------------

void DeviceManagerProxy::onDeviceAdded(const DeviceDescriptor& device) { sendDevice(DeviceManagerVC::eAddDevice, device); }

void DeviceManagerProxy::onDeviceChanged(const DeviceDescriptor& device) {
    sendDevice(DeviceManagerVC::eChangeDevice, device);
}

void DeviceManagerProxy::onDeviceRemoved(const DeviceDescriptor& device) {
    sendDevice(DeviceManagerVC::eRemoveDevice, device);
}

// The selection is announced before the meter is touched. The type is compared for equality, so a
// type carrying further bits beside the microphone's does not start the meter.
void DeviceManagerProxy::onDeviceSelected(const DeviceDescriptor& device) {
    sendDevice(DeviceManagerVC::eDeviceSelected, device);
    // The meter follows the newly selected microphone.
    if (peaksWanted_.load() && device.getType() == DEVICE_TYPE_MICROPHONE) manager_->startPeakMeter(device.getId());
}

// The attached device entry carries nothing but the bucket type; its id and name stay unset.
void DeviceManagerProxy::onBucketSelected(int bucket) {
    DeviceManagerMessage message;
    message.set_type(DeviceManagerVC::eChangeBucket);
    message.add_devices()->set_buckettype(static_cast<DeviceManagerVC::BucketType>(bucket));
    SendData(message);
}

// Uses the same message type as the client's request to play the sound; the false flag tells that
// playing has ended.
void DeviceManagerProxy::onTestSoundFinished() {
    DeviceManagerMessage message;
    message.set_type(DeviceManagerVC::ePlayTestSound);
    message.set_playtestsound(false);
    SendData(message);
}

// Ringer volumes come through this callback too, so the device type decides which message goes
// out. A camera or a combined type sends nothing. The message holds only the volume, with no
// device entry.
void DeviceManagerProxy::onApplicationVolumeChange(const DeviceDescriptor& device, int volume) {
    ZVF_LOG(logger, ZVF_LOG_TRACE, "Entering onApplicationVolumeChange()");
    DeviceManagerMessage message;
    switch (device.getType()) {
    case DEVICE_TYPE_SPEAKER: message.set_type(DeviceManagerVC::eSetSpeakVolume); break;
    case DEVICE_TYPE_MICROPHONE: message.set_type(DeviceManagerVC::eSetMicVolume); break;
    case DEVICE_TYPE_RINGER: message.set_type(DeviceManagerVC::eSetRingVolume); break;
    default: return;
    }
    message.set_volume(volume);
    SendData(message);
}

// Streams ------------------------------------------------------------------------------

void DeviceManagerProxy::OnStreamStateChange(IStream* stream, bool) {
    if (IStream* push = push_.load())
        ZVF_LOG(logger, ZVF_LOG_DEBUG, "Receiving Stream available: " << (push->IsAvailable() ? 1 : 0));
    // Without the main sending stream there is nothing more to report, whichever stream changed.
    IStream* pull = pull_.load();
    if (!pull) return;
    bool available = pull->IsAvailable();
    ZVF_LOG(logger, ZVF_LOG_DEBUG, "Sending Stream available: " << (available ? 1 : 0));
    // Only the main sending stream becoming available triggers the start-up notice. A change on
    // the Torlix stream does not, although the notice itself is offered to both.
    if (stream == pull && available) {
        DeviceManagerMessage message;
        message.set_type(DeviceManagerVC::eStartup);
        SendData(message);
    }
}

// Serves both receiving streams and ignores which one delivered the block, so an answer goes to
// both sending streams and not just to the side that asked.
void DeviceManagerProxy::OnStreamMessageReceived(IStream*, const char* data, int size) {
    // An empty block passes even with a null pointer and is handled as a message with default
    // fields.
    if (size < 0 || (size > 0 && !data)) {
        ZVF_LOG(logger, ZVF_LOG_ERROR, "DeviceManagerProxy: dropping a block of invalid size " << size);
        return;
    }
    DeviceManagerMessage message;
    // A block that fails the parse is handled with what it left.
    message.ParseFromArray(data, size);

    switch (message.type()) {
    case DeviceManagerVC::eRequestList:
        ZVF_LOG(logger, ZVF_LOG_DEBUG, "DeviceManagerProxy: eRequestList");
        sendDeviceList();
        break;
    case DeviceManagerVC::eGetRecord:
        ZVF_LOG(logger, ZVF_LOG_DEBUG, "DeviceManagerProxy: eGetRecord");
        sendDevice(DeviceManagerVC::eRecord, manager_->getMicrophoneDevice());
        break;
    case DeviceManagerVC::eGetPlayout:
        ZVF_LOG(logger, ZVF_LOG_DEBUG, "DeviceManagerProxy: eGetPlayout");
        sendDevice(DeviceManagerVC::ePlayout, manager_->getSpeakerDevice());
        break;
    case DeviceManagerVC::eGetCapture:
        ZVF_LOG(logger, ZVF_LOG_DEBUG, "DeviceManagerProxy: eGetCapture");
        sendDevice(DeviceManagerVC::eCapture, manager_->getCameraDevice());
        break;
    case DeviceManagerVC::eSetDevice:
        // The id is read only when there is exactly one device, since indexing an empty list is
        // not allowed. The handler below makes the same test for itself.
        if (message.devices_size() == 1)
            ZVF_LOG(logger, ZVF_LOG_TRACE, "Received message to set device: " << message.devices(0).id());
        handleSetDevice(message);
        break;
    case DeviceManagerVC::ePeakRequest:
        ZVF_LOG(logger, ZVF_LOG_DEBUG, "DeviceManagerProxy: ePeakRequest" << (message.peakrequst() ? 1 : 0));
        handlePeakRequest(message.peakrequst());
        break;
    // These three share a handler, which looks at the type again to pick the target.
    case DeviceManagerVC::eSetSpeakVolume:
    case DeviceManagerVC::eSetMicVolume:
    case DeviceManagerVC::eSetRingVolume: handleVolume(message); break;
    case DeviceManagerVC::ePlayTestSound:
        ZVF_LOG(logger, ZVF_LOG_DEBUG, "DeviceManagerProxy: ePlayTestSound");
        if (message.playtestsound())
            manager_->playTestSound();
        else
            manager_->stopTestSound();
        break;
    default: ZVF_LOG(logger, ZVF_LOG_DEBUG, "DeviceManagerProxy: Message Type Unknown"); break;
    }
}

// Accepts exactly one device and ignores any other count without an answer. The id goes straight
// to the selecting method, without the hardware-identifier search that setDevice does.
void DeviceManagerProxy::handleSetDevice(const DeviceManagerMessage& message) {
    if (message.devices_size() != 1) return;
    const DeviceManagerVC::Device& device = message.devices(0);
    const int type = device.type();
    const std::string& id = device.id();
    // Bits are tested one after another, so for a combined type the first match decides: camera,
    // speaker, microphone, ringer. A type with both the speaker and microphone bits selects a
    // speaker.
    if (type & DEVICE_TYPE_CAMERA) {
        ZVF_LOG(logger, ZVF_LOG_DEBUG, "Received message - Setting camera: " << id);
        manager_->setCameraDevice(id);
    } else if (type & DEVICE_TYPE_SPEAKER) {
        ZVF_LOG(logger, ZVF_LOG_DEBUG, "Received message - Setting speaker: " << id);
        manager_->setSpeakerDevice(id);
    } else if (type & DEVICE_TYPE_MICROPHONE) {
        ZVF_LOG(logger, ZVF_LOG_DEBUG, "Received message - Setting microphone: " << id);
        manager_->setMicrophoneDevice(id);
    } else if (type & DEVICE_TYPE_RINGER) {
        ZVF_LOG(logger, ZVF_LOG_DEBUG, "Received message - Setting ringer: " << id);
        manager_->setRingerDevice(id);
    } else {
        // The manager refuses this type with its own error line.
        manager_->setDevice(id, 3);
    }
}

void DeviceManagerProxy::handleVolume(const DeviceManagerMessage& message) {
    const char* name = message.type() == DeviceManagerVC::eSetSpeakVolume ? "eSetSpeakVolume"
                       : message.type() == DeviceManagerVC::eSetMicVolume ? "eSetMicVolume"
                                                                           : "eSetRingVolume";
    const bool ring = message.type() == DeviceManagerVC::eSetRingVolume;
    // Speaker and microphone requests are traced before the range check, ring requests only once
    // they have passed it.
    if (!ring) ZVF_LOG(logger, ZVF_LOG_TRACE, "DeviceManagerProxy: " << name);
    // Negative values read as large unsigned numbers and are refused with them.
    if (static_cast<unsigned>(message.volume()) > 100u) {
        // 100 is accepted and 101 is not; -1 turns into 4294967295 and ends up here as well.
        ZVF_LOG(logger, ZVF_LOG_ERROR,
                "DeviceManagerProxy: " << name << ": not supported value for volume: " << message.volume());
        return;
    }
    if (ring) ZVF_LOG(logger, ZVF_LOG_TRACE, "DeviceManagerProxy: " << name);
    // The volume belongs to the first device listed. Without one the request is dropped, and
    // further entries are ignored.
    if (message.devices_size() == 0) return;
    const std::string& id = message.devices(0).id();
    switch (message.type()) {
    case DeviceManagerVC::eSetSpeakVolume: manager_->setSpeakerVolume(message.volume(), id); break;
    case DeviceManagerVC::eSetMicVolume: manager_->setMicrophoneVolume(message.volume(), id); break;
    // The dispatcher passes just three message types, so what remains here is the ring volume.
    default: manager_->setRingerVolume(message.volume(), id); break;
    }
}

// Peaks ----------------------------------------------------------------------------------

void DeviceManagerProxy::handlePeakRequest(bool wanted) {
    // Requests can arrive on two streams and compete with teardown; the lock makes each start or
    // stop complete before the next. The peak thread never takes this lock, so joining while
    // holding it cannot deadlock on it.
    std::lock_guard<std::mutex> guard(peakControl_);
    if (closing_) return;
    if (wanted) {
        // A repeated request keeps the running thread, so there is at most one.
        if (peaksWanted_.load()) return;
        // Must be set before the start: the new thread loops only while this is true and could
        // otherwise finish at once.
        peaksWanted_ = true;
        peakThread_.reset(new zvf::Thread());
        if (peakThread_->start(this) != 0) {
            // Undone so that a later request can try again and no stop tries to join a thread that
            // never started.
            peaksWanted_ = false;
            peakThread_.reset();
        }
        return;
    }
    if (!peaksWanted_.load()) return;
    // Cleared before the join, or the thread would never leave its loop. The join may last for a
    // sleep of 70 ms plus one reading and send.
    peaksWanted_ = false;
    peakThread_->join();
    peakThread_.reset();
}

void DeviceManagerProxy::stopPeakThread() {
    std::lock_guard<std::mutex> guard(peakControl_);
    // No peak thread may start once teardown began.
    closing_ = true;
    // The flag is true exactly while a thread is there to be joined, because both change under the
    // lock.
    if (!peaksWanted_.load()) return;
    peaksWanted_ = false;
    peakThread_->join();
    peakThread_.reset();
}

// Body of the peak thread. It meters the microphone selected at the start; after a change of
// microphone, onDeviceSelected starts the meter on the new one.
void DeviceManagerProxy::run() {
    ZVF_LOG(logger, ZVF_LOG_DEBUG, "DeviceManagerProxy: Sending peak thread started.");
    manager_->startPeakMeter(manager_->getMicrophoneDevice().getId());
    while (peaksWanted_.load()) {
        zvf::Thread::sleep(kPeakIntervalMs);
        float level = manager_->getPeakLevel();
        // A reading of exactly -1 is skipped and leaves the last peak as it was.
        if (level == -1.0f) continue;
        double scaled = static_cast<double>(level) * 100.0;
        // The library's reading is outside input: keep it to what an int32 holds.
        if (std::isnan(scaled)) continue;
        // Converting a double that does not fit an int is undefined, so the limits come before the
        // cast.
        if (scaled > 2147483647.0) scaled = 2147483647.0;
        if (scaled < -2147483648.0) scaled = -2147483648.0;
        // The fraction is cut off: a level of 0.257 gives 25.
        int reading = static_cast<int>(scaled);
        // The hosted client shows 0..100; a library reading beyond full scale or
        // below silence is held at the ends.
        if (reading < 0) reading = 0;
        if (reading > 100) reading = 100;
        long long difference = std::llabs(static_cast<long long>(lastPeak_) - reading);
        // The level must move by more than a twentieth of the previous reading. After 60 the limit
        // is 3, so 63 is not sent and 64 is. Below 20 the integer division gives 0 and any change
        // is sent, while an equal reading is not.
        if (difference > lastPeak_ / 20) {
            DeviceManagerMessage message;
            message.set_type(DeviceManagerVC::ePeakValue);
            message.set_volume(reading);
            SendData(message);
        }
        // Stored whether or not it was sent, so the next comparison is with the previous reading
        // and not with the last one the client saw.
        lastPeak_ = reading;
    }
    // Asks for the microphone again, since the selection may have changed while the loop ran.
    manager_->stopPeakMeter(manager_->getMicrophoneDevice().getId());
    ZVF_LOG(logger, ZVF_LOG_DEBUG, "DeviceManagerProxy: Sending peak thread stoped.");
}

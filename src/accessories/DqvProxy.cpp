/*
 * Turns device-monitor callbacks and list requests into serialized DqvMessage blocks. Events enter
 * through the onDevice methods, requests through OnStreamMessageReceived; both build a message
 * with toCompositeDevice and meet in send(), which writes to pullStream_. The constructor
 * registers the proxy with the monitor and both streams, and the destructor undoes this.
 */
#include "DqvProxy.h"

#include <vector>

#include "cantlow/ZvfLogger.h"
#include "devicemgr/StreamFactory.h"

namespace {

ZvfLogger* logger() {
    static ZvfLogger* l = ZvfLogger_getLogger("zvf.qzc.device");
    return l;
}

const char* const kPushName = "DqvPush";
const char* const kPullName = "DqvPull";

}  // namespace

// Each stream is tried on its own: a failure leaves that pointer null, which the destructor and
// send() check for, and the other stream still works.
DqvProxy::DqvProxy(std::shared_ptr<dqv::DeviceMonitor> monitor, devicemgr::StreamFactory* streams)
    : monitor_(std::move(monitor)), streams_(streams) {
    if (monitor_) monitor_->addObserver(this);
    pushStream_ = createStream(kPushName, 1);
    if (pushStream_)
        pushStream_->RegisterObserver(this);
    else
        ZVF_LOG(logger(), ZVF_LOG_DEBUG, "Failed to create receiving stream " << kPushName);
    pullStream_ = createStream(kPullName, 0);
    if (pullStream_)
        pullStream_->RegisterObserver(this);
    else
        ZVF_LOG(logger(), ZVF_LOG_DEBUG, "Failed to create sending stream " << kPullName);
}

DqvProxy::~DqvProxy() {
    if (monitor_) monitor_->removeObserver(this);
    // Each stream loses its observer before it is released, so it is not touched afterwards. One
    // that was never created is skipped.
    for (QzcCommunication::IStream* stream : {pushStream_, pullStream_}) {
        if (!stream) continue;
        stream->UnregisterObserver(this);
        releaseStream(stream);
    }
    pushStream_ = pullStream_ = nullptr;
    monitor_.reset();
}

QzcCommunication::IStream* DqvProxy::createStream(const char* name, int direction) {
    QzcCommunication::IStream* stream = nullptr;
    const int result = streams_ ? streams_->createStream(&stream, name, direction, false, true)
                                : CreateStream(&stream, name, direction, false, true);
    // Only 0 counts as success; otherwise the pointer is dropped, whatever the call stored in it.
    return result == 0 ? stream : nullptr;
}

// Has to take the same branch as createStream(), so that a stream returns to the factory or
// library that made it.
void DqvProxy::releaseStream(QzcCommunication::IStream* stream) {
    if (streams_)
        streams_->releaseStream(stream);
    else
        ReleaseStream(stream);
}

void DqvProxy::toCompositeDevice(const dqv::DeviceInfo& info, DqvVC::CompositeDevice* device) {
    device->set_id(info.getId());
    device->set_name(info.getName());
    device->set_vendorid(info.getVendorId());
    device->set_productid(info.getProductId());
    device->set_hardwareid(info.getHardwareId());
    auto part = [device](const std::string& id, const std::string& name, DqvVC::DeviceType type) {
        DqvVC::Device* d = device->add_devices();
        d->set_id(id);
        d->set_name(name);
        d->set_type(type);
    };
    // These checks are independent and set the order of the parts: a headset that records and
    // plays yields eRecordable, then ePlayable; a device with no role yields none.
    if (info.isRecordable()) part(info.getRecordId(), info.getRecordName(), DqvVC::eRecordable);
    if (info.isPlayable()) part(info.getPlayoutId(), info.getPlayoutName(), DqvVC::ePlayable);
    if (info.isCapturable()) part(info.getCaptureId(), info.getCaptureName(), DqvVC::eCapturable);
}

void DqvProxy::onDeviceAdded(dqv::DeviceInfoPtr info) { sendDeviceEvent(DqvVC::eAdded, info); }
void DqvProxy::onDeviceChanged(dqv::DeviceInfoPtr info) { sendDeviceEvent(DqvVC::eChanged, info); }
void DqvProxy::onDeviceRemoved(dqv::DeviceInfoPtr info) { sendDeviceEvent(DqvVC::eRemoved, info); }

void DqvProxy::sendDeviceEvent(DqvVC::DqvMessageType type, const dqv::DeviceInfoPtr& info) {
    DqvVC::DqvMessage message;
    message.set_type(type);
    // A null info still sends the type, with no device in it.
    if (info) toCompositeDevice(*info, message.add_devices());
    send(message);
}

void DqvProxy::sendDeviceList() {
    DqvVC::DqvMessage message;
    message.set_type(DqvVC::eList);
    // Null entries are skipped. With no monitor or no devices an eList without devices still goes
    // out, so the request gets a reply.
    if (monitor_)
        for (const dqv::DeviceInfoPtr& info : monitor_->listDeviceInfos())
            if (info) toCompositeDevice(*info, message.add_devices());
    send(message);
}

void DqvProxy::send(const DqvVC::DqvMessage& message) {
    if (!pullStream_) return;
    // The buffer is sized from the message itself. The partial call leaves out protobuf's check
    // for required fields, so callers set the type first.
    std::vector<char> buffer(message.ByteSizeLong());
    message.SerializePartialToArray(buffer.data(), static_cast<int>(buffer.size()));
    pullStream_->Send(buffer.data(), static_cast<int>(buffer.size()));
}

void DqvProxy::OnStreamMessageReceived(QzcCommunication::IStream*, const char* data, int size) {
    DqvVC::DqvMessage message;
    // A block that does not parse is dropped: a cut-off request is not answered.
    if (!data || size <= 0 || !message.ParsePartialFromArray(data, size) || !message.IsInitialized()) {
        ZVF_LOG(logger(), ZVF_LOG_WARN, "Dropping a " << kPushName << " block that does not parse (" << size << " bytes)");
        return;
    }
    // The list is sent from inside this callback, before it returns; other valid types are
    // ignored.
    if (message.type() == DqvVC::eRequestList) sendDeviceList();
}

void DqvProxy::OnStreamStateChange(QzcCommunication::IStream*, bool) {
    if (pushStream_)
        ZVF_LOG(logger(), ZVF_LOG_DEBUG, kPushName << " Stream available: " << (pushStream_->IsAvailable() ? 1 : 0));
    if (pullStream_)
        ZVF_LOG(logger(), ZVF_LOG_DEBUG, kPullName << " Stream available: " << (pullStream_->IsAvailable() ? 1 : 0));
}

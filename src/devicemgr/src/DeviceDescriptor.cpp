#include "devicemgr/DeviceDescriptor.h"

std::string deviceTypeToString(int type) {
    if (type & DEVICE_TYPE_CAMERA) return "Camera";
    if (type & DEVICE_TYPE_MICROPHONE) return "Microphone";
    if (type & DEVICE_TYPE_RINGER) return "Ringer";
    if (type & DEVICE_TYPE_SPEAKER) return "Speaker";
    return "";
}

std::string bucketTypeToString(int bucket) {
    switch (bucket) {
    case BUCKET_HANDSET: return "Handset";
    case BUCKET_HANDS_FREE: return "Hands Free";
    case BUCKET_HEADSET: return "Headset";
    case BUCKET_CAMERA: return "Camera";
    default: return "Unknown";
    }
}

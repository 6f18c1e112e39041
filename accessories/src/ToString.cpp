// Texts for the accessory enumerations, with a fallback for values outside them.
#include "fennick/AccessoryProvider.h"

namespace zvf {
namespace accessory {

namespace {
// Turns accessory enumeration values into the text used in log lines and in the tests'
// expectations. Each toString overload holds a table in the order of its enumeration and hands it
// to this helper, which takes the table's length from its type and uses the value as the index. A
// value outside the table gives the fallback text instead of reading past the end. The order of
// the names is therefore what matters: a new enumerator needs its name at the matching position,
// or the names after it shift.
template <std::size_t N>
std::string pick(int value, const char* const (&names)[N], const char* fallback) {
    // With the four accessory types, 3 gives the last name, while 4 and -1 give the fallback. The
    // sign is tested before the conversion to an unsigned type.
    return value >= 0 && static_cast<std::size_t>(value) < N ? names[value] : fallback;
}
}  // namespace

std::string toString(Accessory_AccessoryType v) {
    static const char* const n[] = {"ACCESSORY_NONE", "ACCESSORY_HEADSET", "ACCESSORY_HANDSET", "ACCESSORY_SPEAKER"};
    // The "DEFAULT-" prefix in these fallbacks shows in a log that the number was outside the
    // table, where a plain name would look like a real value.
    return pick(v, n, "DEFAULT-NONE");
}

std::string toString(Accessory_AudioType v) {
    static const char* const n[] = {"ACCESSORY_CALL_AUDIO", "ACCESSORY_RINGER_AUDIO", "ACCESSORY_SYSTEM_AUDIO"};
    return pick(v, n, "DEFAULT-ACCESSORY_CALL_AUDIO");
}

std::string toString(Accessory_CallDirection v) {
    // Outgoing comes before incoming here, the reverse of the raw direction numbers that
    // toAccessoryCallDirection receives.
    static const char* const n[] = {"CALL_DIRECTION_NONE", "CALL_DIRECTION_OUTGOING", "CALL_DIRECTION_INCOMING"};
    return pick(v, n, "DEFAULT-CALL_DIRECTION_NONE");
}

std::string toString(Accessory_CallState v) {
    // Positions count across the rows: CALL_STATE_CONNECTED is 9 and CALL_STATE_HELD is 10.
    static const char* const n[] = {"CALL_STATE_NONE",   "CALL_STATE_ONHOOK",     "CALL_STATE_OFFHOOK",
                                    "CALL_STATE_DIALING", "CALL_STATE_REORDER",   "CALL_STATE_BUSY",
                                    "CALL_STATE_REMOTE_ALERTING", "CALL_STATE_INCOMING", "CALL_STATE_CALLWAITING",
                                    "CALL_STATE_CONNECTED", "CALL_STATE_HELD"};
    return pick(v, n, "DEFAULT-CALL_STATE_NONE");
}

std::string toString(Accessory_EventType v) {
    // One name a line keeps the positions easy to count: ACC_NONE is 0 and ACC_REJECT_CALL is 20,
    // so 21 gives the fallback. The command tests compare these texts literally.
    static const char* const n[] = {"ACC_NONE",
                                    "ACC_MAKE_CALL",
                                    "ACC_ANSWER_CALL",
                                    "ACC_END_CALL",
                                    "ACC_AUDIO_MUTE",
                                    "ACC_AUDIO_UNMUTE",
                                    "ACC_START_VIDEO",
                                    "ACC_STOP_VIDEO",
                                    "ACC_VOLUME_UP",
                                    "ACC_VOLUME_DOWN",
                                    "ACC_MICROPHONE_VOLUME_CHANGED",
                                    "ACC_SPEAKER_VOLUME_CHANGED",
                                    "ACC_REDIAL",
                                    "ACC_HOLD",
                                    "ACC_RESUME",
                                    "ACC_SEND_DIGIT",
                                    "ACC_ACTIVE_DEVICE_CHANGED",
                                    "ACC_VOICEMAIL",
                                    "ACC_AUDIO_DISCONNECTED",
                                    "ACC_SET_DEFAULT_AUDIO_PATH",
                                    "ACC_REJECT_CALL"};
    return pick(v, n, "DEFAULT-NONE");
}

std::string toString(Accessory_PhoneConnectionStatus v) {
    static const char* const n[] = {"ACCESSORY_PHONE_NOT_REGISTERED", "ACCESSORY_PHONE_REGISTERING",
                                    "ACCESSORY_PHONE_REGISTERED", "ACCESSORY_PHONE_RECOVERY_PENDING",
                                    "ACCESSORY_PHONE_NO_NETWORK"};
    return pick(v, n, "DEFAULT-ACCESSORY_PHONE_NOT_REGISTERED");
}

std::string toString(Accessory_PluginLoaderResult v) {
    static const char* const n[] = {"PLUGINS_SUCCESS",
                                    "PLUGINS_ERROR_NO_PLUGINS_AVAILABLE",
                                    "PLUGINS_ERROR_INVALID_HANDLE",
                                    "PLUGINS_ERROR_UNINITIALIZED",
                                    "PLUGINS_ERROR_UNABLE_TO_LOAD_ALL_PLUGINS",
                                    "PLUGINS_ERROR_INVALID_AM_PLUGIN"};
    // An unknown result reads as a failure, so it cannot be mistaken for PLUGINS_SUCCESS in a log.
    return pick(v, n, "DEFAULT-PLUGINS_ERROR_UNABLE_TO_LOAD_ALL_PLUGINS");
}

std::string toString(Accessory_PluginProductName v) {
    static const char* const n[] = {"NORVEL_TORLIX", "NORVEL_TOLQ"};
    return pick(v, n, "DEFAULT-ACCESSORY_PRODUCT_NAME");
}

std::string toString(Accessory_VideoPreference v) {
    static const char* const n[] = {"ACCESSORY_VIDEO_DIRECTION_INACTIVE", "ACCESSORY_VIDEO_DIRECTION_SENDONLY",
                                    "ACCESSORY_VIDEO_DIRECTION_RECVONLY", "ACCESSORY_VIDEO_DIRECTION_SENDRECV"};
    return pick(v, n, "DEFAULT-ACCESSORY_VIDEO_DIRECTION_INACTIVE");
}

std::string toString(Accessory_VoicemailPreference v) {
    static const char* const n[] = {"ACCESSORY_NO_VOICEMAIL", "ACCESSORY_VOICEMAIL", "ACCESSORY_VISUAL_VOICEMAIL"};
    return pick(v, n, "DEFAULT-ACCESSORY_NO_VOICEMAIL");
}

}  // namespace accessory
}  // namespace zvf

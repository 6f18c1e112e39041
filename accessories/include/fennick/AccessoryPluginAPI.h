/*
 * The headset plug-in interface of the accessories manager, as plain C.
 *
 * Plug-ins are built apart from the manager, so everything here is binary
 * format: free functions with unmangled names, tables of function addresses in
 * fixed slot order, 8-bit NUL-terminated texts, enumerations as int32, results
 * as int16.
 *
 * Record layouts (offsets and sizes) are the same on 32-bit and 64-bit targets
 * and are checked below. The three function tables are arrays of pointers: they
 * hold 4-byte slots on a 32-bit target (call control 112 bytes, logger 8,
 * callbacks 92) and 8-byte slots on a 64-bit one (224, 16 and 184 bytes). The
 * storage a plug-in hands to getAccessoryAPI must be its own table type, never a
 * byte count taken from a 32-bit build.
 *
 * A plug-in library exports
 *     int16_t initialize(Accessory_GetAPIFunc_t getAccessoryAPI);   0 = ready
 *     int16_t uninitialize(void);
 * asks getAccessoryAPI for the tables it needs ({ACCESSORY_CALL_CONTROL, 1, 0}
 * and {ACCESSORY_LOGGER, 1, 0}), registers its callback table and removes it
 * again no later than in uninitialize.
 */
#ifndef FENNICK_ACCESSORY_PLUGIN_API_H
#define FENNICK_ACCESSORY_PLUGIN_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- enumerations (travel as int32) ----
 * In C++ they are given int32_t as their underlying type, so that any value a
 * plug-in sends is a value of the type (and ends in the "DEFAULT-" texts). */
#ifdef __cplusplus
#define ACCESSORY_ENUM enum : int32_t
#else
#define ACCESSORY_ENUM enum
#endif

typedef ACCESSORY_ENUM {
    ACCESSORY_NONE = 0,
    ACCESSORY_HEADSET = 1,
    ACCESSORY_HANDSET = 2,
    ACCESSORY_SPEAKER = 3
} Accessory_AccessoryType;

typedef ACCESSORY_ENUM {
    ACCESSORY_CALL_AUDIO = 0,
    ACCESSORY_RINGER_AUDIO = 1,
    ACCESSORY_SYSTEM_AUDIO = 2
} Accessory_AudioType;

typedef ACCESSORY_ENUM {
    CALL_DIRECTION_NONE = 0,
    CALL_DIRECTION_OUTGOING = 1,
    CALL_DIRECTION_INCOMING = 2
} Accessory_CallDirection;

typedef ACCESSORY_ENUM {
    CALL_STATE_NONE = 0,
    CALL_STATE_ONHOOK = 1,
    CALL_STATE_OFFHOOK = 2,
    CALL_STATE_DIALING = 3,
    CALL_STATE_REORDER = 4,
    CALL_STATE_BUSY = 5,
    CALL_STATE_REMOTE_ALERTING = 6,
    CALL_STATE_INCOMING = 7,
    CALL_STATE_CALLWAITING = 8,
    CALL_STATE_CONNECTED = 9,
    CALL_STATE_HELD = 10
} Accessory_CallState;

typedef ACCESSORY_ENUM {
    ACC_NONE = 0,
    ACC_MAKE_CALL = 1,
    ACC_ANSWER_CALL = 2,
    ACC_END_CALL = 3,
    ACC_AUDIO_MUTE = 4,
    ACC_AUDIO_UNMUTE = 5,
    ACC_START_VIDEO = 6,
    ACC_STOP_VIDEO = 7,
    ACC_VOLUME_UP = 8,
    ACC_VOLUME_DOWN = 9,
    ACC_MICROPHONE_VOLUME_CHANGED = 10,
    ACC_SPEAKER_VOLUME_CHANGED = 11,
    ACC_REDIAL = 12,
    ACC_HOLD = 13,
    ACC_RESUME = 14,
    ACC_SEND_DIGIT = 15,
    ACC_ACTIVE_DEVICE_CHANGED = 16,
    ACC_VOICEMAIL = 17,
    ACC_AUDIO_DISCONNECTED = 18,
    ACC_SET_DEFAULT_AUDIO_PATH = 19,
    ACC_REJECT_CALL = 20
} Accessory_EventType;

typedef ACCESSORY_ENUM {
    ACCESSORY_PHONE_NOT_REGISTERED = 0,
    ACCESSORY_PHONE_REGISTERING = 1,
    ACCESSORY_PHONE_REGISTERED = 2,
    ACCESSORY_PHONE_RECOVERY_PENDING = 3,
    ACCESSORY_PHONE_NO_NETWORK = 4
} Accessory_PhoneConnectionStatus;

typedef ACCESSORY_ENUM {
    PLUGINS_SUCCESS = 0,
    PLUGINS_ERROR_NO_PLUGINS_AVAILABLE = 1,
    PLUGINS_ERROR_INVALID_HANDLE = 2,
    PLUGINS_ERROR_UNINITIALIZED = 3,
    PLUGINS_ERROR_UNABLE_TO_LOAD_ALL_PLUGINS = 4,
    PLUGINS_ERROR_INVALID_AM_PLUGIN = 5
} Accessory_PluginLoaderResult;

typedef ACCESSORY_ENUM {
    NORVEL_TORLIX = 0,
    NORVEL_TOLQ = 1
} Accessory_PluginProductName;

typedef ACCESSORY_ENUM {
    ACCESSORY_VIDEO_DIRECTION_INACTIVE = 0,
    ACCESSORY_VIDEO_DIRECTION_SENDONLY = 1,
    ACCESSORY_VIDEO_DIRECTION_RECVONLY = 2,
    ACCESSORY_VIDEO_DIRECTION_SENDRECV = 3
} Accessory_VideoPreference;

typedef ACCESSORY_ENUM {
    ACCESSORY_NO_VOICEMAIL = 0,
    ACCESSORY_VOICEMAIL = 1,
    ACCESSORY_VISUAL_VOICEMAIL = 2
} Accessory_VoicemailPreference;

typedef ACCESSORY_ENUM {
    ACCESSORY_CALL_CONTROL = 1,
    ACCESSORY_LOGGER = 2
} Accessory_APIType;

/* ---- records ---- */

/* Passed by value: three int16 fields; an 8-byte stack slot on a 32-bit target,
 * one register on x86-64. */
typedef struct {
    int16_t apiType;      /* an Accessory_APIType */
    int16_t majorVersion; /* not examined */
    int16_t minorVersion; /* not examined */
} Accessory_APIVersion_t;

/* One call as plug-ins see it: 112 bytes, 8-byte aligned. */
typedef struct {
    int32_t callId;               /* call instance number, stable for the call's life */
    int32_t callDirection;        /* Accessory_CallDirection */
    int32_t callState;            /* Accessory_CallState */
    int32_t isConference;         /* 1 or 0 */
    char remotePartyNumber[33];   /* at most 32 characters, NUL-terminated */
    char remotePartyName[50];     /* at most 49 characters, NUL-terminated */
    int64_t connectedTime;        /* seconds since 1970, 0 until connected */
} Accessory_CallInfo_v1_0_t;

/* One line of the registered phone: 83 bytes, byte-aligned. */
typedef struct {
    char lineNumber[33];  /* at most 32 characters, NUL-terminated */
    char lineLabel[50];   /* at most 49 characters, NUL-terminated */
} Accessory_Subscriber_Info;

/* ---- the entry function ---- */

typedef int16_t (*Accessory_GetAPIFunc_t)(Accessory_APIVersion_t version, void* table);

/* Plug-in exports. */
typedef int16_t (*Accessory_InitializeFunc_t)(Accessory_GetAPIFunc_t getAccessoryAPI);
typedef int16_t (*Accessory_UninitializeFunc_t)(void);

struct Accessory_Callbacks_v1_0;

/* ---- call-control table (ACCESSORY_CALL_CONTROL): 28 slots ---- */
typedef struct {
    int16_t (*getAllCallInfo)(Accessory_CallInfo_v1_0_t** calls, int32_t capacity);        /* 0 */
    int16_t (*getVoicemails)(int32_t* unreadVoicemailsPresent);                            /* 1 */
    int16_t (*getSubscriberInfo)(Accessory_Subscriber_Info** lines, int32_t numberOfLines); /* 2 */
    int16_t (*makeCall)(const char* deviceId, const char* digits);                         /* 3 */
    int16_t (*answerCall)(const char* deviceId);                                           /* 4 */
    int16_t (*answerCallWithDeviceType)(int32_t accessoryType);                            /* 5 */
    int16_t (*endCall)(const char* deviceId);                                              /* 6 */
    int16_t (*sendDigit)(const char* deviceId, int32_t digit);                             /* 7 */
    int16_t (*micAudioMute)(const char* deviceId);                                         /* 8 */
    int16_t (*micAudioUnmute)(const char* deviceId);                                       /* 9 */
    int16_t (*isMicrophoneMuted)(void);                                                    /* 10 */
    int16_t (*startVideo)(const char* deviceId);                                           /* 11 */
    int16_t (*stopVideo)(const char* deviceId);                                            /* 12 */
    int16_t (*isVideoSending)(void);                                                       /* 13 */
    int16_t (*speakerVolumeUp)(const char* deviceId);                                      /* 14 */
    int16_t (*speakerVolumeDown)(const char* deviceId);                                    /* 15 */
    int16_t (*onDeviceMicVolumeChanged)(const char* deviceId, int32_t level);              /* 16 */
    int16_t (*onDeviceSpeakerVolumeChanged)(const char* deviceId, int32_t level);          /* 17 */
    int16_t (*hold)(const char* deviceId);                                                 /* 18 */
    int16_t (*resume)(const char* deviceId);                                               /* 19 */
    int16_t (*redial)(const char* deviceId);                                               /* 20 */
    int16_t (*activeDeviceChanged)(const char* deviceId);                                  /* 21 */
    int16_t (*reserved)(void);                                                             /* 22 */
    int16_t (*registerCallbacks)(struct Accessory_Callbacks_v1_0* callbacks);              /* 23 */
    int16_t (*unregisterCallbacks)(struct Accessory_Callbacks_v1_0* callbacks);            /* 24 */
    int16_t (*rejectCall)(const char* deviceId);                                           /* 25 */
    int16_t (*dialVoicemail)(const char* deviceId);                                        /* 26 */
    int16_t (*setDefaultAudioPath)(int32_t accessoryType);                                 /* 27 */
} Accessory_CallControlAPI_v1_0_t;

/* ---- logger table (ACCESSORY_LOGGER): 2 slots ---- */
/* Levels: 1 fatal, 2 error, 3 warning, 4 info, 5 debug, 6 trace; others log as info. */
typedef struct {
    int16_t (*getLogger)(const char* pluginName, void** loggerHandle);                     /* 0 */
    int32_t (*logMessage)(void** loggerHandle, int32_t level, const char* format, ...);    /* 1 */
} Accessory_LoggerAPI_v1_0_t;

/* ---- callbacks a plug-in registers: 23 slots; NULL = event not wanted ---- */
/* Call records and texts handed to a callback are valid during the call only. */
typedef int16_t (*Accessory_CallEventFunc_t)(Accessory_CallInfo_v1_0_t* call, Accessory_CallInfo_v1_0_t** allCalls,
                                             int32_t numberOfCalls);

typedef struct Accessory_Callbacks_v1_0 {
    int16_t (*onMicrophoneAudioMute)(void);                                                /* 0 */
    int16_t (*onMicrophoneAudioUnmute)(void);                                              /* 1 */
    int16_t (*onVideoStart)(void);                                                         /* 2 */
    int16_t (*onVideoStop)(void);                                                          /* 3 */
    Accessory_CallEventFunc_t onOffHook;                                                   /* 4 */
    Accessory_CallEventFunc_t onReorder;                                                   /* 5 */
    Accessory_CallEventFunc_t onBusy;                                                      /* 6 */
    Accessory_CallEventFunc_t onIncoming;                                                  /* 7 */
    Accessory_CallEventFunc_t onCallWaiting;                                               /* 8 */
    Accessory_CallEventFunc_t onConnected;                                                 /* 9 */
    Accessory_CallEventFunc_t onHold;                                                      /* 10 */
    Accessory_CallEventFunc_t onOnHook;                                                    /* 11 */
    Accessory_CallEventFunc_t onRemoteAlerting;                                            /* 12 */
    int16_t (*onSpeakerVolumeChanged)(int32_t audioType, int32_t volumeLevel);             /* 13 */
    int16_t (*onSpeakerAudioMute)(int32_t audioType);                                      /* 14 */
    int16_t (*onActiveDeviceChanged)(int32_t deviceType, const char* deviceId,
                                     const char* deviceName);                              /* 15 */
    int16_t (*onVoicemail)(int32_t unreadVoicemailsPresent);                               /* 16 */
    int16_t (*setDeviceMicrophoneVolume)(const char* deviceId, int32_t volumeLevel);       /* 17 */
    int16_t (*setDeviceSpeakerVolume)(const char* deviceId, int32_t volumeLevel);          /* 18 */
    int16_t (*onPhoneRegistrationStatusChanged)(int32_t status);                           /* 19 */
    int16_t (*notifySubscriberNumbers)(Accessory_Subscriber_Info** lines, int32_t numberOfLines); /* 20 */
    int16_t (*onDialDigitsEntered)(const char* digits);                                    /* 21 */
    int16_t (*setLocale)(const char* locale);                                              /* 22 */
} Accessory_Callbacks_v1_0_t;

/* The manager's entry function. Plug-ins receive its address as the argument of
 * initialize; it is also exported by name for hosts and tools. Result 0 when the
 * table was written, -1 for an unknown API type or a NULL table (nothing written). */
int16_t getAccessoryAPI(Accessory_APIVersion_t version, void* table);

/* ---- layout checks ---- */
#ifdef __cplusplus
#define ACCESSORY_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define ACCESSORY_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

ACCESSORY_STATIC_ASSERT(offsetof(Accessory_APIVersion_t, majorVersion) == 2, "version layout");
ACCESSORY_STATIC_ASSERT(offsetof(Accessory_APIVersion_t, minorVersion) == 4, "version layout");
ACCESSORY_STATIC_ASSERT(sizeof(Accessory_CallInfo_v1_0_t) == 112, "call record size");
ACCESSORY_STATIC_ASSERT(offsetof(Accessory_CallInfo_v1_0_t, callDirection) == 4, "call record layout");
ACCESSORY_STATIC_ASSERT(offsetof(Accessory_CallInfo_v1_0_t, callState) == 8, "call record layout");
ACCESSORY_STATIC_ASSERT(offsetof(Accessory_CallInfo_v1_0_t, isConference) == 12, "call record layout");
ACCESSORY_STATIC_ASSERT(offsetof(Accessory_CallInfo_v1_0_t, remotePartyNumber) == 16, "call record layout");
ACCESSORY_STATIC_ASSERT(offsetof(Accessory_CallInfo_v1_0_t, remotePartyName) == 49, "call record layout");
ACCESSORY_STATIC_ASSERT(offsetof(Accessory_CallInfo_v1_0_t, connectedTime) == 104, "call record layout");
ACCESSORY_STATIC_ASSERT(sizeof(Accessory_Subscriber_Info) == 83, "subscriber record size");
ACCESSORY_STATIC_ASSERT(offsetof(Accessory_Subscriber_Info, lineLabel) == 33, "subscriber record layout");
ACCESSORY_STATIC_ASSERT(sizeof(Accessory_CallControlAPI_v1_0_t) == 28 * sizeof(void (*)(void)), "28 slots");
ACCESSORY_STATIC_ASSERT(sizeof(Accessory_LoggerAPI_v1_0_t) == 2 * sizeof(void (*)(void)), "2 slots");
ACCESSORY_STATIC_ASSERT(sizeof(Accessory_Callbacks_v1_0_t) == 23 * sizeof(void (*)(void)), "23 slots");
ACCESSORY_STATIC_ASSERT(sizeof(int32_t) == 4 && sizeof(Accessory_CallState) == 4, "enumerations are 32-bit");

#ifdef __cplusplus
}
#endif

#endif /* FENNICK_ACCESSORY_PLUGIN_API_H */

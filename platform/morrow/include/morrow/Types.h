// Value types and enumerations of the call-control library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace mrw {

// Bytes handed between the library and its host; wiped when released.
class SafeBuffer {
public:
    // A default buffer holds no bytes: size() is 0 and empty() is true.
    SafeBuffer() = default;
    SafeBuffer(const void* data, std::size_t size);
    // Explicit, so a std::string never turns into a buffer unnoticed; Engine::connect has to spell
    // out SafeBuffer(config) when it stores the configuration.
    explicit SafeBuffer(const std::string& text);
    SafeBuffer(const SafeBuffer& other);
    // noexcept lets standard containers move buffers when they grow instead of copying the bytes
    // once more.
    SafeBuffer(SafeBuffer&& other) noexcept;
    SafeBuffer& operator=(const SafeBuffer& other);
    SafeBuffer& operator=(SafeBuffer&& other) noexcept;
    ~SafeBuffer();

    // For an empty buffer this may or may not be null, so go by size() before reading.
    const unsigned char* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    // Copies byte for byte, embedded zero bytes included. The result is an ordinary std::string
    // and is not covered by this class's wiping.
    std::string toString() const { return std::string(bytes_.begin(), bytes_.end()); }

private:
    void wipe();
    // An implicit destructor would free this storage without wiping it, hence the declared one and
    // the copy and move members beside it.
    std::vector<unsigned char> bytes_;
};

// A secret text (key, password); its storage is wiped when it goes.
class SecureString {
public:
    SecureString() = default;
    // The two converting constructors let a literal or a std::string be passed where a
    // SecureString is expected; the source text stays the caller's and is left as it was.
    SecureString(const std::string& text);  // NOLINT: implicit on purpose, like a text
    SecureString(const char* text);         // NOLINT
    SecureString(const SecureString& other);
    SecureString(SecureString&& other) noexcept;
    SecureString& operator=(const SecureString& other);
    SecureString& operator=(SecureString&& other) noexcept;
    ~SecureString();

    bool empty() const { return text_.empty(); }
    std::size_t size() const { return text_.size(); }
    // Returns a reference into this object, so it must not outlive it or be used after an
    // assignment to it.
    const std::string& reveal() const { return text_; }
    bool operator==(const SecureString& o) const { return text_ == o.text_; }
    bool operator!=(const SecureString& o) const { return text_ != o.text_; }

private:
    void wipe();
    std::string text_;
};

// Starts as 0x0. Width and height are compared in order: 640x480 and 480x640 are different
// resolutions.
struct Resolution {
    unsigned width = 0;
    unsigned height = 0;
    Resolution() = default;
    Resolution(unsigned w, unsigned h) : width(w), height(h) {}
    bool operator==(const Resolution& o) const { return width == o.width && height == o.height; }
    bool operator!=(const Resolution& o) const { return !(*this == o); }
    std::string toString() const;  // "640x480"
};

struct VersionDetails {
    int major = 0;
    int minor = 0;
    int revision = 0;
    int build = 0;
    std::string toString() const;  // "1.2.3 build: 4"
};

// A list of pairs, not a map: it keeps the order of the headers and allows a name to occur twice.
typedef std::vector<std::pair<std::string, std::string> > HttpHeaderList;

// The struct gives the enumerators a scope: eNoError also exists in
// ExtensionMobilityFailureCodeEnum, and two plain enums in one namespace would clash. The numbers
// are explicit and have gaps (10 is followed by 21), so they cannot serve as a dense index.
struct ConnectionFailureCodeEnum {
    enum ConnectionFailureCode {
        eNoError = 0,
        eSecureModeRestartRequired = 1,
        eInvalidArgument = 2,
        eAlreadyConnected = 3,
        eConfigFetchFailed = 4,
        eConfigNotFound = 5,
        eConfigInvalid = 6,
        eAuthCouldNotResolveHost = 7,
        eConfigFetchTimedOut = 8,
        eConfigFetchCancelled = 9,
        eNoHttpHelper = 10,
        eCapfEnrolmentRequired = 21,
        eNoTftpServer = 22,
        eCapfEnrolmentPending = 27,
        eRequireStorageHelper = 46,
        eDeviceNotAllowed = 56,
    };
    // Takes an int so that a raw code can be passed without a cast.
    static std::string toString(int value);
};
typedef ConnectionFailureCodeEnum::ConnectionFailureCode ConnectionFailureCode;

struct ExtensionMobilityFailureCodeEnum {
    enum ExtensionMobilityFailureCode {
        eNoError = 0,
        eLoginFailed = 1,
        eLogoutFailed = 2,
        eNotConnected = 3,
        eInvalidCredentials = 4,
        eNoUserLoggedIn = 5,
    };
    static std::string toString(int value);
};
typedef ExtensionMobilityFailureCodeEnum::ExtensionMobilityFailureCode ExtensionMobilityFailureCode;

// Tells how the request went and is read together with the HTTP status: Engine::connect accepts
// only eOk with status 200, and turns eOk with status 404 into eConfigNotFound.
struct HttpResponseEnum {
    enum HttpResponse {
        eOk = 0,
        eCouldNotResolveHost = 1,
        eCouldNotResolveProxy = 2,
        eTimedOut = 3,
        eCouldNotConnect = 4,
        eNotFound = 5,
        eDiskFull = 6,
        eBadRequest = 7,
        eUnauthorized = 8,
        eForbidden = 9,
        eServerError = 10,
        eTooManyRedirects = 11,
        eSslError = 12,
        eAborted = 13,
        eUnknownError = 14,
    };
    static std::string toString(int value);
};
typedef HttpResponseEnum::HttpResponse HttpResponse;

// The numbers do not follow the life of a call: a dialled call that is answered and ended goes 0,
// 2, 5, 1. Compare states for equality, not with less or greater.
struct CC_CallStateEnum {
    enum CC_CallState {
        OFFHOOK = 0,
        ONHOOK = 1,
        RINGOUT = 2,
        RINGIN = 3,
        PROCEED = 4,
        CONNECTED = 5,
        HOLD = 6,
        REMHOLD = 7,
        RESUME = 8,
        BUSY = 9,
        REORDER = 10,
        CONFERENCE = 11,
        DIALING = 12,
        REMINUSE = 13,
        HOLDREVERT = 14,
        WHISPER = 15,
        PRESERVATION = 16,
        WAITINGFORDIGITS = 17,
        TRANSFERRING = 18,
        CONNECTING = 19,
        DIVERTING = 20,
        RECOVERING = 21,
        FAILED = 22,
        PENDING_OFFHOOK = 23,
    };
    static std::string toString(int value);
};
typedef CC_CallStateEnum::CC_CallState CC_CallState;

// evCallCreated comes from createCall, before there is a remote party; evCallStarted comes when
// the call gets one, by dialling out or by ringing in. The values jump from 13 to 19 and 22.
struct CC_CallEventEnum {
    enum CC_CallEvent {
        evCallCreated = 0,
        evCallEnded = 1,
        evCallInfoChanged = 2,
        evMediaChanged = 3,
        evStateChanged = 4,
        evRemotePartyChanged = 5,
        evCapabilityChanged = 6,
        evMuteChanged = 7,
        evVideoChanged = 8,
        evVolumeChanged = 9,
        evDigitSent = 10,
        evVideoAvailable = 11,
        evConferenceChanged = 12,
        evSecurityChanged = 13,
        evCallStarted = 19,
        evResync = 22,
    };
    static std::string toString(int value);
};
typedef CC_CallEventEnum::CC_CallEvent CC_CallEvent;

// The values start at 6 and have gaps, so 0 is no capability.
struct CC_CallCapabilityEnum {
    enum CC_CallCapability {
        canOriginateCall = 6,
        canAnswerCall = 9,
        canHold = 10,
        canResume = 11,
        canEndCall = 12,
        canSendDigit = 14,
        canImmediateDivert = 23,
        canUpdateVideoMediaDirection = 35,
        canMuteAudio = 37,
        canUnmuteAudio = 38,
        canMuteVideo = 39,
        canUnmuteVideo = 40,
        canDialVoicemail = 41,
        canSetVolume = 42,
        canDecline = 57,
        canEndCallAndAnswer = 58,
    };
    static std::string toString(int value);
};
typedef CC_CallCapabilityEnum::CC_CallCapability CC_CallCapability;

struct CC_DeviceEventEnum {
    enum CC_DeviceEvent {
        evDeviceRegistered = 0,
        evDeviceUnregistered = 1,
        evDeviceConfigChanged = 2,
        // Engine reports both registering and unregistering a device through this event.
        evServiceStateChanged = 3,
        evCallPickupNotification = 11,
    };
    static std::string toString(int value);
};
typedef CC_DeviceEventEnum::CC_DeviceEvent CC_DeviceEvent;

struct CC_DeviceInfoEventEnum {
    enum CC_DeviceInfoEvent { evDeviceInfoChanged = 0 };
    static std::string toString(int value);
};
typedef CC_DeviceInfoEventEnum::CC_DeviceInfoEvent CC_DeviceInfoEvent;

struct CC_LineEventEnum {
    enum CC_LineEvent {
        evLineCreated = 0,
        evLabelChanged = 1,
        evNameChanged = 2,
        evNumberChanged = 3,
        // Also sent on extension mobility login and logout, where the line's label changes while
        // the registration itself stays.
        evRegistrationStateChanged = 4,
        evLineRemoved = 5,
        evVoicemailWaitingChanged = 6,
        evMessageWaitingChanged = 7,
    };
    static std::string toString(int value);
};
typedef CC_LineEventEnum::CC_LineEvent CC_LineEvent;

// Engine::connect goes from eRegistering to eReady or eFailed, and unregistering returns to eNone.
struct ConnectionStatusEnum {
    enum ConnectionStatus {
        eNone = 0,
        eRegistering = 1,
        eReady = 2,
        eRecoveryPending = 3,
        eNoNetwork = 4,
        eFailed = 5,
    };
    static std::string toString(int value);
};
typedef ConnectionStatusEnum::ConnectionStatus ConnectionStatus;

struct CallControlModeEnum {
    enum CallControlMode { eSoftphone = 0, eDeskphone = 1 };
    static std::string toString(int value);
};
typedef CallControlModeEnum::CallControlMode CallControlMode;

// Call directions: 0 none, 1 incoming, 2 outgoing, 3 forwarded incoming.
struct CC_CallDirectionEnum {
    enum CC_CallDirection { eNone = 0, eIncoming = 1, eOutgoing = 2, eForwarded = 3 };
    static std::string toString(int value);
};
typedef CC_CallDirectionEnum::CC_CallDirection CC_CallDirection;

// Video media directions: 0 inactive, 1 send only, 2 receive only, 3 send and
// receive, 4 the library's default.
struct CC_VideoDirectionEnum {
    // eDefault counts as no video in CallInfoImpl::hasVideo, and CallImpl::updateVideo does not
    // accept it.
    enum CC_VideoDirection { eInactive = 0, eSendOnly = 1, eRecvOnly = 2, eSendRecv = 3, eDefault = 4 };
    static std::string toString(int value);
};
typedef CC_VideoDirectionEnum::CC_VideoDirection CC_VideoDirection;

// Media direction of a video stream in the session description.
enum CC_SDPDirection {
    // The four values equal the first four of CC_VideoDirection, which is why
    // CallImpl::updateVideo can compare the two directions as plain numbers.
    CC_SDP_DIRECTION_INACTIVE = 0,
    CC_SDP_DIRECTION_SENDONLY = 1,
    CC_SDP_DIRECTION_RECVONLY = 2,
    CC_SDP_DIRECTION_SENDRECV = 3,
};

// Call types as the library reports them (0 none, 1 inbound, 2 outbound, 3 forwarded).
const char* call_type_getname(int callType);
// Name of a keypad digit given as its character code ("0".."9", "*", "#", "+", "A".."D").
const char* digit_getname(int digit);

}  // namespace mrw

/*
 * Implements the library's plain value types: two buffers that overwrite their contents before
 * giving them up, short texts for a resolution and a version, and the tables that turn enum
 * numbers into names. Both buffers run their destructor and assignments through wipe, so old
 * contents are cleansed before they are replaced or dropped. The enum functions each pass a
 * constant table to one shared search, which answers an unlisted number with a text instead of an
 * error. The two getname functions return string literals, which the caller must not free.
 */
#include "morrow/Types.h"

#include <cstring>
#include <sstream>

#include <openssl/crypto.h>

namespace mrw {

// A null pointer or a zero size leaves the buffer empty, so the pointer is read only when both say
// there is data.
SafeBuffer::SafeBuffer(const void* data, std::size_t size) {
    if (data != nullptr && size > 0) {
        const unsigned char* p = static_cast<const unsigned char*>(data);
        bytes_.assign(p, p + size);
    }
}
// Copies by length, not up to a terminator, so zero bytes inside the text are kept: a
// three-character string with a zero in the middle gives three bytes.
SafeBuffer::SafeBuffer(const std::string& text) : bytes_(text.begin(), text.end()) {}
SafeBuffer::SafeBuffer(const SafeBuffer& other) : bytes_(other.bytes_) {}
// Moving the vector hands over its storage, so no second copy of the bytes arises. The explicit
// clear guarantees that the source reports size 0 afterwards.
SafeBuffer::SafeBuffer(SafeBuffer&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
SafeBuffer& SafeBuffer::operator=(const SafeBuffer& other) {
    // Without this check a self-assignment would wipe the very bytes it is about to copy.
    if (this != &other) {
        // Wiped before the assignment, since the vector may free its old block or overwrite just a
        // part of it, leaving old bytes behind in memory.
        wipe();
        bytes_ = other.bytes_;
    }
    return *this;
}
SafeBuffer& SafeBuffer::operator=(SafeBuffer&& other) noexcept {
    if (this != &other) {
        // The move below replaces the block this object owns, so the old contents have to be
        // cleansed while they can still be reached.
        wipe();
        bytes_ = std::move(other.bytes_);
        other.bytes_.clear();
    }
    return *this;
}
SafeBuffer::~SafeBuffer() { wipe(); }
// Leaves an empty buffer that can be filled again; calling it twice does no harm, as the second
// call finds nothing to cleanse.
void SafeBuffer::wipe() {
    // OPENSSL_cleanse is used because a compiler may drop an ordinary memset on memory that is
    // about to be released. It must come before clear, which sets the size it relies on to 0.
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_.clear();
}

SecureString::SecureString(const std::string& text) : text_(text) {}
// Constructing a std::string from a null pointer is undefined, so null becomes an empty text here.
SecureString::SecureString(const char* text) : text_(text ? text : "") {}
SecureString::SecureString(const SecureString& other) : text_(other.text_) {}
// Copies and then wipes the source instead of moving the string. Moving a short text may leave its
// characters in the source's inline storage with the length already 0, and wipe would then skip
// them.
SecureString::SecureString(SecureString&& other) noexcept : text_(other.text_) { other.wipe(); }
SecureString& SecureString::operator=(const SecureString& other) {
    if (this != &other) {
        // The old text is cleansed first, because assigning a shorter one would leave the tail of
        // the old characters in place.
        wipe();
        text_ = other.text_;
    }
    return *this;
}
SecureString& SecureString::operator=(SecureString&& other) noexcept {
    if (this != &other) {
        wipe();
        // A copy on purpose, as in the move constructor: the source keeps its length, so the wipe
        // that follows covers the whole text.
        text_ = other.text_;
        other.wipe();
    }
    return *this;
}
SecureString::~SecureString() { wipe(); }
void SecureString::wipe() {
    // Short texts live inside the object, long ones on the heap: cleanse both.
    if (!text_.empty()) OPENSSL_cleanse(&text_[0], text_.size());
    // Has to follow the cleanse, which takes its length from the text.
    text_.clear();
}

// Width comes first: 640 by 480 gives "640x480".
std::string Resolution::toString() const {
    return std::to_string(width) + "x" + std::to_string(height);
}

// Version 12.5.1 with build 27 gives "12.5.1 build: 27".
std::string VersionDetails::toString() const {
    std::ostringstream out;
    out << major << "." << minor << "." << revision << " build: " << build;
    return out.str();
}

namespace {
// One table row. The text is a borrowed pointer, so it must outlive the table; the rows below use
// string literals.
struct Name {
    int value;
    const char* text;
};
// The array length N is deduced from the table, so tables need no end marker or separate count.
// The search compares values one by one: rows may have gaps and stand in any order, and the first
// match wins if a value appears twice.
template <std::size_t N>
std::string lookup(const Name (&table)[N], int value, const char* enumName) {
    for (const Name& n : table)
        if (n.value == value) return n.text;
    // An unlisted number stays visible in the text: 99 looked up as a CC_CallState gives "unknown
    // CC_CallState 99".
    return std::string("unknown ") + enumName + " " + std::to_string(value);
}
}  // namespace

std::string ConnectionFailureCodeEnum::toString(int v) {
    // The values are not consecutive (10 is followed by 21, and 27 by 46), so each row carries its
    // number and the position in the table means nothing.
    static const Name t[] = {{0, "eNoError"},
                             {1, "eSecureModeRestartRequired"},
                             {2, "eInvalidArgument"},
                             {3, "eAlreadyConnected"},
                             {4, "eConfigFetchFailed"},
                             {5, "eConfigNotFound"},
                             {6, "eConfigInvalid"},
                             {7, "eAuthCouldNotResolveHost"},
                             {8, "eConfigFetchTimedOut"},
                             {9, "eConfigFetchCancelled"},
                             {10, "eNoHttpHelper"},
                             {21, "eCapfEnrolmentRequired"},
                             {22, "eNoTftpServer"},
                             {27, "eCapfEnrolmentPending"},
                             {46, "eRequireStorageHelper"},
                             {56, "eDeviceNotAllowed"}};
    return lookup(t, v, "ConnectionFailureCode");
}

std::string ExtensionMobilityFailureCodeEnum::toString(int v) {
    static const Name t[] = {{0, "eNoError"},      {1, "eLoginFailed"},        {2, "eLogoutFailed"},
                             {3, "eNotConnected"}, {4, "eInvalidCredentials"}, {5, "eNoUserLoggedIn"}};
    return lookup(t, v, "ExtensionMobilityFailureCode");
}

std::string HttpResponseEnum::toString(int v) {
    static const Name t[] = {{0, "eOk"},
                             {1, "eCouldNotResolveHost"},
                             {2, "eCouldNotResolveProxy"},
                             {3, "eTimedOut"},
                             {4, "eCouldNotConnect"},
                             {5, "eNotFound"},
                             {6, "eDiskFull"},
                             {7, "eBadRequest"},
                             {8, "eUnauthorized"},
                             {9, "eForbidden"},
                             {10, "eServerError"},
                             {11, "eTooManyRedirects"},
                             {12, "eSslError"},
                             {13, "eAborted"},
                             {14, "eUnknownError"}};
    return lookup(t, v, "HttpResponse");
}

// The values run from 0 to 23 without a gap, yet they are still found by comparison, so moving a
// row cannot change a name.
std::string CC_CallStateEnum::toString(int v) {
    static const Name t[] = {{0, "OFFHOOK"},       {1, "ONHOOK"},           {2, "RINGOUT"},
                             {3, "RINGIN"},        {4, "PROCEED"},          {5, "CONNECTED"},
                             {6, "HOLD"},          {7, "REMHOLD"},          {8, "RESUME"},
                             {9, "BUSY"},          {10, "REORDER"},         {11, "CONFERENCE"},
                             {12, "DIALING"},      {13, "REMINUSE"},        {14, "HOLDREVERT"},
                             {15, "WHISPER"},      {16, "PRESERVATION"},    {17, "WAITINGFORDIGITS"},
                             {18, "TRANSFERRING"}, {19, "CONNECTING"},      {20, "DIVERTING"},
                             {21, "RECOVERING"},   {22, "FAILED"},          {23, "PENDING_OFFHOOK"}};
    return lookup(t, v, "CC_CallState");
}

std::string CC_CallEventEnum::toString(int v) {
    // Leaves gaps after 13 and 19, so 14 gives "unknown CC_CallEvent 14" and not a neighbouring
    // name.
    static const Name t[] = {{0, "evCallCreated"},        {1, "evCallEnded"},
                             {2, "evCallInfoChanged"},    {3, "evMediaChanged"},
                             {4, "evStateChanged"},       {5, "evRemotePartyChanged"},
                             {6, "evCapabilityChanged"},  {7, "evMuteChanged"},
                             {8, "evVideoChanged"},       {9, "evVolumeChanged"},
                             {10, "evDigitSent"},         {11, "evVideoAvailable"},
                             {12, "evConferenceChanged"}, {13, "evSecurityChanged"},
                             {19, "evCallStarted"},       {22, "evResync"}};
    return lookup(t, v, "CC_CallEvent");
}

std::string CC_CallCapabilityEnum::toString(int v) {
    // Starts at 6 and has several gaps; a value such as 0 therefore ends in the "unknown" text.
    static const Name t[] = {{6, "canOriginateCall"},
                             {9, "canAnswerCall"},
                             {10, "canHold"},
                             {11, "canResume"},
                             {12, "canEndCall"},
                             {14, "canSendDigit"},
                             {23, "canImmediateDivert"},
                             {35, "canUpdateVideoMediaDirection"},
                             {37, "canMuteAudio"},
                             {38, "canUnmuteAudio"},
                             {39, "canMuteVideo"},
                             {40, "canUnmuteVideo"},
                             {41, "canDialVoicemail"},
                             {42, "canSetVolume"},
                             {57, "canDecline"},
                             {58, "canEndCallAndAnswer"}};
    return lookup(t, v, "CC_CallCapability");
}

std::string CC_DeviceEventEnum::toString(int v) {
    static const Name t[] = {{0, "evDeviceRegistered"},
                             {1, "evDeviceUnregistered"},
                             {2, "evDeviceConfigChanged"},
                             {3, "evServiceStateChanged"},
                             {11, "evCallPickupNotification"}};
    return lookup(t, v, "CC_DeviceEvent");
}

std::string CC_DeviceInfoEventEnum::toString(int v) {
    // With a single row, each value except 0 gives the "unknown" text.
    static const Name t[] = {{0, "evDeviceInfoChanged"}};
    return lookup(t, v, "CC_DeviceInfoEvent");
}

std::string CC_LineEventEnum::toString(int v) {
    static const Name t[] = {{0, "evLineCreated"},
                             {1, "evLabelChanged"},
                             {2, "evNameChanged"},
                             {3, "evNumberChanged"},
                             {4, "evRegistrationStateChanged"},
                             {5, "evLineRemoved"},
                             {6, "evVoicemailWaitingChanged"},
                             {7, "evMessageWaitingChanged"}};
    return lookup(t, v, "CC_LineEvent");
}

std::string ConnectionStatusEnum::toString(int v) {
    static const Name t[] = {{0, "eNone"},          {1, "eRegistering"}, {2, "eReady"},
                             {3, "eRecoveryPending"}, {4, "eNoNetwork"}, {5, "eFailed"}};
    return lookup(t, v, "ConnectionStatus");
}

std::string CallControlModeEnum::toString(int v) {
    static const Name t[] = {{0, "eSoftphone"}, {1, "eDeskphone"}};
    return lookup(t, v, "CallControlMode");
}

std::string CC_CallDirectionEnum::toString(int v) {
    static const Name t[] = {{0, "eNone"}, {1, "eIncoming"}, {2, "eOutgoing"}, {3, "eForwarded"}};
    return lookup(t, v, "CC_CallDirection");
}

std::string CC_VideoDirectionEnum::toString(int v) {
    static const Name t[] = {{0, "eInactive"}, {1, "eSendOnly"}, {2, "eRecvOnly"}, {3, "eSendRecv"}, {4, "eDefault"}};
    return lookup(t, v, "CC_VideoDirection");
}

// Unlike the toString functions, this returns a literal and drops an unknown number: 9 gives just
// "UNKNOWN".
const char* call_type_getname(int callType) {
    switch (callType) {
    case 0: return "NONE";
    case 1: return "INBOUND";
    case 2: return "OUTBOUND";
    case 3: return "FORWARD";
    default: return "UNKNOWN";
    }
}

// Takes a character code, not a numeric value: '5' gives "DIGIT_5", while the integer 5 matches
// nothing and gives "DIGIT_INVALID".
const char* digit_getname(int digit) {
    static const char* const digits[] = {"DIGIT_0", "DIGIT_1", "DIGIT_2", "DIGIT_3", "DIGIT_4",
                                         "DIGIT_5", "DIGIT_6", "DIGIT_7", "DIGIT_8", "DIGIT_9"};
    // The range check keeps the index within 0 to 9. C++ guarantees that the digit characters are
    // consecutive, so '7' - '0' is 7.
    if (digit >= '0' && digit <= '9') return digits[digit - '0'];
    switch (digit) {
    case '*': return "DIGIT_STAR";
    case '#': return "DIGIT_POUND";
    case '+': return "DIGIT_PLUS";
    // The letters match in upper case only; 'a' falls through to the default.
    case 'A': return "DIGIT_A";
    case 'B': return "DIGIT_B";
    case 'C': return "DIGIT_C";
    case 'D': return "DIGIT_D";
    default: return "DIGIT_INVALID";
    }
}

}  // namespace mrw

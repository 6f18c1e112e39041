// One message of the second vendor's SDK: a small XML document whose root element
// names the message and whose children carry named values. The element order and
// the printer's layout are part of the wire format.
#pragma once

#include <cstdint>
#include <string>

namespace wexley {

// Unset markers of the two value kinds.
extern const char* const kUnsetText;  // "-1"
constexpr int32_t kUnsetInt = -1;

class CSDKMessage {
public:
    enum Field {
        ReqID, SFID, HSSTATUS, HeadsetPath, SFName, SFIconImage, RedialSupport, OffHookSupport, MuteSupport,
        HoldSupport, CallID, SametimeCallID, ConfID, CallerName, IDForResponse, CallPlacedTo, LogFileName, Mute,
        Reason, ReturnCode, HeadsetName, HeadsetType, kFieldCount
    };
    static const char* key(Field f);
    static bool isInteger(Field f);

    CSDKMessage();

    void setName(const std::string& name);
    const std::string& getName() const { return name_; }

    void setReqID(const std::string& text) { setInt(ReqID, atoiText(text)); }
    void setSFID(const std::string& text) { setInt(SFID, atoiText(text)); }
    void setIDForResponse(const std::string& text) { setInt(IDForResponse, atoiText(text)); }
    void setCallID(const std::string& text);
    void setHSSTATUS(int32_t v) { setInt(HSSTATUS, v); }
    void setReturnCode(int32_t v) { setInt(ReturnCode, v); }
    void setSFName(const std::string& v) { setText(SFName, v); }
    void setSFIconImage(const std::string& v) { setText(SFIconImage, v); }
    void setRedialSupport(const std::string& v) { setText(RedialSupport, v); }
    void setOffHookSupport(const std::string& v) { setText(OffHookSupport, v); }
    void setMuteSupport(const std::string& v) { setText(MuteSupport, v); }
    void setMute(const std::string& v) { setText(Mute, v); }
    void setCallerName(const std::string& v) { setText(CallerName, v); }
    void setCallPlacedTo(const std::string& v) { setText(CallPlacedTo, v); }
    void setHeadsetPath(const std::string& v) { setText(HeadsetPath, v); }

    int32_t getCallID() const { return present_[CallID] ? ints_[CallID] : kUnsetInt; }
    int32_t getIDForResponse() const { return present_[IDForResponse] ? ints_[IDForResponse] : kUnsetInt; }
    std::string getHeadsetPath() const { return present_[HeadsetPath] ? texts_[HeadsetPath] : std::string(); }
    std::string getSFIDText() const { return std::to_string(ints_[SFID]); }
    bool present(Field f) const { return present_[f]; }
    int32_t intValue(Field f) const { return ints_[f]; }
    const std::string& textValue(Field f) const { return texts_[f]; }

    // Fills the record from one received text.
    void fromXml(const char* text);
    // Writes the record as XML; false for a parsed record.
    bool toXml(std::string& out) const;

    // The standard atoi reading of a text's decimal prefix (0 without digits).
    static int32_t atoiText(const std::string& text);

private:
    void setInt(Field f, int32_t v);
    void setText(Field f, const std::string& v);

    std::string name_;
    bool parsed_ = false;
    bool present_[kFieldCount];
    int32_t ints_[kFieldCount];
    std::string texts_[kFieldCount];
};

}  // namespace wexley

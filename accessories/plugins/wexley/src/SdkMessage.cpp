/*
 * Converts between a flat record of named fields and the XML documents exchanged with the SDK.
 * Setters store a value and mark whether it is present; toXml writes the present fields as
 * children of a root element named after the message. fromXml goes the other way and marks the
 * record as parsed, which stops toXml until setName is called.
 */
#include "SdkMessage.h"

#include <cctype>
#include <climits>
#include <tinyxml.h>

namespace wexley {

// A text field holding this value counts as absent, just like an empty one.
const char* const kUnsetText = "-1";

namespace {
// Indexed by Field, so the order here must match the enum exactly.
const char* const kKeys[CSDKMessage::kFieldCount] = {
    "ReqID", "SFID", "HSSTATUS", "HeadsetPath", "SFName", "SFIconImage", "RedialSupport", "OffHookSupport",
    "MuteSupport", "HoldSupport", "CallID", "SametimeCallID", "ConfID", "CallerName", "IDForResponse",
    "CallPlacedTo", "LogFileName", "Mute", "Reason", "ReturnCode", "HeadsetName", "HeadsetType"};

// The text of an element's first child when that is a text node.
std::string firstText(const TiXmlElement* e) {
    const TiXmlNode* child = e ? e->FirstChild() : nullptr;
    if (child && child->ToText()) return child->Value();
    return {};
}
}  // namespace

const char* CSDKMessage::key(Field f) { return kKeys[f]; }

// Tells toXml whether to read ints_ or texts_, so it must agree with the setter used for the
// field.
bool CSDKMessage::isInteger(Field f) {
    return f == ReqID || f == SFID || f == HSSTATUS || f == CallID || f == ConfID || f == IDForResponse ||
           f == ReturnCode;
}

CSDKMessage::CSDKMessage() {
    for (int i = 0; i < kFieldCount; ++i) {
        present_[i] = false;
        ints_[i] = kUnsetInt;
    }
}

void CSDKMessage::setName(const std::string& name) {
    name_ = name;
    parsed_ = false;
}

// Stops at the first non-digit: "12ab" gives 12, "abc" gives 0, and "4294967297" wraps to 1.
int32_t CSDKMessage::atoiText(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Wraps like a 32-bit accumulation would, without overflow in the reading itself.
    uint32_t v = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
        v = v * 10u + static_cast<uint32_t>(text[i++] - '0');
    if (negative) v = 0u - v;
    return static_cast<int32_t>(v);
}

void CSDKMessage::setCallID(const std::string& text) {
    // Empty text would otherwise read as call 0.
    setInt(CallID, text.empty() || text == kUnsetText ? kUnsetInt : atoiText(text));
}

void CSDKMessage::setInt(Field f, int32_t v) {
    ints_[f] = v;
    present_[f] = v != kUnsetInt;
}

void CSDKMessage::setText(Field f, const std::string& v) {
    texts_[f] = v;
    present_[f] = !v.empty() && v != kUnsetText;
}

bool CSDKMessage::toXml(std::string& out) const {
    // Returns before touching `out`.
    if (parsed_) return false;
    TiXmlDocument doc;
    doc.LinkEndChild(new TiXmlDeclaration("1.0", "utf-8", ""));
    // The document owns the linked nodes and frees them.
    auto* root = new TiXmlElement(name_.c_str());
    root->SetAttribute("xmlns:xsi", "http://www.w3.org/2001/XMLSchema-instance");
    root->SetAttribute("xmlns:xsd", "http://www.w3.org/2001/XMLSchema");
    doc.LinkEndChild(root);
    for (int i = 0; i < kFieldCount; ++i) {
        if (!present_[i]) continue;
        Field f = static_cast<Field>(i);
        auto* e = new TiXmlElement(kKeys[i]);
        std::string value = isInteger(f) ? std::to_string(ints_[i]) : texts_[i];
        e->LinkEndChild(new TiXmlText(value.c_str()));
        root->LinkEndChild(e);
    }
    TiXmlPrinter printer;
    doc.Accept(&printer);
    out = printer.CStr();
    return true;
}

void CSDKMessage::fromXml(const char* text) {
    *this = CSDKMessage();
    parsed_ = true;
    // Null or unparsable text leaves an empty record that still counts as parsed.
    if (!text) return;
    TiXmlDocument doc;
    doc.Parse(text, nullptr, TIXML_DEFAULT_ENCODING);
    const TiXmlElement* root = doc.RootElement();
    if (!root) return;
    name_ = root->Value();
    // A missing element falls back to the root's own leading text: in <X>7<CallID>3</CallID></X>,
    // CallID reads 3 and ReqID 7.
    auto read = [root](Field f) {
        const TiXmlElement* e = root->FirstChildElement(kKeys[f]);
        return e ? firstText(e) : firstText(root);
    };
    setReqID(read(ReqID));
    setSFID(read(SFID));
    setSFName(read(SFName));
    setSFIconImage(read(SFIconImage));
    setRedialSupport(read(RedialSupport));
    setOffHookSupport(read(OffHookSupport));
    setMuteSupport(read(MuteSupport));
    setCallID(read(CallID));
    setCallerName(read(CallerName));
    setIDForResponse(read(IDForResponse));
    setCallPlacedTo(read(CallPlacedTo));
    std::string path = read(HeadsetPath);
    if (!path.empty()) setHeadsetPath(path);
}

}  // namespace wexley

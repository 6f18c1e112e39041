// Base64 in two variants: the standard alphabet and the URL-safe one.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zvf {

class Encoding {
public:
    virtual ~Encoding() = default;
    virtual const std::string& alphabet() const = 0;
    // 256 entries: alphabet characters map to their index, '=' to 0, others to 255.
    virtual const unsigned char* decodeTable() const = 0;
    // The pad the decoder expects and the encoder appends ("%3D" in URLs).
    virtual const std::string& padRead() const = 0;
    virtual const std::string& padWritten() const = 0;
    virtual bool isUrlSafe() const = 0;
};

class Base64Encoding final : public Encoding {
public:
    static const Base64Encoding& instance();
    const std::string& alphabet() const override;
    const unsigned char* decodeTable() const override;
    const std::string& padRead() const override;
    const std::string& padWritten() const override;
    bool isUrlSafe() const override { return false; }

private:
    Base64Encoding();
    unsigned char table_[256];
};

class Base64urlEncoding final : public Encoding {
public:
    static const Base64urlEncoding& instance();
    const std::string& alphabet() const override;
    const unsigned char* decodeTable() const override;
    const std::string& padRead() const override;
    const std::string& padWritten() const override;
    bool isUrlSafe() const override { return true; }

private:
    Base64urlEncoding();
    unsigned char table_[256];
};

// Decoder results.
enum Base64Result {
    kBase64Ok = 0,
    kBase64Empty = -1,
    kBase64Invalid = -2,
    kBase64Incomplete = -3,
};

// With lineBreaks, "\r\n" follows every 72 characters written.
std::string encodeUnpadded(const Encoding& encoding, const void* bytes, size_t length, bool lineBreaks);
std::string encode(const Encoding& encoding, const void* bytes, size_t length, bool lineBreaks);
// Strict: the pads must be complete. On success the bytes are appended to out.
int decode(const Encoding& encoding, const std::string& text, std::vector<char>& out);
// Completes missing pads first.
int decodeUnpadded(const Encoding& encoding, const std::string& text, std::vector<char>& out);

std::string base64EncodeUnpadded(const void* bytes, size_t length, bool lineBreaks);
std::string base64Encode(const void* bytes, size_t length, bool lineBreaks);
int base64Decode(const std::string& text, std::vector<char>& out);
int base64DecodeUnpadded(const std::string& text, std::vector<char>& out);

std::string base64urlEncodeUnpadded(const void* bytes, size_t length, bool lineBreaks);
std::string base64urlEncode(const void* bytes, size_t length, bool lineBreaks);
int base64urlDecode(const std::string& text, std::vector<char>& out);
int base64urlDecodeUnpadded(const std::string& text, std::vector<char>& out);

}  // namespace zvf

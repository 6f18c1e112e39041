// A secret kept protected in memory; plain only inside a short-lived SecureBuffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zvf {

// Owns plain bytes (with one terminating zero byte not counted) and wipes them.
class SecureBuffer {
public:
    SecureBuffer() = default;
    ~SecureBuffer();
    SecureBuffer(const SecureBuffer&) = delete;
    SecureBuffer& operator=(const SecureBuffer&) = delete;

    // The bytes, or an empty text when there are none.
    const char* data() const;
    uint32_t size() const { return length_; }
    // Wipes what was held; takes a copy of the bytes. False (holding nothing)
    // without bytes or with length 0.
    bool set(const void* bytes, uint32_t length);

private:
    void wipe();
    char* bytes_ = nullptr;
    uint32_t length_ = 0;
};

struct SecureStringData {
    bool empty = true;
    std::vector<char> blob;  // protected bytes
    bool isProtected = false;
    std::string fallback;  // plain value, only when protection failed
    ~SecureStringData();
};

// Copies share one state, fixed at construction.
class SecureString {
public:
    SecureString();
    explicit SecureString(const std::string& text);
    SecureString(const void* bytes, size_t length);
    // Takes bytes that are already protected (as from getProtectedBytes).
    explicit SecureString(std::vector<char> protectedBytes);

    bool isEmpty() const;
    // On failure to unprotect the buffer is left as it was.
    void reveal(SecureBuffer& buffer) const;
    std::vector<char> getProtectedBytes() const;
    std::string toBase64() const;
    static SecureString fromBase64(const std::string& text);

    bool operator==(const SecureString& other) const;
    bool operator!=(const SecureString& other) const { return !(*this == other); }

private:
    void protect(const void* bytes, size_t length);
    std::shared_ptr<SecureStringData> data_;
};

}  // namespace zvf

/*
 * Holds a secret as a protected blob and turns it back into plain bytes only on request, in a
 * buffer that is zeroed when it goes away. Constructors fill the data through protect or take over
 * a ready blob, and reveal reverses the protection. If protecting fails, the plain text is kept in
 * fallback, and the export functions then return nothing.
 */
#include "zvf/SecureString.h"

#include "win32/DataProtection.h"
#include "zvf/Base64.h"

#include <cstring>
#include <new>

namespace zvf {

SecureBuffer::~SecureBuffer() { wipe(); }

void SecureBuffer::wipe() {
    if (bytes_) {
        win32::secureZero(bytes_, length_);
        delete[] bytes_;
    }
    bytes_ = nullptr;
    length_ = 0;
}

const char* SecureBuffer::data() const { return bytes_ ? bytes_ : ""; }

// The old content is wiped first, so a failed call leaves the buffer empty, and bytes must not
// point into this same buffer.
bool SecureBuffer::set(const void* bytes, uint32_t length) {
    wipe();
    if (!bytes || length == 0) return false;
    // The extra byte holds the terminator, and widening before adding 1 keeps the largest 32-bit
    // length from wrapping to 0.
    char* copy = new (std::nothrow) char[static_cast<size_t>(length) + 1];
    if (!copy) return false;
    std::memcpy(copy, bytes, length);
    copy[length] = 0;
    bytes_ = copy;
    length_ = length;
    return true;
}

SecureStringData::~SecureStringData() {
    // Index 0 is valid for an empty string too, and a size of 0 then clears nothing.
    win32::secureZero(&fallback[0], fallback.size());
}

SecureString::SecureString() : data_(std::make_shared<SecureStringData>()) {}

SecureString::SecureString(const std::string& text) : SecureString() { protect(text.data(), text.size()); }

SecureString::SecureString(const void* bytes, size_t length) : SecureString() { protect(bytes, length); }

// Takes bytes that are already protected; they are stored as they are and not protected again.
SecureString::SecureString(std::vector<char> protectedBytes) : SecureString() {
    if (protectedBytes.empty()) return;
    data_->blob = std::move(protectedBytes);
    data_->isProtected = true;
    data_->empty = false;
}

void SecureString::protect(const void* bytes, size_t length) {
    if (!bytes) return;
    data_->isProtected = false;
    data_->empty = (length == 0);
    if (length == 0) return;
    if (win32::protectData(bytes, length, data_->blob)) {
        data_->isProtected = true;
    } else {
        // Still usable, only not protected.
        data_->fallback.assign(static_cast<const char*>(bytes), length);
    }
}

bool SecureString::isEmpty() const { return data_->empty; }

void SecureString::reveal(SecureBuffer& buffer) const {
    if (!data_->isProtected) {
        buffer.set(data_->fallback.data(), static_cast<uint32_t>(data_->fallback.size()));
        return;
    }
    std::vector<char> plain;
    if (!win32::unprotectData(data_->blob.data(), data_->blob.size(), plain)) return;
    buffer.set(plain.data(), static_cast<uint32_t>(plain.size()));
    // The temporary plain copy is cleared before the vector frees its memory.
    win32::secureZero(plain.data(), plain.size());
}

std::vector<char> SecureString::getProtectedBytes() const {
    if (data_->empty || !data_->isProtected) return {};
    return data_->blob;
}

std::string SecureString::toBase64() const {
    std::vector<char> bytes = getProtectedBytes();
    if (bytes.empty()) return "";
    return base64Encode(bytes.data(), bytes.size(), false);
}

// Text that cannot be decoded gives an empty value. Whether the decoded blob can be unprotected
// shows only in reveal.
SecureString SecureString::fromBase64(const std::string& text) {
    if (text.empty()) return SecureString();
    std::vector<char> bytes;
    if (base64Decode(text, bytes) != kBase64Ok || bytes.empty()) return SecureString();
    return SecureString(std::move(bytes));
}

bool SecureString::operator==(const SecureString& other) const {
    if (data_->empty != other.data_->empty) return false;
    if (data_->empty) return true;
    SecureBuffer mine;
    SecureBuffer theirs;
    reveal(mine);
    other.reveal(theirs);
    // Compared as zero-terminated texts, as the values are used.
    return std::strcmp(mine.data(), theirs.data()) == 0;
}

}  // namespace zvf

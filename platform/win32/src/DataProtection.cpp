/*
 * Encrypts byte buffers with AES-256-GCM under one 32-byte key kept in a file, and decrypts them
 * again. protectData and unprotectData both take a copy of the key through currentKey, which loads
 * it on first need and creates a random one if there is no file yet. The loaded key is
 * process-wide state behind a mutex; setDataProtectionKeyFile drops it, so blobs made under the
 * old key no longer open unless the new file holds the same key.
 */
#include "win32/DataProtection.h"

#include "win32/Environment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace win32 {

namespace {
// Blob layout: magic, 12-byte nonce, cipher text, 16-byte tag. The magic is
// authenticated with the rest, so a blob of another format fails cleanly.
const unsigned char kMagic[4] = {'Z', 'D', 'P', '1'};
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// 4 + 12 + 16 = 32 bytes on top of the text: 5 bytes of input give a 37-byte blob with the nonce
// at offset 4, the cipher text at 16 and the tag at 21.
constexpr size_t kOverhead = sizeof kMagic + kNonceSize + kTagSize;

// The lock guards the other members; key holds usable bytes only while loaded is true.
struct KeyState {
    std::mutex lock;
    std::string path;  // empty: default
    bool loaded = false;
    unsigned char key[kKeySize];
};

// Never deleted, so code that runs during static destruction can still reach it.
KeyState& state() {
    static KeyState* s = new KeyState;
    return *s;
}

// Creates parent folders only: for /a/b/key it makes /a and /a/b, searching from 1 to skip the
// root slash. Results are ignored because mkdir also fails on existing folders; a folder that is
// really missing shows up when the key file is opened.
void makeFolders(const std::string& file) {
    for (size_t pos = file.find('/', 1); pos != std::string::npos; pos = file.find('/', pos + 1))
        ::mkdir(file.substr(0, pos).c_str(), 0700);
}

bool readKey(const std::string& path, unsigned char* key) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat st;
    // Checked on the open descriptor, so the checks and the read see the same file. Mode 0600
    // passes, while 0640 leaves 040 after the mask and is refused.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
              (st.st_mode & 077) == 0 && st.st_size == static_cast<off_t>(kKeySize);
    ok = ok && ::read(fd, key, kKeySize) == static_cast<ssize_t>(kKeySize);
    ::close(fd);
    return ok;
}

bool loadKeyLocked(KeyState& s) {
    if (s.loaded) return true;
    const std::string path = s.path.empty() ? dataProtectionKeyFile() : s.path;
    if (readKey(path, s.key)) {
        s.loaded = true;
        return true;
    }
    makeFolders(path);
    unsigned char fresh[kKeySize];
    if (RAND_bytes(fresh, kKeySize) != 1) return false;
    // O_EXCL keeps an existing key from being overwritten, which would make its blobs unreadable.
    // A file that readKey refused therefore stays as it is and the load fails.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        bool ok = ::write(fd, fresh, kKeySize) == static_cast<ssize_t>(kKeySize) && ::fsync(fd) == 0;
        ::close(fd);
        OPENSSL_cleanse(fresh, kKeySize);
        // A partly written key would fail the size check on each later load, so the file is
        // removed.
        if (!ok) {
            ::unlink(path.c_str());
            return false;
        }
    } else {
        OPENSSL_cleanse(fresh, kKeySize);
        if (errno != EEXIST) return false;
    }
    // Another process may have won the race to create it: read what is there.
    if (!readKey(path, s.key)) return false;
    s.loaded = true;
    return true;
}

// Copies the key out under the lock, so callers work without holding it.
bool currentKey(unsigned char* key) {
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!loadKeyLocked(s)) return false;
    std::memcpy(key, s.key, kKeySize);
    return true;
}

struct CipherContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};
}  // namespace

std::string dataProtectionKeyFile() {
    {
        auto& s = state();
        std::lock_guard<std::mutex> guard(s.lock);
        if (!s.path.empty()) return s.path;
    }
    if (const char* path = std::getenv("TOLQ_PROTECTION_KEY_FILE"); path && *path) return path;
    return roamingAppDataFolder() + "/Norvel/Tolq/protection.key";
}

void setDataProtectionKeyFile(const std::string& path) {
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.path = path;
    s.loaded = false;
    OPENSSL_cleanse(s.key, kKeySize);
}

void secureZero(void* data, size_t length) {
    if (data && length) OPENSSL_cleanse(data, length);
}

// Null data is accepted only with length 0, which yields a 32-byte blob. The output is built apart
// and swapped in on success, so a failure leaves blob unchanged.
bool protectData(const void* data, size_t length, std::vector<char>& blob) {
    if (!data && length) return false;
    unsigned char key[kKeySize];
    if (!currentKey(key)) return false;
    std::vector<char> out(kOverhead + length);
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    std::memcpy(p, kMagic, sizeof kMagic);
    unsigned char* nonce = p + sizeof kMagic;
    unsigned char* body = nonce + kNonceSize;
    unsigned char* tag = body + length;
    // GCM loses its protection if a nonce repeats under one key, so each blob draws a random one
    // and carries it for unprotectData.
    bool ok = RAND_bytes(nonce, kNonceSize) == 1;
    CipherContext c;
    int n = 0;
    ok = ok && c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key, nonce) == 1 &&
         EVP_EncryptUpdate(c.ctx, nullptr, &n, kMagic, sizeof kMagic) == 1;
    if (ok && length)
        ok = EVP_EncryptUpdate(c.ctx, body, &n, static_cast<const unsigned char*>(data),
                               static_cast<int>(length)) == 1;
    // The tag exists only after the final step, so it is fetched last.
    ok = ok && EVP_EncryptFinal_ex(c.ctx, body + length, &n) == 1 &&
         EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
    OPENSSL_cleanse(key, kKeySize);
    if (!ok) return false;
    blob.swap(out);
    return true;
}

bool unprotectData(const void* blobData, size_t length, std::vector<char>& plain) {
    if (!blobData || length < kOverhead) return false;
    const auto* p = static_cast<const unsigned char*>(blobData);
    if (std::memcmp(p, kMagic, sizeof kMagic) != 0) return false;
    const unsigned char* nonce = p + sizeof kMagic;
    const unsigned char* body = nonce + kNonceSize;
    const size_t bodyLength = length - kOverhead;
    unsigned char tag[kTagSize];
    std::memcpy(tag, body + bodyLength, kTagSize);
    unsigned char key[kKeySize];
    if (!currentKey(key)) return false;
    std::vector<char> out(bodyLength);
    CipherContext c;
    int n = 0;
    // A null output pointer passes the magic as additional authenticated data. This must match
    // protectData exactly, or the tag check fails.
    bool ok = c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key, nonce) == 1 &&
              EVP_DecryptUpdate(c.ctx, nullptr, &n, kMagic, sizeof kMagic) == 1;
    if (ok && bodyLength)
        ok = EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(out.data()), &n, body,
                               static_cast<int>(bodyLength)) == 1;
    // The final step compares the tag, so the tag has to be set first. Until it succeeds the text
    // in out is unverified and must not reach the caller.
    ok = ok && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
         EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(out.data()) + bodyLength, &n) == 1;
    OPENSSL_cleanse(key, kKeySize);
    if (!ok) {
        secureZero(out.data(), out.size());
        return false;
    }
    plain.swap(out);
    // After the swap, out holds the caller's previous contents; they are wiped before the memory
    // is freed.
    secureZero(out.data(), out.size());
    return true;
}

}  // namespace win32

#include "broker/StorageHelperImpl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "cantlow/ZvfLogger.h"
#include "win32/Environment.h"

namespace tolq {
namespace qzc {

namespace {
ZvfLogger* logger = ZvfLogger_getLogger("zvf.qzc.network");

std::string revealText(const zvf::SecureString& value) {
    zvf::SecureBuffer buffer;
    value.reveal(buffer);
    return std::string(buffer.data(), buffer.size());
}

// Writes all bytes and makes them durable; false on any error, the descriptor closed.
bool writeAllAndClose(int fd, const std::string& content) {
    const char* p = content.data();
    std::size_t left = content.size();
    bool ok = true;
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (ok && ::fsync(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    return ok;
}
}  // namespace

StorageHelperImpl::StorageHelperImpl(const std::string& folder) : folder_(folder) {}

std::string StorageHelperImpl::defaultStorageFolder() {
    std::string out;
    win32::expandEnvironmentStrings("%APPDATA%\\Norvel\\Orvaine\\Virtualisation\\", out);
    return out;
}

bool StorageHelperImpl::isSafeRecordName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) return false;
    if (name.find('\0') != std::string::npos) return false;
    // A drive-qualified name ("C:x") would leave the folder on Windows.
    if (name.size() >= 2 && name[1] == ':') return false;
    return true;
}

bool StorageHelperImpl::makeFolder() {
    const std::string folder = win32::toNativePath(folder_);
    // Each missing folder on the way is made private to this user: the records
    // hold the device's configuration.
    for (std::size_t pos = folder.find('/', 1); pos != std::string::npos; pos = folder.find('/', pos + 1)) {
        const std::string part = folder.substr(0, pos);
        if (::mkdir(part.c_str(), 0700) == 0) continue;
        struct stat st {};
        if (errno == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        ZVF_LOG(logger, ZVF_LOG_ERROR, "Could not create the storage folder " << part << ": " << std::strerror(errno));
        return false;
    }
    const std::string whole = folder.size() > 1 && folder.back() == '/' ? folder.substr(0, folder.size() - 1) : folder;
    struct stat st {};
    if (::mkdir(whole.c_str(), 0700) == 0 || (::stat(whole.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) return true;
    ZVF_LOG(logger, ZVF_LOG_ERROR, "Could not create the storage folder " << whole << ": " << std::strerror(errno));
    return false;
}

std::string StorageHelperImpl::path(const std::string& name) const {
    return win32::toNativePath(folder_ + name);
}

void StorageHelperImpl::setCTL(const zvf::SecureString& ctl) {
    std::lock_guard<std::mutex> lock(secureLock_);
    ctl_ = ctl;
}

void StorageHelperImpl::setLSC(const zvf::SecureString& lsc) {
    std::lock_guard<std::mutex> lock(secureLock_);
    lsc_ = lsc;
}

void StorageHelperImpl::setPrivateKey(const zvf::SecureString& key) {
    std::lock_guard<std::mutex> lock(secureLock_);
    privateKey_ = key;
}

std::string StorageHelperImpl::readCTL(const std::string& identifier) {
    zvf::SecureString ctl;
    {
        std::lock_guard<std::mutex> lock(secureLock_);
        ctl = ctl_;
    }
    std::string text = revealText(ctl);
    ZVF_LOG(logger, ZVF_LOG_DEBUG, "Read CTL [id=" << identifier << ", length=" << text.size() << "]");
    return text;
}

bool StorageHelperImpl::writeCTL(const std::string&, const std::string& content) {
    zvf::SecureString value(content);
    std::lock_guard<std::mutex> lock(secureLock_);
    ctl_ = value;
    return true;
}

mrw::LocalCryptographicData StorageHelperImpl::readLocalCryptographicData(const std::string& identifier) {
    ZVF_LOG(logger, ZVF_LOG_DEBUG, "Reading Local Data [id=" << identifier << "]");
    zvf::SecureString lsc, key;
    {
        std::lock_guard<std::mutex> lock(secureLock_);
        lsc = lsc_;
        key = privateKey_;
    }
    const std::string lscText = revealText(lsc);
    if (lscText.empty()) {
        ZVF_LOG(logger, ZVF_LOG_DEBUG, "LSC empty, returning");
        return mrw::LocalCryptographicData();
    }
    mrw::SecureString keyText(revealText(key));
    if (key.isEmpty()) {
        ZVF_LOG(logger, ZVF_LOG_DEBUG, "Key empty, returning");
        return mrw::LocalCryptographicData();
    }
    return mrw::LocalCryptographicData(lscText, keyText);
}

bool StorageHelperImpl::writeLocalCryptographicData(const std::string&, const mrw::LocalCryptographicData&) {
    return true;
}

std::string StorageHelperImpl::readFile(const std::string& name) {
    if (!isSafeRecordName(name)) {
        ZVF_LOG(logger, ZVF_LOG_WARN, "Refusing record name : " << name);
        return std::string();
    }
    std::ifstream in(path(name), std::ios::in | std::ios::binary);
    if (!in.is_open()) {
        ZVF_LOG(logger, ZVF_LOG_DEBUG, "File not found : " << name);
        return std::string();
    }
    ZVF_LOG(logger, ZVF_LOG_DEBUG, "Found file : " << name);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool StorageHelperImpl::writeFile(const std::string& name, const std::string& content) {
    if (!isSafeRecordName(name)) {
        ZVF_LOG(logger, ZVF_LOG_WARN, "Refusing record name : " << name);
        return false;
    }
    const std::string target = path(name);
    if (content.empty()) {
        ZVF_LOG(logger, ZVF_LOG_DEBUG, "Deleting file : " << name);
        return std::remove(target.c_str()) == 0;
    }
    if (!makeFolder()) return false;
    // A new record goes to a temporary file first, so a failed write keeps the
    // old record whole.
    static std::mt19937_64 random{std::random_device{}()};
    static std::mutex randomLock;
    std::string temporary;
    {
        std::lock_guard<std::mutex> lock(randomLock);
        std::ostringstream t;
        t << target << ".tmp" << std::hex << random();
        temporary = t.str();
    }
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        ZVF_LOG(logger, ZVF_LOG_ERROR, "Could not store " << name << ": " << std::strerror(errno));
        return false;
    }
    ZVF_LOG(logger, ZVF_LOG_DEBUG, "Found file : " << name);
    if (!writeAllAndClose(fd, content) || std::rename(temporary.c_str(), target.c_str()) != 0) {
        ZVF_LOG(logger, ZVF_LOG_ERROR, "Could not store " << name << ": " << std::strerror(errno));
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

mrw::SafeBuffer StorageHelperImpl::readDeviceConfig(const std::string& name) {
    ZVF_LOG(logger, ZVF_LOG_DEBUG, "reading device config : " << name);
    return mrw::SafeBuffer(readFile(name));
}

bool StorageHelperImpl::writeDeviceConfig(const std::string& name, const mrw::SafeBuffer& content) {
    ZVF_LOG(logger, ZVF_LOG_DEBUG, "writing device config : " << name);
    return writeFile(name, content.toString());
}

std::string StorageHelperImpl::readADRs(const std::string& name) {
    ZVF_LOG(logger, ZVF_LOG_DEBUG, "reading ADR : " << name);
    return readFile(name);
}

bool StorageHelperImpl::writeADRs(const std::string& name, const std::string& content) {
    ZVF_LOG(logger, ZVF_LOG_DEBUG, "writing ADR : " << name);
    return writeFile(name, content);
}

std::string StorageHelperImpl::readDLRs(const std::string& name) {
    ZVF_LOG(logger, ZVF_LOG_DEBUG, "reading DLR : " << name);
    return readFile(name);
}

bool StorageHelperImpl::writeDLRs(const std::string& name, const std::string& content) {
    ZVF_LOG(logger, ZVF_LOG_DEBUG, "writing DLR : " << name);
    return writeFile(name, content);
}

std::string StorageHelperImpl::readSingleRegisterByDefault(const std::string&) {
    ZVF_LOG(logger, ZVF_LOG_DEBUG, "readSingleRegisterByDefault NOT IMPLEMENTED!!!");
    return std::string();
}

bool StorageHelperImpl::writeSingleRegisterByDefault(const std::string&, const std::string&) {
    ZVF_LOG(logger, ZVF_LOG_DEBUG, "writeSingleRegisterByDefault NOT IMPLEMENTED!!!");
    return true;
}

}  // namespace qzc
}  // namespace tolq

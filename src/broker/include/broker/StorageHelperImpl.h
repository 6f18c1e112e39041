// The call-control library's storage: secure values in memory, records as files.
#pragma once

#include <mutex>
#include <string>

#include "morrow/Interfaces.h"
#include "zvf/SecureString.h"

namespace tolq {
namespace qzc {

class StorageHelperImpl : public mrw::StorageHelper {
public:
    // folder: where record files live, ending in a folder separator; it and any
    // missing parent are created (0700) by the first record written.
    explicit StorageHelperImpl(const std::string& folder);

    // "%APPDATA%\Norvel\Orvaine\Virtualisation\" expanded.
    static std::string defaultStorageFolder();
    // A record name is used as a file name in the folder and nothing else: empty,
    // ".", "..", absolute names and names with a folder separator are refused.
    static bool isSafeRecordName(const std::string& name);

    void setCTL(const zvf::SecureString& ctl);
    void setLSC(const zvf::SecureString& lsc);
    void setPrivateKey(const zvf::SecureString& key);

    std::string readCTL(const std::string& identifier) override;
    bool writeCTL(const std::string& identifier, const std::string& content) override;
    mrw::LocalCryptographicData readLocalCryptographicData(const std::string& identifier) override;
    bool writeLocalCryptographicData(const std::string& identifier,
                                     const mrw::LocalCryptographicData& data) override;
    mrw::SafeBuffer readDeviceConfig(const std::string& name) override;
    bool writeDeviceConfig(const std::string& name, const mrw::SafeBuffer& content) override;
    std::string readADRs(const std::string& name) override;
    bool writeADRs(const std::string& name, const std::string& content) override;
    std::string readDLRs(const std::string& name) override;
    bool writeDLRs(const std::string& name, const std::string& content) override;
    std::string readSingleRegisterByDefault(const std::string& name) override;
    bool writeSingleRegisterByDefault(const std::string& name, const std::string& content) override;

private:
    std::string readFile(const std::string& name);
    bool writeFile(const std::string& name, const std::string& content);
    std::string path(const std::string& name) const;
    // False (and an error in the log) when the folder is missing and cannot be made.
    bool makeFolder();

    // Each secure value is replaced whole; the lock makes the exchange atomic for
    // readers on the library's threads.
    std::mutex secureLock_;
    zvf::SecureString lsc_;
    zvf::SecureString privateKey_;
    zvf::SecureString ctl_;
    const std::string folder_;
};

}  // namespace qzc
}  // namespace tolq

// The real call-control stand-in, registered against an in-memory configuration.
#include <map>

#include "Fixtures.h"
#include "morrow/Control.h"

namespace fennicktest {

// ---- the real stand-in ----

namespace {
const char* kConfig =
    "<device><deviceName>SEPTEST</deviceName><lines><line><name>1001</name><label>Alice</label>"
    "<number>1001</number></line></lines><voiceMailPilot>8000</voiceMailPilot></device>";

struct ConfigHttp : mrw::HttpHelper {
    mrw::HttpResponse doGet(const std::string& url, int, const mrw::HttpHeaderList&, bool, std::string& response,
                            long& status, const std::string&) override {
        if (url.find("SEPTEST.cnf.xml") == std::string::npos) return mrw::HttpResponseEnum::eCouldNotConnect;
        status = 200;
        response = kConfig;
        return mrw::HttpResponseEnum::eOk;
    }
    mrw::HttpResponse doGet(const std::string&, int, const mrw::HttpHeaderList&, bool, int, std::string&, long&,
                            long&, const std::string&) override {
        return mrw::HttpResponseEnum::eUnknownError;
    }
    mrw::HttpResponse doPost(const std::string&, int, const mrw::HttpHeaderList&, const mrw::SafeBuffer&,
                             std::string&, long&, const std::string&) override {
        return mrw::HttpResponseEnum::eUnknownError;
    }
    mrw::HttpResponse doPost(const std::string&, int, const mrw::HttpHeaderList&, bool, int, const mrw::SafeBuffer&,
                             std::string&, long&, const std::string&) override {
        return mrw::HttpResponseEnum::eUnknownError;
    }
    mrw::HttpResponse doPut(const std::string&, int, const mrw::HttpHeaderList&, const mrw::SafeBuffer&,
                            std::string&, long&, const std::string&) override {
        return mrw::HttpResponseEnum::eOk;
    }
    mrw::HttpResponse doDelete(const std::string&, int, const mrw::HttpHeaderList&, std::string&, long&,
                               const std::string&) override {
        return mrw::HttpResponseEnum::eOk;
    }
    mrw::HttpResponse doPatch(const std::string&, int, const mrw::HttpHeaderList&, const mrw::SafeBuffer&,
                              std::string&, long&, const std::string&) override {
        return mrw::HttpResponseEnum::eOk;
    }
};

struct MemoryStorage : mrw::StorageHelper {
    std::map<std::string, std::string> files;
    std::string readCTL(const std::string&) override { return ""; }
    bool writeCTL(const std::string&, const std::string&) override { return true; }
    mrw::LocalCryptographicData readLocalCryptographicData(const std::string&) override { return {}; }
    bool writeLocalCryptographicData(const std::string&, const mrw::LocalCryptographicData&) override { return true; }
    mrw::SafeBuffer readDeviceConfig(const std::string& n) override { return mrw::SafeBuffer(files[n]); }
    bool writeDeviceConfig(const std::string& n, const mrw::SafeBuffer& c) override {
        files[n] = c.toString();
        return true;
    }
    std::string readADRs(const std::string&) override { return ""; }
    bool writeADRs(const std::string&, const std::string&) override { return true; }
    std::string readDLRs(const std::string&) override { return ""; }
    bool writeDLRs(const std::string&, const std::string&) override { return true; }
    std::string readSingleRegisterByDefault(const std::string&) override { return ""; }
    bool writeSingleRegisterByDefault(const std::string&, const std::string&) override { return true; }
};
}  // namespace

MorrowSession::MorrowSession()
    : manager(mrw::CallControlManager::create(false, nullptr)),
      http(std::make_shared<ConfigHttp>()),
      storage(std::make_shared<MemoryStorage>()) {
    mrw::control::setConfigServer(manager, "http", 6970);
}

MorrowSession::~MorrowSession() = default;

bool MorrowSession::registerDevice() {
    manager->setHttpHelper(http);
    manager->setStorageHelper(storage);
    manager->setTftpServers({"127.0.0.1"});
    if (manager->connect(0, "SEPTEST", "", true, nullptr) != 0) return false;
    return mrw::control::waitForEvents(manager);
}

}  // namespace fennicktest

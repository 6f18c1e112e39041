// The real call-control stand-in, registered against an in-memory configuration.
#include <map>

#include "Fixtures.h"
#include "morrow/Control.h"
#include "morrow/testing/HostHelpers.h"

namespace fennicktest {

// ---- the real stand-in ----

namespace {
// The device name has to agree with the file name that ConfigHttp looks for and with the name
// given to connect.
const char* kConfig =
    "<device><deviceName>SEPTEST</deviceName><lines><line><name>1001</name><label>Alice</label>"
    "<number>1001</number></line></lines><voiceMailPilot>8000</voiceMailPilot></device>";

// Answers one request from memory, so no server is needed. Any other address reports a failed
// connection and leaves response and status untouched.
struct ConfigHttp : mrwtest::GetOnlyHttp {
    mrw::HttpResponse get(const std::string& url, std::string& response, long& status) override {
        if (url.find("SEPTEST.cnf.xml") == std::string::npos) return mrw::HttpResponseEnum::eCouldNotConnect;
        status = 200;
        response = kConfig;
        return mrw::HttpResponseEnum::eOk;
    }
};
}  // namespace

MorrowSession::MorrowSession()
    : manager(mrw::CallControlManager::create(false, nullptr)),
      http(std::make_shared<ConfigHttp>()),
      storage(std::make_shared<mrwtest::MemoryStorage>()) {
    mrw::control::setConfigServer(manager, "http", 6970);
}

MorrowSession::~MorrowSession() = default;

// Both helpers and the server address are set before connect, so that the configuration is fetched
// from ConfigHttp. A non-zero result from connect ends it at once; otherwise waitForEvents decides
// the outcome.
bool MorrowSession::registerDevice() {
    manager->setHttpHelper(http);
    manager->setStorageHelper(storage);
    manager->setTftpServers({"127.0.0.1"});
    if (manager->connect(0, "SEPTEST", "", true, nullptr) != 0) return false;
    return mrw::control::waitForEvents(manager);
}

}  // namespace fennicktest

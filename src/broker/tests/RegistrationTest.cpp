// The call-control stand-in registering through the program's real helpers
// against the call server on loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include "Peers.h"
#include "broker/HttpHelperImpl.h"
#include "broker/StorageHelperImpl.h"
#include "morrow/CallControl.h"
#include "morrow/Control.h"

namespace {

// Turns each line event into one string, such as "4 registered 4711 Desk", so a test can compare
// the whole history at once. The mutex allows callbacks to arrive on a thread other than the
// test's.
struct LineWatcher : mrw::CC_Observer {
    std::mutex m;
    std::vector<std::string> lines;
    void onLineEvent(mrw::CC_LineEvent e, mrw::CC_LinePtr, mrw::CC_LineInfoPtr info) override {
        std::lock_guard<std::mutex> l(m);
        lines.push_back(std::to_string(e) + (info->isRegistered() ? " registered " : " unregistered ") +
                        info->getName() + " " + info->getLabel());
    }
};

class RegistrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        manager = mrw::CallControlManager::create(false, nullptr);
        manager->addCCObserver(&watcher);
        storage = std::make_shared<tolq::qzc::StorageHelperImpl>(dir.path() + "/");
    }
    // Drops the fixture's manager while the watcher, whose address it was given, still exists.
    void TearDown() override { manager.reset(); }

    // The settings in the order the call-server connection makes them.
    int connect(int port, const std::string& device, const std::string& scheme = "http") {
        // This call leaves no entry in the journal that the first test compares; the setters from
        // setFeatureList on do. Adding, removing or reordering one of them means changing that
        // expected list too.
        mrw::control::setConfigServer(manager, scheme, port);
        manager->setFeatureList({26, 13});
        manager->setStorageHelper(storage);
        manager->setConnectionMode(1);
        manager->setHttpHelper(std::make_shared<tolq::qzc::HttpHelperImpl>());
        manager->setTftpAddress("localhost");
        manager->setTftpServers({"127.0.0.1"});
        manager->setMoveAudioPortOnVideoCall(false);
        manager->setBfcpEnabled(false);
        manager->setLocalIpAddresses("127.0.0.1", "", 0);
        manager->setSkarnEnabled(false);
        return manager->connect(0, device, "", true, nullptr);
    }

    // Members are destroyed in reverse order, so the folder outlives the storage helper and
    // manager that use it.
    testpeers::TempDir dir;
    LineWatcher watcher;
    mrw::CallControlManagerPtr manager;
    std::shared_ptr<tolq::qzc::StorageHelperImpl> storage;
};

TEST_F(RegistrationTest, RegistersAgainstTheCallServer) {
    // Port 0 leaves the choice of port to the system; Peer reads the real one from the "PORT "
    // line.
    testpeers::Peer server({"python3", testpeers::callServer(), "--port", "0", "--quiet", "--line", "4711",
                            "--label", "Desk"},
                           "PORT ");
    ASSERT_TRUE(server.ok());
    ASSERT_EQ(0, connect(server.port(), "SEPTOLQ01"));
    ASSERT_TRUE(mrw::control::waitForEvents(manager));
    {
        // The inner scope releases the lock before disconnect below, so a callback raised there
        // could still take it.
        std::lock_guard<std::mutex> l(watcher.m);
        EXPECT_EQ(std::vector<std::string>{"4 registered 4711 Desk"}, watcher.lines);
    }
    // The configuration was kept through the storage helper.
    std::ifstream stored(dir.path() + "/SEPTOLQ01.cnf.xml", std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    std::string text((std::istreambuf_iterator<char>(stored)), std::istreambuf_iterator<char>());
    EXPECT_EQ(mrw::control::lastDeviceConfig(manager), text);
    EXPECT_NE(std::string::npos, text.find("<name>4711</name>"));

    std::vector<std::string> expected = {"setFeatureList(26,13)",
                                         "setStorageHelper(set)",
                                         "setConnectionMode(1)",
                                         "setHttpHelper(set)",
                                         "setTftpAddress(localhost)",
                                         "setTftpServers(127.0.0.1)",
                                         "setMoveAudioPortOnVideoCall(false)",
                                         "setBfcpEnabled(false)",
                                         "setLocalIpAddresses(127.0.0.1,,0)",
                                         "setSkarnEnabled(false)",
                                         "connect(SEPTOLQ01)"};
    // Compares the complete journal, so an extra, missing or reordered call fails. Shared objects
    // appear as "(set)" because their contents have no text form here.
    EXPECT_EQ(expected, mrw::control::journal(manager));
    manager->disconnect();
}

TEST_F(RegistrationTest, RegistersOverHttpsWithTheTrustedCa) {
    testpeers::TempDir ca;
    ASSERT_EQ(0, std::system((std::string("sh ") + MAKE_TEST_CA + " " + ca.path()).c_str()));
    testpeers::Peer server({"python3", testpeers::callServer(), "--port", "0", "--quiet", "--tls-cert",
                            ca.path() + "/good.pem", "--tls-key", ca.path() + "/good.key"},
                           "PORT ");
    ASSERT_TRUE(server.ok());
    tolq::qzc::HttpHelperImpl::setTrustedCaFile(ca.path() + "/self.pem");
    // The same server is tried under two trust files: self.pem must make the fetch fail and ca.pem
    // must let it through, so the outcome depends on the trust file and not on the server.
    EXPECT_EQ(mrw::ConnectionFailureCodeEnum::eConfigFetchFailed, connect(server.port(), "SEPTLS", "https"));
    tolq::qzc::HttpHelperImpl::setTrustedCaFile(ca.path() + "/ca.pem");
    EXPECT_EQ(0, connect(server.port(), "SEPTLS", "https"));
    // The trust file is a static setting that would carry into later tests, pointing into a folder
    // deleted with this one. The checks above use EXPECT, so a failed connect still reaches this
    // line.
    tolq::qzc::HttpHelperImpl::setTrustedCaFile("");
    ASSERT_TRUE(mrw::control::waitForEvents(manager));
    std::lock_guard<std::mutex> l(watcher.m);
    // No line or label was given to the server, so its defaults show: 1001 and the device name. A
    // single entry also proves that the refused attempt raised no line event.
    EXPECT_EQ(std::vector<std::string>{"4 registered 1001 SEPTLS"}, watcher.lines);
}

TEST_F(RegistrationTest, FailedFetchIsAConnectionFailure) {
    // Two failures are kept apart: nobody answering on the port is a failed fetch, while a server
    // that answers but knows just SEPKNOWN gives "not found" for SEPOTHER.
    EXPECT_EQ(mrw::ConnectionFailureCodeEnum::eConfigFetchFailed, connect(testpeers::closedPort(), "SEPTOLQ01"));
    testpeers::Peer server({"python3", testpeers::callServer(), "--port", "0", "--quiet", "--device", "SEPKNOWN"},
                           "PORT ");
    ASSERT_TRUE(server.ok());
    EXPECT_EQ(mrw::ConnectionFailureCodeEnum::eConfigNotFound, connect(server.port(), "SEPOTHER"));
    ASSERT_TRUE(mrw::control::waitForEvents(manager));
    // Neither failed attempt may leave traces: no line event and no active device.
    EXPECT_TRUE(watcher.lines.empty());
    EXPECT_FALSE(manager->getActiveDevice());
}

}  // namespace

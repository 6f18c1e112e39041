// In-process stream doubles, a scratch working folder and the call server on
// loopback, for the broker and endpoint tests.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QZCCComponent.h"
#include "QZCCMessage.pb.h"
#include "QzCCBroker.h"
#include "devicemgr/StreamFactory.h"
#include "morrow/Control.h"
#include "qzcsettings.pb.h"
#include "win32/DataProtection.h"

namespace brokertest {

// A stream whose availability and incoming messages the test decides.
class FakeStream final : public QzcCommunication::IStream {
public:
    explicit FakeStream(std::string name) : name_(std::move(name)) {}
    // There is one observer slot, so a second registration replaces the first. The pointer is not
    // owned and has to be unregistered before the observer goes away.
    void RegisterObserver(QzcCommunication::IStreamObserver* o) override {
        std::lock_guard<std::mutex> g(m_);
        observer_ = o;
    }
    // The comparison keeps a late unregister by a replaced observer from clearing the slot of its
    // successor.
    void UnregisterObserver(QzcCommunication::IStreamObserver* o) override {
        std::lock_guard<std::mutex> g(m_);
        if (observer_ == o) observer_ = nullptr;
    }
    bool IsAvailable() override {
        std::lock_guard<std::mutex> g(m_);
        return available_;
    }
    int Send(const char* data, int size) override {
        std::lock_guard<std::mutex> g(m_);
        if (!available_) return QzcCommunication::STREAM_NOT_AVAILABLE;
        // Building the string from a pointer range keeps zero bytes inside a serialized message.
        // Each successful call adds one entry, so the size of sent_ counts messages.
        sent_.emplace_back(data, data + size);
        return QzcCommunication::STREAM_OK;
    }
    int Receive(char**, int*, int) override { return QzcCommunication::STREAM_NOT_ALLOWED; }

    void setAvailable(bool available) {
        // The observer is copied under the lock and called after it is released: a callback that
        // asks IsAvailable() or calls Send() takes the same non-recursive mutex and would deadlock
        // otherwise.
        QzcCommunication::IStreamObserver* o;
        {
            std::lock_guard<std::mutex> g(m_);
            available_ = available;
            o = observer_;
        }
        // The observer is told on every call, even when the state stays the same;
        // InfoStreamsAnswerWithFixedRecords counts on this.
        if (o) o->OnStreamStateChange(this, available);
    }
    // Sets the state without telling the observer.
    void setAvailableQuietly(bool available) {
        std::lock_guard<std::mutex> g(m_);
        available_ = available;
    }
    // Runs the observer on the calling thread, so its callback has returned when deliver() does.
    // Availability is not checked, and without an observer the bytes are dropped.
    void deliver(const std::string& bytes) {
        QzcCommunication::IStreamObserver* o;
        {
            std::lock_guard<std::mutex> g(m_);
            o = observer_;
        }
        if (o) o->OnStreamMessageReceived(this, bytes.data(), static_cast<int>(bytes.size()));
    }
    std::vector<std::string> sent() {
        std::lock_guard<std::mutex> g(m_);
        return sent_;
    }
    void clearSent() {
        std::lock_guard<std::mutex> g(m_);
        sent_.clear();
    }
    bool hasObserver() {
        std::lock_guard<std::mutex> g(m_);
        return observer_ != nullptr;
    }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    std::mutex m_;
    QzcCommunication::IStreamObserver* observer_ = nullptr;
    bool available_ = false;
    std::vector<std::string> sent_;
};

// Keeps the stream doubles by queue name and goes on owning them after their release, so a test
// can still read what was sent, and how often a queue was released, once the endpoint is gone.
class FakeStreams : public devicemgr::StreamFactory {
public:
    int createStream(QzcCommunication::IStream** stream, const char* queueName, int, bool, bool) override {
        std::lock_guard<std::mutex> g(m_);
        auto s = std::make_shared<FakeStream>(queueName);
        // The map owns the double, so creating the same name again ends the earlier one and
        // invalidates pointers to it.
        streams_[queueName] = s;
        *stream = s.get();
        return QzcCommunication::STREAM_OK;
    }
    void releaseStream(QzcCommunication::IStream* stream) override {
        std::lock_guard<std::mutex> g(m_);
        for (auto& s : streams_)
            if (s.second.get() == stream) ++released_[s.first];
    }
    // Returns null until the queue has been created, which for the endpoint's queues means after
    // makeComponent().
    FakeStream* get(const std::string& name) {
        std::lock_guard<std::mutex> g(m_);
        auto it = streams_.find(name);
        return it == streams_.end() ? nullptr : it->second.get();
    }
    int released(const std::string& name) {
        std::lock_guard<std::mutex> g(m_);
        // A name that was never released gets a zero entry here and reads as 0.
        return released_[name];
    }

private:
    std::mutex m_;
    std::map<std::string, std::shared_ptr<FakeStream>> streams_;
    std::map<std::string, int> released_;
};

// A fresh working folder (norvel.conf is read from there) with the data folders
// pointing into it.
class ScratchFolder {
public:
    ScratchFolder() {
        char pattern[] = "/tmp/brokertest.XXXXXX";
        // mkdtemp writes the generated name over the X's, which is why the pattern is a writable
        // array.
        path_ = mkdtemp(pattern);
        char cwd[4096];
        old_ = getcwd(cwd, sizeof cwd) ? cwd : "/";
        // ASSERT macros return from the function and cannot be used in a constructor, hence
        // ADD_FAILURE.
        if (chdir(path_.c_str()) != 0) ADD_FAILURE() << "chdir " << path_;
        setenv("APPDATA", path_.c_str(), 1);
        setenv("LOCALAPPDATA", path_.c_str(), 1);
        // Named outright: the default look-up of the key file takes the key lock twice.
        win32::setDataProtectionKeyFile(path_ + "/protection.key");
    }
    ~ScratchFolder() {
        // The process leaves the folder before it is removed.
        if (chdir(old_.c_str()) != 0) ADD_FAILURE() << "chdir back";
        std::system(("rm -rf '" + path_ + "'").c_str());
    }
    // The temporary stream is closed at the end of the statement, so the text is in the file when
    // write() returns.
    void write(const std::string& name, const std::string& text) { std::ofstream(path_ + "/" + name) << text; }
    const std::string& path() const { return path_; }

private:
    std::string path_, old_;
};

// The call server on a free loopback port.
class CallServer {
public:
    // Starts the server as a child with port 0, so the system picks a free one, and reads the
    // number from its output through a pipe. On failure port() stays 0, which the tests check
    // before going on.
    explicit CallServer(const std::vector<std::string>& extra = {}) {
        // Everything the child needs is made before the fork: other threads run.
        std::vector<std::string> args = {"python3", CALLSERVER, "--port", "0", "--quiet"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        // The pointers lead into the strings of args, which must not change until execvp has run.
        for (auto& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            execvp("python3", argv.data());
            // _exit skips the exit handlers and stdio buffers the child inherited from the test
            // process.
            _exit(127);
        }
        // With the write end still open here, a child that died early would never give end of file
        // and the loop below would block.
        close(out[1]);
        FILE* f = fdopen(out[0], "r");
        char line[256];
        while (f && std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "PORT %d", &port_) == 1) break;
        if (f) std::fclose(f);
    }
    ~CallServer() { stop(); }
    CallServer(const CallServer&) = delete;
    CallServer& operator=(const CallServer&) = delete;
    void stop() {
        // The guard makes a second stop() do nothing; kill with -1 would signal every process this
        // user may reach.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            // Waiting reaps the child, so its port is no longer served when stop() returns.
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// The bound is for a fault only: a sanitizer tree on a busy machine takes seconds per step.
inline bool waitFor(const std::function<bool()>& condition, int timeoutMs = 60000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A last check, for a condition that came true during the final sleep.
    return condition();
}

// Partial serialization accepts messages without their required fields, which the
// malformed-message cases need.
inline std::string encode(const NorvelParvoVC::QZCCMessage& m) { return m.SerializePartialAsString(); }
inline std::string encode(const QzsMessage& m) { return m.SerializePartialAsString(); }

inline NorvelParvoVC::QZCCMessage configuration(NorvelParvoVC::ConfigurationType type, const std::string& value) {
    NorvelParvoVC::QZCCMessage m;
    m.set_type(NorvelParvoVC::CONFIGURATION);
    m.mutable_configuration()->set_type(type);
    m.mutable_configuration()->set_value(value);
    return m;
}

inline std::vector<NorvelParvoVC::QZCCMessage> decodeAll(const std::vector<std::string>& sent) {
    std::vector<NorvelParvoVC::QZCCMessage> out;
    for (const auto& s : sent) {
        NorvelParvoVC::QZCCMessage m;
        m.ParseFromString(s);
        out.push_back(m);
    }
    return out;
}

// A broker and an endpoint over stream doubles, in a scratch folder.
class BrokerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder comes first: writeConfig() writes into it, and the broker starts with it as
        // working folder.
        folder.reset(new ScratchFolder());
        writeConfig();
        broker.reset(new tolq::qzc::QzCCBroker(&streams));
        broker->getVoskConnection().setLocalAddressAttempts(4);
        manager = broker->getCallControlManager();
    }
    void TearDown() override {
        // Pending events are drained while their receivers exist. Then the component goes before
        // the broker it points to, and the folder last.
        if (manager) mrw::control::waitForEvents(manager);
        component.reset();
        broker.reset();
        manager.reset();
        folder.reset();
    }
    virtual void writeConfig() {}
    void makeComponent() { component.reset(new QZCCComponent(broker.get(), &streams)); }
    FakeStream* sendStream() { return streams.get("QzcQ"); }
    FakeStream* clientStream() { return streams.get("QzccLibQ"); }
    FakeStream* settingsStream() { return streams.get("QzcSettingsQ"); }
    void channelUp() {
        // The sending queue comes up first, since the double drops whatever is sent while it is
        // down.
        for (auto* s : {sendStream(), settingsStream(), clientStream()}) s->setAvailable(true);
    }
    std::vector<NorvelParvoVC::QZCCMessage> sentMessages() { return decodeAll(sendStream()->sent()); }
    std::vector<NorvelParvoVC::QZCCMessage> statusMessages() {
        std::vector<NorvelParvoVC::QZCCMessage> out;
        for (auto& m : sentMessages())
            if (m.type() == NorvelParvoVC::VOSK_STATUS) out.push_back(m);
        return out;
    }
    std::vector<int> requestedConfigurations() {
        std::vector<int> out;
        for (auto& m : sentMessages())
            if (m.type() == NorvelParvoVC::CONFIGURATION) out.push_back(m.configuration().type());
        return out;
    }
    // Registers for real against the call server.
    void registerWithServer(CallServer& server, const std::string& device = "SEPBROKER01") {
        // The server has to be set before the connect. Waiting for events at the end lets the
        // registration's own events pass before the test starts counting.
        mrw::control::setConfigServer(manager, "http", server.port());
        broker->setStorageHelper();
        ASSERT_EQ(0, broker->receivedConnectionInfo("127.0.0.1", device, zvf::SecureString(), zvf::SecureString(),
                                                    zvf::SecureString(), false));
        ASSERT_EQ(1, broker->getConnectionState());
        ASSERT_TRUE(mrw::control::waitForEvents(manager));
    }

    std::unique_ptr<ScratchFolder> folder;
    // Declared before broker and component, so it is destroyed after both.
    FakeStreams streams;
    std::unique_ptr<tolq::qzc::QzCCBroker> broker;
    std::unique_ptr<QZCCComponent> component;
    mrw::CallControlManagerPtr manager;
};

}  // namespace brokertest

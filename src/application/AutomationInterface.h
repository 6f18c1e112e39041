// The automation port: a test harness drives qzc over one TCP connection with
// line-oriented text commands and hears of calls, registration and devices as
// text lines on the same connection.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <set>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "BrokerListener.h"
#include "CallInfo.h"
#include "devicemgr/DeviceDescriptor.h"
#include "zvf/Mutex.h"
#include "zvf/Thread.h"

namespace tolq {
namespace qzc {
class QzCCBroker;
}
}  // namespace tolq

class AutomationInterface : public tolq::qzc::BrokerListener, public DeviceManager_Observer, public zvf::Runnable {
public:
    static const int kPort = 55555;
    // A command is one line; a longer one is refused and discarded to its end.
    static const size_t kMaxLineLength = 1023;
    // Replies and reports waiting for a client beyond this are not read: the
    // client is dropped.
    static const size_t kDefaultSendQueueLimit = 1024 * 1024;
    // The port has no login: unless the setting says otherwise it is reachable
    // from this machine only.
    static const char* const kDefaultListenAddress;

    // The listen address is read from the setting (norvel.conf, [automation] listen_address).
    explicit AutomationInterface(tolq::qzc::QzCCBroker* broker);
    AutomationInterface(tolq::qzc::QzCCBroker* broker, const std::string& listenAddress, int port = kPort);
    // In the program the port lives until the process ends; tests stop it.
    ~AutomationInterface() override;
    AutomationInterface(const AutomationInterface&) = delete;
    AutomationInterface& operator=(const AutomationInterface&) = delete;

    static std::string listenAddressSetting(const std::string& configFile = "norvel.conf");

    // Starts the server thread; the thread start's result.
    int start();
    // Ends the server thread and the connection and waits for the thread.
    void stop();

    void run() override;

    // Handles one command line (without its line end); false when it asks to end
    // the connection.
    bool handleCommand(const char* data, size_t size);
    void setSendQueueLimit(size_t bytes);

    // Pure helpers of the command handling.
    static std::vector<std::string> splitWords(const char* data, size_t size);
    // 3 headset, 1 handset, 2 hands-free; -1 for any other name.
    static int bucketFromName(const std::string& name);
    enum DtmfCheck { DTMF_OK, DTMF_BAD_COMMAND, DTMF_BAD_DIGIT };
    static DtmfCheck checkDtmfArgument(const std::vector<std::string>& words);
    static std::string describeDevice(const DeviceDescriptor& device);
    static std::string stateName(int state);
    static const std::vector<std::string>& helpTexts();

    // BrokerListener
    void capabilitesChanged(std::vector<tolq::qzc::CallInfo> calls) override;
    void callStarted(std::string callId) override;
    void registrationStateChange(bool registered) override;

    // DeviceManager_Observer
    void onDeviceAdded(const DeviceDescriptor& device) override;
    void onDeviceChanged(const DeviceDescriptor& device) override;
    void onDeviceRemoved(const DeviceDescriptor& device) override;
    void onDeviceSelected(const DeviceDescriptor& device) override;
    void onBucketChanged(int bucket, const DeviceDescriptor& device) override;

    std::string focusedCall();

private:
    // Queues text for the client; never waits for the client.
    void send(const std::string& text);
    void serveClient(int client);
    bool dropped();
    void writeToClient(int client);
    void startWriter(int client);
    void stopWriter(int client);
    void selectAudioDevice(const std::string& id);

    zvf::Thread thread_;
    zvf::Mutex lock_;  // calls_ and focusedCall_
    tolq::qzc::QzCCBroker* broker_;
    // client_ and the outgoing queue: replies and reports come from several threads
    // and are written by the writer thread in order.
    std::mutex sendLock_;
    std::condition_variable sendReady_;
    int client_ = -1;
    std::deque<std::string> outgoing_;
    size_t outgoingBytes_ = 0;
    size_t sendQueueLimit_ = kDefaultSendQueueLimit;
    bool writerStopping_ = false;
    bool writerDone_ = false;
    bool clientDropped_ = false;
    std::thread writer_;
    std::map<std::string, tolq::qzc::CallInfo> calls_;
    // Calls whose arrival was told. A call made here is reported once by the
    // library as soon as it exists, before its number is set: it is told once
    // the number is known.
    std::set<std::string> told_;
    std::string focusedCall_;

    std::string listenAddress_;
    int port_;
    std::mutex serverLock_;  // listen_ and stopping_
    int listen_ = -1;
    bool stopping_ = false;
    bool started_ = false;
};

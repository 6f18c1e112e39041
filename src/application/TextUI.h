// The text console: an operator front end on standard input and output. One-key
// commands become broker operations on the call in focus, messages injected into
// the hosted-client endpoint as if the hosted client had sent them, and device
// selections; what the broker reports is printed.
#pragma once

#include <iosfwd>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "BrokerListener.h"
#include "CallInfo.h"
#include "morrow/CallControl.h"
#include "zvf/Mutex.h"
#include "zvf/Thread.h"

class QZCCComponent;
namespace tolq {
namespace qzc {
class QzCCBroker;
}
}  // namespace tolq

class TextUI : public tolq::qzc::BrokerListener, public zvf::Runnable {
public:
    // The password sent with the extension-mobility logout; the broker does not read it.
    static const char* const kDefaultLogoutPassword;

    // Reads the console's settings from norvel.conf ([textui] em_logout_password).
    TextUI(tolq::qzc::QzCCBroker* broker, QZCCComponent* component);
    // Tests hand in their own streams and settings.
    TextUI(tolq::qzc::QzCCBroker* broker, QZCCComponent* component, std::istream& in, std::ostream& out,
           const std::string& logoutPassword = kDefaultLogoutPassword);
    // In the program the console lives until the process ends; tests wait for
    // the loop to end on its input and then destroy it.
    ~TextUI() override;
    TextUI(const TextUI&) = delete;
    TextUI& operator=(const TextUI&) = delete;

    static std::string logoutPasswordSetting(const std::string& configFile = "norvel.conf");
    static TextUI* instance();

    // Starts the console thread; the thread start's result.
    int start();
    // Waits for the console loop to end (its input must end first).
    void join();

    void run() override;

    // BrokerListener
    void capabilitesChanged(std::vector<tolq::qzc::CallInfo> calls) override;
    void virtualChannelStateChange(bool up) override;
    void callsChanged() override;
    void callStarted(std::string callId) override;
    void localeChange(std::string locale) override;
    void lineChange(mrw::CC_LineInfoPtr line) override;

    std::string focusedCall();

    // One cell of the call table: the text padded with spaces to 15 characters, then "|".
    static std::string tableCell(const std::string& text);

private:
    void commandLoop();
    void execute(char key);
    void print(const std::string& text);
    void printHelp();
    void sendDtmf();
    void extensionMobility();
    void injectCredentials(const std::string& user, const std::string& password);
    void changeFocus();
    bool printCallTable();
    void printFocusCapabilities();
    void printLibraryCalls();
    void selectDevices();
    void injectMediaPreference(int choice);
    void injectLocale(const std::string& locale);
    void injectPreferredHead(bool preferred);

    zvf::Thread thread_;
    tolq::qzc::QzCCBroker* broker_;
    mrw::CallControlManagerPtr callControlManager_;
    QZCCComponent* component_;
    std::string focusedCall_;
    std::map<std::string, tolq::qzc::CallInfo> calls_;
    zvf::Mutex lock_;  // calls_ and focusedCall_

    std::istream& in_;
    std::ostream& out_;
    std::mutex outLock_;  // one print at a time from the console and the broker's threads
    std::string logoutPassword_;
    bool started_ = false;
};

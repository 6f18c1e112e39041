/*
 * Turns one-key commands typed at the console into calls on the broker, or into serialised
 * messages handed to the component as if they had been received. The commands run on the console's
 * own thread, while the broker's reports come in through the listener methods and may arrive on
 * other threads. Both sides share calls_ and focusedCall_ under lock_: capabilitesChanged fills
 * them, and the call commands act on the focused id. Output goes through print, which takes
 * outLock_ after any lock_ already held. The loop stops when its input fails, and join and the
 * destructor wait for that.
 */
#include "TextUI.h"
#include "ControlBytes.h"

#include <cstring>
#include <iostream>
#include <sstream>

#include "DtmfDigit.h"
#include "QZCCComponent.h"
#include "QZCCMessage.pb.h"
#include "QzCCBroker.h"
#include "devicemgr/DeviceManager.h"
#include "qzcsettings.pb.h"
#include "utilities/ConfigFile.h"
#include "zvf/SecureString.h"

using tolq::qzc::CallInfo;

const char* const TextUI::kDefaultLogoutPassword = "placeholder";

namespace {

// The console constructed last; run() looks it up here. The destructor clears it only while it
// still points to the object being destroyed.
TextUI* consoleInstance = nullptr;

const char* const kDtmfDigits = "1234567890#*ABCD+";
// Five columns of 15 characters, each closed by "|", the same width tableCell pads to.
const char* const kBar = "|===============|===============|===============|===============|===============|\n";
const int kLineLength = 29;  // 28 characters and the terminator

// Starts each item of the library call list on a new line, indented by 46 spaces.
const std::string kBreak = "\n" + std::string(46, ' ');

// Callers choose dashes so that label and dashes add up to 24 characters ("CallState" 9 + 15,
// "ParticipantNumber" 17 + 7), which puts all values in one column. A new label needs its count
// worked out the same way.
std::string item(const std::string& label, int dashes, const std::string& value) {
    return "(" + label + " " + std::string(dashes, '-') + " " + value + ")";
}

// Text from outside (far ends, the call server, the hosted client, devices,
// the library): its control bytes (an escape sequence among them) would act
// on the terminal, so they show as \xNN.
std::string terminalSafe(const std::string& text) { return tolq::qzc::escapeControlBytes(text); }

}  // namespace

TextUI::TextUI(tolq::qzc::QzCCBroker* broker, QZCCComponent* component)
    : TextUI(broker, component, std::cin, std::cout, logoutPasswordSetting()) {}

// The streams are kept as references and must outlive the console. A null broker is accepted: the
// object then has no call-control manager, hears no reports and ignores every command.
TextUI::TextUI(tolq::qzc::QzCCBroker* broker, QZCCComponent* component, std::istream& in, std::ostream& out,
               const std::string& logoutPassword)
    : thread_("TextUI"), broker_(broker), component_(component), in_(in), out_(out), logoutPassword_(logoutPassword) {
    // Fetched once and kept for the life of the console; the call tables test it for null each
    // time.
    if (broker_) callControlManager_ = broker_->getCallControlManager();
    if (!callControlManager_) print("\n No CallControlManager");
    consoleInstance = this;
    // Registered last, so that a report arriving at once finds the fields set and the instance in
    // place.
    if (broker_) broker_->addListener(this);
}

// Waits for the loop first, because the loop still uses the broker and the fields. Blocks for as
// long as the input stays open.
TextUI::~TextUI() {
    join();
    if (broker_) broker_->removeListener(this);
    if (consoleInstance == this) consoleInstance = nullptr;
}

TextUI* TextUI::instance() { return consoleInstance; }

// Static because the delegating constructor calls it before any member exists. An empty lookup
// result, whatever its cause, gives the default.
std::string TextUI::logoutPasswordSetting(const std::string& configFile) {
    std::string password = ConfigFile(configFile).lookup("textui", "em_logout_password", true);
    return password.empty() ? kDefaultLogoutPassword : password;
}

// Returns 0 on success. Only then is started_ set, so that join() never waits for a thread that
// was not created.
int TextUI::start() {
    int result = thread_.start(this);
    if (result != 0)
        print("Text UI thread creation failed with " + std::to_string(result) + "\n");
    else
        started_ = true;
    return result;
}

// Clears started_ after waiting, so the destructor may follow an explicit join() without joining
// the thread twice.
void TextUI::join() {
    if (started_) {
        thread_.join();
        started_ = false;
    }
}

// Takes no lock but outLock_, so it may be called with lock_ held, as the table methods do. Text
// that must stay together has to come in one call, since another thread may print between two. The
// flush makes prompts without a line end show before the read that follows.
void TextUI::print(const std::string& text) {
    std::lock_guard<std::mutex> g(outLock_);
    out_ << text << std::flush;
}

void TextUI::run() {
    print("Text UI Started\n");
    print("Text based UI selected. Type ?, <Enter> for options.\n");
    TextUI* console = instance();
    (console ? console : this)->commandLoop();
}

// Returns a copy, so the broker is called without lock_ held. The id is empty when there are no
// calls, and the call may end before the command reaches the broker.
std::string TextUI::focusedCall() {
    zvf::ScopedLock g(lock_);
    return focusedCall_;
}

// ------------------------------------------------------------------ command loop

void TextUI::commandLoop() {
    char line[kLineLength];
    // A failed read ends the console: end of input, an over-long line, or the
    // failed state a non-numeric answer leaves behind.
    while (in_.getline(line, sizeof line)) {
        // Only the first character counts: "hold" runs 'h', which is no command. Empty lines must
        // be skipped because a handler that reads with >> leaves the line end behind, and the next
        // getline returns it as an empty line.
        if (line[0] != '\0') execute(line[0]);
    }
}

void TextUI::printHelp() {
    static const char* const lines[] = {
        "\na = answer",
        "\nb = mute video",
        "\nc = unmute video",
        "\nd = dial a number",
        "\nD = send DTMF tone",
        "\ne = end call",
        "\nE = Extension Mobility",
        "\nf = change call currently in focus",
        "\nG = generate ucClientIsPreferredHead message",
        "\nH = hold",
        "\ni = divert call to voicemail",
        "\nj = simulate VC going down",
        "\nk = simulate VC coming up",
        "\nl = print list of all calls",
        "\nm = audio mute",
        "\nn = refresh the broker call capabilities",
        "\nr = register with Vosk IP and device name",
        "\nR = resume",
        "\nS = show list of camera/audio devices",
        "\nv = set application/qzc volume",
        "\nu = unmute audio",
        "\nx = change media type preference",
        "\nX = set camera/audio device",
        "\ny = change locale",
        "\nq = quit",
    };
    std::string text;
    for (const char* l : lines) text += l;
    print(text + "\n");
}

void TextUI::execute(char key) {
    // sendDtmf, extensionMobility and selectDevices use broker_ without a test of their own and
    // rely on this one. Without a broker even '?' prints nothing.
    if (!broker_) return;
    tolq::qzc::QzCCBroker& broker = *broker_;
    switch (key) {
    case '?': printHelp(); break;
    case 'a': broker.answer(focusedCall()); break;
    case 'b': broker.muteVideo(focusedCall()); break;
    case 'c': broker.unmuteVideo(focusedCall()); break;
    case 'd': {
        print("\nPlease enter the number you wish to dial: ");
        std::string number;
        // Takes one word: "555 1234" dials 555, and the rest returns to the loop as a line that
        // starts with a space, which is no command. At end of input nothing is dialled.
        if (in_ >> number) broker.makeCall(number);
        break;
    }
    case 'D': sendDtmf(); break;
    case 'e': broker.endCall(focusedCall()); break;
    case 'E': extensionMobility(); break;
    case 'f': changeFocus(); break;
    case 'G': {
        print("\tucClientIsPreferredHead\n"
              "\t1 - True (Torlix has CTI control of the device)\n"
              "\t2 - False (Torlix does not have CTI control of the device)\n");
        int choice = 0;
        // 1 sends true; any other number, 2 or 7 alike, sends false.
        if (in_ >> choice) injectPreferredHead(choice == 1);
        break;
    }
    case 'H': broker.holdCall(focusedCall()); break;
    case 'i': broker.divertCall(focusedCall()); break;
    // Both keys tell the broker that the channel is down. The loop itself goes on reading, as it
    // ends on its input and not on a key.
    case 'j':
    case 'q': broker.virtualChannelStateChange(false); break;
    case 'k': broker.virtualChannelStateChange(true); break;
    // Runs the listener method directly, so the operator gets the same output as on a report from
    // the broker.
    case 'l': callsChanged(); break;
    case 'm': broker.muteAudio(focusedCall()); break;
    case 'n': broker.generateCapabilities(); break;
    case 'r': {
        print("\tPlease specify Vosk IP address and device name: ");
        std::string address, device;
        if (!(in_ >> address >> device)) break;
        // 1: the library wants the storage helper first; then the call is made once more.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (broker.receivedConnectionInfo(address, device, zvf::SecureString(), zvf::SecureString(),
                                              zvf::SecureString(), false) != 1)
                break;
            // Set between the two tries only: a result of 1 followed by 0 makes two connection
            // calls and one helper call, and a second 1 ends the loop without setting it again.
            if (attempt == 0) broker.setStorageHelper();
        }
        break;
    }
    case 'R': broker.resumeCall(focusedCall()); break;
    case 'S': break;
    case 'v': {
        print("\tPlease give Application/qzc volume:");
        int volume = 0;
        if (in_ >> volume) broker.passAppVolumeToDeviceManager(volume);
        break;
    }
    case 'u': broker.unmuteAudio(focusedCall()); break;
    case 'x': {
        print("\tPlease specify which media type preference:"
              "\n\t1 - Inactive (no video)\n\t2 - Receive Only\n\t3 - Send & Receive\n");
        int choice = 0;
        if (in_ >> choice) injectMediaPreference(choice);
        break;
    }
    case 'X': selectDevices(); break;
    case 'y': {
        print("\nPlease specify the locale string: ");
        std::string locale;
        if (in_ >> locale) injectLocale(locale);
        break;
    }
    default: break;
    }
}

// Accepts exactly one character out of kDtmfDigits and sends it on the call in focus.
void TextUI::sendDtmf() {
    print("Please enter the DTMF digit you wish to send:\n");
    std::string word;
    if (!(in_ >> word)) return;
    bool valid = word.size() <= 1;
    // The zero byte is ruled out by hand because strchr also finds the string's terminator and
    // would accept it.
    for (char c : word)
        if (c == '\0' || !std::strchr(kDtmfDigits, c)) valid = false;
    if (!valid || word.empty()) {
        print("Invalid DTMF digit. Valid DTMF digits are:\n1 2 3 4 5 6 7 8 9 0 # * A B C D +\n");
        return;
    }
    // '#' has the lowest ASCII code of the accepted characters, so the offset is never negative:
    // '#' gives 0, '*' 7, '0' 13, '1' 14 and 'D' 33. The check above must therefore come first.
    int digit = tolq::qzc::toDtmfDigit(word[0] - '#');
    print(broker_->sendDTMF(digit, focusedCall()) ? "DTMF successfully sent\n" : "Sending of DTMF failed\n");
}

// ------------------------------------------------------------------ injections

void TextUI::injectPreferredHead(bool preferred) {
    if (!component_) return;
    QzsMessage message;
    message.set_ucclientispreferredhead(preferred);
    std::string bytes = message.SerializeAsString();
    // The pointer leads into a local string and is valid only until this method returns. The other
    // inject methods pass their bytes the same way.
    component_->onQzcSettingsDataReceived(bytes.data(), static_cast<int>(bytes.size()));
}

// Serves login and logout alike; extensionMobility asks for a logout by sending "logout" as the
// user name.
void TextUI::injectCredentials(const std::string& user, const std::string& password) {
    if (!component_) return;
    QzsMessage message;
    EmCredentials* credentials = message.mutable_emcredentials();
    credentials->set_username(user);
    credentials->set_password(password);
    credentials->set_tftpaddress("0.0.0.0");
    std::string bytes = message.SerializeAsString();
    component_->onQzcSettingsDataReceived(bytes.data(), static_cast<int>(bytes.size()));
}

// Unlike the settings messages, this one and the locale go in through onUcDataReceived, as a
// CONFIGURATION message whose type says what the value means. Choice 2, for example, becomes
// MEDIATYPEPREF with "RECEIVEVIDEOONLY".
void TextUI::injectMediaPreference(int choice) {
    NorvelParvoVC::QZCCMessage message;
    message.set_type(NorvelParvoVC::CONFIGURATION);
    NorvelParvoVC::Configuration* configuration = message.mutable_configuration();
    configuration->set_type(NorvelParvoVC::MEDIATYPEPREF);
    switch (choice) {
    case 1: configuration->set_value("AUDIOONLY"); break;
    case 2: configuration->set_value("RECEIVEVIDEOONLY"); break;
    case 3: configuration->set_value("SENDRECEIVEVIDEO"); break;
    default: print("Error. Unknown direction " + std::to_string(choice) + "\n"); break;
    }
    if (!component_) return;
    std::string bytes = message.SerializeAsString();
    component_->onUcDataReceived(bytes.data(), static_cast<int>(bytes.size()));
}

void TextUI::injectLocale(const std::string& locale) {
    if (!component_) return;
    NorvelParvoVC::QZCCMessage message;
    message.set_type(NorvelParvoVC::CONFIGURATION);
    NorvelParvoVC::Configuration* configuration = message.mutable_configuration();
    configuration->set_type(NorvelParvoVC::LOCALE);
    configuration->set_value(locale);
    std::string bytes = message.SerializeAsString();
    component_->onUcDataReceived(bytes.data(), static_cast<int>(bytes.size()));
}

// With nobody logged in, goes straight to the login prompt. Otherwise 2 sends the logout and
// returns, 1 falls through to the same prompt, and any other number is refused.
void TextUI::extensionMobility() {
    print("### Extension Mobility ###\n");
    if (broker_->isEmLoggedIn()) {
        print("1. EM Login Different User\n2. EM Logout Current User\n");
        int choice = 0;
        if (!(in_ >> choice)) return;
        if (choice == 2) {
            print("Attempting EM logout for currently logged in user\n");
            injectCredentials("logout", logoutPassword_);
            return;
        }
        if (choice != 1) {
            print("Error: " + std::to_string(choice) + " is not an Extension Mobility option\n");
            return;
        }
    }
    print("\nTo EM login please enter your EM username and EM password: ");
    std::string user, password;
    // Two words, on one line or two; neither can contain a space.
    if (!(in_ >> user >> password)) return;
    print("Attempting EM login for " + user + "\n");
    injectCredentials(user, password);
}

// ------------------------------------------------------------------ calls

void TextUI::changeFocus() {
    // With no calls the table prints its own message and returns false, so nothing is asked.
    if (!printCallTable()) return;
    {
        zvf::ScopedLock g(lock_);
        if (calls_.size() == 1) {
            print("There is only one call focus can not be changed\n");
            return;
        }
    }
    print("Enter the ID of the call you wish to put in focus:\n");
    // The answer is read without the lock: the broker's threads must not wait
    // on the operator while they report.
    std::string id;
    if (!(in_ >> id)) return;
    zvf::ScopedLock g(lock_);
    // Looked up again because the calls may have changed while the operator was typing. Only an id
    // found in calls_ may become the focus; printFocusCapabilities builds on that.
    if (calls_.count(id) == 0) {
        print("There is no call with Id " + id + " that focus can be changed to\n");
        return;
    }
    focusedCall_ = id;
    // lock_ is held here and both methods take it again, so zvf::Mutex has to let the thread that
    // owns it lock it once more. A std::mutex would not do.
    printCallTable();
    printFocusCapabilities();
}

// The size test keeps the unsigned subtraction from wrapping round. "600" gets 12 spaces; a text
// of 15 characters or more gets none and is not cut, so a long one pushes the row out of line.
std::string TextUI::tableCell(const std::string& text) {
    return text + std::string(text.size() < 15 ? 15 - text.size() : 0, ' ') + "|";
}

// Goes through the calls the broker reported and looks up each one's details in the library by id.
// A call the library does not list gets no row. Returns false only when the broker has reported no
// calls, which changeFocus uses to stop.
bool TextUI::printCallTable() {
    zvf::ScopedLock g(lock_);
    if (calls_.empty()) {
        print("There are currently no calls\n");
        return false;
    }
    std::string text = std::string(kBar) +
                       "|Call ID        |Call to        |Call from      |Call state     |Is in focus    |\n" + kBar;
    for (const auto& entry : calls_) {
        mrw::CC_DevicePtr device = callControlManager_ ? callControlManager_->getActiveDevice() : nullptr;
        mrw::CC_DeviceInfoPtr info = device ? device->getDeviceInfo() : nullptr;
        if (!callControlManager_) {
            text += "\n No CallControlManager";
            continue;
        }
        if (!device) {
            text += "\n No device";
            continue;
        }
        if (!info) {
            text += "\n No deviceInfo";
            continue;
        }
        for (const mrw::CC_CallPtr& call : info->getCalls()) {
            if (!call || call->getCallId() != entry.first) continue;
            mrw::CC_CallInfoPtr callInfo = call->getCallInfo();
            // These stay empty when the library has no info for the call; the row is still
            // printed, with blank cells.
            std::string name, number, state;
            if (callInfo) {
                std::vector<mrw::CC_RemoteParty> parties = callInfo->getRemoteParties();
                if (!parties.empty()) {
                    name = parties[0].getName();
                    number = parties[0].getNumber();
                }
                state = mrw::CC_CallStateEnum::toString(callInfo->getCallState());
            }
            // Escaped before padding, so that the width counts what is shown: an "a", a line end
            // and a "b" become 6 characters and get 9 spaces.
            text += "|" + tableCell(terminalSafe(entry.first)) + tableCell(terminalSafe(number)) +
                    tableCell(terminalSafe(name)) + tableCell(state) +
                    tableCell(entry.first == focusedCall_ ? "true" : "false") + "\n";
            break;
        }
    }
    print(text + kBar);
    return true;
}

// capabilitesChanged and changeFocus keep focusedCall_ among calls_ whenever there are calls, so a
// failed lookup here means that there are none.
void TextUI::printFocusCapabilities() {
    zvf::ScopedLock g(lock_);
    auto it = calls_.find(focusedCall_);
    if (it == calls_.end())
        print("There are currently no calls\n");
    else
        print("Capabilities available on current focused call: " + it->second.getCapabilities() + "\n");
}

// Reads the library directly and not calls_, so it needs no lock_, and it can differ from the
// table built on the broker's last report.
void TextUI::printLibraryCalls() {
    if (!callControlManager_) {
        print("\n No CallControlManager");
        return;
    }
    mrw::CC_DevicePtr device = callControlManager_->getActiveDevice();
    if (!device) {
        print("\n No device");
        return;
    }
    mrw::CC_DeviceInfoPtr info = device->getDeviceInfo();
    if (!info) {
        print("\n No deviceInfo");
        return;
    }
    std::string text = "\n List of all calls \n";
    for (const mrw::CC_CallPtr& call : info->getCalls()) {
        mrw::CC_CallInfoPtr callInfo = call ? call->getCallInfo() : nullptr;
        if (!callInfo) continue;
        std::string type = mrw::call_type_getname(callInfo->getCallType());
        std::vector<mrw::CC_RemoteParty> parties = callInfo->getRemoteParties();
        std::string name = parties.empty() ? "" : parties[0].getName();
        std::string number = parties.empty() ? "" : parties[0].getNumber();
        text += "\n ----- \n" + kBreak + item("CallState", 15, mrw::CC_CallStateEnum::toString(callInfo->getCallState()));
        text += kBreak + item("CallType", 16, type);
        text += kBreak + item("CallType", 16, type) + kBreak + item("ParticipantName", 9, terminalSafe(name)) + kBreak +
                item("ParticipantNumber", 7, terminalSafe(number)) + kBreak + item("AlternateNumber", 9, "");
        text += kBreak + "(CallCaps " + std::string(16, '-') + " ";
        std::vector<mrw::CC_CallCapability> caps = callInfo->getCapabilities();
        // Tested first because the other branch takes caps[0] outside its loop.
        if (caps.empty()) {
            text += "(empty caps)";
        } else {
            text += "(" + mrw::CC_CallCapabilityEnum::toString(caps[0]);
            for (size_t i = 1; i < caps.size(); ++i) {
                text += ",";
                // Two capabilities to a line: the break comes before the third, the fifth and so
                // on. 73 is the column where the values start (46 spaces, the bracket, 24
                // characters of label and dashes, two spaces), so the names line up under the
                // first one.
                if (i % 2 == 0) text += "\n" + std::string(73, ' ');
                text += " " + mrw::CC_CallCapabilityEnum::toString(caps[i]);
            }
            text += ")";
        }
    }
    print(text + "\n End of List \n");
}

// ------------------------------------------------------------------ devices

void TextUI::selectDevices() {
    // May be null; both prompts are then still shown and the answers change nothing.
    DeviceManager* devices = broker_->getDeviceManager();
    std::vector<DeviceDescriptor> list;
    std::string speaker, camera;
    if (devices) {
        // Read once for both prompts, so a device added while the operator types is not found.
        list = devices->getAllDevices();
        speaker = devices->getSpeakerDevice().getName();
        camera = devices->getCameraDevice().getName();
    }
    print("Set Audio device (return for " + terminalSafe(speaker) + "): ");
    std::string line;
    // Reads the whole line because device names can contain spaces. The loop has already taken the
    // command's own line with its line end, so this gets the answer itself. An empty answer keeps
    // the current device.
    if (!std::getline(in_, line)) return;
    // An audio device is selected in each audio role it has (speaker, microphone).
    if (!line.empty() && devices)
        for (const DeviceDescriptor& d : list)
            if (d.getName() == line) {
                // The type is a set of bits: 3 selects the device for 2 and then for 1, 10 for 2
                // only, and 4 or 8 for neither. Every device with the typed name is taken, not
                // just the first.
                if (d.getType() & 2) devices->setDevice(d.getId(), 2);
                if (d.getType() & 1) devices->setDevice(d.getId(), 1);
            }
    print("Set Camera device (return for " + terminalSafe(camera) + "): ");
    if (!std::getline(in_, line)) return;
    if (!line.empty() && devices)
        for (const DeviceDescriptor& d : list)
            if (d.getName() == line) devices->setDevice(d.getId(), 4);
}

// ------------------------------------------------------------------ broker reports

void TextUI::capabilitesChanged(std::vector<CallInfo> calls) {
    // Each report is the complete list, so the old one is dropped. Held to the end, so that no
    // other thread sees the new calls with the old focus.
    zvf::ScopedLock g(lock_);
    calls_.clear();
    // If an id comes twice, the later entry stays.
    for (const CallInfo& c : calls) calls_[c.callId] = c;
    // The operator's choice is kept while that call is still listed. Otherwise the focus goes to
    // the first id in string order: with "9" gone and "10" and "11" left it becomes "10". Without
    // calls it is empty.
    if (calls_.empty())
        focusedCall_.clear();
    else if (calls_.size() == 1 || calls_.count(focusedCall_) == 0)
        focusedCall_ = calls_.begin()->first;
    print("Number of calls " + std::to_string(calls_.size()) + " Currently focused call " + terminalSafe(focusedCall_) +
          "\n");
}

void TextUI::virtualChannelStateChange(bool up) {
    print(std::string("virtualChannelStateChange to:  ") + (up ? "up" : "down") + "\n");
}

// Prints the library's view first and the broker's after it. Each part takes its own locks, so
// other output may come in between.
void TextUI::callsChanged() {
    printLibraryCalls();
    printCallTable();
    printFocusCapabilities();
}

// Prints only; the new call enters calls_ and may gain the focus through capabilitesChanged.
void TextUI::callStarted(std::string callId) { print("TextUI::callStarted() -> " + terminalSafe(callId) + "\n"); }

void TextUI::localeChange(std::string locale) { print("TextUI::localeChange() -> " + terminalSafe(locale) + "\n"); }

void TextUI::lineChange(mrw::CC_LineInfoPtr line) {
    if (!line) return;
    print("Current number: " + terminalSafe(line->getName()) + " Current line label: " + terminalSafe(line->getLabel()) +
          " MWI: " + (line->hasMessageWaiting() ? "ON" : "OFF") + "\n");
}

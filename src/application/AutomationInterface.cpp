/*
 * Serves a line-based text control port over TCP for a broker's calls and devices. One thread
 * accepts a client at a time, cuts what it receives into lines and runs them as commands. Replies
 * and the reports raised by the broker and device manager share one queue, which a second thread
 * per client writes out. serverLock_ guards the listening socket and the stop flag, sendLock_ the
 * client socket and queue, and lock_ the call list and focus. Reports are sent with lock_ held, so
 * code holding sendLock_ must not take lock_.
 */
#include "AutomationInterface.h"
#include "ControlBytes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cantlow/ZvfLogger.h"
#include "win32/CrashDump.h"
#include "utilities/ConfigFile.h"
#include "DtmfDigit.h"
#include "QzCCBroker.h"
#include "devicemgr/DeviceManager.h"
#include "zvf/SecureString.h"

using tolq::qzc::CallInfo;

// Loopback, so without a configured address only programs on the same machine can connect.
const char* const AutomationInterface::kDefaultListenAddress = "127.0.0.1";

namespace {

const char* const kDtmfDigits = "1234567890#*ABCD+";
ZvfLogger* logger = ZvfLogger_getLogger("zvf.qzc");

// The parameter is unsigned because isspace is undefined for negative values, which a plain char
// holding a byte above 127 may be.
bool isWhite(unsigned char c) { return std::isspace(c) != 0; }

// Names and numbers come from devices and far ends; a line end or other control
// byte in one would end the report early and let the rest pass for a report of
// its own. Such bytes are written as \xNN.
std::string lineSafe(const std::string& text) { return tolq::qzc::escapeControlBytes(text); }

// The type is a set of bits and the first match in this order names it. A device that is both
// microphone and speaker (3) is shown as Microphone, and one with bits 8 and 2 (10) as Ringer.
std::string typeName(int type) {
    if (type & 4) return "Camera";
    if (type & 1) return "Microphone";
    if (type & 8) return "Ringer";
    if (type & 2) return "Speaker";
    return "";
}

}  // namespace

AutomationInterface::AutomationInterface(tolq::qzc::QzCCBroker* broker)
    : AutomationInterface(broker, listenAddressSetting()) {}

// Reports can arrive as soon as the listeners are added, before start; with no client connected,
// send discards them. A null broker is accepted: commands are still read, but those that need the
// broker do nothing or report failure.
AutomationInterface::AutomationInterface(tolq::qzc::QzCCBroker* broker, const std::string& listenAddress, int port)
    : thread_("AutomationInterface"), broker_(broker), listenAddress_(listenAddress), port_(port) {
    if (broker_) {
        broker_->addListener(this);
        if (DeviceManager* devices = broker_->getDeviceManager()) devices->addObserver(this);
    }
}

AutomationInterface::~AutomationInterface() {
    // The serving thread uses broker_, so it is joined before the listeners are removed. The
    // broker must still exist at this point.
    stop();
    if (broker_) {
        if (DeviceManager* devices = broker_->getDeviceManager()) devices->removeObserver(this);
        broker_->removeListener(this);
    }
}

std::string AutomationInterface::listenAddressSetting(const std::string& configFile) {
    std::string address = ConfigFile(configFile).lookup("automation", "listen_address");
    return address.empty() ? kDefaultListenAddress : address;
}

int AutomationInterface::start() {
    int result = thread_.start(this);
    // Only a thread that really started may be joined, so stop relies on this flag.
    if (result == 0) started_ = true;
    return result;
}

// Shuts the sockets down but leaves closing them to the serving thread: shutdown wakes a blocked
// accept or recv, while the descriptor numbers stay reserved until their user has finished. It
// joins that thread, so it must not be called from it. A second call finds started_ false and does
// not join again.
void AutomationInterface::stop() {
    {
        std::lock_guard<std::mutex> g(serverLock_);
        // Set before client_ is looked at below. run publishes a new client first and reads this
        // flag afterwards, so at least one side notices the other.
        stopping_ = true;
        if (listen_ >= 0) ::shutdown(listen_, SHUT_RDWR);
    }
    {
        std::lock_guard<std::mutex> g(sendLock_);
        if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    }
    if (started_) {
        thread_.join();
        started_ = false;
    }
}

void AutomationInterface::run() {
    int server = ::socket(AF_INET, SOCK_STREAM, 0);
    if (server < 0) {
        std::fprintf(stderr, "Unable to create socket.\n");
        return;
    }
    // Lets bind succeed while connections from an earlier run still linger in TIME_WAIT on this
    // port.
    int on = 1;
    ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    // Only a dotted IPv4 address is accepted. A host name such as localhost makes inet_pton return
    // 0, and the thread ends without listening.
    if (::inet_pton(AF_INET, listenAddress_.c_str(), &address.sin_addr) != 1) {
        std::fprintf(stderr, "Invalid listen address %s.\n", listenAddress_.c_str());
        ::close(server);
        std::fprintf(stderr, "Unable to bind socket.\n");
        return;
    }
    if (::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(server);
        std::fprintf(stderr, "Unable to bind socket.\n");
        return;
    }
    if (::listen(server, 1) != 0) {
        std::fprintf(stderr, "Error attempting to listen.\n");
        ::close(server);
        return;
    }
    {
        std::lock_guard<std::mutex> g(serverLock_);
        // stop may have run before listen_ was set and so had no socket to shut down. Without this
        // check accept would block and the join in stop would never return.
        if (stopping_) {
            ::close(server);
            return;
        }
        listen_ = server;
    }
    for (;;) {
        int client = ::accept(server, nullptr, nullptr);
        if (client < 0) {
            // A signal interrupting accept is no reason to end the service.
            if (errno == EINTR) continue;
            std::lock_guard<std::mutex> g(serverLock_);
            // After stop has shut the socket down this failure is expected, so nothing is printed.
            if (!stopping_) std::fprintf(stderr, "Unable to accept\n");
            break;
        }
        // Comes before the stop check so that client_ is already visible to stop. If stop sets the
        // flag after the check, it finds client_ and shuts it down, which ends serveClient.
        startWriter(client);
        bool stopping;
        {
            std::lock_guard<std::mutex> g(serverLock_);
            stopping = stopping_;
        }
        if (!stopping) {
            // A connecting client counts as the virtual channel coming up, as if it had sent
            // vc-up.
            if (broker_) broker_->virtualChannelStateChange(true);
            serveClient(client);
        }
        // Runs even when no command was served, because startWriter has already started a thread
        // and taken over the socket.
        stopWriter(client);
        if (stopping) break;
    }
    // Closing and resetting listen_ under the lock keeps stop from shutting down a descriptor
    // number that the system has meanwhile given to something else.
    std::lock_guard<std::mutex> g(serverLock_);
    ::close(server);
    listen_ = -1;
}

void AutomationInterface::serveClient(int client) {
    char buffer[4096];
    // Holds the start of a command across reads: "dial 12" followed by "3\n" in the next read runs
    // as "dial 123".
    std::string line;
    bool discarding = false;  // inside a line that was too long, up to its end
    for (;;) {
        ssize_t received = ::recv(client, buffer, sizeof buffer, 0);
        if (received < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "Error reading from client\n");
            return;
        }
        if (received == 0) return;  // an unfinished last line is not a command
        size_t pos = 0;
        const size_t size = static_cast<size_t>(received);
        while (pos < size) {
            // One read may hold several commands or only part of one, so the buffer is cut at each
            // line feed and pos moves past it.
            const void* found = std::memchr(buffer + pos, '\n', size - pos);
            const size_t end = found ? static_cast<size_t>(static_cast<const char*>(found) - buffer) : size;
            if (!discarding) {
                line.append(buffer + pos, end - pos);
                // Checked as each piece is added, not at the line end, so a client that never
                // sends a line feed cannot make the line grow beyond the limit plus one buffer.
                if (line.size() > kMaxLineLength) {
                    ZVF_LOG(logger, ZVF_LOG_WARN,
                            "Automation command longer than " << kMaxLineLength << " bytes refused");
                    send("Command too long\n");
                    line.clear();
                    // The rest of the long line is skipped, over further reads if need be.
                    // Otherwise its tail would be run as a command of its own.
                    discarding = true;
                }
            }
            // No line end yet: what was added to the line stays there for the next read.
            if (!found) break;
            if (!discarding) {
                // Accepts clients that end their lines with CR LF.
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (!handleCommand(line.data(), line.size())) return;
                // A dropped client's commands that were already received run no
                // more, and the next client need not wait until they are read.
                if (dropped()) return;
            }
            line.clear();
            discarding = false;
            pos = end + 1;
        }
    }
}

bool AutomationInterface::dropped() {
    std::lock_guard<std::mutex> g(sendLock_);
    return clientDropped_;
}

void AutomationInterface::setSendQueueLimit(size_t bytes) {
    std::lock_guard<std::mutex> g(sendLock_);
    sendQueueLimit_ = bytes;
}

// Only queues the text, so callers never wait for the network; the writer thread does the sending.
// The lock keeps each text whole and in order when broker threads and the command thread send at
// once.
void AutomationInterface::send(const std::string& text) {
    std::lock_guard<std::mutex> g(sendLock_);
    if (client_ < 0 || clientDropped_ || text.empty()) return;
    // With a limit of 1000 and 990 bytes waiting, a text of 20 makes 1010 and drops the client. A
    // single text larger than the limit does so even when the queue is empty.
    if (outgoingBytes_ + text.size() > sendQueueLimit_) {
        // A client that stops reading must not hold up the broker's threads: it
        // goes, and its reader and writer end with the connection.
        ZVF_LOG(logger, ZVF_LOG_WARN,
                "Automation client is not reading (" << outgoingBytes_ << " bytes waiting); dropping it");
        // Makes later calls return at once and tells both the writer and, through dropped, the
        // reader to finish.
        clientDropped_ = true;
        outgoing_.clear();
        outgoingBytes_ = 0;
        ::shutdown(client_, SHUT_RDWR);
        sendReady_.notify_all();
        return;
    }
    outgoing_.push_back(text);
    outgoingBytes_ += text.size();
    sendReady_.notify_all();
}

void AutomationInterface::writeToClient(int client) {
    win32::installThreadCrashStack();
    std::unique_lock<std::mutex> g(sendLock_);
    for (;;) {
        // writerStopping_ alone does not end the loop: queued texts are still written, and the
        // break below comes once the queue is empty or the client is dropped.
        sendReady_.wait(g, [this] { return !outgoing_.empty() || writerStopping_ || clientDropped_; });
        if (clientDropped_ || outgoing_.empty()) break;
        std::string text = std::move(outgoing_.front());
        outgoing_.pop_front();
        // The socket write can block for as long as the client does not read. Holding the lock
        // meanwhile would block every caller of send.
        g.unlock();
        size_t sent = 0;
        bool failed = false;
        while (sent < text.size()) {
            // A write may take only part of the text, so the loop goes on from the bytes already
            // sent. MSG_NOSIGNAL turns a closed connection into an error return instead of a
            // SIGPIPE, which by default ends the process.
            ssize_t n = ::send(client, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                failed = true;  // the client's problem; the reader ends the connection
                break;
            }
            sent += static_cast<size_t>(n);
        }
        g.lock();
        // The text counts as waiting until it has been written. If send dropped the client
        // meanwhile, the counter is already 0, and the minimum keeps the unsigned value from
        // wrapping around.
        outgoingBytes_ -= std::min(outgoingBytes_, text.size());
        if (failed) {
            clientDropped_ = true;
            outgoing_.clear();
            outgoingBytes_ = 0;
            break;
        }
    }
    // Set under the lock on each way out of the loop; stopWriter waits for it with a time limit,
    // which a plain join does not offer.
    writerDone_ = true;
    sendReady_.notify_all();
}

// The previous writer must have been joined by stopWriter, since assigning to a std::thread that
// is still joinable ends the process. The state is reset before the thread is created, and the
// held lock keeps the new writer waiting until this method is done.
void AutomationInterface::startWriter(int client) {
    std::lock_guard<std::mutex> g(sendLock_);
    client_ = client;
    outgoing_.clear();
    outgoingBytes_ = 0;
    writerStopping_ = false;
    writerDone_ = false;
    clientDropped_ = false;
    writer_ = std::thread([this, client] { writeToClient(client); });
}

// What is queued still goes out (a reply before "quit"), but a client that does
// not take it within a short while is cut off.
void AutomationInterface::stopWriter(int client) {
    {
        std::unique_lock<std::mutex> g(sendLock_);
        writerStopping_ = true;
        sendReady_.notify_all();
        // The wait releases the lock, which the writer needs to empty the queue. After two seconds
        // the shutdown makes a blocked write fail, so the join below can finish.
        if (!sendReady_.wait_for(g, std::chrono::seconds(2), [this] { return writerDone_; }))
            ::shutdown(client, SHUT_RDWR);
    }
    // Joined without the lock, because the writer takes it again before it ends.
    if (writer_.joinable()) writer_.join();
    // Closed and cleared in one locked step, so neither send nor stop can use the number after the
    // system has reused it.
    std::lock_guard<std::mutex> g(sendLock_);
    ::close(client);
    client_ = -1;
    outgoing_.clear();
    outgoingBytes_ = 0;
}

// ------------------------------------------------------------------ commands

std::vector<std::string> AutomationInterface::splitWords(const char* data, size_t size) {
    std::vector<std::string> words;
    size_t end = 0;
    while (end < size && data[end] != '\0') ++end;  // the command text stops at the first zero byte
    // Words are runs of non-white bytes, so "  dial  123 " gives "dial" and "123". There is no
    // quoting: an argument cannot contain a space.
    size_t i = 0;
    while (i < end) {
        while (i < end && isWhite(static_cast<unsigned char>(data[i]))) ++i;
        size_t start = i;
        while (i < end && !isWhite(static_cast<unsigned char>(data[i]))) ++i;
        if (i > start) words.emplace_back(data + start, i - start);
    }
    return words;
}

// Ignores case, so "HandsFree" gives 2. For an unknown or missing name the result is -1, on which
// select-bucket does nothing.
int AutomationInterface::bucketFromName(const std::string& name) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "headset") return 3;
    if (lower == "handset") return 1;
    if (lower == "handsfree") return 2;
    return -1;
}

// A missing argument or one of several characters, such as "12", is a bad command; a single
// character outside the set, such as "x" or a lower-case "a", is a bad digit. Further words are
// ignored.
AutomationInterface::DtmfCheck AutomationInterface::checkDtmfArgument(const std::vector<std::string>& words) {
    if (words.size() < 2 || words[1].size() != 1) return DTMF_BAD_COMMAND;
    // strchr would also match the terminating zero, but splitWords stops at a zero byte, so none
    // can get here.
    if (!std::strchr(kDtmfDigits, words[1][0])) return DTMF_BAD_DIGIT;
    return DTMF_OK;
}

std::string AutomationInterface::stateName(int state) {
    switch (state) {
    case 0: return "Active";
    case 1: return "NotActive";
    case 2: return "Alerting";
    case 3: return "Connecting";
    case 4: return "Ignore";
    default: return "Unknown";
    }
}

// Builds the text shared by list-devices and the device reports. It carries no line end; the
// callers add it.
std::string AutomationInterface::describeDevice(const DeviceDescriptor& device) {
    return "name: \"" + lineSafe(device.getName()) + "\", id: " + lineSafe(device.getId()) +
           ", type: " + typeName(device.getType()) +
           ", bucket: " + bucketTypeToString(device.getBucketType()) +
           ", selected: " + (device.getDeviceSelected() ? "True" : "False") +
           ", bucket selected: " + (device.getBucketSelected() ? "True" : "False");
}

const std::vector<std::string>& AutomationInterface::helpTexts() {
    static const std::vector<std::string> texts = {
        "Available Commands:\n",
        "\tanswer\n",
        "\taudio-mute\n",
        "\taudio-unmute\n",
        "\tdial <number>\n",
        "\tdivert\n",
        "\tdtmf <digit>\n",
        "\tend\n",
        "\tfocus <call instance>:                 Changes the call in focus\n",
        "\thelp:                                  This message\n",
        "\thold\n",
        "\tlist:                                  List the current calls\n",
        "\tlist-devices:                          Lists the Audio/Camera devices\n",
        "\tquit\n",
        "\tregister <Call Manager> <Zvf Device>\n",
        "\tresume\n",
        "\tselect-bucket <bucket>                 bucket: Headset, Handset, HandsFree\n",
        "\tset-audio-device <id>\n",
        "\tset-camera <id>\n",
        "\tvc-down                                Bring Virtual Channel down\n",
        "\tvc-up                                  Bring Virtual Channel up\n",
        "\tvideo-start\n",
        "\tvideo-stop\n",
    };
    return texts;
}

// Returns a copy, so the lock is already released when the caller passes the id on to the broker,
// whose reports take the same lock.
std::string AutomationInterface::focusedCall() {
    zvf::ScopedLock g(lock_);
    return focusedCall_;
}

// An audio device is a speaker, a microphone or both: the id is selected for
// each role the device has, or for both when the device is not listed.
void AutomationInterface::selectAudioDevice(const std::string& id) {
    // broker_ is not checked here; handleCommand has done so before calling.
    DeviceManager* devices = broker_->getDeviceManager();
    if (!devices) return;
    int roles = 0;
    // The same id may be listed more than once: an entry of type 1 and another of type 2 add up to
    // 3, and both roles are set. The mask leaves out the camera and ringer bits.
    for (const DeviceDescriptor& d : devices->getAllDevices())
        if (d.getId() == id) roles |= d.getType() & 3;
    if (roles == 0) roles = 3;
    if (roles & 2) devices->setDevice(id, 2);
    if (roles & 1) devices->setDevice(id, 1);
}

// Returns false only for quit, which ends the connection; unknown commands and failures return
// true and keep it open. The first word selects the command, and arg gives an empty string for a
// word that was not typed.
bool AutomationInterface::handleCommand(const char* data, size_t size) {
    std::vector<std::string> words = splitWords(data, size);
    const std::string command = words.empty() ? std::string() : words[0];
    auto arg = [&words](size_t i) { return i < words.size() ? words[i] : std::string(); };

    if (command == "quit") return false;
    if (command == "help" || command == "?") {
        for (const std::string& text : helpTexts()) send(text);
        return true;
    }
    if (command == "version") {
        send("Norvel Torlix 11.0.0.215879.11016\n");
        return true;
    }
    if (command == "focus") {
        // Held over both the lookup and the change, so the call cannot leave the list in between.
        zvf::ScopedLock g(lock_);
        std::string id = arg(1);
        if (calls_.count(id) == 0) {
            send("focus failed\n");
        } else {
            focusedCall_ = id;
            send("focus changed to " + lineSafe(id) + "\n");
        }
        return true;
    }
    if (command == "list") {
        // Held for the whole listing, so the announced count matches the lines that follow even if
        // the broker reports a change meanwhile.
        zvf::ScopedLock g(lock_);
        send(std::to_string(calls_.size()) + " calls\n");
        for (const auto& c : calls_)
            send(lineSafe(c.first) + ": " + lineSafe(c.second.remoteNumber) + " " + stateName(c.second.state) +
                 (c.first == focusedCall_ ? " in focus\n" : "\n"));
        return true;
    }
    if (command == "dtmf") {
        switch (checkDtmfArgument(words)) {
        case DTMF_BAD_COMMAND: send("DTMF invalid command -- dtmf <digit>\n"); break;
        case DTMF_BAD_DIGIT: send("DTMF invalid digit\n"); break;
        case DTMF_OK: {
            // The digit is passed as its distance from '#' (35): '#' gives 0, '*' gives 7 and '5'
            // gives 18.
            int digit = tolq::qzc::toDtmfDigit(words[1][0] - '#');
            // Without a broker the call is skipped and the reply is "DTMF failed".
            bool sent = broker_ && broker_->sendDTMF(digit, focusedCall());
            send(sent ? "DTMF sent\n" : "DTMF failed\n");
            break;
        }
        }
        return true;
    }
    if (command == "list-devices") {
        std::vector<DeviceDescriptor> list;
        if (broker_ && broker_->getDeviceManager()) list = broker_->getDeviceManager()->getAllDevices();
        send(std::to_string(list.size()) + " devices\n");
        for (const DeviceDescriptor& d : list) send(describeDevice(d) + "\n");
        return true;
    }

    // The rest only act on the broker and send no reply.
    static const char* const kSilent[] = {"answer", "audio-mute", "audio-unmute", "dial",         "hold",
                                          "resume", "end",        "divert",       "register",     "select-bucket",
                                          "set-audio-device",     "set-camera",   "vc-up",        "vc-down",
                                          "video-start",          "video-stop"};
    // A new silent command needs its name in the table as well as a branch below, or it is
    // answered as invalid. An empty line ends up here too, as its command is the empty string.
    if (std::find(std::begin(kSilent), std::end(kSilent), command) == std::end(kSilent)) {
        send("Invalid command\n");
        return true;
    }
    // Comes after the name check, so a mistyped command is reported even when there is no broker.
    if (!broker_) return true;
    // Most call commands act on the call in focus, whose id is empty while there are no calls.
    // Only resume accepts the id of another call, as in "resume <id>".
    if (command == "answer") broker_->answer(focusedCall());
    else if (command == "audio-mute") broker_->muteAudio(focusedCall());
    else if (command == "audio-unmute") broker_->unmuteAudio(focusedCall());
    else if (command == "dial") broker_->makeCall(arg(1));
    else if (command == "hold") broker_->holdCall(focusedCall());
    else if (command == "resume") broker_->resumeCall(words.size() > 1 ? words[1] : focusedCall());
    else if (command == "end") broker_->endCall(focusedCall());
    else if (command == "divert") broker_->divertCall(focusedCall());
    else if (command == "register") {
        // 1: the library wants the storage helper first; then the call is made once more.
        for (int attempt = 0; attempt < 2; ++attempt) {
            // Any result other than 1 ends the loop, so registering is tried once normally and at
            // most twice.
            if (broker_->receivedConnectionInfo(arg(1), arg(2), zvf::SecureString(), zvf::SecureString(),
                                                zvf::SecureString(), false) != 1)
                break;
            if (attempt == 0) broker_->setStorageHelper();
        }
    }
    else if (command == "select-bucket") {
        int bucket = bucketFromName(arg(1));
        if (bucket >= 0 && broker_->getDeviceManager()) broker_->getDeviceManager()->setAudioDevice(bucket);
    } else if (command == "set-audio-device") {
        // Without this check a command with no id would select the empty id as both speaker and
        // microphone, since an id that is not listed gets both roles.
        if (!arg(1).empty()) selectAudioDevice(arg(1));
    } else if (command == "set-camera") {
        // 4 is the camera bit, as in typeName.
        if (!arg(1).empty() && broker_->getDeviceManager()) broker_->getDeviceManager()->setDevice(arg(1), 4);
    } else if (command == "vc-up") broker_->virtualChannelStateChange(true);
    else if (command == "vc-down") broker_->virtualChannelStateChange(false);
    else if (command == "video-start") broker_->startVideo(focusedCall());
    else if (command == "video-stop") broker_->stopVideo(focusedCall());
    return true;
}

// ------------------------------------------------------------------ reports

void AutomationInterface::capabilitesChanged(std::vector<CallInfo> calls) {
    // The list passed in replaces the old one entirely. Comparing the two gives the reports: a
    // call is announced once, then its changes between states 0 and 1 are told, and a call missing
    // from the new list has ended.
    zvf::ScopedLock g(lock_);
    std::map<std::string, CallInfo> previous;
    previous.swap(calls_);
    for (const CallInfo& c : calls) calls_[c.callId] = c;

    for (const CallInfo& c : calls) {
        auto before = previous.find(c.callId);
        const std::string id = lineSafe(c.callId), number = lineSafe(c.remoteNumber);
        // A call that is not alerting and has no number yet is not announced; it stays out of
        // told_ and is tried again at the next change.
        if (told_.count(c.callId) == 0) {
            if (c.state == tolq::qzc::BrokerCallStateEnum::Alerting) {
                send("Call incoming " + id + " from " + number + "\n");
                told_.insert(c.callId);
            } else if (!c.remoteNumber.empty()) {
                send("Call dialing " + id + " to " + number + "\n");
                told_.insert(c.callId);
            }
        } else if (before == previous.end()) {
            // This is reached when a new call appears twice in one list: the first entry announces
            // it, and the second has no earlier state to compare with.
            continue;  // told calls stay in the list until they end
        } else if (c.state == 0 && before->second.state == 1) {
            send("Call resumed " + id + " to " + number + "\n");
        } else if (c.state == 1 && before->second.state == 0) {
            send("Call held " + id + " to " + number + "\n");
        }
    }

    if (calls_.empty())
        focusedCall_.clear();
    else if (calls_.size() == 1)
        focusedCall_ = calls_.begin()->first;
    else if (calls_.count(focusedCall_) == 0)
        focusedCall_ = calls_.begin()->first;

    for (const auto& p : previous)
        if (calls_.count(p.first) == 0) {
            send("Call ended " + lineSafe(p.first) + " to " + lineSafe(p.second.remoteNumber) + "\n");
            // Forgetting the id lets a later call with the same id be announced again.
            told_.erase(p.first);
        }
}

void AutomationInterface::callStarted(std::string callId) {
    zvf::ScopedLock g(lock_);
    std::string text = "Call started " + lineSafe(callId);
    auto it = calls_.find(callId);
    // A call may start before it is in the list; the report then leaves the number out.
    if (it != calls_.end()) text += " to " + lineSafe(it->second.remoteNumber);
    send(text + "\n");
}

void AutomationInterface::registrationStateChange(bool registered) {
    send(registered ? "registered\n" : "unregistered\n");
}

void AutomationInterface::onDeviceAdded(const DeviceDescriptor& d) { send("Device Added: " + describeDevice(d) + "\n"); }
void AutomationInterface::onDeviceChanged(const DeviceDescriptor& d) {
    send("Device Changed: " + describeDevice(d) + "\n");
}
void AutomationInterface::onDeviceRemoved(const DeviceDescriptor& d) {
    send("Device Removed: " + describeDevice(d) + "\n");
}
void AutomationInterface::onDeviceSelected(const DeviceDescriptor& d) {
    send("Device Selected: " + describeDevice(d) + "\n");
}
// The bucket number passed in is not used, as the description already names the device's own
// bucket.
void AutomationInterface::onBucketChanged(int, const DeviceDescriptor& d) {
    send("Bucket Changed: " + describeDevice(d) + "\n");
}

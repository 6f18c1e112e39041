// The text console over a real broker: scripted input for the single commands,
// and a person's session at a terminal (a pseudo-terminal) for calls.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "FrontendsRig.h"
#include "TextUI.h"
#include "bexon/Bexon.h"
#include "devicemgr/DeviceManager.h"

using frontends::eventually;

namespace {


// Scripts the text console against a broker from a shared rig and checks what it prints. A Session
// feeds a whole script to the console, lets it run to the end of its input and returns the
// collected text, so a test sees everything at once. Other tests call the listener methods
// directly on a console that is not started, or read the library's journal afterwards. The last
// test runs the console program as a child on a pseudo-terminal, where typing and waiting for
// screen text must alternate, because each answer has to follow its prompt.
struct Session {
    frontends::Rig& rig;
    std::istringstream in;
    std::ostringstream out;
    // Declared after the streams so that it is destroyed before them: streams cannot be copied, so
    // the console works on these very objects.
    std::unique_ptr<TextUI> console;

    Session(frontends::Rig& r, const std::string& input, bool withComponent = true)
        : rig(r), in(input) {
        // Without a component the console gets a null endpoint, the case in which there is nothing
        // to inject a locale into.
        console.reset(new TextUI(rig.broker.get(), withComponent ? rig.component.get() : nullptr, in, out, "pw-1"));
    }
    // Runs the console until its input ends; what it printed.
    std::string run() {
        // start() returns with the loop under way, and join() waits for the script to run out. A
        // session runs once: the console is gone afterwards, so state such as focusedCall() must
        // be read before run().
        EXPECT_EQ(0, console->start());
        console->join();
        // Gone first: the broker's threads may still print through it until then.
        console.reset();
        return out.str();
    }
};

// The complete menu as a string stream receives it, with bare newlines. Tests search for it as one
// block, so a key added to or reworded in the console's menu has to be changed here too. Its
// presence after other input also proves that the console was still reading commands.
std::string helpText() {
    return "\na = answer\nb = mute video\nc = unmute video\nd = dial a number\nD = send DTMF tone\ne = end call"
           "\nE = Extension Mobility\nf = change call currently in focus\nG = generate ucClientIsPreferredHead message"
           "\nH = hold\ni = divert call to voicemail\nj = simulate VC going down\nk = simulate VC coming up"
           "\nl = print list of all calls\nm = audio mute\nn = refresh the broker call capabilities"
           "\nr = register with Vosk IP and device name\nR = resume\nS = show list of camera/audio devices"
           "\nv = set application/qzc volume\nu = unmute audio\nx = change media type preference"
           "\nX = set camera/audio device\ny = change locale\nq = quit\n";
}

// The search resumes one character after each match, so overlapping matches count: "aa" is found
// twice in "aaa".
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class TextUITest : public ::testing::Test {
protected:
    // Built anew for each test, but shared by the cases of a table within one test, which
    // therefore run on the same broker one after the other.
    frontends::Rig rig;
};

// Runs each script in its own console. The line limit is pinned from both sides: after 28
// characters the following ? still prints the help, after 29 it does not. The same trick shows
// that a wrong numeric answer ends the console, since the menu would appear if the trailing ? were
// still read.
TEST_F(TextUITest, RunsCommandsUntilItsInputFails) {
    struct Case {
        // The name is more than a label: two extra checks below pick their case by how its name
        // begins, so renaming those cases silently drops the checks.
        std::string name, input;
        std::vector<std::string> present, absent;
    } cases[] = {
        {"greeting and help", "?\n",
         {"Text UI Started\nText based UI selected. Type ?, <Enter> for options.\n" + helpText()}, {}},
        {"q reports the channel down and the console goes on", "k\nq\nS\nk\n",
         {"virtualChannelStateChange to:  up\n", "virtualChannelStateChange to:  down\n"}, {}},
        {"empty lines and unknown keys do nothing", "\nZ\n!\n?\n", {helpText()}, {}},
        {"a line of 28 characters is read", std::string(27, 'Z') + "Z\n?\n", {helpText()}, {}},
        {"a line of 29 characters ends the console", std::string(29, '?') + "\n?\n", {}, {"\na = answer"}},
        {"a non-numeric volume ends the console", "v\nloud\n?\n", {"\tPlease give Application/qzc volume:"},
         {"\na = answer"}},
        {"a non-numeric preference ends the console", "x\nthree\n?\n", {"\t3 - Send & Receive\n"}, {"\na = answer"}},
        {"a non-numeric G answer ends the console", "G\nyes\n?\n", {"\tucClientIsPreferredHead\n"}, {"\na = answer"}},
        {"two DTMF digits are refused", "D\n12\n",
         {"Please enter the DTMF digit you wish to send:\n"
          "Invalid DTMF digit. Valid DTMF digits are:\n1 2 3 4 5 6 7 8 9 0 # * A B C D +\n"},
         {"DTMF successfully sent"}},
        {"a valid digit without a call fails", "D\n#\n", {"Sending of DTMF failed\n"}, {"Invalid DTMF"}},
        {"an unknown media direction is reported", "x\n7\n", {"Error. Unknown direction 7\n"}, {}},
        {"no calls: l says so for the table and for the focus", "l\n", {"There are currently no calls\n"}, {}},
        {"focus with no calls stops after the table", "f\n", {"There are currently no calls\n"},
         {"Enter the ID of the call"}},
        {"locale injected as the hosted client's configuration", "y\nfr_FR\n",
         {"\nPlease specify the locale string: ", "TextUI::localeChange() -> fr_FR\n"}, {}},
        {"extension mobility login prompt when nobody is logged in", "E\nanna secret\n",
         {"### Extension Mobility ###\n\nTo EM login please enter your EM username and EM password: "
          "Attempting EM login for anna\n"},
         {"EM Logout"}},
        {"empty answers to device selection change nothing", "X\n\n\n?\n",
         {"Set Audio device (return for ", "Set Camera device (return for ", helpText()}, {}},
    };
    for (const auto& k : cases) {
        Session s(rig, k.input);
        std::string out = s.run();
        for (const auto& p : k.present) EXPECT_NE(std::string::npos, out.find(p)) << k.name << "\n" << out;
        for (const auto& a : k.absent) EXPECT_EQ(std::string::npos, out.find(a)) << k.name << "\n" << out;
        // A plain search cannot tell one notice from two, and l has to print it once for the table
        // and once for the focus.
        if (k.name.find("no calls: l") == 0) { EXPECT_EQ(2u, count(out, "There are currently no calls\n")) << out; }
        // The script sends k before and after q, so the second "up" proves that the console kept
        // reading after q.
        if (k.name.find("q reports") == 0) { EXPECT_EQ(2u, count(out, "to:  up\n")) << out; }
    }
}

TEST_F(TextUITest, ADeviceNameReachesTheTerminalWithoutItsControlBytes) {
    dqv::DeviceProfile cam;
    cam.id = "cam-esc";
    // ESC ]0; up to BEL is the terminal sequence that sets the window title; the trailing carriage
    // return would move the cursor back over the prompt.
    cam.name = "Cam\x1b]0;owned\x07\r";
    cam.type = dqv::DEVICE_CAPTURE;
    cam.captureId = cam.id;
    cam.captureName = cam.name;
    rig.broker->getDeviceLibrary()->control().addDevice(cam);
    DeviceManager* devices = rig.broker->getDeviceManager();
    ASSERT_TRUE(devices);
    // The device is added to the library, while the camera is chosen through the broker's device
    // manager, so the test waits until the manager lists the id.
    ASSERT_TRUE(eventually([&] {
        for (const DeviceDescriptor& d : devices->getAllDevices())
            if (d.getId() == "cam-esc") return true;
        return false;
    }));
    // The camera prompt shows the current device as the choice for an empty answer, so the device
    // must be selected for its name to be printed.
    ASSERT_TRUE(devices->setCameraDevice("cam-esc"));
    // X asks for the audio device and then the camera; both empty answers keep what is set.
    Session s(rig, "X\n\n\n");
    std::string out = s.run();
    // Each control byte becomes a backslash, x and two upper-case hex digits: ESC gives \x1B, BEL
    // \x07 and carriage return \x0D, while the printable rest stays as it was.
    EXPECT_NE(std::string::npos, out.find("Set Camera device (return for Cam\\x1B]0;owned\\x07\\x0D): ")) << out;
    EXPECT_EQ(std::string::npos, out.find('\x1b')) << out;
}

// Texts from outside reach the terminal with their control bytes as \xNN: a
// caller's name and number (call table and call list), the call server's line
// label, a locale of the hosted client, call ids of the library.
TEST_F(TextUITest, OutsideTextReachesTheTerminalWithoutItsControlBytes) {
    // The name holds a line break, so that printed raw it would put "registered" on a line of its
    // own, like a message of the console. The number holds the sequence that clears the screen.
    const std::string name = "Eve\x1b]0;owned\x07\r\nregistered", number = "555\x1b[2J";
    // Built before the registration and the call but started only by run(): the console follows
    // the broker's notifications from construction, as the focus check below relies on.
    Session s(rig, std::string("y\nfr\x1b[2J\nl\n"));
    ASSERT_TRUE(rig.registerDevice("SEPFRONT01", {"--label", "Desk\x1b[31m\r\nred"}));
    mrw::CC_CallPtr call = mrw::control::incomingCall(rig.manager(), number, name);
    ASSERT_TRUE(call);
    const std::string id = call->getCallId();
    // The call reaches the console through notifications, so its focus is awaited instead of being
    // read at once.
    ASSERT_TRUE(eventually([&] { return s.console->focusedCall() == id; }));
    ASSERT_TRUE(mrw::control::waitForEvents(rig.manager(), 10000 * frontends::kDeadlineScale));
    // The library's call ids are its own text too.
    s.console->callStarted("7\x1b[2J\r\n");
    std::string out = s.run();

    // Cells are padded by the length of the escaped text: the number is 7 bytes raw but 10
    // characters escaped, so its cell gets 5 blanks before the bar.
    const std::string safeName = "Eve\\x1B]0;owned\\x07\\x0D\\x0Aregistered", safeNumber = "555\\x1B[2J";
    for (const std::string& shown :
         {"|" + TextUI::tableCell(id) + TextUI::tableCell(safeNumber) + TextUI::tableCell(safeName),
          "(ParticipantName --------- " + safeName + ")", "(ParticipantNumber ------- " + safeNumber + ")",
          std::string("Current line label: Desk\\x1B[31m\\x0D\\x0Ared MWI: "),
          std::string("TextUI::localeChange() -> fr\\x1B[2J\n"),
          std::string("TextUI::callStarted() -> 7\\x1B[2J\\x0D\\x0A\n")})
        EXPECT_NE(std::string::npos, out.find(shown)) << shown << "\n" << out;
    // These searches cover the whole output, so a raw byte on a path not listed above is caught as
    // well. The string stream adds no carriage returns of its own, unlike a terminal.
    EXPECT_EQ(std::string::npos, out.find('\x1b')) << out;
    EXPECT_EQ(std::string::npos, out.find('\r')) << out;
    EXPECT_EQ(std::string::npos, out.find("\nregistered")) << out;
    EXPECT_EQ(std::string::npos, out.find("\nred")) << out;
}

// Each command that asks a question must still consume its answer when there is no endpoint. An
// answer left unread would be taken for a command and put the rest of the script out of step,
// which the help at the end would reveal.
TEST_F(TextUITest, WithoutAnEndpointPromptsAreAnsweredAndNothingIsInjected) {
    Session s(rig, "y\nde_DE\nx\n2\nv\n40\n?\n", false);
    std::string out = s.run();
    EXPECT_NE(std::string::npos, out.find("\nPlease specify the locale string: ")) << out;
    EXPECT_EQ(std::string::npos, out.find("localeChange")) << out;
    EXPECT_NE(std::string::npos, out.find(helpText())) << "the answers were read as answers\n" << out;
}

TEST_F(TextUITest, FollowsTheBrokersCallsAndKeepsTheFocusRule) {
    std::istringstream in;
    std::ostringstream out;
    // Not started, so the test's own thread plays the broker and the focus can be checked after
    // each report.
    TextUI console(rig.broker.get(), rig.component.get(), in, out);
    using tolq::qzc::CallInfo;
    // The states differ on purpose: c3 is Active, c5 Alerting and c10 NotActive. The focus later
    // goes to c10 although c3 is the active one, so the choice follows the id and not the state.
    CallInfo c3("3", 0, "", "300", false, false), c5("5", 2, "", "500", false, false),
        c10("10", 1, "", "1000", false, false);

    console.capabilitesChanged({c5});
    EXPECT_EQ("5", console.focusedCall());
    console.capabilitesChanged({c5, c3});
    EXPECT_EQ("5", console.focusedCall());  // still present
    // Call 5 has gone, so a new focus is chosen.
    console.capabilitesChanged({c10, c3});
    EXPECT_EQ("10", console.focusedCall());  // "10" < "3" byte-wise
    console.capabilitesChanged({});
    EXPECT_EQ("", console.focusedCall());
    EXPECT_NE(std::string::npos, out.str().find("Number of calls 2 Currently focused call 10\n")) << out.str();
    // With no focus the id is empty, which leaves the blank before the line break.
    EXPECT_NE(std::string::npos, out.str().find("Number of calls 0 Currently focused call \n")) << out.str();

    // A cell is padded to 15 characters and closed by a bar: "abc" gets 12 blanks, 15 characters
    // get none, and 16 are kept whole, which widens the column instead of cutting the text.
    EXPECT_EQ("abc            |", TextUI::tableCell("abc"));
    EXPECT_EQ("exactly15chars!|", TextUI::tableCell("exactly15chars!"));
    EXPECT_EQ("sixteen chars!!!|", TextUI::tableCell("sixteen chars!!!"));
}

TEST_F(TextUITest, ExtensionMobilityMenuLogsInOutAndRefusesOtherChoices) {
    ASSERT_TRUE(rig.registerDevice());
    // Drops what the registration wrote, so that the journal holds only what the script causes.
    mrw::control::clearJournal(rig.manager());
    // The same key acts by login state. The first E finds nobody logged in and takes name and
    // password; the second and third find anna logged in and offer the menu, where 7 is refused
    // and 2 logs out.
    Session s(rig, "E\nanna secret\nE\n7\nE\n2\n");
    std::string out = s.run();
    EXPECT_NE(std::string::npos, out.find("Attempting EM login for anna\n")) << out;
    EXPECT_NE(std::string::npos,
              out.find("### Extension Mobility ###\n1. EM Login Different User\n2. EM Logout Current User\n"))
        << out;
    EXPECT_NE(std::string::npos, out.find("Error: 7 is not an Extension Mobility option\n")) << out;
    EXPECT_NE(std::string::npos, out.find("Attempting EM logout for currently logged in user\n")) << out;

    std::vector<std::string> em;
    for (const std::string& entry : mrw::control::journal(rig.manager()))
        if (entry.find("extensionMobility") == 0) em.push_back(entry);
    // The logout is the hosted client's: credentials for the user "logout",
    // which replace the logged-in user.
    std::vector<std::string> expected{"extensionMobilityLogin(VEManna,SEPFRONT01,anna)",
                                      "extensionMobilityLogout(SEPFRONT01,anna)",
                                      "extensionMobilityLogin(VEMlogout,SEPFRONT01,logout)"};
    // Compares the whole sequence, so an extra, missing or reordered request fails, including any
    // that the refused choice 7 might have sent.
    EXPECT_EQ(expected, em);
}

TEST(TextUISettings, LogoutPasswordComesFromTheSettingWithAFixedDefault) {
    testpeers::TempDir dir;
    const std::string conf = dir.path() + "/norvel.conf";
    // The folder is new and the file does not exist yet, so this covers the missing-file case.
    EXPECT_EQ(TextUI::kDefaultLogoutPassword, TextUI::logoutPasswordSetting(conf));
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is read.
    std::ofstream(conf) << "[textui]\nem_logout_password=s3cret\n";
    EXPECT_EQ("s3cret", TextUI::logoutPasswordSetting(conf));
}

// A person at a terminal: the console program runs on a pseudo-terminal.
class Terminal {
public:
    // Forks a child whose standard streams are the new terminal, while the parent keeps the master
    // end. argv[0] must be a path, because execv does not search PATH.
    explicit Terminal(const std::vector<std::string>& argv) {
        pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            // Reached only when execv fails. The child must not return from here, or a second copy
            // of the test runner would carry on.
            _exit(127);
        }
    }
    ~Terminal() {
        // A child already collected by exitCode() has pid_ set to -1 and is skipped, since its
        // number may belong to another process by then. Otherwise the child is killed and reaped,
        // so that no zombie is left.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
    }
    // Tells only that the fork succeeded. A program that could not be executed shows up later, as
    // missing screen text and exit code 127.
    bool started() const { return pid_ > 0; }
    // A short write counts as a failure. The assertion leaves only this method, so the calling
    // test goes on.
    void type(const std::string& keys) { ASSERT_EQ(ssize_t(keys.size()), write(master_, keys.data(), keys.size())); }
    // Screen text up to and including `until`; empty when it does not appear in time.
    std::string waitFor(const std::string& until, int timeoutMs = 15000) {
        bool found = eventually(
            [&] {
                // Waits at most 20 ms per round, so that the deadline kept by eventually() is
                // still checked when the program is silent.
                pollfd p{master_, POLLIN, 0};
                if (poll(&p, 1, 20) > 0) {
                    char b[4096];
                    ssize_t n = read(master_, b, sizeof b);
                    // End of output or a read error adds nothing, and the text collected so far is
                    // still searched.
                    if (n > 0) screen_.append(b, size_t(n));
                }
                // The whole buffer is searched each time, so text split over two reads is found,
                // as is text that arrived during an earlier wait.
                return screen_.find(until) != std::string::npos;
            },
            timeoutMs);
        if (!found) {
            ADD_FAILURE() << "never saw: " << until << "\nscreen:\n" << screen_;
            return "";
        }
        // What follows the match stays for the next wait: with "ab\ncd" on screen, waiting for
        // "\n" returns "ab\n" and keeps "cd". Waits therefore have to be made in the order of the
        // output.
        size_t end = screen_.find(until) + until.size();
        std::string out = screen_.substr(0, end);
        screen_.erase(0, end);
        return out;
    }
    // Returns -1 when the program does not end in time and -2 when a signal ended it, so neither
    // can pass for an exit code.
    int exitCode() {
        int status = 0;
        bool ended = eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
        if (!ended) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    }

private:
    pid_t pid_ = -1;
    int master_ = -1;
    std::string screen_;
};

TEST(TextUITerminal, ACallMadeAndEndedFromTheConsoleShowsInTheCallTable) {
    testpeers::TempDir dir;
    // Port 0 lets the system choose a free one; the server announces it after "PORT " and it is
    // handed to the console program below.
    testpeers::Peer server({"python3", testpeers::callServer(), "--port", "0", "--quiet", "--line", "4711"}, "PORT ");
    ASSERT_TRUE(server.ok());
    Terminal t({TEXTUI_CONSOLE, std::to_string(server.port()), dir.path()});
    ASSERT_TRUE(t.started());
    t.waitFor("Text based UI selected. Type ?, <Enter> for options.");

    t.type("?\n");
    // The terminal turns each newline into carriage return and newline, so the menu cannot be
    // compared with helpText() here.
    EXPECT_NE(std::string::npos, t.waitFor("\nq = quit").find("\na = answer\r\nb = mute video"));

    t.type("r\n");
    t.waitFor("\tPlease specify Vosk IP address and device name: ");
    t.type("127.0.0.1 SEPFRONT02\n");
    t.waitFor("Current number: 4711");

    t.type("d\n");
    t.waitFor("Please enter the number you wish to dial: ");
    t.type("600\n");
    // The wait stops just before the id, so the rest of the line is the id itself; the line
    // ending, "\r\n" on a terminal, is then cut off.
    t.waitFor("Number of calls 1 Currently focused call ");
    std::string id = t.waitFor("\n");
    id = id.substr(0, id.find_first_of("\r\n"));
    ASSERT_FALSE(id.empty());

    // The call is listed from its creation; the number shows once it is dialled.
    std::string screen;
    // Up to 50 listings with 100 ms between them. Each pass reads up to the capabilities label, so
    // screen holds one complete table.
    for (int i = 0; i < 50; ++i) {
        t.type("l\n");
        screen = t.waitFor("Capabilities available on current focused call: ");
        // Leaves the loop with the capabilities themselves still unread; the canEndCall check
        // below takes them from the rest of that line.
        if (screen.find("|" + TextUI::tableCell(id) + TextUI::tableCell("600")) != std::string::npos) break;
        t.waitFor("\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_NE(std::string::npos, screen.find(" List of all calls ")) << screen;
    EXPECT_NE(std::string::npos, screen.find("|Call ID        |Call to        |Call from      |Call state     |Is in focus    |"))
        << screen;
    EXPECT_NE(std::string::npos, screen.find("|" + TextUI::tableCell(id) + TextUI::tableCell("600"))) << screen;
    // The padded cell of the focus column; the new call is the only one and so has the focus.
    EXPECT_NE(std::string::npos, screen.find("|true           |")) << screen;
    EXPECT_NE(std::string::npos, t.waitFor("\n").find("canEndCall")) << "the focused call can be ended";

    t.type("e\n");
    // The call has to be gone before l is typed, or the table could still list it.
    t.waitFor("Number of calls 0 Currently focused call ");
    t.type("l\n");
    t.waitFor("There are currently no calls");
    // The second wait needs a notice of its own, because the first one consumed its match: one for
    // the table, one for the focus.
    t.waitFor("There are currently no calls");

    // An over-long line ends the console; the program says so and leaves.
    t.type(std::string(40, 'a') + "\n");
    t.waitFor("console ended");
    // The program passes on what start() returned, so 0 means that the console had started
    // properly.
    EXPECT_EQ(0, t.exitCode());
}

}  // namespace

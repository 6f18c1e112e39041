/*
 * Answers the options that print or change something and then end the process, logs the version,
 * and scales down low CPU scores. Option groups are tested in a fixed order through one matcher,
 * and a matching group leaves through a common exit that flushes output and shuts protobuf down.
 * When no group matches, control returns to the caller and start-up can go on.
 */
#include "Startup.h"

#include "CommandLine.h"
#include "cantlow/ZvfLogger.h"
#include "utilities/ConfigFile.h"
#include "utilities/PlatformHelpers.h"
#include "win32/Environment.h"
#include "zvf/SecureString.h"

#include <google/protobuf/stubs/common.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

const char* const kTitle = "Norvel Torlix";
const char* const VERSION_TEXT = "11.0.0:215879:11016:";

namespace startup {
// The local static is set on the first call, so the handle is ready even if another source file's
// static initialiser asks first.
ZvfLogger* logger() {
    static ZvfLogger* handle = ZvfLogger_getLogger("zvf.qzc");
    return handle;
}
const char* const kSource = "src\\application\\Application";
}  // namespace startup

namespace {
ZvfLogger* logger = startup::logger();
using startup::kSource;
const char* const kLogFolder = "%LOCALAPPDATA%\\Norvel\\Orvaine\\Virtualisation";

[[noreturn]] void finish() {
    // _exit skips the stdio flush that a redirected standard output needs.
    std::fflush(stdout);
    // _exit runs no static destructors or atexit handlers, so this cleanup has to be called
    // explicitly.
    google::protobuf::ShutdownProtobufLibrary();
    ::_exit(0);
}

// Forms are tried in list order, not in the order of the arguments. A match in last position
// yields an empty value, so a bare "-l" reaches the invalid-arguments message in handleLogging.
bool matchesAny(int argc, char** argv, std::initializer_list<const char*> forms, std::string* value = nullptr) {
    for (const char* form : forms) {
        std::string v;
        if (getCommandLineOption(argc, argv, form, v)) {
            if (value) *value = v;
            return true;
        }
    }
    return false;
}

void printHelp() {
    std::printf("%s\n", kTitle);
    std::printf("-h -> Displays this help message.\n");
    std::printf("-v -> Displays version information.\n");
    std::printf("-c -> Turn core dumping on or off [requires administrative permsissions].\n");
    std::printf("-l -> Turn logging on or off, this requires QZC to be restarted [requires administrative "
                "permsissions].\n");
    std::printf("-a -> Specify TFTP address to register with.\n");
    std::printf("-d -> Specify device name to register with.\n");
    std::printf("-m -> Disable Skarn.\n");
    std::printf("-t -> Use the text based UI.\n");
    std::printf("Example; 'qzc -a 10.0.0.1 -d QZCdevname -t' - starts qzc in text mode with device QZCdevname from "
                "the TFTP server 10.0.0.1,\n'sudo qzc -l on'- turns logging on in qzc.\n");
}

// Creates the folder and any missing parents.
bool makeFolder(const std::string& path) {
    // The search starts at 1 to pass over a leading slash: "/a/b/c" makes "/a", then "/a/b".
    // Results are ignored because existing parents make mkdir fail; the last step decides success.
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1))
        ::mkdir(path.substr(0, pos).c_str(), 0755);
    return ::mkdir(path.c_str(), 0755) == 0 || win32::directoryExists(path);
}

void handleLogging(const std::string& value, const char* programPath) {
    std::string expanded;
    if (!win32::expandEnvironmentStrings(kLogFolder, expanded)) expanded = kLogFolder;
    const std::string folder = win32::toNativePath(expanded);
    if (value == "on") {
        if (!win32::directoryExists(folder) && !makeFolder(folder)) {
            std::printf("Could not create the directory %s.\n", folder.c_str());
            std::printf("You do not have the required permission to perform this action.\n");
        }
    } else if (value == "off") {
        std::string cwd = win32::currentDirectory().substr(0, 260);
        // The prefix comparison also refuses when the working directory is a subfolder of the log
        // folder.
        if (cwd.compare(0, folder.size(), folder) == 0) {
            std::printf("Cannot delete logs while located in directory %s, please leave this directory and run the "
                        "command again.",
                        folder.c_str());
            return;
        }
        DeleteFilesByMask(expanded + "\\qzc*log*");
        std::printf("Automatically stopping any running instances of %s.\n", kTitle);
        KillProcessByName(programPath ? programPath : "");
    } else {
        std::printf("Invalid arguments, please pass either on or off to the application i.e. \"qzc -l on\".\n");
    }
}
}  // namespace

// The order of the tests sets the precedence: "-v -h" prints the help, not the version.
void handleInformationalOptions(int argc, char** argv) {
    if (matchesAny(argc, argv, {"-h", "-help", "--help", "/?"})) {
        printHelp();
        finish();
    }
    if (matchesAny(argc, argv, {"-v", "-verison", "--version"})) {
        std::printf("%s\n%s\n", kTitle, VERSION_TEXT);
        finish();
    }
    std::string value;
    if (matchesAny(argc, argv, {"-l", "-logging", "--logging"}, &value)) {
        handleLogging(value, argc > 0 ? argv[0] : nullptr);
        finish();
    }
    if (matchesAny(argc, argv, {"-c", "--c", "-coredump", "--coredump"})) {
        std::printf("This parameter is not supported on Windows\n");
        finish();
    }
}

void logVersion() {
    static const char* const kLabels[] = {"Product Version: ", "SVN version: ", "Build Version: "};
    std::string text = VERSION_TEXT;
    size_t begin = 0;
    for (const char* label : kLabels) {
        // Each field ends at a colon, so the text needs its trailing one: without it the last
        // field, 11016, would not be logged.
        size_t colon = text.find(':', begin);
        if (colon == std::string::npos) break;
        ZVF_LOG_AT(logger, ZVF_LOG_FATAL, kSource, "main", label << text.substr(begin, colon - begin));
        begin = colon + 1;
    }
}

// The scale jumps at the limit: 99 gives 74.25 and so 74, while 100 stays 100. A score of -1 would
// become 0, which is why applyCpuScore returns on -1 before calling this.
int correctCpuScore(int score) {
    if (score < 100) return static_cast<int>(score * 0.75);
    return score;
}

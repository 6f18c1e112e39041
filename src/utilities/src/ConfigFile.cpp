/*
 * Resolves the settings file's path once, in the constructor, and then answers look-ups from that
 * file through the Windows-style profile call. Single values come from lookup; lookupValues
 * fetches its text through the same method and splits it into a set. Failures are logged and not
 * reported otherwise, so callers see an empty text or an empty set.
 */
#include "utilities/ConfigFile.h"

#include "cantlow/ZvfLogger.h"
#include "win32/Environment.h"
#include "win32/Profile.h"

#include <vector>

namespace {
ZvfLogger* logger = ZvfLogger_getLogger("zvf.qzc");
const char* const kSource = "src\\utilities\\windows\\ConfigFile";
constexpr size_t kMaxPath = 260;
constexpr size_t kValueBuffer = 0x10000;

// Plain comparisons also work for bytes above 127, which are negative where char is signed and
// must not be passed to std::isspace.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
}  // namespace

ConfigFile::ConfigFile(const std::string& name) : path_("norvel.conf") {
    ZVF_LOG_AT(logger, ZVF_LOG_TRACE, kSource, "ConfigFile::ConfigFile", "ConfigFile::ConfigFile( " << name << " )");
    std::string expanded;
    // When expansion fails, path_ keeps the relative default set in the initialiser; when just the
    // absolute path fails, the expanded name is used.
    if (!win32::expandEnvironmentStrings(name, expanded, kMaxPath)) {
        ZVF_LOG_AT(logger, ZVF_LOG_ERROR, kSource, "ConfigFile::ConfigFile",
                   "ConfigFile::ConfigFile - could not expand config location: " << name);
    } else {
        std::string full;
        if (!win32::getFullPathName(expanded, full, kMaxPath)) {
            ZVF_LOG_AT(logger, ZVF_LOG_ERROR, kSource, "ConfigFile::ConfigFile",
                       "ConfigFile::ConfigFile - could not get full-path for config location: " << expanded);
            path_ = expanded;
        } else {
            path_ = full;
        }
    }
    ZVF_LOG_AT(logger, ZVF_LOG_DEBUG, kSource, "ConfigFile::ConfigFile", "ConfigFile::ConfigFile using: '" << path_);
}

ConfigFile::~ConfigFile() {
    ZVF_LOG_AT(logger, ZVF_LOG_TRACE, kSource, "ConfigFile::~ConfigFile", "ConfigFile::~ConfigFile()");
}

std::string ConfigFile::lookup(const std::string& section, const std::string& key, bool keepWhitespace) const {
    std::vector<char> buffer(kValueBuffer);
    size_t n = win32::getPrivateProfileString(section, key, "", buffer.data(), buffer.size(), path_);
    std::string value;
    // A count of 0 covers both a missing and an empty value, so the warning below appears for
    // either.
    if (n > 0) {
        value.assign(buffer.data(), n);
        if (!keepWhitespace) {
            std::string compact;
            compact.reserve(value.size());
            // Whitespace inside the value goes too: "a b" becomes "ab".
            for (char c : value)
                if (!isSpace(c)) compact += c;
            value.swap(compact);
        }
    } else {
        ZVF_LOG_AT(logger, ZVF_LOG_WARN, kSource, "ConfigFile::lookup",
                   "Missing configuration value " << section << "/" << key);
    }
    ZVF_LOG_AT(logger, ZVF_LOG_TRACE, kSource, "ConfigFile::lookup",
               "ConfigFile::lookup( " << section << ", " << key << ", " << (keepWhitespace ? 1 : 0) << " ) = '"
                                      << value << "'");
    return value;
}

std::set<std::string> ConfigFile::lookupValues(const std::string& section, const std::string& key) const {
    ZVF_LOG_AT(logger, ZVF_LOG_TRACE, kSource, "ConfigFile::lookupValues",
               "ConfigFile::lookupValues( " << section << ", " << key << " )");
    std::set<std::string> values;
    // Whitespace is kept so that entries can contain blanks. "a, b c ,d" gives "a", "b c " and
    // "d", with the trailing blank preserved.
    const std::string value = lookup(section, key, true);
    size_t pos = 0;
    while (pos < value.size()) {
        while (pos < value.size() && isSpace(value[pos])) ++pos;
        if (pos >= value.size()) break;
        size_t comma = value.find(',', pos);
        if (comma == std::string::npos) {
            values.insert(value.substr(pos));
            break;
        }
        // Two commas in a row add an empty entry, while a comma at the very end adds none.
        // Duplicates merge in the set.
        values.insert(value.substr(pos, comma - pos));
        pos = comma + 1;
    }
    return values;
}

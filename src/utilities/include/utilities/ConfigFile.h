// Reader of the program's INI settings ("norvel.conf"). The file is read afresh
// on every look-up, so edits take effect at the next read.
#pragma once

#include <set>
#include <string>

class ConfigFile {
public:
    // Environment references in the name are expanded; the result is made
    // absolute against the working directory.
    explicit ConfigFile(const std::string& name);
    ~ConfigFile();

    // The value, or "" when the file, section or key is missing or the value empty.
    // Without keepWhitespace every whitespace character is removed.
    std::string lookup(const std::string& section, const std::string& key, bool keepWhitespace = false) const;
    // Comma-separated entries; leading whitespace of each entry skipped.
    std::set<std::string> lookupValues(const std::string& section, const std::string& key) const;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// In-memory capture of log entries, for tests that assert on what was logged.
#pragma once

#include <string>
#include <vector>

namespace Zvf {
namespace cantlow {
namespace testing {

struct Entry {
    std::string logger;
    int level = 0;
    std::string file;
    int line = 0;
    std::string function;
    std::string text;
};

// Starts (or restarts, discarding earlier entries) capturing every entry written
// at an enabled level, whether or not file writing is on.
void startCapture();
void stopCapture();
std::vector<Entry> capturedEntries();
// True when some captured entry's text contains the fragment.
bool captured(const std::string& fragment);

}  // namespace testing
}  // namespace cantlow
}  // namespace Zvf

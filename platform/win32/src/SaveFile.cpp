/*
 * Builds the new content in a temporary in the same directory, so the closing rename stays within
 * one file system and swaps the name in one step.
 */
#include "SaveFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace win32 {

bool saveFileWhole(const std::string& path, const std::string& data) {
    std::string temp = path + ".tmp.XXXXXX";
    const int fd = ::mkstemp(&temp[0]);
    if (fd < 0) return false;
    // mkstemp creates the file readable by its owner alone, so the mode is widened before the
    // rename.
    bool ok = ::fchmod(fd, 0644) == 0;
    for (size_t done = 0; ok && done < data.size();) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    // close comes first so the descriptor is released even after an earlier failure.
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

}  // namespace win32

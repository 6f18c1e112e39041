// Replacing a small file whole: readers see the old bytes or the new ones, never
// a part, and a failed write leaves the old file as it was.
#pragma once

#include <string>

namespace win32 {

// Writes `data` to a new file beside `path`, flushes it to disk and renames it
// over `path`. On any failure the new file is removed and false returned.
bool saveFileWhole(const std::string& path, const std::string& data);

}  // namespace win32

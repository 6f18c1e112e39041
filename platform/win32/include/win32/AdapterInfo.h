// Adapter facts that the adapter list of SystemInfo.h does not carry.
#pragma once

#include <string>

namespace win32 {

// The MTU of the adapter with that kernel name; -1 when it cannot be read.
int getAdapterMtu(const std::string& adapterName);

}  // namespace win32

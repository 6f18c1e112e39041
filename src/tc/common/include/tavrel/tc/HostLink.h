// What the host handed over in InitialiseChannel, and the log entry point it shares
// with the plug-in.
#pragma once

#include <cstdint>

namespace Tavrel {
namespace tc {

// bytes, count, flag, host context
typedef int (*SendDataCallback)(const void* data, int length, int flag, void* context);

enum ChannelType { kNoChannel = 0, kCitrix = 1, kVMware = 2 };

// Also opens the send thread's way to the host again after CloseHostLink.
void SetHostLink(SendDataCallback callback, void* context, int channelType);
int HostChannelType();

// Passes one block to the host's send callback; the result is not examined.
void AppendDataToBuffer(const uint8_t* data, int length, int flag);

// The send thread's call of the host's send callback (flag 1). False, and nothing
// is called, once the host has shut the channel down.
bool SendThroughHost(const uint8_t* data, int length);
// After Shutdown the host may unload its own code: the send thread calls the host no
// more until the next SetHostLink, and a call in progress has returned when this does.
void CloseHostLink();

// The host's log call: the first call of the process sets up the log file and the
// flush trigger; levels 1..6 map to debug, trace, info, warning, error, fatal.
void LogMessage(int level, const char* text);

}  // namespace tc
}  // namespace Tavrel

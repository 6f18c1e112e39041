// libQuessel.so: the channel plug-in's carrier over a VDP service host. The host
// calls the five exports; Tavrel's packets travel as RPC command 101.
#pragma once

#include "vmware/VdpService.h"

#define QUESSEL_EXPORT extern "C" __attribute__((visibility("default")))

QUESSEL_EXPORT VdpBool VDPService_PluginInit(void* hostValue, VdpQueryInterface queryInterface);
QUESSEL_EXPORT VdpBool VDPService_PluginGetTokenName(char* buffer, int32_t size);
QUESSEL_EXPORT VdpBool VDPService_PluginCreateInstance(void* hostValue, void** instance);
QUESSEL_EXPORT VdpBool VDPService_PluginDestroyInstance(void* instance);
QUESSEL_EXPORT int VDPService_PluginExit(void);

namespace quessel {

// The channel library's exports that the plug-in calls; tests put their own here.
typedef int (*SendDataCallback)(const void* data, int length, int flag, void* context);
struct TavrelCalls {
    int (*InitialiseChannel)(SendDataCallback send, int channelType, void* context);
    int (*ReceiveData)(const void* data, int length);
    void (*ChannelActive)(int state);
    void (*LogMessage)(int level, const char* text);
    int (*Shutdown)();
};
TavrelCalls& Tavrel();

// The send callback handed to InitialiseChannel.
int AddDataToBuffer(const void* data, int length, int flag, void* context);

// The sink tables the plug-in registers (for hosts in tests).
const VdpNotifySink& NotifySink();
const VdpNotifySink& LogSink();
const VdpObjectSink& ObjectSink();
const VdpInvokeSink& InvokeSink();

}  // namespace quessel

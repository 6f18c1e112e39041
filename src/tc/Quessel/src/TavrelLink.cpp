// The real channel library behind the plug-in (libQuessel.so only).
#include "quessel/Quessel.h"

extern "C" {
int InitialiseChannel(quessel::SendDataCallback send, int channelType, void* context);
int ReceiveData(const void* data, int length);
void ChannelActive(int state);
void LogMessage(int level, const char* text);
int Shutdown();
}

namespace quessel {
TavrelCalls& Tavrel() {
    static TavrelCalls calls{&::InitialiseChannel, &::ReceiveData, &::ChannelActive, &::LogMessage, &::Shutdown};
    return calls;
}
}  // namespace quessel

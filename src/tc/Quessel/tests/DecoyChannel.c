/* A library that exports the channel library's twelve names, as another copy of it
 * or some other plug-in's library would. It only counts the calls it gets and says
 * which: the plug-in must never reach it. */
#include <stdio.h>

__attribute__((visibility("default"))) int tavrel_decoy_calls = 0;

#define DECOY_CALLED(name) \
    do { \
        __atomic_add_fetch(&tavrel_decoy_calls, 1, __ATOMIC_SEQ_CST); \
        fprintf(stderr, "DECOY called: %s\n", name); \
    } while (0)

typedef int (*SendDataCallback)(const void*, int, int, void*);

int InitialiseChannel(SendDataCallback send, int type, void* context) {
    (void)send, (void)type, (void)context;
    DECOY_CALLED("InitialiseChannel");
    return 0;
}
int ReceiveData(const void* data, int length) {
    (void)data, (void)length;
    DECOY_CALLED("ReceiveData");
    return 0;
}
void ChannelActive(int state) {
    (void)state;
    DECOY_CALLED("ChannelActive");
}
int AppendDataToBuffer(const void* data, int length, int flag) {
    (void)data, (void)length, (void)flag;
    DECOY_CALLED("AppendDataToBuffer");
    return 0;
}
void LogMessage(int level, const char* text) {
    (void)level, (void)text;
    DECOY_CALLED("LogMessage");
}
int Shutdown(void) {
    DECOY_CALLED("Shutdown");
    return 0;
}
void* MutexCreate(void) {
    DECOY_CALLED("MutexCreate");
    return 0;
}
void MutexLock(void** handle) {
    (void)handle;
    DECOY_CALLED("MutexLock");
}
int MutexTryLock(void** handle) {
    (void)handle;
    DECOY_CALLED("MutexTryLock");
    return 0;
}
void MutexUnlock(void** handle) {
    (void)handle;
    DECOY_CALLED("MutexUnlock");
}
void MutexDestroy(void* handle) {
    (void)handle;
    DECOY_CALLED("MutexDestroy");
}
void* PluginThreadCreate(void (*function)(void)) {
    (void)function;
    DECOY_CALLED("PluginThreadCreate");
    return 0;
}

// The real channel library behind the plug-in (libQuessel.so only).
//
// Its exports are taken from our own libTavrel.so by path. Calls bound by the
// loader would go to whichever library of the host process exports the names first:
// another copy of the channel library, or a library some other plug-in brought along.
#include "quessel/Quessel.h"

#include "cantlow/ZvfLogger.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <string>
#include <vector>

extern "C" {
int InitialiseChannel(quessel::SendDataCallback send, int channelType, void* context);
int ReceiveData(const void* data, int length);
void ChannelActive(int state);
void LogMessage(int level, const char* text);
int Shutdown();
}

namespace {

const char kChannelLibrary[] = "libTavrel.so";

// The folders the loader searches for this library's own dependencies, in its order
// (run path, LD_LIBRARY_PATH, system folders), then this library's own folder.
std::vector<std::string> SearchFolders() {
    std::vector<std::string> folders;
    Dl_info self{};
    if (!dladdr(reinterpret_cast<void*>(&SearchFolders), &self) || !self.dli_fname) return folders;
    if (void* handle = dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD)) {
        Dl_serinfo size{};
        if (dlinfo(handle, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_cnt > 0) {
            std::vector<max_align_t> buffer(size.dls_size / sizeof(max_align_t) + 1);
            auto* info = reinterpret_cast<Dl_serinfo*>(buffer.data());
            *info = size;
            if (dlinfo(handle, RTLD_DI_SERINFO, info) == 0)
                for (unsigned i = 0; i < info->dls_cnt; ++i)
                    if (info->dls_serpath[i].dls_name) folders.emplace_back(info->dls_serpath[i].dls_name);
        }
        dlclose(handle);
    }
    const std::string path = self.dli_fname;
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos) folders.push_back(path.substr(0, slash));
    return folders;
}

void* OpenOwnChannelLibrary() {
    for (const std::string& folder : SearchFolders()) {
        const std::string path = (folder.empty() ? std::string(".") : folder) + "/" + kChannelLibrary;
        if (::access(path.c_str(), R_OK) != 0) continue;
        // By its path: a library of the same name loaded from elsewhere is not taken for it.
        if (void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
    }
    return nullptr;
}

template <class F>
bool Take(void* library, const char* name, F& slot) {
    void* f = dlsym(library, name);
    if (!f) return false;
    slot = reinterpret_cast<F>(f);
    return true;
}

quessel::TavrelCalls Resolve() {
    quessel::TavrelCalls linked{&::InitialiseChannel, &::ReceiveData, &::ChannelActive, &::LogMessage, &::Shutdown};
    quessel::TavrelCalls own{};
    void* library = OpenOwnChannelLibrary();
    if (library && Take(library, "InitialiseChannel", own.InitialiseChannel) &&
        Take(library, "ReceiveData", own.ReceiveData) && Take(library, "ChannelActive", own.ChannelActive) &&
        Take(library, "LogMessage", own.LogMessage) && Take(library, "Shutdown", own.Shutdown))
        return own;
    // Found through the loader's cache only, say: the loader's binding is all there is.
    ZvfLog(ZvfLogger_getLogger("VirtualChannel"), ZVF_LOG_WARN, __FILE__, __LINE__, "quessel::Tavrel",
           std::string("The channel library ") + kChannelLibrary +
               " was not found on its search path; its calls go where the loader bound them.");
    return linked;
}

}  // namespace

namespace quessel {
TavrelCalls& Tavrel() {
    static TavrelCalls calls = Resolve();
    return calls;
}
}  // namespace quessel

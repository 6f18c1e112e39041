/*
 * Finds plug-in libraries through registry keys or in a folder, opens them, and runs their
 * initialize and later their uninitialize. PluginLoader keeps the handles and the list of ignored
 * names, while LinuxPlatformImpl does the searching and the dl calls, asking its owner whether a
 * name is allowed. Both searches end in loadPlugin, which yields a handle only once initialize has
 * returned 0. A plug-in is given getAccessoryAPI at that point, so it may register callbacks
 * before it counts as loaded. Set the product and the ignored names before loading, since loading
 * reads them as they then stand.
 */
#include "PluginLoader.h"

#include <dirent.h>
#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <vector>

#include "AccessoriesManager.h"
#include "Loggers.h"
#include "PluginApi.h"

namespace zvf {
namespace accessory {

namespace {
const char kTolqKey[] = "SOFTWARE\\Norvel Systems, Inc.\\Orvaine\\Tolq Accessories";
const char kDefaultKey[] = "SOFTWARE\\Norvel Systems, Inc.\\Orvaine\\Accessories";
const char kLibrarySuffix[] = ".so";

// dlerror hands out its text once and then clears it, so it is read a single time and a null
// answer is covered.
std::string lastDlError() {
    const char* e = ::dlerror();
    return e ? e : "unknown error";
}

// A plug-in's entry point, only when the plug-in itself defines it. dlsym on a
// handle also searches the library's dependencies, so a plug-in without the entry
// linked to a runtime that exports one would otherwise get that runtime's function.
// Null with `why` set when the entry is missing or belongs to another object.
void* ownEntryPoint(void* handle, const char* symbol, std::string& why) {
    ::dlerror();
    void* entry = ::dlsym(handle, symbol);
    if (!entry) {
        why = lastDlError();
        return nullptr;
    }
    // Each loaded object has one link_map, so its address serves as the object's identity: one
    // comes from the handle, the other from the address found, and the two must be equal.
    link_map* own = nullptr;
    if (::dlinfo(handle, RTLD_DI_LINKMAP, &own) != 0 || !own) {
        why = lastDlError();
        return nullptr;
    }
    Dl_info info;
    link_map* definedIn = nullptr;
    if (::dladdr1(entry, &info, reinterpret_cast<void**>(&definedIn), RTLD_DL_LINKMAP) == 0 || !definedIn) {
        why = std::string(symbol) + " lies in no loaded object";
        return nullptr;
    }
    if (definedIn != own) {
        why = std::string(symbol) + " is defined by " + (info.dli_fname ? info.dli_fname : "another object") +
              ", not by the plug-in";
        return nullptr;
    }
    return entry;
}

// A plug-in that refused initialize may have left its callback table registered
// (an uninitialize that forgot it, or none at all): the table goes with the
// library, so that no later walk calls into released code. Plug-ins unloaded with
// the manager need no such care: no walk follows them.
void dropTablesOf(void* handle, const std::string& name) {
    AccessoriesManager* m = pluginApiManager();
    link_map* own = nullptr;
    if (!m || ::dlinfo(handle, RTLD_DI_LINKMAP, &own) != 0 || !own) return;
    // An address in no loaded object, such as a table on the heap, fails dladdr1 and answers
    // false; dropCallbacksOf then goes on to test the table's function pointers.
    const std::size_t dropped = m->dropCallbacksOf([own](const void* address) {
        Dl_info info;
        link_map* in = nullptr;
        return ::dladdr1(address, &info, reinterpret_cast<void**>(&in), RTLD_DL_LINKMAP) != 0 && in == own;
    });
    for (std::size_t i = 0; i < dropped; ++i)
        ACC_LOG(ZVF_LOG_WARN, "Dropping a callback table that " << name << " left registered.");
}
}  // namespace

// ---- PluginLoader ----

PluginLoader::PluginLoader() : platform_(new LinuxPlatformImpl(this)) {
    ACC_LOG(ZVF_LOG_INFO, "Setting default product to:" << 0);
    platform_->setProduct(0);
}

// The empty case is tested first because unloadAllPlugins answers it with an error code, which
// would log a warning with nothing wrong.
PluginLoader::~PluginLoader() {
    if (!loaded_.empty() && unloadAllPlugins() != PLUGINS_SUCCESS)
        ACC_LOG(ZVF_LOG_WARN, "Unable to unload all the plug-ins when destroying the PluginLoader class.");
}

void PluginLoader::setProduct(int product) {
    ACC_LOG(ZVF_LOG_INFO, "Setting Product to:" << product);
    if (!platform_) {
        ACC_LOG(ZVF_LOG_INFO, "Plugin loader platform implementation not initialized.");
        return;
    }
    platform_->setProduct(product);
}

// Matched against the bare file name, so pass libx.so and not a path. It affects later loads only;
// a plug-in already loaded stays.
void PluginLoader::ignorePlugin(const char* libraryFileName) {
    if (!libraryFileName) {
        ACC_LOG(ZVF_LOG_WARN, "ignorePlugin called without a library name; ignored.");
        return;
    }
    ACC_LOG(ZVF_LOG_INFO, "Adding plugin " << libraryFileName << " to blacklist.");
    blacklist_.push_back(libraryFileName);
}

bool PluginLoader::isPluginAllowed(const std::string& fileName) const {
    return std::find(blacklist_.begin(), blacklist_.end(), fileName) == blacklist_.end();
}

Accessory_PluginLoaderResult PluginLoader::loadPluginsFromSystemDefault() {
    if (!platform_) return PLUGINS_ERROR_UNINITIALIZED;
    std::deque<ModuleHandle> found = platform_->loadPluginsFromDefaultLocation();
    Accessory_PluginLoaderResult result = PLUGINS_ERROR_NO_PLUGINS_AVAILABLE;
    // The result tells about this call alone, while the number logged below counts all handles
    // held, earlier loads included.
    if (!found.empty()) {
        loaded_.insert(loaded_.end(), found.begin(), found.end());
        result = PLUGINS_SUCCESS;
    }
    ACC_LOG(ZVF_LOG_INFO, "Number of plug-ins loaded and initialized: " << loaded_.size());
    return result;
}

// Goes on after a failure: with three libraries and one refused, two are kept and the answer is
// PLUGINS_ERROR_UNABLE_TO_LOAD_ALL_PLUGINS. Ignored and already loaded libraries count as refused
// too. An empty list, as from a null folder, is a success.
Accessory_PluginLoaderResult PluginLoader::loadPluginsFromDirectory(const char* folder) {
    if (!platform_) return PLUGINS_ERROR_UNINITIALIZED;
    Accessory_PluginLoaderResult result = PLUGINS_SUCCESS;
    for (const std::string& path : platform_->listPluginsInDir(folder ? folder : "")) {
        ModuleHandle h = platform_->loadPlugin(path);
        if (h)
            loaded_.push_back(h);
        else
            result = PLUGINS_ERROR_UNABLE_TO_LOAD_ALL_PLUGINS;
    }
    return result;
}

int PluginLoader::unloadAllPlugins() {
    if (loaded_.empty()) return PLUGINS_ERROR_NO_PLUGINS_AVAILABLE;
    if (!platform_) return PLUGINS_ERROR_UNINITIALIZED;
    // Unloads in load order. A handle leaves the queue before its library is released, so no
    // released handle stays in it, and one plug-in's result does not keep the others from being
    // unloaded.
    while (!loaded_.empty()) {
        ModuleHandle h = loaded_.front();
        loaded_.pop_front();
        platform_->unloadPlugin(h);
    }
    return PLUGINS_SUCCESS;
}

// ---- LinuxPlatformImpl ----

std::string LinuxPlatformImpl::keyPathForProduct(int product) {
    // Products other than NORVEL_TOLQ share the default key.
    return product == NORVEL_TOLQ ? kTolqKey : kDefaultKey;
}

std::deque<ModuleHandle> LinuxPlatformImpl::loadPluginsFromDefaultLocation() {
    ACC_LOG(ZVF_LOG_INFO, "Loading plugins from default locations...");
    const std::string key = keyPathForProduct(product_);
    std::deque<ModuleHandle> queue;
    struct Place {
        win32::Hive hive;
        bool view64;
        const char* found;
    };
    static const Place places[] = {
        {win32::Hive::LocalMachine, false, "Found AM registry key in the 32-bit local machine section of the registry."},
        {win32::Hive::LocalMachine, true, "Found AM registry key in the 64-bit local machine section of the registry."},
        {win32::Hive::CurrentUser, false, "Found AM registry key in the 32-bit current user section of the registry."},
        {win32::Hive::CurrentUser, true, "Found AM registry key in the 64-bit current user section of the registry."},
    };
    // All four places are searched even after a hit. When the same library file name turns up
    // again after it has loaded, loadPlugin refuses the repeat, so the earlier place in this order
    // wins.
    for (const Place& p : places)
        if (enumerateKeysForPlugins(p.hive, key, queue, p.view64) == 0) ACC_LOG(ZVF_LOG_DEBUG, p.found);
    return queue;
}

long LinuxPlatformImpl::enumerateKeysForPlugins(win32::Hive root, const std::string& keyPath,
                                                std::deque<ModuleHandle>& queue, bool view64) {
    const win32::RegistryView view = view64 ? win32::RegistryView::View64 : win32::RegistryView::View32;
    if (!win32::regKeyExists(root, keyPath, view)) {
        ACC_LOG(ZVF_LOG_WARN, "Accessories plug-in key not found.");
        return win32::kErrorFileNotFound;
    }
    ACC_LOG(ZVF_LOG_INFO, "Accessories registry key found, checking for any modules to load...");
    long status = win32::kErrorSuccess;
    for (const std::string& name : win32::regEnumSubKeys(root, keyPath, view)) {
        ACC_LOG(ZVF_LOG_INFO, "Found plug-in key: " << name << ", attempting to load");
        const std::string subKey = keyPath + "\\" + name;
        if (!win32::regKeyExists(root, subKey, view)) {
            ACC_LOG(ZVF_LOG_WARN, "Could not open the plug-in key under the main Accessories key.");
            status = win32::kErrorFileNotFound;
            continue;
        }
        std::string path;
        status = getDataFromRegistryKey(RegistryKey{root, subKey, view}, nullptr, path);
        // Both tests are needed: an empty value leaves path empty although the status may be
        // success.
        if (status == win32::kErrorSuccess && !path.empty()) {
            ModuleHandle h = loadPlugin(path);
            if (h) queue.push_back(h);
        }
    }
    return status;
}

long LinuxPlatformImpl::getDataFromRegistryKey(const RegistryKey& key, const char* valueName, std::string& out) {
    std::string value;
    long code = win32::regGetString(key.hive, key.path, valueName ? valueName : "", value, key.view);
    // The output is written only after a successful, non-empty read; otherwise it keeps what the
    // caller put there.
    if (code != win32::kErrorSuccess || value.empty()) {
        ACC_LOG(ZVF_LOG_DEBUG, "Could not read the key, or the size is inaccurate, the WinError reason is: " << code);
        return code;
    }
    // The stored size counts the terminating zero, as the registry reports it.
    ACC_LOG(ZVF_LOG_DEBUG, "Finished reading the registry key, the size is: " << value.size() + 1);
    out = value;
    ACC_LOG(ZVF_LOG_DEBUG, "The data from the registry is: " << out);
    return 0;
}

std::deque<std::string> LinuxPlatformImpl::listPluginsInDir(std::string folder) {
    ACC_LOG(ZVF_LOG_INFO, "Reading directory " << folder << " for plug-ins.");
    std::deque<std::string> paths;
    if (folder.empty()) return paths;  // no folder named: nothing to list
    // Paths are joined by plain concatenation: /opt/acc becomes /opt/acc/, and then
    // /opt/acc/libx.so.
    if (folder.back() != '/') folder += '/';
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(dir)) {
            std::string name = e->d_name;
            // sizeof counts the terminator, so n is 3. The size test leaves out a file named just
            // .so, and libx.so.1 fails the comparison.
            const std::size_t n = sizeof kLibrarySuffix - 1;
            if (name.size() > n && name.compare(name.size() - n, n, kLibrarySuffix) == 0) names.push_back(name);
        }
        ::closedir(dir);
    }
    // Listed in name order, so that the load order does not hang on the file system.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string path = folder + name;
        ACC_LOG(ZVF_LOG_DEBUG, "Adding plugin to list: " << path);
        paths.push_back(path);
    }
    return paths;
}

// Returns a handle only for a library whose initialize returned 0, and that handle is later given
// back through unloadPlugin. Each refusal after a successful dlopen releases the reference taken,
// so a null answer leaves nothing to close.
ModuleHandle LinuxPlatformImpl::loadPlugin(std::string libraryPath) {
    ACC_LOG(ZVF_LOG_INFO, "Loading plugin: " << libraryPath);
    const std::size_t slash = libraryPath.find_last_of('/');
    const std::string name = slash == std::string::npos ? libraryPath : libraryPath.substr(slash + 1);
    ACC_LOG(ZVF_LOG_DEBUG, "libName =" << name);
    // Asked before dlopen because opening a library already runs its constructors, and an ignored
    // plug-in must not get that far. Without an owner no name is blocked.
    if (owner_ && !owner_->isPluginAllowed(name)) {
        ACC_LOG(ZVF_LOG_INFO, "Skipping blocked plugin " << name);
        return nullptr;
    }
    // Compares file names without their folders: after /a/libx.so has loaded, /b/libx.so is
    // refused as well.
    if (std::find(loadedPluginNames_.begin(), loadedPluginNames_.end(), name) != loadedPluginNames_.end()) {
        ACC_LOG(ZVF_LOG_WARN, "Not loading " << name
                                             << " because it was already loaded and initialised - possible duplicate "
                                                "reg entry or registry redirection ");
        return nullptr;
    }
    ::dlerror();
    // RTLD_NOW makes a library with unresolved functions fail here and not in the middle of a
    // later call. RTLD_LOCAL keeps a plug-in's symbols, initialize among them, from being picked
    // up by libraries loaded afterwards.
    void* handle = ::dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const std::string why = lastDlError();
        ACC_LOG(ZVF_LOG_ERROR, "Error while calling LoadLibrary().");
        ACC_LOG(ZVF_LOG_ERROR, "Unable to load the library: " << why);
        return nullptr;
    }
    // Catches what the name test misses: a second name, say a symbolic link, for a library already
    // open makes dlopen return the same handle with its count raised.
    if (std::find(loadedHandles_.begin(), loadedHandles_.end(), handle) != loadedHandles_.end()) {
        ACC_LOG(ZVF_LOG_WARN, "Not loading " << name
                                             << " because it was already loaded and initialised - possible duplicate "
                                                "reg entry or registry redirection ");
        ::dlclose(handle);  // only the reference just taken
        return nullptr;
    }
    std::string why;
    void* init = ownEntryPoint(handle, "initialize", why);
    if (!init) {
        // Not a plug-in: released and not counted.
        ACC_LOG(ZVF_LOG_ERROR, "Initialize entry point not found in library: " << why);
        ::dlclose(handle);
        return nullptr;
    }
    ACC_LOG(ZVF_LOG_DEBUG, "Calling initialize() on the library...");
    // The plug-in may fetch its tables and register callbacks during this call, before its name
    // and handle are recorded below.
    int16_t result = reinterpret_cast<Accessory_InitializeFunc_t>(init)(&getAccessoryAPI);
    ACC_LOG(ZVF_LOG_DEBUG, "initialize() returned " << result);
    if (result != 0) {
        // A failed plug-in is not a loaded one. It may have registered callbacks or
        // started threads before it failed: its uninitialize undoes them before the
        // library goes.
        ACC_LOG(ZVF_LOG_ERROR, "Unable to initialize the library " << name << ": initialize() returned " << result
                                                                        << "; releasing it.");
        if (void* uninit = ownEntryPoint(handle, "uninitialize", why))
            reinterpret_cast<Accessory_UninitializeFunc_t>(uninit)();
        // Has to come before dlclose: the handle and the address lookups are good only while the
        // library is loaded.
        dropTablesOf(handle, name);
        ::dlclose(handle);
        return nullptr;
    }
    ACC_LOG(ZVF_LOG_INFO, "Initialized lib: " << name);
    // Recorded only on success, so a library that failed can be tried again.
    loadedPluginNames_.push_back(name);
    loadedHandles_.push_back(handle);
    return handle;
}

int LinuxPlatformImpl::unloadPlugin(ModuleHandle handle) {
    ACC_LOG(ZVF_LOG_INFO, "Unloading plug-in");
    if (!handle) {
        ACC_LOG(ZVF_LOG_WARN, "The plugin handle was invalid.");
        return PLUGINS_ERROR_INVALID_HANDLE;
    }
    // Forgotten before the release, because a later dlopen may hand out the same handle value for
    // another library, which loadPlugin would then take for a duplicate.
    loadedHandles_.remove(handle);
    std::string why;
    void* uninit = ownEntryPoint(handle, "uninitialize", why);
    if (uninit) {
        ACC_LOG(ZVF_LOG_DEBUG, "Calling uninitialize() on the library...");
        // The library is closed whatever this returns; the value only becomes the answer to the
        // caller.
        int16_t result = reinterpret_cast<Accessory_UninitializeFunc_t>(uninit)();
        ACC_LOG(ZVF_LOG_DEBUG, "uninitialize() returned " << result);
        ::dlclose(handle);
        return result;
    }
    // A library without an uninitialize of its own is closed all the same.
    ACC_LOG(ZVF_LOG_WARN, "Uninitialize entry point not found in library: " << why);
    ::dlclose(handle);
    return PLUGINS_ERROR_INVALID_HANDLE;
}

}  // namespace accessory
}  // namespace zvf

// Finds, loads, initialises and unloads the headset plug-in libraries.
#pragma once

#include <deque>
#include <list>
#include <memory>
#include <string>

#include "fennick/AccessoryPluginAPI.h"
#include "win32/Registry.h"

namespace zvf {
namespace accessory {

typedef void* ModuleHandle;
class PluginLoader;

class IPlatform {
public:
    virtual ModuleHandle loadPlugin(std::string libraryPath) = 0;
    virtual std::deque<ModuleHandle> loadPluginsFromDefaultLocation() = 0;
    virtual int unloadPlugin(ModuleHandle handle) = 0;
    virtual std::deque<std::string> listPluginsInDir(std::string folder) = 0;
    virtual void setProduct(int product) = 0;
    virtual ~IPlatform() = default;
};

// The platform for Linux: plug-ins listed in the file-backed registry, shared
// libraries (".so") loaded with dlopen.
class LinuxPlatformImpl : public IPlatform {
public:
    // An opened registry key: where it lives.
    struct RegistryKey {
        win32::Hive hive;
        std::string path;
        win32::RegistryView view;
    };

    explicit LinuxPlatformImpl(PluginLoader* owner) : owner_(owner) {}
    ModuleHandle loadPlugin(std::string libraryPath) override;
    std::deque<ModuleHandle> loadPluginsFromDefaultLocation() override;
    int unloadPlugin(ModuleHandle handle) override;
    std::deque<std::string> listPluginsInDir(std::string folder) override;
    void setProduct(int product) override { product_ = product; }

    long enumerateKeysForPlugins(win32::Hive root, const std::string& keyPath, std::deque<ModuleHandle>& queue,
                                 bool view64);
    long getDataFromRegistryKey(const RegistryKey& key, const char* valueName, std::string& out);

    static std::string keyPathForProduct(int product);

private:
    PluginLoader* owner_;
    std::list<std::string> loadedPluginNames_;
    // One library under two names (a link, a second registry entry) is one object:
    // dlopen hands back the same handle, whose initialize already ran.
    std::list<ModuleHandle> loadedHandles_;
    int product_ = 0;
};

class PluginLoader {
public:
    PluginLoader();
    ~PluginLoader();
    PluginLoader(const PluginLoader&) = delete;
    PluginLoader& operator=(const PluginLoader&) = delete;

    void setProduct(int product);
    void ignorePlugin(const char* libraryFileName);
    Accessory_PluginLoaderResult loadPluginsFromSystemDefault();
    Accessory_PluginLoaderResult loadPluginsFromDirectory(const char* folder);

    bool isPluginAllowed(const std::string& fileName) const;
    int unloadAllPlugins();
    std::size_t loadedCount() const { return loaded_.size(); }

private:
    std::list<std::string> blacklist_;
    std::deque<ModuleHandle> loaded_;
    std::unique_ptr<IPlatform> platform_;
};

}  // namespace accessory
}  // namespace zvf

// The plug-in loader over temporary registry hives and the test plug-ins.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "Fixtures.h"
#include "PluginLoader.h"
#include "fennick/AccessoryProvider.h"
#include "cantlow/Capture.h"
#include "cantlow/ZvfLogger.h"
#include "win32/Registry.h"

using namespace zvf::accessory;
using namespace fennicktest;
namespace capture = Zvf::cantlow::testing;

namespace {

const char kTolqKey[] = "SOFTWARE\\Norvel Systems, Inc.\\Orvaine\\Tolq Accessories";
const char kOtherKey[] = "SOFTWARE\\Norvel Systems, Inc.\\Orvaine\\Accessories";

class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        Zvf::cantlow::LogController::GetInstance()->setLogLevel(ZVF_LOG_DEBUG);
        capture::startCapture();
        // Plug-ins register their callbacks with the manager in initialize; without
        // one they fail, as they would in a host.
        provider = AccessoryProvider::getInstance(std::make_shared<FakeMrw>());
    }
    void TearDown() override {
        provider.reset();
        AccessoryProvider::deleteInstance();
        capture::stopCapture();
        Zvf::cantlow::LogController::GetInstance()->setLogLevel(ZVF_LOG_INFO);
    }
    void registerPlugin(win32::Hive hive, win32::RegistryView view, const std::string& key, const std::string& name,
                        const std::string& path) {
        ASSERT_EQ(0, win32::regSetString(hive, key + "\\" + name, "", path, view));
    }
    int count(const std::string& text) {
        int n = 0;
        for (const auto& e : capture::capturedEntries())
            if (e.text == text) ++n;
        return n;
    }
    TempRegistry registry;
    PluginTrace trace;
    std::shared_ptr<AccessoryProvider> provider;
};

TEST_F(LoaderTest, ProductChoosesTheKey) {
    registerPlugin(win32::Hive::CurrentUser, win32::RegistryView::View64, kTolqKey, "Rec", pluginPath("recorder"));
    registerPlugin(win32::Hive::CurrentUser, win32::RegistryView::View64, kOtherKey, "Comp", pluginPath("complete"));
    {
        PluginLoader loader;
        loader.setProduct(NORVEL_TOLQ);
        EXPECT_EQ(PLUGINS_SUCCESS, loader.loadPluginsFromSystemDefault());
        EXPECT_EQ(1u, loader.loadedCount());
    }
    for (int product : {0, 7}) {
        PluginLoader loader;
        loader.setProduct(product);
        EXPECT_EQ(PLUGINS_SUCCESS, loader.loadPluginsFromSystemDefault());
        EXPECT_EQ(1u, loader.loadedCount());
    }
    EXPECT_EQ((std::vector<std::string>{"recorder initialize", "recorder uninitialize", "complete initialize",
                                        "complete uninitialize", "complete initialize", "complete uninitialize"}),
              trace.lines());
    EXPECT_TRUE(capture::captured("Setting default product to:0"));
    EXPECT_TRUE(capture::captured("Setting Product to:1"));
    EXPECT_TRUE(capture::captured("Found AM registry key in the 64-bit current user section of the registry."));
}

TEST_F(LoaderTest, OnePluginSeenInBothViewsLoadsOnce) {
    registerPlugin(win32::Hive::LocalMachine, win32::RegistryView::View32, kTolqKey, "Rec", pluginPath("recorder"));
    registerPlugin(win32::Hive::LocalMachine, win32::RegistryView::View64, kTolqKey, "Rec", pluginPath("recorder"));
    PluginLoader loader;
    loader.setProduct(NORVEL_TOLQ);
    EXPECT_EQ(PLUGINS_SUCCESS, loader.loadPluginsFromSystemDefault());
    EXPECT_EQ(1u, loader.loadedCount());
    EXPECT_EQ(1, count("Number of plug-ins loaded and initialized: 1"));
    EXPECT_EQ(1, count("Not loading libaccplug_recorder.so because it was already loaded and initialised - possible "
                       "duplicate reg entry or registry redirection "));
    EXPECT_EQ(1, count("Found AM registry key in the 32-bit local machine section of the registry."));
    EXPECT_EQ(1, count("Found AM registry key in the 64-bit local machine section of the registry."));
    EXPECT_EQ(2, count("Accessories plug-in key not found."));  // the current-user places

    // Loading again never loads the same file name twice in one loader's life;
    // the count line counts every load so far.
    EXPECT_EQ(PLUGINS_ERROR_NO_PLUGINS_AVAILABLE, loader.loadPluginsFromSystemDefault());
    EXPECT_EQ(2, count("Number of plug-ins loaded and initialized: 1"));
}

TEST_F(LoaderTest, NothingRegisteredAnywhere) {
    PluginLoader loader;
    EXPECT_EQ(PLUGINS_ERROR_NO_PLUGINS_AVAILABLE, loader.loadPluginsFromSystemDefault());
    EXPECT_EQ(4, count("Accessories plug-in key not found."));
    EXPECT_EQ(1, count("Number of plug-ins loaded and initialized: 0"));
}

TEST_F(LoaderTest, BadEntriesAreSkipped) {
    // A sub-key without a default value, one naming a missing file, and a good one.
    ASSERT_EQ(0, win32::regCreateKey(win32::Hive::CurrentUser, std::string(kOtherKey) + "\\A_Empty",
                                     win32::RegistryView::View64));
    registerPlugin(win32::Hive::CurrentUser, win32::RegistryView::View64, kOtherKey, "B_Missing", "/nonexistent/x.so");
    registerPlugin(win32::Hive::CurrentUser, win32::RegistryView::View64, kOtherKey, "C_Good", pluginPath("complete"));
    PluginLoader loader;
    EXPECT_EQ(PLUGINS_SUCCESS, loader.loadPluginsFromSystemDefault());
    EXPECT_EQ(1u, loader.loadedCount());
    EXPECT_TRUE(capture::captured("Found plug-in key: A_Empty, attempting to load"));
    EXPECT_TRUE(capture::captured("Error while calling LoadLibrary()."));
    EXPECT_TRUE(capture::captured("Unable to load the library: /nonexistent/x.so"));
}

TEST_F(LoaderTest, BlacklistIsExactAndActsOnLaterLoads) {
    registerPlugin(win32::Hive::CurrentUser, win32::RegistryView::View32, kOtherKey, "Rec", pluginPath("recorder"));
    {
        PluginLoader loader;
        loader.ignorePlugin("libaccplug_recorder.so");
        EXPECT_EQ(PLUGINS_ERROR_NO_PLUGINS_AVAILABLE, loader.loadPluginsFromSystemDefault());
        EXPECT_TRUE(capture::captured("Skipping blocked plugin libaccplug_recorder.so"));
        EXPECT_TRUE(capture::captured("Adding plugin libaccplug_recorder.so to blacklist."));
    }
    {
        PluginLoader loader;
        loader.ignorePlugin("LIBACCPLUG_RECORDER.SO");
        loader.ignorePlugin(nullptr);
        EXPECT_EQ(PLUGINS_SUCCESS, loader.loadPluginsFromSystemDefault());
        loader.ignorePlugin("libaccplug_recorder.so");  // already loaded: stays loaded
        EXPECT_EQ(1u, loader.loadedCount());
    }
    EXPECT_EQ((std::vector<std::string>{"recorder initialize", "recorder uninitialize"}), trace.lines());
}

TEST_F(LoaderTest, FolderLoadsInNameOrderAndReportsFailures) {
    const std::string dir = makeTempDir();
    ASSERT_EQ(0, ::symlink(pluginPath("complete").c_str(), (dir + "/a_complete.so").c_str()));
    { std::ofstream(dir + "/b_broken.so") << "not a library"; }
    ASSERT_EQ(0, ::symlink(pluginPath("recorder").c_str(), (dir + "/c_recorder.so").c_str()));
    { std::ofstream(dir + "/readme.txt") << "ignored"; }
    {
        LinuxPlatformImpl platform(nullptr);
        const std::deque<std::string> plain = platform.listPluginsInDir(dir);
        const std::deque<std::string> slashed = platform.listPluginsInDir(dir + "/");
        EXPECT_EQ(plain, slashed);
        EXPECT_EQ((std::deque<std::string>{dir + "/a_complete.so", dir + "/b_broken.so", dir + "/c_recorder.so"}),
                  plain);
        EXPECT_TRUE(platform.listPluginsInDir("").empty());
        EXPECT_TRUE(platform.listPluginsInDir("/nonexistent-folder").empty());
    }
    {
        PluginLoader loader;
        EXPECT_EQ(PLUGINS_ERROR_UNABLE_TO_LOAD_ALL_PLUGINS, loader.loadPluginsFromDirectory(dir.c_str()));
        EXPECT_EQ(2u, loader.loadedCount());
        EXPECT_EQ(PLUGINS_SUCCESS, loader.loadPluginsFromDirectory(""));
        EXPECT_EQ(PLUGINS_SUCCESS, loader.loadPluginsFromDirectory(nullptr));
    }
    EXPECT_EQ((std::vector<std::string>{"complete initialize", "recorder initialize", "complete uninitialize",
                                        "recorder uninitialize"}),
              trace.lines());
    removeTree(dir);
}

bool mapped(const std::string& path) {
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h) ::dlclose(h);
    return h != nullptr;
}

// A library that is not a working plug-in is released, logged as a failure and
// not counted; an entry point that a dependency defines is not the plug-in's.
TEST_F(LoaderTest, FailedPluginsAreReleasedAndNotCounted) {
    LinuxPlatformImpl platform(nullptr);
    const std::string runtime = std::string(FENNICK_TEST_PLUGIN_DIR) + "/libaccvendor_runtime.so";
    struct Case {
        const char* plugin;
        std::string failure;
    };
    const Case cases[] = {
        {"no_initialize", "Initialize entry point not found in library: "},
        {"init_fails",
         "Unable to initialize the library libaccplug_init_fails.so: initialize() returned -1; releasing it."},
        {"foreign_entries",
         "Initialize entry point not found in library: initialize is defined by " + runtime + ", not by the plug-in"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nullptr, platform.loadPlugin(pluginPath(c.plugin))) << c.plugin;
        EXPECT_FALSE(mapped(pluginPath(c.plugin))) << c.plugin;
        bool logged = false;
        for (const auto& e : capture::capturedEntries()) logged |= e.text.rfind(c.failure, 0) == 0;
        EXPECT_TRUE(logged) << c.failure;
        EXPECT_EQ(0, count("Initialized lib: libaccplug_" + std::string(c.plugin) + ".so")) << c.plugin;
    }
    // Nothing of a failed plug-in is held: a later attempt loads it again.
    EXPECT_EQ(nullptr, platform.loadPlugin(pluginPath("init_fails")));
    EXPECT_EQ(0, count("Not loading libaccplug_init_fails.so because it was already loaded and initialised - "
                       "possible duplicate reg entry or registry redirection "));
    // A failed initialize may have set things up: its uninitialize undoes them at once.
    EXPECT_EQ((std::vector<std::string>{"init_fails initialize", "init_fails uninitialize", "init_fails initialize",
                                        "init_fails uninitialize"}),
              trace.lines());

    PluginLoader loader;
    const std::string dir = makeTempDir();
    ASSERT_EQ(0, ::symlink(pluginPath("init_fails").c_str(), (dir + "/a_init_fails.so").c_str()));
    ASSERT_EQ(0, ::symlink(pluginPath("no_initialize").c_str(), (dir + "/b_no_initialize.so").c_str()));
    EXPECT_EQ(PLUGINS_ERROR_UNABLE_TO_LOAD_ALL_PLUGINS, loader.loadPluginsFromDirectory(dir.c_str()));
    EXPECT_EQ(0u, loader.loadedCount());
    removeTree(dir);
}

// One library under two names is one plug-in: initialised once, unloaded once.
TEST_F(LoaderTest, OneLibraryUnderTwoNamesLoadsOnce) {
    const std::string dir = makeTempDir();
    ASSERT_EQ(0, ::symlink(pluginPath("complete").c_str(), (dir + "/a_complete.so").c_str()));
    ASSERT_EQ(0, ::symlink(pluginPath("complete").c_str(), (dir + "/b_complete.so").c_str()));
    {
        PluginLoader loader;
        EXPECT_EQ(PLUGINS_ERROR_UNABLE_TO_LOAD_ALL_PLUGINS, loader.loadPluginsFromDirectory(dir.c_str()));
        EXPECT_EQ(1u, loader.loadedCount());
        EXPECT_EQ(1, count("Not loading b_complete.so because it was already loaded and initialised - possible "
                           "duplicate reg entry or registry redirection "));
    }
    EXPECT_EQ((std::vector<std::string>{"complete initialize", "complete uninitialize"}), trace.lines());
    EXPECT_FALSE(mapped(pluginPath("complete")));
    removeTree(dir);
}

// A plug-in that refused and left its table registered: the table goes with the
// library, so later walks do not jump into released code.
TEST_F(LoaderTest, TablesOfARefusedPluginGoWithIt) {
    const std::string dir = makeTempDir();
    ASSERT_EQ(0, ::symlink(pluginPath("fails_registered").c_str(), (dir + "/fails_registered.so").c_str()));
    EXPECT_EQ(PLUGINS_ERROR_UNABLE_TO_LOAD_ALL_PLUGINS, provider->loadPluginsFromDirectory(dir.c_str()));
    EXPECT_FALSE(mapped(pluginPath("fails_registered")));
    EXPECT_EQ(1, count("Dropping a callback table that fails_registered.so left registered."));
    EXPECT_TRUE(provider->setLocale("de-DE"));
    EXPECT_EQ((std::vector<std::string>{"fails_registered initialize"}), trace.lines());
    removeTree(dir);
}

TEST_F(LoaderTest, UnloadGoesInLoadOrderWithEachResult) {
    LinuxPlatformImpl platform(nullptr);
    struct Case {
        const char* plugin;
        int unloadResult;
    };
    // foreign_uninitialize lacks uninitialize; the one its runtime exports is not taken for it.
    const Case cases[] = {{"no_uninitialize", PLUGINS_ERROR_INVALID_HANDLE},
                          {"foreign_uninitialize", PLUGINS_ERROR_INVALID_HANDLE},
                          {"complete", 0}};
    std::vector<ModuleHandle> handles;
    for (const Case& c : cases) {
        ModuleHandle h = platform.loadPlugin(pluginPath(c.plugin));
        ASSERT_NE(nullptr, h) << c.plugin;
        handles.push_back(h);
    }
    for (std::size_t i = 0; i < handles.size(); ++i)
        EXPECT_EQ(cases[i].unloadResult, platform.unloadPlugin(handles[i])) << cases[i].plugin;
    EXPECT_TRUE(capture::captured("Uninitialize entry point not found in library: "));
    EXPECT_EQ(PLUGINS_ERROR_INVALID_HANDLE, platform.unloadPlugin(nullptr));
    EXPECT_TRUE(capture::captured("The plugin handle was invalid."));
    EXPECT_EQ((std::vector<std::string>{"no_uninitialize initialize", "foreign_uninitialize initialize",
                                        "complete initialize", "complete uninitialize"}),
              trace.lines());
}

TEST_F(LoaderTest, DestroyingTheLoaderUnloadsInLoadOrder) {
    registerPlugin(win32::Hive::LocalMachine, win32::RegistryView::View32, kOtherKey, "1", pluginPath("init_fails"));
    registerPlugin(win32::Hive::LocalMachine, win32::RegistryView::View64, kOtherKey, "1", pluginPath("recorder"));
    registerPlugin(win32::Hive::CurrentUser, win32::RegistryView::View32, kOtherKey, "1", pluginPath("no_initialize"));
    registerPlugin(win32::Hive::CurrentUser, win32::RegistryView::View64, kOtherKey, "1", pluginPath("complete"));
    {
        PluginLoader loader;
        EXPECT_EQ(PLUGINS_SUCCESS, loader.loadPluginsFromSystemDefault());
        EXPECT_EQ(2u, loader.loadedCount()) << "a failed initialize and a missing one are not loaded";
        EXPECT_TRUE(capture::captured("Number of plug-ins loaded and initialized: 2"));
    }
    EXPECT_EQ((std::vector<std::string>{"init_fails initialize", "init_fails uninitialize", "recorder initialize",
                                        "complete initialize", "recorder uninitialize", "complete uninitialize"}),
              trace.lines());
    EXPECT_FALSE(RecorderView::loaded());
    // An empty loader unloads nothing.
    { PluginLoader loader; }
    EXPECT_EQ(6u, trace.lines().size());
}

}  // namespace

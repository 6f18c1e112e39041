// The plug-in loader over temporary registry hives and the test plug-ins.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "Fixtures.h"
#include "PluginLoader.h"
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
    }
    void TearDown() override {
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

TEST_F(LoaderTest, UnloadGoesInLoadOrderWithEachResult) {
    LinuxPlatformImpl platform(nullptr);
    struct Case {
        const char* plugin;
        int unloadResult;
    };
    const Case cases[] = {{"no_initialize", 0},
                         {"init_fails", 7},
                         {"no_uninitialize", PLUGINS_ERROR_INVALID_HANDLE},
                         {"complete", 0}};
    std::vector<ModuleHandle> handles;
    for (const Case& c : cases) {
        ModuleHandle h = platform.loadPlugin(pluginPath(c.plugin));
        ASSERT_NE(nullptr, h) << c.plugin;
        handles.push_back(h);
    }
    EXPECT_TRUE(capture::captured("Initialize entry point not found in library: "));
    EXPECT_TRUE(capture::captured("initialize() returned -1"));
    for (std::size_t i = 0; i < handles.size(); ++i)
        EXPECT_EQ(cases[i].unloadResult, platform.unloadPlugin(handles[i])) << cases[i].plugin;
    EXPECT_TRUE(capture::captured("Uninitialize entry point not found in library: "));
    EXPECT_EQ(PLUGINS_ERROR_INVALID_HANDLE, platform.unloadPlugin(nullptr));
    EXPECT_TRUE(capture::captured("The plugin handle was invalid."));
    EXPECT_EQ((std::vector<std::string>{"init_fails initialize", "no_uninitialize initialize", "complete initialize",
                                        "no_initialize uninitialize", "init_fails uninitialize",
                                        "complete uninitialize"}),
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
        EXPECT_EQ(4u, loader.loadedCount()) << "init failing and missing initialize still count";
        EXPECT_TRUE(capture::captured("Number of plug-ins loaded and initialized: 4"));
    }
    EXPECT_EQ((std::vector<std::string>{"init_fails initialize", "recorder initialize", "complete initialize",
                                        "init_fails uninitialize", "recorder uninitialize",
                                        "no_initialize uninitialize", "complete uninitialize"}),
              trace.lines());
    EXPECT_FALSE(RecorderView::loaded());
    // An empty loader unloads nothing.
    { PluginLoader loader; }
    EXPECT_EQ(7u, trace.lines().size());
}

}  // namespace

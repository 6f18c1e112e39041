// The provider's end as a host sees it: a host that holds the last reference and
// lets it go from inside a callback the manager delivers on its own thread or from
// inside a plug-in's call, and a host asking for the provider meanwhile.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "Fixtures.h"
#include "cantlow/Capture.h"
#include "cantlow/ZvfLogger.h"
#include "fennick/AccessoryPluginAPI.h"
#include "fennick/AccessoryProvider.h"

using namespace zvf::accessory;
using namespace fennicktest;

namespace {

// What the host's callback saw and did, read by the test's thread.
struct HostSide {
    std::mutex m;
    std::condition_variable cv;
    std::shared_ptr<AccessoryProvider> provider;  // the host's only reference
    std::thread::id releasedOn;
    bool released = false;
};
HostSide* gHost = nullptr;

int16_t releaseFromCallback(int32_t, const char*, const char*) {
    std::shared_ptr<AccessoryProvider> last;
    {
        std::lock_guard<std::mutex> g(gHost->m);
        last.swap(gHost->provider);
    }
    last.reset();
    std::lock_guard<std::mutex> g(gHost->m);
    gHost->releasedOn = std::this_thread::get_id();
    gHost->released = true;
    gHost->cv.notify_all();
    return 0;
}

bool waitUntil(const std::function<bool()>& cond) {
    // A deadline for a fault only.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The host's last reference, let go inside a callback on the manager's dispatcher
// thread, destroys the manager without a hang or a crash, and a new provider works.
TEST(ProviderLifecycle, HostReleasingTheProviderInsideACallbackDestroysIt) {
    HostSide host;
    gHost = &host;
    auto mrw = std::make_shared<FakeMrw>();
    host.provider = AccessoryProvider::getInstance(mrw);
    AccessoryProvider::deleteInstance();  // the host's pointer is now the last one
    Accessory_CallControlAPI_v1_0_t api{};
    Accessory_APIVersion_t v{ACCESSORY_CALL_CONTROL, 1, 0};
    ASSERT_EQ(0, getAccessoryAPI(v, &api));
    Accessory_Callbacks_v1_0_t table{};
    table.onActiveDeviceChanged = releaseFromCallback;
    ASSERT_EQ(0, api.registerCallbacks(&table));

    ASSERT_TRUE(host.provider->onActiveDeviceChanged(ACCESSORY_HEADSET, "usb-1", "Headset One"));
    {
        std::unique_lock<std::mutex> lock(host.m);
        ASSERT_TRUE(host.cv.wait_for(lock, std::chrono::seconds(60), [&] { return host.released; }));
        EXPECT_NE(host.releasedOn, std::this_thread::get_id());
        EXPECT_FALSE(host.provider);
    }
    // The manager's last member to go is its hold on the call-control manager.
    ASSERT_TRUE(waitUntil([&] { return mrw.use_count() == 1; }));
    int32_t unread = 0;
    EXPECT_EQ(-1, api.getVoicemails(&unread));  // also orders the reads below after the destructor
    EXPECT_EQ(-1, api.answerCall("headset-1"));
    EXPECT_EQ(-1, api.registerCallbacks(&table));
    EXPECT_TRUE(mrw->ccObservers.empty());
    EXPECT_TRUE(mrw->mrwObservers.empty());
    EXPECT_TRUE(mrw->statusObservers.empty());

    // The next provider is a new manager with a dispatcher of its own.
    auto next = AccessoryProvider::getInstance(mrw);
    ASSERT_TRUE(next);
    EXPECT_EQ(0, api.registerCallbacks(&table));
    EXPECT_EQ(0, api.unregisterCallbacks(&table));
    drain(next);
    next.reset();
    AccessoryProvider::deleteInstance();
    EXPECT_EQ(mrw.use_count(), 1);  // released on the caller's thread, at once
    gHost = nullptr;
}

// The presser plug-in's test hooks, looked up while the manager has it loaded. The
// test keeps no handle of its own, so the library goes when the manager unloads it.
struct Presser {
    void (*press)() = nullptr;
    void (*holdUninitialize)(int) = nullptr;
    int (*uninitializeHolding)() = nullptr;
    bool find() {
        void* h = ::dlopen(pluginPath("presser").c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (!h) return false;
        press = reinterpret_cast<void (*)()>(::dlsym(h, "presser_press"));
        holdUninitialize = reinterpret_cast<void (*)(int)>(::dlsym(h, "presser_hold_uninitialize"));
        uninitializeHolding = reinterpret_cast<int (*)()>(::dlsym(h, "presser_uninitialize_holding"));
        ::dlclose(h);
        return press && holdUninitialize && uninitializeHolding;
    }
};

// A folder holding the presser plug-in alone.
struct PresserFolder {
    PresserFolder() : dir(makeTempDir()) {
        linked = ::symlink(pluginPath("presser").c_str(), (dir + "/presser.so").c_str()) == 0;
    }
    ~PresserFolder() { removeTree(dir); }
    std::string dir;
    bool linked = false;
};

std::size_t indexOf(const std::vector<std::string>& lines, const std::string& line, std::size_t from = 0) {
    auto it = std::find(lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end(), line);
    return static_cast<std::size_t>(it - lines.begin());
}

// The UC application, letting its provider go when a headset asks for the default
// audio path (the plug-in's button thread is inside setDefaultAudioPath then).
struct ReleasingController : AccessoryDeviceActionsController {
    void onAccessoryDeviceAction(Accessory_EventType, const std::string&, int) override {}
    bool onAccessoryDeviceAction(Accessory_EventType, const std::string&) override { return true; }
    bool onAccessoryDeviceAction(Accessory_EventType, Accessory_AccessoryType) override {
        std::shared_ptr<AccessoryProvider> last;
        {
            std::lock_guard<std::mutex> g(gHost->m);
            last.swap(gHost->provider);
            gHost->releasedOn = std::this_thread::get_id();
        }
        last.reset();
        std::lock_guard<std::mutex> g(gHost->m);
        gHost->released = true;
        gHost->cv.notify_all();
        return true;
    }
};

// The last reference, let go on a plug-in's own thread inside its command, leaves
// the manager until that command has returned: the plug-in's thread is ended by its
// uninitialize and the library unloaded only then, and the command is answered.
TEST(ProviderLifecycle, HostReleasingTheProviderInsideAPluginsCommandDestroysItAfterTheCall) {
    PluginTrace trace;
    PresserFolder folder;
    ASSERT_TRUE(folder.linked);
    HostSide host;
    gHost = &host;
    ReleasingController controller;
    auto mrw = std::make_shared<FakeMrw>();
    host.provider = AccessoryProvider::getInstance(mrw);
    AccessoryProvider::deleteInstance();
    host.provider->setDeviceActionController(&controller);
    ASSERT_EQ(PLUGINS_SUCCESS, host.provider->loadPluginsFromDirectory(folder.dir.c_str()));
    Presser presser;
    ASSERT_TRUE(presser.find());

    presser.press();
    {
        std::unique_lock<std::mutex> lock(host.m);
        ASSERT_TRUE(host.cv.wait_for(lock, std::chrono::seconds(60), [&] { return host.released; }));
        EXPECT_NE(host.releasedOn, std::this_thread::get_id());
        EXPECT_FALSE(host.provider);
    }
    ASSERT_TRUE(waitUntil([&] { return mrw.use_count() == 1; }));
    const std::vector<std::string> lines = trace.lines();
    const std::size_t pressed = indexOf(lines, "presser pressed 0");
    const std::size_t gone = indexOf(lines, "presser uninitialized");
    EXPECT_LT(pressed, lines.size()) << "the command was not answered";
    EXPECT_LT(gone, lines.size()) << "the plug-in was not unloaded";
    EXPECT_LT(pressed, gone);
    EXPECT_EQ(lines.size(), indexOf(lines, "presser could not join its thread"));
    EXPECT_EQ(nullptr, ::dlopen(pluginPath("presser").c_str(), RTLD_NOW | RTLD_NOLOAD));
    gHost = nullptr;
}

// A host asking for the provider while the one released on the dispatcher thread
// is still being destroyed gets the next manager only once the first is gone: the
// plug-in is never held by two managers. Inside the dispatcher's callbacks of the
// manager being destroyed, where waiting could not end, it gets no provider.
TEST(ProviderLifecycle, GetInstanceDuringTheTeardownWaitsForItOrIsRefusedOnItsThreads) {
    PluginTrace trace;
    PresserFolder folder;
    ASSERT_TRUE(folder.linked);
    HostSide host;
    gHost = &host;
    auto mrw = std::make_shared<FakeMrw>();
    host.provider = AccessoryProvider::getInstance(mrw);
    AccessoryProvider::deleteInstance();
    ASSERT_EQ(PLUGINS_SUCCESS, host.provider->loadPluginsFromDirectory(folder.dir.c_str()));
    Presser presser;
    ASSERT_TRUE(presser.find());
    presser.holdUninitialize(1);

    // The releasing callback asks for the provider again, while the destruction
    // waits for the dispatcher to end this very item.
    static std::atomic<int> askedInside{0};  // 1 refused, 2 given one
    askedInside = 0;
    static std::shared_ptr<FakeMrw> sMrw;
    sMrw = mrw;
    Accessory_CallControlAPI_v1_0_t api{};
    ASSERT_EQ(0, getAccessoryAPI(Accessory_APIVersion_t{ACCESSORY_CALL_CONTROL, 1, 0}, &api));
    Accessory_Callbacks_v1_0_t table{};
    table.onActiveDeviceChanged = [](int32_t type, const char* id, const char* name) -> int16_t {
        releaseFromCallback(type, id, name);
        askedInside = AccessoryProvider::getInstance(sMrw) ? 2 : 1;
        return 0;
    };
    ASSERT_EQ(0, api.registerCallbacks(&table));
    Zvf::cantlow::LogController::GetInstance()->setLogLevel(ZVF_LOG_DEBUG);
    Zvf::cantlow::testing::startCapture();

    ASSERT_TRUE(host.provider->onActiveDeviceChanged(ACCESSORY_HEADSET, "usb-1", "Headset One"));
    ASSERT_TRUE(waitUntil([&] { return presser.uninitializeHolding() == 1; }));
    EXPECT_EQ(1, askedInside.load());
    EXPECT_FALSE(host.provider);

    std::atomic<bool> asked{false};
    std::shared_ptr<AccessoryProvider> next;
    Accessory_PluginLoaderResult loaded = PLUGINS_ERROR_UNINITIALIZED;
    std::thread other([&] {
        next = AccessoryProvider::getInstance(mrw);
        loaded = next->loadPluginsFromDirectory(folder.dir.c_str());
        asked = true;
    });
    ASSERT_TRUE(waitUntil([&] {
        return asked || Zvf::cantlow::testing::captured("Waiting for the released Accessories Manager to be destroyed");
    }));
    presser.holdUninitialize(0);  // the plug-in is still loaded: its uninitialize is held
    other.join();
    Zvf::cantlow::testing::stopCapture();
    ASSERT_TRUE(next);
    EXPECT_EQ(PLUGINS_SUCCESS, loaded);

    const std::vector<std::string> lines = trace.lines();
    const std::size_t firstInit = indexOf(lines, "presser initialize");
    const std::size_t gone = indexOf(lines, "presser uninitialized", firstInit);
    const std::size_t secondInit = indexOf(lines, "presser initialize", firstInit + 1);
    EXPECT_LT(firstInit, gone);
    EXPECT_LT(gone, secondInit) << "the next manager loaded the plug-in before the first had let it go";
    EXPECT_LT(secondInit, lines.size());
    EXPECT_EQ(lines.size(), indexOf(lines, "presser initialize while running"));

    drain(next);
    next.reset();
    AccessoryProvider::deleteInstance();
    sMrw.reset();
    EXPECT_EQ(1, mrw.use_count());
    gHost = nullptr;
}

}  // namespace

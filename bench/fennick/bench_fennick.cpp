// The accessories manager's dispatcher: call-control events per second through
// to two plug-ins while five calls are known, and the cost of the enqueue that
// the call-control thread pays, beside a plain mutex-and-deque hand-over to a
// worker thread (the anchor). Goal: the enqueue within 2x of the plain hand-over.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "../common/RatioReporter.h"
#include "AccessoriesManager.h"
#include "Fixtures.h"
#include "cantlow/ZvfLogger.h"

using namespace zvf::accessory;
using namespace fennicktest;

namespace {

int16_t onCall(Accessory_CallInfo_v1_0_t*, Accessory_CallInfo_v1_0_t** all, int32_t n) {
    benchmark::DoNotOptimize(all);
    benchmark::DoNotOptimize(n);
    return 0;
}
int16_t onFlag() { return 0; }

struct Setup {
    std::shared_ptr<FakeMrw> mrw = std::make_shared<FakeMrw>();
    std::shared_ptr<AccessoryProvider> provider;
    AccessoriesManager* m = nullptr;
    Accessory_CallControlAPI_v1_0_t api{};
    Accessory_Callbacks_v1_0_t tables[2]{};
    std::vector<std::shared_ptr<FakeCall>> calls;
    Setup() {
        Zvf::cantlow::LogController::GetInstance()->setLogLevel(ZVF_LOG_ERROR);
        provider = AccessoryProvider::getInstance(mrw);
        m = static_cast<AccessoriesManager*>(provider.get());
        getAccessoryAPI(Accessory_APIVersion_t{ACCESSORY_CALL_CONTROL, 1, 0}, &api);
        for (auto& t : tables) {
            t.onIncoming = t.onConnected = t.onHold = t.onOnHook = t.onCallWaiting = t.onRemoteAlerting = onCall;
            t.onMicrophoneAudioMute = t.onMicrophoneAudioUnmute = t.onVideoStart = t.onVideoStop = onFlag;
            api.registerCallbacks(&t);
        }
        mrw->setStatus(2);
        m->onConnectionStatusChange(mrw::ConnectionStatusEnum::eReady);
        for (int id = 1; id <= 5; ++id) {
            FakeCallState s;
            s.id = id;
            s.instance = id;
            s.state = id == 1 ? 5 : 6;
            s.direction = 1;
            s.parties = {mrw::CC_RemoteParty("Caller", "5000")};
            calls.push_back(mrw->addCall(s));
            m->onCallEvent(mrw::CC_CallEventEnum::evStateChanged, calls.back(), calls.back()->getCallInfo());
        }
        m->drainDispatcher();
    }
    ~Setup() {
        for (auto& t : tables) api.unregisterCallbacks(&t);
        m = nullptr;
        provider.reset();
        AccessoryProvider::deleteInstance();
    }
};

// Events through to the plug-ins: the held calls refreshed in turn.
void BM_EventsToTwoPlugins(benchmark::State& state) {
    Setup s;
    std::vector<mrw::CC_CallInfoPtr> infos;
    for (auto& c : s.calls) infos.push_back(c->getCallInfo());
    size_t i = 1;
    for (auto _ : state) {
        s.m->onCallEvent(mrw::CC_CallEventEnum::evStateChanged, s.calls[i], infos[i]);
        if (++i == s.calls.size()) i = 1;
        if ((state.iterations() & 255) == 0) s.m->drainDispatcher();
    }
    s.m->drainDispatcher();
    state.SetItemsProcessed(state.iterations());
}

// What the call-control thread pays per event: the observer operation, which
// logs, copies the arguments and queues a work item, while the dispatcher
// thread takes the items as they come.
void BM_EnqueueOnCallControlThread(benchmark::State& state) {
    Setup s;
    mrw::CC_CallInfoPtr info = s.calls[0]->getCallInfo();
    for (auto _ : state) {
        for (int k = 0; k < 64; ++k) s.m->onCallEvent(mrw::CC_CallEventEnum::evVideoAvailable, s.calls[0], info);
        state.PauseTiming();
        s.m->drainDispatcher();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 64);
}

// The anchor: a plain mutex-and-deque hand-over of a heap item to a worker.
struct PlainItem {
    virtual ~PlainItem() = default;
    virtual void run() {}
    int event = 0;
    std::shared_ptr<void> a, b;
};

struct PlainWorker {
    std::mutex m;
    std::condition_variable cv;
    std::deque<PlainItem*> q;
    bool stop = false;
    std::thread t{[this] {
        for (;;) {
            PlainItem* item;
            {
                std::unique_lock<std::mutex> l(m);
                cv.wait(l, [&] { return stop || !q.empty(); });
                if (q.empty()) return;
                item = q.front();
                q.pop_front();
            }
            item->run();
            delete item;
        }
    }};
    void push(PlainItem* item) {
        {
            std::lock_guard<std::mutex> g(m);
            q.push_back(item);
        }
        cv.notify_one();
    }
    ~PlainWorker() {
        {
            std::lock_guard<std::mutex> g(m);
            stop = true;
        }
        cv.notify_one();
        t.join();
    }
};

void BM_PlainHandOver(benchmark::State& state) {
    PlainWorker w;
    auto call = std::make_shared<int>(1);
    auto info = std::make_shared<int>(2);
    for (auto _ : state) {
        for (int k = 0; k < 64; ++k) {
            PlainItem* item = new PlainItem();
            item->event = 11;
            item->a = call;
            item->b = info;
            w.push(item);
        }
        state.PauseTiming();
        for (;;) {
            std::lock_guard<std::mutex> g(w.m);
            if (w.q.empty()) break;
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 64);
}

BENCHMARK(BM_EventsToTwoPlugins)->UseRealTime();
BENCHMARK(BM_EnqueueOnCallControlThread);
BENCHMARK(BM_PlainHandOver);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::vector<std::pair<std::string, std::string>> pairs = {{"BM_EnqueueOnCallControlThread", "BM_PlainHandOver"}};
    tolqbench::RatioReporter reporter(pairs);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

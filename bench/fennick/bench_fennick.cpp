// The accessories manager's dispatcher: call-control events per second through
// to two plug-ins while five calls are known, and the cost of the enqueue that
// the call-control thread pays, beside a plain mutex-and-deque hand-over to a
// worker thread (the anchor). Goal: the enqueue within 2x of the plain hand-over.
// Both consumers are held at a gate while the enqueues are timed, so that both
// sides measure the enqueue call alone: an idle consumer would be woken by every
// push on one side only, a busy one on neither.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "../common/RatioReporter.h"
#include "AccessoriesManager.h"
#include "Fixtures.h"
#include "cantlow/ZvfLogger.h"

using namespace zvf::accessory;
using namespace fennicktest;

namespace {

// Holds a consumer thread inside its current item until opened.
class Gate {
public:
    void Hold() {
        std::unique_lock<std::mutex> l(m_);
        entered_ = true;
        cv_.notify_all();
        cv_.wait(l, [&] { return open_; });
    }
    bool WaitEntered() {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, std::chrono::seconds(20), [&] { return entered_; });
    }
    void Open() {
        std::lock_guard<std::mutex> g(m_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool entered_ = false, open_ = false;
};

// Set while a case wants the dispatcher held in the next plug-in callback.
std::atomic<Gate*> g_pluginGate{nullptr};

int16_t onCall(Accessory_CallInfo_v1_0_t*, Accessory_CallInfo_v1_0_t** all, int32_t n) {
    benchmark::DoNotOptimize(all);
    benchmark::DoNotOptimize(n);
    if (Gate* gate = g_pluginGate.exchange(nullptr)) gate->Hold();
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
// logs, copies the arguments and queues a work item, with the dispatcher held in
// a plug-in callback while the 64 enqueues are timed.
void BM_EnqueueOnCallControlThread(benchmark::State& state) {
    Setup s;
    mrw::CC_CallInfoPtr info = s.calls[0]->getCallInfo();
    mrw::CC_CallInfoPtr held = s.calls[1]->getCallInfo();
    for (auto _ : state) {
        Gate gate;
        g_pluginGate = &gate;
        s.m->onCallEvent(mrw::CC_CallEventEnum::evStateChanged, s.calls[1], held);
        if (!gate.WaitEntered()) {
            g_pluginGate = nullptr;
            return state.SkipWithError("the dispatcher did not reach the plug-in");
        }
        const auto t0 = std::chrono::steady_clock::now();
        for (int k = 0; k < 64; ++k) s.m->onCallEvent(mrw::CC_CallEventEnum::evVideoAvailable, s.calls[0], info);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        gate.Open();
        s.m->drainDispatcher();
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

// Shares its gate: the worker may still be leaving Hold (taking the gate's mutex
// back after the wake-up) when the case has seen it enter and moved on.
struct GateItem : PlainItem {
    explicit GateItem(std::shared_ptr<Gate> g) : gate(std::move(g)) {}
    void run() override { gate->Hold(); }
    std::shared_ptr<Gate> gate;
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
        auto gate = std::make_shared<Gate>();
        w.push(new GateItem(gate));
        if (!gate->WaitEntered()) {
            gate->Open();  // the worker must be free to end
            return state.SkipWithError("the worker did not take the gate");
        }
        const auto t0 = std::chrono::steady_clock::now();
        for (int k = 0; k < 64; ++k) {
            PlainItem* item = new PlainItem();
            item->event = 11;
            item->a = call;
            item->b = info;
            w.push(item);
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        gate->Open();
        // The worker has taken every item once it takes the next gate.
        auto last = std::make_shared<Gate>();
        last->Open();
        w.push(new GateItem(last));
        if (!last->WaitEntered()) return state.SkipWithError("the worker stopped");
    }
    state.SetItemsProcessed(state.iterations() * 64);
}

BENCHMARK(BM_EventsToTwoPlugins)->UseRealTime();
// Manual time: only the 64 enqueues, not holding and releasing the consumer. Those
// take about a tenth of an iteration's wall time, so a fixed count of iterations
// (about a million enqueues a repetition) keeps the run to seconds.
BENCHMARK(BM_EnqueueOnCallControlThread)->UseManualTime()->Iterations(16000);
BENCHMARK(BM_PlainHandOver)->UseManualTime()->Iterations(16000);

}  // namespace

int main(int argc, char** argv) {
    initializeInterleaved(argc, argv);
    tolqbench::RatioReporter reporter(std::vector<tolqbench::RatioPair>{
        {"BM_EnqueueOnCallControlThread", "BM_PlainHandOver", "accessories enqueue on the call-control thread, 64 events",
         2.0}},
        true);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

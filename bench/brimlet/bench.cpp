// Stream to stream over a fake bus whose "getQueueAddress" hands both ends the
// same endpoint (the sending stream binds it, the receiving one connects), beside
// a raw PUSH/PULL pair carrying the same messages. The bus binds fixed ports, so
// the program re-runs itself in a network namespace of its own when it can.
#include "../common/RatioReporter.h"
#include "FakeBus.h"
#include "brimlet/IStream.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace QzcCommunication;

namespace {

class Counter : public IStreamObserver {
public:
    void OnStreamStateChange(IStream*, bool) override {}
    // Wakes the waiter only when its count is reached: a wake-up per message would
    // measure the benchmark's own hand-over, not the stream.
    void OnStreamMessageReceived(IStream*, const char*, int) override {
        const long now = received_.fetch_add(1) + 1;
        if (now >= target_.load()) {
            std::lock_guard<std::mutex> lock(mutex_);
            cv_.notify_all();
        }
    }
    long Received() { return received_.load(); }
    bool WaitFor(long count) {
        std::unique_lock<std::mutex> lock(mutex_);
        target_ = count;
        const bool ok = cv_.wait_for(lock, std::chrono::seconds(20), [&] { return received_.load() >= count; });
        target_ = LONG_MAX;
        return ok;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::atomic<long> received_{0};
    std::atomic<long> target_{LONG_MAX};
};

struct StreamPair {
    std::unique_ptr<brimlet_test::FakeBus> bus;
    IStream* sender = nullptr;
    IStream* receiver = nullptr;
    Counter counter;
    std::string error;

    StreamPair() {
        try {
            bus.reset(new brimlet_test::FakeBus);
        } catch (const std::exception& e) {
            error = std::string("fake bus cannot bind 5558/5559: ") + e.what();
            return;
        }
        const std::string address = brimlet_test::NextQueueAddress();
        bus->SetHandler([address](const nlohmann::json& req) {
            const std::string command = req.is_object() ? req.value("command", "") : "";
            if (command == "getQueueAddress")
                return brimlet_test::FakeBus::Reply({{"name", req.value("name", "")}, {"address", address}});
            return brimlet_test::FakeBus::Reply({{"active", true}});
        });
        if (CreateStream(&sender, "BenchQ", 0, false, true) != STREAM_OK ||
            CreateStream(&receiver, "BenchQ", 1, false, true) != STREAM_OK) {
            error = "CreateStream failed";
            return;
        }
        receiver->RegisterObserver(&counter);
        if (!brimlet_test::WaitFor([&] { return sender->IsAvailable() && receiver->IsAvailable(); }, 20000))
            error = "streams did not come up";
    }
    ~StreamPair() {
        if (receiver) receiver->UnregisterObserver(&counter);
        ReleaseStream(sender);
        ReleaseStream(receiver);
    }
};

StreamPair* pair = nullptr;

// Each end in a context of its own, as each of our streams has (one I/O thread
// per end): one shared context would carry both ends on a single I/O thread.
struct RawPair {
    zmq::context_t pushContext{1};
    zmq::context_t pullContext{1};
    zmq::socket_t push{pushContext, zmq::socket_type::push};
    zmq::socket_t pull{pullContext, zmq::socket_type::pull};
    RawPair() {
        for (zmq::socket_t* s : {&push, &pull}) {
            s->set(zmq::sockopt::linger, 0);
            s->set(zmq::sockopt::sndhwm, 0);
            s->set(zmq::sockopt::rcvhwm, 0);
        }
        push.bind("tcp://127.0.0.1:*");
        pull.connect(push.get(zmq::sockopt::last_endpoint));
    }
};

void BM_StreamThroughput(benchmark::State& state) {
    if (!pair->error.empty()) return state.SkipWithError(pair->error.c_str());
    const std::string payload(static_cast<size_t>(state.range(0)), 'm');
    const int batch = 1000;
    for (auto _ : state) {
        const long target = pair->counter.Received() + batch;
        for (int i = 0; i < batch; ++i) {
            while (pair->sender->Send(payload.data(), static_cast<int>(payload.size())) != STREAM_OK) {
            }
        }
        if (!pair->counter.WaitFor(target)) return state.SkipWithError("messages lost");
    }
    state.SetItemsProcessed(state.iterations() * batch);
    state.SetBytesProcessed(state.iterations() * batch * state.range(0));
}
BENCHMARK(BM_StreamThroughput)->Arg(16)->Arg(1024)->Arg(65536)->UseRealTime();

// The anchor: raw PUSH/PULL read by one persistent thread, which wakes the sender
// the same way the stream's observer does (only when its count is reached), so
// that both sides pay the same hand-over and no thread is started in the loop.
struct RawReader {
    RawPair raw;
    Counter counter;
    std::atomic<bool> stop{false};
    std::thread reader{[this] {
        zmq::message_t msg;
        zmq::pollitem_t item{raw.pull.handle(), 0, ZMQ_POLLIN, 0};
        while (!stop) {
            if (zmq::poll(&item, 1, std::chrono::milliseconds(100)) <= 0) continue;
            while (raw.pull.recv(msg, zmq::recv_flags::dontwait)) counter.OnStreamMessageReceived(nullptr, nullptr, 0);
        }
    }};
    ~RawReader() {
        stop = true;
        reader.join();
    }
};

void BM_RawPushPullThroughput(benchmark::State& state) {
    RawReader r;
    const std::string payload(static_cast<size_t>(state.range(0)), 'm');
    const int batch = 1000;
    for (auto _ : state) {
        const long target = r.counter.Received() + batch;
        for (int i = 0; i < batch; ++i) r.raw.push.send(zmq::buffer(payload), zmq::send_flags::none);
        if (!r.counter.WaitFor(target)) return state.SkipWithError("messages lost");
    }
    state.SetItemsProcessed(state.iterations() * batch);
    state.SetBytesProcessed(state.iterations() * batch * state.range(0));
}
BENCHMARK(BM_RawPushPullThroughput)->Arg(16)->Arg(1024)->Arg(65536)->UseRealTime();

// One message at a time: from Send to the receiving observer's callback.
void BM_StreamLatency(benchmark::State& state) {
    if (!pair->error.empty()) return state.SkipWithError(pair->error.c_str());
    const std::string payload(64, 'l');
    for (auto _ : state) {
        const long target = pair->counter.Received() + 1;
        while (pair->sender->Send(payload.data(), static_cast<int>(payload.size())) != STREAM_OK) {
        }
        if (!pair->counter.WaitFor(target)) return state.SkipWithError("message lost");
    }
}
BENCHMARK(BM_StreamLatency)->UseRealTime();

// The anchor of the latency: the same hand-over as the stream's, a raw PULL read
// on its own thread that wakes the sender through a condition variable (the
// stream's worker calls the observer, which does the same).
void BM_RawPushPullLatency(benchmark::State& state) {
    RawReader r;
    const std::string payload(64, 'l');
    for (auto _ : state) {
        const long target = r.counter.Received() + 1;
        r.raw.push.send(zmq::buffer(payload), zmq::send_flags::none);
        if (!r.counter.WaitFor(target)) return state.SkipWithError("message lost");
    }
}
BENCHMARK(BM_RawPushPullLatency)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("BRIMLET_BENCH_NETNS")) {
        setenv("BRIMLET_BENCH_NETNS", "1", 1);
        std::vector<char*> args;
        const char* prefix[] = {"unshare", "--net", "--map-root-user", "--", "sh", "-c",
                                "ip link set lo up && exec \"$@\"", "bench_brimlet"};
        for (const char* p : prefix) args.push_back(const_cast<char*>(p));
        for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        execvp("unshare", args.data());
        // No namespace to be had: run here, if the ports are free.
    }
    initializeInterleaved(argc, argv);
    {
        StreamPair streams;
        pair = &streams;
        tolqbench::RatioReporter reporter(std::vector<tolqbench::RatioPair>{
            {"BM_StreamThroughput/16", "BM_RawPushPullThroughput/16", "local bus stream->stream 16 B", 1.25},
            {"BM_StreamThroughput/1024", "BM_RawPushPullThroughput/1024", "local bus stream->stream 1 KiB", 1.1},
            {"BM_StreamThroughput/65536", "BM_RawPushPullThroughput/65536", "local bus stream->stream 64 KiB", 1.1},
            {"BM_StreamLatency", "BM_RawPushPullLatency", "local bus latency 64 B", 2.0},
        });
        benchmark::RunSpecifiedBenchmarks(&reporter);
        pair = nullptr;
    }
    benchmark::Shutdown();
    return 0;
}

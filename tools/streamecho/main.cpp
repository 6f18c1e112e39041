// streamecho: sends numbered messages on one stream and checks that they come
// back, in order and intact, on another. Something on the far side (the hosted
// side's agent, or a test's fake bus) must carry the sending queue back to the
// receiving one.
//
//   streamecho [--send NAME] [--receive NAME] [--count N] [--size BYTES]
//              [--publish] [--timeout SECONDS]
//
// Exit status 0 when every message came back, 1 when not, 2 on bad options.
#include "brimlet/IStream.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace QzcCommunication;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
    std::string sendName = "EchoQ";
    std::string receiveName = "EchoBackQ";
    long count = 100;
    long size = 64;
    bool publish = false;
    // One deadline made from this covers the whole run: waiting for both streams, sending, and
    // waiting for the echoes.
    int timeoutSeconds = 30;
};

// Gathers what the receiving stream delivers. The mutex lets the callbacks come on another thread
// than the one that waits in main.
class Collector : public IStreamObserver {
public:
    void OnStreamStateChange(IStream*, bool available) override {
        std::printf("receive stream %s\n", available ? "available" : "unavailable");
        std::fflush(stdout);
    }
    void OnStreamMessageReceived(IStream*, const char* data, int size) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copied by length, so zero bytes inside a message survive and data need not outlive the
        // callback.
        messages_.emplace_back(data, static_cast<size_t>(size));
        cv_.notify_all();
    }
    // True as soon as count messages are there, including those that came before the call; false
    // if the deadline passes first. main ignores the result and judges by the messages themselves.
    bool WaitFor(size_t count, Clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_until(lock, deadline, [&] { return messages_.size() >= count; });
    }
    std::vector<std::string> Messages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> messages_;
};

// Builds the same text each time for the same index and size, so the receiving side can rebuild
// what it expects instead of storing it. Index 0 with size 16 starts as the 13 characters
// "streamecho 0 " and is filled up with "nop". The head is never cut, so a smaller size still
// gives 13 bytes.
std::string MakeMessage(long index, long size) {
    std::string text = "streamecho " + std::to_string(index) + " ";
    while (static_cast<long>(text.size()) < size) text += static_cast<char>('a' + (text.size() % 26));
    return text;
}

bool ParseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--send" && hasValue) o.sendName = argv[++i];
        else if (arg == "--receive" && hasValue) o.receiveName = argv[++i];
        else if (arg == "--count" && hasValue) o.count = std::strtol(argv[++i], nullptr, 10);
        else if (arg == "--size" && hasValue) o.size = std::strtol(argv[++i], nullptr, 10);
        else if (arg == "--timeout" && hasValue) o.timeoutSeconds = std::atoi(argv[++i]);
        else if (arg == "--publish") o.publish = true;
        else return false;
    }
    // Text that is no number parses as 0, which count and timeout refuse but size accepts. The
    // upper limit of 67108864 bytes keeps a message's length within the int that Send takes.
    return o.count > 0 && o.size >= 0 && o.size <= 64 * 1024 * 1024 && o.timeoutSeconds > 0;
}

bool WaitAvailable(IStream* stream, Clock::time_point deadline) {
    while (!stream->IsAvailable()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!ParseOptions(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: streamecho [--send NAME] [--receive NAME] [--count N] [--size BYTES] [--publish] "
                     "[--timeout SECONDS]\n");
        return 2;
    }

    IStream* sender = nullptr;
    IStream* receiver = nullptr;
    // The receiver is created and observed before the sender exists, so no echo can arrive ahead
    // of the collector.
    int rc = CreateStream(&receiver, o.receiveName.c_str(), STREAM_RECEIVE, o.publish, true);
    if (rc != STREAM_OK) {
        std::printf("FAIL CreateStream(%s, receive) = %d\n", o.receiveName.c_str(), rc);
        return 1;
    }
    Collector collector;
    receiver->RegisterObserver(&collector);
    rc = CreateStream(&sender, o.sendName.c_str(), STREAM_SEND, o.publish, true);
    if (rc != STREAM_OK) {
        std::printf("FAIL CreateStream(%s, send) = %d\n", o.sendName.c_str(), rc);
        // The collector is a local object, so it is taken off the stream on each way out after
        // registration, before the stream is released.
        receiver->UnregisterObserver(&collector);
        ReleaseStream(receiver);
        return 1;
    }

    const auto deadline = Clock::now() + std::chrono::seconds(o.timeoutSeconds);
    bool ok = WaitAvailable(sender, deadline) && WaitAvailable(receiver, deadline);
    std::printf("streams %s -> %s: %s\n", o.sendName.c_str(), o.receiveName.c_str(),
                ok ? "available" : "not available before the time-out");

    long sent = 0;
    long matched = 0;
    double seconds = 0;
    if (ok) {
        const auto start = Clock::now();
        // Running past the deadline ends the loop without a message of its own; sent then stays
        // below count and the run fails.
        for (long i = 0; i < o.count && Clock::now() < deadline; ++i) {
            const std::string message = MakeMessage(i, o.size);
            // Sent once: a send that fails is a failure, never repeated.
            const int result = sender->Send(message.data(), static_cast<int>(message.size()));
            if (result != STREAM_OK) {
                std::printf("FAIL Send of message %ld = %d\n", i, result);
                break;
            }
            ++sent;
        }
        collector.WaitFor(static_cast<size_t>(o.count), deadline);
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const std::vector<std::string> got = collector.Messages();
        for (size_t i = 0; i < got.size() && i < static_cast<size_t>(o.count); ++i) {
            if (got[i] == MakeMessage(static_cast<long>(i), o.size)) {
                ++matched;
            } else if (matched == static_cast<long>(i)) {
                std::printf("FAIL message %zu differs (%zu bytes)\n", i, got[i].size());
            }
        }
        // All three must hold: everything was sent, each message matched at its own position, and
        // no extra message had arrived when the list was copied.
        ok = sent == o.count && matched == o.count && got.size() == static_cast<size_t>(o.count);
        std::printf("sent %ld, received %zu, intact and in order %ld, %.3f s", sent, got.size(), matched, seconds);
        if (seconds > 0) std::printf(", %.0f messages/s", got.size() / seconds);
        std::printf("\n");
    }

    receiver->UnregisterObserver(&collector);
    ReleaseStream(sender);
    ReleaseStream(receiver);
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}

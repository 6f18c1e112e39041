// A stand-in for the channel agent's side of the local message bus: the command
// queue (REP on 5558) answering through a handler the test sets, and the
// notification queue (XPUB on 5559, so the test can wait for subscribers).
#pragma once

#include <nlohmann/json.hpp>
#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brimlet_test {

// Tests the condition before the clock, so one that already holds returns at once and even a zero
// time-out tries it once.
template <class Cond>
bool WaitFor(Cond cond, int timeoutMs = 8000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Fresh loopback endpoints for queues.
inline std::string NextQueueAddress() {
    // One counter for the whole test program, so no two calls return the same port; whether the
    // port is free is not checked.
    static std::atomic<int> port{20000};
    return "tcp://127.0.0.1:" + std::to_string(port++);
}

// After the constructor, only the Serve thread touches the sockets, since ZeroMQ sockets must not
// be shared between threads. Tests reach it through the handler, outbox and exchange list, which
// the mutex guards.
class FakeBus {
public:
    // Gets the parsed request (null when not JSON) and returns the reply text.
    using Handler = std::function<std::string(const nlohmann::json& request)>;

    struct Exchange {
        std::string request;
        std::string reply;
    };

    FakeBus() : context_(1), rep_(context_, zmq::socket_type::rep), pub_(context_, zmq::socket_type::xpub) {
        for (zmq::socket_t* s : {&rep_, &pub_}) {
            s->set(zmq::sockopt::linger, 0);
            s->set(zmq::sockopt::sndhwm, 0);
            s->set(zmq::sockopt::rcvhwm, 0);
        }
        // Without this, XPUB reports only the first subscription to a topic, and a second
        // subscriber to the same one would not be counted.
        pub_.set(zmq::sockopt::xpub_verbose, 1);
        // The ports are fixed, so a second FakeBus alive at the same time would throw here.
        rep_.bind("tcp://127.0.0.1:5558");
        pub_.bind("tcp://127.0.0.1:5559");
        thread_ = std::thread([this] { Serve(); });
    }

    ~FakeBus() {
        // Serve sees the flag within about one poll interval, and the join ends its use of the
        // sockets before they are destroyed. Notices still in the outbox are dropped.
        stop_ = true;
        thread_.join();
    }

    void SetHandler(Handler handler) {
        std::lock_guard<std::mutex> lock(mutex_);
        handler_ = std::move(handler);
    }

    // Only queues the notice; Serve sends it on its next round. XPUB discards what has no
    // subscriber, so wait on Subscriptions() first.
    void Publish(const std::string& notice) {
        std::lock_guard<std::mutex> lock(mutex_);
        outbox_.push_back(notice);
    }

    std::vector<Exchange> Exchanges() {
        std::lock_guard<std::mutex> lock(mutex_);
        return exchanges_;
    }

    size_t Count(const std::string& command) {
        size_t n = 0;
        for (const Exchange& e : Exchanges()) {
            // Parsing without exceptions gives a discarded value for bad text, which is_object
            // then filters out.
            auto j = nlohmann::json::parse(e.request, nullptr, false);
            if (j.is_object() && j.value("command", "") == command) ++n;
        }
        return n;
    }

    // The "address" of the last reply that carried one.
    std::string LastAddress() {
        std::string address;
        for (const Exchange& e : Exchanges()) {
            auto j = nlohmann::json::parse(e.reply, nullptr, false);
            if (j.is_object() && j.contains("address") && j["address"].is_string())
                address = j["address"].get<std::string>();
        }
        return address;
    }

    // Counts subscribe messages since the start; an unsubscribe does not lower it.
    int Subscriptions() const { return subscriptions_.load(); }

    // Replies in the agent's formatted layout.
    static std::string Reply(const nlohmann::json& object) { return object.dump(4) + "\n"; }

private:
    void Serve() {
        while (!stop_) {
            zmq::pollitem_t items[] = {{rep_.handle(), 0, ZMQ_POLLIN, 0}, {pub_.handle(), 0, ZMQ_POLLIN, 0}};
            // The 10 ms limit also bounds how long a queued notice or the stop flag waits when no
            // socket has input.
            zmq::poll(items, 2, std::chrono::milliseconds(10));
            if (items[0].revents & ZMQ_POLLIN) {
                zmq::message_t msg;
                if (rep_.recv(msg, zmq::recv_flags::dontwait)) {
                    const std::string request = msg.to_string();
                    Handler handler;
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        // Copied so that the handler runs without the lock and may itself call
                        // Publish or Exchanges; the mutex is not recursive.
                        handler = handler_;
                    }
                    const auto parsed = nlohmann::json::parse(request, nullptr, false);
                    const std::string reply = handler ? handler(parsed) : std::string("{\n}");
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        // Recorded before the reply leaves, so a requester that has its answer
                        // already finds the exchange in the list.
                        exchanges_.push_back({request, reply});
                    }
                    rep_.send(zmq::buffer(reply), zmq::send_flags::dontwait);
                }
            }
            if (items[1].revents & ZMQ_POLLIN) {
                zmq::message_t msg;
                // XPUB passes on a subscription as a byte 1 followed by the topic; an
                // unsubscription starts with 0 and is skipped.
                if (pub_.recv(msg, zmq::recv_flags::dontwait) && msg.size() > 0 &&
                    static_cast<const char*>(msg.data())[0] == 1)
                    ++subscriptions_;
            }
            std::deque<std::string> out;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Takes the whole queue at once, so the sends happen outside the lock and in the
                // order of publishing.
                out.swap(outbox_);
            }
            for (const std::string& notice : out) pub_.send(zmq::buffer(notice), zmq::send_flags::dontwait);
        }
    }

    zmq::context_t context_;
    zmq::socket_t rep_;
    zmq::socket_t pub_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> subscriptions_{0};
    std::mutex mutex_;
    Handler handler_;
    std::deque<std::string> outbox_;
    std::vector<Exchange> exchanges_;
};

// Answers like a running agent: the channel's and queue's state come from the
// flags, each "getQueueAddress" gets a fresh loopback address.
struct AgentReplies {
    // The flags may be changed while the bus is serving. The two strings are plain, so set them
    // before requests arrive.
    std::atomic<bool> channelActive{true};
    std::atomic<bool> queueActive{true};
    std::string processId;
    // When set, every "getQueueAddress" answers this address, as the agent does
    // for a queue it keeps.
    std::string fixedAddress;

    // The handler captures this object and reads its fields on each request, so the object must
    // outlive the bus that uses it.
    FakeBus::Handler Handler() {
        return [this](const nlohmann::json& req) {
            // A request that is no JSON object gets an empty command, matches no branch and is
            // answered with an empty object.
            const std::string command = req.is_object() ? req.value("command", "") : "";
            nlohmann::json reply = nlohmann::json::object();
            if (command == "getVirtualChannelStatus") {
                reply["active"] = channelActive.load();
                reply["processID"] = processId;
            } else if (command == "getQueueAddress") {
                reply["name"] = req.value("name", "");
                reply["address"] = fixedAddress.empty() ? NextQueueAddress() : fixedAddress;
                // Names the opposite end: a PUSH request is told PULL, and any other type is told
                // PUSH.
                reply["type"] = req.value("type", "") == "PUSH" ? "PULL" : "PUSH";
            } else if (command == "getQueueStatus") {
                reply["active"] = queueActive.load();
            }
            return FakeBus::Reply(reply);
        };
    }
};

}  // namespace brimlet_test

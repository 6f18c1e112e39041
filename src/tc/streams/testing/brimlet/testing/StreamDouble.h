// In-process streams for tests of stream users: made and freed through the user's
// stream functions, steered by the test (availability, send result,
// messages delivered as the stream worker would).
#pragma once

#include "brimlet/IStream.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace brimlet_test {

// Sends are recorded and deliveries run on the calling thread; there is no worker or socket behind
// it. The mutex is recursive so that an observer may call Send on the same stream from inside a
// callback.
class StreamDouble final : public QzcCommunication::IStream {
public:
    // The event list is borrowed: it must not be null and must outlive the double.
    StreamDouble(std::string name, int direction, std::vector<std::string>* events)
        : name_(std::move(name)), direction_(direction), events_(events) {}

    void RegisterObserver(QzcCommunication::IStreamObserver* observer) override {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // An observer registered twice is listed twice and gets two callbacks per message; one
        // unregister removes both entries.
        observers_.push_back(observer);
        events_->push_back("register " + name_);
    }
    void UnregisterObserver(QzcCommunication::IStreamObserver* observer) override {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
        events_->push_back("unregister " + name_);
    }
    bool IsAvailable() override { return available_; }
    int Send(const char* data, int size) override {
        // The order of the checks decides the result: a wrong direction wins over unavailability,
        // and both win over a result set by the test.
        if (direction_ != QzcCommunication::STREAM_SEND) return QzcCommunication::STREAM_NOT_ALLOWED;
        if (!available_) return QzcCommunication::STREAM_NOT_AVAILABLE;
        const std::string bytes(data, static_cast<size_t>(size));
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            // A forced failure returns before the message is recorded, so Sent() lists accepted
            // messages only and onSend does not run.
            if (sendResult_ != QzcCommunication::STREAM_OK) return sendResult_;
            sent_.push_back(bytes);
            // Copied under the lock but called after its release, so a hook may wait for another
            // thread that itself uses this stream.
            hook = onSend;
        }
        if (hook) hook(bytes);
        return QzcCommunication::STREAM_OK;
    }
    int Receive(char**, int*, int) override { return QzcCommunication::STREAM_NOT_ALLOWED; }

    // As the stream worker would: one callback per observer.
    void Deliver(const std::string& bytes) {
        // Held through the callbacks, so an unregister from another thread returns only after the
        // running delivery is over.
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        for (auto* o : observers_) o->OnStreamMessageReceived(this, bytes.data(), static_cast<int>(bytes.size()));
    }
    void SetAvailable(bool available) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // Set before the callbacks, so IsAvailable agrees with the value an observer is told.
        // Observers are called even when the value did not change.
        available_ = available;
        for (auto* o : observers_) o->OnStreamStateChange(this, available);
    }
    void SetSendResult(int result) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        sendResult_ = result;
    }
    std::vector<std::string> Sent() {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return sent_;
    }
    size_t Observers() {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return observers_.size();
    }
    const std::string& Name() const { return name_; }
    int Direction() const { return direction_; }

    std::function<void(const std::string&)> onSend;

private:
    std::string name_;
    int direction_;
    std::vector<std::string>* events_;
    std::recursive_mutex mutex_;
    std::vector<QzcCommunication::IStreamObserver*> observers_;
    std::vector<std::string> sent_;
    bool available_ = true;
    int sendResult_ = QzcCommunication::STREAM_OK;
};

// Hands out doubles by name; names in `refuse` fail to be created. Functions is
// the user's record of create and release callables.
template <class StreamFunctions>
class StreamBench {
public:
    // The callables capture this bench, so it must outlive the user that holds them.
    StreamFunctions Functions() {
        StreamFunctions f;
        f.create = [this](QzcCommunication::IStream** out, const char* name, int direction, bool publish,
                          bool callbackMode) {
            // Logged before the refusal check, so a refused attempt shows up too. Name "Q",
            // direction 1, no publish and callback mode give "create Q 1 nopub cb".
            events.push_back(std::string("create ") + name + " " + std::to_string(direction) + " " +
                             (publish ? "pub" : "nopub") + " " + (callbackMode ? "cb" : "poll"));
            if (refuse.count(name)) return static_cast<int>(QzcCommunication::STREAM_NO_CONNECTION);
            auto s = std::make_unique<StreamDouble>(name, direction, &events);
            *out = s.get();
            // The bench keeps ownership and the user gets a bare pointer. Creating a name that is
            // still held destroys its earlier double.
            streams[name] = std::move(s);
            return static_cast<int>(QzcCommunication::STREAM_OK);
        };
        f.release = [this](QzcCommunication::IStream* stream) {
            for (auto& entry : streams)
                if (entry.second.get() == stream) {
                    events.push_back("release " + entry.first);
                    // The map keeps the name with an empty pointer, so Get returns null for a
                    // released stream just as for an unknown one. A second release of the same
                    // stream matches nothing and logs no event.
                    released.push_back(std::move(entry.second));
                }
            return 0;
        };
        return f;
    }
    StreamDouble* Get(const std::string& name) {
        auto it = streams.find(name);
        return it == streams.end() ? nullptr : it->second.get();
    }

    std::set<std::string> refuse;
    std::vector<std::string> events;
    std::map<std::string, std::unique_ptr<StreamDouble>> streams;
    // Kept alive so late checks on a released double stay valid.
    std::vector<std::unique_ptr<StreamDouble>> released;
};

}  // namespace brimlet_test

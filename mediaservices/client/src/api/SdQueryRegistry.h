// Every discovery query of the process under a small handle, whether it runs,
// and the cancel of running queries when the client shuts down.
#pragma once

#include "qmx/QmxClient.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

namespace qmx {

struct SdQueryEntry {
    explicit SdQueryEntry(qmx_sd_query_impl_t* q) : query(q) {}
    ~SdQueryEntry();
    SdQueryEntry(const SdQueryEntry&) = delete;
    SdQueryEntry& operator=(const SdQueryEntry&) = delete;

    // Changed only by compare-and-swap: 0 idle, 1 running.
    bool setPending(uint32_t from, uint32_t to) { return pending.compare_exchange_strong(from, to); }

    qmx_sd_query_impl_t* query;
    std::atomic<uint32_t> pending{0};
};

class SdQueryRegistry {
public:
    static SdQueryRegistry& instance();

    // Gives the entry the next handle and keeps it; returns the handle.
    uint32_t add(const std::shared_ptr<SdQueryEntry>& entry);
    std::shared_ptr<SdQueryEntry> find(uint32_t handle);
    // Looks the handle up and, when the client exists, registers the shutdown
    // hook once per client life.
    std::shared_ptr<SdQueryEntry> findForExecute(uint32_t handle, QmxClient* client);
    std::shared_ptr<SdQueryEntry> take(uint32_t handle);
    size_t size();

    // Cancels every running query. The records stay until their destroy: the
    // application still holds them.
    void onShutdown(QmxClient& client);

private:
    SdQueryRegistry() = default;

    std::mutex _lock;
    bool _hookSet = false;
    uint32_t _counter = 1;
    std::map<uint32_t, std::shared_ptr<SdQueryEntry>> _table;
};

}  // namespace qmx

// The discovery registry from many threads at once: queries created, executed,
// cancelled and destroyed while another thread delivers their result events and
// a third runs the client's shutdown hook. The client has no link here, so each
// request fails at once and only the library's own synchronisation is watched.
#include "qmx/QmxClient.h"

#include "qmx/Logger.h"

#include "../src/api/SdQueryRegistry.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <thread>
#include <vector>

namespace {

std::atomic<int> delivered{0};

void onQuery(qmx_event_t, qmx_sd_query_t q, qmx_sd_query_result_list_t*, int, qmx_event_ctx) {
    if (q && q->service_type && q->service_type[0] == '_') ++delivered;
}

void silent(qmx::Logger&) {}

TEST(DiscoveryRegistryRace, EightThreadsWhileEventsArriveAndShutdownRuns) {
    static int argc = 1;
    static char name[] = "tsan";
    static char* argv[] = {name, nullptr};
    qmx::LoggerRepository::setConfigurator(&silent);
    QCoreApplication app(argc, argv);
    auto* client = new qmx::QmxClient;
    qmx::QmxClient::_instance.store(client);

    qmx_event_attr_t attr = nullptr;
    ASSERT_EQ(0, qmx_event_attr_create(&attr));
    ASSERT_EQ(0, qmx_event_attr_sd_query_handler_set(attr, &onQuery));

    std::atomic<bool> done{false};
    std::atomic<uint32_t> lastHandle{2};
    std::thread events([&] {
        qmx_sd_event_t sd{};
        qmx_event_notification_t n{};
        n.event = QMX_EVENT_SD_QUERY_NEW_RESULT;
        n.u.sd = &sd;
        for (uint32_t i = 0; !done.load(); ++i) {
            sd.handle = lastHandle.load() - (i % 4);
            sd.error = (i % 3) ? 0 : 1;
            attr->callHandler(n);
        }
    });
    std::thread hook([&] {
        while (!done.load()) {
            qmx::SdQueryRegistry::instance().onShutdown(*client);
            std::this_thread::yield();
        }
    });

    const int rounds = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                qmx_sd_query_t q = nullptr;
                ASSERT_EQ(0, qmx_sd_query_create("_sip._udp", "lab", nullptr, &q));
                lastHandle.store(q->handle);
                // No link: the request fails and the query stays idle.
                EXPECT_EQ(QMX_ERR_CONNECTION_LOST, qmx_sd_query_execute(q));
                EXPECT_EQ(QMX_ERR_INVALID_SEQUENCE, qmx_sd_query_cancel(q));
                EXPECT_EQ(0, qmx_sd_query_destroy(q));
            }
        });
    for (auto& t : threads) t.join();
    done.store(true);
    events.join();
    hook.join();
    EXPECT_EQ(0u, qmx::SdQueryRegistry::instance().size());

    qmx::QmxClient::_instance.store(nullptr);
    delete client;
    qmx_event_attr_free(attr);
}

// A query whose entry a call still holds outlives its destroy.
TEST(DiscoveryRegistryRace, AnEntryInUseOutlivesItsDestroy) {
    qmx_sd_query_t q = nullptr;
    ASSERT_EQ(0, qmx_sd_query_create("_a._tcp", nullptr, nullptr, &q));
    std::shared_ptr<qmx::SdQueryEntry> held = qmx::SdQueryRegistry::instance().find(q->handle);
    ASSERT_TRUE(held);
    std::thread other([q] { EXPECT_EQ(0, qmx_sd_query_destroy(q)); });
    other.join();
    EXPECT_STREQ("_a._tcp", reinterpret_cast<const char*>(held->query->service_type));
    EXPECT_FALSE(qmx::SdQueryRegistry::instance().find(held->query->handle));
}

}  // namespace

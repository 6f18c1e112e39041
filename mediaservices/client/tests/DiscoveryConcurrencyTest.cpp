// Eight application threads create, execute, cancel and destroy queries while
// the service pushes their results and the events that end them.
#include "ClientTestSupport.h"

#include <QTemporaryDir>

#include <atomic>
#include <thread>
#include <vector>

using dorseltest::ServiceFixture;

namespace {

std::atomic<int> delivered{0};

void onQuery(qmx_event_t, qmx_sd_query_t q, qmx_sd_query_result_list_t* r, int, qmx_event_ctx) {
    // The record and the results stay valid for the whole callback.
    if (q && q->service_type && r) ++delivered;
}

class DiscoveryConcurrency : public ServiceFixture {};

TEST_F(DiscoveryConcurrency, EightThreadsWhileResultsArrive) {
    QTemporaryDir dir;
    QFile f(dir.filePath("sd.script"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("sd result _sip._udp sip:a@lab 7 zone=a\nsd result _sip._udp sip:b@lab\nsd end 1\n");
    f.close();
    service({"--script", f.fileName()});
    ASSERT_EQ(0, init(5000));
    qmx_event_attr_t attr = nullptr;
    ASSERT_EQ(0, qmx_event_attr_create(&attr));
    qmx_event_attr_dispatch_mode_set(attr, QMX_EVENT_DISPATCH_PUSH);
    qmx_event_attr_sd_query_handler_set(attr, &onQuery);
    ASSERT_EQ(0, qmx_event_enable(attr));

    const int rounds = 25;
    std::atomic<int> executed{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            struct Done {
                std::atomic<int>& n;
                ~Done() { ++n; }
            } done{finished};
            for (int i = 0; i < rounds; ++i) {
                qmx_sd_query_t q = nullptr;
                ASSERT_EQ(0, qmx_sd_query_create("_sip._udp", "lab", nullptr, &q));
                const int r = qmx_sd_query_execute(q);
                EXPECT_EQ(0, r);
                if (r == 0) ++executed;
                // Ended by the service meanwhile, or cancelled here.
                const int c = qmx_sd_query_cancel(q);
                EXPECT_TRUE(c == 0 || c == QMX_ERR_INVALID_SEQUENCE) << c;
                if ((t + i) % 2) qmx_sd_query_execute(q);  // destroyed while it may run
                EXPECT_EQ(0, qmx_sd_query_destroy(q));
            }
        });
    // The service's output is drained meanwhile, or it would block on a full pipe.
    while (finished.load() < 8) serviceOutput();
    for (auto& t : threads) t.join();
    EXPECT_EQ(8 * rounds, executed.load());
    EXPECT_EQ(0, qmx_exit());
    EXPECT_GT(delivered.load(), 0);
    qmx_event_attr_free(attr);
}

}  // namespace

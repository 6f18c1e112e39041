// Eight application threads call the service while it pushes events, then the
// client exits with deliveries still queued.
#include "ClientTestSupport.h"

#include <atomic>
#include <thread>
#include <vector>

using dorseltest::ServiceFixture;

namespace {

std::atomic<int> pushed{0};

class Count : public EventHandler {
public:
    void handle(const qmx_event_notification_t&, qmx_event_ctx) override { ++pushed; }
};

class Concurrency : public ServiceFixture {};

TEST_F(Concurrency, EightCallersWhileEventsPushAndTheClientExits) {
    pushed = 0;  // a repeated run counts afresh
    service({"0x0301=0,events=4,payload="});
    ASSERT_EQ(0, init(5000));
    qmx_event_attr_t attr = nullptr;
    ASSERT_EQ(0, qmx_event_attr_create(&attr));
    qmx_event_attr_dispatch_mode_set(attr, QMX_EVENT_DISPATCH_PUSH);
    attr->setSubscription(new Count, QMX_EVENT_FLOW_DESTROYED);
    ASSERT_EQ(0, qmx_event_enable(attr));

    const int calls = 40;
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < calls; ++i) {
                qmx_version_t v;
                if (qmx_get_srv_version(&v) == 0) ++ok;
                // Refused in push mode, or by the guard when another thread is in it.
                const int r = qmx_event_dispatch();
                EXPECT_TRUE(r == QMX_ERR_INVALID_SEQUENCE || r == QMX_ERR_OPERATION_PENDING) << r;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(8 * calls, ok.load());
    EXPECT_EQ(0, qmx_exit());
    // Shutdown ran every delivery already posted; the rest arrived after the
    // subscription ended or were dropped with the connection.
    EXPECT_GT(pushed.load(), 0);
    EXPECT_LE(pushed.load(), 8 * calls * 4);
    qmx_event_attr_free(attr);
}

}  // namespace

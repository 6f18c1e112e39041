// Eight application threads call the service while it pushes events, and the
// client exits while they are still calling and deliveries are still queued.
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

    // The callers keep calling through the exit: each call either completes or
    // is refused cleanly once the client is going or gone.
    const int calls = 200;
    std::atomic<int> ok{0}, refused{0};
    std::atomic<bool> exited{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < calls; ++i) {
                qmx_version_t v;
                const int r = qmx_get_srv_version(&v);
                if (r == 0) ++ok;
                else {
                    ++refused;
                    EXPECT_TRUE(r == QMX_ERR_NO_INIT || r == QMX_ERR_CONNECTION_LOST) << r;
                }
                // Refused in push mode, or by the guard when another thread is in it.
                const int d = qmx_event_dispatch();
                EXPECT_TRUE(d == QMX_ERR_INVALID_SEQUENCE || d == QMX_ERR_OPERATION_PENDING || d == QMX_ERR_NO_INIT) << d;
                if (exited.load() && i > 0) break;
            }
        });
    ASSERT_TRUE(dorseltest::waitFor([&] { return ok.load() >= 40 && pushed.load() > 0; }, 60000));
    EXPECT_EQ(0, qmx_exit());
    exited = true;
    for (auto& t : threads) t.join();
    EXPECT_GT(ok.load(), 0);
    // Shutdown ran every delivery already posted; the rest arrived after the
    // subscription ended or were dropped with the connection.
    EXPECT_GT(pushed.load(), 0);
    EXPECT_LE(pushed.load(), 4 * ok.load() + 4 * refused.load());
    qmx_event_attr_free(attr);
}

}  // namespace

// The process-wide request-handle counter: its first values, a value consumed
// by a failed request, distinct values for concurrent requests, and the bytes
// of a request against vectors written apart. Its own program, so that the
// first request of the process is this file's.
#include "ClientTestSupport.h"

#include <arpa/inet.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

using dorseltest::logged;
using dorseltest::ServiceFixture;

namespace {

class RegHandles : public ServiceFixture {};

// Expects the values 1 and 2 exactly, so no other request in this process may come first. Keep it
// as the first test here.
TEST_F(RegHandles, FirstHandlesAreOneAndTwoEvenAfterAFailure) {
    const qmx_netaddr_t to = dorseltest::ipv4("127.0.0.1", 7000);
    qmx_reg_request_attr_t* req = nullptr;
    ASSERT_EQ(0, qmx_reg_request_attr_create(&req, "printing", &to));
    // Refused before the copy: no value is taken.
    qmxtest::CaptureBackend::take();
    // A missing handle pointer is reported before the missing init, so the code is -3 although
    // there is no client yet.
    EXPECT_EQ(-3, qmx_reg_request(req, nullptr));
    EXPECT_TRUE(logged("qmx_reg_request cannot be called with NULL attr or NULL request_handle"));
    // Neither a real handle nor zero, so the zero checked after the failure must have been written
    // by the call.
    uint64_t handle = 77;
    EXPECT_EQ(-2, qmx_reg_request(req, &handle));
    EXPECT_EQ(0u, handle);
    EXPECT_TRUE(logged("qmx_reg_request cannot be called before qmx_init()"));

    // The service is told to answer this request with -6. The request is therefore sent and fails
    // there, which is late enough to use up a value.
    service({"0x0801=-6"});
    ASSERT_EQ(0, init());
    handle = 77;
    EXPECT_EQ(-6, qmx_reg_request(req, &handle));
    EXPECT_EQ(0u, handle);  // the value 1 was consumed
    EXPECT_TRUE(logged("QMX_EVENT_SR_REG_RESPONSE should be subscribed to before calling qmx_reg_request"));
    EXPECT_EQ(0, qmx_exit());
    stopService();

    // A new service and a new client, yet the next handle is 2: the counter belongs to the process
    // and is not reset by qmx_exit().
    service({"0x0801=0"});
    ASSERT_EQ(0, init());
    EXPECT_EQ(0, qmx_reg_request(req, &handle));
    EXPECT_EQ(2u, handle);
    qmx_reg_request_attr_free(req);
}

TEST_F(RegHandles, ConcurrentRequestsGetDistinctHandles) {
    service({"0x0801=0"});
    ASSERT_EQ(0, init(5000));
    const qmx_netaddr_t to = dorseltest::ipv4("127.0.0.1", 7000);
    qmx_reg_request_attr_t* req = nullptr;
    ASSERT_EQ(0, qmx_reg_request_attr_create(&req, "printing", &to));
    const int threads = 8, each = 25;
    // One list for each thread, created before the threads start. Each thread appends only to its
    // own, so no lock is needed around the results.
    std::vector<std::vector<uint64_t>> got(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) {
                uint64_t h = 0;
                // A failed request is simply not recorded; it shows up later as a total below 8 *
                // 25 = 200.
                if (qmx_reg_request(req, &h) == 0) got[t].push_back(h);
            }
        });
    // The lists may be read only after every thread has ended.
    for (std::thread& t : pool) t.join();
    std::set<uint64_t> all;
    size_t n = 0;
    for (const auto& v : got) {
        n += v.size();
        all.insert(v.begin(), v.end());
    }
    EXPECT_EQ(size_t(threads * each), n);
    // A set drops duplicates, so equal sizes mean that no handle was given out twice. Zero must
    // not appear, since it is what a failed request leaves behind.
    EXPECT_EQ(n, all.size());
    EXPECT_EQ(0u, all.count(0));
    qmx_reg_request_attr_free(req);
}

TEST_F(RegHandles, RequestBytesEqualStructVectors) {
    const QString rec = dorseltest::tempPath("reg_vectors.rec");
    QFile::remove(rec);
    service({"--record", rec, "0x0801=0"});
    ASSERT_EQ(0, init());
    const qmx_netaddr_t to = dorseltest::ipv4("192.0.2.44", 7000);
    qmx_reg_request_attr_t* req = nullptr;
    ASSERT_EQ(0, qmx_reg_request_attr_create(&req, "printing", &to));
    // 0x100 has a low byte of 0, so the flag stays off although the number is not zero; 1 then
    // turns it on.
    ASSERT_EQ(0, qmx_reg_request_attr_set_send_nghbr(req, 0x100));  // the low byte counts
    EXPECT_FALSE(req->send_neighbors);
    ASSERT_EQ(0, qmx_reg_request_attr_set_send_nghbr(req, 1));
    uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
    // The length is given separately, as the five bytes have no terminating zero.
    qmx_buff_val_t data{5, hello};
    ASSERT_EQ(0, qmx_reg_request_attr_set_app_data(req, &data));
    uint64_t handle = 0;
    ASSERT_EQ(0, qmx_reg_request(req, &handle));
    qmx_reg_request_attr_free(req);
    EXPECT_EQ(0, qmx_exit());

    QFile f(rec);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QByteArray recorded;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("801 ")) recorded += line + "\n";
    QProcess p;
    // The script gets the same name, address, port and data as the request. The handle is passed
    // as received, because its value depends on how many requests this process made before.
    p.start("python3", {VECTORS_SCRIPT, "printing", "192.0.2.44", "7000", "1", "0", "hello",
                        QString::number(handle), "x", "1,0,0,0,0,0", "2,0,0,0,0,0"});
    ASSERT_TRUE(p.waitForFinished(60000));
    QByteArray expected;
    for (const QByteArray& line : p.readAllStandardOutput().split('\n'))
        if (line.startsWith("801 ")) expected += line + "\n";
    // Two empty texts would compare equal, so a script that printed nothing of use must fail here.
    EXPECT_FALSE(expected.isEmpty());
    EXPECT_EQ(expected, recorded);
}

}  // namespace

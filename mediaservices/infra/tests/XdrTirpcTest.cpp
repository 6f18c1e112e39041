// Our bytes beside libtirpc's XDR routines writing the same values.
#include "LogCapture.h"
#include "TirpcRecords.h"
#include "XdrTestUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <vector>

namespace {

using namespace qmxtest;

// Runs a tirpc encoder into a buffer and returns what it wrote.
QByteArray tirpcEncode(const std::function<bool_t(XDR*)>& proc) {
    // One mebibyte holds the whole stream, because an xdrmem stream cannot grow and a record that
    // does not fit makes proc return false. EXPECT_TRUE does not leave the function, so a failed
    // encoder still yields the bytes written up to that point.
    std::vector<char> buf(1 << 20);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    EXPECT_TRUE(proc(&x));
    // The position counts from the buffer's start, so it is the encoded length. The bytes are
    // copied before buf goes away.
    QByteArray out(buf.data(), static_cast<int>(xdr_getpos(&x)));
    xdr_destroy(&x);
    return out;
}

// Succeeds only when proc returns true and the position has reached the end of the input, so
// leftover bytes count as failure. Pass a zeroed value, since XDR routines allocate only where
// they find null pointers; the caller frees the result with xdr_free.
template <typename T>
bool_t tirpcDecode(const QByteArray& bytes, T* value, bool_t (*proc)(XDR*, T*)) {
    XDR x;
    // The cast only satisfies the signature; decoding reads the buffer.
    xdrmem_create(&x, const_cast<char*>(bytes.constData()), static_cast<u_int>(bytes.size()), XDR_DECODE);
    const bool_t ok = proc(&x, value);
    const bool consumed = xdr_getpos(&x) == static_cast<u_int>(bytes.size());
    xdr_destroy(&x);
    return ok && consumed;
}

// TearDown runs even when an ASSERT ends a test body early.
class XdrTirpc : public ::testing::Test {
protected:
    void SetUp() override { resetLogging(); }
    void TearDown() override { qmx::LoggerRepository::clearRepository(); }
};

TEST_F(XdrTirpc, PresentString) {
    // xdr_string writes just length and bytes and cannot express null, so a presence word goes
    // first.
    const QByteArray theirs = tirpcEncode([](XDR* x) {
        bool_t present = TRUE;
        char text[] = "abcde";
        char* p = text;
        return xdr_bool(x, &present) && xdr_string(x, &p, 100);
    });
    // Presence 1, length 5, five characters, then three zero bytes to reach a multiple of four.
    EXPECT_EQ(theirs, hexBytes("00 00 00 01 00 00 00 05 61 62 63 64 65 00 00 00"));
    qmx::CppXdrWriter w;
    char* s = ::strdup("abcde");
    w.handle("s", s);
    EXPECT_EQ(w.getOutput(), theirs);
    std::free(s);
}

TEST_F(XdrTirpc, ClientAttributes) {
    const QByteArray theirs = tirpcEncode([](XDR* x) {
        qmx_client_attr_t a{};
        unsigned char domain[] = "a";
        a.credentials.domain = domain;
        return tirpc::structure<qmx_client_attr_t>(x, &a, [](XDR* x, qmx_client_attr_t* a) -> bool_t {
            return tirpc::structure<qmx_map_t>(x, &a->properties,
                                               [](XDR* x, qmx_map_t* m) -> bool_t { return xdr_u_int(x, &m->items_count); }) &&
                   tirpc::structure<qmx_credentials_t>(x, &a->credentials, [](XDR* x, qmx_credentials_t* c) -> bool_t {
                       return tirpc::enumeration(x, &c->creds_type) && tirpc::ustring(x, &c->domain) &&
                              tirpc::ustring(x, &c->trustedCA) && tirpc::reserved(x, &c->reserved);
                   });
        });
    });
    // The outer length word takes 4 bytes, properties 4 + 4, and credentials 28: its length word,
    // the type, 12 for the domain "a" (presence, length, padded character), 4 for the absent
    // trustedCA and 4 for reserved.
    EXPECT_EQ(theirs.size(), 40);
    qmx_client_attr_t ours{};
    // Needs a heap copy because release frees it, unlike the stack array above, which is only
    // encoded.
    ours.credentials.domain = ustr("a");
    EXPECT_EQ(hexOf(encode(ours)), hexOf(theirs));
    release(ours);
    Decoded<qmx_client_attr_t> back(theirs);
    ASSERT_TRUE(back.ok);
    EXPECT_STREQ(reinterpret_cast<char*>(back.value.credentials.domain), "a");
}

TEST_F(XdrTirpc, AddressesAndPhysicalAddress) {
    qmx_pz_reverse_target_conf_t t{};
    t.proxy_addr = ipv4("192.0.2.1", 5060);
    const QByteArray theirs4 = tirpcEncode([&](XDR* x) {
        return tirpc::structure<sockaddr_storage>(x, &t.proxy_addr, tirpc::netaddr);
    });
    // The body is 12 bytes (0x0C): family 2, port 5060 as 0x13C4 in host-order value, and the four
    // address bytes.
    EXPECT_EQ(theirs4, hexBytes("00 00 00 0C 00 00 00 02 00 00 13 C4 C0 00 02 01"));
    EXPECT_EQ(encode(t), theirs4);
    t.proxy_addr = ipv6("fe80::1:2", 1);
    const QByteArray theirs6 = tirpcEncode([&](XDR* x) {
        return tirpc::structure<sockaddr_storage>(x, &t.proxy_addr, tirpc::netaddr);
    });
    EXPECT_EQ(encode(t), theirs6);
    Decoded<qmx_pz_reverse_target_conf_t> back(theirs6);
    EXPECT_TRUE(qmx_netaddr_eq(&back.value.proxy_addr, &t.proxy_addr));

    qmx_physaddr_t mac{};
    mac.hw_family = QMX_PHYSADDR_MAC6;
    std::memcpy(mac.addr.mac6, "\x00\x1b\x21\x3c\x4d\x5e", 6);
    EXPECT_EQ(encode(mac), tirpcEncode([&](XDR* x) { return tirpc::physaddr(x, &mac); }));
    // Only the selector changes, so both encoders read the same union storage through the other
    // arm.
    mac.hw_family = QMX_PHYSADDR_MAC8;
    EXPECT_EQ(encode(mac), tirpcEncode([&](XDR* x) { return tirpc::physaddr(x, &mac); }));
}

TEST_F(XdrTirpc, FlowDestroyedNotificationAndFlowList) {
    qmx_event_notification_t n{};
    n.event = QMX_EVENT_FLOW_DESTROYED;
    uint64_t handle = 5;
    n.u.handle = &handle;
    const QByteArray theirs = tirpcEncode([&](XDR* x) { return tirpc::flowDestroyed(x, &n); });
    // The length 0x10 covers the event word, a presence word for the handle pointer and the 8-byte
    // handle.
    EXPECT_EQ(theirs, hexBytes("00 00 00 10 02 BC 00 01 00 00 00 01 00 00 00 00 00 00 00 05"));
    EXPECT_EQ(encode(n), theirs);

    qmx_flow_list_t l{};
    // The stack array must not be passed to release. Its values exercise all bits set and the
    // order of all eight bytes.
    uint64_t handles[3] = {1, 0xFFFFFFFFFFFFFFFFull, 0x0102030405060708ull};
    l.handles_count = 3;
    l.handles = handles;
    const QByteArray list = tirpcEncode([&](XDR* x) { return tirpc::flowList(x, &l); });
    EXPECT_EQ(encode(l), list);
    Decoded<qmx_flow_list_t> back(list);
    // Stops here on failure, before handles is indexed.
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(back.value.handles[1], 0xFFFFFFFFFFFFFFFFull);
}

TEST_F(XdrTirpc, NumbersAndDoubles) {
    qmx_variant_t v{};
    v.datatype = QMX_DATATYPE_DOUBLE;
    v.u.dvalue = -1234.5678;
    const QByteArray theirs = tirpcEncode([&](XDR* x) {
        return tirpc::structure<qmx_variant_t>(x, &v, [](XDR* x, qmx_variant_t* v) -> bool_t {
            return tirpc::enumeration(x, &v->datatype) && xdr_double(x, &v->u.dvalue);
        });
    });
    EXPECT_EQ(encode(v), theirs);
    Decoded<qmx_variant_t> back(theirs);
    // Exact equality is right, since XDR carries the double's 64 bits unrounded.
    EXPECT_EQ(back.value.u.dvalue, -1234.5678);

    qmx_pz_report_upload_event_t e{};
    // A negative value checks the sign: -8 travels as FF FF FF F8.
    e.error = -8;
    const QByteArray up = tirpcEncode([&](XDR* x) {
        return tirpc::structure<qmx_pz_report_upload_event_t>(x, &e, [](XDR* x, qmx_pz_report_upload_event_t* e) -> bool_t {
            return xdr_int(x, &e->error) && tirpc::structure<qmx_string_list_t>(x, &e->headers, [](XDR* x, qmx_string_list_t* l) -> bool_t {
                       return tirpc::list(x, &l->strings, &l->strings_count, tirpc::ustring);
                   });
        });
    });
    EXPECT_EQ(encode(e), up);
}

TEST_F(XdrTirpc, FullyPopulatedNeighbourBothWays) {
    // Each start shifts the filler's shared counter, so selectors taken modulo 3 land on different
    // values: start 1 gives 1, 2, 0 for consecutive selectors.
    for (uint32_t start = 0; start < 3; ++start) {
        qmx_nghbr_t n{};
        Filler f(3, start);
        f.handle(nullptr, n);
        const QByteArray ours = encode(n);
        const QByteArray theirs = tirpcEncode([&](XDR* x) { return tirpc::nghbr(x, &n); });
        EXPECT_EQ(hexOf(ours), hexOf(theirs)) << start;

        // Their decoder reads our bytes back to the same values.
        qmx_nghbr_t viaTirpc{};
        ASSERT_TRUE(tirpcDecode(ours, &viaTirpc, tirpc::nghbr));
        // Re-encoding compares contents; the two structs hold different pointers.
        EXPECT_EQ(encode(viaTirpc), ours);
        // Each copy is freed by the library that allocated it: xdr_free reruns the same routine in
        // XDR_FREE mode, and release handles the filler's allocations.
        xdr_free(reinterpret_cast<xdrproc_t>(tirpc::nghbr), reinterpret_cast<char*>(&viaTirpc));
        release(n);
    }
}

}  // namespace

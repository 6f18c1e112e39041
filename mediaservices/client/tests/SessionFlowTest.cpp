// Sessions and flows against the stand-in service: the checks before anything
// is sent, results passed through, outputs on failure, the stored state, the
// flow-destroyed event, and the request bytes against vectors written apart.
#include "ClientTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>

using dorseltest::ipv4;
using dorseltest::logged;
using dorseltest::ServiceFixture;

namespace {

// The tests create sessions and flows through the client and check three things: what is refused
// locally, what the service's answers turn into, and which bytes are sent. Small helpers build
// socket addresses and read the recording, a text file with one request per line that starts with
// the function id. A typical test calls service() with its scripted answers or recording path,
// then init(), and reads a recording only after sync() or qmx_exit(). Flow-destroyed events arrive
// through a callback that leaves its findings in two atomics, which the test polls.
sockaddr_storage v6(const char* ip, uint16_t port) {
    sockaddr_storage s{};
    auto* a = reinterpret_cast<sockaddr_in6*>(&s);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &a->sin6_addr);
    return s;
}

sockaddr_storage local(uint16_t port) {
    sockaddr_storage s{};
    s.ss_family = AF_UNIX;
    uint16_t p = htons(port);
    // Bytes 2 and 3 are where the IPv4 and IPv6 address structs keep their port, in network order:
    // 5004 is 0x138c and is stored as 13 8c. The address thus shows a non-zero port there although
    // its family has none.
    std::memcpy(reinterpret_cast<char*>(&s) + 2, &p, 2);
    return s;
}

QString tempFile(const char* name) {
    const QString path = dorseltest::tempPath("") + name;
    // A recording left by an earlier run would otherwise be read as requests of this one.
    QFile::remove(path);
    return path;
}

// The function ids recorded by the stand-in, in order.
QStringList recordedIds(const QString& file) {
    QFile f(file);
    QStringList ids;
    // A recording that cannot be opened gives the same empty list as one without requests.
    if (!f.open(QIODevice::ReadOnly)) return ids;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (!line.isEmpty()) ids << QString::fromLatin1(line.split(' ').value(0));
    return ids;
}

// The callback writes these while the test body polls them, hence atomics. Nothing resets them, so
// the waits for 1 and 2 count deliveries from the start of the process.
std::atomic<int> destroyedCalls{0};
std::atomic<uint64_t> lastDestroyed{0};
void onFlowDestroyed(qmx_event_t event, qmx_flow_handle_t flow, qmx_event_ctx ctx) {
    if (event == QMX_EVENT_FLOW_DESTROYED && ctx.value == 7) {
        // The handle is stored before the count goes up, so a test that has seen the new count
        // also reads the handle belonging to it.
        lastDestroyed = flow;
        ++destroyedCalls;
    }
}

class SessionFlow : public ServiceFixture {};

TEST_F(SessionFlow, FlowCreationChecksInOrderAndNothingSent) {
    const QString rec = tempFile("checks.rec");
    service({"--record", rec});
    const sockaddr_storage a4 = ipv4("10.0.0.1", 5004), b4 = ipv4("10.0.0.2", 6004), b6 = v6("2001:db8::2", 6004);
    const sockaddr_storage zero = ipv4("10.0.0.2", 0), u1 = local(5004), u2 = local(6004);
    qmx_flow_attr_t attr{};
    qmx_flow_handle_t h = 0;
    // The calls are kept as lambdas so that each runs inside the loop, after init() and with a
    // freshly emptied log. Some cases break two rules at once to pin the order of the checks: "all
    // NULL" must report the handle before the addresses, and "attributes NULL" also passes
    // protocol 132 but must report the attributes.
    struct Case {
        const char* what;
        std::function<int()> call;
        int result;
        const char* message;
    } cases[] = {
        {"all NULL", [&] { return qmx_flow_create(1, nullptr, nullptr, QMX_IP_PROTOCOL_UDP, nullptr); },
         QMX_ERR_INVALID_PARAMETER, "qmx_flow_create: the flow handle is NULL"},
        {"addresses NULL", [&] { return qmx_flow_view_create(1, &a4, nullptr, QMX_IP_PROTOCOL_UDP, &h); },
         QMX_ERR_INVALID_PARAMETER, "qmx_flow_view_create: local_addr or remote_addr cannot be NULL"},
        {"attributes NULL",
         [&] { return qmx_flow_create_with_attr(1, &a4, &b4, static_cast<qmx_ip_protocol_t>(132), nullptr, &h); },
         QMX_ERR_INVALID_PARAMETER, "qmx_flow_create_with_attr: flow_attr is NULL"},
        {"protocol 132", [&] { return qmx_flow_create(1, &a4, &b4, static_cast<qmx_ip_protocol_t>(132), &h); },
         QMX_ERR_INVALID_PARAMETER, "qmx_flow_create: un-supported protocol 132"},
        {"mixed families", [&] { return qmx_flow_view_create(1, &a4, &b6, QMX_IP_PROTOCOL_TCP, &h); },
         QMX_ERR_INVALID_PARAMETER, "qmx_flow_view_create: Inconsistent IP address family"},
        {"remote port 0", [&] { return qmx_flow_create_with_attr(1, &a4, &zero, QMX_IP_PROTOCOL_UDP, &attr, &h); },
         QMX_ERR_INVALID_PARAMETER, "Flow cannot have port 0. Local address port 5004. Remote address port 0"},
    };
    ASSERT_EQ(0, init());
    for (const Case& c : cases) {
        // Emptying the capture before each call lets the size check below prove that a refusal
        // logs exactly one message, with none left from the case before.
        qmxtest::CaptureBackend::take();
        EXPECT_EQ(c.result, c.call()) << c.what;
        const QStringList lines = qmxtest::CaptureBackend::messages();
        ASSERT_EQ(1, lines.size()) << c.what;
        EXPECT_EQ(QString(c.message), lines[0]) << c.what;
    }
    // Two local-socket addresses pass every check and cannot be encoded.
    qmxtest::CaptureBackend::take();
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_flow_create(1, &u1, &u2, QMX_IP_PROTOCOL_UDP, &h));
    // The refusal here comes from encoding, not from one of the named checks, so no message with
    // the function's prefix may appear.
    EXPECT_FALSE(logged("qmx_flow_create:"));
    // An acquisition type above 3 is not sent either.
    attr.vm_type = static_cast<qmx_flow_stats_acquisition_type_t>(4);
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_flow_create_with_attr(1, &a4, &b4, QMX_IP_PROTOCOL_UDP, &attr, &h));
    sync();
    // 406 is the id that flow creation requests carry in the recording, so finding it would mean
    // that a refused call was sent after all. The ids found are printed on failure.
    EXPECT_FALSE(recordedIds(rec).contains("406")) << recordedIds(rec).join(' ').toStdString();
    EXPECT_EQ(0, qmx_exit());
    // Before initialisation the argument checks still come first.
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_flow_create(1, &a4, &zero, QMX_IP_PROTOCOL_UDP, &h));
    qmxtest::CaptureBackend::take();
    EXPECT_EQ(QMX_ERR_NO_INIT, qmx_flow_view_create(1, &a4, &b4, QMX_IP_PROTOCOL_UDP, &h));
    EXPECT_TRUE(logged("qmx_flow_view_create: cannot be called before qmx_init()"));
}

TEST_F(SessionFlow, NotInitialisedTexts) {
    qmx_session_attr_t sattr{};
    qmx_flow_attr_t fattr{};
    qmx_session_attr_t* sout = nullptr;
    qmx_flow_attr_t* fout = nullptr;
    qmx_flow_list_t* list = nullptr;
    uint64_t h = 0;
    sockaddr_storage a{}, b{};
    qmx_ip_protocol_t p{};
    // Neither service() nor init() is called here, so every entry must stop at the initialisation
    // check. The arguments are all non-null, because a NULL would be reported first and hide that
    // check. The session and flow variants of set_attr share one text, as do those of get_attr.
    struct Case {
        std::function<int()> call;
        const char* message;
    } cases[] = {
        {[&] { return qmx_session_create(&h); }, "qmx_session_create(_with_attr) cannot be called before qmx_init()"},
        {[&] { return qmx_session_destroy(1); }, "qmx_session_destroy cannot be called before qmx_init()"},
        {[&] { return qmx_session_start(1); }, "qmx_session_start cannot be called before qmx_init()"},
        {[&] { return qmx_session_end(1); }, "qmx_session_end cannot be called before qmx_init()"},
        {[&] { return qmx_session_get_flows(1, &list); }, "qmx_session_get_flows cannot be called before qmx_init()"},
        {[&] { return qmx_session_set_attr(1, &sattr); }, "qmx_xxx_set_attr cannot be called before qmx_init()"},
        {[&] { return qmx_flow_set_attr(1, &fattr); }, "qmx_xxx_set_attr cannot be called before qmx_init()"},
        {[&] { return qmx_session_get_attr(1, &sout); }, "qmx_xxx_get_attr cannot be called before qmx_init()"},
        {[&] { return qmx_flow_get_attr(1, &fout); }, "qmx_xxx_get_attr cannot be called before qmx_init()"},
        {[&] { return qmx_flow_destroy(1); }, "qmx_flow_destroy cannot be called before qmx_init()"},
        {[&] { return qmx_flow_get_session(1, &h); }, "qmx_flow_get_session cannot be called before qmx_init()"},
        {[&] { return qmx_flow_get_5tuple(1, &a, &b, &p); }, "qmx_flow_get_5tuple cannot be called before qmx_init()"},
        {[&] { return qmx_proto_set_status(1, true); }, "qmx_proto_set_status cannot be called before qmx_init()"},
        {[&] {
             qmx_proto_list_t* l = nullptr;
             return qmx_proto_get_all(&l);
         },
         "qmx_proto_get_all cannot be called before qmx_init()"},
        {[&] {
             qmx_client_attr_t c{};
             return qmx_client_set_attr(&c);
         },
         "qmx_client_set_attr cannot be called before qmx_init2()"},
        {[&] {
             qmx_client_attr_t* c = nullptr;
             return qmx_client_get_attr(&c);
         },
         "qmx_client_get_attr cannot be called before qmx_init()"},
    };
    for (const Case& c : cases) {
        qmxtest::CaptureBackend::take();
        EXPECT_EQ(QMX_ERR_NO_INIT, c.call()) << c.message;
        EXPECT_TRUE(logged(c.message)) << c.message;
    }
    EXPECT_EQ(nullptr, sout);
    EXPECT_EQ(nullptr, fout);
    EXPECT_EQ(nullptr, list);
    // The argument checks come first.
    qmxtest::CaptureBackend::take();
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_session_set_attr(1, nullptr));
    EXPECT_TRUE(logged("set_attr: attr is NULL"));
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_flow_get_attr(1, nullptr));
    EXPECT_TRUE(logged("get_attr: attr is NULL"));
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_session_create_with_attr(&h, nullptr));
    EXPECT_TRUE(logged("qmx_session_create(_with_attr): attr is NULL"));
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_flow_get_5tuple(1, &a, nullptr, &p));
    EXPECT_TRUE(logged("qmx_flow_get_5tuple: local_addr, remote_addr and/or protocol is NULL"));
}

TEST_F(SessionFlow, FailuresPassThroughAndLeaveOutputs) {
    // Each argument scripts the answer to one function id: a result code, then optional parts such
    // as payload bytes or withholding the answer. For example 0x0401=-7 comes back from
    // qmx_session_create as QMX_ERR_NO_MEMORY, and the noanswer entry makes the flow list call
    // time out.
    service({"0x0401=-7", "0x0402=-17", "0x0403=1", "0x040d=-16", "0x040b=0,payload=00000010", "0x0409=-5",
             "0x0405=0,noanswer"});
    ASSERT_EQ(0, init(10000));
    uint64_t h = 0;
    EXPECT_EQ(QMX_ERR_NO_MEMORY, qmx_session_create(&h));
    EXPECT_EQ(QMX_ERR_RESOURCE_NOT_FOUND, qmx_session_destroy(5));
    // A positive code of a code-only answer is the service's, passed through.
    EXPECT_EQ(QMX_ERR_NO_MORE_RESOURCE, qmx_session_start(5));
    // Starting from a non-null value proves that the failing call sets the output to NULL rather
    // than leaving it alone.
    qmx_session_attr_t* sattr = reinterpret_cast<qmx_session_attr_t*>(0x1);
    EXPECT_EQ(QMX_ERR_RESOURCE_UNAVAILABLE, qmx_session_get_attr(5, &sattr));
    EXPECT_EQ(nullptr, sattr);
    // An answer that does not decode: -1, the record released and NULL.
    qmx_flow_attr_t* fattr = nullptr;
    EXPECT_EQ(QMX_ERR_FAILED, qmx_flow_get_attr(5, &fattr));
    EXPECT_EQ(nullptr, fattr);
    qmx_flow_list_t* list = nullptr;
    qmx::Rpc::get()->setTimeoutMs(300);  // the one call meant to run out of time
    EXPECT_EQ(QMX_ERR_TIMEOUT, qmx_session_get_flows(5, &list));
    // Back to the value given to init(), so the 5-tuple call below is not cut short by the 300 ms
    // meant for the flow list.
    qmx::Rpc::get()->setTimeoutMs(10000);
    EXPECT_EQ(nullptr, list);
    // The 5-tuple outputs are the caller's own storage, not a returned record, so a failure must
    // leave them as they were. Two different families and protocol 99 make any write visible when
    // compared with the copies.
    sockaddr_storage a = ipv4("192.0.2.1", 1111), b = v6("2001:db8::9", 2222);
    const sockaddr_storage a0 = a, b0 = b;
    qmx_ip_protocol_t p = static_cast<qmx_ip_protocol_t>(99);
    EXPECT_EQ(QMX_ERR_INVALID_HANDLE, qmx_flow_get_5tuple(5, &a, &b, &p));
    EXPECT_EQ(0, std::memcmp(&a, &a0, sizeof a));
    EXPECT_EQ(0, std::memcmp(&b, &b0, sizeof b));
    EXPECT_EQ(99u, uint32_t(p));
}

TEST_F(SessionFlow, SessionsAndFlowsRoundTripWithTheirEvents) {
    service({});
    ASSERT_EQ(0, init());
    qmx_event_attr_t events = nullptr;
    ASSERT_EQ(0, qmx_event_attr_create(&events));
    qmx_event_ctx ctx;
    // onFlowDestroyed counts only events whose context value is 7, so the two numbers must change
    // together.
    ctx.value = 7;
    qmx_event_attr_context_set(events, ctx);
    qmx_event_attr_dispatch_mode_set(events, QMX_EVENT_DISPATCH_PUSH);
    ASSERT_EQ(0, qmx_event_attr_flow_destroyed_handler_set(events, &onFlowDestroyed));
    // Events are enabled before the first flow exists, so that both destructions later in the test
    // are reported.
    ASSERT_EQ(0, qmx_event_enable(events));

    qmx_session_attr_t* sattr = nullptr;
    qmx_session_attr_create(&sattr);
    qmx_map_t* props = nullptr;
    qmx_map_create(&props);
    qmx_map_add(props, "purpose", "call");
    qmx_session_attr_set_properties(sattr, props);
    uint64_t session = 0;
    ASSERT_EQ(0, qmx_session_create_with_attr(&session, sattr));
    // The caller's record is untouched by the call.
    ASSERT_EQ(1u, sattr->properties.items_count);
    EXPECT_STREQ("purpose", reinterpret_cast<const char*>(sattr->properties.items[0].key));
    EXPECT_EQ(0, qmx_session_start(session));

    const sockaddr_storage l4 = ipv4("10.1.1.1", 5004), r4 = ipv4("10.1.1.2", 6004);
    const sockaddr_storage l6 = v6("2001:db8::1", 5060), r6 = v6("2001:db8::2", 5061);
    uint64_t udp = 0, tcp = 0;
    ASSERT_EQ(0, qmx_flow_create(session, &l4, &r4, QMX_IP_PROTOCOL_UDP, &udp));
    ASSERT_EQ(0, qmx_flow_view_create(session, &l6, &r6, QMX_IP_PROTOCOL_TCP, &tcp));
    sockaddr_storage gl{}, gr{};
    qmx_ip_protocol_t gp{};
    ASSERT_EQ(0, qmx_flow_get_5tuple(tcp, &gl, &gr, &gp));
    // The compared length is 28 - 4 = 24 bytes: family 2, port 2, flow info 4 and address 16. The
    // scope id is the last field, so shortening the length drops just that.
    EXPECT_EQ(0, std::memcmp(&l6, &gl, sizeof(sockaddr_in6) - sizeof(uint32_t)));  // scope id is not carried
    EXPECT_EQ(0, std::memcmp(&r6, &gr, sizeof(sockaddr_in6) - sizeof(uint32_t)));
    EXPECT_EQ(QMX_IP_PROTOCOL_TCP, gp);
    uint64_t owner = 0;
    ASSERT_EQ(0, qmx_flow_get_session(udp, &owner));
    EXPECT_EQ(session, owner);
    qmx_flow_list_t* list = nullptr;
    ASSERT_EQ(0, qmx_session_get_flows(session, &list));
    ASSERT_EQ(2u, list->handles_count);
    // The list is expected in order of creation, the UDP flow first. A flow made with the view
    // call is listed like any other.
    EXPECT_EQ(udp, list->handles[0]);
    EXPECT_EQ(tcp, list->handles[1]);
    qmx_flow_list_free(list);

    qmx_flow_attr_t* fattr = nullptr;
    qmx_flow_attr_create(&fattr);
    qmx_flow_set_status(fattr, static_cast<qmx_flow_status_t>(4));
    qmx_flow_set_attr_rtp_cooked(fattr, 10);
    qmx_flow_attr_set_properties(fattr, props);
    ASSERT_EQ(0, qmx_flow_set_attr(udp, fattr));
    EXPECT_EQ(1u, fattr->properties.items_count);
    qmx_flow_attr_free(fattr);
    // The record that was sent is freed and the pointer cleared, so the values checked below can
    // only come from the service's answer.
    fattr = nullptr;
    ASSERT_EQ(0, qmx_flow_get_attr(udp, &fattr));
    uint16_t interval = 0;
    EXPECT_EQ(0, qmx_flow_get_attr_acquisition_interval(fattr, &interval));
    EXPECT_EQ(10, interval);
    // Status 4, interval 10 and the single property are the values set above, now read back.
    EXPECT_EQ(4u, uint32_t(fattr->status));
    EXPECT_EQ(1u, fattr->properties.items_count);
    qmx_flow_attr_free(fattr);

    qmx_map_add(props, "codec", "opus");
    qmx_session_attr_set_properties(sattr, props);
    ASSERT_EQ(0, qmx_session_set_attr(session, sattr));
    qmx_session_attr_t* back = nullptr;
    ASSERT_EQ(0, qmx_session_get_attr(session, &back));
    // "purpose" was there from the creation, and "codec" has been added since, which makes 2.
    EXPECT_EQ(2u, back->properties.items_count);
    qmx_session_attr_free(back);

    // A map above the wire limit: the request cannot be encoded, nothing is sent.
    qmx_map_t* big = nullptr;
    qmx_map_create(&big);
    // The keys run from k0 to k1024, which are 1025 different names, so no add replaces an earlier
    // entry.
    for (int i = 0; i < 1025; ++i) qmx_map_add(big, ("k" + std::to_string(i)).c_str(), "v");
    qmx_session_attr_t huge{};
    huge.properties = *big;  // shared for the call, as a set call does
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_session_set_attr(session, &huge));
    // huge holds only a plain struct copy of the map and so points at the same items. Freeing big
    // releases them; freeing them through huge as well would release them twice.
    qmx_map_free(big);
    EXPECT_EQ(QMX_ERR_INVALID_HANDLE, qmx_flow_destroy(0xdead));

    ASSERT_EQ(0, qmx_flow_destroy(udp));
    // The event travels apart from the answer to the destroy call, so it may arrive after that
    // call has returned.
    ASSERT_TRUE(dorseltest::waitFor([] { return destroyedCalls.load() == 1; }));
    EXPECT_EQ(udp, lastDestroyed.load());
    EXPECT_EQ(0, qmx_session_end(session));
    ASSERT_EQ(0, qmx_session_destroy(session));
    // The UDP flow is already gone, so destroying the session takes only the TCP flow with it and
    // the count moves from 1 to 2. That flow's handle is then refused.
    ASSERT_TRUE(dorseltest::waitFor([] { return destroyedCalls.load() == 2; }));
    EXPECT_EQ(tcp, lastDestroyed.load());
    EXPECT_EQ(QMX_ERR_INVALID_HANDLE, qmx_flow_get_session(tcp, &owner));
    qmx_map_free(props);
    qmx_session_attr_free(sattr);
    EXPECT_EQ(0, qmx_exit());
    qmx_event_attr_free(events);
}

// A session's flows are listed as one counted list of at most 1024 handles:
// the stand-in refuses the flow past that, and the list still comes whole.
TEST_F(SessionFlow, StandInRefusesTheFlowPastTheListLimit) {
    service({});
    ASSERT_EQ(0, init(10000));
    uint64_t session = 0;
    ASSERT_EQ(0, qmx_session_create(&session));
    const sockaddr_storage remote = ipv4("10.1.1.2", 6004);
    for (int i = 0; i < 1024; ++i) {
        // The local ports run from 2000 to 3023, so each flow has its own 5-tuple. The extra flow
        // below uses port 4000, outside that range, so it can only be refused for the number of
        // flows and not as a duplicate.
        const sockaddr_storage local = ipv4("10.1.1.1", uint16_t(2000 + i));
        uint64_t flow = 0;
        ASSERT_EQ(0, qmx_flow_create(session, &local, &remote, QMX_IP_PROTOCOL_UDP, &flow)) << i;
        if (i % 64 == 0) serviceOutput();  // the stand-in prints a line per flow: keep its pipe open
    }
    const sockaddr_storage local = ipv4("10.1.1.1", 4000);
    uint64_t flow = 0;
    EXPECT_EQ(QMX_ERR_NO_RESOURCES, qmx_flow_create(session, &local, &remote, QMX_IP_PROTOCOL_UDP, &flow));
    qmx_flow_list_t* list = nullptr;
    ASSERT_EQ(0, qmx_session_get_flows(session, &list));
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(1024u, list->handles_count);
    qmx_flow_list_free(list);
    EXPECT_TRUE(serviceOutput().contains("already holds 1024 flows"));
}

TEST_F(SessionFlow, RequestBytesEqualStructVectors) {
    const QString rec = tempFile("session-vectors.rec");
    service({"--record", rec});
    ASSERT_EQ(0, init());
    uint64_t session = 0, flow = 0;
    ASSERT_EQ(0, qmx_session_create(&session));
    const sockaddr_storage l4 = ipv4("10.0.0.1", 5004), r4 = ipv4("10.0.0.2", 6004);
    const sockaddr_storage l6 = v6("2001:db8::1", 5004), r6 = v6("2001:db8::2", 6004);
    // Each creation overwrites flow, so the attribute calls further down and the vector script
    // work with the last one, the IPv6 TCP view.
    ASSERT_EQ(0, qmx_flow_create(session, &l4, &r4, QMX_IP_PROTOCOL_UDP, &flow));
    ASSERT_EQ(0, qmx_flow_view_create(session, &l4, &r4, QMX_IP_PROTOCOL_UDP, &flow));
    ASSERT_EQ(0, qmx_flow_create(session, &l6, &r6, QMX_IP_PROTOCOL_TCP, &flow));
    ASSERT_EQ(0, qmx_flow_view_create(session, &l6, &r6, QMX_IP_PROTOCOL_TCP, &flow));
    qmx_flow_attr_t* attr = nullptr;
    qmx_flow_attr_create(&attr);
    qmx_flow_set_status(attr, static_cast<qmx_flow_status_t>(1));
    qmx_flow_set_attr_rtp_cooked(attr, 5);
    qmx_map_t* props = nullptr;
    qmx_map_create(&props);
    qmx_map_add(props, "codec", "opus");
    qmx_flow_attr_set_properties(attr, props);
    qmx_map_free(props);
    ASSERT_EQ(0, qmx_flow_set_attr(flow, attr));
    // Raw RTP after cooked: the old interval stays in the record but not on the wire.
    qmx_flow_set_status(attr, static_cast<qmx_flow_status_t>(2));
    qmx_flow_set_attr_rtp_raw(attr);
    qmx_map_t* none = nullptr;
    qmx_map_create(&none);
    // An empty map replaces the codec entry, so the second attribute request is expected without
    // properties.
    qmx_flow_attr_set_properties(attr, none);
    qmx_map_free(none);
    ASSERT_EQ(0, qmx_flow_set_attr(flow, attr));
    qmx_flow_attr_free(attr);
    // The client is shut down before the recording is read, so no further requests can be added to
    // it.
    EXPECT_EQ(0, qmx_exit());

    QFile f(rec);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QByteArray recorded;
    // Only lines with the ids 406 and 40a are kept, in the order recorded; the session creation
    // and any other request are left out. Splitting removes the newline, so it is put back to
    // match the script's output.
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("406 ") || line.startsWith("40a ")) recorded += line + "\n";
    QProcess py;
    py.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The service assigns the handles at run time and they are part of the requests, so the script
    // needs both to build its expected lines.
    py.start("python3", {VECTORS_SCRIPT, QString::number(session), QString::number(flow)});
    ASSERT_TRUE(py.waitForFinished(60000));
    ASSERT_EQ(0, py.exitCode());
    // The two texts are compared whole, so a missing, extra or reordered request fails just as a
    // wrong byte does.
    EXPECT_EQ(py.readAllStandardOutput(), recorded);
}

}  // namespace

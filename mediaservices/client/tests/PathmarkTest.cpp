// Pathmark: configuration records and their limits, the refused features,
// sessions on the stand-in with their report, status and failure events.
#include "ClientTestSupport.h"

#include "qmx/model/YangXml.h"
#include "qmx/model/gen/pzep.h"

#include <QFile>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>
#include <functional>
#include <string>

using dorseltest::logged;
using dorseltest::ServiceFixture;
using dorseltest::waitFor;

namespace {

// Held by both handlers while they append. QMutex does not lock twice on one thread, so a test
// must not hold it while it dispatches events.
QMutex pzMutex;
std::vector<qmx_pz_report_info_t> pzReports;
std::vector<std::pair<qmx_event_t, std::string>> pzStatuses;

// Keeps a copy of the record, so a test can read its handle and sequence number after the dispatch
// has returned.
void onPzReport(qmx_event_t, qmx_pz_report_info_t* r, qmx_event_ctx) {
    QMutexLocker lock(&pzMutex);
    pzReports.push_back(*r);
}

// Turns the text into an owned std::string while the event is still at hand. A null text becomes
// an empty string, because a std::string cannot be built from a null pointer.
void onPzStatus(qmx_event_t e, qmx_pz_statusevent_t* s, qmx_event_ctx) {
    QMutexLocker lock(&pzMutex);
    pzStatuses.push_back({e, s->status_string ? reinterpret_cast<char*>(s->status_string) : ""});
}

// Looks at whatever has been captured so far, so a test has to empty the capture first, with
// resetLogging() or take(), for the answer to concern only the calls that follow.
bool noLogs() { return qmxtest::CaptureBackend::messages().isEmpty(); }

TEST(PathmarkRecords, DefaultsAndInit) {
    qmxtest::resetLogging();
    qmx_pz_session_conf_t* s = nullptr;
    ASSERT_EQ(0, qmx_pz_session_conf_create(&s));
    EXPECT_EQ(14u, s->response_timeout_s);
    EXPECT_EQ(50u, s->inactivity_timeout_s);
    EXPECT_EQ(120u, s->session_duration_s);
    EXPECT_EQ(15u, s->collect_period_s);
    EXPECT_EQ(2u, s->pz_report_cache_size);
    // Init does not restore the defaults that create filled in: it clears the whole record, so
    // response_timeout_s goes from 14 to 0.
    qmx_pz_session_conf_init(s);
    const qmx_pz_session_conf_t zero{};
    EXPECT_EQ(0, std::memcmp(&zero, s, sizeof zero));
    qmx_pz_session_conf_free(s);
    // Neither call returns a result, so getting past these two lines is the check that null is
    // accepted.
    qmx_pz_session_conf_init(nullptr);
    qmx_pz_session_conf_free(nullptr);

    qmx_pz_profile_conf_t* p = nullptr;
    ASSERT_EQ(0, qmx_pz_profile_conf_create(&p));
    // A created profile starts as type 6, the type the service also prints when a session is
    // created with no profile at all. Init instead leaves the TCP type with an interval of 0.
    EXPECT_EQ(6u, uint32_t(p->profile_type));
    qmx_pz_profile_conf_init(p);
    EXPECT_EQ(QMX_PZ_PROFILE_VM_TCP, p->profile_type);
    EXPECT_EQ(0u, p->u.vm_tcp.monitoring_interval_s);
    qmx_pz_profile_conf_free(p);

    qmx_pz_reverse_discovery_conf_t* d = nullptr;
    ASSERT_EQ(0, qmx_pz_reverse_discovery_conf_create(&d));
    EXPECT_EQ(10u, d->discovery_timeout_s);
    // The setter stores 100000 as given, far above the default of 10, so no upper limit applies at
    // that value.
    EXPECT_EQ(0, qmx_pz_set_discovery_timeout_s(d, 100000));
    EXPECT_EQ(100000u, d->discovery_timeout_s);
    qmx_pz_reverse_discovery_conf_free(d);

    // The three creates run while this table is being filled, so every message is already captured
    // when the loop starts to look for them.
    struct Create {
        const char* name;
        int r;
    } creates[] = {{"qmx_pz_session_conf_create", qmx_pz_session_conf_create(nullptr)},
                   {"qmx_pz_profile_conf_create", qmx_pz_profile_conf_create(nullptr)},
                   {"qmx_pz_reverse_discovery_conf_create", qmx_pz_reverse_discovery_conf_create(nullptr)}};
    for (const Create& c : creates) {
        EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, c.r);
        EXPECT_TRUE(logged(QString(c.name) + ": Cannot create the requested structure, parameter provided is invalid"))
            << c.name;
    }
}

// The logged name is not the name of the function called: qmx_pz_set_response_timeout_s reports
// itself as qmx_pz_session_conf_set_response_timeout_s. That is why the table spells out each log
// name, and code that searches the logs depends on that spelling.
TEST(PathmarkRecords, SessionSettersStoreAndNameThemselvesOnNull) {
    qmxtest::resetLogging();
    typedef int (*Setter)(qmx_pz_session_conf_t*, uint32_t);
    struct Case {
        Setter set;
        // Pointer to the member the setter should change, so one loop can check that each setter
        // writes its own field.
        uint32_t qmx_pz_session_conf_t::*field;
        const char* logName;
    } cases[] = {
        {qmx_pz_set_response_timeout_s, &qmx_pz_session_conf_t::response_timeout_s,
         "qmx_pz_session_conf_set_response_timeout_s"},
        {qmx_pz_set_inactivity_timeout_s, &qmx_pz_session_conf_t::inactivity_timeout_s,
         "qmx_pz_session_conf_set_inactivity_timeout_s"},
        {qmx_pz_set_session_duration_s, &qmx_pz_session_conf_t::session_duration_s,
         "qmx_pz_session_conf_set_session_duration_s"},
        {qmx_pz_set_collect_period_s, &qmx_pz_session_conf_t::collect_period_s,
         "qmx_pz_session_conf_set_collect_period_s"},
        {qmx_pz_set_pz_report_cache_size, &qmx_pz_session_conf_t::pz_report_cache_size,
         "qmx_pz_session_conf_set_pz_report_cache_size"},
    };
    qmx_pz_session_conf_t s{};
    for (const Case& c : cases) {
        // The largest 32-bit value is accepted and read back whole, which shows that these setters
        // apply no range and do not narrow the number.
        EXPECT_EQ(0, c.set(&s, 0xFFFFFFFFu));
        EXPECT_EQ(0xFFFFFFFFu, s.*c.field) << c.logName;
        EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, c.set(nullptr, 1));
        EXPECT_TRUE(logged(QString(c.logName) + ": session_conf cannot be NULL")) << c.logName;
    }
}

// The value is judged before the profile type. The samples fit a range of 10 to 120 in steps of
// five: 5 and 125 lie outside it, and 11 lies inside but off the step.
TEST(PathmarkRecords, MonitoringIntervalRangeThenType) {
    qmxtest::resetLogging();
    qmx_pz_profile_conf_t p{};
    for (qmx_pz_profile_t type : {QMX_PZ_PROFILE_VM_TCP, QMX_PZ_PROFILE_VM_RTP}) {
        // The type has to be set before the interval, since it decides which member of the union
        // the setter writes.
        ASSERT_EQ(0, qmx_pz_set_profile_type(&p, type));
        for (uint32_t ok : {10u, 15u, 120u}) {
            EXPECT_EQ(0, qmx_pz_set_monitoring_interval_s(&p, ok));
            // Reads the union member that belongs to the current type, so a value stored in the
            // wrong member is noticed.
            EXPECT_EQ(ok, type == QMX_PZ_PROFILE_VM_TCP ? p.u.vm_tcp.monitoring_interval_s
                                                        : p.u.vm_rtp.monitoring_interval_s);
        }
        for (uint32_t bad : {5u, 11u, 125u, 0u}) {
            // Both profile types go through the same bad values. Without emptying the capture, the
            // message for 5 from the TCP round would satisfy the check in the RTP round.
            qmxtest::CaptureBackend::take();
            EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_pz_set_monitoring_interval_s(&p, bad));
            EXPECT_TRUE(logged("qmx_pz_set_monitoring_interval_s: invalid value " + QString::number(bad))) << bad;
        }
    }
    // A valid interval on a profile without one: refused, nothing logged.
    ASSERT_EQ(0, qmx_pz_set_profile_type(&p, QMX_PZ_PROFILE_PLAIN));
    qmxtest::CaptureBackend::take();
    // 15 was accepted above, so this refusal can only come from the profile type. The silence
    // tells the two refusals apart: a bad value is logged, a type without an interval is not.
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_pz_set_monitoring_interval_s(&p, 15));
    EXPECT_TRUE(noLogs());
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_pz_set_monitoring_interval_s(nullptr, 15));
}

// Here the order is the reverse of the monitoring interval's: the type is judged first. A bad
// value on a TCP profile is therefore refused without a message, while the same value on an RTP
// profile is logged.
TEST(PathmarkRecords, RtpValuesTypeThenRange) {
    qmxtest::resetLogging();
    typedef int (*Setter)(qmx_pz_profile_conf_t*, uint32_t);
    struct Case {
        Setter set;
        const char* name;
        uint32_t qmx_pz_vm_rtp_conf_t::*field;
        // The accepted limits with their nearest refused neighbours: max_dropout takes 1 to 20, so
        // 0 and 21 are tried as well, and min_sequence takes 2 to 10, so 1 and 11 are.
        uint32_t tooLow, low, high, tooHigh;
    } cases[] = {
        {qmx_pz_set_max_dropout, "qmx_pz_set_max_dropout", &qmx_pz_vm_rtp_conf_t::max_dropout, 0, 1, 20, 21},
        {qmx_pz_set_max_reorder, "qmx_pz_set_max_reorder", &qmx_pz_vm_rtp_conf_t::max_reorder, 0, 1, 20, 21},
        {qmx_pz_set_min_sequence, "qmx_pz_set_min_sequence", &qmx_pz_vm_rtp_conf_t::min_sequence, 1, 2, 10, 11},
    };
    // Never given a type: a zeroed record counts as a TCP profile.
    qmx_pz_profile_conf_t tcp{};
    qmx_pz_profile_conf_t rtp{};
    ASSERT_EQ(0, qmx_pz_set_profile_type(&rtp, QMX_PZ_PROFILE_VM_RTP));
    for (const Case& c : cases) {
        qmxtest::CaptureBackend::take();
        // The middle value is a valid one, so its refusal is due to the type alone. The outer two
        // would leave a message if the range were looked at first.
        for (uint32_t v : {c.tooLow, c.low, c.tooHigh}) EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, c.set(&tcp, v)) << c.name;
        EXPECT_TRUE(noLogs()) << c.name;
        // The order matters: the high limit is stored last, and the loop over refused values
        // expects to find it still there.
        for (uint32_t v : {c.low, c.high}) {
            EXPECT_EQ(0, c.set(&rtp, v)) << c.name;
            EXPECT_EQ(v, rtp.u.vm_rtp.*c.field);
        }
        for (uint32_t v : {c.tooLow, c.tooHigh}) {
            EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, c.set(&rtp, v)) << c.name;
            EXPECT_TRUE(logged(QString(c.name) + ": invalid value " + QString::number(v))) << c.name << v;
            // A refused value leaves the field alone: after 0 and 21 are turned down, max_dropout
            // still holds 20.
            EXPECT_EQ(c.high, rtp.u.vm_rtp.*c.field);
        }
    }
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_pz_set_rtp_clock_freq(&tcp, "90000"));
}

TEST(PathmarkRecords, ClockTextOwnedAndReleased) {
    qmx_pz_profile_conf_t* p = nullptr;
    ASSERT_EQ(0, qmx_pz_profile_conf_create(&p));
    ASSERT_EQ(0, qmx_pz_set_profile_type(p, QMX_PZ_PROFILE_VM_RTP));
    // An array rather than a literal, because the test overwrites it after the call.
    char text[] = "90000";
    ASSERT_EQ(0, qmx_pz_set_rtp_clock_freq(p, text));
    // The caller's buffer now reads "10000". If the profile had kept the pointer instead of its
    // own copy, the next check would see that text.
    text[0] = '1';
    EXPECT_STREQ("90000", reinterpret_cast<char*>(p->u.vm_rtp.clock_freq));
    // The profile's own text given back: copied before the old one goes.
    ASSERT_EQ(0, qmx_pz_set_rtp_clock_freq(p, reinterpret_cast<char*>(p->u.vm_rtp.clock_freq)));
    EXPECT_STREQ("90000", reinterpret_cast<char*>(p->u.vm_rtp.clock_freq));
    // Null is a valid argument here: it removes the text and reports success.
    ASSERT_EQ(0, qmx_pz_set_rtp_clock_freq(p, nullptr));
    EXPECT_EQ(nullptr, p->u.vm_rtp.clock_freq);
    // Gives the record a text and a number, so that the change of type has both kinds of value to
    // clear.
    ASSERT_EQ(0, qmx_pz_set_rtp_clock_freq(p, "8000"));
    ASSERT_EQ(0, qmx_pz_set_max_dropout(p, 4));
    // A new type releases the text (ASan watches) and zeroes every value.
    ASSERT_EQ(0, qmx_pz_set_profile_type(p, QMX_PZ_PROFILE_VM_RTP));
    // The type was already RTP, so setting the same type again clears the record just as a
    // different one would.
    EXPECT_EQ(nullptr, p->u.vm_rtp.clock_freq);
    EXPECT_EQ(0u, p->u.vm_rtp.max_dropout);
    // Puts a text back so that freeing the profile has one to release as well.
    ASSERT_EQ(0, qmx_pz_set_rtp_clock_freq(p, "8000"));
    qmx_pz_profile_conf_free(p);
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_pz_set_profile_type(nullptr, QMX_PZ_PROFILE_VM_RTP));
}

// The created target is not a plain copy of the address passed in. An IPv6 address keeps family,
// port and address; an unset family keeps only the port; a local socket address comes out as
// zeros. In all three cases create reports success, so a caller cannot tell from the result that
// something was dropped.
TEST(PathmarkRecords, ReverseTargetAddressThroughTheWire) {
    qmxtest::resetLogging();
    qmx_pz_reverse_target_conf_t* t = nullptr;
    // A missing address is refused without a message, and the out pointer stays null.
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_pz_reverse_target_conf_create(&t, nullptr));
    EXPECT_EQ(nullptr, t);
    EXPECT_TRUE(noLogs());

    qmx_netaddr_t v6{};
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&v6);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(5004);
    // Flow information and scope are given nonzero values so that the zeros checked below show
    // they are not carried over.
    in6->sin6_flowinfo = 77;
    in6->sin6_scope_id = 3;
    inet_pton(AF_INET6, "2001:db8::5", &in6->sin6_addr);
    ASSERT_EQ(0, qmx_pz_reverse_target_conf_create(&t, &v6));
    const auto* got6 = reinterpret_cast<const sockaddr_in6*>(&t->proxy_addr);
    EXPECT_EQ(AF_INET6, got6->sin6_family);
    // Both sides are in network byte order, so the port is compared without converting it.
    EXPECT_EQ(htons(5004), got6->sin6_port);
    EXPECT_EQ(0, std::memcmp(&in6->sin6_addr, &got6->sin6_addr, 16));
    EXPECT_EQ(0u, got6->sin6_flowinfo);
    EXPECT_EQ(0u, got6->sin6_scope_id);
    qmx_pz_reverse_target_conf_free(t);

    qmx_netaddr_t none{};
    reinterpret_cast<sockaddr_in*>(&none)->sin_port = htons(7070);
    reinterpret_cast<sockaddr_in*>(&none)->sin_addr.s_addr = htonl(0x01020304);
    ASSERT_EQ(0, qmx_pz_reverse_target_conf_create(&t, &none));
    EXPECT_EQ(0, t->proxy_addr.ss_family);
    EXPECT_EQ(htons(7070), reinterpret_cast<sockaddr_in*>(&t->proxy_addr)->sin_port);
    EXPECT_EQ(0u, reinterpret_cast<sockaddr_in*>(&t->proxy_addr)->sin_addr.s_addr);
    qmx_pz_reverse_target_conf_free(t);

    qmx_netaddr_t local{};
    auto* un = reinterpret_cast<sockaddr_un*>(&local);
    un->sun_family = AF_UNIX;
    std::strcpy(un->sun_path, "/tmp/x");
    ASSERT_EQ(0, qmx_pz_reverse_target_conf_create(&t, &local));
    // The whole storage is compared, so not even the AF_UNIX family may be left in it.
    const qmx_netaddr_t zero{};
    EXPECT_EQ(0, std::memcmp(&zero, &t->proxy_addr, sizeof zero));
    qmx_pz_reverse_target_conf_free(t);
    qmx_pz_reverse_target_conf_free(nullptr);
}

// Gives each test a session record with the default values, which individual tests then adjust,
// and an event attribute that stays null unless the test calls enable().
class Pathmark : public ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        // The vectors belong to the process, not to the fixture, so events of an earlier test
        // would still be in them.
        pzReports.clear();
        pzStatuses.clear();
        ASSERT_EQ(0, qmx_pz_session_conf_create(&_session));
    }
    void TearDown() override {
        // The base is taken down first, so the record and the attribute outlive whatever it still
        // has to close. Tests that never called enable() reach the last call with a null
        // attribute.
        ServiceFixture::TearDown();
        qmx_pz_session_conf_free(_session);
        qmx_event_attr_free(_attr);
    }
    // Sets both handlers before the attribute is enabled. Call it at most once in a test, and
    // before creating a session: a second call would replace _attr, and TearDown frees only the
    // one it finds there.
    void enable(qmx_event_dispatch_mode mode) {
        ASSERT_EQ(0, qmx_event_attr_create(&_attr));
        qmx_event_attr_dispatch_mode_set(_attr, mode);
        ASSERT_EQ(0, qmx_event_attr_pz_report_handler_set(_attr, &onPzReport));
        ASSERT_EQ(0, qmx_event_attr_pz_status_handler_set(_attr, &onPzStatus));
        ASSERT_EQ(0, qmx_event_enable(_attr));
    }
    // Every refused feature, with its fixed code.
    void refusedCalls() {
        // A proper, zeroed record: the four initiator setters answer with an invalid parameter
        // even though they are given a valid pointer and text.
        qmx_pz_remote_initiator_conf_t initiator{};
        qmx_pz_remote_initiator_conf_t* made = nullptr;
        qmx_pz_report_credentials_t* creds = nullptr;
        // The calls are made while the table is built, so the results and out pointers are final
        // before the loop starts. The test runs this once before init and once after, which shows
        // that the codes do not depend on whether a client exists.
        struct Case {
            const char* what;
            int r;
            int expected;
        } cases[] = {
            {"initiator create", qmx_pz_remote_initiator_conf_create(&made), QMX_ERR_SERVICE_UNAVAILABLE},
            {"initiator create NULL", qmx_pz_remote_initiator_conf_create(nullptr), QMX_ERR_SERVICE_UNAVAILABLE},
            {"credentials create", qmx_pz_report_credentials_create(&creds, QMX_PZ_REPORT_CREDENTIAL_NONE),
             QMX_ERR_SERVICE_UNAVAILABLE},
            {"username", qmx_pz_report_credentials_set_username(nullptr, "u"), QMX_ERR_SERVICE_UNAVAILABLE},
            {"password", qmx_pz_report_credentials_set_password(nullptr, "p"), QMX_ERR_SERVICE_UNAVAILABLE},
            {"upload", qmx_pz_report_upload(1, 1, "http://x", nullptr), QMX_ERR_SERVICE_UNAVAILABLE},
            {"upload handler", qmx_event_attr_pz_report_upload_handler_set(nullptr, nullptr),
             QMX_ERR_SERVICE_UNAVAILABLE},
            {"host", qmx_pz_set_remote_initiator_host(&initiator, "h"), QMX_ERR_INVALID_PARAMETER},
            {"userid", qmx_pz_set_remote_initiator_userid(&initiator, "u"), QMX_ERR_INVALID_PARAMETER},
            {"passwd", qmx_pz_set_remote_initiator_passwd(&initiator, "p"), QMX_ERR_INVALID_PARAMETER},
            {"description", qmx_pz_set_remote_initiator_description(&initiator, "d"), QMX_ERR_INVALID_PARAMETER},
        };
        for (const Case& c : cases) EXPECT_EQ(c.expected, c.r) << c.what;
        // Both pointers started as null, so this shows that a refused create hands nothing out
        // that would need freeing.
        EXPECT_EQ(nullptr, made);
        EXPECT_EQ(nullptr, creds);
        EXPECT_EQ(nullptr, initiator.remote_initiator);
        qmx_pz_report_credentials_free(nullptr);
    }
    qmx_pz_session_conf_t* _session = nullptr;
    qmx_event_attr_t _attr = nullptr;
};

TEST_F(Pathmark, ChecksBeforeAndAfterInit) {
    qmx_pz_remote_initiator_conf_t initiator{};
    uint64_t h = 5;
    qmx_pz_status_t status{};
    // Not a usable address, only something other than null, so that the later check can tell
    // whether the call cleared it.
    char* report = reinterpret_cast<char*>(0x1);
    qmx_pz_reverse_discovery_conf_t discovery{};
    qmx_pz_reverse_target_conf_t target{};
    refusedCalls();
    qmxtest::CaptureBackend::take();
    // These four calls fix the order of the checks. A missing handle wins over the initiator, the
    // initiator over everything after it, then comes a missing session record, and the lack of
    // init is reported last. Moving a check would change the code a caller gets when two things
    // are wrong at once.
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_pz_create_session(1, _session, nullptr, &initiator, nullptr));
    EXPECT_EQ(QMX_ERR_SERVICE_UNAVAILABLE, qmx_pz_create_session(1, _session, nullptr, &initiator, &h));
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_pz_create_session(1, nullptr, nullptr, nullptr, &h));
    EXPECT_EQ(QMX_ERR_NO_INIT, qmx_pz_create_session(1, _session, nullptr, nullptr, &h));
    // The reverse variants follow the same pattern: a missing discovery or target record is
    // reported even before init, and only complete arguments lead to the no-init code.
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_pz_create_reverse_session_auto(1, _session, nullptr, nullptr, &h));
    EXPECT_EQ(QMX_ERR_NO_INIT, qmx_pz_create_reverse_session_auto(1, _session, nullptr, &discovery, &h));
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_pz_create_reverse_session_targeted(1, _session, nullptr, nullptr, &h));
    EXPECT_EQ(QMX_ERR_NO_INIT, qmx_pz_create_reverse_session_targeted(1, _session, nullptr, &target, &h));
    EXPECT_EQ(QMX_ERR_NO_INIT, qmx_pz_destroy_session(1));
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_pz_get_flow(1, nullptr));
    EXPECT_EQ(QMX_ERR_NO_INIT, qmx_pz_get_flow(1, &h));
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_pz_get_session_status(1, nullptr));
    EXPECT_EQ(QMX_ERR_NO_INIT, qmx_pz_get_session_status(1, &status));
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_pz_get_report(1, 1, nullptr));
    EXPECT_EQ(QMX_ERR_NO_INIT, qmx_pz_get_report(1, 1, &report));
    // The report pointer is cleared even though the call failed for want of init, so a caller
    // never goes on with its old value.
    EXPECT_EQ(nullptr, report);
    EXPECT_TRUE(noLogs());
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_event_attr_pz_report_handler_set(nullptr, &onPzReport));
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_event_attr_pz_status_handler_set(nullptr, &onPzStatus));

    service({});
    ASSERT_EQ(0, init());
    refusedCalls();
    EXPECT_EQ(QMX_ERR_SERVICE_UNAVAILABLE, qmx_pz_create_session(1, _session, nullptr, &initiator, &h));
    // A profile type the wire cannot carry: refused, nothing sent.
    qmx_pz_profile_conf_t odd{};
    // Only the cast makes this value possible.
    odd.profile_type = qmx_pz_profile_t(7);
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_pz_create_session(1, _session, &odd, nullptr, &h));
    // Synchronise before reading the output: that a request is absent means little while earlier
    // traffic may still be on its way.
    sync();
    EXPECT_FALSE(serviceOutput().contains("0x601")) << serviceOutput().constData();
}

// Follows one session from creation through a report, its status and a scripted failure to its
// end. The steps depend on each other: the report needs the handle and the number from the event,
// and the failure line needs the handle in its text.
TEST_F(Pathmark, SessionReportsStatusAndFailure) {
    service({"--script", dorseltest::scriptFile("pz.txt", "vm ms\n")});
    ASSERT_EQ(0, init());
    // In pull mode the handlers run from the dispatch calls below, so nothing is recorded until
    // the test dispatches. Enabling comes before the session is created, which is also what keeps
    // the subscription warning away.
    enable(QMX_EVENT_DISPATCH_PULL);
    ASSERT_EQ(0, qmx_pz_set_collect_period_s(_session, 40));
    qmx_pz_profile_conf_t* rtp = nullptr;
    ASSERT_EQ(0, qmx_pz_profile_conf_create(&rtp));
    ASSERT_EQ(0, qmx_pz_set_profile_type(rtp, QMX_PZ_PROFILE_VM_RTP));
    ASSERT_EQ(0, qmx_pz_set_rtp_clock_freq(rtp, "90000"));
    ASSERT_EQ(0, qmx_pz_set_monitoring_interval_s(rtp, 20));
    uint64_t h = 0;
    // Empties the capture so that the missing warning is judged for the create call alone.
    qmxtest::CaptureBackend::take();
    ASSERT_EQ(0, qmx_pz_create_session(51, _session, rtp, nullptr, &h));
    EXPECT_FALSE(logged("should be subscribed"));
    // The caller's profile and its clock text are intact and its own.
    EXPECT_STREQ("90000", reinterpret_cast<char*>(rtp->u.vm_rtp.clock_freq));
    EXPECT_EQ(40u, _session->collect_period_s);
    // Freed while the session is still running: creation takes what it needs, and the caller may
    // drop the profile straight away.
    qmx_pz_profile_conf_free(rtp);

    ASSERT_EQ(0, qmx_event_timeddispatch(3000));
    ASSERT_FALSE(pzReports.empty());
    EXPECT_EQ(h, pzReports[0].pz_handle);
    char* text = nullptr;
    // The sequence number comes from the event. The text is handed over to the caller, who
    // releases it with std::free.
    ASSERT_EQ(0, qmx_pz_get_report(h, pzReports[0].seq_number, &text));
    ASSERT_NE(nullptr, text);
    EXPECT_NE(std::string::npos, std::string(text).find("<pz-report ")) << text;
    std::free(text);
    // The old text has just been freed. A value other than null lets the next check see that a
    // failed request sets the pointer to null.
    text = reinterpret_cast<char*>(0x1);
    // No report carries the number 100000, and that gives a range error, not an invalid handle,
    // because the session itself exists.
    EXPECT_EQ(QMX_ERR_VALUE_RANGE, qmx_pz_get_report(h, 100000, &text));
    EXPECT_EQ(nullptr, text);

    qmx_pz_status_t st{};
    ASSERT_EQ(0, qmx_pz_get_session_status(h, &st));
    EXPECT_EQ(QMX_PZ_ACTIVITY_ACTIVE, st.activity);
    ASSERT_NE(nullptr, st.status_string);
    // Only the first seven characters are compared, so the text may go on after "tracing".
    EXPECT_EQ(0, std::strncmp("tracing", reinterpret_cast<char*>(st.status_string), 7));
    // The status text also belongs to the caller, and each successful status call needs its own
    // free.
    std::free(st.status_string);
    uint64_t flow = 0;
    ASSERT_EQ(0, qmx_pz_get_flow(h, &flow));
    // The flow number is the 51 given when the session was created, not the session handle.
    EXPECT_EQ(51u, flow);

    // A scripted failure: the failed event, then the status says so.
    _service->write(("pz fail " + std::to_string(h) + " no route to host\n").c_str());
    // The line has to leave this process before the wait for its effect begins.
    ASSERT_TRUE(_service->waitForBytesWritten(3000));
    // Dispatches in slices of 20 ms and looks through the whole list each time, because other
    // status events may arrive before the failed one.
    ASSERT_TRUE(waitFor([&] {
        qmx_event_timeddispatch(20);
        for (const auto& s : pzStatuses)
            if (s.first == QMX_EVENT_PZ_FAILED) return true;
        return false;
    }));
    bool failedSeen = false;
    for (const auto& s : pzStatuses)
        if (s.first == QMX_EVENT_PZ_FAILED) failedSeen = s.second == "no route to host";
    EXPECT_TRUE(failedSeen);
    // Drops the pointer freed above, so the final free can only act on what the second status call
    // put there.
    st = qmx_pz_status_t{};
    ASSERT_EQ(0, qmx_pz_get_session_status(h, &st));
    // The activity has gone from active to idle, yet the handle stays valid after the failure: the
    // session must still be destroyed, and only a second destroy finds no such handle.
    EXPECT_EQ(QMX_PZ_ACTIVITY_IDLE, st.activity);
    std::free(st.status_string);
    EXPECT_EQ(0, qmx_pz_destroy_session(h));
    EXPECT_EQ(QMX_ERR_INVALID_HANDLE, qmx_pz_destroy_session(h));
}

// The report text is the service's "pz-report" document: it reads back through
// the data model as the report asked for, hops and all.
TEST_F(Pathmark, ReportTextIsAPzReportDocument) {
    service({"--script", dorseltest::scriptFile("pz-doc.txt", "vm ms\n")});
    ASSERT_EQ(0, init());
    enable(QMX_EVENT_DISPATCH_PULL);
    ASSERT_EQ(0, qmx_pz_set_collect_period_s(_session, 20));
    uint64_t h = 0;
    ASSERT_EQ(0, qmx_pz_create_session(52, _session, nullptr, nullptr, &h));
    // Waits for two reports so that the second can be asked for by its own number.
    ASSERT_TRUE(waitFor([&] {
        qmx_event_timeddispatch(20);
        // Taken only after the dispatch has returned. The report handler locks the same mutex, so
        // holding it across the dispatch would block the handler.
        QMutexLocker lock(&pzMutex);
        return pzReports.size() >= 2;
    }));
    const uint32_t seq = pzReports[1].seq_number;
    char* text = nullptr;
    ASSERT_EQ(0, qmx_pz_get_report(h, seq, &text));
    ASSERT_NE(nullptr, text);
    // QByteArray makes its own copy, so the original text can be freed at once.
    const QByteArray doc(text);
    std::free(text);
    pzep::EpPzSessionReportListGrouping::PzReport report;
    ASSERT_TRUE(qmx::xml2yang(pzep::namespaceUri, "pz-report", doc, report)) << doc.constData();
    // The index inside the document equals the number asked for, so the call returned that report
    // and not simply another one of the session.
    EXPECT_EQ(seq, report.getReportIndex());
    const auto& request = report.getPzRequestReportSingleGrouping().getPZReportPerRequest().getPzRequestReportGrouping();
    const auto& hops = request.getPzHopReportListGrouping().getPathmarkHops();
    ASSERT_EQ(2, hops.size());
    // Hop numbers start at one while the list starts at zero, so entry 1 is hop 2.
    EXPECT_EQ(2u, hops[1].getPzHopReportGrouping().getHopNum());
    // The address is a choice of several forms; get<0> reads the first of them.
    EXPECT_EQ(QString("198.51.100.1"), hops[1].getPzHopReportGrouping().getReachabilityAddress().get<0>());
    // Written again, the model gives the same document: nothing was lost on the way.
    EXPECT_EQ(doc, qmx::yang2xml(pzep::namespaceUri, "pz-report", report));
    EXPECT_EQ(0, qmx_pz_destroy_session(h));
}

// No events are enabled here, so creating a session logs the subscription warning. The three
// sessions use different flow numbers, which lets the service's output be matched to each call
// although they share one handle variable.
TEST_F(Pathmark, DefaultProfileReverseCallsAndSubscriptionWarning) {
    service({});
    ASSERT_EQ(0, init());
    uint64_t h = 0;
    qmxtest::CaptureBackend::take();
    ASSERT_EQ(0, qmx_pz_create_session(61, _session, nullptr, nullptr, &h));
    // The warning names the function that was called, so the reverse variant below has its own
    // text. It is only a warning: the call still succeeds.
    EXPECT_TRUE(logged("QMX_EVENT_PZ_REPORT_READY should be subscribed to before calling qmx_pz_create_session in "
                       "order to avoid missing event notifications"));
    qmx_pz_reverse_discovery_conf_t* d = nullptr;
    ASSERT_EQ(0, qmx_pz_reverse_discovery_conf_create(&d));
    ASSERT_EQ(0, qmx_pz_create_reverse_session_auto(62, _session, nullptr, d, &h));
    EXPECT_TRUE(logged("before calling qmx_pz_create_reverse_session_auto"));
    qmx_pz_reverse_discovery_conf_free(d);
    qmx_netaddr_t a{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
    // The IP address stays zero, as only the family and the port appear in the service's line.
    v4->sin_family = AF_INET;
    v4->sin_port = htons(5004);
    qmx_pz_reverse_target_conf_t* t = nullptr;
    ASSERT_EQ(0, qmx_pz_reverse_target_conf_create(&t, &a));
    // A zeroed profile is already TCP, so the interval can be set without choosing a type first.
    qmx_pz_profile_conf_t tcp{};
    ASSERT_EQ(0, qmx_pz_set_monitoring_interval_s(&tcp, 30));
    ASSERT_EQ(0, qmx_pz_create_reverse_session_targeted(63, _session, &tcp, t, &h));
    qmx_pz_reverse_target_conf_free(t);
    // All three requests must have been handled before the output is read.
    sync();
    const QByteArray out = serviceOutput();
    // The numbers are the defaults of the created session record: 14 and 50 for response and
    // inactivity, 120 for the duration, 15 for collecting and 2 for the cache. With no profile
    // given, type 6 is sent.
    EXPECT_TRUE(out.contains("on flow 61: timeouts 14/50, duration 120, collect 15, cache 2, profile type 6"))
        << out.constData();
    // The 10 s come from the discovery record's default, which the test leaves as it is.
    EXPECT_TRUE(out.contains("on flow 62: timeouts 14/50, duration 120, collect 15, cache 2, reverse, profile type 6, "
                             "discovery 10 s"))
        << out.constData();
    // Family 2 is AF_INET, and the port is printed in host order as 5004.
    EXPECT_TRUE(out.contains("on flow 63: timeouts 14/50, duration 120, collect 15, cache 2, reverse, profile tcp "
                             "interval 30, proxy family 2 port 5004"))
        << out.constData();
}

}  // namespace

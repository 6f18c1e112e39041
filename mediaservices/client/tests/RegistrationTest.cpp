// Registration records and calls against the stand-in service: the check
// orders and their logs, responses and terminations as sent, application data
// and redirects replaced safely, and the served-type filter on delivery.
#include "ClientTestSupport.h"

#include <arpa/inet.h>

#include <cstring>
#include <vector>

using dorseltest::countLogged;
using dorseltest::ipv4;
using dorseltest::logged;
using dorseltest::ServiceFixture;

namespace {

class Registration : public ServiceFixture {
protected:
    bool serviceSaid(const char* text) {
        return dorseltest::waitFor([&] { return serviceOutput().contains(text); });
    }
};

// Covers the two failure codes and their order: -2 while there is no client, then -3 for a bad
// argument once there is one.
TEST_F(Registration, CallsCheckTheClientWhereEachOneSays) {
    qmx_reg_response_attr_t* resp = nullptr;
    // A valid record can be made before qmx_init(). Giving it to qmx_reg_terminate means that the
    // -2 below cannot come from the argument.
    ASSERT_EQ(0, qmx_reg_response_attr_create(&resp, 5, QMX_REG_TERMINATE));
    // The calls run while this array is being initialised, so their results and log lines all date
    // from before service() and init(). The loop afterwards compares and calls nothing.
    struct Case {
        int got;
        const char* message;
    } cases[] = {
        {qmx_reg_cancel(nullptr), "qmx_reg_cancel cannot be called before qmx_init()"},
        {qmx_reg_client_close(5), "qmx_reg_client_close cannot be called before qmx_init()"},
        {qmx_reg_respond(nullptr), "qmx_reg_respond cannot be called before qmx_init()"},
        {qmx_reg_terminate(resp), "qmx_reg_terminate cannot be called before qmx_init()"},
        {qmx_reg_server_close(5), "qmx_reg_server_close cannot be called before qmx_init()"},
        {qmx_reg_register_service_types(nullptr), "qmx_reg_register_service_types cannot be called before qmx_init()"},
    };
    // Three of the calls were given null and still have to answer -2, not -3: the check for a
    // client comes before the check of the argument.
    for (const Case& c : cases) {
        EXPECT_EQ(-2, c.got) << c.message;
        EXPECT_TRUE(logged(c.message)) << c.message;
    }
    service({"0x0802=0", "0x0803=0", "0x0805=0"});
    ASSERT_EQ(0, init());
    // take() empties the captured log, so that the lines of the first half cannot satisfy the
    // checks of the second.
    qmxtest::CaptureBackend::take();
    EXPECT_EQ(-3, qmx_reg_cancel(nullptr));
    EXPECT_TRUE(logged("qmx_reg_cancel cannot be called with NULL attr"));
    EXPECT_EQ(-3, qmx_reg_respond(nullptr));
    EXPECT_TRUE(logged("qmx_reg_respond cannot be called with NULL attr"));
    EXPECT_EQ(-3, qmx_reg_terminate(nullptr));
    EXPECT_TRUE(logged("qmx_reg_terminate cannot be called with NULL attr"));
    // A zeroed list, with no strings in it, is refused in the same way as a null pointer and with
    // the same text, hence the count of 2 below.
    qmx_string_list_t empty{};
    EXPECT_EQ(-3, qmx_reg_register_service_types(&empty));
    EXPECT_EQ(-3, qmx_reg_register_service_types(nullptr));
    EXPECT_EQ(2, countLogged("qmx_reg_register_service_types called with NULL or empty types"));
    // The close calls take a plain number, so there is no argument to refuse. The 9 has to come
    // back in the service's lines, which shows that it was passed through.
    EXPECT_EQ(0, qmx_reg_client_close(9));
    EXPECT_EQ(0, qmx_reg_server_close(9));
    EXPECT_TRUE(serviceSaid("registration client close 9"));
    EXPECT_TRUE(serviceSaid("registration server close 9"));
    qmx_reg_response_attr_free(resp);
}

// A redirect without addresses and a non-redirect with addresses are both refused, in the setter
// as well as in the send. After that one valid redirect goes out.
TEST_F(Registration, RespondSendsOnlyRedirectsOfARedirect) {
    service({"0x0804=0"});
    ASSERT_EQ(0, init());
    qmx_netaddr_t target = ipv4("192.0.2.7", 5060);
    // The list borrows the address of the local target; the record must hold its own copy once the
    // setter has returned.
    qmx_netaddr_list_t one{1, &target};

    qmx_reg_response_attr_t* redirect = nullptr;
    ASSERT_EQ(0, qmx_reg_response_attr_create(&redirect, 5, QMX_REG_REDIRECT));
    qmxtest::CaptureBackend::take();
    // A new redirect record has no addresses yet, so sending it at this point is refused with -3.
    EXPECT_EQ(-3, qmx_reg_respond(redirect));
    EXPECT_TRUE(logged("qmx_reg_respond called without redirects when QMX_REG_REDIRECT is specified"));

    qmx_reg_response_attr_t* accept = nullptr;
    // The setter refuses addresses for this type, so the setter alone cannot produce the state
    // that the second check in qmx_reg_respond looks for. The fields are therefore filled by hand
    // below.
    ASSERT_EQ(0, qmx_reg_response_attr_create(&accept, 6, qmx_reg_response_type_t(0)));
    EXPECT_EQ(-3, qmx_reg_response_attr_set_redirects(accept, &one));
    EXPECT_TRUE(logged("qmx_reg_response_attr_set_redirects cannot be called when type is not QMX_REG_REDIRECT"));
    // A type-0 record that carries a redirect all the same.
    accept->redirects.addrs_count = 1;
    // The array is handed over to the record: the test does not free it itself, and
    // qmx_reg_response_attr_free(accept) runs at the end. Pointing at the local target here would
    // leave the record holding stack memory.
    accept->redirects.addrs = static_cast<qmx_netaddr_t*>(std::calloc(1, sizeof(qmx_netaddr_t)));
    accept->redirects.addrs[0] = target;
    EXPECT_EQ(-3, qmx_reg_respond(accept));
    EXPECT_TRUE(logged("qmx_reg_respond called with redirects when not in QMX_REG_REDIRECT mode"));

    // A count of 2 with no array behind it, which must be refused before anything reads the
    // addresses.
    qmx_netaddr_list_t broken{2, nullptr};
    EXPECT_EQ(-3, qmx_reg_response_attr_set_redirects(redirect, &broken));
    EXPECT_EQ(-3, qmx_reg_response_attr_set_redirects(redirect, nullptr));
    EXPECT_EQ(2, countLogged("qmx_reg_response_attr_set_redirects cannot be called with NULL attr, redirects or "
                             "invalid redirects"));
    ASSERT_EQ(0, qmx_reg_response_attr_set_redirects(redirect, &one));
    // Its own list again: copied before the old one goes.
    ASSERT_EQ(0, qmx_reg_response_attr_set_redirects(redirect, &redirect->redirects));
    ASSERT_EQ(1u, redirect->redirects.addrs_count);
    EXPECT_EQ(0, std::memcmp(&target, &redirect->redirects.addrs[0], sizeof target));
    // The refusals so far were decided in the client, so no query may have been printed. The valid
    // send that follows is the first to go out.
    EXPECT_FALSE(serviceOutput().contains("query function 0x804"));
    EXPECT_EQ(0, qmx_reg_respond(redirect));
    // The 5 is the id given at creation, and type 4 is how the service prints QMX_REG_REDIRECT.
    EXPECT_TRUE(serviceSaid("registration response 5 type 4 redirects [192.0.2.7:5060]"));
    qmx_reg_response_attr_free(redirect);
    qmx_reg_response_attr_free(accept);
}

// A termination travels as a response of the terminate type. Given a record of another type, the
// call logs that, sends a corrected copy and leaves the caller's record as it was.
TEST_F(Registration, TerminateCorrectsTheTypeOnACopy) {
    service({"0x0804=0"});
    ASSERT_EQ(0, init());
    qmx_reg_response_attr_t* resp = nullptr;
    ASSERT_EQ(0, qmx_reg_response_attr_create(&resp, 12, qmx_reg_response_type_t(0)));
    // Three bytes without a terminating zero: the length comes from the buffer's len field, not
    // from the content.
    uint8_t bye[] = {'b', 'y', 'e'};
    qmx_buff_val_t data{3, bye};
    ASSERT_EQ(0, qmx_reg_response_attr_set_app_data(resp, &data));
    qmxtest::CaptureBackend::take();
    // The wrong type is logged but is no failure: the call still returns 0 and sends.
    EXPECT_EQ(0, qmx_reg_terminate(resp));
    EXPECT_TRUE(logged("qmx_reg_terminate called with type != QMX_REG_TERMINATE"));
    // The record was made with type 0 and goes out as type 2, the number of QMX_REG_TERMINATE.
    EXPECT_TRUE(serviceSaid("registration response 12 type 2 redirects []"));
    EXPECT_TRUE(serviceSaid("response application data 3 bytes"));
    // The caller's record must come back unchanged, with type 0 and its three bytes. If the copy
    // shared the data and released it, the comparison below would read freed memory.
    EXPECT_EQ(0u, uint32_t(resp->type));
    ASSERT_EQ(3u, resp->app_data.len);
    EXPECT_EQ(0, std::memcmp(bye, resp->app_data.data, 3));
    // Already a termination: no log.
    resp->type = QMX_REG_TERMINATE;
    // Drops the line logged by the first call, which would otherwise make the check for no log
    // fail.
    qmxtest::CaptureBackend::take();
    EXPECT_EQ(0, qmx_reg_terminate(resp));
    EXPECT_FALSE(logged("qmx_reg_terminate called with type"));
    qmx_reg_response_attr_free(resp);
}

// Runs without a service or qmx_init(): creating, filling and freeing these records needs no
// client.
TEST_F(Registration, ApplicationDataIsCheckedAndReplacedSafely) {
    const qmx_netaddr_t to = ipv4("127.0.0.1", 7000);
    qmx_reg_request_attr_t* req = nullptr;
    qmx_reg_response_attr_t* resp = nullptr;
    qmx_reg_cancel_attr_t* cancel = nullptr;
    ASSERT_EQ(0, qmx_reg_request_attr_create(&req, "printing", &to));
    ASSERT_EQ(0, qmx_reg_response_attr_create(&resp, 1, qmx_reg_response_type_t(0)));
    ASSERT_EQ(0, qmx_reg_cancel_attr_create(&cancel, 1));
    EXPECT_EQ(0, std::memcmp(&to, &req->dest, sizeof to));
    EXPECT_STREQ("printing", reinterpret_cast<const char*>(req->service_type));

    // A length without bytes is invalid, whereas a zero length with a null pointer is a valid way
    // to say that there is no data.
    qmx_buff_val_t invalid{5, nullptr}, none{0, nullptr};
    qmxtest::CaptureBackend::take();
    // The request setter refuses without logging, unlike the response and cancel setters further
    // down. The empty log checked after these three calls holds it to that.
    EXPECT_EQ(-3, qmx_reg_request_attr_set_app_data(req, &invalid));
    EXPECT_EQ(-3, qmx_reg_request_attr_set_app_data(req, nullptr));
    EXPECT_EQ(-3, qmx_reg_request_attr_set_app_data(nullptr, &none));
    EXPECT_TRUE(qmxtest::CaptureBackend::messages().isEmpty());
    EXPECT_EQ(-3, qmx_reg_response_attr_set_app_data(resp, &invalid));
    EXPECT_TRUE(logged("qmx_reg_response_attr_set_app_data cannot be called with NULL attr, app_data or invalid "
                       "app_data"));
    EXPECT_EQ(-3, qmx_reg_cancel_attr_set_app_data(cancel, &invalid));
    EXPECT_TRUE(logged("qmx_reg_cancel_attr_set_app_data cannot be called with NULL attr or invalid app_data"));
    EXPECT_EQ(0, qmx_reg_request_attr_set_app_data(req, &none));
    EXPECT_EQ(0, qmx_reg_response_attr_set_app_data(resp, &none));
    EXPECT_EQ(0, qmx_reg_cancel_attr_set_app_data(cancel, &none));
    EXPECT_EQ(0u, cancel->app_data.len);

    uint8_t first[] = {1, 2, 3, 4}, second[] = {9, 8};
    qmx_buff_val_t a{4, first}, b{2, second};
    // Four bytes are replaced by two: the length must drop from 4 to 2 and the content must be 9,
    // 8, with nothing left of the first buffer.
    ASSERT_EQ(0, qmx_reg_cancel_attr_set_app_data(cancel, &a));
    ASSERT_EQ(0, qmx_reg_cancel_attr_set_app_data(cancel, &b));
    ASSERT_EQ(2u, cancel->app_data.len);
    EXPECT_EQ(0, std::memcmp(second, cancel->app_data.data, 2));
    EXPECT_NE(second, cancel->app_data.data);  // a copy

    // Each record's own data given back to it: copied before the old goes.
    ASSERT_EQ(0, qmx_reg_request_attr_set_app_data(req, &a));
    ASSERT_EQ(0, qmx_reg_request_attr_set_app_data(req, &req->app_data));
    ASSERT_EQ(0, qmx_reg_cancel_attr_set_app_data(cancel, &cancel->app_data));
    ASSERT_EQ(0, qmx_reg_response_attr_set_app_data(resp, &b));
    ASSERT_EQ(0, qmx_reg_response_attr_set_app_data(resp, &resp->app_data));
    // After being given their own data, the request must still hold the four bytes of a, and the
    // other two records the two bytes of b.
    ASSERT_EQ(4u, req->app_data.len);
    EXPECT_EQ(0, std::memcmp(first, req->app_data.data, 4));
    EXPECT_EQ(0, std::memcmp(second, cancel->app_data.data, 2));
    EXPECT_EQ(0, std::memcmp(second, resp->app_data.data, 2));

    EXPECT_EQ(-3, qmx_reg_request_attr_create(nullptr, "x", &to));
    // req points to a live record here. The failed calls must not overwrite it, because it is
    // freed below.
    EXPECT_EQ(-3, qmx_reg_request_attr_create(&req, nullptr, &to));
    EXPECT_EQ(-3, qmx_reg_request_attr_create(&req, "x", nullptr));
    EXPECT_EQ(3, countLogged("qmx_reg_request_attr_create cannot be called with NULL attr, service_type or dst"));
    EXPECT_EQ(-3, qmx_reg_response_attr_create(nullptr, 1, QMX_REG_REDIRECT));
    EXPECT_TRUE(logged("qmx_resp_request_attr_create cannot be called with NULL attr"));
    EXPECT_EQ(-3, qmx_reg_cancel_attr_create(nullptr, 1));
    EXPECT_TRUE(logged("qmx_reg_cancel_attr_create cannot be called with NULL attr"));
    qmx_reg_request_attr_free(req);
    qmx_reg_response_attr_free(resp);
    qmx_reg_cancel_attr_free(cancel);
    // Freeing a null request is allowed and does nothing.
    qmx_reg_request_attr_free(nullptr);
}

// Results of onRequest, kept in globals because the handler is a plain function that is given no
// context here. They outlive a test, so a test that counts resets them first.
int delivered = 0;
std::vector<std::string> deliveredTypes;
// Copies the service type into a string of its own, so the list can be read after the event is
// gone.
void onRequest(qmx_event_t e, qmx_reg_request_srv_attr_t* a, int32_t, qmx_event_ctx) {
    EXPECT_EQ(QMX_EVENT_SR_REG_REQUEST, e);
    ++delivered;
    deliveredTypes.push_back(reinterpret_cast<const char*>(a->service_type));
}

// The service hands the client's own requests back to it, and the client then filters them by the
// types registered last.
TEST_F(Registration, RequestsAreDeliveredOnlyForServedTypes) {
    qmx_event_attr_t attr = nullptr;
    ASSERT_EQ(0, qmx_event_attr_create(&attr));
    // The setter checks in a fixed order: a null attribute gives -3 even without a client, a
    // missing client gives -2, and missing service types give -19. Each step here removes one
    // cause and meets the next.
    EXPECT_EQ(-3, qmx_event_attr_reg_request_handler_set(nullptr, &onRequest));
    EXPECT_TRUE(logged("qmx_event_attr_reg_request_handler_set called with NULL attr"));
    EXPECT_EQ(-2, qmx_event_attr_reg_request_handler_set(attr, &onRequest));
    EXPECT_TRUE(logged("qmx_event_attr_reg_request_handler_set cannot be called before qmx_init()"));

    service({});
    ASSERT_EQ(0, init());
    EXPECT_EQ(-19, qmx_event_attr_reg_request_handler_set(attr, &onRequest));
    EXPECT_TRUE(logged("qmx_event_attr_reg_request_handler_set called before qmx_reg_register_service_types"));
    unsigned char printing[] = "printing", scanning[] = "scanning";
    unsigned char* both[] = {printing, scanning};
    unsigned char* onlyScanning[] = {scanning};
    qmx_string_list_t first{2, both}, second{1, onlyScanning};
    ASSERT_EQ(0, qmx_reg_register_service_types(&first));
    ASSERT_EQ(0, qmx_event_attr_reg_request_handler_set(attr, &onRequest));
    ASSERT_EQ(0, qmx_event_enable(attr));

    const qmx_netaddr_t to = ipv4("127.0.0.1", 7000);
    // Sends one request and dispatches one event, waiting up to 5000 ms. The dispatch must return
    // 0 for a dropped request as well: the event is taken from the queue and then withheld from
    // the handler.
    auto request = [&](const char* type) {
        qmx_reg_request_attr_t* req = nullptr;
        EXPECT_EQ(0, qmx_reg_request_attr_create(&req, type, &to));
        uint64_t h = 0;
        EXPECT_EQ(0, qmx_reg_request(req, &h));  // the service hands it back to us
        qmx_reg_request_attr_free(req);
        EXPECT_EQ(0, qmx_event_timeddispatch(5000)) << type;
    };
    delivered = 0;
    deliveredTypes.clear();
    request("printing");
    EXPECT_EQ(1, delivered);
    // Registering again replaces the earlier types and does not add to them, so printing is no
    // longer served after this.
    ASSERT_EQ(0, qmx_reg_register_service_types(&second));
    request("printing");  // dropped without a word
    EXPECT_EQ(1, delivered);
    // Shows that delivery still works, so the count that stayed at 1 was due to the filter and not
    // to a dead connection.
    request("scanning");
    EXPECT_EQ(2, delivered);
    EXPECT_EQ((std::vector<std::string>{"printing", "scanning"}), deliveredTypes);

    // An event that arrives after qmx_exit is logged and dropped.
    EXPECT_EQ(0, qmx_exit());
    // Built by hand and passed straight to callHandler. Its type is scanning, which was served
    // until the exit, so the type filter is not what drops it.
    qmx_reg_request_event_t late{};
    late.attr.service_type = scanning;
    qmx_event_notification_t n{};
    n.event = QMX_EVENT_SR_REG_REQUEST;
    n.u.sr_request = &late;
    qmxtest::CaptureBackend::take();
    attr->callHandler(n);
    EXPECT_EQ(2, delivered);
    EXPECT_TRUE(logged("reg_request called after qmx_exit?"));
    qmx_event_attr_free(attr);
}

// Routing at the service and the filter in the client are separate. Here the client keeps serving
// printing while the service is told otherwise.
TEST_F(Registration, TheServiceRoutesARequestOnlyToAConnectionServingItsType) {
    service({});
    ASSERT_EQ(0, init());
    unsigned char printing[] = "printing";
    unsigned char* types[] = {printing};
    qmx_string_list_t list{1, types};
    ASSERT_EQ(0, qmx_reg_register_service_types(&list));
    qmx_event_attr_t attr = nullptr;
    ASSERT_EQ(0, qmx_event_attr_create(&attr));
    ASSERT_EQ(0, qmx_event_attr_reg_request_handler_set(attr, &onRequest));
    ASSERT_EQ(0, qmx_event_enable(attr));
    // Replaces what the service holds for connection 0. The test waits for the confirmation before
    // it sends, or the request could be routed by the old types.
    _service->write("reg types 0 scanning\n");
    ASSERT_TRUE(serviceSaid("connection 0 serves scanning"));

    const qmx_netaddr_t to = ipv4("127.0.0.1", 7000);
    qmx_reg_request_attr_t* req = nullptr;
    ASSERT_EQ(0, qmx_reg_request_attr_create(&req, "printing", &to));
    uint64_t handle = 0;
    // With no connection to take the request the call fails with -1 and the handle stays 0.
    EXPECT_EQ(-1, qmx_reg_request(req, &handle));
    EXPECT_EQ(0u, handle);
    EXPECT_TRUE(serviceSaid("no connection serves printing"));
    _service->write("reg types 0 scanning printing\n");
    ASSERT_TRUE(serviceSaid("connection 0 serves scanning printing"));
    // The counter may still hold the deliveries of an earlier test.
    delivered = 0;
    EXPECT_EQ(0, qmx_reg_request(req, &handle));
    EXPECT_NE(0u, handle);
    EXPECT_EQ(0, qmx_event_timeddispatch(5000));
    EXPECT_EQ(1, delivered);
    qmx_reg_request_attr_free(req);
    EXPECT_EQ(0, qmx_exit());
    qmx_event_attr_free(attr);
}

// Needs no client: unlike the request handler's setter, these setters succeed before qmx_init().
TEST_F(Registration, HandlerSettersLogANullAttributeAndCoverTheirEvents) {
    struct Case {
        int got;
        const char* message;
    } cases[] = {
        {qmx_event_attr_reg_resp_handler_set(nullptr, nullptr), "qmx_event_attr_reg_resp_handler_set called with NULL attr"},
        {qmx_event_attr_reg_cancel_handler_set(nullptr, nullptr),
         "qmx_event_attr_reg_cancel_handler_set called with NULL attr"},
        {qmx_event_attr_reg_connection_handler_set(nullptr, nullptr),
         "qmx_event_attr_reg_connection_handler_set called with NULL attr"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(-3, c.got);
        EXPECT_TRUE(logged(c.message)) << c.message;
    }
    qmx_event_attr_t attr = nullptr;
    ASSERT_EQ(0, qmx_event_attr_create(&attr));
    auto resp = [](qmx_event_t, qmx_reg_response_clt_attr_t*, int32_t, qmx_event_ctx) {};
    auto conn = [](qmx_event_t, qmx_reg_connection_attr_t*, int32_t, qmx_event_ctx) {};
    ASSERT_EQ(0, qmx_event_attr_reg_resp_handler_set(attr, resp));
    ASSERT_EQ(0, qmx_event_attr_reg_connection_handler_set(attr, conn));
    // One handler covers two events: the response handler also gets terminations, and the
    // connection handler gets the loss of either side.
    for (qmx_event_t e : {QMX_EVENT_SR_REG_RESPONSE, QMX_EVENT_SR_REG_TERMINATION, QMX_EVENT_SR_SERVER_CONNECTION_LOST,
                          QMX_EVENT_SR_CLIENT_CONNECTION_LOST})
        EXPECT_TRUE(attr->hasSubscriptionForEvent(e)) << e;
    // A null handler removes the subscription. Two handlers covering four events made two
    // subscriptions, so one is left.
    ASSERT_EQ(0, qmx_event_attr_reg_connection_handler_set(attr, nullptr));
    EXPECT_FALSE(attr->hasSubscriptionForEvent(QMX_EVENT_SR_CLIENT_CONNECTION_LOST));
    EXPECT_EQ(1, attr->getSubscriptionCount());
    qmx_event_attr_free(attr);
}

}  // namespace

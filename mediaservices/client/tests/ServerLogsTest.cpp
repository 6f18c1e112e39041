// The service's own loggers through the client: listed, retargeted, switched off.
#include "ClientTestSupport.h"

using dorseltest::ServiceFixture;
using dorseltest::logged;
using dorseltest::waitFor;

namespace {

// These tests drive the service's loggers through the client calls and judge the result by return
// codes, captured client messages and the text the service prints. Where a service is needed,
// service() sets it up before init() connects to it, and scripted arguments can force an answer.
// Switching a logger takes effect in the service, so the tests poll serviceOutput() for it.
class ServerLogs : public ServiceFixture {};

TEST_F(ServerLogs, RefusalsBeforeAnyRequest) {
    qmx_log_info_list_t* logs = reinterpret_cast<qmx_log_info_list_t*>(1);
    struct Case {
        int result;
        int expected;
        const char* text;  // null: nothing logged
    };
    const Case cases[] = {
        {qmx_log_server_debug_disable(nullptr), -3, "qmx_log_server_debug_enable: name or target is NULL"},
        {qmx_log_server_debug_enable("service.discovery", nullptr), -3,
         "qmx_log_server_debug_enable: name or target is NULL"},
        {qmx_log_server_debug_enable("service.discovery", "stdout"), -2,
         "qmx_log_server_debug_enable: must call qmx_init2 before"},
        {qmx_log_server_get_logs(nullptr), -3, nullptr},
        {qmx_log_server_get_logs(&logs), -2, nullptr},
    };
    // All five calls already ran, in order, while the array was built, so each text is searched in
    // one shared log. NULL arguments give -3 even without initialisation; sound arguments get as
    // far as -2.
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, c.result);
        if (c.text) {
            EXPECT_TRUE(logged(c.text)) << c.text;
        }
    }
    EXPECT_EQ(1, dorseltest::countLogged("qmx_log_server_debug_enable: must call qmx_init2 before"));
    EXPECT_EQ(2, dorseltest::countLogged("name or target is NULL"));
}

TEST_F(ServerLogs, ListedAndSwitchedOffInTheService) {
    service({"--script", "/dev/null"});
    ASSERT_EQ(0, init());
    qmx_log_info_list_t* logs = nullptr;
    ASSERT_EQ(0, qmx_log_server_get_logs(&logs));
    ASSERT_TRUE(logs);
    QMap<QString, QString> targets;
    for (uint32_t i = 0; i < logs->logs_count; ++i) targets[logs->logs[i].name] = logs->logs[i].target;
    qmx_log_info_list_free(logs);
    EXPECT_EQ("stdout", targets.value("service.discovery"));
    EXPECT_EQ("stdout", targets.value("service.tests"));

    // The service logs each test load on "service.tests"; off stops it.
    ASSERT_EQ(0, qmx_test_load_string("one"));
    ASSERT_TRUE(waitFor([&] { return serviceOutput().contains("service.tests] test data loaded"); }));
    ASSERT_EQ(0, qmx_log_server_debug_disable("service.tests"));
    ASSERT_EQ(0, qmx_test_load_string("two"));
    // The second load is recognised by a different line, where "two" is 3 bytes. Without this
    // wait, a count of 1 could just mean that its output had not arrived yet.
    ASSERT_TRUE(waitFor([&] { return serviceOutput().contains("test data 3 bytes: two"); }));
    EXPECT_EQ(1, serviceOutput().count("test data loaded"));
    ASSERT_EQ(0, qmx_log_server_get_logs(&logs));
    for (uint32_t i = 0; i < logs->logs_count; ++i)
        if (QString(logs->logs[i].name) == "service.tests") {
            EXPECT_STREQ("off", logs->logs[i].target);
        }
    qmx_log_info_list_free(logs);

    ASSERT_EQ(0, qmx_log_server_debug_enable("service.tests", "stdout;info"));
    ASSERT_EQ(0, qmx_test_load_string("three"));
    // The total of 2 is one line from "one" and one from "three"; "two" added none.
    ASSERT_TRUE(waitFor([&] { return serviceOutput().count("test data loaded") == 2; }));
}

TEST_F(ServerLogs, AFailedListLeavesNull) {
    service({"0xfd04=-5"});
    ASSERT_EQ(0, init());
    // The non-null start value shows that the failing call itself writes NULL.
    qmx_log_info_list_t* logs = reinterpret_cast<qmx_log_info_list_t*>(1);
    EXPECT_EQ(-5, qmx_log_server_get_logs(&logs));
    EXPECT_EQ(nullptr, logs);
}

}  // namespace

// Start and end of the client against the stand-in service: argument checks,
// failures on the way up, the version check, application identity.
#include "ClientTestSupport.h"

#include "../src/StubClasses.h"

#include "qmx/CppXdr.h"
#include "qmx/MainEventLoop.h"

#include <cstring>
#include <string>

using dorseltest::logged;
using dorseltest::ServiceFixture;

namespace {

// Hook runs are counted in a global because the hook takes no arguments and so has nowhere else to
// keep state. The count outlives a test, so each test that reads it sets it to zero first.
int postExitCalls = 0;
int countingPostExit() {
    ++postExitCalls;
    return 0;
}
// The -5 must come back unchanged from init, which shows that the hook's own code reaches the
// caller.
int failingPreInit() { return -5; }

class ClientLife : public ServiceFixture {};

TEST_F(ClientLife, ArgumentsAreCheckedBeforeAnythingStarts) {
    // 128 and 129 characters sit on either side of the length limit. The table keeps only pointers
    // into these strings, so they must outlive it.
    const std::string n128(128, 'n'), n129(129, 'n');
    qmx_client_attr_t attr{};
    // The first row has all three arguments null and expects the attr message, which fixes the
    // attr check ahead of the name and version checks.
    struct Case {
        const char* name;
        const char* version;
        const qmx_client_attr_t* attr;
        const char* message;
    } cases[] = {
        {nullptr, nullptr, nullptr, "qmx_initx: attr is NULL"},
        {nullptr, "1", &attr, "qmx_initx cannot be called with NULL client_name and/or client_version"},
        {"a", nullptr, &attr, "qmx_initx cannot be called with NULL client_name and/or client_version"},
        {n129.c_str(), "1", &attr, "qmx_initx cannot be called with strings longer than 128 characters"},
        {"a", n129.c_str(), &attr, "qmx_initx cannot be called with strings longer than 128 characters"},
    };
    for (const Case& c : cases) {
        // Rows share messages, so a text left from the row before would satisfy logged() even if
        // this call logged nothing.
        qmxtest::CaptureBackend::take();
        EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_init2(c.name, c.version, c.attr)) << c.message;
        EXPECT_TRUE(logged(c.message)) << c.message;
        // No event loop thread exists after a refusal, so the arguments were rejected before
        // anything was started.
        EXPECT_EQ(nullptr, qmx::MainEventLoop::getThread());
    }
    // 128 bytes are accepted: with no service the failure is the connection's.
    qputenv("QMX_IPC_CONN_TRIES", "1");
    EXPECT_EQ(QMX_ERR_QMX_UNAVAILABLE, qmx_init2(n128.c_str(), n128.c_str(), &attr));
}

TEST_F(ClientLife, StartsChecksVersionAndSendsTheClientIdentity) {
    service({"--record", dorseltest::tempPath("life.rec")});
    ASSERT_EQ(0, init());
    EXPECT_NE(nullptr, QCoreApplication::instance());
    EXPECT_TRUE(qmx::QmxClient::isRunning());
    qmx_version_t v{};
    EXPECT_EQ(0, qmx_get_sdk_version(&v));
    EXPECT_EQ(4, v.major);
    EXPECT_EQ(1, v.minor);
    EXPECT_EQ(7833u, v.build);
    // The same record is filled again, this time by the service. Its build 9000 differs from the
    // client's 7833, so a value left from the call above cannot pass.
    EXPECT_EQ(0, qmx_get_srv_version(&v));
    EXPECT_EQ(9000u, v.build);
    const QByteArray out = serviceOutput();
    EXPECT_TRUE(out.contains("version check 4.1.0.0 build 7833: accepted")) << out.constData();
    EXPECT_TRUE(out.contains("client tests version 1.0")) << out.constData();

    // A second init fails and leaves the running client as it was.
    qmx::QmxClient* before = qmx::QmxClient::get();
    qmx_client_attr_t attr{};
    // The arguments are valid here, so the failure can come only from the client already running.
    EXPECT_EQ(QMX_ERR_FAILED, qmx_init2("x", "y", &attr));
    EXPECT_TRUE(logged("Calling qmx_initx a second time"));
    EXPECT_EQ(before, qmx::QmxClient::get());
    EXPECT_EQ(0, qmx_get_srv_version(&v));
    EXPECT_EQ(0, qmx_exit());
    EXPECT_EQ(nullptr, qmx::QmxClient::get());
    EXPECT_EQ(nullptr, qmx::MainEventLoop::getThread());
}

TEST_F(ClientLife, FailuresOnTheWayUp) {
    struct Case {
        const char* what;
        QStringList serviceArgs;  // empty: no service
        const char* winsockError;
        bool failPreInit;
        int expected;
        // True where init reports an error but the client object remains, so the caller still has
        // to call qmx_exit.
        bool clientStays;
    } cases[] = {
        {"winsock", {"--port", "2754"}, "10091", false, QMX_ERR_QMX_UNAVAILABLE, false},
        {"pre-init hook", {"--port", "2754"}, nullptr, true, -5, false},
        {"no service", {}, nullptr, false, QMX_ERR_QMX_UNAVAILABLE, false},
        {"version refused", {"--refuse-version"}, nullptr, false, QMX_ERR_VERSION_MISMATCH, false},
        {"client attributes refused", {"0xfd08=-13"}, nullptr, false, QMX_ERR_PERMISSION_DENIED, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qmxtest::CaptureBackend::take();
        if (!c.serviceArgs.isEmpty()) service(c.serviceArgs);
        qputenv("QMX_IPC_CONN_TRIES", c.serviceArgs.isEmpty() ? "1" : "20");
        if (c.winsockError) qputenv("WIN32_WSASTARTUP_ERROR", c.winsockError);
        postExitCalls = 0;
        // Set or cleared in each row, because a failing hook left from one row would also stop the
        // next.
        qmx_set_pre_init(c.failPreInit ? &failingPreInit : nullptr);
        qmx_set_post_exit(&countingPostExit);
        EXPECT_EQ(c.expected, init());
        qunsetenv("WIN32_WSASTARTUP_ERROR");
        if (c.winsockError) { EXPECT_TRUE(logged("Cannot initialize Winsock (10091)")); }
        if (c.clientStays) {
            EXPECT_NE(nullptr, qmx::QmxClient::get());
            // While the client stays, the post-exit hook has not run yet; the qmx_exit below
            // triggers it, taking the count from 0 to 1.
            EXPECT_EQ(0, postExitCalls);
            EXPECT_EQ(0, qmx_exit());
            EXPECT_EQ(1, postExitCalls);
        } else {
            EXPECT_EQ(nullptr, qmx::QmxClient::get());
            EXPECT_EQ(nullptr, qmx::MainEventLoop::getThread());
            // A failed start runs the post-exit hook once from within init, even when the pre-init
            // hook was what failed. Only the Winsock failure leaves the count at 0.
            EXPECT_EQ(c.winsockError ? 0 : 1, postExitCalls);
        }
        stopService();
        // stopService ends the process but keeps its object. Dropping it leaves the "no service"
        // row without a process from an earlier row.
        _service.reset();
    }
}

TEST_F(ClientLife, ExitWithoutClientAndReinitDrawsANewSession) {
    postExitCalls = 0;
    qmx_set_post_exit(&countingPostExit);
    EXPECT_EQ(QMX_ERR_NO_INIT, qmx_exit());
    EXPECT_TRUE(logged("qmx_exit called when qmx_init has not been called"));
    EXPECT_EQ(0, postExitCalls);
    qmx_version_t v;
    // Drops the message qmx_exit has just logged, so that the empty check below covers the two
    // version calls alone.
    qmxtest::CaptureBackend::take();
    EXPECT_EQ(QMX_ERR_NO_INIT, qmx_get_srv_version(&v));
    // The null pointer is reported even though there is no client, so the argument check comes
    // before the client check.
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_get_srv_version(nullptr));
    EXPECT_TRUE(qmxtest::CaptureBackend::messages().isEmpty());

    service({});
    ASSERT_EQ(0, init());
    // The id is copied out now because the client is gone after qmx_exit.
    const quint32 first = qmx::QmxClient::get()->getClientSession().getId();
    EXPECT_EQ(0, qmx_exit());
    ASSERT_EQ(0, init());
    EXPECT_NE(first, qmx::QmxClient::get()->getClientSession().getId());
    EXPECT_EQ(0, qmx_exit());
    // The refused exit at the start did not count; the two successful ones give 0 + 1 + 1 = 2.
    EXPECT_EQ(2, postExitCalls);
}

TEST_F(ClientLife, SetAppIdChecksThenSends) {
    const std::string s128(128, 'a'), s129(129, 'a');
    EXPECT_EQ(QMX_ERR_NO_INIT, qmx_set_app_id("org", "app", nullptr));
    EXPECT_TRUE(logged("qmx_set_app_id cannot be called before qmx_init()"));
    service({});
    ASSERT_EQ(0, init());
    // Organisation and application are required, while a null id is accepted and reaches the
    // service as "(null)". The length limit applies to the id too.
    struct Case {
        const char* org;
        const char* app;
        const char* id;
        int expected;
        const char* message;
    } cases[] = {
        {nullptr, "app", "id", -3, "qmx_set_app_id cannot be called with NULL org_name and/or app_name"},
        {"org", nullptr, "id", -3, "qmx_set_app_id cannot be called with NULL org_name and/or app_name"},
        {s129.c_str(), "app", nullptr, -3, "qmx_set_app_id cannot be called with strings longer than 128 characters"},
        {"org", "app", s129.c_str(), -3, "qmx_set_app_id cannot be called with strings longer than 128 characters"},
        {s128.c_str(), s128.c_str(), s128.c_str(), 0, nullptr},
        {"Org", "App", nullptr, 0, nullptr},
    };
    for (const Case& c : cases) {
        qmxtest::CaptureBackend::take();
        EXPECT_EQ(c.expected, qmx_set_app_id(c.org, c.app, c.id));
        if (c.message) { EXPECT_TRUE(logged(c.message)) << c.message; }
    }
    EXPECT_TRUE(serviceOutput().contains("application Org / App id (null)"));
}

// Encodes version 4.2 build 77 with the client's own writer, as hex text for a payload rule. Build
// 77 differs from the service's usual 9000, so seeing it proves that the rule's answer was
// decoded.
QByteArray versionHex() {
    qmx_version_t v{};
    v.major = 4;
    v.minor = 2;
    v.build = 77;
    qmx::CppXdrWriter w;
    w.handle(nullptr, v);
    return w.getOutput().toHex();
}

// The call frame over two stubs: one with answer values, one with a code only.
TEST_F(ClientLife, CallFrameFailureTable) {
    struct Case {
        const char* what;
        QString rule;
        bool values;  // qmx_get_srv_version, else qmx_set_app_id
        // A positive code becomes 0 for a call that returns values, but is passed through for one
        // that does not: code 1 gives 0 from qmx_get_srv_version and 1 from qmx_set_app_id.
        int expected;
    } cases[] = {
        {"code only for a call with values", "0x0301=0,payload=", true, 0},
        {"positive code with values", "0x0301=1,payload=" + versionHex(), true, 0},
        {"positive code passed through", "0xfd07=1", false, 1},
        {"negative code", "0xfd07=-17", false, -17},
        {"no answer", "0x0301=0,noanswer", true, QMX_ERR_TIMEOUT},
        {"undecodable answer", "0x0301=0,payload=0102", true, QMX_ERR_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        service({c.rule});
        // Short only where the time-out is what is tested; a bound for faults elsewhere.
        ASSERT_EQ(0, init(c.expected == QMX_ERR_TIMEOUT ? 300 : 10000));
        qmx_version_t v;
        // The filler makes the zero check below meaningful: zeros can only have been written by
        // the call.
        std::memset(&v, 0xAB, sizeof v);
        if (c.values) {
            EXPECT_EQ(c.expected, qmx_get_srv_version(&v));
            if (c.expected == 0 && c.rule.endsWith("payload=")) { EXPECT_EQ(0u, v.build + v.major + v.minor); }
            if (c.expected == 0 && !c.rule.endsWith("payload=")) { EXPECT_EQ(77u, v.build); }
        } else {
            EXPECT_EQ(c.expected, qmx_set_app_id("o", "a", nullptr));
        }
        // The link and other calls go on.
        if (c.values) { EXPECT_EQ(0, qmx_set_app_id("o", "a", "i")); }
        EXPECT_EQ(0, qmx_exit());
        stopService();
        _service.reset();
    }
}

TEST_F(ClientLife, UnencodableRequestSendsNothing) {
    service({"--record", dorseltest::tempPath("unencodable.rec")});
    ASSERT_EQ(0, init());
    // The stub is called directly because qmx_set_app_id would refuse such long strings before any
    // encoding took place.
    qmx::TechStub stub;
    qmx_set_app_id_params_t p{};
    // Ten characters above the encoder's limit, so encoding fails. The parameters only point into
    // this string, so it must live until the call returns.
    std::string huge(qmx::CppXdr::MAX_STRING + 10, 'x');
    p.orgName = reinterpret_cast<unsigned char*>(&huge[0]);
    p.appName = reinterpret_cast<unsigned char*>(&huge[0]);
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, stub.setAppId(qmx::QmxClient::get()->getClientSession(), p));
    // After a full round trip, a request sent earlier would already show in the output, so its
    // absence is not just a delay.
    sync();
    EXPECT_FALSE(serviceOutput().contains("0xfd07"));
}

TEST_F(ClientLife, LongCallTimeoutRestoredByTheLastOverlappingCall) {
    service({});
    ASSERT_EQ(0, init(5000));
    {
        // The time-out goes from 5000 to 10000 here. The inner object's end must leave it at
        // 10000, and only the end of this one brings 5000 back.
        qmx::LongCallTimeout first(10000);
        {
            qmx::LongCallTimeout second(10000);
        }
        // The check relies on setTimeoutMs returning the value it replaces; passing the expected
        // value keeps the reading from changing it.
        EXPECT_EQ(10000u, qmx::Rpc::get()->setTimeoutMs(10000));
    }
    EXPECT_EQ(5000u, qmx::Rpc::get()->setTimeoutMs(5000));
}

}  // namespace

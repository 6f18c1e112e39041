// Discovery queries against the stand-in service: handles, the running flag,
// result events and their end, unknown handles, and the refusals before init.
#include "ClientTestSupport.h"

#include "../src/api/SdQueryRegistry.h"
#include "qmx/CppXdr.h"

#include <QTemporaryDir>

#include <algorithm>
#include <mutex>
#include <vector>

using dorseltest::ServiceFixture;
using dorseltest::logged;
using dorseltest::waitFor;

namespace {

// One delivered query event as the tests compare it. The first URI is copied into a string so that
// it stays readable once the handler has returned and the result list is gone from view.
struct Seen {
    qmx_sd_query_t query;
    uint32_t results;
    int error;
    std::string firstUri;
};

// Guards both vectors below. It is not recursive and the handlers lock it themselves, so a test
// must let go of it before it dispatches events.
std::mutex seenMutex;
std::vector<Seen> seen;
std::vector<uint64_t> typesSeen;

// Records one event per call. A null result list counts as 0 results with an empty URI, which lets
// an event that carries just an error be stored like any other.
void onQuery(qmx_event_t, qmx_sd_query_t q, qmx_sd_query_result_list_t* r, int error, qmx_event_ctx) {
    std::lock_guard<std::mutex> lock(seenMutex);
    std::string uri;
    // The count is checked before res[0] is touched and the type before u.uri is read; a first
    // result of another type leaves the URI empty.
    if (r && r->res_count && r->res[0].net_res.type == QMX_SD_NETID_URI)
        uri = reinterpret_cast<const char*>(r->res[0].net_res.u.uri);
    seen.push_back(Seen{q, r ? r->res_count : 0, error, uri});
}

// Keeps the handle alone, which is what ties an event to the qmx_sd_discover_service_types call
// that returned the same number.
void onTypes(qmx_event_t, int, uint64_t handle, qmx_string_list_t, qmx_event_ctx) {
    std::lock_guard<std::mutex> lock(seenMutex);
    typesSeen.push_back(handle);
}

// Fixture that tracks the queries a test creates and destroys what is left at the end. A test that
// needs no service leaves start() out and can still use create().
class Discovery : public ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        // The vectors are globals shared by the tests of this process, so events recorded by an
        // earlier test have to go before this one counts its own.
        std::lock_guard<std::mutex> lock(seenMutex);
        seen.clear();
        typesSeen.clear();
    }
    void TearDown() override {
        // Whatever is still listed gets destroyed here, ahead of the base teardown. A test that
        // destroys a query itself must therefore take it off the list with forget(), or it would
        // be destroyed twice.
        for (qmx_sd_query_t q : _queries) qmx_sd_query_destroy(q);
        ServiceFixture::TearDown();
        qmx_event_attr_free(_attr);
    }
    // The stand-in with these script lines, the client initialised and pulling
    // the discovery events (the types handler only when asked).
    void start(const QStringList& lines, bool typesHandler = true, const QStringList& rules = {}) {
        // The ASSERT macros return from the function they stand in without a value, so this helper
        // has to stay void.
        ASSERT_TRUE(_dir.isValid());
        QFile f(_dir.filePath("sd.script"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(lines.join('\n').toUtf8() + "\n");
        // Closing flushes the buffered lines to disk before the path is handed to the service.
        f.close();
        service(QStringList{"--script", f.fileName()} + rules);
        ASSERT_EQ(0, init());
        // The handlers are set on the attribute before qmx_event_enable receives it, and enabling
        // waits until init() has succeeded.
        ASSERT_EQ(0, qmx_event_attr_create(&_attr));
        qmx_event_attr_sd_query_handler_set(_attr, &onQuery);
        if (typesHandler) qmx_event_attr_sd_service_types_handler_set(_attr, &onTypes);
        ASSERT_EQ(0, qmx_event_enable(_attr));
    }
    // Creates a query in domain "lab" without attributes and lists it for TearDown. It uses EXPECT
    // because a function that returns a value cannot hold an ASSERT; on failure the caller gets
    // null.
    qmx_sd_query_t create(const char* type = "_sip._udp") {
        qmx_sd_query_t q = nullptr;
        EXPECT_EQ(0, qmx_sd_query_create(type, "lab", nullptr, &q));
        if (q) _queries.push_back(q);
        return q;
    }
    // Drops the pointer from the list without destroying the query. The value is just compared, so
    // this works before or after the destroy.
    void forget(qmx_sd_query_t q) { _queries.erase(std::remove(_queries.begin(), _queries.end(), q), _queries.end()); }
    // Everything the service sent before now, delivered.
    void deliver() {
        // Syncing first lets events already sent reach the client's queue; the dispatch then runs
        // the handlers. Tests call this before they look at what was seen.
        sync();
        qmx_event_timeddispatch(50);
    }
    size_t seenCount() {
        std::lock_guard<std::mutex> lock(seenMutex);
        return seen.size();
    }
    // Searches all the output held so far, so a line printed earlier in the test satisfies it at
    // once. The text has to be specific, for example by including a handle.
    bool serviceSays(const QByteArray& text) {
        return waitFor([&] { return serviceOutput().contains(text); });
    }

    QTemporaryDir _dir;
    qmx_event_attr_t _attr = nullptr;
    std::vector<qmx_sd_query_t> _queries;
};

// The first query of a process gets handle 2: a fresh process plays it.
TEST(DiscoveryHandles, FirstQueryOfAProcessGetsTwoThenThree) {
    QProcess client;
    client.start(MEDIACLIENT_PATH, QStringList());
    ASSERT_TRUE(client.waitForStarted(30000));
    client.write("sd query _sip._udp lab\nsd query _http._tcp\nquit\n");
    // Closing the write channel ends the client's input, so it is not left waiting for more
    // commands after quit.
    client.closeWriteChannel();
    ASSERT_TRUE(client.waitForFinished(60000));
    const QByteArray out = client.readAllStandardOutput();
    // The newline belongs to the match: without it "query 2" would also be found in "query 20".
    EXPECT_TRUE(out.contains("query 2\n")) << out.constData();
    EXPECT_TRUE(out.contains("query 3\n")) << out.constData();
    EXPECT_LT(out.indexOf("query 2\n"), out.indexOf("query 3\n"));
}

TEST_F(Discovery, HandlesFollowOneAnother) {
    qmx_sd_query_t a = create();
    qmx_sd_query_t b = create();
    ASSERT_TRUE(a && b);
    // Compared relative to each other, since the numbering runs on through the process and earlier
    // tests may have used up handles.
    EXPECT_EQ(a->handle + 1, b->handle);
    // Created without attributes, a query gets an interface value with all 64 bits set.
    EXPECT_EQ(~uint64_t(0), a->attr.netif);
    EXPECT_STREQ("_sip._udp", reinterpret_cast<const char*>(a->service_type));
}

// The steps form a sequence on q: idle, running, refused while running, idle after the cancel,
// running again. Each expected result depends on the state left by the step before, so the rows
// cannot be reordered.
TEST_F(Discovery, TheRunningFlagDecidesWhatExecuteAndCancelAccept) {
    start({"sd end 0"});  // queries run until cancelled
    qmx_sd_query_t q = create();
    qmx_sd_query_t idle = create();
    struct Step {
        const char* what;
        qmx_sd_query_t query;
        int (*call)(qmx_sd_query_t);
        int expected;
        // Null means the step is expected to succeed and no log text is checked.
        const char* logText;
    };
    const Step steps[] = {
        {"first execute", q, &qmx_sd_query_execute, 0, nullptr},
        {"second execute", q, &qmx_sd_query_execute, QMX_ERR_INVALID_SEQUENCE,
         "qmx_sd_query_execute called a second time before qmx_sd_query_cancel or the query has completed"},
        {"cancel", q, &qmx_sd_query_cancel, 0, nullptr},
        {"execute after cancel", q, &qmx_sd_query_execute, 0, nullptr},
        {"cancel of a query never executed", idle, &qmx_sd_query_cancel, QMX_ERR_INVALID_SEQUENCE,
         "qmx_sd_query_cancel called with a query not executed"},
    };
    for (const Step& s : steps) {
        // The repository is not reset while a client lives: its link holds loggers.
        const int before = s.logText ? dorseltest::countLogged(s.logText) : 0;
        EXPECT_EQ(s.expected, s.call(s.query)) << s.what;
        if (s.logText) {
            // The difference is checked, not the total, because the same text may have been logged
            // before this step.
            EXPECT_EQ(before + 1, dorseltest::countLogged(s.logText)) << s.what;
        }
    }
    sync();
    const QByteArray out = serviceOutput();
    // Three execute calls were made on q but two requests arrived: the refused one was stopped in
    // the client. The same holds for the two cancel calls, of which one arrived.
    EXPECT_EQ(2, out.count("query function 0x703"));
    EXPECT_EQ(1, out.count("query function 0x704"));  // nothing for the idle query
    EXPECT_TRUE(out.contains(QByteArray("query ") + QByteArray::number(q->handle) + " cancelled"));
}

TEST_F(Discovery, ResultsArriveAndAnEventWithAnErrorEndsTheQuery) {
    start({"sd result _sip._udp sip:pbx@lab 7 zone=a", "sd result _sip._udp sip:pbx2@lab", "sd end 1"});
    qmx_sd_query_t q = create();
    ASSERT_EQ(0, qmx_sd_query_execute(q));
    // Waiting for the end to be sent guarantees that both results went out before it, so the
    // delivery below can expect all three events.
    ASSERT_TRUE(serviceSays("ended with 1"));
    deliver();
    {
        std::lock_guard<std::mutex> lock(seenMutex);
        // Two results and one end make three events. The last has no results and carries the 1
        // from "sd end 1".
        ASSERT_EQ(3u, seen.size());
        EXPECT_EQ("sip:pbx@lab", seen[0].firstUri);
        EXPECT_EQ("sip:pbx2@lab", seen[1].firstUri);
        EXPECT_EQ(0u, seen[2].results);
        EXPECT_EQ(1, seen[2].error);
        for (const Seen& s : seen) EXPECT_EQ(q, s.query);  // the very record the application holds
    }
    // The end cleared the running flag: a new execute is accepted.
    EXPECT_EQ(0, qmx_sd_query_execute(q));
}

TEST_F(Discovery, AnEventForAnUnknownHandleIsLoggedAndNotDelivered) {
    start({"sd end 0"});
    qmx_sd_query_t q = create();
    ASSERT_EQ(0, qmx_sd_query_execute(q));
    // Low 32 bits name no query; the whole handle is logged.
    const quint64 unknown = (quint64(1) << 32) + 0x7fff0000u;
    // The handle is 4294967296 + 2147418112 = 6442385408. A log that kept just the low 32 bits
    // would show 2147418112 and fail the check below.
    _service->write(QByteArray("sd event ") + QByteArray::number(unknown) + " 0\n");
    ASSERT_TRUE(serviceSays("result event for " + QByteArray::number(unknown)));
    deliver();
    EXPECT_EQ(0u, seenCount());
    EXPECT_TRUE(logged("Received a SD event about an unknown query: " + QString::number(unknown)));
    // The known query is untouched and still running.
    EXPECT_EQ(QMX_ERR_INVALID_SEQUENCE, qmx_sd_query_execute(q));
    // An event with error 0 for the known handle is the counter-check: it does reach the handler,
    // so the zero above was not caused by delivery being broken.
    _service->write(QByteArray("sd event ") + QByteArray::number(q->handle) + " 0\n");
    ASSERT_TRUE(serviceSays("result event for " + QByteArray::number(q->handle)));
    deliver();
    EXPECT_EQ(1u, seenCount());
}

TEST_F(Discovery, TypesAreDiscoveredOnlyWithAHandler) {
    struct Case {
        bool handler;
        int expected;
    };
    // Each round is a full life of service and client, first without the types handler and then
    // with it.
    for (const Case c : {Case{false, QMX_ERR_INVALID_SEQUENCE}, Case{true, 0}}) {
        // Reset while no client is alive, and needed so that a message from an earlier round
        // cannot satisfy this one.
        qmxtest::resetLogging();
        start({"sd type _sip._udp"}, c.handler);
        uint64_t handle = 0;
        EXPECT_EQ(c.expected, qmx_sd_discover_service_types("lab", &handle)) << c.handler;
        deliver();
        if (c.handler) {
            std::lock_guard<std::mutex> lock(seenMutex);
            // The vector is not cleared between rounds, so a size of 1 also shows that the refused
            // round delivered nothing.
            ASSERT_EQ(1u, typesSeen.size());
            EXPECT_EQ(handle, typesSeen[0]);
        } else {
            EXPECT_TRUE(logged("QMX_EVENT_SD_SERVICE_TYPES_RESULT should be subscribed to before calling "
                               "qmx_sd_discover_service_types"));
            // The refusal happens in the client: no such request shows up at the service.
            EXPECT_FALSE(serviceOutput().contains("0x706"));
        }
        // The round is taken down by hand: the client leaves while its service still runs, and the
        // attribute is freed after the client is gone.
        qmx_exit();
        stopService();
        qmx_event_attr_free(_attr);
        // Otherwise TearDown, or the next round, would be left with a pointer to the freed
        // attribute.
        _attr = nullptr;
        // The next round must not find text printed by this round's service.
        _output.clear();
    }
}

TEST_F(Discovery, ListsCarryWhatTheServiceHasAndTheirFailuresLeaveNull) {
    // The script supplies one backend and two types, while the extra rule makes the types request
    // fail with -5 although the service has types to list.
    start({"sd backend 7 2 1 dnssd-lab Lab", "sd type _sip._udp", "sd type _http._tcp"}, true,
          {"0x0702=-5"});
    qmx_sd_backend_list_t* backends = nullptr;
    ASSERT_EQ(0, qmx_sd_backend_get_all(&backends));
    ASSERT_TRUE(backends);
    ASSERT_EQ(1u, backends->backends_count);
    EXPECT_EQ(7u, backends->backends[0].id);
    EXPECT_STREQ("dnssd-lab", reinterpret_cast<const char*>(backends->backends[0].name));
    qmx_sd_backend_list_free(backends);
    // The pointer starts as 1, a value no real list has, so finding null afterwards proves that
    // the failing call wrote it.
    qmx_string_list_t* types = reinterpret_cast<qmx_string_list_t*>(1);
    // The service's own error number comes back unchanged.
    EXPECT_EQ(-5, qmx_sd_service_type_get_all(&types));
    EXPECT_EQ(nullptr, types);
}

// No service needed: refusals before init and on bad arguments.
TEST_F(Discovery, BeforeInitAndBadArguments) {
    qmx_sd_query_t q = create();
    ASSERT_TRUE(q);
    // Possible here because this test starts no client; the query above was created without one.
    qmxtest::resetLogging();
    EXPECT_EQ(QMX_ERR_NO_INIT, qmx_sd_query_execute(q));
    EXPECT_TRUE(logged("qmx_sd_query_execute called but QMX is not initialized"));
    // Refused before init, the query is still idle.
    EXPECT_EQ(QMX_ERR_INVALID_SEQUENCE, qmx_sd_query_cancel(q));

    qmx_sd_backend_list_t* backends = reinterpret_cast<qmx_sd_backend_list_t*>(1);
    EXPECT_EQ(QMX_ERR_NO_INIT, qmx_sd_backend_get_all(&backends));
    EXPECT_EQ(nullptr, backends);
    EXPECT_TRUE(logged("qmx_sd_backend_get_all called before qmx_init"));
    qmx_string_list_t* types = reinterpret_cast<qmx_string_list_t*>(1);
    EXPECT_EQ(QMX_ERR_NO_INIT, qmx_sd_service_type_get_all(&types));
    EXPECT_EQ(nullptr, types);
    EXPECT_TRUE(logged("qmx_sd_service_type_get_all called before qmx_init"));

    struct Case {
        int result;
        int expected;
        const char* text;
    };
    // Starts non-null so that the check after the loop can show that the refused create cleared
    // it. The first case is the one that receives its address.
    qmx_sd_query_t out = reinterpret_cast<qmx_sd_query_t>(1);
    uint64_t backend = 0;
    qmx_binary_map_t* props = nullptr;
    // Zeroed, so its extension is null, which is what the two result getters are meant to refuse.
    qmx_sd_query_result_t bare{};
    // The calls run while this array is being initialised, from top to bottom. The loop afterwards
    // compares stored results and searches a log that already holds every message.
    const Case cases[] = {
        {qmx_sd_query_create(nullptr, nullptr, nullptr, &out), -3, "qmx_sd_query_create called with NULL service_type"},
        {qmx_sd_query_create("x", nullptr, nullptr, nullptr), -3, "qmx_sd_query_create called with NULL query"},
        {qmx_sd_query_execute(nullptr), -3, "qmx_sd_query_execute called with NULL query"},
        {qmx_sd_query_destroy(nullptr), -3, "qmx_sd_query_destroy called with a NULL query"},
        {qmx_sd_query_result_get_backend_id(&bare, &backend), -3,
         "qmx_sd_query_result_get_backend_id called with NULL extension"},
        {qmx_sd_query_result_get_properties(&bare, &props), -3,
         "qmx_sd_query_result_get_properties called with NULL extension"},
        {qmx_sd_query_attr_create(nullptr), -3, "qmx_sd_query_attr_create called with a NULL attr"},
        {qmx_event_attr_sd_query_handler_set(nullptr, &onQuery), -3,
         "qmx_event_attr_sd_query_handler_set called with NULL attr"},
        {qmx_sd_discover_service_types("lab", &backend), -2, "qmx_sd_discover_service_types called before qmx_init"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, c.result) << c.text;
        EXPECT_TRUE(logged(c.text)) << c.text;
    }
    EXPECT_EQ(nullptr, out);
}

TEST_F(Discovery, AttributesAndPropertiesAreCopied) {
    qmx_sd_query_attr_t attr = nullptr;
    ASSERT_EQ(0, qmx_sd_query_attr_create(&attr));
    EXPECT_EQ(~uint64_t(0), attr->netif);
    ASSERT_EQ(0, qmx_sd_query_attr_set_netif(attr, 4));
    ASSERT_EQ(0, qmx_sd_query_attr_set_backend(attr, static_cast<qmx_sd_backend_type_t>(2), 9));
    qmx_sd_query_t q = nullptr;
    ASSERT_EQ(0, qmx_sd_query_create("_sip._udp", nullptr, attr, &q));
    _queries.push_back(q);
    // Freed before the values are read, so the checks below can pass only if the query holds its
    // own copy.
    qmx_sd_query_attr_free(attr);
    EXPECT_EQ(4u, q->attr.netif);
    EXPECT_EQ(9u, q->attr.backend);
    // A null domain stays null and is not turned into an empty string.
    EXPECT_EQ(nullptr, q->domain_search);

    qmx_sd_query_result_ext_t ext{};
    ext.backend_id = 12;
    qmx_binary_map_item_t item{};
    item.key = reinterpret_cast<unsigned char*>(const_cast<char*>("zone"));
    // The value is counted by length, so the one byte of "a" is the whole value and its terminator
    // is left out.
    item.value.len = 1;
    item.value.data = reinterpret_cast<uint8_t*>(const_cast<char*>("a"));
    ext.properties.items_count = 1;
    ext.properties.items = &item;
    qmx_sd_query_result_t result{};
    result.extension = &ext;
    uint64_t backend = 0;
    ASSERT_EQ(0, qmx_sd_query_result_get_backend_id(&result, &backend));
    EXPECT_EQ(12u, backend);
    qmx_binary_map_t* props = nullptr;
    ASSERT_EQ(0, qmx_sd_query_result_get_properties(&result, &props));
    ASSERT_TRUE(props);
    ASSERT_EQ(1u, props->items_count);
    // A different address with the same text below shows that the key itself was copied, not just
    // the item array.
    EXPECT_NE(item.key, props->items[0].key);
    EXPECT_STREQ("zone", reinterpret_cast<const char*>(props->items[0].key));
    qmx::CppXdrDtor dtor;
    // Releases what the map points to; the map record is freed separately afterwards, since the
    // destructor still has to read it.
    dtor.handle(nullptr, *props);
    std::free(props);
}

TEST_F(Discovery, PropertiesThatCannotBeCopiedGiveNoMemory) {
    // Above the 1024 items the wire allows: the copy through the encoding fails.
    std::vector<qmx_binary_map_item_t> items(1100);
    // Each item has a valid key, which leaves the count of 1100 as the reason for the failure.
    for (auto& it : items) it.key = reinterpret_cast<unsigned char*>(const_cast<char*>("k"));
    qmx_sd_query_result_ext_t ext{};
    ext.properties.items_count = uint32_t(items.size());
    ext.properties.items = items.data();
    qmx_sd_query_result_t result{};
    result.extension = &ext;
    qmx_binary_map_t* props = reinterpret_cast<qmx_binary_map_t*>(1);
    EXPECT_EQ(QMX_ERR_NO_MEMORY, qmx_sd_query_result_get_properties(&result, &props));
    EXPECT_EQ(nullptr, props);
}

// An event handled after qmx_exit finds no client: logged and dropped.
TEST_F(Discovery, AnEventAfterExitIsDropped) {
    qmx_sd_query_t q = create();
    // No init() is called, so there is no client when the handler is invoked directly below.
    ASSERT_EQ(0, qmx_event_attr_create(&_attr));
    qmx_event_attr_sd_query_handler_set(_attr, &onQuery);
    qmx_sd_event_t sd{};
    // A handle that does exist, so the event is dropped for want of a client and not for an
    // unknown query.
    sd.handle = q->handle;
    sd.error = 1;
    qmx_event_notification_t n{};
    n.event = QMX_EVENT_SD_QUERY_NEW_RESULT;
    n.u.sd = &sd;
    _attr->callHandler(n);
    EXPECT_EQ(0u, seenCount());
    EXPECT_TRUE(logged("sd_dispatch called after qmx_exit?"));
}

// The client's shutdown cancels what runs and keeps every record for its destroy.
TEST_F(Discovery, ExitCancelsRunningQueriesAndDestroyAfterwardsIsClean) {
    start({"sd end 0"});
    qmx_sd_query_t a = create();
    qmx_sd_query_t b = create();
    ASSERT_EQ(0, qmx_sd_query_execute(a));
    ASSERT_EQ(0, qmx_sd_query_execute(b));
    const QByteArray ha = QByteArray::number(a->handle), hb = QByteArray::number(b->handle);
    ASSERT_EQ(0, qmx_exit());
    EXPECT_TRUE(serviceSays("query " + ha + " cancelled"));
    EXPECT_TRUE(serviceSays("query " + hb + " cancelled"));
    // The records are still the application's: destroying them reads no freed memory.
    EXPECT_EQ(0, qmx_sd_query_destroy(a));
    EXPECT_EQ(0, qmx_sd_query_destroy(b));
    // Both are already destroyed, so TearDown must not see them.
    forget(a);
    forget(b);

    // A new client life: the first execute registers the hook again.
    qmx_sd_query_t c = create();
    // The query was created between two client lives: its record does not depend on a client, and
    // it runs under the new one.
    ASSERT_EQ(0, init());
    ASSERT_EQ(0, qmx_sd_query_execute(c));
    const QByteArray hc = QByteArray::number(c->handle);
    ASSERT_EQ(0, qmx_exit());
    EXPECT_TRUE(serviceSays("query " + hc + " cancelled"));
    // Exactly one cancel: a second client life must not leave the shutdown cancelling the same
    // query twice.
    EXPECT_EQ(1, serviceOutput().count("query " + hc + " cancelled"));
}

TEST_F(Discovery, DestroyOfARunningQueryCancelsIt) {
    start({"sd end 0"});
    qmx_sd_query_t q = create();
    ASSERT_EQ(0, qmx_sd_query_execute(q));
    // Taken before the destroy, because the record cannot be read after it and the number is still
    // needed to address the late event.
    const QByteArray h = QByteArray::number(q->handle);
    forget(q);
    // Captures the client's log at info level from here on, before the destroy writes the message
    // looked for below.
    qmx::LoggerRepository::configure("client", "stdout;info", qmxtest::captureFactory());
    EXPECT_EQ(0, qmx_sd_query_destroy(q));
    EXPECT_TRUE(logged("Canceling pending query " + QString(h)));
    EXPECT_TRUE(serviceSays("query " + h + " cancelled"));
    // Measured after the destroy and compared again at the end: an event for a handle that is gone
    // must not add an entry.
    const size_t before = qmx::SdQueryRegistry::instance().size();
    // An event after the destroy finds no query.
    _service->write("sd event " + h + " 1\n");
    ASSERT_TRUE(serviceSays("result event for " + h));
    deliver();
    EXPECT_EQ(0u, seenCount());
    EXPECT_TRUE(logged("Received a SD event about an unknown query: " + QString(h)));
    EXPECT_EQ(before, qmx::SdQueryRegistry::instance().size());
}

}  // namespace

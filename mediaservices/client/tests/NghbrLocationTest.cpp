// Neighbours, endpoint and application information and locations against the
// stand-in service: argument checks and their logs, answers set by the
// service's script, failed requests, and the events of both families.
#include "ClientTestSupport.h"

#include <QDir>
#include <QProcess>

#include <cstring>
#include <string>
#include <vector>

using dorseltest::countLogged;
using dorseltest::logged;
using dorseltest::ServiceFixture;

namespace {

// Builds on ServiceFixture with two ways to feed the service: serviceWith starts it with its state
// already in a script file, and say sends more lines while it runs. Tests that check calls made
// before init() simply make them before starting anything, or start no service at all.
class Neighbours : public ServiceFixture {
protected:
    // The service with neighbours and locations from a script file.
    void serviceWith(const QStringList& lines, const QStringList& rules = {}) {
        // The lines become one file ending in a newline, and the rules follow as further
        // arguments. With the rule 0x0106=-1 the arguments are --script, the file path and
        // 0x0106=-1; the tests below use such rules to make one kind of request fail with the
        // given code.
        service(QStringList{"--script", dorseltest::scriptFile("nghbr.script", lines.join('\n').toUtf8() + "\n")} +
                rules);
    }
    // A script line while the service runs.
    void say(const QString& line) {
        // The write only fills a buffer, so the wait pushes the line out to the process. It does
        // not tell whether the service has acted on it; callers that depend on the effect wait for
        // service output or for events.
        _service->write(line.toUtf8() + "\n");
        _service->waitForBytesWritten(1000);
    }
};

// Needs no service, since the list is built locally. The accepted ranges are type 1 to 254, VLAN 0
// to 4094, priority 0 to 7 and DSCP 0 to 63. All rows work on the same app, so their order
// matters: the duplicate of type 1 is refused only because the first row added it.
TEST_F(Neighbours, SubApplicationsAreRangeCheckedInOrder) {
    qmx_app_info_t* app = nullptr;
    ASSERT_EQ(0, qmx_app_info_create("softphone", &app));
    ASSERT_STREQ("softphone", reinterpret_cast<const char*>(app->app_name));
    EXPECT_EQ(0u, app->sub_apps.sub_apps_count);
    struct Case {
        // Plain ints keep the table readable; the casts at the call lose nothing, as the largest
        // values, 255 and 65535, just fit their types.
        int type, vlan, prio, dscp;
        int code;
        const char* message;  // only this one is logged
    } cases[] = {
        {1, 0, 0, 0, 0, nullptr},
        {254, 4094, 7, 63, 0, nullptr},
        {0, 0, 0, 0, -4, "qmx_nghbr_app_info_add_sub_app: invalid app_type: 0"},
        {255, 0, 0, 0, -4, "qmx_nghbr_app_info_add_sub_app: invalid app_type: 255"},
        {3, 4095, 0, 0, -4, "qmx_nghbr_app_info_add_sub_app: invalid vlan_id: 4095"},
        {3, 65535, 0, 0, -4, "qmx_nghbr_app_info_add_sub_app: invalid vlan_id: 65535"},
        {3, 0, 8, 0, -4, "qmx_nghbr_app_info_add_sub_app: invalid l2_priority: 8"},
        {3, 0, 0, 64, -4, "qmx_nghbr_app_info_add_sub_app: invalid dscp: 64"},
        {1, 0, 0, 0, -3, "qmx_nghbr_app_info_add_sub_app: app_type already present: 1"},
        // Several faults: only the first in the order type, VLAN, priority, DSCP.
        {0, 4095, 8, 64, -4, "qmx_nghbr_app_info_add_sub_app: invalid app_type: 0"},
        {3, 4095, 8, 64, -4, "qmx_nghbr_app_info_add_sub_app: invalid vlan_id: 4095"},
        {3, 0, 8, 64, -4, "qmx_nghbr_app_info_add_sub_app: invalid l2_priority: 8"},
        {254, 4095, 0, 0, -4, "qmx_nghbr_app_info_add_sub_app: invalid vlan_id: 4095"},
    };
    for (const Case& c : cases) {
        // Empties the capture, so the count of messages below belongs to this one call.
        qmxtest::CaptureBackend::take();
        EXPECT_EQ(c.code, qmx_nghbr_app_info_add_sub_app(app, uint8_t(c.type), false, true, uint16_t(c.vlan),
                                                         uint8_t(c.prio), uint8_t(c.dscp)))
            << c.type << " " << c.vlan << " " << c.prio << " " << c.dscp;
        const QStringList seen = qmxtest::CaptureBackend::messages();
        if (c.message) {
            EXPECT_EQ(1, seen.size()) << seen.join('|').toStdString();
            EXPECT_TRUE(logged(c.message)) << c.message << " / " << seen.join('|').toStdString();
        } else {
            EXPECT_TRUE(seen.isEmpty()) << seen.join('|').toStdString();
        }
    }
    // Failed additions left the list as it was: the two accepted entries, in order.
    ASSERT_EQ(2u, app->sub_apps.sub_apps_count);
    EXPECT_EQ(1, app->sub_apps.sub_apps[0].app_type);
    EXPECT_EQ(254, app->sub_apps.sub_apps[1].app_type);
    EXPECT_EQ(4094, app->sub_apps.sub_apps[1].vlan_id);
    EXPECT_EQ(7, app->sub_apps.sub_apps[1].l2_priority);
    EXPECT_EQ(63, app->sub_apps.sub_apps[1].dscp);
    EXPECT_TRUE(app->sub_apps.sub_apps[1].tagged_flag);
    qmx_app_info_free(app);

    qmxtest::CaptureBackend::take();
    EXPECT_EQ(-3, qmx_nghbr_app_info_add_sub_app(nullptr, 1, false, false, 0, 0, 0));
    EXPECT_TRUE(logged("qmx_nghbr_app_info_add_sub_app: app_info cannot be NULL"));
    // A NULL name is refused whatever the out pointer.
    qmx_app_info_t* untouched = reinterpret_cast<qmx_app_info_t*>(0x1);
    EXPECT_EQ(-3, qmx_app_info_create(nullptr, &untouched));
    EXPECT_EQ(-3, qmx_app_info_create(nullptr, nullptr));
    // Both calls above count, including the one where name and out pointer are both NULL: the name
    // is checked first, so the out pointer's own message appears only once the name is valid.
    EXPECT_EQ(2, countLogged("NULL app_name in qmx_app_info_create"));
    EXPECT_EQ(-3, qmx_app_info_create("x", nullptr));
    EXPECT_TRUE(logged("NULL app_info in qmx_app_info_create"));
    EXPECT_EQ(-3, qmx_endpoint_info_create(nullptr));
    EXPECT_TRUE(logged("qmx_endpoint_info_create() cannot be called with a NULL ep_info"));
}

// No client exists here, so -2 means that the record passed all its checks and only then the
// missing client was noticed.
TEST_F(Neighbours, EndpointInformationIsCheckedBeforeTheClient) {
    qmx_endpoint_info_t* ep = nullptr;
    ASSERT_EQ(0, qmx_endpoint_info_create(&ep));
    // strdup gives each field heap memory of its own, because the record is released with these
    // pointers in it; a string literal could not be freed.
    auto text = [](const char* s) { return reinterpret_cast<unsigned char*>(::strdup(s)); };
    // A nullptr leaves the field unset and counts as missing, while "" is present but empty and
    // gets a different message. Missing fields are gathered into one message in the order chassis,
    // model, software, unlike the sub-application check, which stops at the first fault.
    struct Case {
        const char* chassis;
        const char* model;
        const char* sw;
        int code;
        const char* message;
    } cases[] = {
        {nullptr, "M", nullptr, -3, "qmx_nghbr_set_endpoint_info() failed, missing parameters : chassis_name sw_rev"},
        {nullptr, nullptr, nullptr, -3,
         "qmx_nghbr_set_endpoint_info() failed, missing parameters : chassis_name model_name sw_rev"},
        {"c", nullptr, "1", -3, "qmx_nghbr_set_endpoint_info() failed, missing parameters : model_name"},
        {"", "M", "1", -3, "chassis_name cannot be empty"},
        {"c", "M", "1", -2, nullptr},  // complete, but no client: no log
    };
    for (const Case& c : cases) {
        qmx_endpoint_info_t* e = nullptr;
        ASSERT_EQ(0, qmx_endpoint_info_create(&e));
        if (c.chassis) e->chassis_name = text(c.chassis);
        if (c.model) e->device_info.model_name = text(c.model);
        if (c.sw) e->device_info.sw_rev = text(c.sw);
        qmxtest::CaptureBackend::take();
        EXPECT_EQ(c.code, qmx_nghbr_set_endpoint_info(e));
        const QStringList seen = qmxtest::CaptureBackend::messages();
        if (c.message) {
            ASSERT_EQ(1, seen.size()) << c.message;
            // Compares the end only, so text in front of the message does not matter; the size
            // check before it rules out a second message.
            EXPECT_TRUE(seen[0].endsWith(c.message)) << seen[0].toStdString();
        } else {
            EXPECT_TRUE(seen.isEmpty()) << seen.join('|').toStdString();
        }
        qmx_endpoint_info_free(e);
    }
    qmx_endpoint_info_free(ep);
    qmxtest::CaptureBackend::take();
    // These five refuse NULL with -3 and no log, even without a client, so the argument is checked
    // before the client. The SNMP call further down has the same order but logs both refusals.
    EXPECT_EQ(-3, qmx_nghbr_set_endpoint_info(nullptr));
    EXPECT_EQ(-3, qmx_nghbr_set_app_info(nullptr));
    EXPECT_EQ(-3, qmx_nghbr_get_endpoint_info(nullptr));
    EXPECT_EQ(-3, qmx_nghbr_get_appspec_tlv(nullptr));
    EXPECT_EQ(-3, qmx_nghbr_set_appspec_tlv(nullptr));
    EXPECT_TRUE(qmxtest::CaptureBackend::messages().isEmpty());
    EXPECT_EQ(-3, qmx_nghbr_set_snmp_info(nullptr));
    EXPECT_TRUE(logged("Cannot call qmx_nghbr_set_snmp_info with a NULL snmp_info"));
    qmx_nghbr_snmp_info_t snmp{};
    EXPECT_EQ(-2, qmx_nghbr_set_snmp_info(&snmp));
    EXPECT_TRUE(logged("Cannot call qmx_nghbr_set_snmp_info before qmx_init"));
}

TEST_F(Neighbours, ListsComeFromTheServiceAndAFailedRequestLeavesNull) {
    // An address that is not NULL and is never followed. It separates two outcomes: a call before
    // init leaves the pointer at 0x10, a request that fails later sets it to nullptr.
    qmx_nghbr_list_t* const sentinel = reinterpret_cast<qmx_nghbr_list_t*>(0x10);
    qmx_nghbr_list_t* list = sentinel;
    qmxtest::CaptureBackend::take();
    EXPECT_EQ(-2, qmx_nghbr_get_all(&list));
    EXPECT_EQ(sentinel, list);
    EXPECT_TRUE(logged("qmx_nghbr_get_all cannot be called before qmx_init()"));
    EXPECT_EQ(-2, qmx_nghbr_get_by_if(2, &list));
    EXPECT_EQ(sentinel, list);
    EXPECT_TRUE(logged("qmx_nghbr_get_by_if cannot be called before qmx_init()"));
    EXPECT_EQ(-3, qmx_nghbr_get_all(nullptr));
    EXPECT_TRUE(logged("qmx_nghbr_get_all cannot be called with NULL nghbrs"));

    // The first number is the handle that later script lines use, the second the interface.
    // Neighbours 1 and 3 are therefore on interface 2, and neighbour 2 is on interface 3.
    serviceWith({"nghbr add 1 2 sw-lab-1 192.0.2.1", "nghbr add 2 3 sw-lab-2 192.0.2.2",
                 "nghbr add 3 2 sw-lab-3 192.0.2.3"},
                {"0x0106=-1"});
    ASSERT_EQ(0, init());
    ASSERT_EQ(0, qmx_nghbr_get_all(&list));
    ASSERT_NE(nullptr, list);
    ASSERT_EQ(3u, list->nghbrs_count);
    EXPECT_STREQ("sw-lab-1", reinterpret_cast<const char*>(list->nghbrs[0].chassis_name));
    EXPECT_EQ(2u, list->nghbrs[0].netif_id);
    EXPECT_EQ(AF_INET, list->nghbrs[2].net_addr.ss_family);
    qmx_nghbr_list_free(list);
    list = nullptr;
    // Interface 2 yields sw-lab-1 and sw-lab-3 in script order, so index 1 is sw-lab-3.
    ASSERT_EQ(0, qmx_nghbr_get_by_if(2, &list));
    ASSERT_EQ(2u, list->nghbrs_count);
    EXPECT_STREQ("sw-lab-3", reinterpret_cast<const char*>(list->nghbrs[1].chassis_name));
    qmx_nghbr_list_free(list);

    // The TLV list handed out before the request is released and reset.
    qmx_app_spec_tlv_list_t* tlvs = reinterpret_cast<qmx_app_spec_tlv_list_t*>(0x10);
    EXPECT_EQ(-1, qmx_nghbr_get_appspec_tlv(&tlvs));
    EXPECT_EQ(nullptr, tlvs);
    stopService();
    // Set back to the sentinel, so that the nullptr below can only come from the failed call.
    list = sentinel;
    // EXPECT_GT(0, x) requires 0 > x, so any negative code passes; which one a lost service gives
    // is left open.
    EXPECT_GT(0, qmx_nghbr_get_all(&list));
    EXPECT_EQ(nullptr, list);
}

TEST_F(Neighbours, SetValuesReachTheServiceAndComeBack) {
    service({});
    ASSERT_EQ(0, init());
    qmx_endpoint_info_t* ep = nullptr;
    ASSERT_EQ(0, qmx_endpoint_info_create(&ep));
    ep->chassis_name = reinterpret_cast<unsigned char*>(::strdup("host-7"));
    ep->device_info.model_name = reinterpret_cast<unsigned char*>(::strdup("M7"));
    ep->device_info.sw_rev = reinterpret_cast<unsigned char*>(::strdup("7.1"));
    EXPECT_EQ(0, qmx_nghbr_set_endpoint_info(ep));
    qmx_endpoint_info_free(ep);
    // Cleared so that what is read next is the record the library hands out, which the caller
    // again has to free.
    ep = nullptr;
    ASSERT_EQ(0, qmx_nghbr_get_endpoint_info(&ep));
    EXPECT_STREQ("host-7", reinterpret_cast<const char*>(ep->chassis_name));
    EXPECT_STREQ("7.1", reinterpret_cast<const char*>(ep->device_info.sw_rev));
    // A field that was never set comes back as nullptr, not as an empty string.
    EXPECT_EQ(nullptr, ep->device_info.sysname);
    qmx_endpoint_info_free(ep);

    // The value is raw bytes with an explicit length, hence memcmp below. This list lives on the
    // stack and stays with the test; only the one handed back is freed.
    uint8_t bytes[] = {1, 2, 0xff};
    qmx_app_spec_tlv_t tlv{7, 3, 3, bytes};
    qmx_app_spec_tlv_list_t list{1, &tlv};
    EXPECT_EQ(0, qmx_nghbr_set_appspec_tlv(&list));
    qmx_app_spec_tlv_list_t* back = nullptr;
    ASSERT_EQ(0, qmx_nghbr_get_appspec_tlv(&back));
    ASSERT_EQ(1u, back->tlvs_count);
    EXPECT_EQ(7u, back->tlvs[0].protocol_id);
    ASSERT_EQ(3u, back->tlvs[0].value_len);
    EXPECT_EQ(0, std::memcmp(bytes, back->tlvs[0].value, 3));
    qmx_app_spec_tlv_list_free(back);

    uint32_t oid[] = {1, 3, 6, 1, 4, 1, 9};
    qmx_nghbr_snmp_info_t snmp{};
    // Count first, then the parts: 7 numbers, which the service prints as 1.3.6.1.4.1.9.
    snmp.sysObjectId = {7, oid};
    EXPECT_EQ(0, qmx_nghbr_set_snmp_info(&snmp));
    // The service's output arrives separately from the reply, so a return of 0 does not mean that
    // the text is already readable. The endpoint line comes from an earlier request and is looked
    // for only after this wait.
    EXPECT_TRUE(dorseltest::waitFor([this] { return serviceOutput().contains("sysObjectId 1.3.6.1.4.1.9"); }))
        << serviceOutput().constData();
    EXPECT_TRUE(serviceOutput().contains("chassis_name host-7 model_name M7 sw_rev 7.1"));
}

TEST_F(Neighbours, LocationCallsRefuseANullOutPointerWithoutLog) {
    qmxtest::CaptureBackend::take();
    EXPECT_EQ(-3, qmx_location_get_all(nullptr));
    EXPECT_EQ(-3, qmx_location_get_best(nullptr));
    qmx_location_list_t* list = nullptr;
    // A valid pointer without a client gives -2, silently, whereas qmx_nghbr_get_all logs the same
    // case.
    EXPECT_EQ(-2, qmx_location_get_all(&list));
    EXPECT_TRUE(qmxtest::CaptureBackend::messages().isEmpty());
    // The civic and geo lines attach to a location by its first number. The rule makes only the
    // request for all locations fail, with -6; the one for the best location still works.
    serviceWith({"location add 1 2 Building 4, floor 2", "location civic 1 DE", "location add 2 3 Lab",
                 "location geo 2 48.1 11.5"},
                {"0x0201=-6"});
    ASSERT_EQ(0, init());
    qmxtest::CaptureBackend::take();
    EXPECT_EQ(-3, qmx_location_get_all(nullptr));
    EXPECT_EQ(-3, qmx_location_get_best(nullptr));
    EXPECT_TRUE(qmxtest::CaptureBackend::messages().isEmpty());

    // No best location yet: an answer without payload, an empty record.
    qmx_location_t* best = nullptr;
    // Success with nothing to report still allocates a record, so callers must test the fields
    // rather than the pointer, and free it all the same.
    ASSERT_EQ(0, qmx_location_get_best(&best));
    ASSERT_NE(nullptr, best);
    EXPECT_EQ(nullptr, best->string);
    EXPECT_EQ(nullptr, best->civic);
    qmx_location_free(best);
    say("location best 2");
    // Without this wait the next request could overtake the script line and still get the empty
    // answer.
    ASSERT_TRUE(dorseltest::waitFor([this] { return serviceOutput().contains("best location 2"); }));
    best = nullptr;
    ASSERT_EQ(0, qmx_location_get_best(&best));
    EXPECT_STREQ("Lab", reinterpret_cast<const char*>(best->string));
    ASSERT_NE(nullptr, best->geospatial);
    EXPECT_DOUBLE_EQ(48.1, best->geospatial->latitude);
    EXPECT_EQ(nullptr, best->civic);
    qmx_location_free(best);

    list = reinterpret_cast<qmx_location_list_t*>(0x10);
    EXPECT_EQ(-6, qmx_location_get_all(&list));
    EXPECT_EQ(nullptr, list);
}

TEST_F(Neighbours, AllLocationsWithTheirOptionalRecords) {
    serviceWith({"location add 1 2 Building 4, floor 2", "location civic 1 DE", "location add 2 3 Lab",
                 "location geo 2 48.1 11.5"});
    ASSERT_EQ(0, init());
    qmx_location_list_t* list = nullptr;
    ASSERT_EQ(0, qmx_location_get_all(&list));
    ASSERT_EQ(2u, list->locs_count);
    // Everything after the two numbers is the text, spaces and comma included.
    EXPECT_STREQ("Building 4, floor 2", reinterpret_cast<const char*>(list->locs[0].string));
    ASSERT_NE(nullptr, list->locs[0].civic);
    // Compares exactly two bytes, so the test does not rely on a terminator after the country
    // code.
    EXPECT_EQ(0, std::memcmp("DE", list->locs[0].civic->country_code, 2));
    EXPECT_EQ(nullptr, list->locs[0].geospatial);
    EXPECT_NE(nullptr, list->locs[1].geospatial);
    qmx_location_list_free(list);
    qmx_location_list_free(nullptr);
    qmx_location_free(nullptr);
}

// The vectors run in parallel: names[i] belongs to events[i], so each handler must push to both.
struct Seen {
    std::vector<qmx_event_t> events;
    std::vector<std::string> names;
};
// Global because the handlers are plain functions and onLocation ignores its context. The test
// resets it before enabling events.
Seen seen;

void onNghbr(qmx_event_t e, qmx_nghbr_t* n, qmx_event_ctx ctx) {
    EXPECT_EQ(&seen, ctx.ptr);
    seen.events.push_back(e);
    // A missing record or name becomes "", which keeps the vectors equally long. The text is
    // copied, so nothing refers to the event's record after the handler returns.
    seen.names.push_back(n && n->chassis_name ? reinterpret_cast<const char*>(n->chassis_name) : "");
}

void onLocation(qmx_event_t e, qmx_location_t* l, qmx_event_ctx) {
    seen.events.push_back(e);
    seen.names.push_back(l && l->string ? reinterpret_cast<const char*>(l->string) : "");
}

TEST_F(Neighbours, HandlersCoverEveryEventOfTheirFamily) {
    qmxtest::CaptureBackend::take();
    // Both setters refuse a NULL attribute with -3, but only the location one logs it.
    EXPECT_EQ(-3, qmx_event_attr_nghbr_handler_set(nullptr, &onNghbr));
    EXPECT_TRUE(qmxtest::CaptureBackend::messages().isEmpty());
    EXPECT_EQ(-3, qmx_event_attr_location_handler_set(nullptr, &onLocation));
    EXPECT_TRUE(logged("qmx_event_attr_location_handler_set called with NULL attr"));

    qmx_event_attr_t attr = nullptr;
    ASSERT_EQ(0, qmx_event_attr_create(&attr));
    // One call subscribes to both location events, and setting a null handler removes both again,
    // leaving a count of 0.
    ASSERT_EQ(0, qmx_event_attr_location_handler_set(attr, &onLocation));
    EXPECT_TRUE(attr->hasSubscriptionForEvent(QMX_EVENT_BEST_LOCATION_CHANGED));
    EXPECT_TRUE(attr->hasSubscriptionForEvent(QMX_EVENT_LOCATION_CHANGED));
    ASSERT_EQ(0, qmx_event_attr_location_handler_set(attr, nullptr));
    EXPECT_FALSE(attr->hasSubscriptionForEvent(QMX_EVENT_BEST_LOCATION_CHANGED));
    EXPECT_FALSE(attr->hasSubscriptionForEvent(QMX_EVENT_LOCATION_CHANGED));
    EXPECT_EQ(0, attr->getSubscriptionCount());

    service({});
    ASSERT_EQ(0, init());
    seen = Seen{};
    qmx_event_ctx ctx{};
    ctx.ptr = &seen;
    qmx_event_attr_context_set(attr, ctx);
    ASSERT_EQ(0, qmx_event_attr_nghbr_handler_set(attr, &onNghbr));
    ASSERT_EQ(0, qmx_event_attr_location_handler_set(attr, &onLocation));
    // Enabled before the first script line is sent, so that none of the five events can occur
    // unobserved.
    ASSERT_EQ(0, qmx_event_enable(attr));
    say("nghbr add 4 2 sw-4");
    say("nghbr change 4 sw-4b");
    say("location add 1 2 Hall");
    say("location best 1");
    say("nghbr remove 4");
    // One dispatch delivers whatever is queued by then.
    EXPECT_TRUE(dorseltest::waitFor([] {
        qmx_event_timeddispatch(100);
        // With >= a surplus event also ends the wait, and the exact comparison below then fails.
        return seen.events.size() >= 5;
    }))
        << serviceOutput().constData();
    const std::vector<qmx_event_t> expected{QMX_EVENT_NGHBR_ARRIVED, QMX_EVENT_NGHBR_CHANGED,
                                            QMX_EVENT_LOCATION_CHANGED, QMX_EVENT_BEST_LOCATION_CHANGED,
                                            QMX_EVENT_NGHBR_DEPARTED};
    EXPECT_EQ(expected, seen.events);
    // Hall appears twice, once for the new location and once for its choice as best. The departure
    // carries the neighbour's last name, sw-4b, not the one it arrived with.
    const std::vector<std::string> names{"sw-4", "sw-4b", "Hall", "Hall", "sw-4b"};
    EXPECT_EQ(names, seen.names);
    EXPECT_EQ(0, qmx_exit());
    qmx_event_attr_free(attr);
}

// Checks the bytes the client sends against those a Python script builds independently from the
// same values.
TEST_F(Neighbours, ApplicationInformationBytesEqualStructVectors) {
    const QString rec = dorseltest::tempPath("nghbr_vectors.rec");
    // Removes a recording left by an earlier run, which could otherwise be compared in place of
    // this one.
    QFile::remove(rec);
    service({"--record", rec});
    ASSERT_EQ(0, init());
    qmx_app_info_t* app = nullptr;
    ASSERT_EQ(0, qmx_app_info_create("softphone", &app));
    // Matches the script argument "1,0,1,100,5,46" further down: type, the two flags as 0 or 1,
    // VLAN, priority, DSCP. The second entry is "2,1,0,0,0,0". Change both places together.
    ASSERT_EQ(0, qmx_nghbr_app_info_add_sub_app(app, 1, false, true, 100, 5, 46));
    ASSERT_EQ(0, qmx_nghbr_app_info_add_sub_app(app, 2, true, false, 0, 0, 0));
    EXPECT_EQ(0, qmx_nghbr_set_app_info(app));
    qmx_app_info_free(app);
    EXPECT_EQ(0, qmx_exit());

    QFile f(rec);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QByteArray recorded;
    // Keeps only the lines that start with "105 " and drops the rest of the session's traffic. The
    // space matters, as it keeps out longer numbers such as 1050. The script's output is filtered
    // in the same way.
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("105 ")) recorded += line + "\n";
    QProcess p;
    p.start("python3", {VECTORS_SCRIPT, "t", "127.0.0.1", "1", "0", "0", "", "1", "softphone", "1,0,1,100,5,46",
                        "2,1,0,0,0,0"});
    // Also fails when python3 cannot be started, so the test needs it on the path.
    ASSERT_TRUE(p.waitForFinished(60000));
    QByteArray expected;
    for (const QByteArray& line : p.readAllStandardOutput().split('\n'))
        if (line.startsWith("105 ")) expected += line + "\n";
    // Guards the comparison: if the script printed no matching line and nothing was recorded, two
    // empty arrays would be equal and the test would pass without checking anything.
    EXPECT_FALSE(expected.isEmpty());
    EXPECT_EQ(expected, recorded);
}

}  // namespace

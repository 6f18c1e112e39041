// The local records: string and binary maps, the accessors of flow and
// session attributes, client attributes and credentials. No service involved.
#include "ClientTestSupport.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using dorseltest::countLogged;
using dorseltest::logged;

namespace {

// The tests compare exact log messages and also check for silence, so each one starts with logging
// reset; messages left by an earlier test would distort both.
class LocalRecords : public ::testing::Test {
protected:
    void SetUp() override { qmxtest::resetLogging(); }
};

// Copies the keys into strings in the order the library lists them. The list from qmx_map_keys
// belongs to the caller, so it is freed here once the copies are made. If the call yields no list
// the loop is skipped, and the test gets an empty vector next to the recorded failure.
std::vector<std::string> keysOf(const qmx_map_t* map) {
    qmx_string_list_t* keys = nullptr;
    EXPECT_EQ(0, qmx_map_keys(map, &keys));
    std::vector<std::string> out;
    for (uint32_t i = 0; keys && i < keys->strings_count; ++i)
        out.push_back(reinterpret_cast<const char*>(keys->strings[i]));
    qmx_string_list_free(keys);
    return out;
}

// Turns a failed lookup into the text "<absent>", so that a missing key shows up as a readable
// mismatch in the caller's EXPECT_EQ. The value handed out is the caller's and is released with
// std::free.
std::string valueOf(const qmx_map_t* map, const char* key) {
    char* v = nullptr;
    if (qmx_map_get(map, key, &v) != 0) return "<absent>";
    std::string s(v);
    std::free(v);
    return s;
}

// Fills a map with the keys k0 to k(items-1). They have to differ, because qmx_map_add refuses a
// key already present. The results of the adds are not looked at, so the caller checks the size;
// the caller also frees the map.
qmx_map_t* bigMap(int items) {
    qmx_map_t* map = nullptr;
    qmx_map_create(&map);
    for (int i = 0; i < items; ++i) qmx_map_add(map, ("k" + std::to_string(i)).c_str(), "v");
    return map;
}

TEST_F(LocalRecords, MapKeepsInsertionOrderAcrossDeletes) {
    qmx_map_t* map = nullptr;
    ASSERT_EQ(0, qmx_map_create(&map));
    // The keys go in unsorted, so a map that sorted them would list k1 first and fail the next
    // check. Each value is "v" plus its key, "vk2" for k2, which ties a value to its own key.
    for (const char* k : {"k2", "k1", "k3"}) ASSERT_EQ(0, qmx_map_add(map, k, (std::string("v") + k).c_str()));
    EXPECT_EQ((std::vector<std::string>{"k2", "k1", "k3"}), keysOf(map));
    // The middle entry goes, so k3 has to close the gap and still bring its own value along.
    EXPECT_EQ(0, qmx_map_remove(map, "k1"));
    EXPECT_EQ((std::vector<std::string>{"k2", "k3"}), keysOf(map));
    EXPECT_EQ("vk3", valueOf(map, "k3"));
    // Empties the capture, so that the silence checked below covers just the two calls on the
    // absent key.
    qmxtest::CaptureBackend::take();
    // Absent keys: -3 without a log line, for get and delete alike.
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_map_remove(map, "k1"));
    char* v = nullptr;
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_map_get(map, "k1", &v));
    EXPECT_TRUE(qmxtest::CaptureBackend::messages().isEmpty());
    // Deleting down to nothing leaves an empty map.
    EXPECT_EQ(0, qmx_map_remove(map, "k2"));
    EXPECT_EQ(0, qmx_map_remove(map, "k3"));
    // 99 is no possible answer here, so the 0 below must have been written by the call.
    uint32_t n = 99;
    EXPECT_EQ(0, qmx_map_size(map, &n));
    EXPECT_EQ(0u, n);
    // The item array has to be gone as well, not merely the count set to zero.
    EXPECT_EQ(nullptr, map->items);
    EXPECT_TRUE(keysOf(map).empty());
    qmx_map_free(map);
}

// Each row is refused with the same code and exactly one log line. The checks after the loop then
// show that the five refusals left the two original entries as they were.
TEST_F(LocalRecords, MapAddRefusals) {
    qmx_map_t* map = nullptr;
    ASSERT_EQ(0, qmx_map_create(&map));
    ASSERT_EQ(0, qmx_map_add(map, "Key", "first"));
    ASSERT_EQ(0, qmx_map_add(map, "key", "other case"));  // a different key
    struct Case {
        qmx_map_t* map;
        const char* key;
        const char* value;
        const char* message;
    } cases[] = {
        {map, "Key", "second", "qmx_map_add: key 'Key' already in the map"},
        {map, "", "v", "qmx_map_add: key is NULL or its length is 0"},
        {map, nullptr, "v", "qmx_map_add: key is NULL or its length is 0"},
        {nullptr, "k", "v", "qmx_map_add: map is NULL"},
        // The value is checked first, even when the map is NULL too.
        {nullptr, "k", nullptr, "qmx_map_add: value is NULL"},
    };
    for (const Case& c : cases) {
        // Without this the second row would find two lines and fail the count of one.
        qmxtest::CaptureBackend::take();
        EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_map_add(c.map, c.key, c.value)) << c.message;
        const QStringList lines = qmxtest::CaptureBackend::messages();
        // This must be an ASSERT, because lines[0] is read next.
        ASSERT_EQ(1, lines.size()) << c.message;
        EXPECT_EQ(QString(c.message), lines[0]);
    }
    // A refused duplicate must not overwrite: "Key" still holds "first" and not "second".
    EXPECT_EQ("first", valueOf(map, "Key"));
    EXPECT_EQ("other case", valueOf(map, "key"));
    uint32_t n = 0;
    EXPECT_EQ(0, qmx_map_size(map, &n));
    EXPECT_EQ(2u, n);
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_map_size(map, nullptr));
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_binary_map_size(nullptr, &n));
    // Clearing empties the map but keeps the map itself valid: its size can still be asked for,
    // and it still has to be freed.
    EXPECT_EQ(0, qmx_map_clear(map));
    EXPECT_EQ(0, qmx_map_size(map, &n));
    EXPECT_EQ(0u, n);
    qmx_map_free(map);
}

TEST_F(LocalRecords, BinaryMapCopiesBytesInAndOut) {
    qmx_binary_map_t* map = nullptr;
    ASSERT_EQ(0, qmx_binary_map_create(&map));
    // The leading zero byte would end a copy made as a C string, so finding all four bytes again
    // shows that the length field decides how much is copied.
    uint8_t bytes[] = {0, 1, 2, 0xff};
    qmx_buff_val_t value{sizeof bytes, bytes};
    // Length 0 with a null data pointer is a valid value, not a missing one: it is stored under
    // its key and read back with length 0.
    qmx_buff_val_t empty{0, nullptr};
    ASSERT_EQ(0, qmx_binary_map_add(map, "blob", &value));
    ASSERT_EQ(0, qmx_binary_map_add(map, "none", &empty));
    bytes[0] = 9;  // the map holds its own copy
    qmx_buff_val_t* out = nullptr;
    ASSERT_EQ(0, qmx_binary_map_get(map, "blob", &out));
    ASSERT_EQ(4u, out->len);
    EXPECT_EQ(0, out->data[0]);
    EXPECT_EQ(0xff, out->data[3]);
    // Each get hands out a buffer of the caller's own. The pointer is cleared after the free, so
    // that the next get does not start from a released address.
    qmx_buff_val_free(out);
    out = nullptr;
    ASSERT_EQ(0, qmx_binary_map_get(map, "none", &out));
    EXPECT_EQ(0u, out->len);
    qmx_buff_val_free(out);
    qmxtest::CaptureBackend::take();
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_binary_map_get(nullptr, "blob", &out));
    EXPECT_TRUE(logged("qmx_binary_map_get: map is NULL"));
    // Binary maps refuse a duplicate key just as string maps do, with their own function name in
    // the message.
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_binary_map_add(map, "blob", &value));
    EXPECT_TRUE(logged("qmx_binary_map_add: key 'blob' already in the map"));
    EXPECT_EQ(0, qmx_binary_map_remove(map, "blob"));
    qmx_string_list_t* keys = nullptr;
    ASSERT_EQ(0, qmx_binary_map_keys(map, &keys));
    // After the removal "none" must be the single key left, which also shows that an entry with an
    // empty value is listed like the others.
    ASSERT_EQ(1u, keys->strings_count);
    EXPECT_STREQ("none", reinterpret_cast<const char*>(keys->strings[0]));
    qmx_string_list_free(keys);
    qmx_binary_map_free(map);
}

TEST_F(LocalRecords, PropertiesAreDeepCopiesAndAnOversizedMapIsNotCopied) {
    qmx_flow_attr_t* flow = nullptr;
    qmx_session_attr_t* session = nullptr;
    ASSERT_EQ(0, qmx_flow_attr_create(&flow));
    ASSERT_EQ(0, qmx_session_attr_create(&session));
    qmx_map_t* map = nullptr;
    qmx_map_create(&map);
    qmx_map_add(map, "codec", "opus");
    ASSERT_EQ(0, qmx_flow_attr_set_properties(flow, map));
    ASSERT_EQ(0, qmx_session_attr_set_properties(session, map));
    // The source is freed before anything is read back, so a record that had kept its pointers
    // would now be reading released memory.
    qmx_map_free(map);  // the caller's map is its own
    qmx_map_t* back = nullptr;
    ASSERT_EQ(0, qmx_flow_attr_get_properties(flow, &back));
    EXPECT_EQ("opus", valueOf(back, "codec"));
    // The getter makes a further copy, so back is freed on its own while the flow keeps its items.
    EXPECT_NE(flow->properties.items, back->items);
    qmx_map_free(back);

    // The record's own map as the source keeps it.
    EXPECT_EQ(0, qmx_session_attr_set_properties(session, &session->properties));
    // Source and target are the same map here. A setter that released the old items before copying
    // the new ones would read freed memory and lose "opus".
    EXPECT_EQ("opus", valueOf(&session->properties, "codec"));

    // 1025 items live locally but cannot be copied: -7, the record's map empty.
    qmx_map_t* big = bigMap(1025);
    uint32_t n = 0;
    qmx_map_size(big, &n);
    // Confirms that all 1025 adds went through, which bigMap does not check. The limit met below
    // is therefore one of copying, not of the local map.
    EXPECT_EQ(1025u, n);
    EXPECT_EQ(QMX_ERR_NO_MEMORY, qmx_flow_attr_set_properties(flow, big));
    // The flow held codec=opus until this call, so a count of 0 shows that a failed copy also
    // discards the earlier properties. A caller can't count on the old ones after
    // QMX_ERR_NO_MEMORY.
    EXPECT_EQ(0u, flow->properties.items_count);
    EXPECT_EQ(nullptr, flow->properties.items);
    qmx_client_attr_t* client = nullptr;
    ASSERT_EQ(0, qmx_client_attr_create(&client));
    EXPECT_EQ(QMX_ERR_NO_MEMORY, qmx_client_attr_set_properties(client, big));
    EXPECT_EQ(0u, client->properties.items_count);
    qmx_map_free(big);

    qmxtest::CaptureBackend::take();
    // Both arguments are null, and the message names attr: the record is checked before the map.
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_session_attr_set_properties(nullptr, nullptr));
    EXPECT_TRUE(logged("attr_set_properties: attr is NULL"));
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_client_attr_get_properties(client, nullptr));
    EXPECT_TRUE(logged("qmx_attr_get_properties: properties is NULL"));
    qmx_client_attr_free(client);
    qmx_flow_attr_free(flow);
    qmx_session_attr_free(session);
}

TEST_F(LocalRecords, FlowAcquisitionAndStatus) {
    qmx_flow_attr_t* a = nullptr;
    ASSERT_EQ(0, qmx_flow_attr_create(&a));
    // Starts from a value other than 0, so that the status 0 of a new flow must have been written
    // by the getter.
    qmx_flow_status_t st = QMX_FLOW_STATUS_MAX;
    EXPECT_EQ(QMX_FLOW_STATS_NONE, qmx_flow_get_attr_acquisition_type(a));
    EXPECT_EQ(0, qmx_flow_get_status(a, &st));
    EXPECT_EQ(0u, uint32_t(st));
    EXPECT_EQ(0u, a->properties.items_count);

    // The order of the rows matters. The three accepted intervals come first, so the refused ones
    // find a known earlier value and an acquisition type that is already cooked.
    struct Interval {
        uint16_t interval;
        int result;
    } intervals[] = {{1, 0}, {5, 0}, {10, 0}, {2, QMX_ERR_INVALID_PARAMETER}, {0, QMX_ERR_INVALID_PARAMETER}};
    for (const Interval& c : intervals) {
        // A plain struct copy is enough, since just the old interval is read from it; it shares
        // its pointers with the flow and must not be freed.
        const qmx_flow_attr_t before = *a;
        EXPECT_EQ(c.result, qmx_flow_set_attr_rtp_cooked(a, c.interval)) << c.interval;
        uint16_t got = 0;
        EXPECT_EQ(0, qmx_flow_get_attr_acquisition_interval(a, &got));
        // For the row with interval 2 the value before the call is 10, from the row above, so 10
        // must be read back. The row with 0 must leave 10 too.
        EXPECT_EQ(c.result == 0 ? c.interval : before.rtp_cooked_interval, got) << c.interval;
        EXPECT_EQ(QMX_FLOW_STATS_COOKED_RTP, qmx_flow_get_attr_acquisition_type(a));
    }
    EXPECT_TRUE(logged("qmx_flow_set_attr_rtp_cooked: invalid interval (only 1, 5 and 10 are allowed)"));

    // Raw after cooked: type 3, the interval no longer applies.
    ASSERT_EQ(0, qmx_flow_set_attr_rtp_cooked(a, 5));
    ASSERT_EQ(0, qmx_flow_set_attr_rtp_raw(a));
    EXPECT_EQ(QMX_FLOW_STATS_RAW_RTP, qmx_flow_get_attr_acquisition_type(a));
    uint16_t got = 0;
    qmxtest::CaptureBackend::take();
    // The stored interval has no meaning for a raw flow, so the getter refuses instead of
    // returning the 5 set before.
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_flow_get_attr_acquisition_interval(a, &got));
    EXPECT_TRUE(logged("qmx_flow_get_attr_acquisition_interval: not applicable"));
    // The last setter wins: raw TCP replaces raw RTP without a reset in between.
    ASSERT_EQ(0, qmx_flow_set_attr_tcp_raw(a));
    EXPECT_EQ(QMX_FLOW_STATS_RAW_TCP, qmx_flow_get_attr_acquisition_type(a));

    // The first row stores 6. The values 7 and -1 are refused, so the getter must still answer 6
    // after each of them.
    struct Status {
        int32_t status;
        int result;
    } statuses[] = {{6, 0}, {7, QMX_ERR_INVALID_PARAMETER}, {-1, QMX_ERR_INVALID_PARAMETER}};
    for (const Status& c : statuses) {
        EXPECT_EQ(c.result, qmx_flow_set_status(a, static_cast<qmx_flow_status_t>(c.status))) << c.status;
        EXPECT_EQ(0, qmx_flow_get_status(a, &st));
        EXPECT_EQ(6u, uint32_t(st)) << c.status;
    }
    EXPECT_TRUE(logged("qmx_flow_set_status: invalid flow_status"));
    qmxtest::CaptureBackend::take();
    // This getter returns the type itself and has no room for an error code. A null flow therefore
    // looks like one without acquisition, and the log line alone tells them apart.
    EXPECT_EQ(QMX_FLOW_STATS_NONE, qmx_flow_get_attr_acquisition_type(nullptr));
    EXPECT_TRUE(logged("qmx_flow_get_attr_acquisition_type: flow_attr is NULL"));
    qmx_flow_attr_free(a);
}

TEST_F(LocalRecords, CredentialsChecksCopiesAndOwnSource) {
    // The rows also fix the order of the checks. With domain and password both null the domain is
    // reported, and with user and password both null the user name is, so the order is domain,
    // user name, password. The first field tells whether an output pointer is passed.
    struct Case {
        bool out;
        const char *domain, *user, *password, *message;
    } cases[] = {
        {false, "d", "u", "p", "qmx_credentials_create_userpass: Credentials is NULL"},
        {true, nullptr, "u", nullptr, "qmx_credentials_create_userpass: Domain is NULL"},
        {true, "d", nullptr, nullptr, "qmx_credentials_create_userpass: Username is NULL"},
        {true, "d", "u", nullptr, "qmx_credentials_create_userpass: Password is NULL"},
    };
    for (const Case& c : cases) {
        qmxtest::CaptureBackend::take();
        qmx_credentials_t* creds = nullptr;
        EXPECT_EQ(QMX_ERR_INVALID_PARAMETER,
                  qmx_credentials_create_userpass(c.out ? &creds : nullptr, c.domain, nullptr, c.user, c.password));
        // A refused creation leaves the caller's pointer null, so there is nothing to free.
        EXPECT_EQ(nullptr, creds);
        const QStringList lines = qmxtest::CaptureBackend::messages();
        ASSERT_EQ(1, lines.size()) << c.message;
        EXPECT_EQ(QString(c.message), lines[0]);
    }

    qmx_credentials_t* creds = nullptr;
    ASSERT_EQ(0, qmx_credentials_create_userpass(&creds, "tolq", nullptr, "alice", "s3cret"));
    // A made-up address, so that the null checked below must come from the getter.
    char* text = reinterpret_cast<char*>(1);
    // The argument after the domain was null at creation. That is accepted there, but asking for
    // the CA then gives QMX_ERR_NO_MEMORY and null.
    EXPECT_EQ(QMX_ERR_NO_MEMORY, qmx_credentials_get_trustedCA(creds, &text));
    EXPECT_EQ(nullptr, text);
    ASSERT_EQ(0, qmx_credentials_get_domain(creds, &text));
    EXPECT_STREQ("tolq", text);
    std::free(text);

    qmx_client_attr_t* attr = nullptr;
    ASSERT_EQ(0, qmx_client_attr_create(&attr));
    ASSERT_EQ(0, qmx_client_attr_set_credentials(attr, creds));
    // The source goes away at once, so all that follows works on the record's own copy.
    qmx_credentials_free(creds);
    // The record's own credentials as the source keep them.
    EXPECT_EQ(0, qmx_client_attr_set_credentials(attr, &attr->credentials));
    // A second read frees the first copy (ASan sees a leak otherwise).
    qmx_credentials_t* copy = nullptr;
    ASSERT_EQ(0, qmx_client_attr_get_credentials(attr, &copy));
    qmx_credentials_t* first = copy;
    ASSERT_EQ(0, qmx_client_attr_get_credentials(attr, &copy));
    ASSERT_NE(nullptr, copy);
    (void)first;
    // User name and password have by now been copied from creds into the record, from the record
    // into itself, and out to the caller. Both must have survived all three steps.
    ASSERT_EQ(0, qmx_credentials_get_username(copy, &text));
    EXPECT_STREQ("alice", text);
    std::free(text);
    EXPECT_STREQ("s3cret", reinterpret_cast<const char*>(copy->u.userpass.password));
    qmx_credentials_free(copy);

    // Certificate credentials have no user name to hand out.
    qmx_credentials_t certs{};
    certs.creds_type = QMX_CREDS_CERTS;
    uint8_t der[] = {0x30, 0x03, 1, 1, 0};
    // The blob points at the array on the stack, so certs must not be given to
    // qmx_credentials_free.
    certs.u.certs.client_cert = qmx_blob_t{uint32_t(sizeof der), der};
    text = nullptr;
    EXPECT_EQ(QMX_ERR_NO_MEMORY, qmx_credentials_get_username(&certs, &text));
    EXPECT_EQ(nullptr, text);
    ASSERT_EQ(0, qmx_client_attr_set_credentials(attr, &certs));
    EXPECT_EQ(QMX_CREDS_CERTS, attr->credentials.creds_type);
    // The record must hold its own certificate bytes, as der lives just as long as this test.
    EXPECT_NE(der, attr->credentials.u.certs.client_cert.value);
    // A type the wire cannot carry: -1, the record's credentials empty.
    qmx_credentials_t odd{};
    odd.creds_type = static_cast<qmx_creds_type_t>(3);
    EXPECT_EQ(QMX_ERR_FAILED, qmx_client_attr_set_credentials(attr, &odd));
    // The certificate set before is gone too: as with properties, a failed set leaves the record
    // empty and does not restore the old content.
    EXPECT_EQ(QMX_CREDS_NONE, attr->credentials.creds_type);
    EXPECT_EQ(nullptr, attr->credentials.u.certs.client_cert.value);
    qmx_client_attr_free(attr);
}

TEST_F(LocalRecords, FlowDestroyedHandlerNeedsItsPayload) {
    // The handler is a plain function pointer and can't capture locals, so what it saw is kept in
    // statics.
    static int calls = 0;
    static uint64_t seen = 0;
    static intptr_t ctxSeen = 0;
    struct Cb {
        static void on(qmx_event_t, qmx_flow_handle_t flow, qmx_event_ctx ctx) {
            ++calls;
            seen = flow;
            ctxSeen = ctx.value;
        }
    };
    qmx_event_attr_t attr = nullptr;
    ASSERT_EQ(0, qmx_event_attr_create(&attr));
    qmx_event_ctx ctx;
    ctx.value = 42;
    qmx_event_attr_context_set(attr, ctx);
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_event_attr_flow_destroyed_handler_set(nullptr, &Cb::on));
    ASSERT_EQ(0, qmx_event_attr_flow_destroyed_handler_set(attr, &Cb::on));
    EXPECT_TRUE(attr->hasSubscriptionForEvent(QMX_EVENT_FLOW_DESTROYED));
    // A zeroed notification has no flow handle attached. The handler must then not run at all,
    // which calls == 0 checks.
    qmx_event_notification_t n{};
    n.event = QMX_EVENT_FLOW_DESTROYED;
    attr->callHandler(n);
    EXPECT_EQ(0, calls);
    // The value needs more than 32 bits, so a handle cut short on its way to the handler would not
    // compare equal.
    uint64_t h = 0x123456789abcull;
    n.u.handle = &h;
    attr->callHandler(n);
    EXPECT_EQ(1, calls);
    EXPECT_EQ(h, seen);
    EXPECT_EQ(42, ctxSeen);
    // Setting a null handler is how a caller unsubscribes from the event.
    ASSERT_EQ(0, qmx_event_attr_flow_destroyed_handler_set(attr, nullptr));
    EXPECT_FALSE(attr->hasSubscriptionForEvent(QMX_EVENT_FLOW_DESTROYED));
    qmx_event_attr_free(attr);
}

}  // namespace

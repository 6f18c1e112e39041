// Metadata: the local attribute list, the calls against the stand-in; and the
// request bytes of a Pathmark create, a threshold create and a metadata set
// against vectors written apart with Python's struct.
#include "ClientTestSupport.h"

#include <QFile>

#include <cstring>
#include <string>

using dorseltest::logged;
using dorseltest::ServiceFixture;

namespace {

// Starts from a zeroed variant, so that the bytes the 32-bit value does not use are defined.
// Nothing is allocated, and the result needs no freeing.
qmx_variant_t ulong(uint32_t v) {
    qmx_variant_t r{};
    r.datatype = QMX_DATATYPE_ULONG;
    r.u.ulvalue = v;
    return r;
}

// Covers the refusals of the local list: five datatypes it does not take and the null arguments of
// its functions, none of which may add an entry.
TEST(MetadataList, RefusedDatatypes) {
    qmxtest::resetLogging();
    qmx_md_attribute_list_t* list = nullptr;
    ASSERT_EQ(0, qmx_md_attribute_list_create(&list));
    for (uint32_t type : {1u, 2u, 3u, 6u, 9u}) {
        qmxtest::CaptureBackend::take();
        // The content is zero in each round, so the datatype alone can be the reason for the
        // refusal.
        qmx_variant_t v{};
        v.datatype = qmx_data_type_t(type);
        EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_md_attribute_list_add(list, 1, &v, false)) << type;
        EXPECT_TRUE(logged("qmx_md_attribute_list_add: value contains unsupported variant type")) << type;
    }
    // Starts at 9 so that the 0 must come from the call; it shows that none of the five refused
    // adds left an entry behind.
    uint32_t n = 9;
    EXPECT_EQ(0, qmx_md_attribute_list_size(list, &n));
    EXPECT_EQ(0u, n);
    // The calls run while the array is being initialised, so their messages are all logged before
    // the loop begins. The loop therefore must not empty the capture between rows.
    struct Null {
        int r;
        const char* message;
    } nulls[] = {
        {qmx_md_attribute_list_create(nullptr), "qmx_md_attribute_list_create: list is NULL"},
        {qmx_md_attribute_list_add(list, 1, nullptr, false), "qmx_md_attribute_list_add: list/value is NULL"},
        {qmx_md_attribute_list_size(list, nullptr), "qmx_md_attribute_list_size: list/size is NULL"},
        {qmx_md_attribute_list_get_id(nullptr, 0, &n), "qmx_md_attribute_list_get_id: list/id is NULL"},
        {qmx_md_attribute_list_get_signal(list, 0, nullptr), "qmx_md_attribute_list_get_signal: list/signal is NULL"},
        {qmx_md_attribute_list_get_value(list, 0, nullptr), "qmx_md_attribute_list_get_value: list/value is NULL"},
        {qmx_md_attribute_list_remove(nullptr, 0), "qmx_md_attribute_list_remove: list is NULL"},
    };
    for (const Null& c : nulls) {
        EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, c.r) << c.message;
        EXPECT_TRUE(logged(c.message)) << c.message;
    }
    qmx_md_attribute_list_free(list);
    // Both free functions have to accept null; a crash here would be the failure.
    qmx_md_attribute_list_free(nullptr);
    qmx_md_attr_list_free(nullptr);
}

TEST(MetadataList, AddRemoveAndCopies) {
    qmxtest::resetLogging();
    qmx_md_attribute_list_t* list = nullptr;
    ASSERT_EQ(0, qmx_md_attribute_list_create(&list));
    std::string text = "first";
    qmx_variant_t s{};
    s.datatype = QMX_DATATYPE_STRING;
    // The variant borrows the string's buffer for the duration of the add, so text has to stay
    // alive until then.
    s.u.strvalue = reinterpret_cast<unsigned char*>(&text[0]);
    ASSERT_EQ(0, qmx_md_attribute_list_add(list, 10, &s, true));
    text[0] = 'X';  // the list holds its own copy
    // The entries differ in id and in flag: (10, true), (20, false), (30, true). Once the middle
    // one is removed, index 1 must give 30 and true, while a stale entry would give 20 and false.
    qmx_variant_t two = ulong(22);
    ASSERT_EQ(0, qmx_md_attribute_list_add(list, 20, &two, false));
    qmx_variant_t three = ulong(33);
    ASSERT_EQ(0, qmx_md_attribute_list_add(list, 30, &three, true));
    uint32_t n = 0;
    ASSERT_EQ(0, qmx_md_attribute_list_size(list, &n));
    EXPECT_EQ(3u, n);

    // A value handed out is a copy: freeing it leaves the entry intact.
    qmx_variant_t* copy = nullptr;
    ASSERT_EQ(0, qmx_md_attribute_list_get_value(list, 0, &copy));
    ASSERT_NE(nullptr, copy);
    EXPECT_STREQ("first", reinterpret_cast<char*>(copy->u.strvalue));
    // Two equal texts at different addresses: the string was duplicated and not just the variant
    // that points to it.
    EXPECT_NE(list->attrs[0].value.u.strvalue, copy->u.strvalue);
    qmx_variant_free(copy);
    EXPECT_STREQ("first", reinterpret_cast<char*>(list->attrs[0].value.u.strvalue));

    // Entries are removed by index and not by id. Index 1 is the entry with id 20, and the one
    // with id 30 moves down into its place.
    ASSERT_EQ(0, qmx_md_attribute_list_remove(list, 1));
    ASSERT_EQ(0, qmx_md_attribute_list_size(list, &n));
    ASSERT_EQ(2u, n);
    uint32_t id = 0;
    bool signal = false;
    EXPECT_EQ(0, qmx_md_attribute_list_get_id(list, 0, &id));
    EXPECT_EQ(10u, id);
    EXPECT_EQ(0, qmx_md_attribute_list_get_id(list, 1, &id));
    EXPECT_EQ(30u, id);
    EXPECT_EQ(0, qmx_md_attribute_list_get_signal(list, 1, &signal));
    EXPECT_TRUE(signal);
    // Two entries remain, so index 2 is the first one out of range. 0xFFFFFFFF would become 0 if
    // the check added one to it before comparing. As in the test above, the calls run before the
    // loop starts.
    struct Range {
        int r;
        const char* message;
    } ranges[] = {
        {qmx_md_attribute_list_get_id(list, 2, &id), "qmx_md_attribute_list_get_id: index is out of range"},
        {qmx_md_attribute_list_get_signal(list, 0xFFFFFFFFu, &signal),
         "qmx_md_attribute_list_get_signal: index is out of range"},
        {qmx_md_attribute_list_get_value(list, 2, &copy), "qmx_md_attribute_list_get_value: index is out of range"},
        {qmx_md_attribute_list_remove(list, 3), "qmx_md_attribute_list_remove: index is out of range"},
    };
    for (const Range& c : ranges) {
        EXPECT_EQ(QMX_ERR_VALUE_RANGE, c.r) << c.message;
        EXPECT_TRUE(logged(c.message)) << c.message;
    }
    // The refused remove must not have shortened the list.
    ASSERT_EQ(0, qmx_md_attribute_list_size(list, &n));
    EXPECT_EQ(2u, n);

    // Down to one entry, then none, then the list takes adds again.
    ASSERT_EQ(0, qmx_md_attribute_list_remove(list, 0));
    // Index 0 again, because the second entry moved there when the first was removed.
    ASSERT_EQ(0, qmx_md_attribute_list_remove(list, 0));
    ASSERT_EQ(0, qmx_md_attribute_list_size(list, &n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(nullptr, list->attrs);
    // The array pointer is null at this point, so this add has to start a new array.
    ASSERT_EQ(0, qmx_md_attribute_list_add(list, 40, &two, false));
    EXPECT_EQ(0, qmx_md_attribute_list_get_id(list, 0, &id));
    EXPECT_EQ(40u, id);
    qmx_md_attribute_list_free(list);
}

// Adds nothing to the fixture; it gives these tests a group name of their own.
class Metadata : public ServiceFixture {};

TEST_F(Metadata, SetGetClearAndNotRunning) {
    // An address that can't be read, so a refused call that followed it would crash instead of
    // passing unnoticed.
    qmx_md_attribute_list_t* got = reinterpret_cast<qmx_md_attribute_list_t*>(0x1);
    qmx_md_attr_list_t simple{};
    // The calls are wrapped in lambdas, because each must run after the capture has been emptied
    // for its row. The simple set logs under the name qmx_md_set_attributesT, the same one the
    // full set uses below.
    struct Case {
        std::function<int()> call;
        const char* message;
    } cases[] = {
        {[&] { return qmx_md_get_attributes(1, &got); }, "qmx_md_get_attributesT called before qmx_init"},
        {[&] { return qmx_md_set_attr(1, &simple); }, "qmx_md_set_attributesT called before qmx_init"},
        {[&] { return qmx_md_clear_attr(1); }, "qmx_md_clear_attr called before qmx_init"},
    };
    for (const Case& c : cases) {
        qmxtest::CaptureBackend::take();
        EXPECT_EQ(QMX_ERR_NO_INIT, c.call()) << c.message;
        EXPECT_TRUE(logged(c.message)) << c.message;
    }
    // The client is still not running, yet the answer is QMX_ERR_INVALID_PARAMETER: these two
    // calls check the pointer before they check for init.
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_md_get_attributes(1, nullptr));
    EXPECT_TRUE(logged("qmx_md_get_attributesT called with NULL attributes list pointer"));
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_md_set_attributes(1, nullptr));
    EXPECT_TRUE(logged("qmx_md_set_attributesT: attrs is NULL"));

    service({});
    ASSERT_EQ(0, init());
    qmx_md_attribute_list_t* list = nullptr;
    ASSERT_EQ(0, qmx_md_attribute_list_create(&list));
    // Two datatypes of different width, so that the type has to travel with each value.
    qmx_variant_t a = ulong(7), b{};
    b.datatype = QMX_DATATYPE_USHORT;
    // The highest 16-bit value; read back as a signed number it would not be 65535.
    b.u.usvalue = 65535;
    ASSERT_EQ(0, qmx_md_attribute_list_add(list, 1, &a, true));
    ASSERT_EQ(0, qmx_md_attribute_list_add(list, 2, &b, false));
    ASSERT_EQ(0, qmx_md_set_attributes(81, list));
    EXPECT_EQ(2u, list->attrs_count);  // still the caller's
    // The local list is gone before the metadata is read, so what comes back must have been kept
    // elsewhere.
    qmx_md_attribute_list_free(list);

    got = nullptr;
    ASSERT_EQ(0, qmx_md_get_attributes(81, &got));
    ASSERT_NE(nullptr, got);
    // The attributes come back in the order they were added, and the checks by index below rely on
    // that.
    ASSERT_EQ(2u, got->attrs_count);
    EXPECT_EQ(1u, got->attrs[0].id);
    EXPECT_EQ(7u, got->attrs[0].value.u.ulvalue);
    EXPECT_TRUE(got->attrs[0].signal);
    EXPECT_EQ(65535u, got->attrs[1].value.u.usvalue);
    qmx_md_attribute_list_free(got);

    // The simple form of the same flow's metadata.
    qmx_md_attr_list_t* plain = nullptr;
    // Both forms reach the same metadata: what the full form set for flow 81 is counted by the
    // simple one.
    ASSERT_EQ(0, qmx_md_get_attr(81, &plain));
    ASSERT_EQ(2u, plain->attrs_count);
    qmx_md_attr_list_free(plain);

    ASSERT_EQ(0, qmx_md_clear_attr(81));
    // Metadata that was cleared is no error: the call succeeds and hands out a list with no
    // entries, which still has to be freed.
    ASSERT_EQ(0, qmx_md_get_attributes(81, &got));
    EXPECT_EQ(0u, got->attrs_count);
    qmx_md_attribute_list_free(got);

    EXPECT_EQ(0, qmx_exit());
    qmxtest::CaptureBackend::take();
    got = reinterpret_cast<qmx_md_attribute_list_t*>(0x1);
    // After qmx_exit the client refuses with the same code and message as before the first init.
    EXPECT_EQ(QMX_ERR_NO_INIT, qmx_md_get_attributes(81, &got));
    EXPECT_TRUE(logged("qmx_md_get_attributesT called before qmx_init"));
}

TEST_F(Metadata, UndecodableVariantFreesTheList) {
    // One attribute whose variant has datatype 9.
    const QByteArray answer = QByteArray::fromHex("00000018" "00000001" "00000010" "00000005" "00000004" "00000009"
                                                  "00000000");
    // The first rule answers the full get with success and a payload that can't be decoded; the
    // second answers the simple get with code -5, which is QMX_ERR_INVALID_HANDLE. Both ways of
    // failing are then checked.
    service({"0x0905=0,payload=" + QString(answer.toHex()), "0x0902=-5"});
    ASSERT_EQ(0, init());
    qmx_md_attribute_list_t* got = reinterpret_cast<qmx_md_attribute_list_t*>(0x1);
    EXPECT_EQ(QMX_ERR_FAILED, qmx_md_get_attributes(1, &got));
    // The pointer began as 0x1, so null must have been written: the caller never sees a
    // half-decoded list. The same holds for plain below, where the service itself refuses.
    EXPECT_EQ(nullptr, got);
    qmx_md_attr_list_t* plain = reinterpret_cast<qmx_md_attr_list_t*>(0x1);
    EXPECT_EQ(QMX_ERR_INVALID_HANDLE, qmx_md_get_attr(1, &plain));
    EXPECT_EQ(nullptr, plain);
}

TEST_F(Metadata, RequestBytesEqualStructVectors) {
    const QString rec = dorseltest::tempPath("flow-vectors.rec");
    // A recording left by an earlier run must not be taken for this one.
    QFile::remove(rec);
    // The canned payloads are the handles the two create calls should hand out: 1 for the session
    // and 2 for the threshold, as checked below.
    service({"--record", rec, "0x0601=0,payload=0000000000000001", "0x0b01=0,payload=0000000000000002"});
    ASSERT_EQ(0, init());

    qmx_pz_session_conf_t* session = nullptr;
    qmx_pz_profile_conf_t* profile = nullptr;
    ASSERT_EQ(0, qmx_pz_session_conf_create(&session));
    ASSERT_EQ(0, qmx_pz_profile_conf_create(&profile));
    ASSERT_EQ(0, qmx_pz_set_profile_type(profile, QMX_PZ_PROFILE_VM_RTP));
    // The numbers 20, 3, 4 and 5 all differ, so two settings written in each other's place would
    // change the recorded bytes.
    ASSERT_EQ(0, qmx_pz_set_monitoring_interval_s(profile, 20));
    ASSERT_EQ(0, qmx_pz_set_rtp_clock_freq(profile, "90000"));
    ASSERT_EQ(0, qmx_pz_set_max_dropout(profile, 3));
    ASSERT_EQ(0, qmx_pz_set_max_reorder(profile, 4));
    ASSERT_EQ(0, qmx_pz_set_min_sequence(profile, 5));
    uint64_t h = 0;
    // All eight bytes of this handle differ, so a wrong byte order or swapped halves can't go
    // unnoticed.
    ASSERT_EQ(0, qmx_pz_create_session(0x1122334455667788ull, session, profile, nullptr, &h));
    EXPECT_EQ(1u, h);
    qmx_pz_profile_conf_free(profile);
    qmx_pz_session_conf_free(session);

    qmx_threshold_attr_t* t = nullptr;
    ASSERT_EQ(0, qmx_threshold_attr_create("flow_rtp/ssrc[*]/rtp/jitter_us", &t));
    ASSERT_EQ(0, qmx_threshold_set_edge(t, 100, 0));
    // Edge 100 with flag 0 makes the clearing value 99; this replaces it with all ones before the
    // request is sent.
    t->second_value = ~uint64_t(0);  // pinned by the vector
    ASSERT_EQ(0, qmx_threshold_create(0x51, t, &h));
    EXPECT_EQ(2u, h);
    qmx_threshold_attr_free(t);

    qmx_md_attribute_list_t* list = nullptr;
    ASSERT_EQ(0, qmx_md_attribute_list_create(&list));
    std::string room = "room 4";
    qmx_variant_t v{};
    v.datatype = QMX_DATATYPE_STRING;
    v.u.strvalue = reinterpret_cast<unsigned char*>(&room[0]);
    ASSERT_EQ(0, qmx_md_attribute_list_add(list, 1, &v, true));
    // Above 2147483647, so a signed 32-bit encoding could not carry it.
    v = ulong(4000000000u);
    ASSERT_EQ(0, qmx_md_attribute_list_add(list, 2, &v, false));
    // The variant is reset as a whole, so that no byte of the previous value remains beside the
    // new one.
    v = qmx_variant_t{};
    v.datatype = QMX_DATATYPE_ULONGLONG;
    // Needs both 32-bit halves: the high word is 256 and the low word 7, so a swapped or dropped
    // half changes the request.
    v.u.ullvalue = (uint64_t(1) << 40) + 7;
    ASSERT_EQ(0, qmx_md_attribute_list_add(list, 3, &v, true));
    v = qmx_variant_t{};
    v.datatype = QMX_DATATYPE_USHORT;
    v.u.usvalue = 65535;
    ASSERT_EQ(0, qmx_md_attribute_list_add(list, 4, &v, false));
    v = qmx_variant_t{};
    v.datatype = QMX_DATATYPE_UCHAR;
    // 200 is above 127, so it would turn negative if it were widened as a signed byte.
    v.u.ucvalue = 200;
    ASSERT_EQ(0, qmx_md_attribute_list_add(list, 5, &v, false));
    ASSERT_EQ(0, qmx_md_set_attributes(0x77, list));
    qmx_md_attribute_list_free(list);
    // The recording is read after the client has shut down, when it has no more requests to send.
    EXPECT_EQ(0, qmx_exit());

    QFile f(rec);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QByteArray recorded;
    // The recording can hold other requests too, so just the three functions covered by the
    // vectors are kept. Each line starts with the function number in hex without leading zeros,
    // and splitting took away the line end, which is put back.
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("601 ") || line.startsWith("b01 ") || line.startsWith("904 ")) recorded += line + "\n";
    QProcess p;
    // The script's error output goes straight to the test's own, so a Python failure can be read
    // there, while its standard output stays free for the comparison.
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start("python3", QStringList{VECTOR_SCRIPT});
    ASSERT_TRUE(p.waitForFinished(60000));
    ASSERT_EQ(0, p.exitCode());
    // The whole text is compared, so the order counts as well: the script has to print the vectors
    // in the order in which the calls were made above.
    EXPECT_EQ(p.readAllStandardOutput(), recorded);
}

}  // namespace

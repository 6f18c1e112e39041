// Protocols of the service, interface names in the test's own network
// namespace, and the client attributes kept by the stand-in service.
#include "ClientTestSupport.h"

#include "../src/NetifList.h"

#include <QRegularExpression>

#include <cstdlib>
#include <cstring>

using dorseltest::logged;
using dorseltest::scriptFile;
using dorseltest::ServiceFixture;

namespace {

// The tests cover three areas: protocols and their status, the mapping between interface names and
// indexes, and the client attributes. Protocol and attribute tests go through a service set up
// with service() and init(), with scripted answers for failures and delays. The interface tests
// need neither: they compare the client with the output of the ip tool, or install their own
// interface source. Strings and records handed out by the client are released by the test that
// asked for them.
class Tech : public ServiceFixture {};

TEST_F(Tech, ProtocolsByNameAndTheirFailures) {
    service({"--script", scriptFile("protos.script", "proto SIP 11 on\nproto Rtsp 12 off\n")});
    ASSERT_EQ(0, init());
    qmx_proto_list_t* list = nullptr;
    ASSERT_EQ(0, qmx_proto_get_all(&list));
    ASSERT_EQ(2u, list->protos_count);
    qmx_proto_t* p = nullptr;
    // The lookup ignores case, while the record keeps the service's own spelling: "rtsp" finds
    // "Rtsp".
    ASSERT_EQ(0, qmx_proto_get_by_name("rtsp", &p));
    qmx_proto_list_free(list);  // the record is the caller's own
    EXPECT_STREQ("Rtsp", p->name);
    EXPECT_EQ(12u, p->handle);
    EXPECT_EQ(QMX_PROTO_DISABLED, p->status);
    qmx_proto_free(p);
    p = reinterpret_cast<qmx_proto_t*>(0x1);
    EXPECT_EQ(QMX_ERR_RESOURCE_NOT_FOUND, qmx_proto_get_by_name("h323", &p));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(0, qmx_proto_set_status(12, true));
    // A fresh lookup is needed to see the switch, since the earlier record was a snapshot and has
    // been freed.
    ASSERT_EQ(0, qmx_proto_get_by_name("RTSP", &p));
    EXPECT_EQ(QMX_PROTO_ENABLED, p->status);
    qmx_proto_free(p);
    // The client does not test the handle: the service's answer comes back.
    EXPECT_EQ(QMX_ERR_INVALID_HANDLE, qmx_proto_set_status(99, false));
    qmxtest::CaptureBackend::take();
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_proto_get_by_name(nullptr, &p));
    EXPECT_TRUE(logged("qmx_proto_get_by_name cannot be called with NULL name or NULL proto"));
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_proto_get_all(nullptr));
    EXPECT_TRUE(logged("qmx_proto_get_all cannot be called with NULL protos"));
}

TEST_F(Tech, ProtocolListFailureLeavesNull) {
    service({"0xfd05=-8"});
    ASSERT_EQ(0, init());
    qmx_proto_list_t* list = reinterpret_cast<qmx_proto_list_t*>(0x1);
    EXPECT_EQ(QMX_ERR_CONNECTION_LOST, qmx_proto_get_all(&list));
    EXPECT_EQ(nullptr, list);
    qmx_proto_t* p = reinterpret_cast<qmx_proto_t*>(0x1);
    // The lookup by name has to get the protocols from the service too, so the one scripted
    // failure of 0xfd05 reaches both calls.
    EXPECT_EQ(QMX_ERR_CONNECTION_LOST, qmx_proto_get_by_name("sip", &p));
    EXPECT_EQ(nullptr, p);
}

TEST_F(Tech, SlowProtocolSwitchGetsItsLongerWaitOnce) {
    // Past the usual 5 s, as far from the 10 s as it can be on a loaded machine.
    service({"0xfd06=0,delay=5500"});
    ASSERT_EQ(0, init(5000));
    EXPECT_EQ(0, qmx_proto_set_status(11, true));
    // The endpoint's wait is back at what it was before the call.
    EXPECT_EQ(5000u, qmx::Rpc::get()->setTimeoutMs(5000));
}

// Interfaces from `ip -o link`: index and name.
QList<QPair<int, QString>> systemLinks() {
    QProcess ip;
    ip.start("ip", {"-o", "link"});
    ip.waitForFinished(5000);
    QList<QPair<int, QString>> links;
    // The name ends at a colon or an at sign, because ip adds the peer after the latter: "5:
    // tqveth0@tqveth1: <...>" gives 5 and tqveth0.
    const QRegularExpression re("^(\\d+): ([^:@]+)[:@]");
    for (const QString& line : QString::fromLocal8Bit(ip.readAllStandardOutput()).split('\n')) {
        const auto m = re.match(line);
        if (m.hasMatch()) links << qMakePair(m.captured(1).toInt(), m.captured(2));
    }
    return links;
}

TEST(InterfaceNames, BothDirectionsOverTheSystemList) {
    // Two dummy links; where the kernel has no dummy type, a veth pair.
    auto ipLink = [](const QStringList& args) {
        QProcess ip;
        ip.start("ip", QStringList{"link", "add"} + args);
        ip.waitForFinished(5000);
        return ip.exitCode() == 0;
    };
    if (!ipLink({"tqdummy0", "type", "dummy"}) || !ipLink({"tqdummy1", "type", "dummy"})) {
        ASSERT_TRUE(ipLink({"tqveth0", "type", "veth", "peer", "name", "tqveth1"}));
    }
    const auto links = systemLinks();
    // The loopback interface and the two links just made are the least there can be.
    ASSERT_GE(links.size(), 3);
    int highest = 0;
    for (const auto& l : links) {
        char* name = nullptr;
        ASSERT_EQ(0, qmx_netif_id_to_name(uint64_t(l.first), &name)) << l.second.toStdString();
        EXPECT_EQ(l.second, QString::fromLocal8Bit(name));
        std::free(name);
        uint64_t index = 0;
        ASSERT_EQ(0, qmx_netif_name_to_id(l.second.toLocal8Bit().constData(), &index));
        EXPECT_EQ(uint64_t(l.first), index);
        highest = qMax(highest, l.first);
    }
    char* name = nullptr;
    // 0x100000000 is the first value that no longer fits in 32 bits and counts as a bad parameter.
    // An index 100 above the highest in use does fit, but belongs to no interface, so it is a bad
    // handle.
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_netif_id_to_name(0x100000000ull, &name));
    EXPECT_EQ(QMX_ERR_INVALID_HANDLE, qmx_netif_id_to_name(uint64_t(highest + 100), &name));
    EXPECT_EQ(nullptr, name);
    // 77 is there to show that a failed lookup leaves the caller's index alone, both for an
    // unknown name and for a NULL one.
    uint64_t index = 77;
    EXPECT_EQ(QMX_ERR_RESOURCE_NOT_FOUND, qmx_netif_name_to_id("tqnothere", &index));
    EXPECT_EQ(77u, index);
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_netif_name_to_id(nullptr, &index));
}

// A fixed interface list in place of the system's, so that friendly names can be tested on a
// machine that has none. byName compares the plain name only, and a miss in either lookup returns
// a default-constructed entry.
class FriendlyNetifs : public qmx::NetifSource {
public:
    FriendlyNetifs() {
        add(3, "eth0", "Ethernet 2");
        add(9, "wl0", "");
    }
    qmx::NetifEntry byName(const QString& name) const override {
        for (const auto& e : _list)
            if (e.name == name) return e;
        return qmx::NetifEntry();
    }
    qmx::NetifEntry byIndex(int index) const override {
        for (const auto& e : _list)
            if (e.index == index) return e;
        return qmx::NetifEntry();
    }
    QList<qmx::NetifEntry> all() const override { return _list; }

private:
    void add(int index, const char* name, const char* friendly) {
        qmx::NetifEntry e;
        e.valid = true;
        e.index = index;
        e.name = name;
        e.humanReadableName = friendly;
        _list << e;
    }
    QList<qmx::NetifEntry> _list;
};

TEST(InterfaceNames, FriendlyNamesResolve) {
    FriendlyNetifs netifs;
    // The source is passed as a pointer to a local object, so it has to be taken out again before
    // the test returns.
    qmx::setNetifSource(&netifs);
    uint64_t index = 0;
    // byName does not know "Ethernet 2", so the client must also compare friendly names itself.
    // That comparison is case-sensitive, as the lower-case attempt below shows.
    EXPECT_EQ(0, qmx_netif_name_to_id("Ethernet 2", &index));
    EXPECT_EQ(3u, index);
    EXPECT_EQ(0, qmx_netif_name_to_id("eth0", &index));
    EXPECT_EQ(3u, index);
    EXPECT_EQ(QMX_ERR_RESOURCE_NOT_FOUND, qmx_netif_name_to_id("ethernet 2", &index));
    char* name = nullptr;
    ASSERT_EQ(0, qmx_netif_id_to_name(3, &name));
    // In the other direction the friendly name wins over eth0.
    EXPECT_STREQ("Ethernet 2", name);
    std::free(name);
    name = nullptr;
    EXPECT_EQ(QMX_ERR_NO_MEMORY, qmx_netif_id_to_name(9, &name));  // an empty name is no copy
    EXPECT_EQ(nullptr, name);
    qmx::setNetifSource(nullptr);
}

TEST_F(Tech, ClientAttributesTravelAndComeBackWithoutPassword) {
    service({});
    ASSERT_EQ(0, init());
    qmx_client_attr_t* attr = nullptr;
    ASSERT_EQ(0, qmx_client_attr_create(&attr));
    qmx_map_t* props = nullptr;
    qmx_map_create(&props);
    qmx_map_add(props, "app", "tests");
    ASSERT_EQ(0, qmx_client_attr_set_properties(attr, props));
    qmx_map_free(props);
    qmx_credentials_t* creds = nullptr;
    ASSERT_EQ(0, qmx_credentials_create_userpass(&creds, "tolq", "ca-one", "alice", "pw-7Hq2"));
    ASSERT_EQ(0, qmx_client_attr_set_credentials(attr, creds));
    qmx_credentials_free(creds);
    ASSERT_EQ(0, qmx_client_set_attr(attr));
    // The caller's record is intact after the call.
    ASSERT_EQ(1u, attr->properties.items_count);
    EXPECT_STREQ("alice", reinterpret_cast<const char*>(attr->credentials.u.userpass.username));
    qmx_client_attr_free(attr);

    attr = nullptr;
    ASSERT_EQ(0, qmx_client_get_attr(&attr));
    char* text = nullptr;
    ASSERT_EQ(0, qmx_map_get(&attr->properties, "app", &text));
    EXPECT_STREQ("tests", text);
    // Each getter hands out a string the test must free, so this one goes before text is reused
    // for the next.
    std::free(text);
    qmx_credentials_t* back = nullptr;
    ASSERT_EQ(0, qmx_client_attr_get_credentials(attr, &back));
    ASSERT_EQ(0, qmx_credentials_get_trustedCA(back, &text));
    EXPECT_STREQ("ca-one", text);
    std::free(text);
    qmx_credentials_free(back);
    qmx_client_attr_free(attr);
    // The service prints to this output, and the password must not turn up there even though the
    // credentials were sent.
    EXPECT_FALSE(serviceOutput().contains("pw-7Hq2"));
}

TEST_F(Tech, CodeOnlyClientAttributesAnswerIsAnEmptyRecord) {
    // Code 0 with no payload is a valid answer and must give a record with no properties and no
    // credentials, not NULL.
    service({"0xfd09=0,payload="});
    ASSERT_EQ(0, init());
    qmx_client_attr_t* attr = nullptr;
    ASSERT_EQ(0, qmx_client_get_attr(&attr));
    ASSERT_NE(nullptr, attr);
    EXPECT_EQ(0u, attr->properties.items_count);
    EXPECT_EQ(QMX_CREDS_NONE, attr->credentials.creds_type);
    qmx_client_attr_free(attr);
}

}  // namespace

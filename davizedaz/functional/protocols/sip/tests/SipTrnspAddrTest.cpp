// Our own addresses in what the transport sends: the listening address per
// family and transport, the advertised port, the Contact and the sent-by.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sipmsg/sippartialdecoder.h"
#include "siptrnspaddr.h"
#include "strbuf.h"

namespace {

// Decodes text as one complete SIP message. The decoder lives on the heap and dies when this
// returns, so the message is copied out of it first. The EXPECT does not stop the test: a text
// that fails to decode is reported, and the caller still gets a non-null message.
std::unique_ptr<SipMsg> parse(const std::string& text) {
    std::unique_ptr<SIPPartialDecoder> d(new SIPPartialDecoder);
    SIPPartialDecoder_init(d.get());
    uint32_t left = 0;
    EXPECT_EQ(SIPPartialDecoder_process(d.get(), text.data(), uint32_t(text.size()), false, &left),
              SIP_PARTIAL_COMPLETE);
    std::unique_ptr<SipMsg> m(new SipMsg);
    SipMsg_copy(m.get(), &d->msg);
    return m;
}

// Encodes the whole message and returns the value of the first header called name, so the tests
// compare what would go on the wire. An absent header gives an empty string. The name must match
// the encoder's spelling and case.
std::string line(const SipMsg* m, const std::string& name) {
    std::string out(30000, '\0');
    StrBuf sink;
    StrBuf_init(&sink, &out[0], uint32_t(out.size()));
    SipMsg_encode(m, &sink);
    out.resize(StrBuf_length(&sink));
    // The leading CRLF ties the match to the start of a line. For "Via" the value starts at at +
    // 7: two for CRLF, three for the name, two for the colon and space. The search for the end
    // starts at at + 2 to step over that first CRLF.
    const size_t at = out.find("\r\n" + name + ": ");
    return at == std::string::npos ? ""
                                   : out.substr(at + name.size() + 4, out.find("\r\n", at + 2) - at - name.size() - 4);
}

struct AddrFixture : ::testing::Test {
    SipTrnspListenAddrs listen{};
    NetAddr dest4{}, dest6{};
    void SetUp() override {
        const char* v4[] = {"192.0.2.10", "192.0.2.10", "192.0.2.10"};
        const int ports[] = {5060, 5070, 5071};
        // Slots 0 to 2 are IPv4 and 3 to 5 IPv6, each in the order UDP, TCP, TLS, which must agree
        // with the SIPLISTEN_ indexes. IPv6 ports are 100 higher (5160, 5170, 5171), so an answer
        // from the wrong family shows in the port. TLS slots carry NET_PROTO_TCP because TLS runs
        // over TCP.
        for (int i = 0; i < 3; ++i) {
            NetAddr_initFromString(&listen.addr[i], v4[i], ports[i], i == 0 ? NET_PROTO_UDP : NET_PROTO_TCP);
            NetAddr_initFromString(&listen.addr[3 + i], "2001:db8::10", ports[i] + 100,
                                   i == 0 ? NET_PROTO_UDP : NET_PROTO_TCP);
        }
        NetAddr_initFromString(&dest4, "192.0.2.1", 5060, NET_PROTO_UDP);
        NetAddr_initFromString(&dest6, "2001:db8::1", 5060, NET_PROTO_UDP);
    }
};

TEST_F(AddrFixture, ListeningAddressAndAdvertisedPortByFamilyAndTransport) {
    // Compares pointers: the result is the entry inside listen itself, so it lives no longer than
    // the table.
    EXPECT_EQ(SipTrnsp_getListenAddr(&listen, &dest4, SIP_TRANSPORT_TLS), &listen.addr[SIPLISTEN_TLS4]);
    EXPECT_EQ(SipTrnsp_getListenAddr(&listen, &dest6, SIP_TRANSPORT_UDP), &listen.addr[SIPLISTEN_UDP6]);
    EXPECT_EQ(SipTrnsp_getListenAddr(&listen, &dest4, SIP_TRANSPORT_UNKNOWN), nullptr);
    // An address that was only initialised has no family to choose by, so even a known transport
    // finds no entry.
    NetAddr undefined;
    NetAddr_init(&undefined);
    EXPECT_EQ(SipTrnsp_getListenAddr(&listen, &undefined, SIP_TRANSPORT_UDP), nullptr);

    NetAddr local;
    // Port 43000 belongs to no listener. It stands for the local end of an outgoing connection,
    // whose advertised port must come from the listening entry instead; the last argument picks
    // TLS over TCP.
    NetAddr_initFromString(&local, "192.0.2.10", 43000, NET_PROTO_TCP);
    EXPECT_EQ(SipTrnsp_advertisedPort(&listen, &local, false), 5070);
    EXPECT_EQ(SipTrnsp_advertisedPort(&listen, &local, true), 5071);
    NetAddr_setIpPort(&listen.addr[SIPLISTEN_TCP4], 9);  // below 10: the socket's own port
    EXPECT_EQ(SipTrnsp_advertisedPort(&listen, &local, false), 43000);
}

TEST_F(AddrFixture, TheContactNamesTheTransportAndOurPortUnlessItIsAGruu) {
    const std::string req =
        "INVITE sip:b@192.0.2.1 SIP/2.0\r\nVia: SIP/2.0/UDP 0.0.0.0;branch=z9hG4bKa\r\nFrom: <sip:a@x>;tag=1\r\n"
        "To: <sip:b@192.0.2.1>\r\nCall-ID: c\r\nCSeq: 1 INVITE\r\nContact: CONTACT\r\nMax-Forwards: 70\r\n"
        "Content-Length: 0\r\n\r\n";
    // The search is case-sensitive, so it skips the header name "Contact" and finds the
    // placeholder, whose length is the 7.
    auto with = [&](const std::string& contact) {
        std::string t = req;
        return parse(t.replace(t.find("CONTACT"), 7, contact));
    };
    struct Case {
        const char* name;
        std::string contact;
        int transport;
        std::string expected;
    } cases[] = {
        {"tcp", "<sip:a@192.0.2.10:1234;transport=udp>", SIP_TRANSPORT_TCP, "<sip:a@192.0.2.10:5070;transport=tcp>"},
        {"tls", "<sip:a@192.0.2.10>", SIP_TRANSPORT_TLS, "<sip:a@192.0.2.10:5071;transport=tls>"},
        {"udp drops the parameter", "<sip:a@192.0.2.10;transport=tcp>", SIP_TRANSPORT_UDP, "<sip:a@192.0.2.10:5060>"},
        {"a GRUU is left alone", "<sip:a@192.0.2.10:1234;transport=udp;gr=urn:uuid:1>", SIP_TRANSPORT_TCP,
         "<sip:a@192.0.2.10:1234;transport=udp;gr=urn:uuid:1>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = with(c.contact);
        // dest4 gives the family and c.transport the entry: TCP over IPv4 finds port 5070, which
        // replaces the 1234 in the first case.
        SipTrnsp_updateContact(m.get(), &listen, &dest4, c.transport);
        EXPECT_EQ(line(m.get(), "Contact"), c.expected);
    }
}

// Each Via starts with a placeholder host, and in these cases with a transport other than the one
// in use, so both must be rewritten while the branch stays as it was. A missing rport is added at
// the end; one already there keeps its place.
TEST_F(AddrFixture, ARequestsSentByIsOurListeningAddressWithRport) {
    struct Case {
        const char* name;
        std::string via;
        const NetAddr* dest;
        int transport;
        int advertised;
        std::string expected;
    } cases[] = {
        {"udp v4", "SIP/2.0/TCP 0.0.0.0;branch=z9hG4bKs", &dest4, SIP_TRANSPORT_UDP, 5060,
         "SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bKs;rport"},
        {"tcp v6, rport kept once", "SIP/2.0/UDP 0.0.0.0;rport;branch=z9hG4bKs", &dest6, SIP_TRANSPORT_TCP, 5170,
         "SIP/2.0/TCP [2001:db8::10]:5170;rport;branch=z9hG4bKs"},
        {"a port below 9 becomes 5060", "SIP/2.0/UDP 0.0.0.0;branch=z9hG4bKs", &dest4, SIP_TRANSPORT_TLS, 0,
         "SIP/2.0/TLS 192.0.2.10:5060;branch=z9hG4bKs;rport"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = parse("OPTIONS sip:b@192.0.2.1 SIP/2.0\r\nVia: " + c.via +
                       "\r\nFrom: <sip:a@x>;tag=1\r\nTo: <sip:b@192.0.2.1>\r\nCall-ID: c\r\nCSeq: 1 OPTIONS\r\n"
                       "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n");
        // The host comes from the listening entry but the port from the advertised argument: the
        // TLS case passes 0 and gets 5060, not the entry's 5071.
        EXPECT_EQ(SipTrnsp_setSentBy(m.get(), &listen, c.dest, c.transport, c.advertised), 0);
        EXPECT_EQ(line(m.get(), "Via"), c.expected);
    }
    auto m = parse(
        "OPTIONS sip:b@192.0.2.1 SIP/2.0\r\nVia: SIP/2.0/UDP 0.0.0.0;branch=z9hG4bKs\r\nFrom: <sip:a@x>;tag=1\r\n"
        "To: <sip:b@192.0.2.1>\r\nCall-ID: c\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n");
    // With no listening address for the transport there is nothing to write as sent-by, and the
    // call reports 3 instead of 0.
    EXPECT_EQ(SipTrnsp_setSentBy(m.get(), &listen, &dest4, SIP_TRANSPORT_UNKNOWN, 5060), 3);
}

}  // namespace

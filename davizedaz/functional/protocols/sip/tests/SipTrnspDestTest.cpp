// Where outgoing messages go: request targets by URL, Route and default
// transport; response targets by the top Via; the next try after a failed
// connection.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sipmsg/sippartialdecoder.h"
#include "siptrnspdest.h"
#include "strbuf.h"

namespace {

// A queue item as it stands before any destination is known: message decoded, transport unknown,
// address table empty. The resolve functions fill in the rest, and the tests read it back from the
// same item.
struct Item {
    // The parentheses matter: they value-initialise the struct, so plain fields that the
    // constructor leaves alone, such as the cursor and the forced port, start at zero.
    std::unique_ptr<SIP_MSG_QUEUE_ITEM> item{new SIP_MSG_QUEUE_ITEM()};
    explicit Item(const std::string& text, bool secure = false) {
        std::unique_ptr<SIPPartialDecoder> d(new SIPPartialDecoder);
        SIPPartialDecoder_init(d.get());
        uint32_t left = 0;
        EXPECT_EQ(SIPPartialDecoder_process(d.get(), text.data(), uint32_t(text.size()), false, &left),
                  SIP_PARTIAL_COMPLETE)
            << text;
        // The decoder is local to the constructor, so the item needs its own copy of the message.
        SipMsg_copy(&item->Msg, &d->msg);
        item->eTransport = SIP_TRANSPORT_UNKNOWN;
        item->bSecure = secure ? 1 : 0;
        item->iTransId = 4;
        NetAddrTab_init(&item->DestTab);
    }
    // Gives the address under the cursor, not simply the first, so a move to the next address
    // shows here. An empty table must be caught first, since the cursor would then point at no
    // valid entry; the tests read "" as no address yet.
    std::string dest() const {
        if (item->DestTab.count == 0) return "";
        char text[100];
        NetAddr_toURLStringWithOptionalPort(&item->DestTab.addr[item->iDestCursor], true, text, sizeof text);
        return text;
    }
};

// Adds a Route line only when one is given; an empty Route header would be a different message
// from one without any.
std::string request(const std::string& uri, const std::string& route = "") {
    return "OPTIONS " + uri + " SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.50;branch=z9hG4bKd\r\n" +
           (route.empty() ? "" : "Route: " + route + "\r\n") +
           "From: <sip:a@192.0.2.50>;tag=1\r\nTo: <sip:b@192.0.2.1>\r\nCall-ID: d1\r\nCSeq: 1 OPTIONS\r\n"
           "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

// The Via is the one part that varies, because a response is routed by it and not by From or To.
std::string response(const std::string& via) {
    return "SIP/2.0 200 OK\r\nVia: " + via +
           "\r\nFrom: <sip:a@192.0.2.50>;tag=1\r\nTo: <sip:b@192.0.2.1>;tag=2\r\nCall-ID: d1\r\nCSeq: 1 OPTIONS\r\n"
           "Content-Length: 0\r\n\r\n";
}

TEST(SipTrnspDestTest, RequestsGoWhereTheirUrlOrLooseRouteSays) {
    // routesLeft counts the Route headers after resolving. A loose route with ds is used and then
    // removed (0), a plain loose route is used and stays (1), and a strict route stays too but
    // does not steer the request.
    struct Case {
        const char* name;
        std::string text;
        int defaultTransport;
        bool tlsAvailable;
        bool secure;
        int result;
        int transport;
        std::string dest;
        size_t routesLeft;
    } cases[] = {
        {"literal, default UDP", request("sip:192.0.2.1"), SIPTRNSP_DEFAULT_UDP, false, false, SIPTRNSP_DEST_DONE,
         SIP_TRANSPORT_UDP, "192.0.2.1:5060", 0},
        {"sips", request("sips:192.0.2.1"), SIPTRNSP_DEFAULT_UDP, false, false, SIPTRNSP_DEST_DONE, SIP_TRANSPORT_TLS,
         "192.0.2.1:5061", 0},
        {"loose route with ds: removed", request("sips:192.0.2.1", "<sip:192.0.2.9;lr;ds>"), SIPTRNSP_DEFAULT_UDP,
         false, false, SIPTRNSP_DEST_DONE, SIP_TRANSPORT_UDP, "192.0.2.9:5060", 0},
        {"loose route: kept", request("sip:192.0.2.1", "<sip:192.0.2.9:5080;lr>"), SIPTRNSP_DEFAULT_TCP, false, false,
         SIPTRNSP_DEST_DONE, SIP_TRANSPORT_TCP, "192.0.2.9:5080", 1},
        {"strict route ignored", request("sip:192.0.2.1", "<sip:192.0.2.9>"), SIPTRNSP_DEFAULT_UDP, false, false,
         SIPTRNSP_DEST_DONE, SIP_TRANSPORT_UDP, "192.0.2.1:5060", 1},
        {"maddr wins", request("sip:bob@example.net;maddr=192.0.2.33"), SIPTRNSP_DEFAULT_UDP, false, false,
         SIPTRNSP_DEST_DONE, SIP_TRANSPORT_UDP, "192.0.2.33:5060", 0},
        {"transport parameter", request("sip:192.0.2.1:5070;transport=tcp"), SIPTRNSP_DEFAULT_UDP, false, false,
         SIPTRNSP_DEST_DONE, SIP_TRANSPORT_TCP, "192.0.2.1:5070", 0},
        {"IPv6 literal", request("sip:[2001:db8::5]"), SIPTRNSP_DEFAULT_UDP, false, false, SIPTRNSP_DEST_DONE,
         SIP_TRANSPORT_UDP, "[2001:db8::5]:5060", 0},
        {"secure channel demanded", request("sip:192.0.2.1"), SIPTRNSP_DEFAULT_UDP, true, true, SIPTRNSP_DEST_DONE,
         SIP_TRANSPORT_TLS, "192.0.2.1:5061", 0},
        {"TLS AUTO with TLS", request("sip:192.0.2.1"), SIPTRNSP_DEFAULT_TLS_AUTO, true, false, SIPTRNSP_DEST_DONE,
         SIP_TRANSPORT_TLS, "192.0.2.1:5061", 0},
        {"TLS AUTO without TLS", request("sip:192.0.2.1"), SIPTRNSP_DEFAULT_TLS_AUTO, false, false, SIPTRNSP_DEST_DONE,
         SIP_TRANSPORT_TCP, "192.0.2.1:5060", 0},
        {"host name: look it up", request("sip:bob@pbx.example.net"), SIPTRNSP_DEFAULT_UDP, false, false,
         SIPTRNSP_DEST_NEEDS_DNS, SIP_TRANSPORT_UDP, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Item i(c.text, c.secure);
        // Built afresh for each case, since the default transport and whether TLS is available
        // both steer the choice: TLS AUTO gives TLS on 5061 with it and TCP on 5060 without.
        const SipTrnspDestConfig cfg{c.defaultTransport, c.tlsAvailable};
        EXPECT_EQ(SIPTRNSP_resolveRequestDest(&cfg, i.item.get()), c.result);
        EXPECT_EQ(i.item->eTransport, c.transport);
        EXPECT_EQ(i.dest(), c.dest);
        EXPECT_EQ(SipMsg_numHeaders(&i.item->Msg, SIPHDR_ROUTE), c.routesLeft);
        // A look-up result leaves the address table empty, so the host and port to ask for are
        // checked on the item instead.
        if (c.result == SIPTRNSP_DEST_NEEDS_DNS) {
            EXPECT_STREQ(i.item->szTargetHost, "pbx.example.net");
            EXPECT_EQ(i.item->iForcedPort, 0) << "no port named: SRV first";
        }
    }
    // A host name with its port: address records on that port only.
    const SipTrnspDestConfig udp{SIPTRNSP_DEFAULT_UDP, false};
    Item named(request("sip:bob@pbx.example.net:5070"), false);
    EXPECT_EQ(SIPTRNSP_resolveRequestDest(&udp, named.item.get()), SIPTRNSP_DEST_NEEDS_DNS);
    EXPECT_EQ(named.item->iForcedPort, 5070);
}

// forcedPort is set when rport carries a value. With rport=40000 both the destination and the
// forced port are 40000; with a bare rport the destination falls back to the Via port 5062 and the
// forced port stays 0. Without a Via port the transport's default applies: 5060, or 5061 for TLS.
TEST(SipTrnspDestTest, ResponsesGoWhereTheTopViaSays) {
    struct Case {
        const char* name;
        std::string via;
        int result;
        std::string dest;
        int forcedPort;
    } cases[] = {
        {"received and rport", "SIP/2.0/UDP 192.0.2.50:5062;branch=z9hG4bKr;received=192.0.2.7;rport=40000",
         SIPTRNSP_DEST_DONE, "192.0.2.7:40000", 40000},
        {"received, rport without value", "SIP/2.0/UDP 192.0.2.50:5062;branch=z9hG4bKr;received=192.0.2.7;rport",
         SIPTRNSP_DEST_DONE, "192.0.2.7:5062", 0},
        {"received, no Via port", "SIP/2.0/TCP host.example.net;branch=z9hG4bKr;received=192.0.2.7", SIPTRNSP_DEST_DONE,
         "192.0.2.7:5060", 0},
        {"sent-by only", "SIP/2.0/TLS 192.0.2.50;branch=z9hG4bKr", SIPTRNSP_DEST_DONE, "192.0.2.50:5061", 0},
        {"maddr", "SIP/2.0/UDP 192.0.2.50;maddr=192.0.2.99;branch=z9hG4bKr", SIPTRNSP_DEST_DONE, "192.0.2.99:5060", 0},
        {"a sent-by name only: its address records", "SIP/2.0/UDP host.example.net;branch=z9hG4bKr",
         SIPTRNSP_DEST_NEEDS_DNS, "", 0},
        {"a maddr name", "SIP/2.0/UDP 192.0.2.50:5070;maddr=relay.example.net;branch=z9hG4bKr",
         SIPTRNSP_DEST_NEEDS_DNS, "", 0},
        {"SCTP", "SIP/2.0/SCTP 192.0.2.50;branch=z9hG4bKr", SIPTRNSP_EXC_TRANSPORT, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Item i(response(c.via));
        EXPECT_EQ(SIPTRNSP_resolveResponseDest(i.item.get()), c.result);
        EXPECT_EQ(i.dest(), c.dest);
        EXPECT_EQ(i.item->iForcedPort, c.forcedPort);
        if (c.result == SIPTRNSP_DEST_NEEDS_DNS) {
            // An ASSERT, because the next line hands this pointer to strstr, which must not get
            // null.
            ASSERT_NE(i.item->szTargetHost, nullptr);
            EXPECT_NE(strstr(c.via.c_str(), i.item->szTargetHost), nullptr);
            // The port to use with the looked-up address is kept in iDestPort: 5070 where the Via
            // names it, otherwise 5060, as both look-up cases are UDP. The forced port stays 0
            // even when the Via has a port.
            EXPECT_EQ(i.item->iDestPort, strstr(c.via.c_str(), ":5070") ? 5070 : 5060);
        }
    }
    // Decoded with a valid Via, which is then taken out, so the missing header is the one thing
    // wrong with the message.
    Item noVia(response("SIP/2.0/UDP 192.0.2.50;branch=z9hG4bKr"));
    SipMsg_clearMultiHeader(&noVia.item->Msg, SIPHDR_VIA);
    EXPECT_EQ(SIPTRNSP_resolveResponseDest(noVia.item.get()), SIPTRNSP_EXC_NO_VIA);
}

TEST(SipTrnspDestTest, AFailedConnectionMovesToTheNextAddressThenFromTlsToTcpOnce) {
    const SipTrnspDestConfig autoTls{SIPTRNSP_DEFAULT_TLS_AUTO, true};
    Item i(request("sip:192.0.2.1"));
    // Set by hand, together with the two addresses below, to stand for an item that was already
    // resolved to TLS and whose connection to the first address failed.
    i.item->eTransport = SIP_TRANSPORT_TLS;
    NetAddr a, b;
    NetAddr_initFromString(&a, "192.0.2.1", 5061, NET_PROTO_TCP);
    NetAddr_initFromString(&b, "192.0.2.2", 5061, NET_PROTO_TCP);
    NetAddrTab_add(&i.item->DestTab, &a);
    NetAddrTab_add(&i.item->DestTab, &b);
    // Another address is left, so the cursor moves from 0 to 1 and the transport stays TLS.
    EXPECT_TRUE(SIPTRNSP_updateDestAddrOrTrnsp(&autoTls, i.item.get()));
    EXPECT_EQ(i.dest(), "192.0.2.2:5061");
    EXPECT_TRUE(SIPTRNSP_updateDestAddrOrTrnsp(&autoTls, i.item.get()));  // TLS refused on the last: TCP
    EXPECT_EQ(i.item->eTransport, SIP_TRANSPORT_TCP);
    // The old addresses carry the TLS port 5061, so the table is emptied and the item must be
    // resolved again before it can be sent.
    EXPECT_EQ(i.item->DestTab.count, 0);
    // The item keeps its TCP choice through this second resolve. The same request under the same
    // settings, starting from an unknown transport, would go to TLS on 5061; here it gets 5060.
    // Without that, the item would swing between TLS and TCP for ever.
    EXPECT_EQ(SIPTRNSP_resolveRequestDest(&autoTls, i.item.get()), SIPTRNSP_DEST_DONE);
    EXPECT_EQ(i.dest(), "192.0.2.1:5060");
    EXPECT_FALSE(SIPTRNSP_updateDestAddrOrTrnsp(&autoTls, i.item.get()));  // a TCP failure is final

    // Each case fails one condition of the fall-back to TCP: being a request, not demanding a
    // secure channel, a TLS AUTO default, and TLS as the transport that failed.
    struct Case {
        const char* name;
        std::string text;
        bool secure;
        int defaultTransport;
        int transport;
    } cases[] = {
        {"a response", response("SIP/2.0/TLS 192.0.2.50;branch=z9hG4bKr"), false, SIPTRNSP_DEFAULT_TLS_AUTO,
         SIP_TRANSPORT_TLS},
        {"a secure channel demanded", request("sip:192.0.2.1"), true, SIPTRNSP_DEFAULT_TLS_AUTO, SIP_TRANSPORT_TLS},
        {"TLS without fallback", request("sip:192.0.2.1"), false, SIPTRNSP_DEFAULT_TLS, SIP_TRANSPORT_TLS},
        {"UDP under TLS AUTO", request("sip:192.0.2.1"), false, SIPTRNSP_DEFAULT_TLS_AUTO, SIP_TRANSPORT_UDP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Item k(c.text, c.secure);
        k.item->eTransport = c.transport;
        // A single address, so there is no next one to move to and the answer depends on the
        // fall-back alone.
        NetAddrTab_add(&k.item->DestTab, &a);
        const SipTrnspDestConfig cfg{c.defaultTransport, true};
        EXPECT_FALSE(SIPTRNSP_updateDestAddrOrTrnsp(&cfg, k.item.get()));
        // A refusal leaves the table as it was, unlike the fall-back, which empties it.
        EXPECT_EQ(k.item->DestTab.count, 1);
    }
}

}  // namespace

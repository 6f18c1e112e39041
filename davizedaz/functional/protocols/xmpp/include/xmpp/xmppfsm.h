// The XMPP client as a species of the state-machine runtime: sign-in over a
// connection of the connection handler (SRV look-up of "xmpp-client" unless
// the server is an address literal), STARTTLS verified against the XMPP
// domain, SASL PLAIN, bind, session, disco, then the requests. The signal ids
// are in sip/sipmodule.h.
#pragma once

#include "fsm/fsm.h"
#include "sip/sipmodule.h"
#include "xmpp/xmppstanza.h"

// The connection id the client uses at the connection handler.
#define XMPP_CONNECTION_ID 5222

struct XmppConnectRequest {
    char server[255];
    char jid[255];
    char user[512];
    char password[512];
    char domain[256];
};
// XMPP_Vcard_Req (the contact's JID) and XMPP_Publish_Presence_Req (the show value).
struct XMPP_TEXT_REQ {
    char text[256];
};
struct XMPP_SEND_MESSAGE_REQ {
    char to[255];
    char body[4096];
};

// What the controller (hqfsm) receives: chats as SIP_Message_Ind and presence
// as SIP_Event_Ind, laid out as the SIP side's records of those signals.
struct XmppSipBody {
    int32_t length;
    char text[20000];
    char contentType[255];
    char boundary[255];
};
struct XmppSipMessageInd {
    int32_t userID, stackID, cookie;
    char target[256];
    char originator[256];  // the sender's bare JID
    XmppSipBody body;      // text and "text/plain"; length 0
};
struct XmppSipEventInd {
    int32_t bodyLength;             // of the show value
    char body[10000];               // the status when there is one, else the show value
    char eventPackage[256];         // "xmpp_presence"
    char subscriptionState[100];    // the show value
    int32_t userID, stackID, cookie;
    char callInfo[512];
    char boundary[100];
    char* extra;                    // g_strdup of the sender's bare JID, freed by the receiver (g_free)
};

extern const SPEC_DESC xmpp_client_specDesc;

// The user data and the five callbacks, called on the loop thread; taken at
// the next XMPP_Connect_Req. Any thread.
void xmpp_client_setCallbacks(const XmppClientCallbacks& callbacks);
// SASL PLAIN on a stream without TLS (a test server on loopback); off by default.
void xmpp_client_setAllowPlainWithoutTls(bool allow);
// Posts a request to the client from outside the runtime.
bool xmpp_client_post(uint32_t signal, const void* payload, uint32_t length);

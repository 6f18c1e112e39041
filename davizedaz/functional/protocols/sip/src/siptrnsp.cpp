// The SIP transport species: listening sockets, accepted and outgoing
// connections over the socket handler, received bytes checked and handed to
// the transaction layer, outgoing messages resolved, rewritten, encoded and
// written. Host names are looked up off the loop thread; the answer comes
// back as a message to this species, so a silent resolver stops nothing.
#include <glib.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kqos/kqos.h"
#include "sip/sipmodule.h"
#include "sip/siptrans.h"
#include "sipmsg/sipparams.h"
#include "sipmsg/sipredact.h"
#include "siptrnsppriv.h"
#include "siptrnsprecv.h"
#include "sockhandler/dnsresolver.h"
#include "sockhandler/sockhandler.h"
#include "strbuf.h"
#include "sipfsmhelpers.h"

namespace {

using sipspecies::newBuf;
using sipspecies::payload;

// A look-up finished: posted to ourselves from the resolver's done callback,
// which runs on the loop thread but outside any handler. Not a signal any
// other species sends.
constexpr uint32_t SipTrnsp_Dns_Done = FSM_ID(FSMMOD_SIP, 0x7f01);

// One look-up's answer on its way from the resolver's callback to dnsDone. iItem names the queue
// slot and dwSeq the look-up made for it, so an answer can be told from one meant for an earlier
// use of the slot. A count of 0 in found covers both an empty and a failed look-up.
struct SipTrnspDnsDone {
    int32_t iItem;
    uint32_t dwSeq;
    int32_t eStage;
    DnsAddrTab found;
};

constexpr int kCountdownSec = SIPTRNSP_COUNTDOWN_TICK;
constexpr int kDefaultConnectTimeout = 20;

// Data of instance 0, for the two public functions at the end, which are called without a task.
// Null before construct and after destruct.
SipTrnspData* g_instance = nullptr;

void Common(FsmTask* task);
void Idle(FsmTask* task);
void Ready(FsmTask* task);

// There is no waiting state: listening sockets still being opened and closes still unconfirmed are
// counted in iPendingListen and iPendingCloseCnf instead.
const FsmStateRow kStates[] = {
    {0, "Common", Common},
    {1, "Idle", Idle},
    {2, "Ready", Ready},
};
constexpr int kStateCount = int(sizeof kStates / sizeof kStates[0]);

// The task is stored again on each signal because the port callbacks get only the data pointer as
// context and need a task to post with. A handler must come through here before it calls into the
// socket map.
SipTrnspData* privOf(FsmTask* task) {
    auto* p = static_cast<SipTrnspData*>(task->privData);
    p->task = task;
    return p;
}

void setState(SipTrnspData* p, FsmStateJob next) {
    fsm_stateTableEnter(kStates, kStateCount, p->self, &p->state, next);
}

bool addrSet(FsmAddr a) { return a.specId != FSM_NO_ID; }

// A message for a peer species that was never named goes back to the pool.
void post(FsmTask* task, uint32_t signal, FsmAddr dest, MsgBuf* buf) {
    if (!addrSet(dest))
        fsm_returnMsgBuf(task, buf);
    else
        sipspecies::post(task, signal, dest, buf);
}

bool debugOn(const SipTrnspData* p) { return p->log->level >= FSM_LOG_DEBUG; }

// The port is shown only when the address has one. A null or unprintable address gives "[bad]", so
// log calls can pass what they have.
std::string addrText(const NetAddr* a) {
    char text[MAX_NET_ADDR_STRING_SIZE];
    if (!a || !NetAddr_toString(a, NetAddr_getPort(a) >= 0, text, sizeof text)) return "[bad]";
    return text;
}

// Relies on each family's kinds lying in the order UDP, TCP, TLS: TLS over IPv6 gives
// SIPLISTEN_UDP6 + 2, which is SIPLISTEN_TLS6. A family other than IPv6 counts as IPv4, and an
// unknown transport gives -1, which takeListenAddr turns away.
int listenKindOf(int family, int transport) {
    const int base = family == NET_ADDR_TYPE_IPV6 ? SIPLISTEN_UDP6 : SIPLISTEN_UDP4;
    switch (transport) {
    case SIP_TRANSPORT_UDP: return base;
    case SIP_TRANSPORT_TCP: return base + 1;
    case SIP_TRANSPORT_TLS: return base + 2;
    default: return -1;
    }
}

bool kindIsUdp(int kind) { return kind == SIPLISTEN_UDP4 || kind == SIPLISTEN_UDP6; }
bool kindIsTls(int kind) { return kind == SIPLISTEN_TLS4 || kind == SIPLISTEN_TLS6; }

// The listening address of a family and kind takes a confirmed address, keeping its own port.
void takeListenAddr(SipTrnspData* p, int kind, const NetAddr* confirmed) {
    if (kind < 0 || kind >= SIPLISTEN_COUNT || !confirmed || confirmed->type == NET_ADDR_TYPE_UNDEFINED) return;
    NetAddr* own = &p->listen.addr[kind];
    // The confirmed address may be the local end of an outgoing connection, whose port is not the
    // one we listen on. So a listener on the any address and port 5060, given a confirmed address
    // with port 49152, takes the address but stays on 5060.
    const int port = NetAddr_getPort(own);
    const NetProto proto = kindIsUdp(kind) ? NET_PROTO_UDP : NET_PROTO_TCP;
    NetAddr_copyWithPortProto(own, confirmed, port, proto);
}

// The address alone can't tell TLS from TCP, as both have the protocol TCP, so the entry's own
// flag is asked first.
int entryKind(const SIP_SOCK_MAP_ENTRY* e, const NetAddr* local) {
    const int transport = e->bSecure                          ? SIP_TRANSPORT_TLS
                          : local->protocol == NET_PROTO_UDP ? SIP_TRANSPORT_UDP
                                                              : SIP_TRANSPORT_TCP;
    return listenKindOf(local->type, transport);
}

SipTrnspDestConfig destConfig(const SipTrnspData* p) {
    return SipTrnspDestConfig{p->eDefaultTransport, p->bTlsAvailable != 0};
}

// ---- what the tables and the receive path ask of us ------------------------------------------

void portCloseSocket(void* ctx, uint32_t dwLocal) {
    auto* p = static_cast<SipTrnspData*>(ctx);
    sockhandler_close_req(p->task, p->SockHandlerAddr, dwLocal);
    if (p->iPendingCloseCnf < int32_t(sizeof p->aPendingClose / sizeof p->aPendingClose[0]))
        p->aPendingClose[p->iPendingCloseCnf++] = dwLocal;
}

// A close we asked for is done (confirmed, or the socket failed on its own); false when it was not ours.
bool closeDone(SipTrnspData* p, uint32_t dwLocal) {
    for (int i = 0; i < p->iPendingCloseCnf; ++i) {
        if (p->aPendingClose[i] != dwLocal) continue;
        // The order of the list has no meaning, so the last id fills the gap: from 4, 7, 9, taking
        // out 4 leaves 9, 7.
        p->aPendingClose[i] = p->aPendingClose[--p->iPendingCloseCnf];
        return true;
    }
    return false;
}

// A transaction's message that failed, to the transport's user (no retry).
void postMsgFailure(SipTrnspData* p, uint32_t signal, int32_t transId, int32_t code, const NetAddr* addr) {
    SipTrnspSendMsgRej* r;
    MsgBuf* buf = newBuf(p->task, &r);
    r->iTransId = transId;
    r->iUnused = -1;
    r->iException = code;
    // A message refused before it had a destination, as when the queue is full, comes without an
    // address. The field is then initialised, so the receiver can read it in either case.
    if (addr)
        NetAddr_copy(&r->Addr, addr);
    else
        NetAddr_init(&r->Addr);
    r->bRetry = 0;
    post(p->task, signal, p->UserAddr, buf);
}

void portTransException(void* ctx, int32_t transId, int32_t code, const NetAddr* remote) {
    postMsgFailure(static_cast<SipTrnspData*>(ctx), SipTrnsp_Msg_Excpt, transId, code, remote);
}

void portRejectMsg(void* ctx, int32_t transId, int32_t code, const NetAddr* dest) {
    postMsgFailure(static_cast<SipTrnspData*>(ctx), SipTrnsp_Send_Msg_Rej, transId, code, dest);
}

void portStopFlow(void* ctx, const SIP_SOCK_MAP_ENTRY* entry) {
    auto* p = static_cast<SipTrnspData*>(ctx);
    SIPTRNSP_FLOW* flow = SipTrnsp_findKeepAliveByAddr(p, &entry->RemoteAddr);
    if (!flow) return;
    // A closing connection going away ends nothing that a newer one carries.
    const SIP_SOCK_MAP_ENTRY* carrier = SipTrnsp_flowCarrier(p, flow);
    if (carrier && carrier != entry) return;
    SipTrnsp_stopKeepAlive(p, flow);
}

uint32_t portNowMs(void*) { return kqos_getTimeMs(); }

// Our address and advertised port in the first Contact and, for a request,
// the top Via (server quirk 22). A 3xx names another party in its Contact
// (a 305's proxy, a redirect's target): never ourselves.
void rewriteLocalAddr(SipTrnspData* p, SIP_SOCK_MAP_ENTRY* e, SipMsg* msg) {
    if (SipMsg_numHeaders(msg, SIPHDR_CONTACT) == 0) return;
    if (!SipMsg_isRequest(msg) && SipMsg_getStatusCode(msg) >= 300 && SipMsg_getStatusCode(msg) < 400) return;
    SipHdrSlot* contact = SipMsg_getHeaderAt(msg, SIPHDR_CONTACT, 0);
    SipUrl* url = &contact->contact.nameAddr.url;
    // A gr parameter marks a GRUU (RFC 5627), an address that leads to this very device through
    // its domain. Putting our host in its place would break that.
    if (SipUrl_hasParam(url, "gr", &msg->pool)) return;
    const NetAddr* local = &e->LocalAddr;
    // A socket bound to the any address has no host that a peer could reach, so the listening
    // address of instance 0 for the same family is used instead.
    if (NetAddr_isAddrAny(local)) local = SipTrnsp_getLocalAddr(local->type == NET_ADDR_TYPE_IPV6 ? 1 : 0);
    char host[MAX_NET_ADDR_STRING_SIZE];
    if (!local || !NetAddr_toURLString(local, host, sizeof host)) return;
    // The headers keep only the pointer, so the text has to live in the message's own pool. If the
    // pool has no room, we leave before either header is touched, and Via and Contact don't end up
    // naming different hosts.
    char* stored = StrPool_addString(&msg->pool, host);
    if (!stored) return;
    if (SipMsg_isRequest(msg)) {
        if (SipHdrSlot* via = SipMsg_getHeaderAt(msg, SIPHDR_VIA, 0)) {
            via->via.host = stored;
            via->via.flags |= 4;
            via->via.port = uint32_t(e->wAdvertisedPort);
            via->via.flags |= 8;
        }
    }
    url->host = stored;
    url->port = e->wAdvertisedPort;
}

// Called through the socket map's port to write one queued message. 0 means the handler took it;
// otherwise the result is the exception code. The text is encoded into the entry's own send
// buffer, and writeCnf or writeRej later deals with the item in flight.
int portWriteItem(void* ctx, SIP_SOCK_MAP_ENTRY* e, SIP_MSG_QUEUE_ITEM* item) {
    auto* p = static_cast<SipTrnspData*>(ctx);
    const NetAddr* dest = SipTrnsp_queueItemDest(item);
    if (!dest) fsm_log(p->log, FSM_LOG_WARNING, "SipTrnsp(tid=%d) W queue item without destination", int(item->iTransId));
    // Done here and not when the message is queued, because connectCnf sets the entry's local
    // address and advertised port again once the connection stands. It has to come before the
    // encoding.
    if (SipServerQuirks_isSet(&p->serverQuirks, SIP_QUIRK_TRANSPORT_22)) rewriteLocalAddr(p, e, &item->Msg);
    if (!SipMsg_isValid(&item->Msg)) {
        fsm_log(p->log, FSM_LOG_ERROR, "SipTrnsp(si=%ld) E Failed to encode SipMsg due to invalid message",
                long(e->SocketId.dwLocal));
        return SIPTRNSP_EXC_ENCODE;
    }
    StrBuf sink;
    StrBuf_init(&sink, e->aSendBuffer, SIPTRNSP_SEND_BUFFER_SIZE);
    const bool encoded = SipMsg_encode(&item->Msg, &sink);
    // Overflow is looked at before the encoder's result, so a message that is too long is logged
    // as that and not as invalid. The code returned is the same.
    if (StrBuf_getOverflow(&sink) != 0) {
        fsm_log(p->log, FSM_LOG_ERROR, "SipTrnsp(si=%ld) E Failed to encode SipMsg due to buffer exhaustion",
                long(e->SocketId.dwLocal));
        return SIPTRNSP_EXC_ENCODE;
    }
    if (!encoded) {
        fsm_log(p->log, FSM_LOG_ERROR, "SipTrnsp(si=%ld) E Failed to encode SipMsg due to invalid message",
                long(e->SocketId.dwLocal));
        return SIPTRNSP_EXC_ENCODE;
    }
    const uint32_t length = StrBuf_length(&sink);
    if (debugOn(p)) {
        const std::string text = SipRedact_text(e->aSendBuffer, length);
        fsm_log(p->log, FSM_LOG_DEBUG, "Outgoing SIP message: ---------------------------------------------\n%s\n\n",
                text.c_str());
    }
    // Only a datagram socket needs to be told where to send; a stream is already joined to its
    // peer.
    const bool datagram = e->eSocketType == SIPSOCK_SERV_UDP;
    if (!sockhandler_write_req(p->task, p->SockHandlerAddr, e->SocketId.dwGlobal,
                               reinterpret_cast<const uint8_t*>(e->aSendBuffer), length, datagram ? dest : nullptr))
        return SIPTRNSP_EXC_NO_RESOURCE;
    e->dwLastUsed = kqos_getTimeMs();
    SipSockMap_setTransUsage(&p->sockMap, item->iTransId, e);
    // An entry in SIPSOCK_CLOSEWAIT may still send the 400 that explains the closing, but that
    // must not put the closing off, so its countdown is left alone.
    if (e->eState == SIPSOCK_INUSE) e->iCloseCountdown = SIPTRNSP_COUNTDOWN_TRAFFIC;
    return 0;
}

// The socket is named by its local id only. The transaction layer sends the id back in
// SipTrnsp_Recv_Msg_Res, and recvMsgRes then ties the entry to the transaction, if the entry still
// exists.
void recvDeliver(void* ctx, SIP_SOCK_MAP_ENTRY* e, const NetAddr* peer, const SipMsg* msg) {
    auto* p = static_cast<SipTrnspData*>(ctx);
    SipTrnspRecvMsgInd* ind;
    MsgBuf* buf = newBuf(p->task, &ind);
    ind->iTransId = -1;
    ind->iUserRef = -1;
    NetAddr_copy(&ind->SrcAddr, peer);
    NetAddr_copy(&ind->LocalAddr, &e->LocalAddr);
    ind->bSecure = e->bSecure;
    ind->bTlsVerified = e->bTlsVerified;
    SipMsg_copy(&ind->Msg, msg);
    ind->iSocketId = int32_t(e->SocketId.dwLocal);
    post(p->task, SipTrnsp_Recv_Msg_Ind, p->UserAddr, buf);
}

// Runs while readInd is still busy with the entry, so the 400 is posted to ourselves and takes the
// normal sending path afterwards. With transaction -1, writeCnf reports it to no one.
void recvSend400(void* ctx, SIP_SOCK_MAP_ENTRY* e, const SipMsg* response) {
    auto* p = static_cast<SipTrnspData*>(ctx);
    SipTrnspSendMsgReq* r;
    MsgBuf* buf = newBuf(p->task, &r);
    r->iTransId = -1;
    r->iUserRef = -1;
    r->bRetransCount = 1;
    r->bSecure = e->bSecure;
    SipMsg_copy(&r->Msg, response);
    r->iProfile = 0;
    post(p->task, SipTrnsp_Send_Msg_Req, p->self, buf);
}

void recvStun(void* ctx, const NetAddr* peer, const uint8_t* data, uint32_t length) {
    auto* p = static_cast<SipTrnspData*>(ctx);
    if (SIPTRNSP_FLOW* flow = SipTrnsp_findKeepAliveByAddr(p, peer))
        SipTrnsp_flowStunAnswer(p, flow, data, length);
    else
        fsm_log(p->log, FSM_LOG_DEBUG, "Did not find the flow for STUN packet (sender: %s).", addrText(peer).c_str());
}

bool recvHaveListenAddr(void* ctx, int family, int transport) {
    auto* p = static_cast<SipTrnspData*>(ctx);
    // The probe carries nothing but the family, which with the transport is all the question is
    // about.
    NetAddr probe;
    NetAddr_init(&probe);
    probe.type = int8_t(family);
    return SipTrnsp_getListenAddr(&p->listen, &probe, transport) != nullptr;
}

SipTrnspRecvPort recvPort(SipTrnspData* p) {
    return SipTrnspRecvPort{p, recvDeliver, recvSend400, recvStun, recvHaveListenAddr};
}

// Stream input is framed by our own decoder: every byte read is handed over.
uint32_t allAvailable(const uint8_t*, uint32_t available) { return available; }

// The handler is given the entry's own receive buffer, so received bytes are already in the entry
// when readInd runs. The buffer is given back with sockhandler_read_res.
void socketOptions(SIP_SOCK_MAP_ENTRY* e, SockOpts* opts, bool datagram) {
    SockOpts_init(opts);
    SockOpts_setInputBuffer(opts, reinterpret_cast<uint8_t*>(e->aRecvBuffer), SIPTRNSP_RECV_BUFFER_SIZE);
    SockOpts_setMsgLenCb(opts, allAvailable);
    SockOpts_setReuseAddr(opts, true);
    // Keep-alive answers of our flows arrive on the datagram listeners.
    if (datagram) SockOpts_setStunAnswersToReader(opts, true);
}

// ---- sending ----------------------------------------------------------------------------------

void rejectItem(SipTrnspData* p, SIP_MSG_QUEUE_ITEM* item, int code) {
    SipTrnsp_rejectQueueItem(&p->sockMap, item, code, SipTrnsp_queueItemDest(item));
}

// The slot number of an item, by pointer distance, so it holds only for items of this queue. The
// same number selects the item's look-up context in aDns.
int itemIndex(SipTrnspData* p, const SIP_MSG_QUEUE_ITEM* item) { return int(item - p->queue.freeQueueElements); }

// The job is over, so the pointer to it goes first and cancelLookups can't cancel it again. The
// cleared buffer leaves found.count at 0 when the resolver has nothing. A buffer that could not be
// posted is still ours to free.
void dnsDoneCallback(void* user, const DnsAddrTab* found) {
    auto* ctx = static_cast<SipTrnspDnsCtx*>(user);
    ctx->job = nullptr;
    MsgBuf* buf = sys_getBufFor(FsmAddr{SPEC_SipTrnsp, 0}, sizeof(SipTrnspDnsDone));
    auto* d = static_cast<SipTrnspDnsDone*>(fsm_msgData(buf));
    memset(d, 0, sizeof *d);
    d->iItem = ctx->iItem;
    d->dwSeq = ctx->dwSeq;
    d->eStage = ctx->eStage;
    if (found) d->found = *found;
    if (!sys_postMsg(sys_getGlobData(), SipTrnsp_Dns_Done, SPEC_SipTrnsp, 0, SPEC_SipTrnsp, 0, buf)) sys_freeBuf(buf);
}

// A value outside the known range counts as IPv4, so a version that was never configured still
// gives a usable look-up.
int dnsVersion(const SipTrnspData* p) {
    return p->iDnsIpVersion >= SIP_IP_V4 && p->iDnsIpVersion <= SIP_IP_BOTH ? p->iDnsIpVersion : SIP_IP_V4;
}

// Each queue slot has one context and so one look-up at a time. The new sequence number makes an
// earlier answer stale: once look-up 8 replaces 7, dnsDone drops a message that carries 7. The
// item keeps its slot meanwhile, its state saying what it waits for.
void startLookup(SipTrnspData* p, SIP_MSG_QUEUE_ITEM* item, int stage, int port) {
    SipTrnspDnsCtx* ctx = &p->aDns[itemIndex(p, item)];
    ctx->owner = p;
    ctx->iItem = itemIndex(p, item);
    ctx->dwSeq = ++p->dwDnsSeq;
    ctx->eStage = stage;
    const char* host = item->szTargetHost;
    switch (stage) {
    case SIPTRNSP_DNS_SRV_SIPS:
        item->eState = SIPQ_DNS_SRV;
        fsm_log(p->log, FSM_LOG_INFO, "SipTrnsp(tid=%d): SRV look-up of _sips._tcp.%s", int(item->iTransId), host);
        ctx->job = dnsresolver_srvlookupAsync("sips", "tcp", host, dnsVersion(p), dnsDoneCallback, ctx);
        break;
    case SIPTRNSP_DNS_SRV_SIP: {
        item->eState = SIPQ_DNS_SRV;
        const char* proto = p->eDefaultTransport == SIP_DT_UDP ? "udp" : "tcp";
        fsm_log(p->log, FSM_LOG_INFO, "SipTrnsp(tid=%d): SRV look-up of _sip._%s.%s", int(item->iTransId), proto,
                host);
        ctx->job = dnsresolver_srvlookupAsync("sip", proto, host, dnsVersion(p), dnsDoneCallback, ctx);
        break;
    }
    default:
        item->eState = SIPQ_DNS_A;
        item->iDestPort = port;
        fsm_log(p->log, FSM_LOG_INFO, "SipTrnsp(tid=%d): address look-up of %s, port %d", int(item->iTransId), host,
                port);
        ctx->job = dnsresolver_A_recordLookupAsync(host, dnsVersion(p), port, false, dnsDoneCallback, ctx);
        break;
    }
}

// A host name: SRV first, by the default transport, unless the URL names a
// port (then address records on that port, RFC 3263 4.2); a response's host
// by address records on the Via's port.
void startDns(SipTrnspData* p, SIP_MSG_QUEUE_ITEM* item) {
    if (!SipMsg_isRequest(&item->Msg)) {
        startLookup(p, item, SIPTRNSP_DNS_A, item->iDestPort);
        return;
    }
    if (item->iForcedPort > 0) {
        startLookup(p, item, SIPTRNSP_DNS_A, item->iForcedPort);
        return;
    }
    // The first link of a chain that dnsDone follows whenever an answer is empty. SIP_DT_TLS_TCP
    // asks for _sips._tcp, then _sip._tcp, then address records; SIP_DT_TLS leaves out the middle
    // step; the others start at _sip with udp or tcp.
    switch (p->eDefaultTransport) {
    case SIP_DT_TLS_TCP:
    case SIP_DT_TLS: startLookup(p, item, SIPTRNSP_DNS_SRV_SIPS, 0); break;
    default: startLookup(p, item, SIPTRNSP_DNS_SRV_SIP, 0); break;
    }
}

// Cancelling can't call back an answer that is already posted. Setting dwSeq to 0 makes dnsDone
// discard it.
void cancelLookups(SipTrnspData* p) {
    for (SipTrnspDnsCtx& ctx : p->aDns) {
        if (ctx.job) dnsresolver_cancelJob(ctx.job);
        ctx.job = nullptr;
        ctx.dwSeq = 0;
        ctx.eStage = SIPTRNSP_DNS_NONE;
    }
}

void sendQMsg(SipTrnspData* p, SIP_MSG_QUEUE_ITEM* item);

// The way in for new messages and for those moveOnOrReject tries again. An item that has addresses
// is sent at once; a host name goes through startDns and comes back in dnsDone; any other result
// is a failure code. The item may have been sent or refused on return, so callers must not touch
// it afterwards.
void resolveAndSend(SipTrnspData* p, SIP_MSG_QUEUE_ITEM* item) {
    if (!NetAddrTab_isEmpty(&item->DestTab)) {
        sendQMsg(p, item);
        return;
    }
    const SipTrnspDestConfig cfg = destConfig(p);
    const int rc = SipMsg_isRequest(&item->Msg) ? SIPTRNSP_resolveRequestDest(&cfg, item)
                                                : SIPTRNSP_resolveResponseDest(item);
    if (rc == SIPTRNSP_DEST_NEEDS_DNS) {
        startDns(p, item);
        return;
    }
    if (rc != SIPTRNSP_DEST_DONE) {
        rejectItem(p, item, rc);
        return;
    }
    sendQMsg(p, item);
}

void dnsDone(FsmTask* task, SipTrnspData* p) {
    const auto* d = payload<SipTrnspDnsDone>(task);
    if (!d || d->iItem < 0 || d->iItem >= MAX_SIP_MSG_QUEUE_ITEMS) return;
    SipTrnspDnsCtx* ctx = &p->aDns[d->iItem];
    if (ctx->dwSeq == 0 || ctx->dwSeq != d->dwSeq) return;  // reset since, or an older look-up
    ctx->dwSeq = 0;
    ctx->eStage = SIPTRNSP_DNS_NONE;
    SIP_MSG_QUEUE_ITEM* item = &p->queue.freeQueueElements[d->iItem];
    // The slot may have been released in the meantime. Only an item that still waits for a look-up
    // may take the answer.
    if (item->eState != SIPQ_DNS_SRV && item->eState != SIPQ_DNS_A) return;
    if (d->found.count > 0) {
        // The found addresses are completed with the item's protocol and, if the URL named one,
        // its port. The cursor starts at the first; the others are kept for when a connection
        // fails.
        const NetProto proto = NetProto(SipTransport_toNetProto(item->eTransport));
        for (int i = 0; i < d->found.count && i < DNS_ADDR_TAB_SIZE; ++i) {
            NetAddr a = d->found.addr[i];
            NetAddr_setProto(&a, proto);
            if (item->iForcedPort > 0) NetAddr_setIpPort(&a, item->iForcedPort);
            NetAddrTab_add(&item->DestTab, &a);
        }
        item->iDestCursor = 0;
        item->eState = SIPQ_ADDED;
        sendQMsg(p, item);
        return;
    }
    switch (d->eStage) {
    case SIPTRNSP_DNS_SRV_SIPS:
        if (p->eDefaultTransport == SIP_DT_TLS_TCP) {
            startLookup(p, item, SIPTRNSP_DNS_SRV_SIP, 0);
            return;
        }
        [[fallthrough]];  // address records
    case SIPTRNSP_DNS_SRV_SIP: {
        // Neither SRV look-up gave an address, so no record names a port either: the transport's
        // default is used, or 5060 if it has none.
        const int port = SipTrnsp_defaultPort(item->eTransport);
        startLookup(p, item, SIPTRNSP_DNS_A, port > 0 ? port : 5060);
        return;
    }
    default:
        fsm_log(p->log, FSM_LOG_INFO, "SipTrnsp(tid=%d): no address found for %s", int(item->iTransId),
                item->szTargetHost ? item->szTargetHost : "");
        rejectItem(p, item, SIPTRNSP_EXC_CONNECT);
        return;
    }
}

// The flow of an outbound proxy named by the top Route takes the destination.
void noteFlow(SipTrnspData* p, SIP_MSG_QUEUE_ITEM* item, const NetAddr* dest, bool secure) {
    if (!p->bOutbound) return;
    const SipHdrSlot* route = SipMsg_getHeaderAt(&item->Msg, SIPHDR_ROUTE, 0);
    if (!route) return;
    const SipUrl* url = &route->nameAddr.nameAddr.url;
    if (!url->host) return;
    char text[SIP_OUTBOUND_TEXT];
    if (url->port >= 0)
        snprintf(text, sizeof text, "%s:%d", url->host, int(url->port));
    else
        g_strlcpy(text, url->host, sizeof text);
    for (int i = 0; i < SIP_MAX_OUTBOUND && p->aszOutboundProxy[i][0]; ++i) {
        if (strcmp(text, p->aszOutboundProxy[i]) != 0) continue;
        SIPTRNSP_FLOW* flow = &p->aFlows[i];
        NetAddr_copy(&flow->RemoteAddr, dest);
        flow->bSecure = secure ? 1 : 0;
        fsm_log(p->log, FSM_LOG_DEBUG, "%s: flowIndex %d -> %s", "SIPTRNSP_sendQMsg", i, addrText(dest).c_str());
        return;
    }
}

// UDP messages go out through the listening socket itself. A listener that is not open gives null,
// and sendQMsg then refuses the message, since a datagram has no connection to fall back on.
SIP_SOCK_MAP_ENTRY* udpEntryFor(SipTrnspData* p, const NetAddr* dest) {
    SIP_SOCK_MAP_ENTRY* e = dest->type == NET_ADDR_TYPE_IPV6 ? p->pUdpV6Entry : p->pUdpV4Entry;
    return e && e->eState == SIPSOCK_INUSE ? e : nullptr;
}

// Returns an entry that is still connecting; the result arrives in connectCnf or connectRej. The
// local address is taken from the matching listener for now, so that the advertised port is known
// before the connection stands, and connectCnf replaces it.
SIP_SOCK_MAP_ENTRY* connectTo(SipTrnspData* p, SIP_MSG_QUEUE_ITEM* item, const NetAddr* dest, bool secure) {
    SIP_SOCK_MAP_ENTRY* e = SipSockMap_allocate(&p->sockMap, SIPTRNSP_NO_GLOBAL, nullptr, dest, SIPSOCK_PROXY);
    if (!e) {
        fsm_log(p->log, FSM_LOG_ERROR, "SipTrnsp(tid=%d) F Failed to allocate SIP_SOCK_MAP_ENTRY in fetch sockmap",
                int(item->iTransId));
        return nullptr;
    }
    e->bSecure = secure ? 1 : 0;
    e->eState = SIPSOCK_CONNECTING;
    const int transport = secure                                ? SIP_TRANSPORT_TLS
                          : p->eDefaultTransport == SIP_DT_UDP ? SIP_TRANSPORT_UDP
                                                                : SIP_TRANSPORT_TCP;
    if (const NetAddr* local = SipTrnsp_getListenAddr(&p->listen, dest, transport)) NetAddr_copy(&e->LocalAddr, local);
    e->wAdvertisedPort = SipTrnsp_advertisedPort(&p->listen, &e->LocalAddr, secure);
    // Must precede the request below, since the handler's answers name the entry by this id alone.
    SipSockMap_assignFreshId(&p->sockMap, e);
    SockOpts opts;
    socketOptions(e, &opts, false);
    sockhandler_connect_req(p->task, p->SockHandlerAddr, e->SocketId.dwLocal, dest, uint32_t(p->iConnectTimeout),
                            &opts);
    return e;
}

// A response over a stream goes back on the connection its request came in
// on (RFC 3261 18.2.2) even when the Via names another port: the most
// recently used accepted connection from that address. One that failed
// decoding still carries the 400 that says why, until it is closed.
SIP_SOCK_MAP_ENTRY* incomingFrom(SipTrnspData* p, const NetAddr* dest, bool secure) {
    SIP_SOCK_MAP_ENTRY* best = nullptr;
    const uint32_t now = kqos_getTimeMs();
    for (int i = 0; i < SIPTRNSP_DYNAMIC_COUNT; ++i) {
        SIP_SOCK_MAP_ENTRY* e = &p->sockMap.aEntries[i];
        const bool open = e->eState == SIPSOCK_INUSE ||
                          (e->eState == SIPSOCK_CLOSEWAIT && e->SocketId.dwGlobal != SIPTRNSP_NO_GLOBAL);
        if (!open || bool(e->bSecure) != secure) continue;
        if (e->eSocketType != SIPSOCK_TCP_INCO && e->eSocketType != SIPSOCK_TLS_INCO) continue;
        if (!NetAddr_sameAddr(&e->RemoteAddr, dest)) continue;
        // Ages are compared as unsigned differences, which holds when the millisecond clock wraps:
        // with now at 10 and a last use at 4294967290 the age is 16.
        if (!best || uint32_t(now - e->dwLastUsed) < uint32_t(now - best->dwLastUsed)) best = e;
    }
    return best;
}

// A connection to the address that still reads. One whose input failed
// (CLOSEWAIT) discards what arrives, so a request sent there never hears its
// answers; only a response may still go out on it.
SIP_SOCK_MAP_ENTRY* readingTo(SipTrnspData* p, const NetAddr* dest, bool secure) {
    for (int i = 0; i < SIPTRNSP_DYNAMIC_COUNT; ++i) {
        SIP_SOCK_MAP_ENTRY* e = &p->sockMap.aEntries[i];
        if (e->eState != SIPSOCK_CONNECTING && e->eState != SIPSOCK_INUSE) continue;
        if (NetAddr_alike(&e->RemoteAddr, dest) && bool(e->bSecure) == secure) return e;
    }
    return nullptr;
}

// Chooses the connection, completes the headers that depend on it, and queues the message there.
// Each failure refuses the item and returns, so an item is either on a socket's queue or refused,
// never both.
void sendQMsg(SipTrnspData* p, SIP_MSG_QUEUE_ITEM* item) {
    const NetAddr* dest = SipTrnsp_queueItemDest(item);
    if (!dest) {
        rejectItem(p, item, SIPTRNSP_EXC_CONNECT);
        return;
    }
    const int transport = item->eTransport;
    const bool secure = transport == SIP_TRANSPORT_TLS;
    const bool reliable = transport == SIP_TRANSPORT_TCP || transport == SIP_TRANSPORT_TLS;
    SipTrnsp_updateContact(&item->Msg, &p->listen, dest, transport);
    SIP_SOCK_MAP_ENTRY* e = nullptr;
    if (reliable) {
        // A request takes only a connection that still reads. A response may also use an accepted
        // connection from the same address or, failing that, whatever entry the map has for the
        // peer. Only a reliable transport can get past here without an entry and open a new
        // connection.
        e = readingTo(p, dest, secure);
        if (!e && !SipMsg_isRequest(&item->Msg)) {
            e = incomingFrom(p, dest, secure);
            if (!e) e = SipSockMap_findByRemote(&p->sockMap, dest, secure);
        }
    } else {
        e = udpEntryFor(p, dest);
        if (!e) {
            fsm_log(p->log, FSM_LOG_ERROR, "SipTrnsp(tid=%d) F Failed to find UDP SIP_SOCK_MAP_ENTRY in sockmap",
                    int(item->iTransId));
            rejectItem(p, item, SIPTRNSP_EXC_NO_RESOURCE);
            return;
        }
    }
    noteFlow(p, item, dest, secure);
    if (!e) {
        e = connectTo(p, item, dest, secure);
        if (!e) {
            rejectItem(p, item, SIPTRNSP_EXC_NO_RESOURCE);
            return;
        }
        // The name handed to the TLS handshake when verification is on: the configured one if
        // there is one, otherwise the host the message was meant for, otherwise the bare address.
        if (p->szTlsPeerName[0])
            g_strlcpy(e->szPeerName, p->szTlsPeerName, sizeof e->szPeerName);
        else if (item->szTargetHost)
            g_strlcpy(e->szPeerName, item->szTargetHost, sizeof e->szPeerName);
        else
            NetAddr_toURLString(dest, e->szPeerName, sizeof e->szPeerName);
    }
    if (SipMsg_isRequest(&item->Msg)) {
        // The top Via names our advertised port, which is known only once the carrying entry is
        // chosen. Responses are skipped, as their Via belongs to the one who asked.
        const int rc = SipTrnsp_setSentBy(&item->Msg, &p->listen, dest, transport, e->wAdvertisedPort);
        if (rc != 0) {
            rejectItem(p, item, rc);
            return;
        }
    }
    // On an entry that is still connecting, the message stays in the queue until connectCnf or
    // sslCnf drains it.
    item->eState = reliable && e->eState == SIPSOCK_CONNECTING ? SIPQ_CONNECT : SIPQ_READY;
    if (!SipTrnsp_enqueueOnSocket(e, item)) {
        rejectItem(p, item, SIPTRNSP_EXC_NO_RESOURCE);
        return;
    }
    SipTrnsp_drainSocket(&p->sockMap, e);
}

// A connection or handshake failed: each waiting message tries its next
// address or transport, or is refused with the failure's code.
void moveOnOrReject(SipTrnspData* p, SIP_SOCK_MAP_ENTRY* e, int code) {
    // The caller must have set the entry to SIPSOCK_CLOSED, or readingTo could pick the failed
    // connection again for the next attempt. Each item is taken off this queue before it is sent
    // elsewhere, so the queue is empty when the caller frees the entry.
    const SipTrnspDestConfig cfg = destConfig(p);
    while (auto* item = static_cast<SIP_MSG_QUEUE_ITEM*>(DList_removeFirst(&e->SendQueue))) {
        // The transaction's link to the failed socket is cut, but only if it still names this
        // socket; a link to another connection stays.
        if (item->iTransId >= 0 && item->iTransId < SIP_TRANS_COUNT &&
            p->sockMap.aTransUsageMap[item->iTransId] == int32_t(e->SocketId.dwLocal))
            SipSockMap_setTransUsage(&p->sockMap, item->iTransId, nullptr);
        if (SIPTRNSP_updateDestAddrOrTrnsp(&cfg, item))
            resolveAndSend(p, item);
        else
            rejectItem(p, item, code);
    }
}

// Requests are signed as a rule, responses only under server quirk 16. A negative profile counts
// as profile 0. With no authentication context the message goes out unsigned.
void signIfAsked(SipTrnspData* p, SipMsg* msg, int32_t profile) {
    if (!SipMsg_isRequest(msg) && !SipServerQuirks_isSet(&p->serverQuirks, SIP_QUIRK_TRANSPORT_16)) return;
    SipAuthContext* ctx = SipUa_authContext ? SipUa_authContext(profile >= 0 ? profile : 0) : nullptr;
    if (!ctx) {
        fsm_log(p->log, FSM_LOG_DEBUG, "SIPAUTH error: unable to add signature");
        return;
    }
    SIPAUTH_signMessage(msg, ctx);
}

void sendMsgReq(FsmTask* task, SipTrnspData* p) {
    const auto* r = payload<SipTrnspSendMsgReq>(task);
    if (!r) return;
    SIP_MSG_QUEUE_ITEM* item = SipTrnsp_allocQueueItem(&p->queue, &r->Msg, r->iTransId, r->bSecure != 0);
    if (!item) {
        fsm_log(p->log, FSM_LOG_DEBUG, "SipTrnsp() No Q entry free for MSG in SIPTrnsp");
        // Without an item there is no queue entry to refuse, so the rejection is posted directly.
        // A message outside a transaction has nobody waiting for it.
        if (r->iTransId != -1) portRejectMsg(p, r->iTransId, SIPTRNSP_EXC_NO_RESOURCE, nullptr);
        return;
    }
    // Signed once, when the item is made: a retry with another address comes back in at
    // resolveAndSend and is not signed again.
    signIfAsked(p, &item->Msg, r->iProfile);
    resolveAndSend(p, item);
}

// ---- configuration, listening sockets, reset --------------------------------------------------

void applyConfig(SipTrnspData* p, const SipConfig* cfg) {
    p->bTlsAvailable = cfg->bTlsAvailable;
    p->bOutbound = cfg->bOutbound;
    for (int i = 0; i < SIP_MAX_OUTBOUND; ++i)
        g_strlcpy(p->aszOutboundProxy[i], cfg->profile.aszOutboundProxy[i], SIP_OUTBOUND_TEXT);
    const int32_t ports[SIPLISTEN_COUNT] = {cfg->profile.udpPortV4, cfg->profile.tcpPortV4, cfg->profile.tlsPortV4,
                                            cfg->profile.udpPortV6, cfg->profile.tcpPortV6, cfg->profile.tlsPortV6};
    // The ports stand in the order of the listening kinds, so those below SIPLISTEN_UDP6 are IPv4.
    // 5060 gives the any address with port 5060; 70000 or a negative value gives the any address
    // with port 0; 0 keeps the address and clears the port. openListen opens a socket only for a
    // port above 0.
    for (int i = 0; i < SIPLISTEN_COUNT; ++i) {
        NetAddr* a = &p->listen.addr[i];
        if (ports[i] != 0) {
            NetAddr_initAsAny(a, i < SIPLISTEN_UDP6 ? NET_ADDR_TYPE_IPV4 : NET_ADDR_TYPE_IPV6);
            NetAddr_setProto(a, kindIsUdp(i) ? NET_PROTO_UDP : NET_PROTO_TCP);
        }
        NetAddr_setIpPort(a, ports[i] > 0 && ports[i] < 65536 ? ports[i] : 0);
    }
    p->eDefaultTransport = cfg->profile.eDefaultTransport;
    p->bVerifyPeer = cfg->bVerifyPeer;
    p->bVerifyServer = cfg->bVerifyServer;
    g_strlcpy(p->szTlsPeerName, cfg->szTlsPeerName, sizeof p->szTlsPeerName);
    g_strlcpy(p->szCertFile, cfg->szCertFile, sizeof p->szCertFile);
    g_strlcpy(p->szCipherList, cfg->szCipherList, sizeof p->szCipherList);
    p->serverQuirks = cfg->serverQuirks;
    p->iDnsIpVersion = cfg->profile.ipVersion;
    g_strlcpy(p->szKeyPassword, cfg->szKeyPassword, sizeof p->szKeyPassword);
    g_strlcpy(p->szKeyFile, cfg->szKeyFile, sizeof p->szKeyFile);
    g_strlcpy(p->szTrustFile, cfg->szTrustFile, sizeof p->szTrustFile);
    // Left out of the configuration, the timeout keeps its earlier value, which after a reset is
    // kDefaultConnectTimeout.
    if (cfg->connectTimeoutSet) p->iConnectTimeout = cfg->connectTimeout;
}

void freeDynamic(SipTrnspData* p, bool zeroCountdown) {
    for (int i = 0; i < SIPTRNSP_DYNAMIC_COUNT; ++i) {
        SIP_SOCK_MAP_ENTRY* e = &p->sockMap.aEntries[i];
        if (e->eState == SIPSOCK_FREE) continue;
        if (zeroCountdown) e->iCloseCountdown = 0;
        SipSockMap_free(&p->sockMap, e);
    }
}

void freeListening(SipTrnspData* p) {
    for (int i = 0; i < SIPTRNSP_LISTEN_COUNT; ++i) {
        SIP_SOCK_MAP_ENTRY* e = SipSockMap_listenEntry(&p->sockMap, i);
        if (e->eState != SIPSOCK_FREE || e->SocketId.dwGlobal != SIPTRNSP_NO_GLOBAL) SipSockMap_free(&p->sockMap, e);
    }
    // The two pointers are shortcuts into the entries just freed, so they go with them.
    p->pUdpV4Entry = p->pUdpV6Entry = nullptr;
}

// first is set when coming from Idle, and only then are the addresses taken and the countdown
// started; a later configuration keeps them but drops the open connections. The listening sockets
// are opened through a message to ourselves, and the user's confirmation is sent when the answer
// to that comes back.
void configure(FsmTask* task, SipTrnspData* p, bool first) {
    const auto* cfg = payload<SipConfig>(task);
    if (!cfg) {
        fsm_log(p->log, FSM_LOG_ERROR, "SipTrnsp() E configuration too short (%u bytes)",
                task->msg ? task->msg->len : 0u);
        return;
    }
    if (first) {
        fsm_setLogLevel(p->log, fsm_logLevelFromTrace(task));
        if (uint32_t(cfg->trnspAddr.species) != p->self.specId || uint32_t(cfg->trnspAddr.instance) != p->self.instance)
            fsm_log(p->log, FSM_LOG_WARNING, "SipTrnsp() W the configuration names another transport");
        p->UserAddr = FsmAddr{uint32_t(cfg->trLayAddr.species), uint32_t(cfg->trLayAddr.instance)};
        p->SockHandlerAddr = FsmAddr{uint32_t(cfg->sockHandlerAddr.species), uint32_t(cfg->sockHandlerAddr.instance)};
        // Must happen before the message sent at the end is handled, since Idle does not take
        // SipTrnsp_Open_Listen_Req.
        setState(p, Ready);
    }
    applyConfig(p, cfg);
    if (first) {
        fsm_stopTimer(task, p->CountDownTimer);
        p->CountDownTimer = fsm_startTimerSec(task, kCountdownSec, SipTrnsp_SocketsCountDownTimer, 0);
    }
    freeDynamic(p, false);
    applyConfig(p, cfg);
    SipTrnspOpenListenReq* req;
    MsgBuf* buf = newBuf(task, &req);
    for (int i = 0; i < SIPLISTEN_COUNT; ++i) NetAddr_copy(&req->Listen[i], &p->listen.addr[i]);
    req->bVerifyPeer = p->bVerifyPeer;
    req->bVerifyServer = p->bVerifyServer;
    g_strlcpy(req->szCertFile, p->szCertFile, sizeof req->szCertFile);
    g_strlcpy(req->szCipherList, p->szCipherList, sizeof req->szCipherList);
    req->AnswerAddr = p->self;
    fsm_sendQuickSelfMsg(task, SipTrnsp_Open_Listen_Req, buf);
}

void sendOpenListenResp(FsmTask* task, SipTrnspData* p) {
    SipTrnspOpenListenResp* r;
    MsgBuf* buf = newBuf(task, &r);
    r->iResult = 1;
    // iResult does not depend on the sockets; which listeners really opened is told here, kind by
    // kind.
    for (int i = 0; i < SIPLISTEN_COUNT; ++i)
        r->bInUse[i] = SipSockMap_listenEntry(&p->sockMap, i)->eState == SIPSOCK_INUSE ? 1 : 0;
    const FsmAddr to = p->ListenReqAddr;
    // Forgetting the address before posting makes this the only response: listenAnswered checks it
    // before it answers.
    p->ListenReqAddr = FsmAddr{FSM_NO_ID, FSM_NO_ID};
    post(task, SipTrnsp_Open_Listen_Resp, to, buf);
}

void openListen(FsmTask* task, SipTrnspData* p) {
    const auto* req = payload<SipTrnspOpenListenReq>(task);
    if (!req) return;
    if (p->iPendingListen != 0)
        fsm_log(p->log, FSM_LOG_WARNING, "SipTrnsp() W %d listening sockets still pending", int(p->iPendingListen));
    // A request replaces all listeners. Entries and addresses are cleared first, so a kind that
    // the request leaves undefined ends up closed.
    freeListening(p);
    for (NetAddr& a : p->listen.addr) NetAddr_init(&a);
    p->iPendingListen = 0;
    for (int i = 0; i < SIPLISTEN_COUNT; ++i) {
        const NetAddr* a = &req->Listen[i];
        if (a->type == NET_ADDR_TYPE_UNDEFINED) continue;
        SIP_SOCK_MAP_ENTRY* e = SipSockMap_listenEntry(&p->sockMap, i);
        e->eState = SIPSOCK_CONNECTING;
        e->bSecure = kindIsTls(i) ? 1 : 0;
        if (i == SIPLISTEN_UDP4) p->pUdpV4Entry = e;
        if (i == SIPLISTEN_UDP6) p->pUdpV6Entry = e;
        NetAddr_copy(&p->listen.addr[i], a);
        NetAddr_setProto(&p->listen.addr[i], kindIsUdp(i) ? NET_PROTO_UDP : NET_PROTO_TCP);
        // A kind with an address but no port is remembered in the listen table without a socket,
        // and its entry goes back to free. The UDP shortcut may point to such an entry;
        // udpEntryFor checks the state before using it.
        if (NetAddr_getPort(a) > 0) {
            SockOpts opts;
            socketOptions(e, &opts, kindIsUdp(i));
            NetAddr_copy(&e->LocalAddr, &p->listen.addr[i]);
            ++p->iPendingListen;
            if (i == SIPLISTEN_TCP4 || i == SIPLISTEN_TLS4)
                fsm_log(p->log, FSM_LOG_DEBUG, "%s: trying to open  %s", "SipTrnsp_Ready_doSipTrnspOpenListenReq",
                        addrText(&p->listen.addr[i]).c_str());
            sockhandler_listen_req(task, p->SockHandlerAddr, e->SocketId.dwLocal, &p->listen.addr[i], &opts);
        } else {
            e->eState = SIPSOCK_FREE;
        }
    }
    p->bVerifyPeer = req->bVerifyPeer;
    p->bVerifyServer = req->bVerifyServer;
    g_strlcpy(p->szCertFile, req->szCertFile, sizeof p->szCertFile);
    g_strlcpy(p->szCipherList, req->szCipherList, sizeof p->szCipherList);
    p->ListenReqAddr = req->AnswerAddr;
    // With nothing to open, no answer from the handler will follow, so the response has to go from
    // here, or whoever asked would wait forever. This needs ListenReqAddr, set just above.
    if (p->iPendingListen == 0) sendOpenListenResp(task, p);
}

// Confirmations and rejections both count, so one listener that can't be opened does not hold up
// the rest.
void listenAnswered(FsmTask* task, SipTrnspData* p) {
    if (p->iPendingListen > 0) --p->iPendingListen;
    if (p->iPendingListen == 0 && addrSet(p->ListenReqAddr)) sendOpenListenResp(task, p);
}

void closeListen(FsmTask* task, SipTrnspData* p) {
    const auto* req = payload<SipTrnspCloseListenReq>(task);
    if (!req) return;
    freeDynamic(p, false);
    if (req->iGroup == 1) freeListening(p);
    for (NetAddr& a : p->listen.addr) NetAddr_init(&a);
    int32_t* group;
    MsgBuf* buf = newBuf(task, &group);
    *group = req->iGroup;
    post(task, SipTrnsp_Close_Listen_Resp, req->AnswerAddr, buf);
}

// Brings the tables to their empty state, for construct as well as reset. Sockets must have been
// freed before, since initialising the map forgets them. It leaves iPendingCloseCnf alone, because
// closes may still be unconfirmed at this point.
void SIPTRNSP_reset(SipTrnspData* p) {
    SipMsgQueue_reset(&p->queue);
    SipSockMap_init(&p->sockMap);
    p->pUdpV4Entry = p->pUdpV6Entry = nullptr;
    p->szKeyPassword[0] = p->szKeyFile[0] = p->szTrustFile[0] = '\0';
    SipTrnsp_resetFlows(p);
    p->iConnectTimeout = kDefaultConnectTimeout;
}

void sendResetCnf(FsmTask* task, SipTrnspData* p) { post(task, SIP_Reset_To_Idle_Cnf, p->UserAddr, fsm_getBuf(task, 0)); }

void reset(FsmTask* task, SipTrnspData* p) {
    // A transport that was never configured has no user yet, so whoever asks for the reset gets
    // the confirmation.
    if (!addrSet(p->UserAddr)) p->UserAddr = task->sender;
    setState(p, Idle);
    // Starts the count that portCloseSocket raises for each socket closed below. With three of
    // them the confirmation waits for Idle to see the third close; with none it is sent at once.
    p->iPendingCloseCnf = 0;
    cancelLookups(p);
    // The flows' timers stop before their records are cleared.
    SipTrnsp_resetFlows(p);
    freeDynamic(p, true);
    freeListening(p);
    fsm_stopTimer(task, p->CountDownTimer);
    p->CountDownTimer = 0;
    if (p->iPendingCloseCnf == 0) sendResetCnf(task, p);
    SIPTRNSP_reset(p);
}

// ---- socket handler answers -------------------------------------------------------------------

void connectCnf(FsmTask* task, SipTrnspData* p) {
    const auto* m = payload<NET_CONNECT_CNF>(task);
    if (!m) return;
    fsm_log(p->log, FSM_LOG_INFO, "%s: connection to interface: %s", "SipTrnsp_doNETConnectCnf",
            addrText(&m->local).c_str());
    SIP_SOCK_MAP_ENTRY* e = SipSockMap_findByLocalId(&p->sockMap, m->id.dwLocal);
    if (!e) {
        fsm_log(p->log, FSM_LOG_ERROR, "SipTrnsp() F Got ConnectCnf for unknown socket entry");
        return;
    }
    NetAddr_copy(&e->LocalAddr, &m->local);
    e->wAdvertisedPort = SipTrnsp_advertisedPort(&p->listen, &e->LocalAddr, e->bSecure != 0);
    // Done for outgoing connections too: their local end tells which of our addresses is really in
    // use, where the listener may know only the any address.
    takeListenAddr(p, entryKind(e, &m->local), &m->local);
    // The handler confirms listening and connecting with the same signal. A listener is complete
    // here and only has to be counted.
    if (SipSockMap_isListening(&p->sockMap, e)) {
        e->eState = SIPSOCK_INUSE;
        e->SocketId.dwGlobal = m->id.dwGlobal;
        SIPPartialDecoder_init(&e->Decoder);
        listenAnswered(task, p);
        return;
    }
    if (e->eState != SIPSOCK_CONNECTING) {
        fsm_log(p->log, FSM_LOG_ERROR,
                "Received NETConnectCnf for lSocket 0x%0lx and socket is not in the connecting state",
                static_cast<unsigned long>(e->SocketId.dwLocal));
        return;
    }
    e->SocketId.dwGlobal = m->id.dwGlobal;
    // The TCP connection is only half of a TLS one. The entry stays in SIPSOCK_CONNECTING, so its
    // messages keep waiting until sslCnf, but its global id is known from here on. The peer's name
    // is passed only when something is to be verified.
    if (e->bSecure) {
        const bool verify = p->bVerifyServer || p->bVerifyPeer;
        sockhandler_ssl_req(task, p->SockHandlerAddr, e->SocketId.dwGlobal, verify, p->szTrustFile, p->szKeyPassword,
                            p->szKeyFile, p->szCertFile, p->szCipherList, verify ? e->szPeerName : "");
        return;
    }
    e->eState = SIPSOCK_INUSE;
    e->bTlsVerified = 0;
    SipTrnsp_drainSocket(&p->sockMap, e);
}

void connectRej(FsmTask* task, SipTrnspData* p) {
    const auto* m = payload<NET_CONNECT_REJ>(task);
    if (!m) return;
    fsm_log(p->log, FSM_LOG_INFO, "NetConnectRej socketId=0x%0lx", static_cast<unsigned long>(m->id.dwLocal));
    switch (m->reason) {
    case 1: fsm_log(p->log, FSM_LOG_INFO, "NETConnectRej: failure as OS level"); break;
    case 2: fsm_log(p->log, FSM_LOG_INFO, "NETConnectRej: Unable to allocate socket subsystem resource"); break;
    case 3: fsm_log(p->log, FSM_LOG_INFO, "NETConnectRej: Bad input values"); break;
    case 4: fsm_log(p->log, FSM_LOG_INFO, "NETConnectRej: Connection timed out"); break;
    default: fsm_log(p->log, FSM_LOG_INFO, "NETConnectRej: unknown: %d", int(m->reason)); break;
    }
    SIP_SOCK_MAP_ENTRY* e = SipSockMap_findByLocalId(&p->sockMap, m->id.dwLocal);
    if (!e) {
        fsm_log(p->log, FSM_LOG_DEBUG, "SipTrnsp() F Got ConnectRej for unknown socket entry");
        return;
    }
    if (SipSockMap_isListening(&p->sockMap, e)) {
        fsm_log(p->log, FSM_LOG_DEBUG, "%s: listening on %s", "SipTrnsp_doNETConnectRej", addrText(&e->LocalAddr).c_str());
        // A refused listener is given up but still counts as answered, so the configuration
        // completes with the others.
        SipSockMap_free(&p->sockMap, e);
        listenAnswered(task, p);
        return;
    }
    fsm_log(p->log, FSM_LOG_INFO, "SipTrnsp: Connect Rej on localSocket %ld", long(e->SocketId.dwLocal));
    if (e->eState != SIPSOCK_CONNECTING)
        fsm_log(p->log, FSM_LOG_ERROR,
                "Received NETConnectRej for lSocket 0x%0lx and socket is not in the connecting state",
                static_cast<unsigned long>(e->SocketId.dwLocal));
    // Both are set before the messages move on: the state keeps readingTo from choosing this entry
    // again, and the cleared id marks that there is nothing left to close.
    e->eState = SIPSOCK_CLOSED;
    e->SocketId.dwGlobal = SIPTRNSP_NO_GLOBAL;  // the handler holds no socket for it
    moveOnOrReject(p, e, SIPTRNSP_EXC_CONNECT);
    SipSockMap_free(&p->sockMap, e);
}

// The local id names the listener, the global id the new connection. Each branch answers the
// handler, with an accept or a refusal, so no connection is left hanging.
void acceptInd(FsmTask* task, SipTrnspData* p) {
    const auto* m = payload<NET_ACCEPT_IND>(task);
    if (!m) return;
    SIP_SOCK_MAP_ENTRY* l = SipSockMap_findByLocalId(&p->sockMap, m->id.dwLocal);
    if (!l || !SipSockMap_isListening(&p->sockMap, l)) {
        fsm_log(p->log, FSM_LOG_WARNING, "SipTrnsp: NetAcceptInd for unknown listening socket 0x%0lx",
                static_cast<unsigned long>(m->id.dwLocal));
        sockhandler_accept_rej(task, p->SockHandlerAddr, m->id.dwGlobal);
        return;
    }
    if (l->eState == SIPSOCK_INUSE) {
        const bool tls = l->eSocketType == SIPSOCK_SERV_TLS;
        SIP_SOCK_MAP_ENTRY* e = SipSockMap_allocate(&p->sockMap, m->id.dwGlobal, &l->LocalAddr, &m->remote,
                                                    tls ? SIPSOCK_TLS_INCO : SIPSOCK_TCP_INCO);
        if (e) {
            // The connection has no local id of its own until now. The accept answer passes it to
            // the handler, and later signals for this connection carry it.
            SipSockMap_assignFreshId(&p->sockMap, e);
            e->bSecure = tls ? 1 : 0;
            e->wAdvertisedPort = SipTrnsp_advertisedPort(&p->listen, &e->LocalAddr, tls);
            SockOpts opts;
            socketOptions(e, &opts, false);
            sockhandler_accept_res(task, p->SockHandlerAddr, m->id.dwGlobal, e->SocketId.dwLocal, &opts);
            // While the handshake runs, the entry is not in use and readInd discards what comes
            // in; sslCnf opens it. A client has no name to check against, so the name is empty and
            // only bVerifyPeer counts.
            if (tls) {
                e->eState = SIPSOCK_CONNECTING;
                fsm_log(p->log, FSM_LOG_INFO, "Starting TLS negotiation on socket local=0x%0lx, global=%ld",
                        static_cast<unsigned long>(e->SocketId.dwLocal), long(m->id.dwGlobal));
                sockhandler_ssl_req(task, p->SockHandlerAddr, m->id.dwGlobal, p->bVerifyPeer != 0, p->szTrustFile,
                                    p->szKeyPassword, p->szKeyFile, p->szCertFile, p->szCipherList, "");
            } else {
                e->eState = SIPSOCK_INUSE;
            }
        } else {
            fsm_log(p->log, FSM_LOG_ERROR, "SipTrnsp() E Failed to allocate SIP_SOCK_MAP_ENTRY for incoming connect");
            sockhandler_accept_rej(task, p->SockHandlerAddr, m->id.dwGlobal);
        }
    } else {
        fsm_log(p->log, FSM_LOG_INFO,
                "SipTrnsp: NetAcceptInd: gSocket %ld, rejecting socket because listening socket was closed",
                long(m->id.dwGlobal));
        sockhandler_accept_rej(task, p->SockHandlerAddr, m->id.dwGlobal);
    }
    takeListenAddr(p, entryKind(l, &m->local), &m->local);
}

void sslCnf(FsmTask*, SipTrnspData* p, const NET_SSL_CNF* m) {
    char cipher[SIPTRNSP_CIPHER_NAME_SIZE];
    g_strlcpy(cipher, m->cipher, sizeof cipher);
    fsm_log(p->log, FSM_LOG_INFO, "SipTrnsp: NetSslCnf: lSocket 0x%0lx, cipherName %s",
            static_cast<unsigned long>(m->id.dwLocal), cipher);
    SIP_SOCK_MAP_ENTRY* e = SipSockMap_findByLocalId(&p->sockMap, m->id.dwLocal);
    if (!e) {
        fsm_log(p->log, FSM_LOG_ERROR, "Received NETSslCnf for lSocket 0x%0lx, cipherName %s and cannot find socket entry",
                static_cast<unsigned long>(m->id.dwLocal), cipher);
        return;
    }
    // Stops a late or repeated confirmation: only a secure entry still in its handshake may come
    // into use here, and nothing queued goes out before that.
    if (!e->bSecure || e->eState != SIPSOCK_CONNECTING) {
        fsm_log(p->log, FSM_LOG_ERROR,
                "Received NETSslCnf for lSocket 0x%0lx, cipherName %s and socket is not connecting or is not flagged as "
                "secure",
                static_cast<unsigned long>(m->id.dwLocal), cipher);
        return;
    }
    e->eState = SIPSOCK_INUSE;
    e->bTlsVerified = m->verified;
    g_strlcpy(e->szCipherName, cipher, sizeof e->szCipherName);
    SipTrnsp_drainSocket(&p->sockMap, e);
}

void sslRej(FsmTask*, SipTrnspData* p, const NET_SSL_REJ* m) {
    fsm_log(p->log, FSM_LOG_INFO, "%s: err %d", "SipTrnsp_Ready_doNETSslRej", int(m->reason));
    SIP_SOCK_MAP_ENTRY* e = SipSockMap_findByLocalId(&p->sockMap, m->id.dwLocal);
    if (!e) {
        fsm_log(p->log, FSM_LOG_ERROR, "SipTrnsp() F Got NetSslRej for unknown socket entry");
        return;
    }
    if (e->eState != SIPSOCK_CONNECTING) {
        fsm_log(p->log, FSM_LOG_ERROR, "Received NETSslRej for lSocket 0x%0lx and socket is not in the connecting state",
                static_cast<unsigned long>(e->SocketId.dwLocal));
        return;
    }
    e->eState = SIPSOCK_CLOSED;
    // The reason becomes the code that waiting messages are refused with when they have no other
    // address or transport to try. Reasons other than the two named stay SIPTRNSP_EXC_TLS_REFUSED.
    int code = SIPTRNSP_EXC_TLS_REFUSED;
    if (m->reason == NET_SSL_REJ_PEER_NAME) code = SIPTRNSP_EXC_TLS_BAD_INPUT;
    if (m->reason == NET_SSL_REJ_HANDSHAKE) code = SIPTRNSP_EXC_TLS_RESOURCES;
    if (code != SIPTRNSP_EXC_TLS_REFUSED)
        fsm_log(p->log, FSM_LOG_INFO, "SSL error, the error NO is %d\n", code);
    moveOnOrReject(p, e, code);
    SipSockMap_free(&p->sockMap, e);
}

// Once the message is read there is no early return: the handler expects sockhandler_read_res for
// each indication, even when the entry is unknown or its data is discarded.
void readInd(FsmTask* task, SipTrnspData* p) {
    const auto* m = payload<NET_READ_IND>(task);
    if (!m) return;
    SIP_SOCK_MAP_ENTRY* e = SipSockMap_findByLocalId(&p->sockMap, m->id.dwLocal);
    if (!e) {
        fsm_log(p->log, FSM_LOG_ERROR, "SipTrnsp() E Unknown LocalId 0x%0lx", static_cast<unsigned long>(m->id.dwLocal));
    } else if (e->eState != SIPSOCK_INUSE) {
        fsm_log(p->log, FSM_LOG_DEBUG, "SipTrnsp() E Discarding data for socket that is not in use LocalId 0x%0lx length %d",
                static_cast<unsigned long>(m->id.dwLocal), int(m->length));
    } else {
        const bool listening = SipSockMap_isListening(&p->sockMap, e);
        NetAddr peer;
        // A datagram listener hears many peers, so the sender comes with the data; a connection
        // has just the one.
        NetAddr_copy(&peer, listening ? &m->source : &e->RemoteAddr);
        e->dwLastUsed = kqos_getTimeMs();
        e->iCloseCountdown = SIPTRNSP_COUNTDOWN_TRAFFIC;
        uint32_t length = m->length;
        // Decoding starts at the front of the buffer, so data further in is moved there, and the
        // length is cut to what the buffer can hold behind the offset. Offset 100 with length 300
        // moves bytes 100 to 399 to 0 to 299. The ranges may overlap, hence memmove.
        if (m->offset > 0 && m->offset < SIPTRNSP_RECV_BUFFER_SIZE) {
            if (length > SIPTRNSP_RECV_BUFFER_SIZE - m->offset) length = SIPTRNSP_RECV_BUFFER_SIZE - m->offset;
            memmove(e->aRecvBuffer, e->aRecvBuffer + m->offset, length);
        }
        const bool reliable = !listening;
        const SipTrnspRecvPort port = recvPort(p);
        const bool ok = SipTrnsp_processReceived(e, &peer, length, reliable, &port);
        // Once a stream fails to decode, the start of the next message can't be found, so the
        // entry stops reading and counts down to its close, still able to carry a 400. A datagram
        // listener goes on, as each datagram begins afresh.
        if (!ok && !listening && e->eState == SIPSOCK_INUSE) {
            e->eState = SIPSOCK_CLOSEWAIT;
            e->iCloseCountdown = SIPTRNSP_COUNTDOWN_CLOSEWAIT;
        }
        if (e->eSocketType == SIPSOCK_PROXY && reliable) {
            SIPTRNSP_FLOW* flow = SipTrnsp_findKeepAliveByAddr(p, &peer);
            // Whatever arrives on the flow's connection proves that the peer is alive, so it
            // counts as the pong that is awaited.
            if (flow && flow->iPingsOutstanding > 0) SipTrnsp_pongReceived(p, flow);
        }
    }
    sockhandler_read_res(task, p->SockHandlerAddr, m->id.dwGlobal);
}

void writeCnf(FsmTask* task, SipTrnspData* p) {
    const auto* m = payload<NET_ID_ONLY>(task);
    if (!m) return;
    SIP_SOCK_MAP_ENTRY* e = SipSockMap_findByLocalId(&p->sockMap, m->id.dwLocal);
    if (!e) {
        fsm_log(p->log, FSM_LOG_ERROR, "E Could not find socket entry for %ld\n", long(m->id.dwLocal));
        return;
    }
    // The confirmed message is reported to its transaction, unless it had none, and its slot is
    // released. Only then is the queue drained, so that the next message can use the send buffer.
    if (SIP_MSG_QUEUE_ITEM* item = SipTrnsp_takeInFlight(e)) {
        if (item->iTransId != -1) {
            SipTrnspSendMsgCnf* c;
            MsgBuf* buf = newBuf(task, &c);
            c->iTransId = item->iTransId;
            c->iUnused = -1;
            if (const NetAddr* d = SipTrnsp_queueItemDest(item))
                NetAddr_copy(&c->DestAddr, d);
            else
                NetAddr_init(&c->DestAddr);
            c->bSecure = e->bSecure;
            c->bTlsVerified = e->bTlsVerified;
            post(task, SipTrnsp_Send_Msg_Cnf, p->UserAddr, buf);
        }
        SipTrnsp_freeQueueItem(&p->queue, item);
    }
    SipTrnsp_drainSocket(&p->sockMap, e);
}

void writeRej(FsmTask* task, SipTrnspData* p) {
    const auto* m = payload<NET_ID_ONLY>(task);
    if (!m) return;
    fsm_log(p->log, FSM_LOG_INFO, "Got NETWriteRej for iGlobalId=%lu", static_cast<unsigned long>(m->id.dwGlobal));
    SIP_SOCK_MAP_ENTRY* e = SipSockMap_findByGlobalId(&p->sockMap, m->id.dwGlobal);
    // Connections the handler has not opened yet all share SIPTRNSP_NO_GLOBAL, so a match on that
    // value would hit an arbitrary entry.
    if (!e || m->id.dwGlobal == SIPTRNSP_NO_GLOBAL) {
        fsm_log(p->log, FSM_LOG_ERROR, "E Could not find socket entry for %lu\n", static_cast<unsigned long>(m->id.dwGlobal));
        return;
    }
    // A datagram socket outlives a failed write: the one message is dropped and the next one goes.
    // A stream is of no more use after that, and its entry is freed below.
    if (e->eSocketType == SIPSOCK_SERV_UDP) {
        if (SIP_MSG_QUEUE_ITEM* item = SipTrnsp_takeInFlight(e)) SipTrnsp_freeQueueItem(&p->queue, item);
        SipTrnsp_drainSocket(&p->sockMap, e);
        return;
    }
    SipSockMap_free(&p->sockMap, e);
}

void exceptionInd(FsmTask*, SipTrnspData* p, const NET_EXCPT_IND* m) {
    fsm_log(p->log, FSM_LOG_INFO, "NET exception for socketId=0x%0lx, exception=%d",
            static_cast<unsigned long>(m->id.dwLocal), int(m->code));
    if (closeDone(p, m->id.dwLocal)) return;  // closing already
    SIP_SOCK_MAP_ENTRY* e = SipSockMap_findByLocalId(&p->sockMap, m->id.dwLocal);
    if (!e || e->eState == SIPSOCK_FREE) {
        // The low 16 bits of a local id hold the entry's position, and the listening entries come
        // after the dynamic ones. That tells a server socket from an unknown one even when no
        // entry is found.
        if ((m->id.dwLocal & 0xFFFFu) >= SIPTRNSP_DYNAMIC_COUNT && (m->id.dwLocal & 0xFFFFu) < SIPTRNSP_ENTRY_COUNT)
            fsm_log(p->log, FSM_LOG_ERROR, "SipTrnsp() F Got exception for server socket: %d", int(m->code));
        else
            fsm_log(p->log, FSM_LOG_ERROR, "SipTrnsp() E Got exception for unknown socket %ld: %d",
                    long(int32_t(m->id.dwGlobal)), int(m->code));
        return;
    }
    SIPTRNSP_FLOW* flow = e->eSocketType == SIPSOCK_PROXY ? SipTrnsp_findKeepAliveByAddr(p, &e->RemoteAddr) : nullptr;
    const SIP_SOCK_MAP_ENTRY* carrier = flow ? SipTrnsp_flowCarrier(p, flow) : nullptr;  // before e's state changes
    e->eState = SIPSOCK_CLOSEWAIT;
    e->SocketId.dwGlobal = SIPTRNSP_NO_GLOBAL;  // already closed by the handler
    if (e->eSocketType == SIPSOCK_PROXY) {
        // If another connection carries the flow, nothing is lost and nobody is told. If this one
        // carried it, or none did, SipTrnsp_Connection_Lost_Ind goes to the instance numbered like
        // the flow, or to instance 0 if that index is out of range.
        if (flow && carrier && carrier != e) {
            fsm_log(p->log, FSM_LOG_INFO, "Lost a connection to outbound proxy %s; its flow goes on on another",
                    addrText(&e->RemoteAddr).c_str());
        } else if (flow) {
            const uint32_t instance = flow->iFlowIndex >= SIPTRNSP_FLOW_COUNT ? 0u : uint32_t(flow->iFlowIndex);
            post(p->task, SipTrnsp_Connection_Lost_Ind, FsmAddr{p->ConnLostAddr.specId, instance},
                 fsm_getBuf(p->task, 0));
        } else {
            fsm_log(p->log, FSM_LOG_INFO, "Failed to find flow for outbound proxy: %s", addrText(&e->RemoteAddr).c_str());
        }
    }
    SipSockMap_free(&p->sockMap, e);
}

void recvMsgRes(FsmTask* task, SipTrnspData* p) {
    const auto* r = payload<SipTrnspRecvMsgRes>(task);
    // With -1 no transaction took the message, so there is nothing to tie to the socket.
    if (!r || r->iTransId == -1) return;
    if (r->iTransId < 0 || r->iTransId >= SIP_TRANS_COUNT) {
        fsm_log(p->log, FSM_LOG_WARNING, "SipTrnsp() W transaction %d out of range", int(r->iTransId));
        return;
    }
    // The connection may have gone between the delivery and this answer. The transaction is then
    // left without a socket.
    SIP_SOCK_MAP_ENTRY* e = SipSockMap_findByLocalId(&p->sockMap, uint32_t(r->iSocketId));
    if (!e) {
        fsm_log(p->log, FSM_LOG_WARNING, "SipTrnsp() W no socket 0x%0lx for transaction %d",
                static_cast<unsigned long>(uint32_t(r->iSocketId)), int(r->iTransId));
        return;
    }
    SipSockMap_setTransUsage(&p->sockMap, r->iTransId, e);
}

void transTerm(FsmTask* task, SipTrnspData* p) {
    const auto* t = payload<SipTransTerm>(task);
    if (!t) return;
    if (t->iTransId < 0 || t->iTransId >= SIP_TRANS_COUNT) {
        fsm_log(p->log, FSM_LOG_WARNING, "SipTrnsp() W transaction %d out of range", int(t->iTransId));
        return;
    }
    SipSockMap_setTransUsage(&p->sockMap, t->iTransId, nullptr);
}

void whiteSpace(SipTrnspData* p) {
    for (int i = 0; i < SIPTRNSP_DYNAMIC_COUNT; ++i) {
        SIP_SOCK_MAP_ENTRY* e = &p->sockMap.aEntries[i];
        // Only connections in use that were opened from this side get the line; accepted ones and
        // listeners are passed over. A SIP parser skips an empty line before a message, so the
        // peer sees no request in it.
        if (e->eState != SIPSOCK_INUSE) continue;
        if (e->eSocketType != SIPSOCK_TCP_OUTG && e->eSocketType != SIPSOCK_TLS_OUTG && e->eSocketType != SIPSOCK_PROXY)
            continue;
        if (!NetAddr_isReliable(&e->RemoteAddr))
            fsm_log(p->log, FSM_LOG_WARNING, "SipTrnsp() W white space on an unreliable peer %s",
                    addrText(&e->RemoteAddr).c_str());
        SipTrnsp_sendKeepAliveText(p, e, "\r\n");
    }
}

void countdown(FsmTask* task, SipTrnspData* p) {
    // The timer is started anew on each tick, before the entries are counted down.
    p->CountDownTimer = fsm_startTimerSec(task, kCountdownSec, SipTrnsp_SocketsCountDownTimer, 0);
    SipSockMap_countdown(&p->sockMap);
}

// ---- states -----------------------------------------------------------------------------------

void Common(FsmTask* task) {
    SipTrnspData* p = privOf(task);
    switch (task->signal) {
    case SIP_Reset_To_Idle_Req: reset(task, p); return;
    case SIP_Log_Cmd:
    case CMD_Ignore:
    case CMD_Exec_Req: return;
    default: fsm_unexpectedMsg(task, task->msg);
    }
}

void Idle(FsmTask* task) {
    SipTrnspData* p = privOf(task);
    switch (task->signal) {
    case SIP_Int_Config_Req: configure(task, p, true); return;
    case NET_Close_Cnf:
    case NET_Excpt_Ind: {
        // Only the id is needed, so both signals are read through the same short structure. An id
        // that is not in the list of closes is ignored, and the last one listed releases the
        // confirmation that reset held back.
        const auto* m = payload<NET_ID_ONLY>(task);
        if (!m || !closeDone(p, m->id.dwLocal)) return;
        fsm_log(p->log, FSM_LOG_DEBUG, "%s: id %ld, entry %p, waiting for %d more close_cnf",
                "SipTrnsp_Idle_doNETCloseCnf", long(m->id.dwLocal), static_cast<void*>(p), int(p->iPendingCloseCnf));
        if (p->iPendingCloseCnf == 0) sendResetCnf(task, p);
        return;
    }
    case NET_Connect_Rej:
    case NET_Write_Cnf:
    case NET_Write_Rej:
    case NET_Ssl_Cnf:
    case NET_Ssl_Rej:
    case SipTrnsp_Dns_Done: return;
    case NET_Connect_Cnf:
        // Opened after the reset asked for it: nobody wants it now.
        if (const auto* m = payload<NET_CONNECT_CNF>(task)) sockhandler_close_req(task, p->SockHandlerAddr, m->id.dwLocal);
        return;
    case NET_Accept_Ind:
        if (const auto* m = payload<NET_ACCEPT_IND>(task)) sockhandler_accept_rej(task, p->SockHandlerAddr, m->id.dwGlobal);
        return;
    case NET_Read_Ind:
        // A socket being closed still owes its reader's answer.
        if (const auto* m = payload<NET_READ_IND>(task)) sockhandler_read_res(task, p->SockHandlerAddr, m->id.dwGlobal);
        return;
    default: Common(task);
    }
}

void Ready(FsmTask* task) {
    SipTrnspData* p = privOf(task);
    switch (task->signal) {
    case NET_Connect_Cnf: connectCnf(task, p); return;
    case NET_Connect_Rej: connectRej(task, p); return;
    case NET_Excpt_Ind:
        if (const auto* m = payload<NET_EXCPT_IND>(task)) exceptionInd(task, p, m);
        return;
    case NET_Write_Cnf: writeCnf(task, p); return;
    case NET_Write_Rej: writeRej(task, p); return;
    case NET_Read_Ind: readInd(task, p); return;
    case NET_Accept_Ind: acceptInd(task, p); return;
    case NET_Ssl_Cnf:
        if (const auto* m = payload<NET_SSL_CNF>(task)) sslCnf(task, p, m);
        return;
    case NET_Ssl_Rej:
        if (const auto* m = payload<NET_SSL_REJ>(task)) sslRej(task, p, m);
        return;
    case SIP_Int_Config_Req: configure(task, p, false); return;
    case SipTrnsp_Send_Msg_Req: sendMsgReq(task, p); return;
    case SipTrnsp_Recv_Msg_Res: recvMsgRes(task, p); return;
    case SipTrnsp_Open_Listen_Req: openListen(task, p); return;
    // The end of the configuration chain: configure named ourselves as the one to answer, so this
    // response arrives once the listeners are settled and becomes the user's SIP_Config_Cnf.
    case SipTrnsp_Open_Listen_Resp: post(task, SIP_Config_Cnf, p->UserAddr, fsm_getBuf(task, 0)); return;
    case SipTrnsp_Close_Listen_Req: closeListen(task, p); return;
    case SipTrnsp_Dialogs_Term_Req: SipSockMap_dialogsTerminated(&p->sockMap); return;
    case SipTrnsp_Trans_Term_Req: transTerm(task, p); return;
    case SipTrnsp_White_Space_Req: whiteSpace(p); return;
    case SipTrnsp_Configure_KeepAlive_Pings:
        if (const auto* c = payload<SipTrnspKeepAliveCfg>(task)) SipTrnsp_configureKeepAlive(p, c);
        return;
    case SipTrnsp_Pong_Response_Timeout:
        if (const auto* v = payload<uint32_t>(task)) SipTrnsp_pongResponseTimeout(p, *v);
        return;
    case SipTrnsp_Ping_Interval_Timeout:
        if (const auto* v = payload<uint32_t>(task)) SipTrnsp_pingIntervalTimeout(p, *v);
        return;
    case SipTrnsp_SocketsCountDownTimer: countdown(task, p); return;
    case SipTrnsp_Dns_Done: dnsDone(task, p); return;
    case NET_Close_Cnf:
        // Nobody waits for a close while Ready; the id is only taken off the list.
        if (const auto* m = payload<NET_ID_ONLY>(task)) closeDone(p, m->id.dwLocal);
        return;
    case SipTrnsp_Recv_Msg_Dny:
    case SipTrnsp_Stun_KeepAlive_Req: return;
    case NET_Recv_Ind: fsm_log(p->log, FSM_LOG_ERROR, "SipTrnsp() E SIPTRNSP should no longer use NET_Recv_Ind"); return;
    default: Common(task);
    }
}

// ---- species operations -----------------------------------------------------------------------

void construct(FsmTask* task) {
    auto* p = static_cast<SipTrnspData*>(g_malloc0(sizeof(SipTrnspData)));
    p->state = Idle;
    p->log = fsm_getLogModule("SipTrnsp");
    p->self = task->self;
    p->task = task;
    p->iDynamicCount = SIPTRNSP_DYNAMIC_COUNT;
    p->iEntryCount = SIPTRNSP_ENTRY_COUNT;
    p->SockHandlerAddr = p->UserAddr = p->ListenReqAddr = FsmAddr{FSM_NO_ID, FSM_NO_ID};
    p->ConnLostAddr = FsmAddr{SPEC_SipReg, 0};
    // The socket map calls back through these functions with p as the context, so p must stay
    // where it is for as long as the map exists.
    const SipSockMapPort port = {p, portCloseSocket, portTransException, portRejectMsg, portStopFlow, portWriteItem,
                                 portNowMs};
    const bool made = SipSockMap_create(&p->sockMap, &p->queue, &port);
    g_assert(made && "priv->SockMap.aEntries != NULL");
    // Each slot learns its index here, before SIPTRNSP_reset goes over the flows. The socket map
    // must exist by then too.
    for (int i = 0; i < SIPTRNSP_FLOW_COUNT; ++i) SipTrnsp_initKeepAliveSlot(&p->aFlows[i], i);
    SIPTRNSP_reset(p);
    p->iDnsIpVersion = SIP_IP_UNDEFINED;
    for (int i = 0; i < SIPLISTEN_COUNT; ++i) {
        // Until a configuration comes, the listen table holds loopback addresses, so
        // SipTrnsp_getLocalAddr has something to return. No socket is opened for them.
        NetAddr_initAsLoopback(&p->listen.addr[i], i < SIPLISTEN_UDP6 ? NET_ADDR_TYPE_IPV4 : NET_ADDR_TYPE_IPV6);
        NetAddr_setProto(&p->listen.addr[i], kindIsUdp(i) ? NET_PROTO_UDP : NET_PROTO_TCP);
    }
    task->privData = p;
    if (task->self.instance == 0) g_instance = p;
}

void destruct(FsmTask* task) {
    auto* p = static_cast<SipTrnspData*>(task->privData);
    if (!p) return;
    // Taking things down may still close sockets or post messages, which needs the current task.
    // The look-ups are cancelled while p exists, because their contexts lie inside it.
    p->task = task;
    cancelLookups(p);
    SipTrnsp_resetFlows(p);
    fsm_stopTimer(task, p->CountDownTimer);
    SipSockMap_destroy(&p->sockMap);
    if (g_instance == p) g_instance = nullptr;
    g_free(p);
    task->privData = nullptr;
}

using States = sipspecies::StateTable<kStates>;

}  // namespace

SipTrnspData* SipTrnsp_instance() { return g_instance; }

// Takes 0 for IPv4 and 1 for IPv6, and gives null for other values or while instance 0 does not
// exist. The TCP listener's address is preferred; the TLS one is returned when that is link-local
// or the any address. The pointer leads into the instance's live table, so its content changes
// with the next configuration.
const NetAddr* SipTrnsp_getLocalAddr(int family) {
    if (!g_instance || (family != 0 && family != 1)) return nullptr;
    const int base = family == 0 ? SIPLISTEN_UDP4 : SIPLISTEN_UDP6;
    const NetAddr* tcp = &g_instance->listen.addr[base + 1];
    if (NetAddr_isLinkLocal(tcp) || NetAddr_isAddrAny(tcp)) return &g_instance->listen.addr[base + 2];
    return tcp;
}

const SPEC_DESC SipTrnsp_specDesc = {fsm_runStateJob, construct, destruct, States::name, States::index, States::current, States::set};

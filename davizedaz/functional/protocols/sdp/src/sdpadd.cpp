// Adders of the attributes the builders write.
#define G_LOG_DOMAIN "SIP"
#include <glib.h>

#include <cstdio>
#include <cstring>

#include "sdpint.h"
#include "sdpmsg.h"
#include "sockaddr_util.h"

using namespace sdpint;

namespace {

// Gets a record from SdpAttr_alloc, which has already put it in the set and zeroed its value, so
// an adder only fills what differs from zero or null. When the store is full it logs the given
// text and returns null, and the adders turn that into false.
SdpAttrRecord* take(SdpAttrSet* set, StrPool* pool, int type, const char* exhausted = "SDP attribute space exhausted\n")
{
    SdpAttrRecord* r = SdpAttr_alloc(set, pool);
    if (!r) {
        g_debug("%s", exhausted);
        return nullptr;
    }
    r->type = type;
    return r;
}

// Shared by the attributes whose whole value is one text. A null text becomes an empty one with
// length 0, so the line is still written, with nothing behind its colon.
bool addText(SdpAttrSet* set, StrPool* pool, int type, const char* text)
{
    SdpAttrRecord* r = take(set, pool, type);
    if (!r) return false;
    r->v.text.text = StrPool_addString(pool, text ? text : "");
    r->v.text.length = text ? uint32_t(strlen(text)) : 0;
    return true;
}

// "a,b,c" from table indexes; an index past the known names is "UNDEF".
bool addIndexList(SdpAttrSet* set, StrPool* pool, int type, const int* idx, uint32_t count,
                  const char* const* names, int known)
{
    // The list is put together on the stack and then handed to addText, which puts it in the pool.
    // With sdp_contentNames, the indexes 0 and 2 give "slides,sl".
    char text[128];
    StrBuf sb;
    StrBuf_init(&sb, text, sizeof text);
    for (uint32_t i = 0; i < count; ++i) {
        // The comma goes before each entry except the first, so none is left at the end; a count
        // of 0 gives an empty text.
        if (i) sb.putChar(&sb, ',');
        // The range test keeps a bad index from reading outside the table: with 5 known names,
        // both -1 and 5 are written as "UNDEF".
        sb.putString(&sb, idx[i] >= 0 && idx[i] < known ? names[idx[i]] : "UNDEF");
    }
    return addText(set, pool, type, text);
}

// Turns a socket address into its text and port. A null address, a family other than IP or a
// failed conversion gives false and leaves the port as it was, so callers must set a default port
// first.
bool printSock(const struct sockaddr* sa, char* out, size_t size, uint16_t* port)
{
    if (!sa || !sockaddr_hasIpFamily(sa)) return false;
    if (!sockaddr_formatText(sa, out, size, false)) return false;
    if (port) *port = sockaddr_portOf(sa);
    return true;
}

} // namespace

bool SdpAttr_addContent(SdpAttrSet* set, const int* indexes, uint32_t count, StrPool* pool)
{
    // Five names count as known here although the table is longer, so "slides" to "alt" are
    // written and the indexes 5 and 6 become "UNDEF".
    return addIndexList(set, pool, SDP_ATTR_CONTENT, indexes, count, sdp_contentNames, 5);
}

bool SdpAttr_addAnswer(SdpAttrSet* set, const int* indexes, uint32_t count, StrPool* pool)
{
    return addIndexList(set, pool, SDP_ATTR_ANSWER, indexes, count, sdp_answerNames, 1);
}

bool SdpAttr_addFloorctrl(SdpAttrSet* set, int index, StrPool* pool)
{
    // An index outside 0 to 2 does not fail: the attribute is added with the value "UNDEF".
    return addText(set, pool, SDP_ATTR_FLOORCTRL, index >= 0 && index <= 2 ? sdp_floorctrlNames[index] : "UNDEF");
}

bool SdpAttr_addSetup(SdpAttrSet* set, int index, StrPool* pool)
{
    return addText(set, pool, SDP_ATTR_SETUP, index >= 0 && index <= 3 ? sdp_setupNames[index] : "UNDEF");
}

bool SdpAttr_addConnection(SdpAttrSet* set, int index, StrPool* pool)
{
    // Tested before addText, so a bad index takes no record from the store. The setup and
    // floorctrl adders differ here: they add "UNDEF" instead of failing.
    if (index != 0 && index != 1) return false;
    return addText(set, pool, SDP_ATTR_CONNECTION, sdp_connectionNames[index]);
}

bool SdpAttr_addLabel(SdpAttrSet* set, const char* text, StrPool* pool)
{
    return addText(set, pool, SDP_ATTR_LABEL, text);
}

bool SdpAttr_addIceUfrag(SdpAttrSet* set, const char* text, StrPool* pool)
{
    return addText(set, pool, SDP_ATTR_ICE_UFRAG, text);
}

bool SdpAttr_addIcePwd(SdpAttrSet* set, const char* text, StrPool* pool)
{
    return addText(set, pool, SDP_ATTR_ICE_PWD, text);
}

// Shared by confid and userid, which both keep their value in the number member and are written as
// plain decimal.
static bool addNumber(SdpAttrSet* set, StrPool* pool, int type, uint32_t value)
{
    SdpAttrRecord* r = take(set, pool, type);
    if (!r) return false;
    r->v.number.value = value;
    return true;
}

bool SdpAttr_addConfid(SdpAttrSet* set, uint32_t value, StrPool* pool)
{
    return addNumber(set, pool, SDP_ATTR_CONFID, value);
}

bool SdpAttr_addUserid(SdpAttrSet* set, uint32_t value, StrPool* pool)
{
    return addNumber(set, pool, SDP_ATTR_USERID, value);
}

// The identifiers 1 and 2 are written by SdpAttr_write as "a=floorid:1 mstrm:2".
bool SdpAttr_addFloorid(SdpAttrSet* set, uint32_t floorId, uint32_t streamId, StrPool* pool)
{
    SdpAttrRecord* r = take(set, pool, SDP_ATTR_FLOORID);
    if (!r) return false;
    r->v.floorid.floorId = floorId;
    r->v.floorid.streamId = streamId;
    return true;
}

bool SdpAttr_addRtcp(SdpAttrSet* set, const SdpAddr* addr, uint32_t port, StrPool* pool)
{
    SdpAttrRecord* r = take(set, pool, SDP_ATTR_RTCP, "SDPRTCP attribute space exhausted\n");
    if (!r) return false;
    // The cast keeps only the low 16 bits, so the caller must pass a port of at most 65535.
    r->v.rtcp.port = uint16_t(port);
    // The record's address is set up in both cases. SdpAttr_write looks at its netType and leaves
    // the address out when that is -1, so the line then carries the port alone.
    if (addr)
        SdpAddr_copy(&r->v.rtcp.addr, addr, pool);
    else
        SdpAddr_init(&r->v.rtcp.addr);
    return true;
}

bool SdpAttr_addRtcpFb(SdpAttrSet* set, bool wildcard, uint32_t payload, uint8_t type, uint8_t params,
                       StrPool* pool)
{
    SdpAttrRecord* r = take(set, pool, SDP_ATTR_RTCP_FB, "SDPRTCPFB attribute space exhausted\n");
    if (!r) return false;
    // With the wildcard set, "*" is written and the payload is ignored. The parameters are a bit
    // set in the order pli, sli, rpsi, app, fir, tmmbr, so 1 means pli and 16 means fir; 0
    // together with nack is the generic NACK.
    r->v.rtcpFb.wildcard = wildcard;
    r->v.rtcpFb.payload = payload;
    r->v.rtcpFb.type = type;
    r->v.rtcpFb.params = params;
    return true;
}

// Builds the same record that SdpAttr_parseCandidate makes from a line, but from socket addresses.
// The related address is optional, and without one neither "raddr" nor "rport" is written.
bool SdpAttr_addCandidate(SdpAttrSet* set, const char* foundation, uint32_t component, uint32_t priority,
                          const struct sockaddr* addr, int type, const struct sockaddr* related, StrPool* pool)
{
    SdpAttrRecord* r = take(set, pool, SDP_ATTR_CANDIDATE);
    if (!r) return false;
    SdpCandidateAttr* c = &r->v.candidate;
    c->foundation = StrPool_addString(pool, foundation ? foundation : "");
    c->foundationLength = foundation ? uint32_t(strlen(foundation)) : 0;
    c->component = component;
    c->priority = priority;
    // 1 is the value writeCandidate prints as "UDP"; the parser sets the same one.
    c->transport = 1;
    // Text and port start out empty because printSock returns early on a null or non-IP address
    // without touching them. The candidate is then stored with an empty address and port 0, not
    // with stray stack bytes.
    char text[256] = "";
    uint16_t port = 0;
    printSock(addr, text, sizeof text, &port);
    c->addr = StrPool_addString(pool, text);
    c->addrLength = uint32_t(strlen(text));
    c->port = port;
    // A type outside 0 to 4 is reported and replaced, and the candidate is still added. The range
    // matters because writeCandidate uses the type as a table index.
    if (type >= 0 && type <= 4) {
        c->type = uint8_t(type);
    } else {
        fprintf(stderr, "E (sdp headers) Unknown ICE_CANDIDATE_TYPE (%d)\n", type);
        c->type = SDP_CAND_NONE;
    }
    // Has to be set by hand: the zeroed record holds 0, which writeCandidate would print as "
    // rport 0". Only -1 means that there is no related port.
    c->relPort = -1;
    // The buffer can be used again because the candidate's own address is in the pool by now. On
    // failure relAddr keeps the null of the zeroed record.
    if (printSock(related, text, sizeof text, &port)) {
        c->relAddr = StrPool_addString(pool, text);
        c->relAddrLength = uint32_t(strlen(text));
        c->relPort = port;
    }
    return true;
}

bool SdpAttr_addRemoteCandidates(SdpAttrSet* set, const SdpRemoteCandidateIn* list, uint32_t count,
                                 StrPool* pool)
{
    SdpAttrRecord* r = take(set, pool, SDP_ATTR_REMOTE_CANDIDATES);
    if (!r) return false;
    SdpRemoteCandidatesAttr* v = &r->v.remoteCandidates;
    // An entry whose address cannot be printed is skipped without using up a slot, so the count
    // covers stored entries only. Entries past SDP_MAX_REMOTE_CANDIDATES are dropped, and the
    // result is still true.
    for (uint32_t i = 0; i < count && v->count < SDP_MAX_REMOTE_CANDIDATES; ++i) {
        char text[256];
        uint16_t port = 0;
        if (!printSock(list[i].addr, text, sizeof text, &port)) continue;
        SdpRemoteCandidate& c = v->c[v->count++];
        c.component = list[i].component;
        c.addr = StrPool_addString(pool, text);
        c.addrLength = uint32_t(strlen(text));
        c.port = port;
    }
    return true;
}

bool SdpAttr_addAcceptTypes(SdpAttrSet* set, const char* const types[SDP_MAX_ACCEPT_TYPES],
                            const char* const subtypes[SDP_MAX_ACCEPT_TYPES], StrPool* pool)
{
    SdpAttrRecord* r = take(set, pool, SDP_ATTR_ACCEPT_TYPES);
    if (!r) return false;
    for (int i = 0; i < SDP_MAX_ACCEPT_TYPES; ++i) {
        // Null and empty texts leave the null of the zeroed record in place. SdpAttr_write skips
        // an entry without a type, so gaps in the arrays do no harm.
        if (types[i] && types[i][0]) r->v.acceptTypes.t[i].type = StrPool_addString(pool, types[i]);
        if (subtypes[i] && subtypes[i][0]) r->v.acceptTypes.t[i].subtype = StrPool_addString(pool, subtypes[i]);
    }
    return true;
}

bool SdpAttr_addPath(SdpAttrSet* set, const char* scheme, const char* addr, const char* sessionId, uint32_t port,
                     const char* transport, StrPool* pool)
{
    SdpAttrRecord* r = take(set, pool, SDP_ATTR_PATH);
    if (!r) return false;
    SdpPathAttr* p = &r->v.path;
    p->scheme = StrPool_addString(pool, scheme ? scheme : "");
    p->addr = StrPool_addString(pool, addr ? addr : "");
    p->sessionId = StrPool_addString(pool, sessionId ? sessionId : "");
    p->transport = StrPool_addString(pool, transport ? transport : "");
    p->port = port;
    return true;
}

bool SdpAttr_addIxmap(SdpAttrSet* set, uint16_t id, const char* protocol, StrPool* pool)
{
    SdpAttrRecord* r = take(set, pool, SDP_ATTR_IXMAP);
    if (!r) return false;
    r->v.ixmap.id = id;
    r->v.ixmap.protocol = StrPool_addString(pool, protocol ? protocol : "");
    return true;
}

bool SdpAttr_addExtmap(SdpAttrSet* set, uint16_t id, int direction, const char* uri, const char* ext,
                       StrPool* pool)
{
    SdpAttrRecord* r = take(set, pool, SDP_ATTR_EXTMAP);
    if (!r) return false;
    r->v.extmap.id = id;
    // A direction outside 0 to 3 is stored as -1, for which the writer leaves out the "/direction"
    // part behind the id.
    r->v.extmap.direction = int8_t(direction >= 0 && direction < 4 ? direction : -1);
    r->v.extmap.uri = StrPool_addString(pool, uri ? uri : "");
    // Null and empty differ here: with null the writer adds nothing behind the uri, while an empty
    // text would still bring its separating blank.
    r->v.extmap.ext = ext ? StrPool_addString(pool, ext) : nullptr;
    return true;
}

bool SdpAttr_addRtcpMux(SdpAttrSet* set, StrPool* pool)
{
    // This attribute has no value, so taking the record is all there is to do; SdpAttr_hasRtcpMux
    // only asks whether such a record exists.
    return take(set, pool, SDP_ATTR_RTCP_MUX, "SDP attribute space exhausted, tried to add rtcp-mux\n") != nullptr;
}

bool SdpAttr_addGeneric(SdpAttrSet* set, const char* name, const char* value, StrPool* pool)
{
    SdpAttrRecord* r = take(set, pool, SDP_ATTR_GENERIC);
    if (!r) return false;
    r->v.generic.name = StrPool_addString(pool, name ? name : "");
    // A null value is written as "a=name" and an empty one as "a=name:". Directions such as
    // "sendrecv" have no type of their own and use the first form; SdpAttr_getDirection finds them
    // by name.
    r->v.generic.value = value ? StrPool_addString(pool, value) : nullptr;
    return true;
}

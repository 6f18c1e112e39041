// Converts between parsed SDP messages and the SIP media session model, in both directions. On the
// way in, SIPMEDIA_getMediaDescriptions resets the session, then fills one SipMediaDescr and one
// crypto block per media line through the SdpMsg_MD_ and SIPMEDIA_MD_ getters; ICE data is read by
// a separate call. On the way out, SIPMEDIA_createSdp builds a message line by line with
// SdpMsg_addMedia, adds attributes and connection lines, and SIPMEDIA_encodeSdp turns the result
// into text. Both directions share the message's string pool and the index-based name tables, so a
// stored number such as a direction or protocol means a position in one of those tables.
#define G_LOG_DOMAIN "SIP"
#include <arpa/inet.h>
#include <glib.h>

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "sdpint.h"
#include "sipmedia.h"
#include "sockaddr_util.h"

using namespace sdpint;

namespace {

// Copies at most size - 1 characters and terminates the result, so a long source is cut: with size
// 4, "abcdef" becomes "abc". A null source gives an empty string, which lets callers pass optional
// SDP fields directly. With size 0 nothing is written, not even the terminator.
void copyText(char* dst, size_t size, const char* src)
{
    if (!size) return;
    if (!src) src = "";
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// Indexes of the comma- or space-separated names of a text; an entry that is
// none of the names gives -1.
uint32_t indexList(const char* text, const char* const* names, int count, char sep, int32_t* out, uint32_t max)
{
    // A null text gives 0 entries. Parsing also stops at max, so names past the capacity of out
    // are dropped silently.
    uint32_t n = 0;
    if (!text) return 0;
    const char* p = text;
    while (*p && n < max) {
        while (*p == sep || *p == ' ') ++p;
        // Separators at the end of the text bring the scan here with nothing left to read. Without
        // this check a trailing comma would add an empty entry.
        if (!*p) break;
        const char* e = p;
        while (*e && *e != sep && *e != ' ') ++e;
        // The name is passed with its length because it is not terminated inside the list. For a
        // second name that is unknown the entry is still stored as -1, so positions in out follow
        // the order of the text.
        out[n++] = lookup(p, uint32_t(e - p), names, count);
        p = e;
    }
    return n;
}

// Builds a candidate from its attribute, going through a local terminated copy of each address
// because the conversion takes a string. The port is set only after the address text has
// converted.
void candidateFromAttr(SipIceCandidate* c, const SdpCandidateAttr* a)
{
    // Clearing first matters for the optional related address: when the attribute has none, its
    // family stays 0, and addCand then leaves it out if the candidate is written again.
    memset(c, 0, sizeof *c);
    copyText(c->foundation, 34, a->foundation);
    c->component = a->component;
    c->priority = a->priority;
    c->type = a->type;
    char text[256];
    copyText(text, sizeof text, a->addr);
    if (sockaddr_initFromString(reinterpret_cast<sockaddr*>(&c->addr), text))
        sockaddr_putPort(reinterpret_cast<sockaddr*>(&c->addr), a->port);
    if (a->relAddr) {
        copyText(text, sizeof text, a->relAddr);
        // A negative relPort is turned into 0 before the cast; -1 would otherwise become 65535.
        if (sockaddr_initFromString(reinterpret_cast<sockaddr*>(&c->related), text))
            sockaddr_putPort(reinterpret_cast<sockaddr*>(&c->related), uint16_t(a->relPort < 0 ? 0 : a->relPort));
    }
}

} // namespace

// Puts a descriptor into its empty state. Zero is a valid table index for setup and connection, so
// those two use -1 for "not given", and createSdp writes them only when they are not negative.
void SIPMEDIA_initMediaDescr(SipMediaDescr* d)
{
    memset(d, 0, sizeof *d);
    // An entry counts as disabled until a media line with a nonzero port has been read into it.
    d->disabled = true;
    d->kind = SIP_KIND_NONE;
    d->mediaType = SDP_MEDIA_NONE;
    d->transport = SDP_TRANSPORT_UNKNOWN;
    d->direction = SDP_DIR_SENDRECV;
    d->setup = -1;
    d->connection = -1;
    NetAddr_init(&d->rtpAddr);
    NetAddr_init(&d->rtcpAddr);
}

// Resets every media entry and crypto block, not just the first mediaCount of them, so nothing
// from an earlier message survives in slots the next one does not fill.
void SIPMEDIA_initSession(SipMediaSession* s)
{
    for (auto& v : s->unused) v = -1;
    NetAddr_init(&s->conn);
    s->mediaCount = 0;
    for (auto& d : s->media) SIPMEDIA_initMediaDescr(&d);
    for (auto& c : s->crypto) {
        memset(&c, 0, sizeof c);
        c.unused = -1;
    }
}

int SdpMsg_MD_getDirection(SdpMsg* msg, uint32_t media)
{
    if (media >= msg->mediaCount) return SDP_DIR_SENDRECV;
    const SdpMedia* md = &msg->media[media];
    int dir = SdpAttr_getDirection(&md->attrs, &msg->pool);
    if (dir != SDP_DIR_NONE) {
        if (dir == SDP_DIR_RECVONLY || dir == SDP_DIR_SENDRECV) {
            const SdpAddr* c = SdpMsg_MD_getConnection(msg, media);
            if (c && c->addr && strcmp(c->addr, "0.0.0.0") == 0) return SDP_DIR_SENDONLY;
        }
        return dir;
    }
    {
        const SdpAddr* c = SdpMsg_MD_getConnection(msg, media);
        dir = SdpAttr_getDirection(&msg->extra.attrs, &msg->pool);
        // Reached when the media has no direction of its own. The zero address decides only if the
        // session level names no direction either.
        if (dir == SDP_DIR_NONE && c && c->addr && strcmp(c->addr, "0.0.0.0") == 0) return SDP_DIR_SENDONLY;
    }
    return dir != SDP_DIR_NONE ? dir : SDP_DIR_SENDRECV;
}

// Translates the format numbers of a media line into payload records. On entry *count is the room
// in out, on return the number written, so callers must set it before each call. Formats that
// cannot be understood are skipped without taking a slot; false is returned only for a bad index
// or a null pointer.
bool SdpMsg_MD_getPayloads(SdpMsg* msg, uint32_t media, SipMediaPayload* out, uint32_t* count)
{
    if (media >= msg->mediaCount || !out || !count) return false;
    const SdpMedia* md = &msg->media[media];
    const uint32_t room = *count;
    uint32_t n = 0;
    // A line whose formats are not RTP payload types, such as the "*" of BFCP, succeeds with zero
    // payloads.
    if (md->line.formatKind != SDP_FMT_RTP) {
        *count = 0;
        return true;
    }
    for (uint32_t i = 0; i < md->line.formatCount && n < room; ++i) {
        const uint16_t number = md->line.formats[i];
        // The RTP header has 7 bits for it: 128 would go out as 0.
        if (number > 127) {
            g_debug("SdpMsg_MD_getPayloads: payload type %u is not an RTP payload type, skipped\n", number);
            continue;
        }
        SipMediaPayload p;
        memset(&p, 0, sizeof p);
        p.payloadType = number;
        // An rtpmap wins over the static table, even for a number that has a static meaning.
        // Without an rtpmap the number must be in the static table, otherwise the payload is
        // dropped.
        if (const SdpRtpmapAttr* rm = SdpAttr_findRtpmap(&md->attrs, &msg->pool, number)) {
            p.encoding = SdpPayload_fromName(rm->name);
            if (p.encoding < 0) continue;
            p.clockRate = rm->clockRate;
            p.channels = 1;
            // For audio the extra rtpmap parameter is the channel count, and 1 stands when it is
            // absent. Only the low byte is used, read as signed, and anything not positive becomes
            // 255: 2 gives 2 channels, while 0 and 200 (-56 as a signed byte) both give 255.
            if (SdpPayload_mediaClass(p.encoding) == SDP_CLASS_AUDIO && rm->params) {
                int8_t low = int8_t(uint8_t(toU64(rm->params, uint32_t(strlen(rm->params)))));
                p.channels = low <= 0 ? 255 : uint8_t(low);
            }
        } else {
            int id;
            if (!SdpPayload_static(number, &id, &p.clockRate, &p.channels)) continue;
            p.encoding = id;
        }
        const SdpFmtpAttr* fm = SdpAttr_findFmtp(&md->attrs, &msg->pool, number);
        // A continue inside this switch belongs to the surrounding loop, so it drops the payload
        // before it reaches out. A break keeps it.
        switch (p.encoding) {
        case SDP_PT_G729: p.opts.g729AnnexB = fm && fm->params && strstr(fm->params, "annexb=yes"); break;
        case SDP_PT_TELEPHONE_EVENT:
            // The event range is fixed at 0 to 15 here, whatever an fmtp line says.
            p.opts.dtmf.first = 0;
            p.opts.dtmf.last = 15;
            break;
        case SDP_PT_H261:
        case SDP_PT_H263:
        case SDP_PT_H263_1998:
            if (fm) SdpPayload_parseH263Fmtp(fm->params, fm->length, &p.opts.h263);
            break;
        case SDP_PT_G7221:
            // The bit rate of this codec comes only from the fmtp line, so without one the payload
            // cannot be described and is left out.
            if (!fm) continue;
            p.opts.g7221Bitrate = SdpPayload_parseG7221Fmtp(fm->params, fm->length);
            break;
        case SDP_PT_H264:
        case SDP_PT_H264_RCDO:
            // Defaults go in before the fmtp is parsed so that parameters the line does not name
            // keep a defined value. A missing fmtp is acceptable for H.264, unlike for AAC below,
            // where the payload is dropped.
            SdpPayload_defaultH264(&p.opts.h264);
            if (fm) SdpPayload_parseH264Fmtp(fm->params, fm->length, &p.opts.h264);
            break;
        case SDP_PT_MP4A_LATM:
            if (!fm) continue;
            SdpPayload_defaultAac(&p.opts.aac);
            SdpPayload_parseAacFmtp(fm->params, fm->length, &p.opts.aac);
            break;
        }
        p.present = true;
        out[n++] = p;
    }
    *count = n;
    return true;
}

// Each output pointer may be null when the caller does not want that value. Payloads are read only
// when both the array and its count are given, and the count must hold the array's capacity on
// entry. Returns false only when the media index is out of range.
bool SdpMsg_MD_getMediaLine(SdpMsg* msg, uint32_t media, int* mediaType, char* mediaTypeText, uint32_t mediaTypeSize,
                            uint16_t* port, uint16_t* portCount, int* transport, char* transportText,
                            uint32_t transportSize, SipMediaPayload* payloads, uint32_t* payloadCount)
{
    if (media >= msg->mediaCount) return false;
    const SdpMediaLine* ml = &msg->media[media].line;
    if (mediaType) *mediaType = ml->mediaType;
    if (mediaTypeText) copyText(mediaTypeText, mediaTypeSize, ml->mediaTypeText);
    if (port) *port = ml->port;
    if (portCount) *portCount = ml->portCount;
    if (transport) *transport = ml->transport;
    if (transportText) copyText(transportText, transportSize, ml->transportText);
    if (payloads && payloadCount) SdpMsg_MD_getPayloads(msg, media, payloads, payloadCount);
    return true;
}

// Reads up to four crypto attributes into the block, in the order they appear, and resets the
// count first. An index out of range returns before that reset and leaves the block as it was.
void SIPMEDIA_MD_getCryptoParams(SipCryptoBlock* b, SdpMsg* msg, uint32_t media)
{
    if (media >= msg->mediaCount) return;
    const SdpAttrSet* set = &msg->media[media].attrs;
    b->count = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        const SdpCryptoAttr* c = SdpAttr_findCrypto(set, &msg->pool, i);
        if (!c) break;
        SipCryptoSuite* s = &b->suites[b->count++];
        memset(s, 0, sizeof *s);
        static const struct {
            const char* name;
            int id;
        } suites[] = {{"AES_CM_128_HMAC_SHA1_80", 2}, {"AES_CM_128_HMAC_SHA1_32", 1}, {"F8_128_HMAC_SHA1_80", 4},
                      {"AES_CM_256_HMAC_SHA1_80", 3}};
        // Zero works as "no match yet", which is possible because no entry in the table above uses
        // 0 as its id.
        s->suite = 0;
        for (const auto& x : suites)
            if (c->suite && strcmp(c->suite, x.name) == 0) s->suite = x.id;
        if (!s->suite) {
            g_debug("SIPMEDIA_MD_getCryptoParams: Unknown crypto profile \"%s\", defaulting to AES_CM_128_HMAC_SHA1_80\n",
                    c->suite ? c->suite : "");
            s->suite = SIP_CRYPTO_AES_CM_128_HMAC_SHA1_80;
        }
        s->flags = c->flags;
        s->kdr = c->kdr;
        s->tag = c->tag;
        s->wsh = c->wsh;
        s->remoteCount = c->keyCount;
        for (uint32_t k = 0; k < c->keyCount && k < SDP_MAX_CRYPTO_KEYS; ++k) {
            SipCryptoKey* key = &s->remote[k];
            // The suite has to be settled before this call, since the decoding of the inline key
            // is given the suite as an input.
            SipCrypto_decodeInlineKey(c->keys[k].key, s->suite, key);
            key->lifetime = c->keys[k].lifetime;
            key->mki = c->keys[k].mki;
            key->mkiLength = c->keys[k].mkiLength;
        }
    }
}

// Collects the header extensions with a known URI. The index i walks all extmap attributes while
// extHeaderCount counts the stored ones, so an unknown URI uses up no slot: with known, unknown,
// known the result has two entries.
void SIPMEDIA_MD_getExtensionHeaders(SipMediaDescr* d, SdpMsg* msg, uint32_t media)
{
    if (media >= msg->mediaCount) return;
    // The position in this table is what gets stored as the type. SIPMEDIA_createSdp has its own
    // table in the same order to turn the type back into a URI, so the two must change together.
    static const char* const uris[3] = {SDP_EXTHDR_URI_STREAM_ID, SDP_EXTHDR_URI_FRAME_TYPE,
                                        SDP_EXTHDR_URI_VAD_LEVEL};
    d->extHeaderCount = 0;
    for (uint32_t i = 0; d->extHeaderCount < SIP_MEDIA_MAX_EXTHDR; ++i) {
        const SdpExtmapAttr* e = SdpAttr_findExtmap(&msg->media[media].attrs, &msg->pool, i);
        if (!e) break;
        int type = -1;
        // The comparison covers only the length of the known URI, so a URI with extra text after
        // it still matches.
        for (int u = 0; u < 3; ++u)
            if (e->uri && strncmp(e->uri, uris[u], strlen(uris[u])) == 0) type = u;
        if (type < 0) {
            g_debug("SIPMEDIA_MD_getExtensionHeaders: Unknown protocol \"%s\"\n", e->uri ? e->uri : "");
            continue;
        }
        SipExtHeader& h = d->extHeaders[d->extHeaderCount++];
        h.type = type;
        h.id = e->id;
        h.direction = e->direction;
    }
}

// Works like the extension header reader: unknown protocols are logged and skipped, and the scan
// ends at the first missing attribute or when d->ix is full.
void SIPMEDIA_MD_getIxMapProtocols(SipMediaDescr* d, SdpMsg* msg, uint32_t media)
{
    if (media >= msg->mediaCount) return;
    // The stored protocol number is the index here, so "mscp" is kept as 1. The table in
    // SIPMEDIA_createSdp must stay in the same order.
    static const char* const protos[3] = {"ping", "mscp", "xcp"};
    d->ixCount = 0;
    for (uint32_t i = 0; d->ixCount < SIP_MEDIA_MAX_IX; ++i) {
        const SdpIxmapAttr* x = SdpAttr_findIxmap(&msg->media[media].attrs, &msg->pool, i);
        if (!x) break;
        int p = -1;
        for (int k = 0; k < 3; ++k)
            if (x->protocol && strncmp(x->protocol, protos[k], strlen(protos[k])) == 0) p = k;
        if (p < 0) {
            g_debug("SIPMEDIA_MD_getIxMapProtocols: Unknown protocol \"%s\"\n", x->protocol ? x->protocol : "");
            continue;
        }
        d->ix[d->ixCount].protocol = p;
        d->ix[d->ixCount].id = x->id;
        ++d->ixCount;
    }
}

// Reads the remote ICE credentials and candidates of one media line. The return value counts the
// candidates found in the message, which can be more than were stored in rec. With a null rec
// nothing is stored and the candidates are only counted and logged.
uint32_t SIPMEDIA_MD_getIceParams(SipIceRemoteMedia* rec, const NetAddr* defaultAddr, SdpMsg* msg, uint32_t media)
{
    if (media >= msg->mediaCount) return 0;
    const SdpAttrSet* set = &msg->media[media].attrs;
    if (rec) {
        if (defaultAddr) rec->defaultAddr = *defaultAddr;
        const SdpTextAttr* u = SdpAttr_findIceUfrag(set, &msg->pool);
        const SdpTextAttr* p = SdpAttr_findIcePwd(set, &msg->pool);
        // Session-level credentials stand for every media description.
        if (!u) u = SdpAttr_findIceUfrag(&msg->extra.attrs, &msg->pool);
        if (!p) p = SdpAttr_findIcePwd(&msg->extra.attrs, &msg->pool);
        // Credentials are copied only as a pair; if either is missing on both levels, the ufrag
        // and pwd already in rec stay unchanged.
        if (u && p) {
            copyText(rec->ufrag, sizeof rec->ufrag, u->text);
            copyText(rec->pwd, sizeof rec->pwd, p->text);
        }
        rec->candidateCount = 0;
    }
    uint32_t seen = 0;
    for (uint32_t i = 0;; ++i) {
        const SdpCandidateAttr* c = SdpAttr_findCandidate(set, &msg->pool, i);
        if (!c) break;
        ++seen;
        if (!rec) {
            g_debug("\n Error in ICE Candidate (Probably wrong component id)\n");
            continue;
        }
        // Candidates beyond the capacity are not stored, yet the loop keeps running so that seen
        // covers them too.
        if (rec->candidateCount < SIP_ICE_MAX_CANDIDATES)
            candidateFromAttr(&rec->candidates[rec->candidateCount++], c);
    }
    return seen;
}

// Fills the session from a message. Entry i of s->media and of s->crypto always belongs to media
// line i, which includes disabled lines, because an SDP answer has to match the offer line by
// line. Lines past SIP_MEDIA_MAX_ENTRIES are ignored.
void SIPMEDIA_getMediaDescriptions(SipMediaSession* s, SdpMsg* msg)
{
    SIPMEDIA_initSession(s);
    // Only a connection line at session level sets s->conn; otherwise it keeps the state given by
    // the reset, and createSdp would fall back to loopback for it.
    if (msg->flags & SDP_BIT(SDP_LINE_C)) SdpAddr_getNetAddr(&msg->conn, &s->conn, 0, NET_PROTO_UDP);
    if (msg->mediaCount == 0) return;
    for (uint32_t i = 0; i < msg->mediaCount && i < SIP_MEDIA_MAX_ENTRIES; ++i) {
        SipMediaDescr* d = &s->media[i];
        const SdpMedia* md = &msg->media[i];
        StrPool* pool = &msg->pool;
        // The count carries the array's capacity into the call and comes back as the number of
        // payloads read.
        d->payloadCount = SIP_MEDIA_MAX_PAYLOADS;
        uint16_t port = 0;
        SdpMsg_MD_getMediaLine(msg, i, &d->mediaType, d->mediaTypeText, sizeof d->mediaTypeText, &port, nullptr,
                               &d->transport, d->transportText, sizeof d->transportText, d->payloads,
                               &d->payloadCount);
        // In SDP a media line with port 0 is rejected or switched off. It is still parsed below so
        // that its type and attributes are known, but it gets no addresses.
        d->disabled = port == 0;
        d->kind = SIP_KIND_NONE;
        const SdpAttrSet* set = &md->attrs;
        switch (d->mediaType) {
        case SDP_MEDIA_AUDIO:
        case SDP_MEDIA_VIDEO:
        case SDP_MEDIA_AUDIO_VIDEO: {
            d->kind = SIP_KIND_RTP;
            if (const SdpTextAttr* l = SdpAttr_findLabel(set, pool)) copyText(d->label, sizeof d->label, l->text);
            d->direction = SdpMsg_MD_getDirection(msg, i);
            // Only the first bandwidth line counts. TIAS is already in bit/s, whereas AS is in
            // kbit/s and is scaled: AS 512 gives 512000. The largest AS value that still fits is
            // 4294967; from 4294968 on the result is UINT32_MAX.
            if (md->bwCount) {
                const SdpBandwidth& bw = md->bw[0];
                if (bw.modifier && strcmp(bw.modifier, "TIAS") == 0)
                    d->bandwidth = bw.value;
                else if (bw.modifier && strcmp(bw.modifier, "AS") == 0)
                    // kbit/s past 32 bits of bit/s: as much as can be said, not the wrapped rest
                    d->bandwidth = bw.value > UINT32_MAX / 1000 ? UINT32_MAX : bw.value * 1000;
            }
            if (const SdpTextAttr* c = SdpAttr_findContent(set, pool)) {
                d->contentCount = indexList(c->text, sdp_contentNames, 7, ',', d->content, 6);
                // An attribute that is present but lists nothing gets a single -1 entry, which
                // keeps it distinct from a missing attribute with its count of 0.
                if (!d->contentCount) d->content[d->contentCount++] = -1;
            }
            if (const SdpTextAttr* a = SdpAttr_findAnswer(set, pool)) {
                d->answerCount = indexList(a->text, sdp_answerNames, 1, ',', d->answer, 4);
                if (!d->answerCount) d->answer[d->answerCount++] = -1;
            }
            d->rtcpMux = SdpAttr_hasRtcpMux(set, pool);
            // The feedback bits of all wildcard attributes are merged into one mask. Feedback tied
            // to a single payload type has no place in the descriptor and is only logged.
            for (uint32_t k = 0;; ++k) {
                const SdpRtcpFbAttr* fb = SdpAttr_findRtcpFb(set, pool, k);
                if (!fb) break;
                if (fb->wildcard)
                    d->rtcpFb |= fb->params;
                else
                    g_debug("Found RTCP FB attribute without wildcard. Not supported!\n");
            }
            SIPMEDIA_MD_getCryptoParams(&s->crypto[i], msg, i);
            SIPMEDIA_MD_getExtensionHeaders(d, msg, i);
            break;
        }
        case SDP_MEDIA_APPLICATION:
            SIPMEDIA_MD_getCryptoParams(&s->crypto[i], msg, i);
            // For application media the transport decides the kind: BFCP, then IX, and any other
            // transport becomes SIP_KIND_APP, which is the only one of the three to read a
            // direction.
            if (d->transport == SDP_TRANSPORT_UDP_BFCP || d->transport == SDP_TRANSPORT_TCP_BFCP ||
                d->transport == SDP_TRANSPORT_TCP_TLS_BFCP) {
                d->kind = SIP_KIND_BFCP;
                d->direction = SDP_DIR_NONE;
                if (const SdpTextAttr* f = SdpAttr_findFloorctrl(set, pool))
                    d->floorctrlCount = indexList(f->text, sdp_floorctrlNames, 3, ' ', d->floorctrl, 3);
                if (const SdpTextAttr* x = SdpAttr_findSetup(set, pool))
                    d->setup = lookup(x->text, x->length, sdp_setupNames, 4);
                if (const SdpTextAttr* x = SdpAttr_findConnection(set, pool))
                    d->connection = lookup(x->text, x->length, sdp_connectionNames, 2);
                if (const SdpNumberAttr* x = SdpAttr_findConfid(set, pool)) d->confid = x->value;
                if (const SdpNumberAttr* x = SdpAttr_findUserid(set, pool)) d->userid = x->value;
                if (const SdpFlooridAttr* x = SdpAttr_findFloorid(set, pool)) d->floorId = x->floorId;
            } else if (d->transport == SDP_TRANSPORT_UDP_UDT_IX || d->transport == SDP_TRANSPORT_UDP_UDT_TLS_IX) {
                d->kind = SIP_KIND_IX;
                if (const SdpTextAttr* x = SdpAttr_findSetup(set, pool))
                    d->setup = lookup(x->text, x->length, sdp_setupNames, 4);
                SIPMEDIA_MD_getIxMapProtocols(d, msg, i);
            } else {
                d->kind = SIP_KIND_APP;
                d->direction = SdpMsg_MD_getDirection(msg, i);
                d->rtcpMux = SdpAttr_hasRtcpMux(set, pool);
            }
            break;
        case SDP_MEDIA_MESSAGE:
            if (d->transport == SDP_TRANSPORT_TCP_MSRP || d->transport == SDP_TRANSPORT_UDP_MSRP) {
                d->kind = SIP_KIND_MSRP;
                d->direction = SDP_DIR_NONE;
                if (const SdpAcceptTypesAttr* a = SdpAttr_findAcceptTypes(set, pool)) {
                    // All slots are copied, not only the used ones; copyText turns a null type or
                    // subtype into an empty string.
                    for (int k = 0; k < SDP_MAX_ACCEPT_TYPES; ++k) {
                        copyText(d->acceptType[k], 100, a->t[k].type);
                        copyText(d->acceptSubtype[k], 100, a->t[k].subtype);
                    }
                }
                if (const SdpPathAttr* p = SdpAttr_findPath(set, pool)) {
                    copyText(d->pathAddr, sizeof d->pathAddr, p->addr);
                    copyText(d->pathScheme, sizeof d->pathScheme, p->scheme);
                    copyText(d->pathSessionId, sizeof d->pathSessionId, p->sessionId);
                    copyText(d->pathTransport, sizeof d->pathTransport, p->transport);
                    d->pathPort = p->port;
                }
            }
            break;
        default: break;
        }
        // RTP and RTCP addresses: none without a connection or with port 0;
        // RTCP from the rtcp attribute (its own address when it names one),
        // else the next port.
        const SdpAddr* c = SdpMsg_MD_getConnection(msg, i);
        if (c && port != 0) {
            SdpAddr_getNetAddr(c, &d->rtpAddr, port, NET_PROTO_UDP);
            const SdpRtcpAttr* rt = SdpAttr_findRtcp(set, pool);
            // An rtcp attribute that repeats the connection address is handled by the branch
            // below, which needs only its port. This branch converts the address the attribute
            // names itself.
            if (rt && rt->addr.addr && !(c->addr && strcmp(rt->addr.addr, c->addr) == 0)) {
                SdpAddr_getNetAddr(&rt->addr, &d->rtcpAddr, int(rt->port & 0xFFFF), NET_PROTO_UDP);
                if (!NetAddr_isSet(&d->rtcpAddr)) g_debug("Unable to convert RTCP IP\n");
            } else if (NetAddr_isSet(&d->rtpAddr)) {
                // RTCP takes over the whole RTP address and then changes only the port. With RTP
                // on 5004 and no rtcp attribute, RTCP is expected on 5005.
                d->rtcpAddr = d->rtpAddr;
                NetAddr_setIpPort(&d->rtcpAddr, rt ? int(rt->port & 0xFFFF) : (port + 1) & 0xFFFF);
            }
        }
    }
    // Set at the end with the same limit as the loop, so the count never covers an entry that was
    // not filled.
    s->mediaCount = msg->mediaCount < SIP_MEDIA_MAX_ENTRIES ? msg->mediaCount : SIP_MEDIA_MAX_ENTRIES;
}

// ---- building ----

int SdpMsg_addMedia(SdpMsg* msg, const SdpMediaArgs* a)
{
    if (msg->mediaCount >= SDP_MAX_MEDIA) return -1;
    // The slot is taken before it is filled, so a failure later in this method has to give it
    // back.
    const uint32_t index = msg->mediaCount++;
    SdpMedia* md = &msg->media[index];
    memset(md, 0, sizeof *md);
    SdpAddr_init(&md->conn);
    md->flags = SDP_BIT(SDP_LINE_M);
    StrPool* pool = &msg->pool;
    SdpMediaLine* ml = &md->line;
    ml->mediaTypeText = StrPool_addString(pool, a->mediaType ? a->mediaType : "");
    // A type that is not in the table is kept as text with -1 as its number, so unknown media can
    // still be written out by name.
    ml->mediaType = a->mediaType ? lookup(a->mediaType, uint32_t(strlen(a->mediaType)), sdp_mediaTypeNames, 6) : -1;
    ml->port = a->port;
    ml->portCount = a->portCount ? a->portCount : 1;
    ml->transport = a->transport;
    // The caller's own transport text takes precedence. The table is used only for a number within
    // its range, and an unknown transport ends up as an empty string.
    const char* tr = a->transportText ? a->transportText
                     : (a->transport >= 0 && a->transport < SDP_TRANSPORT_COUNT) ? sdp_transportNames[a->transport]
                                                                                 : "";
    ml->transportText = StrPool_addString(pool, tr);
    uint32_t present = 0;
    // Payload slots not marked present are passed over, so the array may have gaps.
    for (uint32_t i = 0; i < a->payloadCount && ml->formatCount < SDP_MAX_FORMATS; ++i) {
        if (!a->payloads[i].present) continue;
        ml->formats[ml->formatCount++] = a->payloads[i].payloadType;
        ++present;
    }
    // BFCP and IX have no payload numbers and always use "*", replacing any formats gathered
    // above. MSRP does so only when no payload is present.
    const bool star = a->kind == SIP_KIND_BFCP || a->kind == SIP_KIND_IX || (!present && a->kind == SIP_KIND_MSRP);
    if (star) {
        ml->formats[0] = '*';
        ml->formatCount = 1;
        ml->formatKind = a->kind == SIP_KIND_BFCP ? SDP_FMT_BFCP : a->kind == SIP_KIND_IX ? SDP_FMT_IX : SDP_FMT_MSRP;
    } else if (!present) {
        // A media line needs at least one format to be valid SDP, so 0 stands in when there is no
        // payload.
        ml->formats[0] = 0;
        ml->formatCount = 1;
        ml->formatKind = SDP_FMT_RTP;
    } else {
        ml->formatKind = SDP_FMT_RTP;
    }
    // A disabled line needs nothing beyond its m= fields. Returning here skips rtpmap, fmtp,
    // feedback, rtcp and crypto attributes.
    if (a->port == 0) return int(index);
    if (a->kind == SIP_KIND_RTP || a->kind == SIP_KIND_APP) {
        SipFmtpOptions fo{a->fmtpSpaceSeparator, a->compatibilityLevel, a->maxBitRate};
        for (uint32_t i = 0; i < a->payloadCount; ++i) {
            const SipMediaPayload* p = &a->payloads[i];
            if (!p->present) continue;
            if (!SdpAttr_addRtpmap(&md->attrs, p->payloadType, p, pool)) {
                // A media line without its rtpmap would name payloads the peer cannot map.
                SdpAttrRecord* store = SdpAttr_store(pool);
                // Frees the records already added for this line. The bit position equals the index
                // in the store: record 37 is bit 5 of word 1. The attribute bits must be read
                // before the memset below clears them.
                for (uint32_t r = 0; r < SDP_MAX_ATTRS; ++r)
                    if (md->attrs.bits[r / 32] & (1u << (r % 32))) SdpAttr_free(&md->attrs, pool, &store[r]);
                memset(md, 0, sizeof *md);
                SdpAddr_init(&md->conn);
                --msg->mediaCount;
                return -1;
            }
            char text[512];
            int mt = ml->mediaType == SDP_MEDIA_VIDEO ? SDP_MEDIA_VIDEO
                     : ml->mediaType == SDP_MEDIA_AUDIO ? SDP_MEDIA_AUDIO
                                                        : -1;
            // Payloads without format parameters produce empty text, and then no fmtp line is
            // written.
            if (SdpPayload_buildFmtp(p, mt, &fo, text, sizeof text) && text[0])
                SdpAttr_addFmtpText(&md->attrs, p->payloadType, text, pool);
        }
    }
    // Feedback is written with the wildcard flag set, the only form that
    // SIPMEDIA_getMediaDescriptions accepts when reading.
    if (a->rtcpFb & SDP_RTCPFB_PLI) SdpAttr_addRtcpFb(&md->attrs, true, 0, SDP_RTCPFB_NACK, SDP_RTCPFB_PLI, pool);
    if (a->rtcpFb & SDP_RTCPFB_FIR) SdpAttr_addRtcpFb(&md->attrs, true, 0, SDP_RTCPFB_CCM, SDP_RTCPFB_FIR, pool);
    if (a->rtcpFb & SDP_RTCPFB_TMMBR) SdpAttr_addRtcpFb(&md->attrs, true, 0, SDP_RTCPFB_CCM, SDP_RTCPFB_TMMBR, pool);
    if (a->rtcpPort != 0) SdpAttr_addRtcp(&md->attrs, a->rtcpAddr, a->rtcpPort, pool);
    // BFCP and IX lines carry no crypto attributes even when crypto is switched on. The limit of
    // four matches the number read by SIPMEDIA_MD_getCryptoParams.
    if (a->useCrypto && a->crypto && a->kind != SIP_KIND_BFCP && a->kind != SIP_KIND_IX) {
        for (uint32_t i = 0; i < a->cryptoCount && i < 4; ++i)
            if (!SdpAttr_addCrypto(&md->attrs, &a->crypto->suites[i], pool)) g_debug("addCryptoOAttr[%u] failed!\n", i);
    }
    if (md->attrs.bits[0] || md->attrs.bits[1] || md->attrs.bits[2] || md->attrs.bits[3] || md->attrs.bits[4])
        md->flags |= SDP_BIT(SDP_LINE_A);
    return int(index);
}

// Adds a free-form attribute to an existing media line. The a= flag is set only after the
// attribute is stored, so a failed call leaves the line's flags unchanged.
bool SdpMsg_MD_addAttribute(SdpMsg* msg, uint32_t media, const char* name, const char* value)
{
    if (media >= msg->mediaCount) return false;
    if (!SdpAttr_addGeneric(&msg->media[media].attrs, name, value, &msg->pool)) return false;
    msg->media[media].flags |= SDP_BIT(SDP_LINE_A);
    return true;
}

namespace {

// Tells whether a candidate address was filled in: a zeroed sockaddr_storage has no IP family.
bool sockValid(const sockaddr_storage& s) { return sockaddr_hasIpFamily(reinterpret_cast<const sockaddr*>(&s)); }

// The related address is optional and is passed as null when it has no IP family.
bool addCand(SdpAttrSet* set, StrPool* pool, const SipIceCandidate& c)
{
    return SdpAttr_addCandidate(set, c.foundation, c.component, c.priority, reinterpret_cast<const sockaddr*>(&c.addr),
                                c.type, sockValid(c.related) ? reinterpret_cast<const sockaddr*>(&c.related) : nullptr,
                                pool);
}

} // namespace

// Builds a complete message from the session. If ice is not null it is indexed like s->media, so
// it must have an entry for each media line that is written. The result is false when the string
// pool ran out of room, in which case the message should not be sent.
bool SIPMEDIA_createSdp(SdpMsg* msg, const SipMediaSession* s, const SipSdpOptions* o, const SipIceLocalMedia* ice)
{
    SdpMsg_init(msg);
    StrPool* pool = &msg->pool;
    SdpMsg_setVersion(msg);
    NetAddr sessAddr = s->conn;
    // The origin line needs an address even when the session has none, so IPv4 loopback is used.
    if (!NetAddr_isSet(&sessAddr)) NetAddr_initAsLoopback(&sessAddr, NET_ADDR_TYPE_IPV4);
    char sessText[MAX_NET_ADDR_STRING_SIZE];
    SdpAddr sess;
    SdpAddr_initFromNetAddr(&sess, &sessAddr, -1, sessText);
    SdpMsg_setOrigin(msg, "sovrak", o->sessionId, o->sessionVersion, &sess);
    SdpMsg_setSessionName(msg, "-");
    bool useConcluded = false;
    // Checks whether any media line will use an address settled by ICE. If so, the session-level
    // connection line is left out, and each line gets its own: useConcluded requires
    // useCandidates, and with that option the end of the loop below sets a connection in either
    // remaining branch.
    for (uint32_t i = 0; ice && o->useCandidates && i < s->mediaCount && i < SDP_MAX_MEDIA; ++i)
        useConcluded = useConcluded || ice[i].concluded;
    if (!useConcluded) SdpMsg_setConnection(msg, &sess);
    SdpMsg_addTime(msg, 0, 0);
    // The option is in bit/s and AS is in kbit/s, so the division drops the remainder: 1999999 is
    // written as 1999.
    SdpMsg_setBandwidth(msg, "AS", o->bandwidth / 1000);

    for (uint32_t i = 0; i < s->mediaCount && i < SDP_MAX_MEDIA; ++i) {
        const SipMediaDescr* d = &s->media[i];
        const SipIceLocalMedia* im = ice ? &ice[i] : nullptr;
        // Working copies, since ICE results and fallbacks may replace them while the session
        // itself is const.
        NetAddr rtp = d->rtpAddr, rtcp = d->rtcpAddr;
        uint16_t rtcpPort = 0;
        SdpAddr rtcpSdp;
        char rtcpText[MAX_NET_ADDR_STRING_SIZE];
        bool haveRtcpCand = false;
        // A concluded ICE check overrides the addresses of the descriptor, but only if candidates
        // are enabled.
        if (im && im->concluded && o->useCandidates) {
            if (sockValid(im->concludedRtp.addr)) {
                sockaddr_sockaddr_to_netaddr(&rtp, reinterpret_cast<const sockaddr*>(&im->concludedRtp.addr));
            } else {
                g_debug("<SIPMEDIALIB> Could not add rtpcandidate");
                NetAddr_setIpPort(&rtp, 9);
            }
            uint16_t p = sockaddr_portOf(reinterpret_cast<const sockaddr*>(&im->concludedRtcp.addr));
            if (sockValid(im->concludedRtcp.addr) && p >= 1 && p <= 65534) {
                sockaddr_sockaddr_to_netaddr(&rtcp, reinterpret_cast<const sockaddr*>(&im->concludedRtcp.addr));
                haveRtcpCand = true;
                rtcpPort = p;
            } else {
                g_debug("<SIPMEDIALIB> Could not add rtcpcandidate");
            }
        }
        // Taken before the fallback below, which reuses this port with the session address.
        // Disabled media get port 0, and a negative port, meaning none is available, becomes 0 as
        // well.
        uint16_t port = d->disabled ? 0 : uint16_t(NetAddr_getPort(&rtp) < 0 ? 0 : NetAddr_getPort(&rtp));
        if (!NetAddr_isSet(&rtp)) NetAddr_copyWithPortProto(&rtp, &sessAddr, port, NET_PROTO_UDP);
        // The rtcp attribute is needed only where the reader's default would be wrong. With RTP on
        // 5004, RTCP on 5005 at the same address adds nothing, while port 5007 or a different
        // address sets rtcpPort and so produces the attribute.
        if (d->kind == SIP_KIND_RTP && !haveRtcpCand && NetAddr_isSet(&rtcp)) {
            int rp = NetAddr_getPort(&rtcp);
            if (rp > 0 && (rp != port + 1 || !NetAddr_sameAddr(&rtcp, &rtp))) rtcpPort = uint16_t(rp);
        }
        const SdpAddr* rtcpArg = nullptr;
        if (rtcpPort) {
            SdpAddr_initFromNetAddr(&rtcpSdp, &rtcp, -1, rtcpText);
            rtcpArg = &rtcpSdp;
        }
        SdpMediaArgs a{};
        // The original type text is preferred so that a type missing from the table is written
        // back unchanged.
        a.mediaType = d->mediaTypeText[0] ? d->mediaTypeText
                      : (d->mediaType >= 0 && d->mediaType < 6) ? sdp_mediaTypeNames[d->mediaType]
                                                                : "audio";
        a.kind = d->kind;
        a.port = port;
        a.rtcpAddr = rtcpArg;
        a.rtcpPort = rtcpPort;
        a.portCount = 1;
        a.transport = d->transport;
        a.transportText = d->transportText[0] ? d->transportText : nullptr;
        a.payloads = d->payloads;
        a.payloadCount = d->payloadCount;
        a.crypto = &s->crypto[i];
        a.cryptoCount = s->crypto[i].count;
        a.useCrypto = o->crypto;
        a.rtcpFb = d->rtcpFb;
        a.fmtpSpaceSeparator = o->fmtpSpaceSeparator;
        a.compatibilityLevel = o->compatibilityLevel;
        a.maxBitRate = o->bandwidth;
        int mi = SdpMsg_addMedia(msg, &a);
        if (mi < 0) break;
        SdpMedia* md = &msg->media[mi];
        SdpAttrSet* set = &md->attrs;
        const uint32_t compat = o->compatibilityLevel;
        bool holdZero = false;
        if (!d->disabled) {
            switch (d->kind) {
            case SIP_KIND_RTP:
                if (o->holdMode && (d->direction == SDP_DIR_SENDONLY || d->direction == SDP_DIR_INACTIVE))
                    holdZero = true;
                else if (compat < 30 && d->direction >= 0 && d->direction < 4)
                    SdpAttr_addGeneric(set, sdp_directionNames[d->direction], nullptr, pool);
                if (compat < 20 && d->contentCount) SdpAttr_addContent(set, d->content, d->contentCount, pool);
                if (compat < 20 && d->label[0]) SdpAttr_addLabel(set, d->label, pool);
                if (d->rtcpMux) SdpAttr_addRtcpMux(set, pool);
                if (compat < 20 && d->answerCount) SdpAttr_addAnswer(set, d->answer, d->answerCount, pool);
                if (compat < 20 && d->bandwidth) SdpMsg_MD_addBandwidth(msg, uint32_t(mi), "TIAS", d->bandwidth);
                for (uint32_t k = 0; k < d->extHeaderCount && k < SIP_MEDIA_MAX_EXTHDR; ++k) {
                    static const char* const uris[3] = {SDP_EXTHDR_URI_STREAM_ID, SDP_EXTHDR_URI_FRAME_TYPE,
                                                        SDP_EXTHDR_URI_VAD_LEVEL};
                    const SipExtHeader& h = d->extHeaders[k];
                    if (h.type >= 0 && h.type < 3) SdpAttr_addExtmap(set, h.id, h.direction, uris[h.type], nullptr, pool);
                }
                break;
            case SIP_KIND_BFCP:
                if (d->floorctrlCount) {
                    char text[64] = "";
                    for (uint32_t k = 0; k < d->floorctrlCount && k < 3; ++k) {
                        // The names are separated by a space because the reader splits floorctrl
                        // on spaces, not on commas.
                        if (k) strcat(text, " ");
                        strcat(text, d->floorctrl[k] >= 0 && d->floorctrl[k] < 3 ? sdp_floorctrlNames[d->floorctrl[k]]
                                                                                  : "UNDEF");
                    }
                    SdpAttrRecord* r = SdpAttr_alloc(set, pool);
                    // When no attribute record is available the floorctrl line is simply left out,
                    // and building goes on.
                    if (r) {
                        r->type = SDP_ATTR_FLOORCTRL;
                        r->v.text.text = StrPool_addString(pool, text);
                        r->v.text.length = uint32_t(strlen(text));
                    }
                }
                SdpAttr_addConfid(set, d->confid, pool);
                SdpAttr_addFloorid(set, d->floorId, 0, pool);
                SdpAttr_addUserid(set, d->userid, pool);
                if (d->setup >= 0) SdpAttr_addSetup(set, d->setup, pool);
                if (d->connection >= 0) SdpAttr_addConnection(set, d->connection, pool);
                break;
            case SIP_KIND_APP:
                if (d->direction >= 0 && d->direction < 4)
                    SdpAttr_addGeneric(set, sdp_directionNames[d->direction], nullptr, pool);
                if (d->rtcpMux) SdpAttr_addRtcpMux(set, pool);
                break;
            case SIP_KIND_MSRP: {
                const char* types[SDP_MAX_ACCEPT_TYPES];
                const char* subs[SDP_MAX_ACCEPT_TYPES];
                for (int k = 0; k < SDP_MAX_ACCEPT_TYPES; ++k) {
                    types[k] = d->acceptType[k];
                    subs[k] = d->acceptSubtype[k];
                }
                SdpAttr_addAcceptTypes(set, types, subs, pool);
                SdpAttr_addPath(set, d->pathScheme, d->pathAddr, d->pathSessionId, d->pathPort, d->pathTransport,
                                pool);
                break;
            }
            case SIP_KIND_IX: {
                static const char* const protos[3] = {"ping", "mscp", "xcp"};
                for (uint32_t k = 0; k < d->ixCount && k < SIP_MEDIA_MAX_IX; ++k)
                    if (d->ix[k].protocol >= 0 && d->ix[k].protocol < 3)
                        SdpAttr_addIxmap(set, d->ix[k].id, protos[d->ix[k].protocol], pool);
                if (d->setup >= 0) SdpAttr_addSetup(set, d->setup, pool);
                break;
            }
            }
            // ICE attributes.
            if (im && (d->kind == SIP_KIND_RTP || d->kind == SIP_KIND_BFCP || d->kind == SIP_KIND_APP)) {
                uint32_t added = 0;
                // After ICE has concluded only the selected pair is listed; before that, all local
                // candidates are offered, provided the option is on.
                if (im->concluded) {
                    if (sockValid(im->concludedRtp.addr) && addCand(set, pool, im->concludedRtp)) ++added;
                    // The RTCP candidate is listed only if it is marked as component 2, so a line
                    // where RTCP shares the RTP component gets one candidate.
                    if (im->concludedRtcp.component == 2 && sockValid(im->concludedRtcp.addr) &&
                        addCand(set, pool, im->concludedRtcp))
                        ++added;
                    if (o->remoteCandidates && im->haveRemote) {
                        SdpRemoteCandidateIn rc[2] = {
                            {1, reinterpret_cast<const sockaddr*>(&im->remoteRtp.addr)},
                            {2, reinterpret_cast<const sockaddr*>(&im->remoteRtcp.addr)}};
                        // The second entry is passed only when the remote RTCP address is set; the
                        // count hides it otherwise.
                        SdpAttr_addRemoteCandidates(set, rc, sockValid(im->remoteRtcp.addr) ? 2 : 1, pool);
                    }
                } else if (o->useCandidates) {
                    for (uint32_t k = 0; k < im->candidateCount && k < SIP_ICE_MAX_CANDIDATES; ++k)
                        if (addCand(set, pool, im->candidates[k])) ++added;
                }
                // Credentials are useful only together with candidates, so they are written once
                // at least one candidate was really added.
                if (added) {
                    SdpAttr_addIceUfrag(set, im->ufrag, pool);
                    SdpAttr_addIcePwd(set, im->pwd, pool);
                }
            }
        }
        // The media c= line.
        char text[MAX_NET_ADDR_STRING_SIZE];
        SdpAddr ma;
        if (holdZero) {
            NetAddr zero;
            NetAddr_initAsAny(&zero, NET_ADDR_TYPE_IPV4);
            SdpAddr_initFromNetAddr(&ma, &zero, -1, text);
            SdpMsg_MD_setConnection(msg, uint32_t(mi), &ma);
        } else if (!o->useCandidates) {
            // The session connection already covers media at the same address, so only a differing
            // address needs its own line.
            if (!d->disabled && !NetAddr_sameAddr(&rtp, &sessAddr)) {
                SdpAddr_initFromNetAddr(&ma, &rtp, -1, text);
                SdpMsg_MD_setConnection(msg, uint32_t(mi), &ma);
            }
        } else {
            NetAddr chosen = rtp;
            // A disabled line may have no usable address, but the connection line must still name
            // one.
            if (d->disabled && !NetAddr_isSet(&chosen)) NetAddr_initAsLoopback(&chosen, NET_ADDR_TYPE_IPV4);
            SdpAddr_initFromNetAddr(&ma, &chosen, -1, text);
            SdpMsg_MD_setConnection(msg, uint32_t(mi), &ma);
        }
        // SdpMsg_addMedia set this flag from the attributes it added itself. Those added since
        // then, such as direction or ICE lines, need the check again.
        if (!Bitset_isEmpty(set->bits, SDP_MAX_ATTRS)) md->flags |= SDP_BIT(SDP_LINE_A);
    }
    return !StrPool_overflowed(pool);
}

// Writes the message as text into out and sets its length and content type. If encoding fails or
// the text exceeds SIPMEDIA_MAX_CONTENT, out is left with length 0 and empty text, so a partial
// body is not mistaken for a usable one; the content type is not touched then.
bool SIPMEDIA_encodeSdp(SipSdpContent* out, SdpMsg* msg)
{
    StrBuf sb;
    StrBuf_init(&sb, out->text, sizeof out->text);
    if (!SdpMsg_encode(msg, &sb) || StrBuf_length(&sb) > SIPMEDIA_MAX_CONTENT) {
        g_debug("SIPMEDIA: sdp bigger than max content\n");
        out->length = 0;
        out->text[0] = '\0';
        return false;
    }
    out->length = StrBuf_length(&sb);
    copyText(out->contentType, sizeof out->contentType, "application/sdp");
    return true;
}

/*
 * Builds, copies, queries and decodes SIP messages held in one fixed-size record. Header values
 * sit in a shared slot array, and per-header index tables point into it: one index for a single
 * header, a counted list for a multi header. Texts are copied into the record's own pool, so a
 * value moved between messages goes through a copy that takes both pools. A message must first
 * pass through an init, which the start-line decoders do themselves; header lines are then decoded
 * one at a time, and the body is stored last. Running out of slots or pool sets flags that
 * SipMsg_isValid reports.
 */
#include "sipmsg/sipmsg.h"

#include <cstdio>

#include "cfg/applstrt.h"
#include "sipint.h"

namespace {

// The header id is the index into this table, so the rows must keep the order of the SIPHDR_ ids.
// An id added without a name here leaves a null before the end, which the strlen in
// SipHdr_idOfName would then read.
const char* const kHeaderNames[SIPHDR_COUNT + 1] = {
    "CSeq", "Call-ID", "Via", "Remote-Party-ID", "Subject", "Content-Length", "Content-Type", "Contact",
    "Refer-To", "Refer-Sub", "Referred-By", "From", "To", "Max-Forwards", "Timestamp", "Route", "Record-Route",
    "Path", "Allow", "Server", "User-Agent", "Proxy-Require", "Retry-After", "Expires", "Min-Expires",
    "Flow-Timer", "Date", "WWW-Authenticate", "Proxy-Authenticate", "Authorization", "Proxy-Authorization",
    "Authentication-Info", "ms-keep-alive", "Supported", "Unsupported", "Require", "Error-Info", "RSeq", "RAck",
    "Call-Info", "Event", "Replaces", "Session-Expires", "Min-SE", "Accept", "P-Asserted-Identity",
    "P-Preferred-Identity", "Assent-Server", "Allow-Events", "Ms-Conversation-ID", "Reply-To",
    "Subscription-State", "SIP-ETag", "SIP-If-Match", "X-ZULTag", "Warning", "Reason", "Norvel-Instance", nullptr};

// Indexed by the SIPMETHOD_ value in the same way; SipMethod_fromText returns the row number as
// the method.
const char* const kMethods[SIPMETHOD_COUNT + 1] = {"INVITE", "ACK",       "CANCEL",  "REGISTER", "BYE",
                                                   "OPTIONS", "INFO",     "UPDATE",  "PRACK",    "PING",
                                                   "REFER",  "SUBSCRIBE", "NOTIFY",  "SERVICE",  "BENOTIFY",
                                                   "PUBLISH", "MESSAGE",  nullptr};

// Decides which index table an id uses: aMultiHdr if true, aSingleHdr if false. Each access has to
// agree with this choice, so moving an id from one group to the other also changes which getters
// and adders accept it.
constexpr bool multiId(int id)
{
    switch (id) {
    case SIPHDR_VIA: case SIPHDR_REMOTE_PARTY_ID: case SIPHDR_CONTACT: case SIPHDR_ROUTE: case SIPHDR_RECORD_ROUTE:
    case SIPHDR_PATH: case SIPHDR_ALLOW: case SIPHDR_PROXY_REQUIRE: case SIPHDR_WWW_AUTHENTICATE:
    case SIPHDR_PROXY_AUTHENTICATE: case SIPHDR_AUTHORIZATION: case SIPHDR_PROXY_AUTHORIZATION:
    case SIPHDR_SUPPORTED: case SIPHDR_UNSUPPORTED: case SIPHDR_REQUIRE: case SIPHDR_ERROR_INFO:
    case SIPHDR_CALL_INFO: case SIPHDR_ACCEPT: case SIPHDR_ASSENT_SERVER: case SIPHDR_ALLOW_EVENTS:
    case SIPHDR_WARNING: case SIPHDR_REASON:
        return true;
    default: return false;
    }
}

// Used both for the final presence test and for grading a header line that fails to decode.
const int kMandatory[] = {SIPHDR_FROM, SIPHDR_TO, SIPHDR_CSEQ, SIPHDR_CALL_ID, SIPHDR_VIA};

bool isMandatory(int id)
{
    for (int m : kMandatory)
        if (m == id) return true;
    return false;
}

// One-letter header names, in either case: 'v' and 'V' both give Via. Letters not listed are
// unknown headers.
int compactId(char c)
{
    switch (g_ascii_tolower(c)) {
    case 'b': return SIPHDR_REFERRED_BY;
    case 'c': return SIPHDR_CONTENT_TYPE;
    case 'f': return SIPHDR_FROM;
    case 'i': return SIPHDR_CALL_ID;
    case 'k': return SIPHDR_SUPPORTED;
    case 'l': return SIPHDR_CONTENT_LENGTH;
    case 'm': return SIPHDR_CONTACT;
    case 'o': return SIPHDR_EVENT;
    case 'r': return SIPHDR_REFER_TO;
    case 's': return SIPHDR_SUBJECT;
    case 't': return SIPHDR_TO;
    case 'v': return SIPHDR_VIA;
    case 'x': return SIPHDR_SESSION_EXPIRES;
    default: return SIPHDR_UNKNOWN;
    }
}

bool validId(int id) { return id >= 0 && id < SIPHDR_COUNT; }

inline char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c; }

// Only logs; the caller goes on and reads or writes the start line regardless. The logged line
// number is the one in this helper, not that of the calling function.
void kindMismatch(const SipMsg* msg, bool wantRequest)
{
    if ((msg->bIsRequest != 0) != wantRequest) SIP_WARNING("sipmsg");
}

// Takes the next slot for id (single or multi); null after setting bOverflow.
SipHdrSlot* takeSlot(SipMsg* msg, int id)
{
    // Both limits are tested before anything is changed, so a refused call leaves the tables as
    // they were apart from the flag.
    if (msg->iNoSlots >= SIPMSG_MAX_SLOTS) {
        msg->bOverflow = 1;
        return nullptr;
    }
    if (multiId(id)) {
        SipMultiHdr* m = &msg->aMultiHdr[id];
        if (m->count >= SIPMSG_MAX_ENTRIES) {
            msg->bOverflow = 1;
            return nullptr;
        }
        m->slots[m->count++] = int16_t(msg->iNoSlots);
    } else {
        // A single header that is already present is not refused: the index moves to the new slot,
        // and the old slot stays counted in iNoSlots with nothing pointing to it.
        if (msg->aSingleHdr[id] >= 0) g_log("SIP", G_LOG_LEVEL_DEBUG, "unInited eHdrType: %d", id);
        msg->aSingleHdr[id] = int16_t(msg->iNoSlots);
    }
    SipHdrSlot* slot = &msg->aSlots[msg->iNoSlots++];
    // Slots are reused after a new SipMsg_init without being cleared there, so each one is
    // initialised for its id when it is handed out.
    SipHdr_init(slot, id);
    return slot;
}

// Gives back the slot that takeSlot handed out last.
void giveBackSlot(SipMsg* msg, int id)
{
    // Correct only directly after takeSlot for the same id, because it just lowers the counters.
    // For a single header it leaves "absent", which is the earlier state only if the header was
    // absent before. Pool space is not touched.
    if (multiId(id)) --msg->aMultiHdr[id].count;
    else msg->aSingleHdr[id] = -1;
    --msg->iNoSlots;
}

// Common lookup for both kinds of header. A single header answers only to index 0. As i is
// unsigned, a caller's -1 arrives as 4294967295 and fails the range test like any other index past
// the end.
const SipHdrSlot* entry(const SipMsg* msg, int id, uint32_t i)
{
    if (!validId(id)) return nullptr;
    if (!multiId(id)) return i == 0 && msg->aSingleHdr[id] >= 0 ? &msg->aSlots[msg->aSingleHdr[id]] : nullptr;
    const SipMultiHdr* m = &msg->aMultiHdr[id];
    return i < m->count ? &msg->aSlots[m->slots[i]] : nullptr;
}

// dst must already have been initialised with the kind of src, since only the half of the start
// line that belongs to that kind is written.
void copyStartLine(SipMsg* dst, const SipMsg* src)
{
    if (src->bIsRequest) {
        dst->line.req.major = src->line.req.major;
        dst->line.req.minor = src->line.req.minor;
        dst->line.req.method = sipPoolDup(&dst->pool, src->line.req.method);
        SipUrl_init(&dst->line.req.url);
        SipUrl_copy(&dst->line.req.url, &dst->pool, &src->line.req.url, &src->pool);
    } else {
        // The struct assignment also copies the reason pointer, which still points into the pool
        // of src, so the next line must replace it with a copy in dst's own pool.
        dst->line.status = src->line.status;
        dst->line.status.reason = sipPoolDup(&dst->pool, src->line.status.reason);
    }
}

void copyBody(SipMsg* dst, const SipMsg* src)
{
    dst->iContentLength = src->iContentLength;
    dst->szContent = src->szContent ? sipPoolCopy(&dst->pool, src->szContent, src->iContentLength) : nullptr;
    dst->bContentDropped = src->bContentDropped;
}

// Fills a From or To that already exists; it does not add one. Bit 1 of flags says that the name
// and address are present. Without it in the source, the flags of the target are cleared and only
// the parameters are copied.
void setNameAddr(SipMsg* msg, int id, const SipHdrNameAddrParams* src, const StrPool* srcPool)
{
    SipHdrSlot* slot = SipMsg_getHeader(msg, id);
    if (!slot) {
        SIP_WARNING("sipmsg");
        return;
    }
    SipHdrNameAddrParams* h = &slot->nameAddr;
    if (src->flags & 1) {
        SipNameAddr_copy(&h->nameAddr, &msg->pool, &src->nameAddr, srcPool);
        h->flags |= 1;
    } else {
        h->flags = 0;
    }
    SipParams_copy(&h->params, &msg->pool, &src->params, srcPool);
}

// A request (SIP/2.0, no method or URI yet) or a response (SIP/2.0, no status).
void setKind(SipMsg* msg, bool isRequest)
{
    msg->bIsRequest = isRequest ? 1 : 0;
    if (isRequest) {
        msg->line.req.major = 2;
        msg->line.req.minor = 0;
        msg->line.req.method = nullptr;
        SipUrl_init(&msg->line.req.url);
    } else {
        msg->line.status = SipStatusLine{2, 0, 0, nullptr};
    }
}

}  // namespace

const char* SipHdr_name(int id) { return validId(id) ? kHeaderNames[id] : nullptr; }
bool SipHdr_isMulti(int id) { return validId(id) && multiId(id); }

// Matches without regard to case on counted text, so name needs no terminator. The length must be
// equal before the compare, because comparing only `length` characters would let "Al" match the
// start of "Allow".
int SipHdr_idOfName(const char* name, uint32_t length)
{
    // Length and first letter of every name, so that most names are passed over at once.
    static const struct Keys {
        // Eight bits are enough, as the longest name in the table has 20 characters. The table is
        // built once, on the first call.
        uint8_t length[SIPHDR_COUNT];
        char first[SIPHDR_COUNT];
        Keys()
        {
            for (int i = 0; i < SIPHDR_COUNT; ++i) {
                length[i] = uint8_t(strlen(kHeaderNames[i]));
                first[i] = asciiLower(kHeaderNames[i][0]);
            }
        }
    } keys;
    // Must come before name[0] is read, since an empty name may have no first character.
    if (length == 0) return SIPHDR_UNKNOWN;
    const char first = asciiLower(name[0]);
    for (int i = 0; i < SIPHDR_COUNT; ++i)
        if (keys.length[i] == length && keys.first[i] == first &&
            g_ascii_strncasecmp(kHeaderNames[i], name, length) == 0)
            return i;
    // No full name is one character long, so the short forms cannot hide one.
    return length == 1 ? compactId(name[0]) : SIPHDR_UNKNOWN;
}

const char* SipMethod_name(int method) { return method >= 0 && method < SIPMETHOD_COUNT ? kMethods[method] : nullptr; }

// Ignores case, so "invite" gives the same method as "INVITE"; null and unlisted names give
// SIPMETHOD_UNKNOWN.
int SipMethod_fromText(const char* text)
{
    if (!text) return SIPMETHOD_UNKNOWN;
    for (int i = 0; i < SIPMETHOD_COUNT; ++i)
        if (g_ascii_strcasecmp(kMethods[i], text) == 0) return i;
    return SIPMETHOD_UNKNOWN;
}

// Makes the record empty by resetting the pool and the counters. Old slots and unknown headers
// keep their bytes but can no longer be reached. Texts obtained from the record before this call
// must not be used afterwards, because the same buffer is filled again.
void SipMsg_init(SipMsg* msg, bool isRequest)
{
    SipPool_init(&msg->pool, msg->aPoolBuf, SIPMSG_POOL_SIZE, SIP_MAX_PARAMS, SIP_MAX_URL_HEADERS);
    setKind(msg, isRequest);
    // All bits set reads as -1 in each 16-bit index, which means the header is absent; 0 would be
    // a valid slot.
    memset(msg->aSingleHdr, 0xFF, sizeof msg->aSingleHdr);
    // Only the first `count` indices of an entry list are ever read.
    for (SipMultiHdr& m : msg->aMultiHdr) {
        m.commaList = 0;
        m.count = 0;
    }
    msg->iNoSlots = 0;
    msg->iNoUnknownHdrs = 0;
    msg->iContentLength = 0;
    msg->szContent = nullptr;
    msg->bContentDropped = msg->bReferToError = msg->bOverflow = 0;
}

// Leaves a request with a User-Agent header but no method, URI or other headers; the caller has to
// add these.
void SipMsg_initRequest(SipMsg* msg)
{
    SipMsg_init(msg, true);
    char ua[100];
    // snprintf cuts the text at 99 characters plus the terminator if the version string is long.
    snprintf(ua, sizeof ua, "Sovrak/%u (%s) - %s", unsigned(cfg_getProductId()), cfg_getSoftwareVersion(),
             "Windows");
    SipHdrSlot* slot = SipMsg_addHeader(msg, SIPHDR_USER_AGENT);
    if (slot) {
        slot->text.text = sipPoolDup(&msg->pool, ua);
        slot->text.flags = 1;
    }
}

// Builds the response in rsp from a request, which must be a different record because rsp is reset
// before the headers of req are read. Returns false if req is invalid, lacks one of the copied
// headers or has more of them than fit; rsp is then only partly filled. Pool exhaustion in rsp is
// not part of the result and shows in SipMsg_isValid.
bool SipMsg_initResponse(SipMsg* rsp, const SipMsg* req, uint16_t statusCode, const char* reasonText)
{
    if (!SipMsg_isValid(req)) return false;
    SipMsg_init(rsp, false);
    char server[100];
    snprintf(server, sizeof server, "Sovrak/%u (%s)", unsigned(cfg_getProductId()), cfg_getSoftwareVersion());
    SipHdrSlot* slot = SipMsg_addHeader(rsp, SIPHDR_SERVER);
    if (slot) {
        slot->text.text = sipPoolDup(&rsp->pool, server);
        slot->text.flags = 1;
    }
    rsp->line.status.statusCode = statusCode;
    rsp->line.status.reason = sipPoolDup(&rsp->pool, reasonText);
    // Ends with -1, the stop mark SipMsg_copyHeaders looks for. Via is a multi header, so its
    // entire list is copied in order.
    static const int kCopied[] = {SIPHDR_VIA, SIPHDR_TO, SIPHDR_FROM, SIPHDR_CSEQ, SIPHDR_CALL_ID, -1};
    if (!SipMsg_copyHeaders(rsp, req, kCopied)) return false;
    // Responses to REGISTER also carry "Require: outbound", whatever the status code is.
    if (SipMsg_getMethod(req) == SIPMETHOD_REGISTER) {
        int i = SipMsg_addMultiHeader(rsp, SIPHDR_REQUIRE);
        if (i >= 0) {
            SipHdrSlot* r = SipMsg_getHeaderAt(rsp, SIPHDR_REQUIRE, uint32_t(i));
            r->text.text = sipPoolDup(&rsp->pool, "outbound");
            r->text.flags = 1;
        }
    }
    return true;
}

bool SipMsg_isRequest(const SipMsg* msg) { return msg->bIsRequest != 0; }
// Two separate signs of lost data: bOverflow for slots and entry lists, and the pool's own flag
// for texts that did not fit.
bool SipMsg_isValid(const SipMsg* msg) { return !msg->bOverflow && !StrPool_overflowed(&msg->pool); }
// Nothing to free: the pool set up by SipMsg_init uses a buffer inside the record.
void SipMsg_release(SipMsg*) {}

// A request has its method in the start line. A response has none there, so it is taken from CSeq:
// a 200 with "CSeq: 1 INVITE" gives "INVITE". Null if CSeq is absent or bit 1 of its flags is not
// set.
const char* SipMsg_getMethodText(const SipMsg* msg)
{
    if (msg->bIsRequest) return msg->line.req.method;
    const SipHdrSlot* c = SipMsg_getHeader(msg, SIPHDR_CSEQ);
    return c && (c->cseq.flags & 1) ? c->cseq.method : nullptr;
}
int SipMsg_getMethod(const SipMsg* msg) { return SipMethod_fromText(SipMsg_getMethodText(msg)); }

// Numbers out of range are ignored and the old method stays. CSeq is not changed with it; that
// takes SipMsg_setCSeqMethod.
void SipMsg_setMethod(SipMsg* msg, int method)
{
    kindMismatch(msg, true);
    if (method < 0 || method >= SIPMETHOD_COUNT) return;
    msg->line.req.method = sipPoolDup(&msg->pool, kMethods[method]);
}

// Looks at CSeq even in a request, where SipMsg_getMethod looks at the start line, so the two can
// differ.
int SipMsg_getCSeqMethod(const SipMsg* msg)
{
    const SipHdrSlot* c = SipMsg_getHeader(msg, SIPHDR_CSEQ);
    return c && (c->cseq.flags & 1) ? SipMethod_fromText(c->cseq.method) : SIPMETHOD_UNKNOWN;
}

// Does nothing if the message has no CSeq yet, so the header must be added first. The sequence
// number is left as it is.
void SipMsg_setCSeqMethod(SipMsg* msg, int method)
{
    SipHdrSlot* c = SipMsg_getHeader(msg, SIPHDR_CSEQ);
    if (!c || method < 0 || method >= SIPMETHOD_COUNT) return;
    c->cseq.method = sipPoolDup(&msg->pool, kMethods[method]);
    c->cseq.flags |= 1;
}

// Gives the URL inside the record itself. Texts put into it have to come from this message's pool.
SipUrl* SipMsg_getRequestUrl(SipMsg* msg)
{
    kindMismatch(msg, true);
    return &msg->line.req.url;
}
const char* SipMsg_getRequestUrlUser(const SipMsg* msg)
{
    kindMismatch(msg, true);
    return msg->line.req.url.user;
}
const char* SipMsg_getRequestUrlHost(const SipMsg* msg)
{
    kindMismatch(msg, true);
    return msg->line.req.url.host;
}
void SipMsg_setRequestUrl(SipMsg* msg, const SipUrl* url, const StrPool* urlPool)
{
    kindMismatch(msg, true);
    // The old URL is dropped before the copy, so url must not be the message's own request URL.
    SipUrl_init(&msg->line.req.url);
    SipUrl_copy(&msg->line.req.url, &msg->pool, url, urlPool);
}
void SipMsg_getRequestUrlCopy(const SipMsg* msg, SipUrl* out, StrPool* outPool)
{
    kindMismatch(msg, true);
    SipUrl_init(out);
    SipUrl_copy(out, outPool, &msg->line.req.url, &msg->pool);
}
bool SipMsg_requestUrlEqual(const SipMsg* msg, const SipUrl* url, const StrPool* urlPool)
{
    kindMismatch(msg, true);
    return SipUrl_equal(&msg->line.req.url, &msg->pool, url, urlPool);
}
// src has to be a request as well; only the kind of dst is checked on the way.
void SipMsg_copyRequestUrl(SipMsg* dst, const SipMsg* src) { SipMsg_setRequestUrl(dst, &src->line.req.url, &src->pool); }

// Without a contact at index i, the request URL of dst stays as it was and a warning is logged.
void SipMsg_setRequestUrlFromContact(SipMsg* dst, const SipMsg* src, int i)
{
    const SipHdrSlot* c = SipMsg_getHeaderAt(src, SIPHDR_CONTACT, uint32_t(i));
    if (!c) {
        SIP_WARNING("sipmsg");
        return;
    }
    SipMsg_setRequestUrl(dst, &c->contact.nameAddr.url, &src->pool);
}

void SipMsg_setRequestUrlFromRecordRoute(SipMsg* dst, const SipMsg* src, int i)
{
    const SipHdrSlot* r = SipMsg_getHeaderAt(src, SIPHDR_RECORD_ROUTE, uint32_t(i));
    if (!r) {
        SIP_WARNING("sipmsg");
        return;
    }
    SipMsg_setRequestUrl(dst, &r->nameAddr.nameAddr.url, &src->pool);
}

uint32_t SipMsg_getRequestUrlParamCount(const SipMsg* msg) { return SipParams_count(&msg->line.req.url.params); }
uint32_t SipMsg_getRequestUrlHeaderCount(const SipMsg* msg)
{
    return SipUrlHeaders_count(&msg->line.req.url.headers);
}
// "method" is removed in URI mode, the mode for parameters that belong to a URL rather than to a
// header.
void SipMsg_removeRequestUrlMethodParam(SipMsg* msg)
{
    SipParams_remove(&msg->line.req.url.params, &msg->pool, "method", SIP_PARAM_MODE_URI);
}

uint16_t SipMsg_getStatusCode(const SipMsg* msg)
{
    kindMismatch(msg, false);
    return msg->line.status.statusCode;
}
// Takes any code; the range of 100 to 699 is enforced only when a status line is decoded.
void SipMsg_setStatusCode(SipMsg* msg, uint16_t code)
{
    kindMismatch(msg, false);
    msg->line.status.statusCode = code;
}
const char* SipMsg_getReasonPhrase(const SipMsg* msg)
{
    kindMismatch(msg, false);
    return msg->line.status.reason;
}
void SipMsg_setReasonPhrase(SipMsg* msg, const char* text)
{
    kindMismatch(msg, false);
    msg->line.status.reason = sipPoolDup(&msg->pool, text);
}

SipHdrSlot* SipMsg_getHeader(SipMsg* msg, int id)
{
    return const_cast<SipHdrSlot*>(SipMsg_getHeader(const_cast<const SipMsg*>(msg), id));
}
// For single headers only. A multi id such as Via gives null even when entries exist, so
// SipMsg_hasHeader is false for it too; SipMsg_headerPresent works for both kinds.
const SipHdrSlot* SipMsg_getHeader(const SipMsg* msg, int id)
{
    if (!validId(id) || multiId(id)) return nullptr;
    return entry(msg, id, 0);
}
bool SipMsg_hasHeader(const SipMsg* msg, int id) { return SipMsg_getHeader(msg, id) != nullptr; }

SipHdrSlot* SipMsg_getHeaderAt(SipMsg* msg, int id, uint32_t i)
{
    return const_cast<SipHdrSlot*>(SipMsg_getHeaderAt(const_cast<const SipMsg*>(msg), id, i));
}
// The counterpart for multi headers; a single id gives null here, even at index 0.
const SipHdrSlot* SipMsg_getHeaderAt(const SipMsg* msg, int id, uint32_t i)
{
    if (!validId(id) || !multiId(id)) return nullptr;
    return entry(msg, id, i);
}

uint32_t SipMsg_numHeaders(const SipMsg* msg, int id)
{
    if (!validId(id)) return 0;
    if (!multiId(id)) return msg->aSingleHdr[id] >= 0 ? 1 : 0;
    return msg->aMultiHdr[id].count;
}
uint32_t SipMsg_numVia(const SipMsg* msg) { return SipMsg_numHeaders(msg, SIPHDR_VIA); }
bool SipMsg_headerPresent(const SipMsg* msg, int id) { return SipMsg_numHeaders(msg, id) > 0; }

// The slot returned has been initialised but holds no value; the caller fills it and sets the
// flags. Null means a wrong kind of id or no slot left, and only the latter sets bOverflow.
SipHdrSlot* SipMsg_addHeader(SipMsg* msg, int id)
{
    if (!validId(id) || multiId(id)) {
        SIP_WARNING("sipmsg");
        return nullptr;
    }
    return takeSlot(msg, id);
}

// Returns the position of the new entry in the list of this id, not its slot number: with two
// entries present, the third gives 2. -1 on failure.
int SipMsg_addMultiHeader(SipMsg* msg, int id)
{
    if (!validId(id) || !multiId(id)) {
        SIP_WARNING("sipmsg");
        return -1;
    }
    if (!takeSlot(msg, id)) return -1;
    return int(msg->aMultiHdr[id].count) - 1;
}

// Only the index is cleared. The slot stays used until the next SipMsg_init, so removing and
// adding a header again and again works towards SIPMSG_MAX_SLOTS.
void SipMsg_removeHeader(SipMsg* msg, int id)
{
    if (validId(id) && !multiId(id)) msg->aSingleHdr[id] = -1;
}

void SipMsg_removeHeaderEntry(SipMsg* msg, int id, uint32_t i)
{
    if (!validId(id) || !multiId(id) || i >= msg->aMultiHdr[id].count) {
        SIP_WARNING("sipmsg");
        return;
    }
    SipMultiHdr* m = &msg->aMultiHdr[id];
    // Closes the gap and keeps the order: slots 4, 7, 9 with i = 0 become 7, 9. Later entries move
    // down by one, so a loop that removes while counting upwards would miss the entry after each
    // removal.
    for (uint32_t k = i; k + 1 < m->count; ++k) m->slots[k] = m->slots[k + 1];
    --m->count;
}

void SipMsg_removeFirstHeaderEntry(SipMsg* msg, int id) { SipMsg_removeHeaderEntry(msg, id, 0); }

// Returns how many entries were dropped. The comma mark stays set, and the slots are not freed.
uint32_t SipMsg_clearMultiHeader(SipMsg* msg, int id)
{
    if (!validId(id) || !multiId(id)) return 0;
    uint32_t old = msg->aMultiHdr[id].count;
    msg->aMultiHdr[id].count = 0;
    return old;
}

// Marks the entries as belonging to one comma-separated line; decoding sets the same mark when it
// meets a comma.
void SipMsg_setCommaList(SipMsg* msg, int id)
{
    if (validId(id) && multiId(id)) msg->aMultiHdr[id].commaList = 1;
}

bool SipMsg_hasMandatoryHeaders(const SipMsg* msg)
{
    for (int id : kMandatory)
        if (!SipMsg_headerPresent(msg, id)) return false;
    return true;
}

SipTransport SipMsg_getViaTransport(const SipMsg* msg, uint32_t i)
{
    const SipHdrSlot* v = SipMsg_getHeaderAt(msg, SIPHDR_VIA, i);
    if (!v) {
        g_log("SIP", G_LOG_LEVEL_WARNING, "Not enough Via lines in SipMsg for Via header %d", int(i));
        return SIP_TRANSPORT_UNKNOWN;
    }
    // Bit 2 of the Via flags tells that the transport was set. The text is tested as well, because
    // a copy into a full pool leaves it null.
    if (!(v->via.flags & 2) || !v->via.transport) {
        g_log("SIP", G_LOG_LEVEL_WARNING, "Protocol for SipMsg via header %d is NULL", int(i));
        return SIP_TRANSPORT_UNKNOWN;
    }
    return SipTransport_fromText(v->via.transport);
}

void SipMsg_setViaTransport(SipMsg* msg, uint32_t i, int transport)
{
    SipHdrSlot* v = SipMsg_getHeaderAt(msg, SIPHDR_VIA, i);
    if (!v) {
        SIP_WARNING("sipmsg");
        return;
    }
    const char* text = transport == SIP_TRANSPORT_TCP   ? "TCP"
                       : transport == SIP_TRANSPORT_TLS ? "TLS"
                       : transport == SIP_TRANSPORT_UDP ? "UDP"
                                                        : nullptr;
    // Only TCP, TLS and UDP can be written; for another value the Via keeps the transport it had.
    if (!text) {
        g_log("SIP", G_LOG_LEVEL_WARNING, "Unable to set via header %d to proto %d", int(i), transport);
        return;
    }
    v->via.transport = sipPoolDup(&msg->pool, text);
    v->via.flags |= 2;
}

// Each side is compared together with the pool that holds its texts. A missing Via counts as not
// equal.
bool SipMsg_viaEqual(const SipMsg* msg, uint32_t i, const SipHdrVia* via, const StrPool* viaPool)
{
    const SipHdrSlot* v = SipMsg_getHeaderAt(msg, SIPHDR_VIA, i);
    return v && SipHdr_viaEqual(&v->via, &msg->pool, via, viaPool);
}

bool SipMsg_cseqEqual(const SipMsg* msg, const SipHdrCSeq* cseq, const StrPool* cseqPool)
{
    const SipHdrSlot* c = SipMsg_getHeader(msg, SIPHDR_CSEQ);
    return c && SipHdr_cseqEqual(&c->cseq, &msg->pool, cseq, cseqPool);
}

void SipMsg_setFrom(SipMsg* msg, const SipHdrNameAddrParams* hdr, const StrPool* srcPool)
{
    setNameAddr(msg, SIPHDR_FROM, hdr, srcPool);
}
void SipMsg_setTo(SipMsg* msg, const SipHdrNameAddrParams* hdr, const StrPool* srcPool)
{
    setNameAddr(msg, SIPHDR_TO, hdr, srcPool);
}

// A null text removes the display name, since sipPoolDup passes null through.
void SipMsg_setFromDisplayName(SipMsg* msg, const char* text)
{
    SipHdrSlot* f = SipMsg_getHeader(msg, SIPHDR_FROM);
    if (!f) {
        SIP_WARNING("sipmsg");
        return;
    }
    f->nameAddr.nameAddr.displayName = sipPoolDup(&msg->pool, text);
}

void SipMsg_addRouteFromContact(SipMsg* dst, const SipMsg* src, int i)
{
    const SipHdrSlot* c = SipMsg_getHeaderAt(src, SIPHDR_CONTACT, uint32_t(i));
    if (SipMsg_addMultiHeader(dst, SIPHDR_ROUTE) < 0) return;
    SipHdrSlot* r = SipMsg_getHeaderAt(dst, SIPHDR_ROUTE, uint32_t(i));
    if (!c || !r) {
        SIP_WARNING("sipmsg");
        return;
    }
    SipUrl_init(&r->nameAddr.nameAddr.url);
    SipUrl_copy(&r->nameAddr.nameAddr.url, &dst->pool, &c->contact.nameAddr.url, &src->pool);
    r->nameAddr.flags |= 1;
}

// Appends Route entries for the Record-Route entries first to end - 1, with end excluded. An empty
// range adds nothing.
void SipMsg_addRoutesFromRecordRoute(SipMsg* dst, const SipMsg* src, int first, int end, bool reverse)
{
    for (int k = first; k < end; ++k) {
        // Walks the same range from the other side: with first = 1 and end = 4, k = 1, 2, 3 reads
        // entries 3, 2, 1.
        int from = reverse ? end + first - 1 - k : k;
        const SipHdrSlot* rr = SipMsg_getHeaderAt(src, SIPHDR_RECORD_ROUTE, uint32_t(from));
        int at = SipMsg_addMultiHeader(dst, SIPHDR_ROUTE);
        if (at < 0) {
            dst->bOverflow = 1;
            return;
        }
        if (!rr) continue;
        SipHdrSlot* r = SipMsg_getHeaderAt(dst, SIPHDR_ROUTE, uint32_t(at));
        SipUrl_copy(&r->nameAddr.nameAddr.url, &dst->pool, &rr->nameAddr.nameAddr.url, &src->pool);
        r->nameAddr.flags |= 1;
    }
}

// Copies into a different record; src must not be dst, as dst is reset first. A plain struct
// assignment would not do, because the pool and the texts would still point into the buffer of
// src.
int SipMsg_copy(SipMsg* dst, const SipMsg* src)
{
    SipMsg_init(dst, src->bIsRequest != 0);
    copyStartLine(dst, src);
    // Going by id through the index tables leaves out slots that nothing points to any more, so
    // the copy may use fewer slots than src. The slots end up in id order, while the order within
    // each multi header is kept.
    for (int id = 0; id < SIPHDR_COUNT; ++id) {
        uint32_t n = SipMsg_numHeaders(src, id);
        for (uint32_t i = 0; i < n; ++i) {
            SipHdrSlot* d = takeSlot(dst, id);
            if (!d) break;
            SipHdr_copy(d, &dst->pool, entry(src, id, i), &src->pool, id);
        }
        if (multiId(id)) dst->aMultiHdr[id].commaList = src->aMultiHdr[id].commaList;
    }
    for (uint32_t u = 0; u < src->iNoUnknownHdrs; ++u) {
        dst->aUnknownHdrs[u].name = sipPoolDup(&dst->pool, src->aUnknownHdrs[u].name);
        dst->aUnknownHdrs[u].value = sipPoolDup(&dst->pool, src->aUnknownHdrs[u].value);
    }
    dst->iNoUnknownHdrs = src->iNoUnknownHdrs;
    copyBody(dst, src);
    dst->bReferToError = src->bReferToError;
    // Data was already lost in src, so the copy is marked invalid as well and 1 is returned.
    if (!SipMsg_isValid(src)) {
        dst->bOverflow = 1;
        return 1;
    }
    dst->bOverflow = 0;
    return 0;
}

// Replaces the header in dst rather than adding to it. An absent header gives false without
// setting bOverflow, so the caller can tell it from a lack of space.
bool SipMsg_copyHeader(SipMsg* dst, const SipMsg* src, int id)
{
    if (!validId(id) || !SipMsg_headerPresent(src, id)) return false;
    if (!multiId(id)) {
        SipHdrSlot* d = takeSlot(dst, id);
        if (!d) return false;
        SipHdr_copy(d, &dst->pool, entry(src, id, 0), &src->pool, id);
        return true;
    }
    uint32_t n = src->aMultiHdr[id].count;
    // Tested for the entire list before the old entries are dropped, so on failure dst keeps its
    // list. It also guarantees that takeSlot succeeds below: n slots are free, and a list taken
    // from src is no longer than SIPMSG_MAX_ENTRIES.
    if (SIPMSG_MAX_SLOTS - dst->iNoSlots < n) {
        dst->bOverflow = 1;
        return false;
    }
    // The old entries leave the list but their slots stay used, which is why they were not counted
    // as free above.
    dst->aMultiHdr[id].count = 0;
    for (uint32_t i = 0; i < n; ++i) {
        SipHdrSlot* d = takeSlot(dst, id);
        SipHdr_copy(d, &dst->pool, entry(src, id, i), &src->pool, id);
    }
    dst->aMultiHdr[id].commaList = src->aMultiHdr[id].commaList;
    return true;
}

// ids ends with -1. Stops at the first header that is absent or does not fit; those before it stay
// copied.
bool SipMsg_copyHeaders(SipMsg* dst, const SipMsg* src, const int* ids)
{
    for (const int* id = ids; *id != -1; ++id)
        if (!SipMsg_copyHeader(dst, src, *id)) return false;
    return true;
}

void SipMsg_copyHeaderEntry(SipMsg* dst, const SipMsg* src, int id, uint32_t i)
{
    const SipHdrSlot* s = SipMsg_getHeaderAt(src, id, i);
    // dst is asked for an entry only if the source has one, so a wrong index does not leave an
    // empty entry behind.
    int at = s ? SipMsg_addMultiHeader(dst, id) : -1;
    if (at < 0) {
        g_log("SIP", G_LOG_LEVEL_WARNING, "SipMSg, could not copy MultiHeader, because it could no be added: %d", id);
        return;
    }
    SipHdr_copy(SipMsg_getHeaderAt(dst, id, uint32_t(at)), &dst->pool, s, &src->pool, id);
}

// A nonzero skip[id] leaves that header out. Unlike SipMsg_copy, this does not carry over unknown
// headers or bReferToError.
void SipMsg_copyExcept(SipMsg* dst, const SipMsg* src, const uint8_t skip[SIPHDR_COUNT])
{
    SipMsg_init(dst, src->bIsRequest != 0);
    copyStartLine(dst, src);
    // The body comes before the headers, so it has first claim on the pool after the start line.
    copyBody(dst, src);
    for (int id = 0; id < SIPHDR_COUNT; ++id)
        if (!skip[id] && SipMsg_headerPresent(src, id)) SipMsg_copyHeader(dst, src, id);
}

// ---- decoding -------------------------------------------------------------------

namespace {

bool fresh(const SipMsg* msg);

// Reads "SIP/2.0" as major 2 and minor 0. The numbers are stored but not compared with a supported
// version here.
bool decodeVersion(Lexer* lex, uint16_t* major, uint16_t* minor)
{
    const char* t;
    uint32_t n;
    siptok_skipLWS(lex);
    if (!siptok_get(lex, SIPTOK_SIP) || !siptok_get(lex, LexKind('/')) || !siptok_get(lex, SIPTOK_DIGITS, &t, &n)) {
        Lexer_storeError(lex, "Bad SIP version");
        return false;
    }
    *major = uint16_t(sipDigits(t, n));
    if (!siptok_get(lex, LexKind('.')) || !siptok_get(lex, SIPTOK_DIGITS, &t, &n)) {
        Lexer_storeError(lex, "Bad SIP version");
        return false;
    }
    *minor = uint16_t(sipDigits(t, n));
    return true;
}

// Expects method, space, URL, space and version. Stops in front of the line end, which the caller
// handles; on failure the parts already read stay in the record.
bool decodeRequestLine(SipMsg* msg, Lexer* lex)
{
    const char* t;
    uint32_t n;
    if (!siptok_get(lex, SIPTOK_METHOD, &t, &n)) {
        Lexer_storeError(lex, "Bad method in request line");
        return false;
    }
    msg->line.req.method = sipPoolCopy(&msg->pool, t, n);
    if (!siptok_get(lex, LexKind(' '))) {
        Lexer_storeError(lex, "Missing space in request-line");
        return false;
    }
    // One space is required above; further white space before the URL is accepted here.
    siptok_skipLWS(lex);
    if (!SipUrl_decode(&msg->line.req.url, lex, &msg->pool)) return false;
    if (!siptok_get(lex, LexKind(' '))) {
        Lexer_storeError(lex, "Missing space in request-line");
        return false;
    }
    return decodeVersion(lex, &msg->line.req.major, &msg->line.req.minor);
}

bool decodeStatusLine(SipMsg* msg, Lexer* lex)
{
    static const LexKind kReasonKinds[] = {SIPTOK_REASON_PHRASE, SIPTOK_CRLF, 0};
    SipStatusLine* s = &msg->line.status;
    if (!decodeVersion(lex, &s->major, &s->minor)) {
        Lexer_storeError(lex, "Bad version");
        return false;
    }
    if (!siptok_get(lex, LexKind(' '))) {
        Lexer_storeError(lex, "Missing space in response-line");
        return false;
    }
    const char* t;
    uint32_t n;
    uint32_t code = 0;
    // More than three digits give 0, which the range test rejects. This also keeps wrapping
    // numbers out: 4294967496 would otherwise come out of sipDigits as 200.
    if (siptok_get(lex, SIPTOK_DIGITS, &t, &n)) code = n <= 3 ? sipDigits(t, n) : 0;
    if (code < 100 || code > 699) {
        Lexer_storeError(lex, "Bad responseline statuscode");
        return false;
    }
    s->statusCode = uint16_t(code);
    uint32_t pos = 0;
    // The line may end right after the code, as in "SIP/2.0 200"; the reason then stays null from
    // setKind.
    if (Lexer_getPos(lex) >= lex->length || siptok_at(lex, SIPTOK_CRLF, &pos)) return true;
    if (!siptok_get(lex, LexKind(' '))) {
        Lexer_storeError(lex, "Missing space in response-line");
        return false;
    }
    LexKind k = Lexer_mGet(lex, kReasonKinds, &t, &n, false);
    if (k == SIPTOK_REASON_PHRASE) {
        s->reason = sipPoolCopy(&msg->pool, t, n);
        return true;
    }
    if (k == SIPTOK_CRLF || k == LEX_END) {
        // With a space but no phrase, the line end has already been read. It is put back because
        // sipmsg_decodeTopLine expects to read it itself.
        if (k == SIPTOK_CRLF) Lexer_setPos(lex, Lexer_getPos(lex) - n);
        return true;
    }
    Lexer_storeError(lex, "Bad reason phrase");
    return false;
}

// knownInitialised: the caller initialised the record itself, so that a record
// still untouched needs only its kind (the framer; it saves a second reset).
bool startLine(SipMsg* msg, Lexer* lex, bool knownInitialised)
{
    uint32_t pos = 0;
    // A response begins with the version and a request with the method, so a look at the first
    // token settles the kind. Nothing is consumed, and decodeVersion reads the same token again.
    bool response = siptok_at(lex, SIPTOK_SIP, &pos);
    if (knownInitialised && fresh(msg)) setKind(msg, !response);
    else SipMsg_init(msg, !response);
    return response ? decodeStatusLine(msg, lex) : decodeRequestLine(msg, lex);
}

// A record just initialised: nothing in its pool, no header.
bool fresh(const SipMsg* msg)
{
    // The pool counts as untouched when its use equals what SipPool_init reserved, not when it is
    // zero. The buffer test also fails for a record that was copied byte by byte from another
    // place.
    return msg->pool.buffer == msg->aPoolBuf && msg->pool.reserved > 0 && msg->pool.used == msg->pool.reserved &&
           !msg->pool.overflow && msg->iNoSlots == 0 && msg->iNoUnknownHdrs == 0 && !msg->szContent &&
           !msg->bOverflow && !msg->bContentDropped && !msg->bReferToError;
}

void skipLine(Lexer* lex) { siptok_get(lex, SIPTOK_LINE_REST); }

}  // namespace

bool sipmsg_decodeTopLine(SipMsg* msg, Lexer* lex, bool knownInitialised)
{
    if (!startLine(msg, lex, knownInitialised)) return false;
    // Consumes the line end, so that the lexer stands at the first header line afterwards.
    if (!siptok_get(lex, SIPTOK_CRLF)) {
        Lexer_storeError(lex, "Missing EOL at end of top line");
        return false;
    }
    return true;
}

bool SipMsg_decodeTopLine(SipMsg* msg, Lexer* lex, StrPool*) { return sipmsg_decodeTopLine(msg, lex, false); }

bool SipMsg_decodeStartLine(SipMsg* msg, const char* text, uint32_t length)
{
    char errBuf[200];
    StrPool errors;
    // Error texts go to this local pool and are gone on return; the result is the only sign of
    // failure. No line end is needed after the text.
    StrPool_init(&errors, errBuf, sizeof errBuf);
    Lexer lex;
    Lexer_init(&lex, const_cast<char*>(text), length, &siptok_table, &errors);
    return startLine(msg, &lex, false);
}

// Decodes one value into a new slot. id must be a valid header id, as it is used as an index
// unchecked. Texts go to the message's own pool, not to the one passed in.
bool SipMsg_decodeHeaderValue(SipMsg* msg, Lexer* lex, StrPool* pool, int id)
{
    (void)pool;
    // These tests repeat the limits of takeSlot on purpose of the outcome: a header too many
    // becomes a lexer error for this line, whereas takeSlot would set bOverflow and make the
    // entire message invalid.
    if (msg->iNoSlots >= SIPMSG_MAX_SLOTS) {
        Lexer_storeError(lex, "All header space used");
        return false;
    }
    if (multiId(id)) {
        if (msg->aMultiHdr[id].count >= SIPMSG_MAX_ENTRIES) {
            Lexer_storeError(lex, "All header space for header %s used", kHeaderNames[id]);
            return false;
        }
    } else if (msg->aSingleHdr[id] >= 0) {
        Lexer_storeError(lex, "Single header %s appeared twice in message", kHeaderNames[id]);
        return false;
    }
    SipHdrSlot* slot = takeSlot(msg, id);
    if (SipHdr_decodeValue(slot, lex, &msg->pool, id)) return true;
    // Without this, a failed single header would look present, and a later correct line with the
    // same name would be refused as a duplicate.
    giveBackSlot(msg, id);
    return false;
}

// Handles one header line. The result is SIP_HDR_END for the empty line after the headers,
// SIP_HDR_STORED on success, SIP_HDR_SKIPPED for a line that can be passed over, and
// SIP_HDR_MANDATORY if a needed header is lost. On an error the rest of the line is skipped, so
// the caller can go on with the next one.
int SipMsg_decodeHeaderLine(SipMsg* msg, Lexer* lex, StrPool* pool)
{
    if (siptok_get(lex, SIPTOK_CRLF)) return SIP_HDR_END;
    const char* name;
    uint32_t nameLen;
    int id = SIPHDR_UNKNOWN;
    bool ok = false;
    bool nameOk = false;
    if (!siptok_get(lex, SIPTOK_TOKEN, &name, &nameLen)) {
        Lexer_storeError(lex, "Sip header id contains illegal chars");
    } else if (!siptok_get(lex, SIPTOK_HCOLON)) {
        Lexer_storeError(lex, "No colon after sipheader");
    } else {
        nameOk = true;
        id = SipHdr_idOfName(name, nameLen);
    }
    if (nameOk && id == SIPHDR_UNKNOWN) {
        if (msg->iNoUnknownHdrs >= SIPMSG_MAX_UNKNOWN) {
            Lexer_storeError(lex, "Max number of unknown headers exceeded");
        } else if (Lexer_getPos(lex) >= lex->length) {
            Lexer_storeError(lex, "No EOL of unknown header");
        } else {
            const char* value = "";
            uint32_t valueLen = 0;
            LexKind k = Lexer_get(lex, SIPTOK_HEADER_REST, &value, &valueLen, false);
            // A value that cannot be read is stored as an empty text instead of failing the line.
            if (k != SIPTOK_HEADER_REST) {
                value = "";
                valueLen = 0;
            }
            SipUnknownHdr* u = &msg->aUnknownHdrs[msg->iNoUnknownHdrs];
            u->name = sipPoolCopy(&msg->pool, name, nameLen);
            u->value = sipPoolCopy(&msg->pool, value, valueLen);
            // The entry is written in place but counts only once iNoUnknownHdrs is raised, so a
            // half-stored one is never seen.
            if (!u->name || !u->value) {
                Lexer_storeError(lex, "Pool exhausted");
            } else {
                ++msg->iNoUnknownHdrs;
                ok = true;
            }
        }
    } else if (nameOk) {
        while (siptok_skipLWS(lex)) {
        }  // each folded line is white space of its own
        ok = SipMsg_decodeHeaderValue(msg, lex, pool, id);
        if (ok && multiId(id)) {
            // "Via: a, b" gives two entries and sets the comma mark. If the second fails, the line
            // is reported as failed but the first entry stays in the list.
            while (siptok_get(lex, SIPTOK_COMMA)) {
                msg->aMultiHdr[id].commaList = 1;
                siptok_skipLWS(lex);
                if (!SipMsg_decodeHeaderValue(msg, lex, pool, id)) {
                    ok = false;
                    break;
                }
            }
        }
    }
    // A full pool is a failure even if the value was decoded, because some of its texts may be
    // null.
    if (ok && !StrPool_overflowed(&msg->pool)) {
        siptok_get(lex, SIPTOK_HEADER_REST);
        return SIP_HDR_STORED;
    }
    // Picked up before the next store, so that the final message holds both the header name and
    // the original cause.
    const char* previous = Lexer_getError(lex) ? Lexer_getError(lex) : "Undefined Lexer Error.";
    if (!validId(id)) {
        Lexer_storeError(lex, "(Unknown) %s", previous);
        skipLine(lex);
        return SIP_HDR_SKIPPED;
    }
    Lexer_storeError(lex, "(%s) %s", kHeaderNames[id], previous);
    if (id == SIPHDR_REFER_TO) msg->bReferToError = 1;
    skipLine(lex);
    // A bad Via always counts as a lost mandatory header, even if others were stored. For a single
    // one it depends on what is left: a broken first From leaves no index and is reported, while a
    // second From is only skipped because the first is still there.
    if (isMandatory(id) && (multiId(id) || msg->aSingleHdr[id] < 0)) return SIP_HDR_MANDATORY;
    return SIP_HDR_SKIPPED;
}

// Returns the number of bytes kept. Needs Content-Length to be decoded or added before, as it is
// read here.
uint32_t SipMsg_setContent(SipMsg* msg, const char* body, uint32_t length)
{
    const SipHdrSlot* cl = SipMsg_getHeader(msg, SIPHDR_CONTENT_LENGTH);
    // The header can only shorten the body: 150 bytes with Content-Length 100 keep 100, while
    // Content-Length 200 leaves all 150.
    if (cl && (cl->number.flags & 1) && cl->number.value < length) length = cl->number.value;
    // The body is kept as counted bytes with a terminator behind them.
    if (uint64_t(length) + 1 > uint64_t(msg->pool.size - msg->pool.used)) {
        msg->szContent = nullptr;
        msg->iContentLength = 0;
        msg->bContentDropped = 1;
        return 0;
    }
    char* dst = msg->pool.buffer + msg->pool.used;
    // Copied by count, so zero bytes inside the body survive; iContentLength gives its size, not
    // strlen.
    memcpy(dst, body, length);
    dst[length] = '\0';
    msg->pool.used += length + 1;
    msg->szContent = dst;
    msg->iContentLength = length;
    return length;
}

void SipFeatureValues_clear(SipFeatureValues* f) { memset(f, 0, sizeof *f); }
// Indices out of range are ignored here and in the reset.
void SipFeatureValues_set(SipFeatureValues* f, int i)
{
    if (i >= 0 && i < SIP_FEATURE_VALUES) f->values[i] = 1;
}
void SipFeatureValues_reset(SipFeatureValues* f, int i)
{
    if (i >= 0 && i < SIP_FEATURE_VALUES) f->values[i] = 0;
}
// A null set and an index out of range both read as 0, which SipFeatureValues_isSet reports as not
// set.
uint16_t SipFeatureValues_get(const SipFeatureValues* f, int i)
{
    return f && i >= 0 && i < SIP_FEATURE_VALUES ? f->values[i] : 0;
}
bool SipFeatureValues_isSet(const SipFeatureValues* f, int i) { return SipFeatureValues_get(f, i) != 0; }
void SipFeatureValues_copy(SipFeatureValues* dst, const SipFeatureValues* src) { *dst = *src; }

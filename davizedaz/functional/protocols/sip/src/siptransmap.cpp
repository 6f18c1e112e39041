/*
 * Keeps a fixed table of SIP transactions and finds the one a message belongs to. Each entry is on
 * either a free list or an in-use list; allocating builds an identity from a request, moves the
 * entry across and hands out its index, which freeing takes back. An identity takes one of three
 * forms, client, new server or old server, and that form decides which message fields a later
 * look-up compares. Identity strings come from a pool inside the entry, so they belong to the
 * entry's current use. The map must be initialised before anything else is called on it.
 */
#include "siptransmap.h"

#include <glib.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "sipmsg/sipparams.h"

namespace {

// Looked up each time: the runtime frees its log modules when it stops.
LogModule* logModule() { return fsm_getLogModule("SipStack"); }

void warn(const char* what) { fsm_log(logModule(), FSM_LOG_WARNING, "SipTransMap: %s", what); }

// Null when the message has no Via. Slot 0 is the topmost one, the only Via that identifies a
// transaction here.
const SipHdrVia* topVia(const SipMsg* msg) {
    const SipHdrSlot* v = SipMsg_getHeaderAt(msg, SIPHDR_VIA, 0);
    return v ? &v->via : nullptr;
}

const char* branchOf(const SipMsg* msg) {
    const SipHdrVia* via = topVia(msg);
    return via ? SipParams_getValue(&via->params, &msg->pool, "branch", SIP_PARAM_MODE_HEADER) : nullptr;
}

// The test is a case-sensitive prefix match, and a missing branch counts as having no cookie. For
// a server this result picks between the new and the old form of identity.
bool hasCookie(const char* branch) {
    return branch && strncmp(branch, SIPTRANS_MAGIC_COOKIE, strlen(SIPTRANS_MAGIC_COOKIE)) == 0;
}

// Gives null both for a missing CSeq header and for one whose flag bit 1 is clear, so callers need
// a single null test.
const char* cseqMethod(const SipMsg* msg) {
    const SipHdrSlot* c = SipMsg_getHeader(msg, SIPHDR_CSEQ);
    return c && (c->cseq.flags & 1) ? c->cseq.method : nullptr;
}

const char* tagOf(const SipMsg* msg, int id) {
    const SipHdrSlot* s = SipMsg_getHeader(msg, id);
    return s ? SipParams_getValue(&s->nameAddr.params, &msg->pool, "tag", SIP_PARAM_MODE_HEADER) : nullptr;
}

const char* callIdOf(const SipMsg* msg) {
    const SipHdrSlot* s = SipMsg_getHeader(msg, SIPHDR_CALL_ID);
    return s && (s->text.flags & 1) ? s->text.text : nullptr;
}

// Null equals nothing, not even another null: a message lacking the field can't match an identity
// that also lacks it. tagsAgree takes the opposite view.
bool equalExact(const char* a, const char* b) { return a && b && strcmp(a, b) == 0; }

// Two tags agree when equal or when either is missing.
bool tagsAgree(const char* a, const char* b) { return !a || !b || strcmp(a, b) == 0; }

// A client identity is the branch plus the CSeq method. There is no fallback for a branch without
// the cookie, unlike on the server side. A false return can leave the identity partly filled with
// its type already set, so the caller must discard it.
bool clientInit(SIPTRANS_ID* id, const SipMsg* msg, StrPool* pool) {
    id->eType = SIPTRANS_ID_TYPE_CLIENT;
    g_assert(SipMsg_numVia(msg) != 0);
    const char* branch = branchOf(msg);
    if (!hasCookie(branch)) return false;
    id->client.szBranch = StrPool_addString(pool, branch);
    const char* method = cseqMethod(msg);
    if (!method) return false;
    id->client.szMethod = StrPool_addString(pool, method);
    return true;
}

// Call only once the branch is known to carry the cookie; the assertion relies on that choice
// having been made in SipTransId_initFromMsg. The Via host is stored as well, since branches
// picked by different senders could coincide.
bool newServerInit(SIPTRANS_ID* id, const SipMsg* msg, StrPool* pool) {
    id->eType = SIPTRANS_ID_TYPE_NEW_SERVER;
    const char* branch = branchOf(msg);
    g_assert(branch != nullptr);
    id->newServer.szBranch = StrPool_addString(pool, branch);
    const char* method = cseqMethod(msg);
    const SipHdrVia* via = topVia(msg);
    if (!method || !via || !(via->flags & 4) || !via->host) return false;
    id->newServer.szMethod = StrPool_addString(pool, method);
    id->newServer.szSentBy = StrPool_addString(pool, via->host);
    return true;
}

// Without a cookie the branch can't be relied on to be unique, so the identity is made of the
// request URL, tags, Call-ID, CSeq and the whole top Via. The caller must have checked that a Via
// exists, because it is dereferenced without a test.
bool oldServerInit(SIPTRANS_ID* id, const SipMsg* msg, StrPool* pool) {
    id->eType = SIPTRANS_ID_TYPE_OLD_SERVER;
    const SipHdrVia* via = topVia(msg);
    // Via and URL parameters share one allowance, so they are added up: 3 on the Via and 2 in the
    // URL count as 5. Both limits are tested before anything is copied, and they are the same
    // constants SipTransMap_allocate sizes the pool with.
    if (SipParams_count(&via->params) + SipMsg_getRequestUrlParamCount(msg) > SIPTRANS_ID_POOL_PARAMS) return false;
    if (SipMsg_getRequestUrlHeaderCount(msg) > SIPTRANS_ID_POOL_URL_HEADERS) return false;
    SipMsg_getRequestUrlCopy(msg, &id->oldServer.RequestUrl, pool);
    const char* from = tagOf(msg, SIPHDR_FROM);
    const char* to = tagOf(msg, SIPHDR_TO);
    id->oldServer.szFromTag = from ? StrPool_addString(pool, from) : nullptr;
    id->oldServer.szOrigToTag = to ? StrPool_addString(pool, to) : nullptr;
    // While this stays null, tagsAgree lets an ACK with any To tag through.
    id->oldServer.szInvResp = nullptr;
    const char* callId = callIdOf(msg);
    const SipHdrSlot* cseq = SipMsg_getHeader(msg, SIPHDR_CSEQ);
    if (!callId || !cseq) return false;
    id->oldServer.szCallId = StrPool_addString(pool, callId);
    SipHdr_copyCSeq(&id->oldServer.CSeq, pool, &cseq->cseq, &msg->pool);
    SipHdr_copyVia(&id->oldServer.Via, pool, via, &msg->pool);
    return true;
}

// The entry must be on the list that head belongs to: if it is the first element, head itself is
// rewritten, and passing the other list's head would corrupt both. Both links are cleared so that
// the entry carries no stale neighbours into its next list.
void unlink(SIPTRANS_ADDR** head, SIPTRANS_ADDR* a) {
    if (a->pPrevious)
        a->pPrevious->pNext = a->pNext;
    else
        *head = a->pNext;
    if (a->pNext) a->pNext->pPrevious = a->pPrevious;
    a->pPrevious = a->pNext = nullptr;
}

// Overwrites both links, so the entry must already be off any other list.
void pushFront(SIPTRANS_ADDR** head, SIPTRANS_ADDR* a) {
    a->pPrevious = nullptr;
    a->pNext = *head;
    if (*head) (*head)->pPrevious = a;
    *head = a;
}

const char* typeName(int type) {
    switch (type) {
    case SIPTRANS_ID_TYPE_UNDEF: return "SIPTRANS_ID_TYPE_UNDEF";
    case SIPTRANS_ID_TYPE_CLIENT: return "SIPTRANS_ID_TYPE_CLIENT";
    case SIPTRANS_ID_TYPE_OLD_SERVER: return "SIPTRANS_ID_TYPE_OLD_SERVER";
    case SIPTRANS_ID_TYPE_NEW_SERVER: return "SIPTRANS_ID_TYPE_NEW_SERVER";
    default: return nullptr;
    }
}

}  // namespace

// Accepts only requests with at least one Via; a response can be matched later but can't create an
// identity. On false the contents of id must not be used, as some fields may already be set.
bool SipTransId_initFromMsg(SIPTRANS_ID* id, const SipMsg* msg, bool client, StrPool* pool) {
    memset(id, 0, sizeof *id);
    id->eType = SIPTRANS_ID_TYPE_UNDEF;
    if (!SipMsg_isRequest(msg) || SipMsg_numVia(msg) == 0) return false;
    bool ok;
    if (client)
        ok = clientInit(id, msg, pool);
    else
        ok = hasCookie(branchOf(msg)) ? newServerInit(id, msg, pool) : oldServerInit(id, msg, pool);
    // The single additions to the pool aren't checked one by one; this test after all of them
    // catches any that did not fit and rejects the whole identity.
    if (StrPool_overflowed(pool)) {
        Sip_dumpPool(pool);
        return false;
    }
    return ok;
}

// With cancelRule the question changes from "does this message belong to the transaction" to "is
// this the transaction that the CANCEL is aimed at". The method test then becomes "anything but
// CANCEL", since a CANCEL repeats the branch of the request it cancels.
bool SipTransId_matchMsg(const SIPTRANS_ID* id, const SipMsg* msg, bool outgoing, const StrPool* pool,
                         bool cancelRule) {
    (void)pool;
    const bool request = SipMsg_isRequest(msg);
    switch (id->eType) {
    case SIPTRANS_ID_TYPE_CLIENT: {
        // Responses pass here whatever outgoing says; only a request has to be one that we send.
        if (request && !outgoing) return false;
        // Only a warning, but the look-up still fails: without a Via the branch is null, and
        // equalExact refuses null.
        if (SipMsg_numVia(msg) == 0) warn("message without Via");
        if (!hasCookie(id->client.szBranch)) warn("client identity without a proper branch");
        if (!equalExact(branchOf(msg), id->client.szBranch)) return false;
        if (cancelRule) return !equalExact(id->client.szMethod, "CANCEL");
        return equalExact(cseqMethod(msg), id->client.szMethod);
    }
    case SIPTRANS_ID_TYPE_NEW_SERVER: {
        if (!request || outgoing) return false;
        const SipHdrVia* via = topVia(msg);
        if (!equalExact(branchOf(msg), id->newServer.szBranch)) return false;
        // Host names are case-insensitive, so this comparison ignores case while the branch must
        // match exactly.
        if (!via || !via->host || g_ascii_strcasecmp(via->host, id->newServer.szSentBy) != 0) return false;
        if (cancelRule) return !equalExact(id->newServer.szMethod, "CANCEL");
        // An ACK for a failed INVITE reuses the INVITE's branch but has its own method, so
        // comparing methods directly would miss it.
        if (SipMsg_getMethod(msg) == SIPMETHOD_ACK) return equalExact(id->newServer.szMethod, "INVITE");
        return equalExact(SipMsg_getMethodText(msg), id->newServer.szMethod);
    }
    case SIPTRANS_ID_TYPE_OLD_SERVER: {
        if (!request || outgoing) return false;
        const SIPTRANS_ID_OLD_SERVER& o = id->oldServer;
        if (!SipMsg_requestUrlEqual(msg, &o.RequestUrl, pool)) return false;
        if (!tagsAgree(tagOf(msg, SIPHDR_FROM), o.szFromTag)) return false;
        if (!equalExact(callIdOf(msg), o.szCallId)) return false;
        if (!SipMsg_viaEqual(msg, 0, &o.Via, pool)) return false;
        const SipHdrSlot* cseq = SipMsg_getHeader(msg, SIPHDR_CSEQ);
        // The number is compared without the method because ACK and CANCEL repeat the number of
        // the request they refer to: "7 INVITE" is followed by "7 ACK" or "7 CANCEL". A full CSeq
        // comparison would reject both.
        const bool sameNumber = cseq && (cseq->cseq.flags & 2) && cseq->cseq.number == o.CSeq.number;
        if (SipMsg_getMethod(msg) == SIPMETHOD_ACK) return tagsAgree(tagOf(msg, SIPHDR_TO), o.szInvResp) && sameNumber;
        if (cancelRule)
            return tagsAgree(tagOf(msg, SIPHDR_TO), o.szOrigToTag) && sameNumber &&
                   !equalExact(o.CSeq.method, "CANCEL");
        return tagsAgree(tagOf(msg, SIPHDR_TO), o.szOrigToTag) && SipMsg_cseqEqual(msg, &o.CSeq, pool);
    }
    default: return false;
    }
}

// Rebuilds both lists from nothing, so calling it on a map in use drops every live transaction.
// From here on the two counts add up to SIPTRANS_COUNT, and allocate and free each adjust both to
// keep it so.
void SipTransMap_init(SipTransMap* map) {
    map->pFreeList = nullptr;
    map->pInUseList = nullptr;
    for (int i = 0; i < SIPTRANS_COUNT; ++i) {
        SIPTRANS_ADDR* a = &map->aSipTransAddrs[i];
        a->wInd = i;
        a->bUsed = 0;
        a->Id.eType = SIPTRANS_ID_TYPE_UNDEF;
        pushFront(&map->pFreeList, a);  // the highest index ends at the head
    }
    map->iFreeCount = SIPTRANS_COUNT;
    map->iInUseCount = 0;
}

// Returns the entry's index, or -1 when no entry can be given or the message yields no identity.
int SipTransMap_allocate(SipTransMap* map, const SipMsg* msg, bool client) {
    // Calls keep a share of their own: other requests stop at N minus one per session.
    const int method = SipMsg_isRequest(msg) ? SipMsg_getMethod(msg) : SIPMETHOD_UNKNOWN;
    const bool callRequest = method == SIPMETHOD_INVITE || method == SIPMETHOD_BYE || method == SIPMETHOD_UPDATE;
    const int limit = callRequest ? SIPTRANS_COUNT : SIPTRANS_COUNT - SIPTRANS_SESSION_COUNT;
    if (map->iInUseCount > limit) return -1;
    // The entry is only looked at here and stays at the head of the free list until its identity
    // is complete. A failure below therefore needs no relinking and leaves the counts alone.
    SIPTRANS_ADDR* a = map->pFreeList;
    if (!a) return -1;
    g_assert(!a->bUsed);
    // The pool lies over the entry's own buffer and is set up again on each attempt, so strings
    // from an earlier use of the entry are void from this point.
    SipPool_init(&a->Pool, a->aPoolBuf, sizeof a->aPoolBuf, SIPTRANS_ID_POOL_PARAMS, SIPTRANS_ID_POOL_URL_HEADERS);
    if (!SipTransId_initFromMsg(&a->Id, msg, client, &a->Pool)) {
        a->Id.eType = SIPTRANS_ID_TYPE_UNDEF;
        return -1;
    }
    unlink(&map->pFreeList, a);
    a->bUsed = 1;
    g_assert(a->pPrevious == nullptr);
    pushFront(&map->pInUseList, a);
    ++map->iInUseCount;
    --map->iFreeCount;
    return a->wInd;
}

// Returns false for an index out of range or an entry already free, so a second free can't link
// the entry twice or upset the counts. The freed entry goes to the head: after freeing 5, the next
// successful allocation returns 5 again, so an index kept too long may soon denote another
// transaction.
bool SipTransMap_free(SipTransMap* map, int index) {
    if (index < 0 || index >= SIPTRANS_COUNT) return false;
    SIPTRANS_ADDR* a = &map->aSipTransAddrs[index];
    if (!a->bUsed) return false;
    unlink(&map->pInUseList, a);
    a->bUsed = 0;
    a->Id.eType = SIPTRANS_ID_TYPE_UNDEF;
    pushFront(&map->pFreeList, a);
    --map->iInUseCount;
    ++map->iFreeCount;
    return true;
}

// The result is the index itself, not a truth value: a used entry 0 gives 0, so callers must
// compare with -1.
int SipTransMap_isUsed(const SipTransMap* map, int index) {
    return index >= 0 && index < SIPTRANS_COUNT && map->aSipTransAddrs[index].bUsed ? index : -1;
}

// Walks the in-use list from the newest entry to the oldest and stops at the first match. Each
// entry is compared using its own pool, which its identity's strings come from.
int SipTransMap_lookupByMsg(SipTransMap* map, const SipMsg* msg, bool outgoing) {
    for (SIPTRANS_ADDR* a = map->pInUseList; a; a = a->pNext) {
        g_assert(a->bUsed);
        if (SipTransId_matchMsg(&a->Id, msg, outgoing, &a->Pool, false)) return a->wInd;
    }
    return -1;
}

int SipTransMap_lookupCancelTrans(SipTransMap* map, const SipMsg* cancel) {
    if (!SipMsg_isRequest(cancel))
        warn("CANCEL look-up with a response");
    else if (SipMsg_getMethod(cancel) != SIPMETHOD_CANCEL)
        warn("CANCEL look-up with another method");
    // Passing true for outgoing limits the search to client transactions, as both server forms
    // refuse outgoing messages. The warnings above don't stop the search.
    for (SIPTRANS_ADDR* a = map->pInUseList; a; a = a->pNext)
        if (SipTransId_matchMsg(&a->Id, cancel, true, &a->Pool, true)) return a->wInd;
    return -1;
}

// Prints the used entries in index order, not list order, and then the list heads and counts. The
// log argument matters only when toLog is true; otherwise the text goes to standard output.
void SipTransMap_print(const SipTransMap* map, LogModule* log, bool toLog) {
    // Formats into a local buffer first, so both outputs share one path; a line longer than 255
    // characters is cut off.
    auto line = [&](const char* format, ...) {
        char text[256];
        va_list ap;
        va_start(ap, format);
        vsnprintf(text, sizeof text, format, ap);
        va_end(ap);
        if (toLog)
            fsm_log(log, FSM_LOG_INFO, "%s", text);
        else
            printf("%s\n", text);
    };
    for (int i = 0; i < SIPTRANS_COUNT; ++i) {
        const SIPTRANS_ADDR* a = &map->aSipTransAddrs[i];
        if (!a->bUsed) continue;
        line("SipTransmap entry %d: Used", i);
        line("SIPTRANS_ADDR {");
        line("    bUsed: %s", a->bUsed ? "YES" : "NO");
        line("    wInd: %d", int(a->wInd));
        line("    pPrevious: %p", static_cast<const void*>(a->pPrevious));
        line("    pNext: %p", static_cast<const void*>(a->pNext));
        line("SIPTRANS_ID {");
        // Null stands for a type value outside the known four, which is then printed as a number.
        const char* name = typeName(a->Id.eType);
        if (name)
            line("    eType: %s", name);
        else
            line("    eType: Unknown (%u)", unsigned(a->Id.eType));
        if (a->Id.eType == SIPTRANS_ID_TYPE_CLIENT) {
            line("SIPTRANS_ID_CLIENT {");
            line("    szBranch: %s", a->Id.client.szBranch ? a->Id.client.szBranch : "(null)");
            line("    szMethod: %s", a->Id.client.szMethod ? a->Id.client.szMethod : "(null)");
            line("}");
        } else if (a->Id.eType == SIPTRANS_ID_TYPE_NEW_SERVER) {
            line("SIPTRANS_ID_NEW_SERVER {");
            line("    szBranch: %s", a->Id.newServer.szBranch ? a->Id.newServer.szBranch : "(null)");
            line("    szSentBy: %s", a->Id.newServer.szSentBy ? a->Id.newServer.szSentBy : "(null)");
            line("    szMethod: %s", a->Id.newServer.szMethod ? a->Id.newServer.szMethod : "(null)");
            line("}");
        } else if (a->Id.eType == SIPTRANS_ID_TYPE_OLD_SERVER) {
            line("SIPTRANS_ID_OLD_SERVER {");
            line("    szFromTag: %s", a->Id.oldServer.szFromTag ? a->Id.oldServer.szFromTag : "(null)");
            line("    szOrigToTag: %s", a->Id.oldServer.szOrigToTag ? a->Id.oldServer.szOrigToTag : "(null)");
            line("    szCallId: %s", a->Id.oldServer.szCallId ? a->Id.oldServer.szCallId : "(null)");
            line("}");
        }
        line("}");
        line("}");
    }
    line("aSipTransAddrs: %p", static_cast<const void*>(map->aSipTransAddrs));
    line("pFreeList     : %p", static_cast<const void*>(map->pFreeList));
    line("pInUseList    : %p", static_cast<const void*>(map->pInUseList));
    line("iFreeCount    : %d", int(map->iFreeCount));
    line("iInUseCount   : %d", int(map->iInUseCount));
}

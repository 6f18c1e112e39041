// The ICE agent (RFC 5245, full ICE, regular nomination).
#include "icelib.h"

#include "sockaddr_util.h"

#include <glib.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Exactly 64 characters, so each six-bit value from 0 to 63 picks one of them, evenly and without
// a range check.
const char kCredentialChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

const sockaddr* sa(const sockaddr_storage& s) { return reinterpret_cast<const sockaddr*>(&s); }

// A missing address matches nothing, not even another missing one, so callers may pass null
// pointers straight on.
bool sameAddr(const sockaddr* a, const sockaddr* b) { return a && b && sockaddr_equalAddrAndPort(a, b); }

// Returned by value, so that in a log call the text from c_str() lives until that call has ended.
// Null and non-IP addresses become "[none]".
std::string addrText(const sockaddr* a)
{
  char text[128] = "";
  if (a && sockaddr_hasIpFamily(a)) sockaddr_formatText(a, text, sizeof text, true);
  else g_strlcpy(text, "[none]", sizeof text);
  return text;
}

// Random bytes from the cryptographic source of the STUN transaction ids.
void randomBytes(uint8_t* out, size_t n)
{
  while (n > 0) {
    StunMsgId id;
    stunlib_createTransId(&id);
    // Each round draws a new id, takes what is still wanted from its front and drops the rest, so
    // no octet serves twice.
    const size_t take = std::min(n, sizeof id.octet);
    memcpy(out, id.octet, take);
    out += take;
    n -= take;
  }
  // id went out of scope; nothing of it is kept.
}

// dst needs chars + 1 bytes. Five characters use 30 of a word's 32 bits, so the 8-character ufrag
// takes two words (5 + 3) and the 32-character password seven (six times 5, then 2).
void createCredential(char* dst, size_t chars)
{
  // Each 32-bit number gives five characters from its lowest six bits up.
  size_t written = 0;
  while (written < chars) {
    uint32_t word = 0;
    randomBytes(reinterpret_cast<uint8_t*>(&word), sizeof word);
    for (int k = 0; k < 5 && written < chars; ++k) {
      dst[written++] = kCredentialChars[word & 0x3f];
      word >>= 6;
    }
  }
  dst[written] = 0;
}

// The number that settles a role conflict in ICELIB_incommingBindingRequest. ICELIB_Start and
// ICELIB_restartAgent each draw a new one.
uint64_t createTieBreaker()
{
  uint64_t value = 0;
  randomBytes(reinterpret_cast<uint8_t*>(&value), sizeof value);
  return value;
}

// Becomes the top byte of a candidate's priority. Relayed candidates get 0 and so rank below the
// other three types, whatever their component.
uint32_t typePreference(ICE_CANDIDATE_TYPE type)
{
  switch (type) {
    case ICE_CAND_TYPE_HOST: return 126;
    case ICE_CAND_TYPE_PRFLX: return 110;
    case ICE_CAND_TYPE_SRFLX: return 100;
    default: return 0;
  }
}

// Local candidates have one foundation per type. Equal pair foundations are frozen and thawed
// together, so two host candidates facing the same remote foundation form one group.
// Peer-reflexive candidates found by checks are given the same "2" where they are made.
const char* foundationOf(ICE_CANDIDATE_TYPE type)
{
  switch (type) {
    case ICE_CAND_TYPE_HOST: return "1";
    case ICE_CAND_TYPE_SRFLX: return "3";
    case ICE_CAND_TYPE_RELAY: return "4";
    case ICE_CAND_TYPE_PRFLX: return "2";
    default: return "u";
  }
}

// A scale of its own, apart from the priorities. pairScore adds these values, and
// nominateRegularIfComplete compares the weighted sum with 150, which is just the score of a host
// to host pair.
uint32_t nominationTypeValue(ICE_CANDIDATE_TYPE type)
{
  switch (type) {
    case ICE_CAND_TYPE_HOST: return 50;
    case ICE_CAND_TYPE_SRFLX: return 25;
    case ICE_CAND_TYPE_PRFLX: return 20;
    case ICE_CAND_TYPE_RELAY: return 10;
    default: return 0;
  }
}

// The pair priority formula of RFC 5245. The widening to 64 bits comes before the arithmetic,
// which would otherwise wrap. With priorities 5 (controlling) and 3 (controlled) it gives 3 * 2^32
// + 10 + 1; with the two exchanged, the last 1 is missing.
uint64_t pairPriority(uint32_t controllingPrio, uint32_t controlledPrio)
{
  const uint64_t g = controllingPrio, d = controlledPrio;
  return (uint64_t(1) << 32) * std::min(g, d) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

// Orders the two priorities by role rather than by side, so both agents compute the same number
// for the same pair. It therefore has to be redone for every pair when the role changes. A pair
// lacking a candidate keeps its old value.
void computePairPriority(ICELIB_LIST_PAIR* pair, bool controlling)
{
  if (!pair->pLocalCandidate || !pair->pRemoteCandidate) return;
  const uint32_t local = pair->pLocalCandidate->priority, remote = pair->pRemoteCandidate->priority;
  pair->pairPriority = controlling ? pairPriority(local, remote) : pairPriority(remote, local);
}

// Highest priority first, equal ones in their former order. The records themselves move, so a
// pointer to a pair is stale after this call; hold the pair's id instead and look it up again.
void sortPairs(ICELIB_LIST_PAIR* pairs, uint32_t count)
{
  std::stable_sort(pairs, pairs + count, [](const ICELIB_LIST_PAIR& a, const ICELIB_LIST_PAIR& b) {
    return a.pairPriority > b.pairPriority;
  });
}

void setPairState(const ICELIB_INSTANCE* agent, ICELIB_LIST_PAIR* pair, ICELIB_PAIR_STATE state)
{
  if (pair->pairState != state)
    ICELIB_log(agent, ICELIB_logDebug, "Pair 0x%p changing state old=%s new=%s\n", static_cast<void*>(pair),
               ICELIB_toString_CheckListPairState(pair->pairState), ICELIB_toString_CheckListPairState(state));
  pair->pairState = state;
}

// Check lists and the agent change state only here: every change is logged.
void setCheckListState(const ICELIB_INSTANCE* agent, ICELIB_CHECKLIST* cl, ICELIB_CHECKLIST_STATE state)
{
  if (cl->checkListState == state) return;
  // The list number is worked out from the record's position, so cl must be an element of the
  // agent's own array. Logging comes before the assignment because the old name is needed.
  ICELIB_log(agent, ICELIB_logInfo, "Checklist %d changing state old=%s new=%s", int(cl - agent->streamControllers),
             ICELIB_toString_CheckListState(cl->checkListState), ICELIB_toString_CheckListState(state));
  cl->checkListState = state;
}

// Does nothing when the state is unchanged, so a log line stands for a real transition.
void setAgentState(ICELIB_INSTANCE* agent, ICELIB_STATE state)
{
  if (agent->iceState == state) return;
  ICELIB_log(agent, ICELIB_logInfo, "ICE changing state old=%s new=%s", ICELIB_toString_AgentState(agent->iceState),
             ICELIB_toString_AgentState(state));
  agent->iceState = state;
}

// Remote foundation first, then the local one: "1" and "3" give "13". A buffer of twice
// ICE_MAX_FOUNDATION_LENGTH holds two texts of 32 characters and the terminator. A missing
// candidate adds nothing.
void pairFoundation(const ICELIB_LIST_PAIR* pair, char* out, size_t size)
{
  snprintf(out, size, "%s%s", pair->pRemoteCandidate ? pair->pRemoteCandidate->foundation : "",
           pair->pLocalCandidate ? pair->pLocalCandidate->foundation : "");
}

bool samePairFoundation(const ICELIB_LIST_PAIR* a, const ICELIB_LIST_PAIR* b)
{
  char fa[2 * ICE_MAX_FOUNDATION_LENGTH], fb[2 * ICE_MAX_FOUNDATION_LENGTH];
  pairFoundation(a, fa, sizeof fa);
  pairFoundation(b, fb, sizeof fb);
  return strcmp(fa, fb) == 0;
}

// The lookup to use after anything that sorts or removes pairs. Null when the pair has been
// removed since its id was noted, for example while the id sat in the triggered ring.
ICELIB_LIST_PAIR* findPairById(ICELIB_CHECKLIST* cl, uint32_t id)
{
  for (uint32_t i = 0; i < cl->numberOfPairs; ++i)
    if (cl->checkListPairs[i].pairId == id) return &cl->checkListPairs[i];
  return nullptr;
}

ICELIB_LIST_PAIR* findValidById(ICELIB_CHECKLIST* cl, uint32_t id)
{
  for (uint32_t i = 0; i < cl->validList.numberOfElements; ++i)
    if (cl->validList.pairs[i].pairId == id) return &cl->validList.pairs[i];
  return nullptr;
}

// Follows the link from a check pair to the valid pair it produced. If several refer to it, the
// one with the highest priority is found first, as the valid list is sorted.
ICELIB_LIST_PAIR* findValidReferringTo(ICELIB_CHECKLIST* cl, uint32_t checkPairId)
{
  for (uint32_t i = 0; i < cl->validList.numberOfElements; ++i)
    if (cl->validList.pairs[i].refersToPairId == checkPairId) return &cl->validList.pairs[i];
  return nullptr;
}

// Compares addresses and ports, not candidate pointers, so it also finds a pair whose candidate is
// held in another record with the same address.
ICELIB_LIST_PAIR* findPairByAddresses(ICELIB_CHECKLIST* cl, const sockaddr* local, const sockaddr* remote)
{
  for (uint32_t i = 0; i < cl->numberOfPairs; ++i) {
    ICELIB_LIST_PAIR* p = &cl->checkListPairs[i];
    if (p->pLocalCandidate && p->pRemoteCandidate && sameAddr(sa(p->pLocalCandidate->connectionAddr), local) &&
        sameAddr(sa(p->pRemoteCandidate->connectionAddr), remote))
      return p;
  }
  return nullptr;
}

const ICE_CANDIDATE* findCandidate(const ICE_MEDIA_STREAM* stream, const sockaddr* addr)
{
  for (uint32_t i = 0; i < stream->numberOfCandidates; ++i)
    if (sameAddr(sa(stream->candidate[i].connectionAddr), addr)) return &stream->candidate[i];
  return nullptr;
}

// True for an empty list as well, so callers test numberOfPairs first where an empty list must not
// count.
bool allPairsInState(const ICELIB_CHECKLIST* cl, ICELIB_PAIR_STATE state)
{
  for (uint32_t i = 0; i < cl->numberOfPairs; ++i)
    if (cl->checkListPairs[i].pairState != state) return false;
  return true;
}

// Check lists and valid lists are both re-sorted, so pointers to pairs are stale afterwards, while
// pointers to the check lists themselves remain good.
void recomputeAllPriorities(ICELIB_INSTANCE* agent)
{
  for (uint32_t c = 0; c < agent->numberOfMediaStreams; ++c) {
    ICELIB_CHECKLIST* cl = &agent->streamControllers[c];
    for (uint32_t i = 0; i < cl->numberOfPairs; ++i) computePairPriority(&cl->checkListPairs[i], agent->iceControlling);
    sortPairs(cl->checkListPairs, cl->numberOfPairs);
    for (uint32_t i = 0; i < cl->validList.numberOfElements; ++i)
      computePairPriority(&cl->validList.pairs[i], agent->iceControlling);
    sortPairs(cl->validList.pairs, cl->validList.numberOfElements);
  }
}

// The swap must come before the recomputation, which reads iceControlling to put the two
// priorities in order.
void changeRole(ICELIB_INSTANCE* agent)
{
  std::swap(agent->iceControlling, agent->iceControlled);
  recomputeAllPriorities(agent);
  ICELIB_log(agent, ICELIB_logInfo, "Changing role, iceControlling now: %d!", agent->iceControlling);
}

// ---- check lists ------------------------------------------------------------------

void setInitialStates(const ICELIB_INSTANCE* agent, ICELIB_CHECKLIST* cl)
{
  for (uint32_t i = 0; i < cl->numberOfPairs; ++i) {
    ICELIB_LIST_PAIR* p = &cl->checkListPairs[i];
    if (p->pairState == ICELIB_PAIR_FROZEN) continue;
    setPairState(agent, p, ICELIB_PAIR_WAITING);
    for (uint32_t j = i + 1; j < cl->numberOfPairs; ++j)
      if (samePairFoundation(p, &cl->checkListPairs[j])) setPairState(agent, &cl->checkListPairs[j], ICELIB_PAIR_FROZEN);
  }
}

// Holds back a list until a success elsewhere thaws it, through unfreezeAfterSuccess or
// updateCheckListAfterResponse.
void freezeAll(const ICELIB_INSTANCE* agent, ICELIB_CHECKLIST* cl)
{
  for (uint32_t i = 0; i < cl->numberOfPairs; ++i) setPairState(agent, &cl->checkListPairs[i], ICELIB_PAIR_FROZEN);
}

// Leaves the valid list alone: the nominated pairs there are still read after the check pairs are
// gone. The component list goes too, as it was derived from the pairs.
void clearPairs(ICELIB_CHECKLIST* cl)
{
  memset(cl->checkListPairs, 0, sizeof cl->checkListPairs);
  cl->numberOfPairs = 0;
  memset(&cl->componentList, 0, sizeof cl->componentList);
}

// Pairs the candidates of both sides, sorts, prunes and collects the components. True means the
// list is RUNNING and its pairs are PAIRED, ready for setInitialStates. On false formCheckLists
// freezes whatever pairs there are.
bool makeCheckList(ICELIB_INSTANCE* agent, ICELIB_CHECKLIST* cl, uint32_t id, const ICE_MEDIA_STREAM* local,
                   const ICE_MEDIA_STREAM* remote)
{
  // ufragLocal is null before the first forming and after ICELIB_restartAgent. Otherwise it points
  // at this line's own ufrag, so a list formed before is recognised here: it loses its pairs,
  // counts as COMPLETED and keeps its valid list.
  if (cl->ufragLocal && strcmp(cl->ufragLocal, local->ufrag) == 0) {
    ICELIB_log(agent, ICELIB_logDebug, "Ufrag already present in checklist Ignoring (No restart detected)\n");
    clearPairs(cl);
    setCheckListState(agent, cl, ICELIB_CHECKLIST_COMPLETED);
    return false;
  }
  clearPairs(cl);
  setCheckListState(agent, cl, ICELIB_CHECKLIST_IDLE);
  cl->timerRunning = false;
  cl->stopChecks = false;
  cl->nextPairId = 0;
  cl->id = id;
  cl->ufragLocal = local->ufrag;
  cl->passwdLocal = local->passwd;
  cl->ufragRemote = remote->ufrag;
  cl->passwdRemote = remote->passwd;
  // The configured limit can only lower the array size. A limit of 0 yields no pairs at all.
  const uint32_t maxPairs = std::min<uint32_t>(agent->iceConfiguration.maxCheckListPairs, ICELIB_MAX_PAIRS);

  for (uint32_t l = 0; l < local->numberOfCandidates; ++l) {
    // The limit applies before sorting. Local candidates are stored highest first, so what is cut
    // off belongs to the later, lower ones.
    for (uint32_t r = 0; r < remote->numberOfCandidates && cl->numberOfPairs < maxPairs; ++r) {
      const ICE_CANDIDATE* lc = &local->candidate[l];
      const ICE_CANDIDATE* rc = &remote->candidate[r];
      // A check can only run between addresses of one family, and each component has to be
      // connected on its own.
      if (lc->componentid != rc->componentid || lc->connectionAddr.ss_family != rc->connectionAddr.ss_family) continue;
      ICELIB_LIST_PAIR* p = &cl->checkListPairs[cl->numberOfPairs++];
      memset(p, 0, sizeof *p);
      p->pairState = ICELIB_PAIR_PAIRED;
      // Ids are the list number times 100 plus a running number from 1: the third pair of list 2
      // is 203. Removed pairs do not give their number back, as the count only goes up.
      p->pairId = id * 100 + ++cl->nextPairId;
      p->pLocalCandidate = lc;
      p->pRemoteCandidate = rc;
      computePairPriority(p, agent->iceControlling);
    }
  }
  sortPairs(cl->checkListPairs, cl->numberOfPairs);

  // The host candidates that stand in for server-reflexive ones below, held at index componentid -
  // 1. Only components 1 and 2 have a place here.
  const ICE_CANDIDATE* base[2] = {nullptr, nullptr};
  for (uint32_t l = 0; l < local->numberOfCandidates; ++l) {
    const ICE_CANDIDATE* c = &local->candidate[l];
    if (c->type == ICE_CAND_TYPE_HOST && (c->componentid == 1 || c->componentid == 2)) base[c->componentid - 1] = c;
  }
  // The list stays IDLE in this case. The later steps need a host candidate to replace reflexive
  // ones with.
  if (!base[0] && !base[1]) {
    ICELIB_log(agent, ICELIB_logError, "Base addresses not found!");
    return false;
  }

  // Pruning: a server-reflexive local candidate is replaced by its base; then
  // a pair repeating a higher one is emptied.
  for (uint32_t i = 0; i < cl->numberOfPairs; ++i) {
    ICELIB_LIST_PAIR* p = &cl->checkListPairs[i];
    // Checks are sent from the base in any case, so the reflexive address would only repeat them.
    // A reflexive candidate of another component, or one without a base, leaves a null here and
    // its pair is dropped below. The pair keeps its place and the priority computed from the
    // reflexive candidate.
    if (p->pLocalCandidate->type == ICE_CAND_TYPE_SRFLX) {
      const uint32_t comp = p->pLocalCandidate->componentid;
      p->pLocalCandidate = (comp == 1 || comp == 2) ? base[comp - 1] : nullptr;
    }
  }
  for (uint32_t i = 0; i < cl->numberOfPairs; ++i) {
    ICELIB_LIST_PAIR* p = &cl->checkListPairs[i];
    if (!p->pLocalCandidate) continue;
    // The list is sorted, so of two equal pairs the later one is lower and goes. Host H and
    // reflexive S, both paired with remote R, have become H-R twice; the first remains.
    for (uint32_t j = i + 1; j < cl->numberOfPairs; ++j) {
      ICELIB_LIST_PAIR* q = &cl->checkListPairs[j];
      if (q->pLocalCandidate == p->pLocalCandidate && q->pRemoteCandidate == p->pRemoteCandidate)
        q->pLocalCandidate = nullptr;
    }
  }
  // Closes the gaps in place. kept never runs ahead of i, so no pair is overwritten before it has
  // been copied, and the order by priority survives.
  uint32_t kept = 0;
  for (uint32_t i = 0; i < cl->numberOfPairs; ++i) {
    if (!cl->checkListPairs[i].pLocalCandidate) continue;
    if (kept != i) cl->checkListPairs[kept] = cl->checkListPairs[i];
    ++kept;
  }
  // Clears the copies left behind the new end, so no stale ids or candidate pointers stay there.
  for (uint32_t i = kept; i < cl->numberOfPairs; ++i) memset(&cl->checkListPairs[i], 0, sizeof cl->checkListPairs[i]);
  cl->numberOfPairs = kept;

  // Only components that still have a pair after pruning are listed. Completion is later judged
  // against this list, so a component without pairs does not hold it up. Ids are searched for, not
  // used as an index, as they can be larger than the array.
  for (uint32_t i = 0; i < cl->numberOfPairs; ++i) {
    const uint32_t comp = cl->checkListPairs[i].pLocalCandidate->componentid;
    bool known = false;
    for (uint32_t k = 0; k < cl->componentList.numberOfComponents; ++k) known = known || cl->componentList.componentIds[k] == comp;
    if (known) continue;
    if (cl->componentList.numberOfComponents >= ICELIB_MAX_COMPONENTS) {
      ICELIB_log(agent, ICELIB_logError, "Component list is full!");
      return false;
    }
    cl->componentList.componentIds[cl->componentList.numberOfComponents++] = comp;
  }
  setCheckListState(agent, cl, ICELIB_CHECKLIST_RUNNING);
  ICELIB_log(agent, ICELIB_logDebug, "Checklist generated, pair count: %d", int(cl->numberOfPairs));
  return true;
}

// Media lines are matched by index, and a line that only one side has is left out. Only the first
// list that forms starts checking; the others wait frozen, so that early checks go to one stream
// and their results can thaw matching pairs in the rest.
void formCheckLists(ICELIB_INSTANCE* agent)
{
  agent->numberOfMediaStreams =
      std::min(agent->localIceMedia.numberOfICEMediaLines, agent->remoteIceMedia.numberOfICEMediaLines);
  agent->numberOfMediaStreams = std::min<uint32_t>(agent->numberOfMediaStreams, ICELIB_MAX_NO_OF_MEDIALINES);
  bool first = true;
  for (uint32_t i = 0; i < agent->numberOfMediaStreams; ++i) {
    ICELIB_CHECKLIST* cl = &agent->streamControllers[i];
    const bool formed = makeCheckList(agent, cl, i, &agent->localIceMedia.mediaStream[i],
                                      &agent->remoteIceMedia.mediaStream[i]);
    if (formed && first) {
      setInitialStates(agent, cl);
      first = false;
    } else {
      freezeAll(agent, cl);
    }
  }
}

// ---- checks --------------------------------------------------------------------------

void scheduleCheck(ICELIB_INSTANCE* agent, ICELIB_CHECKLIST* cl, ICELIB_LIST_PAIR* pair)
{
  StunMsgId id;
  stunlib_createTransId(&id);
  // With five ids already stored, the check still goes out but its id is not kept, so a response
  // to it finds no pair.
  if (pair->numberOfTransactionIds >= ICELIB_MAX_NO_OF_TRANSID)
    ICELIB_log(agent, ICELIB_logWarning, "To many transaction ID per pair");
  else
    pair->transactionIdTable[pair->numberOfTransactionIds++] = id;
  if (!agent->cbRequest.fn) return;
  ICELIB_log(agent, ICELIB_logDebug, "Scheduling check");
  if (pair->useCandidate) ICELIB_log(agent, ICELIB_logDebug, "Pair has USE_CANDIDATE");
  if (agent->iceControlling && agent->iceControlled)
    ICELIB_log(agent, ICELIB_logWarning, "Sending connectivitycheck with both controlling and controlled set");
  // Remembered because the agent's role may change before the response arrives; the handling of
  // error 487 compares the two.
  pair->sentControlling = agent->iceControlling;
  // The receiver's ufrag comes first. The peer builds its expected text as its own ufrag, a colon
  // and ours, which is this same string.
  char username[ICELIB_UFRAG_PAIR_LENGTH];
  if (cl->ufragRemote && cl->ufragLocal && cl->ufragRemote[0] && cl->ufragLocal[0])
    snprintf(username, sizeof username, "%s:%s", cl->ufragRemote, cl->ufragLocal);
  else
    g_strlcpy(username, "--no_ufrags--", sizeof username);
  const ICE_CANDIDATE* lc = pair->pLocalCandidate;
  ICELIB_log(agent, ICELIB_logDebug, "Scheduling a check to: %s", addrText(sa(pair->pRemoteCandidate->connectionAddr)).c_str());
  // The priority sent is the one a peer-reflexive candidate would have: for component 1 it is 110
  // * 2^24 + 65535 * 256 + 255 = 1862270975. A peer that does not know our address yet gives it to
  // the candidate it creates, as ICELIB_incommingBindingRequest does here.
  agent->cbRequest.fn(agent->cbRequest.userData, sa(pair->pRemoteCandidate->connectionAddr), sa(lc->connectionAddr),
                      lc->userValue1, lc->userValue2, lc->componentid, lc->type == ICE_CAND_TYPE_RELAY, username,
                      cl->passwdRemote ? cl->passwdRemote : "",
                      ICELIB_calculatePriority(ICE_CAND_TYPE_PRFLX, lc->componentid), pair->useCandidate,
                      agent->iceControlling, agent->iceControlled, agent->tieBreaker, id);
}

// Sends an ordinary check when useCandidate is unset, and otherwise one nominating check. A
// SUCCEEDED pair keeps its state while it is nominated, so updateCheckListAfterResponse still
// counts it as settled.
void scheduleSingle(ICELIB_INSTANCE* agent, ICELIB_CHECKLIST* cl, ICELIB_LIST_PAIR* pair)
{
  if (pair->pairState != ICELIB_PAIR_SUCCEEDED) {
    setPairState(agent, pair, ICELIB_PAIR_INPROGRESS);
    if (!pair->useCandidate) scheduleCheck(agent, cl, pair);
  } else if (!pair->useCandidate) {
    ICELIB_log(agent, ICELIB_logWarning, "Scheduling SUCCEEDED check without USE_CANDIDATE flag set");
    scheduleCheck(agent, cl, pair);
  }
  // Nominating checks pass through this one place, whatever the pair state, so the flag
  // sentUseCandidateAlready covers them all.
  if (pair->useCandidate) {
    if (pair->sentUseCandidateAlready) {
      ICELIB_log(agent, ICELIB_logWarning, "Ignoring attempt to send USE_CANDIDATE check twice");
    } else {
      scheduleCheck(agent, cl, pair);
      pair->sentUseCandidateAlready = true;
    }
  }
  ICELIB_log(agent, ICELIB_logDebug, "Check for stramcontroller[%i] was scheduled", int(cl->id));
}

// Picks in three steps: a triggered check, then the highest WAITING pair, then the highest FROZEN
// one. The ring comes before the stopChecks test on purpose: nominations are queued there after
// the ordinary checks were stopped.
ICELIB_LIST_PAIR* findPairToSchedule(ICELIB_INSTANCE* agent, ICELIB_CHECKLIST* cl)
{
  if (!ICELIB_fifoIsEmpty(&cl->fifo)) {
    const uint32_t id = ICELIB_fifoGet(&cl->fifo);
    // The ring can hold nothing but removed slots and still not count as empty, in which case the
    // search goes on with the ordinary pairs.
    if (id != ICELIB_FIFO_ELEMENT_EMPTY) {
      // The ring stores ids since pairs move when they are sorted. A pair that was removed in the
      // meantime is simply not found.
      ICELIB_LIST_PAIR* p = findPairById(cl, id);
      if (!p) {
        ICELIB_log(agent, ICELIB_logDebug, "Could not find pair by Id: %u", id);
      } else {
        ICELIB_log(agent, ICELIB_logDebug, "\33[1;34m Schedueling Triggered Check\33[0m.");
        if (p->useCandidate) ICELIB_log(agent, ICELIB_logDebug, "FIFO pair has USE_CANDIDATE");
        return p;
      }
    }
  }
  if (cl->stopChecks) {
    ICELIB_log(agent, ICELIB_logDebug, "Checklist is stopped. No pair to schedule.");
    return nullptr;
  }
  for (uint32_t i = 0; i < cl->numberOfPairs; ++i)
    if (cl->checkListPairs[i].pairState == ICELIB_PAIR_WAITING) return &cl->checkListPairs[i];
  for (uint32_t i = 0; i < cl->numberOfPairs; ++i)
    if (cl->checkListPairs[i].pairState == ICELIB_PAIR_FROZEN) {
      // Goes through WAITING, so the log shows the thaw before scheduleSingle sets INPROGRESS.
      setPairState(agent, &cl->checkListPairs[i], ICELIB_PAIR_WAITING);
      ICELIB_log(agent, ICELIB_logDebug, "Schedueling pair form CHECKLIST.");
      return &cl->checkListPairs[i];
    }
  return nullptr;
}

// Sends at most one check per tick for the whole agent. The starting list moves on by one each
// tick: with three lists and index 0 the order is 1, 2, 0, so a busy list cannot starve the
// others.
void tickStreamController(ICELIB_INSTANCE* agent)
{
  const uint32_t n = agent->numberOfMediaStreams;
  if (n == 0) return;
  const uint32_t start = (agent->roundRobinCheckListIndex + 1) % n;
  agent->roundRobinCheckListIndex = start;
  for (uint32_t k = 0; k < n; ++k) {
    ICELIB_CHECKLIST* cl = &agent->streamControllers[(start + k) % n];
    // A waiting pair restarts a list that had gone quiet, for example after another list's success
    // thawed it.
    for (uint32_t i = 0; i < cl->numberOfPairs; ++i)
      if (cl->checkListPairs[i].pairState == ICELIB_PAIR_WAITING) cl->timerRunning = true;
    if (!cl->timerRunning) continue;
    ICELIB_LIST_PAIR* pair = findPairToSchedule(agent, cl);
    if (!pair) {
      ICELIB_log(agent, ICELIB_logDebug, "Setting timerRunning to false");
      // Nothing to send in this list, so the turn passes to the next one within the same tick.
      cl->timerRunning = false;
      continue;
    }
    scheduleSingle(agent, cl, pair);
    return;
  }
}

// Copies the remote side of the nominated pairs for the caller. The valid list is sorted, so the
// first nominated pair per component has the highest priority and later ones are passed over.
// Components other than 1 and 2 are not reported.
void fillActiveRemoteCandidates(ICELIB_CHECKLIST* cl)
{
  memset(&cl->remoteCandidates, 0, sizeof cl->remoteCandidates);
  for (uint32_t i = 0; i < cl->validList.numberOfElements; ++i) {
    const ICELIB_LIST_PAIR* v = &cl->validList.pairs[i];
    if (!v->isNominated || !v->pRemoteCandidate || !v->pLocalCandidate) continue;
    const uint32_t comp = v->pLocalCandidate->componentid;
    if (comp != 1 && comp != 2) continue;
    ICE_REMOTE_CANDIDATE* slot = &cl->remoteCandidates.remoteCandidate[comp - 1];
    if (slot->componentId) continue;
    slot->componentId = v->pRemoteCandidate->componentid;
    slot->connectionAddr = v->pRemoteCandidate->connectionAddr;
    slot->type = v->pRemoteCandidate->type;
    ++cl->remoteCandidates.numberOfComponents;
  }
}

// Moves the later pairs down by one, so pointers to them then show their successors. index must be
// below numberOfPairs, or the count would drop below the real pairs.
void removePair(ICELIB_CHECKLIST* cl, uint32_t index)
{
  for (uint32_t i = index; i + 1 < cl->numberOfPairs; ++i) cl->checkListPairs[i] = cl->checkListPairs[i + 1];
  --cl->numberOfPairs;
  memset(&cl->checkListPairs[cl->numberOfPairs], 0, sizeof cl->checkListPairs[0]);
}

// Applies the nominations in the valid list. Pairs of a nominated component that have not been
// checked yet are dropped, and the list completes when each of its components has a nominated
// pair. With components 1 and 2 and a nomination for 1 only, it stays RUNNING.
void updateCheckListStateConcluding(ICELIB_INSTANCE* agent, ICELIB_CHECKLIST* cl)
{
  bool componentDone[ICELIB_MAX_COMPONENTS] = {};
  bool anyNominated = false;
  for (uint32_t v = 0; v < cl->validList.numberOfElements; ++v) {
    const ICELIB_LIST_PAIR* vp = &cl->validList.pairs[v];
    if (!vp->isNominated || !vp->pLocalCandidate) continue;
    anyNominated = true;
    const uint32_t comp = vp->pLocalCandidate->componentid;
    for (uint32_t i = 0; i < cl->numberOfPairs;) {
      ICELIB_LIST_PAIR* p = &cl->checkListPairs[i];
      if ((p->pairState == ICELIB_PAIR_WAITING || p->pairState == ICELIB_PAIR_FROZEN) && p->pLocalCandidate &&
          p->pLocalCandidate->componentid == comp) {
        // The id has to leave the ring with the pair, or it would take up a slot until its turn
        // came.
        ICELIB_fifoRemove(&cl->fifo, p->pairId);
        setPairState(agent, p, ICELIB_PAIR_REMOVED);
        p->pairPriority = 0;
        removePair(cl, i);
        // i stays as it is, because the next pair has just moved into this slot.
        continue;
      }
      ++i;
    }
    for (uint32_t k = 0; k < cl->componentList.numberOfComponents; ++k)
      if (cl->componentList.componentIds[k] == comp) componentDone[k] = true;
  }
  if (!anyNominated) return;
  uint32_t done = 0;
  for (uint32_t k = 0; k < cl->componentList.numberOfComponents; ++k) done += componentDone[k] ? 1 : 0;
  if (done == cl->componentList.numberOfComponents) {
    ICELIB_log(agent, ICELIB_logDebug, "8.1.2 Media stream COMPLETED");
    setCheckListState(agent, cl, ICELIB_CHECKLIST_COMPLETED);
  }
}

// The one place where the agent completes or fails. It is called after every event that can
// nominate a pair, and from the tick so that the time-out is noticed without traffic. Once
// finished it returns at once, so the completion callback is not repeated.
void updatingStates(ICELIB_INSTANCE* agent)
{
  if (agent->iceState == ICELIB_COMPLETED || agent->iceState == ICELIB_FAILED) return;
  for (uint32_t i = 0; i < agent->numberOfMediaStreams; ++i)
    if (agent->streamControllers[i].checkListState == ICELIB_CHECKLIST_RUNNING)
      updateCheckListStateConcluding(agent, &agent->streamControllers[i]);
  bool allCompleted = true;
  for (uint32_t i = 0; i < agent->numberOfMediaStreams; ++i)
    allCompleted = allCompleted && agent->streamControllers[i].checkListState == ICELIB_CHECKLIST_COMPLETED;
  // The callback identifies the call by the first local line's value, whichever stream finished
  // last.
  const uint32_t uv1 = agent->localIceMedia.mediaStream[0].userValue1;
  if (allCompleted) {
    for (uint32_t i = 0; i < agent->numberOfMediaStreams; ++i) {
      // Drops the pairs and with them their transaction ids, so responses still on the way find
      // nothing. A pair pointer held by a caller must not be used after this. The results are
      // copied from the valid list, which clearPairs leaves in place.
      clearPairs(&agent->streamControllers[i]);
      fillActiveRemoteCandidates(&agent->streamControllers[i]);
    }
    ICELIB_log(agent, ICELIB_logInfo, "*** COMPLETE!!! ****");
    setAgentState(agent, ICELIB_COMPLETED);
    // Comes last, so that the callback sees the final state and can fetch the remote candidates.
    if (agent->cbComplete.fn) agent->cbComplete.fn(agent->cbComplete.userData, uv1, agent->iceControlling, false);
  } else if (uint64_t(agent->tickCount) * agent->iceConfiguration.tickIntervalMS > ICELIB_FAIL_AFTER_MS) {
    setAgentState(agent, ICELIB_FAILED);
    ICELIB_log(agent, ICELIB_logInfo, "ICE failed (Timeout)");
    if (agent->cbComplete.fn) agent->cbComplete.fn(agent->cbComplete.userData, uv1, agent->iceControlling, true);
  }
}

// The remote type counts double: host to server-reflexive gives 50 + 2 * 25 = 100,
// server-reflexive to host 25 + 2 * 50 = 125. Both candidates must be present; the callers check
// that.
uint32_t pairScore(const ICELIB_LIST_PAIR* p)
{
  return nominationTypeValue(p->pLocalCandidate->type) + 2 * nominationTypeValue(p->pRemoteCandidate->type);
}

// Rates how good the proven pairs are and lets the rating grow with time, so that a poor path is
// accepted only after better ones had their chance. Run on every tick for each list, before
// nominateRegularIfComplete reads the result.
void updateNominationWeight(ICELIB_INSTANCE* agent, ICELIB_CHECKLIST* cl)
{
  // Rises by one every 250 ms, starting at 1. With 20 ms ticks, tick 12 (240 ms) still gives 1 and
  // tick 13 (260 ms) gives 2.
  const uint32_t factor = uint32_t((uint64_t(agent->tickCount) * agent->iceConfiguration.tickIntervalMS) / 250 + 1);
  // The best score per component, at the same index as in componentList. It stays 0 for a
  // component with no proven pair, which keeps the weight at 0.
  uint32_t scores[ICELIB_MAX_COMPONENTS] = {};
  for (uint32_t k = 0; k < cl->componentList.numberOfComponents; ++k)
    for (uint32_t v = 0; v < cl->validList.numberOfElements; ++v) {
      const ICELIB_LIST_PAIR* vp = &cl->validList.pairs[v];
      if (vp->pLocalCandidate && vp->pRemoteCandidate && vp->pairState == ICELIB_PAIR_SUCCEEDED &&
          vp->pLocalCandidate->componentid == cl->componentList.componentIds[k])
        scores[k] = std::max(scores[k], pairScore(vp));
    }
  const uint32_t n = cl->componentList.numberOfComponents;
  if (n == 0) {
    cl->nominatedWeight = cl->nominatedScore = 0;
    return;
  }
  bool same = true;
  for (uint32_t k = 1; k < n; ++k) same = same && scores[k] == scores[0];
  // The components have to agree, so that for instance both take a host path. Scores 150 and 150
  // at factor 1 give 150, while 150 and 100 give 0 and nomination waits.
  cl->nominatedWeight = same ? factor * scores[n - 1] : 0;
  cl->nominatedScore = scores[n - 1];
}

// The nominating check is sent on the check pair behind the valid pair, since that one holds the
// address to send from.
void enqueueValidPair(ICELIB_INSTANCE* agent, ICELIB_CHECKLIST* cl, const ICELIB_LIST_PAIR* valid)
{
  ICELIB_LIST_PAIR* p = findPairById(cl, valid->refersToPairId);
  if (!p) {
    ICELIB_log(agent, ICELIB_logError, "Can't find pair in checklist, refersToPairId=%d", int(valid->refersToPairId));
    return;
  }
  p->useCandidate = true;
  // Forgets the ordinary checks. A late response to one of them would otherwise be taken for the
  // answer to the nomination, as processSuccessResponse goes by useCandidate.
  p->numberOfTransactionIds = 0;
  // The pair has usually SUCCEEDED and is not WAITING, so the tick would not start this list by
  // itself.
  cl->timerRunning = true;
  if (!ICELIB_fifoPut(&cl->fifo, p->pairId)) {
    if (ICELIB_logEnabled(agent, ICELIB_logError)) {
      char* dump = ICELIB_pairDumpText(p);
      ICELIB_log(agent, ICELIB_logError, "Triggered check queue full! %s", dump);
      g_free(dump);
    }
  }
}

// Regular nomination: the controlling side waits until all running lists are good enough, then
// stops their checks and queues one nominating check per component. The controlled side leaves
// here and waits for the peer's choice.
void nominateRegularIfComplete(ICELIB_INSTANCE* agent)
{
  if (agent->iceConfiguration.iceLite) {
    ICELIB_log(agent, ICELIB_logDebug, "Concluding as ICE Lite...");
    return;
  }
  if (agent->iceConfiguration.aggressiveNomination) {
    ICELIB_log(agent, ICELIB_logDebug, "Aggressive nomination");
    return;
  }
  if (!agent->iceControlling || agent->numberOfMediaStreams == 0) return;
  const uint32_t firstScore = agent->streamControllers[0].nominatedScore;
  for (uint32_t i = 0; i < agent->numberOfMediaStreams; ++i) {
    ICELIB_CHECKLIST* cl = &agent->streamControllers[i];
    if (cl->checkListState != ICELIB_CHECKLIST_RUNNING) continue;
    // A host to host pair scores 150 and passes at once. Server-reflexive to host (125) needs
    // factor 2, reached after 250 ms, and relay to relay (10 + 2 * 10 = 30) needs factor 5,
    // reached after 1000 ms.
    if (cl->nominatedWeight < 150) return;
    // All streams should end up on the same kind of path as the first, so a list with a different
    // score postpones the nomination for all of them.
    if (cl->nominatedScore != firstScore) {
      updateNominationWeight(agent, cl);
      return;
    }
  }
  bool any = false;
  for (uint32_t i = 0; i < agent->numberOfMediaStreams; ++i) {
    ICELIB_CHECKLIST* cl = &agent->streamControllers[i];
    // stopChecks doubles as the mark of a list whose nomination has been queued, so it is not done
    // again on the next tick.
    if (cl->stopChecks || cl->checkListState != ICELIB_CHECKLIST_RUNNING) continue;
    if (!any) ICELIB_log(agent, ICELIB_logDebug, "All media streams are ready to be nominated (%i)", int(agent->numberOfMediaStreams));
    any = true;
    // Cancels what is still in flight and leaves the ring open for the ids queued just below.
    ICELIB_stopChecks(agent, cl, &cl->fifo);
    for (uint32_t k = 0; k < cl->componentList.numberOfComponents; ++k) {
      const uint32_t comp = cl->componentList.componentIds[k];
      const ICELIB_LIST_PAIR* chosen = nullptr;
      // The first match has the highest priority. Comparing with nominatedScore is enough for each
      // component, because a weight above 0 means that all of them reached this same score.
      for (uint32_t v = 0; v < cl->validList.numberOfElements && !chosen; ++v) {
        const ICELIB_LIST_PAIR* vp = &cl->validList.pairs[v];
        if (vp->pLocalCandidate && vp->pRemoteCandidate && vp->pLocalCandidate->componentid == comp &&
            vp->pairState == ICELIB_PAIR_SUCCEEDED && !vp->isNominated && pairScore(vp) == cl->nominatedScore)
          chosen = vp;
      }
      if (!chosen) {
        ICELIB_log(agent, ICELIB_logWarning, "Could not pick valid pair for nomination (CompId: %i)", int(comp));
        ICELIB_log(agent, ICELIB_logError, "Could not pick a valid pair!");
        continue;
      }
      ICELIB_log(agent, ICELIB_logDebug, "Enqueueing valid pair...");
      enqueueValidPair(agent, cl, chosen);
    }
  }
  if (any) updatingStates(agent);
}

// Counts its own ticks, restarted after each round. Whole elapsed seconds must exceed the
// interval: with 15 s and 20 ms ticks, tick 800 is the first to give 16 and to send.
void doKeepAlive(ICELIB_INSTANCE* agent)
{
  ++agent->keepAliveTickCount;
  if (!(agent->iceConfiguration.keepAliveIntervalS <
        uint64_t(agent->iceConfiguration.tickIntervalMS) * agent->keepAliveTickCount / 1000))
    return;
  // Reset before the callback test, so a missing callback is reported once per interval instead of
  // on every tick.
  agent->keepAliveTickCount = 0;
  if (!agent->cbKeepAlive.fn) {
    ICELIB_log(agent, ICELIB_logError, "Should send keep alive, but no callback is set");
    return;
  }
  // Goes over the local media lines, including those that found no counterpart on the remote side.
  for (uint32_t i = 0; i < agent->localIceMedia.numberOfICEMediaLines && i < ICELIB_MAX_NO_OF_MEDIALINES; ++i) {
    const ICE_MEDIA_STREAM* m = &agent->localIceMedia.mediaStream[i];
    ICELIB_log(agent, ICELIB_logDebug, "Sending KeepAlive");
    agent->cbKeepAlive.fn(agent->cbKeepAlive.userData, m->userValue1, m->userValue2, i);
  }
}

// Spreads a success. Frozen pairs of the same foundation in this list start waiting, as what
// worked for one is likely to work for the others. Once this list has a valid pair for each
// component, the other lists are thawed as well.
void unfreezeAfterSuccess(ICELIB_INSTANCE* agent, ICELIB_CHECKLIST* cl, const ICELIB_LIST_PAIR* pair)
{
  for (uint32_t i = 0; i < cl->numberOfPairs; ++i) {
    ICELIB_LIST_PAIR* p = &cl->checkListPairs[i];
    if (p->pairState == ICELIB_PAIR_FROZEN && samePairFoundation(p, pair)) setPairState(agent, p, ICELIB_PAIR_WAITING);
  }
  // Does the valid list cover every component of this list?
  for (uint32_t k = 0; k < cl->componentList.numberOfComponents; ++k) {
    bool found = false;
    for (uint32_t v = 0; v < cl->validList.numberOfElements && !found; ++v)
      found = cl->validList.pairs[v].pLocalCandidate &&
              cl->validList.pairs[v].pLocalCandidate->componentid == cl->componentList.componentIds[k];
    if (!found) return;
  }
  for (uint32_t o = 0; o < agent->numberOfMediaStreams; ++o) {
    ICELIB_CHECKLIST* other = &agent->streamControllers[o];
    if (other == cl || other->numberOfPairs == 0) continue;
    bool hasWaiting = false;
    for (uint32_t i = 0; i < other->numberOfPairs; ++i) hasWaiting = hasWaiting || other->checkListPairs[i].pairState == ICELIB_PAIR_WAITING;
    const bool allFrozen = allPairsInState(other, ICELIB_PAIR_FROZEN);
    // A list without waiting pairs that is not wholly frozen is already under way and is left
    // alone.
    if (!hasWaiting && !allFrozen) continue;
    bool matched = false;
    for (uint32_t i = 0; i < other->numberOfPairs; ++i) {
      ICELIB_LIST_PAIR* p = &other->checkListPairs[i];
      if (p->pairState != ICELIB_PAIR_FROZEN) continue;
      // Compared with the valid pairs and not with the check pairs: their local candidate is the
      // address the peer saw, which can have another foundation.
      for (uint32_t v = 0; v < cl->validList.numberOfElements; ++v)
        if (samePairFoundation(p, &cl->validList.pairs[v])) {
          setPairState(agent, p, ICELIB_PAIR_WAITING);
          matched = true;
          break;
        }
    }
    // No foundation in common, yet the list must start some time. Going back to PAIRED first
    // matters, since setInitialStates skips frozen pairs.
    if (allFrozen && !matched) {
      for (uint32_t i = 0; i < other->numberOfPairs; ++i) setPairState(agent, &other->checkListPairs[i], ICELIB_PAIR_PAIRED);
      setInitialStates(agent, other);
    }
  }
}

// Judges the list only when each pair has SUCCEEDED or FAILED; a single open pair ends the
// function. Also runs after completion, when the lists have been emptied and the loops find
// nothing to do.
void updateCheckListAfterResponse(ICELIB_INSTANCE* agent, ICELIB_CHECKLIST* cl)
{
  for (uint32_t i = 0; i < cl->numberOfPairs; ++i) {
    const ICELIB_PAIR_STATE s = cl->checkListPairs[i].pairState;
    if (s != ICELIB_PAIR_SUCCEEDED && s != ICELIB_PAIR_FAILED) return;
  }
  for (uint32_t k = 0; k < cl->componentList.numberOfComponents; ++k) {
    bool found = false;
    for (uint32_t v = 0; v < cl->validList.numberOfElements && !found; ++v)
      found = cl->validList.pairs[v].pLocalCandidate &&
              cl->validList.pairs[v].pLocalCandidate->componentid == cl->componentList.componentIds[k];
    if (!found) {
      // Every pair is settled and this component has no valid one, so no further response can
      // bring it. The lists still frozen are started below all the same.
      setCheckListState(agent, cl, ICELIB_CHECKLIST_FAILED);
      break;
    }
  }
  for (uint32_t o = 0; o < agent->numberOfMediaStreams; ++o) {
    ICELIB_CHECKLIST* other = &agent->streamControllers[o];
    // The test for an empty list is needed because allPairsInState is true for one.
    if (other->numberOfPairs == 0 || !allPairsInState(other, ICELIB_PAIR_FROZEN)) continue;
    for (uint32_t i = 0; i < other->numberOfPairs; ++i) setPairState(agent, &other->checkListPairs[i], ICELIB_PAIR_PAIRED);
    setInitialStates(agent, other);
  }
}

// Finds the valid pair a nominating check has confirmed. Its local candidate is either the one the
// check was sent from or, behind an address translator, the mapped address that the response
// reports.
ICELIB_LIST_PAIR* findValidForNomination(ICELIB_CHECKLIST* cl, const ICELIB_LIST_PAIR* pair, const sockaddr* mapped)
{
  for (uint32_t v = 0; v < cl->validList.numberOfElements; ++v) {
    ICELIB_LIST_PAIR* vp = &cl->validList.pairs[v];
    if (!vp->pLocalCandidate || !vp->pRemoteCandidate) continue;
    if (!sameAddr(sa(vp->pRemoteCandidate->connectionAddr), sa(pair->pRemoteCandidate->connectionAddr))) continue;
    if (sameAddr(sa(vp->pLocalCandidate->connectionAddr), sa(pair->pLocalCandidate->connectionAddr)) ||
        sameAddr(sa(vp->pLocalCandidate->connectionAddr), mapped))
      return vp;
  }
  return nullptr;
}

// Has two outcomes. A success for a pair with useCandidate nominates an existing valid pair, while
// any other success creates a new valid pair and thaws related ones. Both end in updatingStates,
// which may clear the lists, so pair must not be used after it.
void processSuccessResponse(ICELIB_INSTANCE* agent, ICELIB_CHECKLIST* cl, ICELIB_LIST_PAIR* pair,
                            const sockaddr* mapped)
{
  ICELIB_log(agent, ICELIB_logDebug, "Got Binding Response!!! Sucsess Cases!");
  if (agent->iceControlling && pair->useCandidate) {
    ICELIB_log(agent, ICELIB_logDebug, "\33[1;31m Controlling UseCandidate\33[0m");
    ICELIB_LIST_PAIR* vp = findValidForNomination(cl, pair, mapped);
    if (!vp) {
      if (ICELIB_logEnabled(agent, ICELIB_logError)) {
        char* dump = ICELIB_pairDumpText(pair);
        ICELIB_log(agent, ICELIB_logError, "Can't find generated pair in valid list! %s", dump);
        g_free(dump);
      }
      return;
    }
    vp->isNominated = true;
    ICELIB_log(agent, ICELIB_logDebug, "Pair Nominated!");
    updatingStates(agent);
    return;
  }
  // useCandidate is set by enqueueValidPair on the controlling side only, so this case needs a
  // role change after the nomination was queued. The pair's own link then leads to its valid pair.
  if (agent->iceControlled && pair->useCandidate) {
    ICELIB_log(agent, ICELIB_logDebug, "\33[1;31m Controlled UseCandidate\33[0m");
    if (pair->pairState == ICELIB_PAIR_SUCCEEDED) {
      ICELIB_LIST_PAIR* vp = findValidById(cl, pair->refersToPairId);
      if (!vp) {
        ICELIB_log(agent, ICELIB_logError, "Can't find generated pair in valid list (Controlled)!");
      } else {
        vp->isNominated = true;
        ICELIB_log(agent, ICELIB_logDebug, "Controlled Nominating!");
      }
      updatingStates(agent);
      return;
    }
    if (pair->pairState == ICELIB_PAIR_INPROGRESS) ICELIB_log(agent, ICELIB_logDebug, "PAIR IN PROGRESS");
  }
  // The mapped address decides which local candidate was proven. It is looked for among the line's
  // own candidates, then among those found earlier; if it is in neither, the check has revealed a
  // new one.
  const ICE_CANDIDATE* local = findCandidate(&agent->localIceMedia.mediaStream[cl->id], mapped);
  if (!local) local = findCandidate(&cl->discoveredLocal, mapped);
  if (!local) {
    if (cl->discoveredLocal.numberOfCandidates >= ICELIB_MAX_NO_OF_CANDIDATES) {
      ICELIB_log(agent, ICELIB_logError, "Discovered local candidate list full!");
      return;
    }
    // Appended without sorting, since valid pairs point to the earlier entries.
    ICE_CANDIDATE* c = &cl->discoveredLocal.candidate[cl->discoveredLocal.numberOfCandidates++];
    memset(c, 0, sizeof *c);
    sockaddr_assign(reinterpret_cast<sockaddr*>(&c->connectionAddr), mapped);
    c->type = ICE_CAND_TYPE_PRFLX;
    c->componentid = pair->pLocalCandidate->componentid;
    g_strlcpy(c->foundation, "2", sizeof c->foundation);
    c->priority = ICELIB_calculatePriority(ICE_CAND_TYPE_PRFLX, c->componentid);
    // Checks are sent from the pair's local candidate, so that is the base of the new one. The
    // user values are copied along, so the caller gets the socket's own values back for it.
    c->baseAddr = pair->pLocalCandidate->connectionAddr;
    c->userValue1 = pair->pLocalCandidate->userValue1;
    c->userValue2 = pair->pLocalCandidate->userValue2;
    if (ICELIB_logEnabled(agent, ICELIB_logDebug)) {
      char* dump = ICELIB_candidateDumpText(c);
      ICELIB_log(agent, ICELIB_logDebug, "Peer reflexive candidate generated: %s", dump);
      g_free(dump);
    }
    local = c;
  }
  ICELIB_LIST_PAIR valid{};
  valid.refersToPairId = pair->pairId;
  valid.pLocalCandidate = local;
  // Takes the remote candidate from the check pair, as a response from another address has been
  // turned away before this point.
  valid.pRemoteCandidate = pair->pRemoteCandidate;
  if (local->componentid == pair->pRemoteCandidate->componentid) {
    valid.pairState = ICELIB_PAIR_SUCCEEDED;
  } else {
    // As FAILED the pair takes no part in scoring and cannot be picked for nomination.
    valid.pairState = ICELIB_PAIR_FAILED;
    ICELIB_log(agent, ICELIB_logError, "Candidates in constructed pair from different component id!");
  }
  computePairPriority(&valid, agent->iceControlling);
  // Looks for a check pair with the same two addresses. It need not be the pair just checked: when
  // the mapped address belongs to another local candidate, that candidate's pair is found.
  ICELIB_LIST_PAIR* known = findPairByAddresses(cl, sa(local->connectionAddr), sa(pair->pRemoteCandidate->connectionAddr));
  if (known) ICELIB_log(agent, ICELIB_logDebug, "\33[1;31m Known Pair. Adding to valid List (%i)\33[0m", int(known->pairId));
  else ICELIB_log(agent, ICELIB_logDebug, "\33[1;31m <ICELIB> UnKnown Pair. Adding constructed pair to valid List\33[0m");
  if (cl->validList.numberOfElements >= ICELIB_MAX_VALID_PAIRS) {
    ICELIB_log(agent, ICELIB_logError, "Valid list full!");
    return;
  }
  valid.pairId = ++cl->validList.nextPairId;
  // The peer's USE_CANDIDATE may have come before this valid pair existed.
  // ICELIB_incommingBindingRequest then left its mark on the check pair, and it takes effect here.
  if (known && known->isNominated) valid.isNominated = true;
  // Sorting moves the new record, so it is found again by id afterwards.
  const uint32_t validId = valid.pairId;
  cl->validList.pairs[cl->validList.numberOfElements++] = valid;
  sortPairs(cl->validList.pairs, cl->validList.numberOfElements);
  pair->refersToPairId = validId;
  if (ICELIB_logEnabled(agent, ICELIB_logInfo)) {
    char* dump = ICELIB_pairDumpText(findValidById(cl, validId));
    ICELIB_log(agent, ICELIB_logInfo, "%s%s", known ? "Valid pair generated (known): " : "Valid pair generated (not known): ", dump);
    g_free(dump);
  }
  setPairState(agent, pair, ICELIB_PAIR_SUCCEEDED);
  // Needs the new pair in the valid list already, because that list tells whether all components
  // are covered.
  unfreezeAfterSuccess(agent, cl, pair);
  updatingStates(agent);
}

// Searches all stored ids of each pair, so a late answer to an earlier check still finds it. The
// pointers handed back are good until pairs are next sorted, removed or cleared.
bool findPairByTransId(ICELIB_INSTANCE* agent, const StunMsgId& id, ICELIB_CHECKLIST** clOut, ICELIB_LIST_PAIR** pOut)
{
  for (uint32_t c = 0; c < agent->numberOfMediaStreams; ++c) {
    ICELIB_CHECKLIST* cl = &agent->streamControllers[c];
    for (uint32_t i = 0; i < cl->numberOfPairs; ++i) {
      ICELIB_LIST_PAIR* p = &cl->checkListPairs[i];
      for (uint32_t t = 0; t < p->numberOfTransactionIds; ++t)
        if (memcmp(p->transactionIdTable[t].octet, id.octet, sizeof id.octet) == 0) {
          *clOut = cl;
          *pOut = p;
          return true;
        }
    }
  }
  return false;
}

// Used for success (200) and role conflict (487) alike. A null cl is possible after completion;
// the credentials then come from the media lines.
void sendResponse(ICELIB_INSTANCE* agent, const ICELIB_CHECKLIST* cl, const ICE_MEDIA_STREAM* localLine,
                  const ICE_MEDIA_STREAM* remoteLine, uint32_t uv1, uint32_t uv2, uint16_t componentId,
                  const sockaddr* source, const sockaddr* destination, uint16_t code, const StunMsgId& id,
                  bool fromRelay)
{
  if (!agent->cbResponse.fn) return;
  const char* lu = cl ? cl->ufragLocal : localLine->ufrag;
  const char* ru = cl ? cl->ufragRemote : (remoteLine ? remoteLine->ufrag : nullptr);
  const char* pw = cl ? cl->passwdLocal : localLine->passwd;
  char pairText[ICELIB_UFRAG_PAIR_LENGTH];
  if (lu && ru && lu[0] && ru[0]) snprintf(pairText, sizeof pairText, "%s:%s", lu, ru);
  else g_strlcpy(pairText, "--no_ufrags--", sizeof pairText);
  // The response goes back the way the request came, so the addresses change places. The request's
  // source is passed a second time as the mapped address, from which the peer learns how it is
  // seen from here.
  agent->cbResponse.fn(agent->cbResponse.userData, uv1, uv2, componentId, destination, source, source, code, id,
                       fromRelay, pairText, pw ? pw : "");
}

}  // namespace

// ---- building ---------------------------------------------------------------------

uint32_t ICELIB_calculatePriority(ICE_CANDIDATE_TYPE type, uint32_t componentId)
{
  return (typePreference(type) << 24) | (65535u << 8) | ((256u - componentId) & 0xffu);
}

// An unspecified address names no place a check could be sent from. ICELIB_Start drops the local
// candidates that fail here.
bool ICELIB_isUsableCandidate(const ICE_CANDIDATE* cand)
{
  return cand && cand->foundation[0] && sockaddr_hasIpFamily(sa(cand->connectionAddr)) &&
         !sockaddr_isUnspecified(sa(cand->connectionAddr));
}

// Must come first, as it wipes candidates and callbacks too. Without a config all settings are 0,
// including maxCheckListPairs, so no pairs would be formed.
void ICELIB_initAgent(ICELIB_INSTANCE* agent, const ICELIB_CONFIGURATION* config)
{
  memset(agent, 0, sizeof *agent);
  if (config) agent->iceConfiguration = *config;
  if (agent->iceConfiguration.maxCheckListPairs > ICELIB_MAX_PAIRS) agent->iceConfiguration.maxCheckListPairs = ICELIB_MAX_PAIRS;
  agent->cbRequest.instance = agent->cbResponse.instance = agent->cbKeepAlive.instance = agent->cbComplete.instance =
      agent->cbCancel.instance = agent->cbPassword.instance = agent->cbLog.instance = agent;
}

// The six event callbacks differ only in slot and type. The log callback has its own setter
// because it also takes a threshold.
#define ICELIB_SETTER(name, slot, type)                             \
  void name(ICELIB_INSTANCE* agent, type fn, void* user)            \
  {                                                                 \
    agent->slot.fn = fn;                                            \
    agent->slot.userData = user;                                    \
  }
ICELIB_SETTER(ICELIB_setCallbackOutgoingBindingRequest, cbRequest, ICELIB_outgoingBindingRequest)
ICELIB_SETTER(ICELIB_setCallbackOutgoingBindingResponse, cbResponse, ICELIB_outgoingBindingResponse)
ICELIB_SETTER(ICELIB_setCallbackKeepAlive, cbKeepAlive, ICELIB_sendKeepAlive)
ICELIB_SETTER(ICELIB_setCallbackConnecitivityChecksComplete, cbComplete, ICELIB_connectivityChecksComplete)
ICELIB_SETTER(ICELIB_setCallbackOutgoingCancelRequest, cbCancel, ICELIB_outgoingCancelRequest)
ICELIB_SETTER(ICELIB_setCallbackPasswordUpdate, cbPassword, ICELIB_passwordUpdate)
#undef ICELIB_SETTER

void ICELIB_setCallbackLog(ICELIB_INSTANCE* agent, ICELIB_logCallback fn, void* user, int32_t threshold)
{
  agent->cbLog.fn = fn;
  agent->cbLog.userData = user;
  // Replaces the logLevel given with the configuration.
  agent->iceConfiguration.logLevel = threshold;
}

void ICELIB_setCallbackLogWanted(ICELIB_INSTANCE* agent, ICELIB_logWanted fn) { agent->cbLogWanted = fn; }

bool ICELIB_logEnabled(const ICELIB_INSTANCE* agent, int level)
{
  // The cheap tests come first, so the sink is asked only about lines that pass the threshold.
  // Without an agent or callback the answer is no, and the ICELIB_log macro then skips the
  // arguments.
  if (!agent || !agent->cbLog.fn || level < agent->iceConfiguration.logLevel) return false;
  return !agent->cbLogWanted || agent->cbLogWanted(agent->cbLog.userData, level);
}

int32_t ICELIB_addLocalMediaStream(ICELIB_INSTANCE* agent, uint32_t mediaIdx, uint32_t userValue1,
                                   uint32_t userValue2, ICE_CANDIDATE_TYPE defaultCandType)
{
  if (mediaIdx >= ICELIB_MAX_NO_OF_MEDIALINES) {
    ICELIB_log(agent, ICELIB_logError, "Failed to add local media stream. Index larger than MAX number of medialines\n");
    return -1;
  }
  ICE_MEDIA_STREAM* m = &agent->localIceMedia.mediaStream[mediaIdx];
  // Also forgets the line's candidates, so they have to be added after this call.
  memset(m, 0, sizeof *m);
  m->userValue1 = userValue1;
  m->userValue2 = userValue2;
  m->defaultCandType = defaultCandType;
  // With 0xffff the ufrag and password stay empty, and texts built from them become
  // "--no_ufrags--".
  if (userValue1 != 0xffff) {
    createCredential(m->ufrag, 8);
    createCredential(m->passwd, 32);
  }
  if (agent->localIceMedia.numberOfICEMediaLines < ICELIB_MAX_NO_OF_MEDIALINES)
    ++agent->localIceMedia.numberOfICEMediaLines;
  return 1;
}

int32_t ICELIB_addLocalCandidate(ICELIB_INSTANCE* agent, uint32_t mediaIdx, uint32_t componentId,
                                 const sockaddr* connectionAddr, const sockaddr* relAddr, ICE_CANDIDATE_TYPE type,
                                 uint32_t userValue1, uint32_t userValue2)
{
  if (!connectionAddr) {
    ICELIB_log(agent, ICELIB_logError, "Failed to add candidate. Connection ADDR is NULL\n");
    return -1;
  }
  if (mediaIdx >= ICELIB_MAX_NO_OF_MEDIALINES) {
    ICELIB_log(agent, ICELIB_logError, "Failed to add candidate. Wrong media idx\n");
    return -1;
  }
  ICE_MEDIA_STREAM* m = &agent->localIceMedia.mediaStream[mediaIdx];
  if (m->numberOfCandidates >= ICELIB_MAX_NO_OF_CANDIDATES) {
    ICELIB_log(agent, ICELIB_logError, "Failed to add candidate. MAX number of candidates reached\n");
    return -1;
  }
  ICE_CANDIDATE* c = &m->candidate[m->numberOfCandidates++];
  memset(c, 0, sizeof *c);
  g_strlcpy(c->foundation, foundationOf(type), sizeof c->foundation);
  c->componentid = componentId;
  // Computed here and not taken from the caller, so local priorities follow one scheme.
  c->priority = ICELIB_calculatePriority(type, componentId);
  sockaddr_assign(reinterpret_cast<sockaddr*>(&c->connectionAddr), connectionAddr);
  c->type = type;
  if (relAddr) sockaddr_assign(reinterpret_cast<sockaddr*>(&c->baseAddr), relAddr);
  c->userValue1 = userValue1;
  c->userValue2 = userValue2;
  // c may refer to a different candidate after the sort, so nothing may use it below. The order
  // decides which pairs survive the limit and which duplicate ICELIB_Start keeps.
  std::stable_sort(m->candidate, m->candidate + m->numberOfCandidates,
                   [](const ICE_CANDIDATE& a, const ICE_CANDIDATE& b) { return a.priority > b.priority; });
  return int32_t(m->numberOfCandidates);
}

int32_t ICELIB_addRemoteMediaStream(ICELIB_INSTANCE* agent, const char* ufrag, const char* passwd,
                                    const sockaddr* defaultAddr)
{
  ICE_MEDIA* media = &agent->remoteIceMedia;
  // Checked first, as the count is used as the index of the new line.
  if (media->numberOfICEMediaLines >= ICELIB_MAX_NO_OF_MEDIALINES) {
    ICELIB_log(agent, ICELIB_logError, "Failed to add medialine. MAX number of medialines reached\n");
    return -1;
  }
  if (!ufrag || !passwd) {
    ICELIB_log(agent, ICELIB_logError, "Failed to add medialine. No UFRAG or PASSWD\n");
    return -1;
  }
  if (!defaultAddr) {
    ICELIB_log(agent, ICELIB_logError, "Failed to add medialine. No default address\n");
    return -1;
  }
  ICE_MEDIA_STREAM* m = &media->mediaStream[media->numberOfICEMediaLines];
  memset(m, 0, sizeof *m);
  // Cut at the buffer size if too long, with a terminator in any case.
  g_strlcpy(m->ufrag, ufrag, sizeof m->ufrag);
  g_strlcpy(m->passwd, passwd, sizeof m->passwd);
  sockaddr_assign(reinterpret_cast<sockaddr*>(&m->defaultAddr), defaultAddr);
  return int32_t(++media->numberOfICEMediaLines);
}

int32_t ICELIB_addRemoteCandidate(ICELIB_INSTANCE* agent, uint32_t mediaIdx, const char* foundation,
                                  uint32_t foundationLen, uint32_t componentId, uint32_t priority,
                                  const char* connectionAddr, uint16_t port, ICE_CANDIDATE_TYPE type)
{
  if (mediaIdx >= agent->remoteIceMedia.numberOfICEMediaLines) {
    ICELIB_log(agent, ICELIB_logError, "Failed to add candidate. Wrong media idx\n");
    return -1;
  }
  ICE_MEDIA_STREAM* m = &agent->remoteIceMedia.mediaStream[mediaIdx];
  if (m->numberOfCandidates >= ICELIB_MAX_NO_OF_CANDIDATES) {
    ICELIB_log(agent, ICELIB_logError, "Failed to add REMOTE candidate. MAX number of candidates reached");
    return -1;
  }
  // Parsed into a local variable before a slot is taken, so a bad address leaves the list as it
  // was.
  sockaddr_storage addr;
  memset(&addr, 0, sizeof addr);
  if (!connectionAddr || !sockaddr_initFromString(reinterpret_cast<sockaddr*>(&addr), connectionAddr)) {
    ICELIB_log(agent, ICELIB_logError, "Failed to add candidate. Something wrong with IP address\n");
    return -1;
  }
  sockaddr_putPort(reinterpret_cast<sockaddr*>(&addr), port);
  ICE_CANDIDATE* c = &m->candidate[m->numberOfCandidates++];
  memset(c, 0, sizeof *c);
  // The foundation comes with a length and need not be terminated. At most 32 characters are kept,
  // and a null pointer gives an empty text.
  const uint32_t n = std::min<uint32_t>(foundation ? foundationLen : 0, ICE_MAX_FOUNDATION_LENGTH - 1);
  if (n) memcpy(c->foundation, foundation, n);
  c->foundation[n] = 0;
  c->componentid = componentId;
  // The peer's own number is kept as signalled: both sides must use the same two priorities to
  // arrive at the same pair order.
  c->priority = priority;
  c->connectionAddr = addr;
  c->type = type;
  return int32_t(m->numberOfCandidates);
}

uint32_t ICELIB_getNumberOfRemoteICEMediaLines(const ICELIB_INSTANCE* agent)
{
  return agent->remoteIceMedia.numberOfICEMediaLines;
}

const ICE_MEDIA_STREAM* ICELIB_getRemoteMediaLine(const ICELIB_INSTANCE* agent, uint32_t idx)
{
  return idx < agent->remoteIceMedia.numberOfICEMediaLines ? &agent->remoteIceMedia.mediaStream[idx] : nullptr;
}

// Keeps media lines, configuration, callbacks and the agent state. Clearing the lists resets
// ufragLocal to null, so that the next ICELIB_Start forms them anew. The discovered candidates and
// valid pairs are lost.
void ICELIB_restartAgent(ICELIB_INSTANCE* agent)
{
  agent->tickCount = 0;
  agent->keepAliveTickCount = 0;
  agent->tieBreaker = createTieBreaker();
  // The lists are cleared below; their way back to idle shows in the log too.
  for (auto& cl : agent->streamControllers) setCheckListState(agent, &cl, ICELIB_CHECKLIST_IDLE);
  memset(agent->streamControllers, 0, sizeof agent->streamControllers);
  for (auto& cl : agent->streamControllers)
    for (auto& e : cl.fifo.elements) e = ICELIB_FIFO_ELEMENT_EMPTY;
}

// ---- running ------------------------------------------------------------------------

bool ICELIB_Start(ICELIB_INSTANCE* agent, bool controlling, bool manglingDetection)
{
  ICELIB_log(agent, ICELIB_logDebug, controlling ? "ICELIB_Start with controlling TRUE" : "ICELIB_Start with controlling FALSE");
  if (!manglingDetection) {
    ICELIB_log(agent, ICELIB_logDebug, "Media Mangling detection has been disabled");
  } else {
    bool ok = true, anyCandidates = false;
    // A remote default address missing from its line's candidates suggests that something on the
    // path rewrote it, and the candidates can then not be relied on. Lines without candidates are
    // skipped, but at least one line must have some.
    for (uint32_t i = 0; i < agent->remoteIceMedia.numberOfICEMediaLines; ++i) {
      const ICE_MEDIA_STREAM* m = &agent->remoteIceMedia.mediaStream[i];
      if (m->numberOfCandidates == 0) continue;
      anyCandidates = true;
      if (!findCandidate(m, sa(m->defaultAddr))) {
        ICELIB_log(agent, ICELIB_logDebug, "Verify ICE support returned false\n");
        ICELIB_log(agent, ICELIB_logDebug, "Verify ICE Support failed. Medialine: %i\n", int(i));
        ok = false;
      }
    }
    if (!ok || !anyCandidates) {
      ICELIB_log(agent, ICELIB_logWarning, "Remote Media mangling detected");
      // Nothing has been changed so far: the agent is not started and ticks still do nothing.
      return false;
    }
  }
  agent->iceStarted = true;
  // Has to happen before the lists are formed, since it moves candidates that pairs would point
  // to. Of several candidates with the same address the first one stays, which has the highest
  // priority.
  for (uint32_t i = 0; i < agent->localIceMedia.numberOfICEMediaLines && i < ICELIB_MAX_NO_OF_MEDIALINES; ++i) {
    ICE_MEDIA_STREAM* m = &agent->localIceMedia.mediaStream[i];
    uint32_t kept = 0;
    for (uint32_t c = 0; c < m->numberOfCandidates; ++c) {
      bool repeat = false;
      for (uint32_t k = 0; k < kept && !repeat; ++k)
        repeat = sameAddr(sa(m->candidate[k].connectionAddr), sa(m->candidate[c].connectionAddr));
      if (repeat || !ICELIB_isUsableCandidate(&m->candidate[c])) continue;
      if (kept != c) m->candidate[kept] = m->candidate[c];
      ++kept;
    }
    // Clears the slots behind the new end, so dropped candidates leave nothing behind.
    for (uint32_t c = kept; c < m->numberOfCandidates; ++c) memset(&m->candidate[c], 0, sizeof m->candidate[c]);
    m->numberOfCandidates = kept;
  }
  // The role must be set before the pairs are made, because their priorities depend on it.
  agent->iceControlling = controlling;
  agent->iceControlled = !controlling;
  formCheckLists(agent);
  ICELIB_log(agent, ICELIB_logInfo, "Start ICE check list processing ===== Media streams: %d == Controlling: %d =====\n",
             int(agent->numberOfMediaStreams), int(agent->iceControlling));
  // Tells the caller which password each paired line uses, so that incoming checks can be verified
  // with it.
  for (uint32_t i = 0; i < agent->numberOfMediaStreams; ++i) {
    const ICE_MEDIA_STREAM* m = &agent->localIceMedia.mediaStream[i];
    if (agent->cbPassword.fn) agent->cbPassword.fn(agent->cbPassword.userData, m->userValue1, m->userValue2, m->passwd);
  }
  // The time-out and the nomination weight both count from here.
  agent->tickCount = 0;
  agent->keepAliveTickCount = 0;
  agent->tieBreaker = createTieBreaker();
  setAgentState(agent, ICELIB_RUNNING);
  return true;
}

// The order matters: first one check is sent, then the weights are brought up to date, then they
// are used for nominating, and last the states are settled. A nomination queued in this tick is
// therefore sent in the next one at the earliest.
void ICELIB_timerTick(ICELIB_INSTANCE* agent)
{
  if (!agent->iceStarted) return;
  ++agent->tickCount;
  tickStreamController(agent);
  if (agent->iceState == ICELIB_RUNNING) {
    for (uint32_t i = 0; i < agent->numberOfMediaStreams; ++i) updateNominationWeight(agent, &agent->streamControllers[i]);
    nominateRegularIfComplete(agent);
    updatingStates(agent);
  }
  // Tested on its own, so keep-alive counting starts in the very tick that completes the agent.
  if (agent->iceState == ICELIB_COMPLETED) doKeepAlive(agent);
}

// errorResponse carries the success code too. The tests run in a fixed order: unknown id, pair not
// expecting a response, 487, codes below 200, wrong addresses, codes above 299. What is left, 200
// to 299, is a success.
void ICELIB_incommingBindingResponse(ICELIB_INSTANCE* agent, uint16_t errorResponse, StunMsgId transactionId,
                                     const sockaddr* source, const sockaddr* destination,
                                     const sockaddr* mappedAddress)
{
  ICELIB_CHECKLIST* cl = nullptr;
  ICELIB_LIST_PAIR* pair = nullptr;
  if (!findPairByTransId(agent, transactionId, &cl, &pair)) {
    // After completion the pairs are gone, so unmatched responses are normal then and are not
    // logged.
    if (agent->iceState != ICELIB_COMPLETED) {
      char hex[2 * STUN_MSG_ID_SIZE + 1];
      // Two digits per octet; the size of 3 leaves room for the terminator, which the next octet
      // overwrites.
      for (int i = 0; i < STUN_MSG_ID_SIZE; ++i) snprintf(hex + 2 * i, 3, "%02x", transactionId.octet[i]);
      ICELIB_log(agent, ICELIB_logWarning, "Can't correlate incomming Binding Response!");
      ICELIB_log(agent, ICELIB_logWarning, "Transaction ID was: %s", hex);
    }
    return;
  }
  // WAITING is allowed because a request from the peer can put an in-progress pair back there
  // while its response is on the way. Pairs being nominated are exempt, as their state is already
  // SUCCEEDED.
  if (!pair->useCandidate && pair->pairState != ICELIB_PAIR_INPROGRESS && pair->pairState != ICELIB_PAIR_WAITING) {
    ICELIB_log(agent, ICELIB_logWarning, "Binding Response to not-in-progress pair!");
    return;
  }
  if (errorResponse == 487) {
    ICELIB_log(agent, ICELIB_logWarning, "Error response 487: Role Conflict!");
    // Takes the role opposite the one the check carried: a check from the peer
    // may have switched it already, and switching back would conflict anew.
    if (bool(agent->iceControlling) == pair->sentControlling) changeRole(agent);
    // The priorities were re-sorted: find the pair again.
    if (!findPairByTransId(agent, transactionId, &cl, &pair)) return;
    // The check is repeated under the new role, by way of the ring so that it goes before the
    // ordinary pairs.
    setPairState(agent, pair, ICELIB_PAIR_WAITING);
    if (!ICELIB_fifoContains(&cl->fifo, pair->pairId) && !ICELIB_fifoPut(&cl->fifo, pair->pairId))
      ICELIB_log(agent, ICELIB_logError, "Triggered check queue full!");
    return;
  }
  // Such a code is no final answer, so the pair stays open and a proper response can still arrive.
  if (errorResponse < 200) {
    ICELIB_log(agent, ICELIB_logWarning, "Unexpected error response: %u!", unsigned(errorResponse));
    return;
  }
  // The response must come from where the check was sent and arrive where it was sent from.
  // Otherwise the path does not work the same in both directions and the pair fails.
  if (!sameAddr(source, sa(pair->pRemoteCandidate->connectionAddr)) ||
      !sameAddr(destination, sa(pair->pLocalCandidate->connectionAddr))) {
    ICELIB_log(agent, ICELIB_logWarning, "Source and destination addresses don't match! (%s -> %s))",
               addrText(source).c_str(), addrText(destination).c_str());
    ICELIB_log(agent, ICELIB_logWarning, "Pair local           : %s", addrText(sa(pair->pLocalCandidate->connectionAddr)).c_str());
    ICELIB_log(agent, ICELIB_logWarning, "Pair remote          : %s", addrText(sa(pair->pRemoteCandidate->connectionAddr)).c_str());
    ICELIB_log(agent, ICELIB_logWarning, "Incomming destination: %s", addrText(destination).c_str());
    ICELIB_log(agent, ICELIB_logWarning, "Incomming source     : %s", addrText(source).c_str());
    setPairState(agent, pair, ICELIB_PAIR_FAILED);
    updateCheckListAfterResponse(agent, cl);
    return;
  }
  if (errorResponse > 299) {
    ICELIB_log(agent, ICELIB_logWarning, "Bad error response: %d!", int(errorResponse));
    setPairState(agent, pair, ICELIB_PAIR_FAILED);
    updateCheckListAfterResponse(agent, cl);
    return;
  }
  // May complete the agent and clear the pairs. cl is still good for the next call, being part of
  // the agent, but pair is not.
  processSuccessResponse(agent, cl, pair, mappedAddress);
  updateCheckListAfterResponse(agent, cl);
}

// Handles a check from the peer: find the media line, settle the roles, compare the ufrags, find
// or create the remote candidate, then nominate or queue a check in the opposite direction. The
// response is sent last, or not at all when a nomination cannot be carried out yet.
void ICELIB_incommingBindingRequest(ICELIB_INSTANCE* agent, uint32_t userValue1, uint32_t userValue2,
                                    const char* username, uint32_t peerPriority, bool useCandidate,
                                    bool iceControlling, bool iceControlled, uint64_t tieBreaker,
                                    StunMsgId transactionId, const sockaddr* source, const sockaddr* destination,
                                    bool fromRelay, const sockaddr* relayBase, uint16_t componentId)
{
  if (!agent->iceStarted) {
    ICELIB_log(agent, ICELIB_logInfo, "Not yet received the ansver: Should  buffering request!");
    return;
  }
  if (agent->iceConfiguration.iceLite) {
    ICELIB_log(agent, ICELIB_logInfo, "Processing incomming request lite (NOT IMPLEMENTED)");
    return;
  }
  if (iceControlling && iceControlled) ICELIB_log(agent, ICELIB_logError, "Both ICE-CONTROLLING and ICE-CONTROLLED set!");
  ICELIB_CHECKLIST* cl = nullptr;
  // The line is found through the host candidate the request arrived at. This holds for a relayed
  // request too; its relay address comes into play further down.
  for (uint32_t c = 0; c < agent->numberOfMediaStreams && !cl; ++c) {
    ICELIB_CHECKLIST* l = &agent->streamControllers[c];
    for (uint32_t i = 0; i < l->numberOfPairs && !cl; ++i) {
      const ICE_CANDIDATE* lc = l->checkListPairs[i].pLocalCandidate;
      if (lc && lc->type == ICE_CAND_TYPE_HOST && sameAddr(sa(lc->connectionAddr), destination)) cl = l;
    }
  }
  if (!cl) {
    // Completion has emptied the check lists, so the search above finds nothing. The peer may
    // still repeat checks and gets its answer, but no pair or state changes any more.
    if (agent->iceState == ICELIB_COMPLETED) {
      for (uint32_t m = 0; m < agent->localIceMedia.numberOfICEMediaLines && m < ICELIB_MAX_NO_OF_MEDIALINES; ++m) {
        const ICE_MEDIA_STREAM* line = &agent->localIceMedia.mediaStream[m];
        for (uint32_t i = 0; i < line->numberOfCandidates; ++i)
          if (line->candidate[i].type == ICE_CAND_TYPE_HOST && sameAddr(sa(line->candidate[i].connectionAddr), destination)) {
            ICELIB_log(agent, ICELIB_logDebug, "%s: ICELIB_COMPLETED, so just sending the response", __func__);
            const ICELIB_CHECKLIST* own = m < agent->numberOfMediaStreams ? &agent->streamControllers[m] : nullptr;
            sendResponse(agent, own, line, ICELIB_getRemoteMediaLine(agent, m), userValue1, userValue2, componentId,
                         source, destination, 200, transactionId, fromRelay);
            return;
          }
      }
    }
    ICELIB_log(agent, ICELIB_logError, "Can't find media stream index!");
    ICELIB_log(agent, ICELIB_logError, "Desination specified in request: %s", addrText(destination).c_str());
    return;
  }
  const ICE_MEDIA_STREAM* localLine = &agent->localIceMedia.mediaStream[cl->id];
  const ICE_MEDIA_STREAM* remoteLine = &agent->remoteIceMedia.mediaStream[cl->id];
  // In both conflicts the higher tie-breaker ends up controlling. With 5 here and 9 at the peer:
  // if both control, this agent gives way; if both are controlled, it answers 487 and the peer
  // switches. On equal numbers this side becomes or stays controlling.
  if (agent->iceControlling && iceControlling) {
    ICELIB_log(agent, ICELIB_logDebug, "Both parties are controlling!");
    if (agent->tieBreaker < tieBreaker) {
      // Handling goes on under the new role. Pairs are re-sorted, which does no harm here as only
      // cl is held so far.
      changeRole(agent);
    } else {
      sendResponse(agent, cl, localLine, remoteLine, userValue1, userValue2, componentId, source, destination, 487,
                   transactionId, fromRelay);
      return;
    }
  } else if (agent->iceControlled && iceControlled) {
    ICELIB_log(agent, ICELIB_logDebug, "Both parties are controlled!");
    if (agent->tieBreaker >= tieBreaker) {
      changeRole(agent);
    } else {
      sendResponse(agent, cl, localLine, remoteLine, userValue1, userValue2, componentId, source, destination, 487,
                   transactionId, fromRelay);
      return;
    }
  }
  // Seen from here the own ufrag comes first; the peer built the same text with its remote ufrag
  // in front. Without a match the request is dropped unanswered.
  char expected[ICELIB_UFRAG_PAIR_LENGTH];
  snprintf(expected, sizeof expected, "%s:%s", cl->ufragLocal ? cl->ufragLocal : "", cl->ufragRemote ? cl->ufragRemote : "");
  if (!username || strcmp(username, expected) != 0) {
    ICELIB_log(agent, ICELIB_logWarning, "UfragPair mismatch!");
    ICELIB_log(agent, ICELIB_logWarning, "Received UfragPair was: '%s'", username ? username : "");
    return;
  }
  // Signalled candidates come first, then those learned from earlier requests. An unknown source
  // becomes a peer-reflexive candidate with the priority the request carried. If there is no room
  // for it, remote stays null: the request is answered but triggers no check.
  const ICE_CANDIDATE* remote = findCandidate(remoteLine, source);
  if (!remote) remote = findCandidate(&cl->discoveredRemote, source);
  if (!remote) {
    ICELIB_log(agent, ICELIB_logDebug, "Making peer refelxive remote Candidate");
    if (cl->discoveredRemote.numberOfCandidates < ICELIB_MAX_NO_OF_CANDIDATES) {
      ICE_CANDIDATE* c = &cl->discoveredRemote.candidate[cl->discoveredRemote.numberOfCandidates++];
      memset(c, 0, sizeof *c);
      sockaddr_assign(reinterpret_cast<sockaddr*>(&c->connectionAddr), source);
      c->type = ICE_CAND_TYPE_PRFLX;
      c->componentid = componentId;
      c->priority = peerPriority;
      g_strlcpy(c->foundation, "2", sizeof c->foundation);
      if (ICELIB_logEnabled(agent, ICELIB_logDebug)) {
        char* dump = ICELIB_candidateDumpText(c);
        ICELIB_log(agent, ICELIB_logDebug, "Peer reflexive candidate generated: %s", dump);
        g_free(dump);
      }
      remote = c;
    }
  }
  ICELIB_log(agent, ICELIB_logDebug, "Trigered Checks");
  // A relayed request reached the relay's address, so that is the local candidate it belongs to,
  // not the socket it was delivered on.
  const sockaddr* localAddr = fromRelay && relayBase ? relayBase : destination;
  const ICE_CANDIDATE* local = findCandidate(localLine, localAddr);
  if (!local) local = findCandidate(&cl->discoveredLocal, localAddr);
  // Cleared only when a nomination cannot be recorded on a valid pair yet. Without an answer the
  // peer is expected to send the request again, and by then the pair may be ready.
  bool answer = true;
  if (!local) {
    ICELIB_log(agent, ICELIB_logDebug, "No Local Candidates found for trigered checks");
    if (fromRelay)
      ICELIB_log(agent, ICELIB_logWarning, "%s: r:%s s:%s d:%s", __func__, addrText(relayBase).c_str(),
                 addrText(source).c_str(), addrText(destination).c_str());
    else
      ICELIB_log(agent, ICELIB_logWarning, "%s: NOT from Relay, destination: %s", __func__, addrText(destination).c_str());
  } else if (!remote) {
    ICELIB_log(agent, ICELIB_logDebug, "No Remote Candidates found for trigered checks");
  } else {
    ICELIB_LIST_PAIR* found = findPairByAddresses(cl, sa(local->connectionAddr), sa(remote->connectionAddr));
    if (found && useCandidate) {
      ICELIB_log(agent, ICELIB_logDebug, "\33[1;31m <ICELIB> Use Candidate flag detected (ID: %i)\33[0m", int(found->pairId));
      if (found->pairState == ICELIB_PAIR_INPROGRESS || found->pairState == ICELIB_PAIR_SUCCEEDED) {
        ICELIB_log(agent, ICELIB_logDebug, "Setting Nominated");
        // The peer nominates the path, and the mark belongs on the valid pair, since
        // updateCheckListStateConcluding looks only there.
        ICELIB_LIST_PAIR* vp = findValidReferringTo(cl, found->pairId);
        if (vp) {
          vp->isNominated = true;
          if (found->pairState == ICELIB_PAIR_INPROGRESS)
            ICELIB_log(agent, ICELIB_logDebug, "TODO:7.2.1.5 Pair is in-progress, but still accepted!!!!");
        } else {
          // Our own check has not succeeded yet, so there is no valid pair. The mark waits on the
          // check pair until processSuccessResponse copies it.
          found->isNominated = true;
          ICELIB_log(agent, ICELIB_logError, "Could not find element in validlist, but setting nominatedPair");
          answer = false;
        }
      } else {
        ICELIB_log(agent, ICELIB_logDebug, "Not ready for nomination");
        answer = false;
      }
      if (!answer)
        ICELIB_log(agent, ICELIB_logDebug, "Not ready to send response at this time. Hoping the remote side will retransmit");
    } else if (found) {
      switch (found->pairState) {
        case ICELIB_PAIR_WAITING:
        case ICELIB_PAIR_FROZEN:
          ICELIB_log(agent, ICELIB_logDebug, "7.2.1.4 Waiting or Frozen");
          // The ring takes the pair ahead of its turn. The test for a present id keeps repeated
          // requests from filling the ring.
          if (ICELIB_fifoContains(&cl->fifo, found->pairId)) ICELIB_log(agent, ICELIB_logDebug, "pair already present in FIFO");
          else if (!ICELIB_fifoPut(&cl->fifo, found->pairId)) ICELIB_log(agent, ICELIB_logError, "Triggered Check queue full");
          break;
        case ICELIB_PAIR_SUCCEEDED:
          // The path is already proven in this direction, so no new check is needed.
          ICELIB_log(agent, ICELIB_logDebug, "7.2.1.4 Found Succeeded pair in checklist");
          break;
        case ICELIB_PAIR_INPROGRESS:
          ICELIB_log(agent, ICELIB_logDebug, "7.2.1.4 In Progress");
          if (agent->cbCancel.fn && found->numberOfTransactionIds > 0) {
            ICELIB_log(agent, ICELIB_logDebug, "Canceling Transaction. Transaction Table Size(%d).",
                       int(found->numberOfTransactionIds));
            // The running check may have been lost before the peer could receive it, so it is
            // given up for a new one. Its id stays in the table, and a response that arrives all
            // the same is accepted.
            agent->cbCancel.fn(agent->cbCancel.userData, agent->localIceMedia.mediaStream[0].userValue1,
                               found->transactionIdTable[0]);
          }
          if (!ICELIB_fifoContains(&cl->fifo, found->pairId) && !ICELIB_fifoPut(&cl->fifo, found->pairId))
            ICELIB_log(agent, ICELIB_logError, "Triggered Check queue full");
          setPairState(agent, found, ICELIB_PAIR_WAITING);
          break;
        case ICELIB_PAIR_FAILED:
          // A request from the peer shows that packets do come through now, so the failed pair
          // gets another try.
          if (!ICELIB_fifoContains(&cl->fifo, found->pairId) && !ICELIB_fifoPut(&cl->fifo, found->pairId))
            ICELIB_log(agent, ICELIB_logError, "Triggered Check queue full");
          setPairState(agent, found, ICELIB_PAIR_WAITING);
          ICELIB_log(agent, ICELIB_logError, "7.2.1.4 Failed");
          break;
        default:
          break;
      }
    } else {
      ICELIB_log(agent, ICELIB_logDebug, "\33[1;32m<ICELIB> 7.2.1.4 PAIR NOT in checklist\n\33[0m");
      const uint32_t maxPairs = std::min<uint32_t>(agent->iceConfiguration.maxCheckListPairs, ICELIB_MAX_PAIRS);
      // The same limit as in makeCheckList. The request is still answered when the list is full.
      if (cl->numberOfPairs >= maxPairs) {
        ICELIB_log(agent, ICELIB_logError, "Could not insert pair into checklist!");
      } else {
        ICELIB_LIST_PAIR p{};
        p.pairState = ICELIB_PAIR_WAITING;
        // Continues the numbering of makeCheckList, so the id differs from those handed out there.
        p.pairId = cl->id * 100 + ++cl->nextPairId;
        p.pLocalCandidate = local;
        p.pRemoteCandidate = remote;
        computePairPriority(&p, agent->iceControlling);
        cl->checkListPairs[cl->numberOfPairs++] = p;
        sortPairs(cl->checkListPairs, cl->numberOfPairs);
        // Queued by id, since the sort has just moved the pair to a place not known here.
        if (!ICELIB_fifoPut(&cl->fifo, p.pairId)) ICELIB_log(agent, ICELIB_logError, "Triggered Check queue full");
      }
    }
  }
  if (answer)
    sendResponse(agent, cl, localLine, remoteLine, userValue1, userValue2, componentId, source, destination, 200,
                 transactionId, fromRelay);
  // A nomination recorded above may have been the last one missing.
  updatingStates(agent);
}

// The records are filled when all lists are complete. A list that finishes before the others
// already returns one, but with numberOfComponents still 0.
const ICELIB_REMOTE_CANDIDATES* ICELIB_getActiveRemoteCandidates(ICELIB_INSTANCE* agent, uint32_t checkListIdx)
{
  if (checkListIdx < agent->numberOfMediaStreams &&
      agent->streamControllers[checkListIdx].checkListState == ICELIB_CHECKLIST_COMPLETED)
    return &agent->streamControllers[checkListIdx].remoteCandidates;
  ICELIB_log(agent, ICELIB_logDebug, "No Remote Candidates available. Checklist not Complete\n");
  return nullptr;
}

// Prefers the local side of the nominated pair, which may be a candidate discovered during checks.
// Works after completion because the valid list is kept. Without a nomination it gives the line's
// default candidate, or null if there is none of that type.
const ICE_CANDIDATE* ICELIB_getConcludedLocalCandidate(ICELIB_INSTANCE* agent, uint32_t mediaIdx,
                                                       uint32_t componentId)
{
  if (mediaIdx >= ICELIB_MAX_NO_OF_MEDIALINES) return nullptr;
  if (mediaIdx < agent->numberOfMediaStreams) {
    const ICELIB_CHECKLIST* cl = &agent->streamControllers[mediaIdx];
    for (uint32_t v = 0; v < cl->validList.numberOfElements; ++v) {
      const ICELIB_LIST_PAIR* vp = &cl->validList.pairs[v];
      if (vp->isNominated && vp->pLocalCandidate && vp->pLocalCandidate->componentid == componentId)
        return vp->pLocalCandidate;
    }
  }
  const ICE_MEDIA_STREAM* m = &agent->localIceMedia.mediaStream[mediaIdx];
  for (uint32_t i = 0; i < m->numberOfCandidates; ++i)
    if (m->candidate[i].type == m->defaultCandType && m->candidate[i].componentid == componentId) return &m->candidate[i];
  return nullptr;
}

// Gives up the in-progress checks of a list. stopChecks then keeps findPairToSchedule from
// starting ordinary pairs, while the ring is still served.
void ICELIB_stopChecks(ICELIB_INSTANCE* agent, ICELIB_CHECKLIST* cl, ICELIB_TRIGGERED_FIFO* fifo)
{
  ICELIB_log(agent, ICELIB_logDebug, "Stopping checks (%i)", int(cl->numberOfPairs));
  cl->stopChecks = true;
  for (uint32_t i = 0; i < cl->numberOfPairs; ++i) {
    ICELIB_LIST_PAIR* p = &cl->checkListPairs[i];
    if (p->pairState != ICELIB_PAIR_INPROGRESS) continue;
    if (!p->useCandidate) {
      ICELIB_log(agent, ICELIB_logDebug, "Removing pair %u from triggered checks", p->pairId);
      ICELIB_fifoRemove(fifo, p->pairId);
    } else {
      ICELIB_log(agent, ICELIB_logDebug, "Won't remove pair from triggeredchcks when USE_CANDIDATE is set");
    }
    // Each outstanding transaction is cancelled at the caller's side. Then the ids are forgotten,
    // so responses that still arrive match nothing.
    for (uint32_t t = 0; t < p->numberOfTransactionIds; ++t)
      if (agent->cbCancel.fn)
        agent->cbCancel.fn(agent->cbCancel.userData, agent->localIceMedia.mediaStream[0].userValue1, p->transactionIdTable[t]);
    p->numberOfTransactionIds = 0;
  }
}

// ---- triggered-check ring ----------------------------------------------------------------

bool ICELIB_fifoIsEmpty(const ICELIB_TRIGGERED_FIFO* fifo) { return fifo->inIndex == fifo->outIndex && !fifo->isFull; }

// Refuses when full instead of overwriting the oldest id. After the fortieth entry inIndex has
// come round to outIndex, and isFull marks that this means full and not empty. Duplicates are not
// checked here; callers use ICELIB_fifoContains.
bool ICELIB_fifoPut(ICELIB_TRIGGERED_FIFO* fifo, uint32_t pairId)
{
  if (fifo->isFull) return false;
  fifo->elements[fifo->inIndex] = pairId;
  fifo->inIndex = (fifo->inIndex + 1) % ICELIB_MAX_FIFO_ELEMENTS;
  fifo->isFull = fifo->inIndex == fifo->outIndex;
  return true;
}

uint32_t ICELIB_fifoGet(ICELIB_TRIGGERED_FIFO* fifo)
{
  // Skips the slots that ICELIB_fifoRemove emptied. With 101, a removed slot and 103 in the ring,
  // two calls return 101 and 103.
  while (!ICELIB_fifoIsEmpty(fifo)) {
    const uint32_t id = fifo->elements[fifo->outIndex];
    fifo->elements[fifo->outIndex] = ICELIB_FIFO_ELEMENT_EMPTY;
    fifo->outIndex = (fifo->outIndex + 1) % ICELIB_MAX_FIFO_ELEMENTS;
    fifo->isFull = false;
    if (id != ICELIB_FIFO_ELEMENT_EMPTY) return id;
  }
  return ICELIB_FIFO_ELEMENT_EMPTY;
}

namespace {
// Calls fn with each used slot index, oldest first, until it returns true. The test stands at the
// end because in a full ring both indexes are equal, and a loop testing first would visit nothing.
template <typename Fn>
void fifoEach(const ICELIB_TRIGGERED_FIFO* fifo, Fn fn)
{
  if (ICELIB_fifoIsEmpty(fifo)) return;
  uint32_t i = fifo->outIndex;
  do {
    if (fn(i)) return;
    i = (i + 1) % ICELIB_MAX_FIFO_ELEMENTS;
  } while (i != fifo->inIndex);
}
}  // namespace

bool ICELIB_fifoContains(const ICELIB_TRIGGERED_FIFO* fifo, uint32_t pairId)
{
  bool found = false;
  // The lambda assigns and returns the result in one step, so the walk ends at the first match.
  fifoEach(fifo, [&](uint32_t i) { return found = fifo->elements[i] == pairId; });
  return found;
}

// Overwrites the id instead of closing the gap, so the indexes stay as they are and the slot
// counts as used until ICELIB_fifoGet passes it. Returning false keeps the walk going, so repeated
// ids go as well.
void ICELIB_fifoRemove(ICELIB_TRIGGERED_FIFO* fifo, uint32_t pairId)
{
  auto* f = fifo;
  fifoEach(fifo, [&](uint32_t i) {
    if (f->elements[i] == pairId) f->elements[i] = ICELIB_FIFO_ELEMENT_EMPTY;
    return false;
  });
}

// ---- names, logs and dumps ------------------------------------------------------------------

const char* ICELIB_toString_CheckListPairState(ICELIB_PAIR_STATE state)
{
  switch (state) {
    case ICELIB_PAIR_IDLE: return "IDLE";
    case ICELIB_PAIR_PAIRED: return "PAIRED";
    case ICELIB_PAIR_FROZEN: return "FROZEN";
    case ICELIB_PAIR_WAITING: return "WAITING";
    case ICELIB_PAIR_INPROGRESS: return "INPROGRESS";
    case ICELIB_PAIR_SUCCEEDED: return "SUCCEEDED";
    case ICELIB_PAIR_FAILED: return "FAILED";
    default: return "--unknown--";
  }
}

const char* ICELIB_toString_CheckListPairStateShort(ICELIB_PAIR_STATE state)
{
  static const char* const names[] = {"IDLE", "PAIR", "REMD", "FROZ", "WAIT", "PROG", "SUCC", "FAIL"};
  // Indexed by the enum value, so the names must stay in the enum's order. The unsigned conversion
  // sends negative values to "----" too.
  return unsigned(state) < 8 ? names[state] : "----";
}

const char* ICELIB_toString_CheckListState(ICELIB_CHECKLIST_STATE state)
{
  switch (state) {
    case ICELIB_CHECKLIST_IDLE: return "ICELIB_CHECKLIST_IDLE";
    case ICELIB_CHECKLIST_RUNNING: return "ICELIB_CHECKLIST_RUNNING";
    case ICELIB_CHECKLIST_COMPLETED: return "ICELIB_CHECKLIST_COMPLETED";
    case ICELIB_CHECKLIST_FAILED: return "ICELIB_CHECKLIST_FAILED";
  }
  return "--unknown--";
}

const char* ICELIB_toString_AgentState(ICELIB_STATE state)
{
  switch (state) {
    case ICELIB_IDLE: return "ICELIB_IDLE";
    case ICELIB_RUNNING: return "ICELIB_RUNNING";
    case ICELIB_COMPLETED: return "ICELIB_COMPLETED";
    case ICELIB_FAILED: return "ICELIB_FAILED";
  }
  return "--unknown--";
}

const char* ICELIB_toString_CandidateType(ICE_CANDIDATE_TYPE type)
{
  switch (type) {
    case ICE_CAND_TYPE_HOST: return "HOST";
    case ICE_CAND_TYPE_SRFLX: return "SRFLX";
    case ICE_CAND_TYPE_RELAY: return "RELAY";
    case ICE_CAND_TYPE_PRFLX: return "PRFLX";
    case ICE_CAND_TYPE_NONE: return "NONE";
  }
  return "UNKNOWN";
}

// Passes the text on as it is, without the head, the cut or the line end that writeLine adds.
void ICELIB_logString(const ICELIB_INSTANCE* agent, int level, const char* text)
{
  if (!ICELIB_logEnabled(agent, level)) return;
  agent->cbLog.fn(agent->cbLog.userData, level, text);
}

namespace {

// Fills a line buffer, silently cut at its capacity: the head of a log line
// without a printf pass.
struct LineWriter {
  char* out;
  size_t capacity;  // characters, the terminator not counted
  size_t used;

  void put(const char* text)
  {
    // used never exceeds capacity, so the subtraction cannot wrap. What does not fit is dropped.
    const size_t n = std::min(strlen(text), capacity - used);
    memcpy(out + used, text, n);
    used += n;
  }
  void putNumber(unsigned value)
  {
    char digits[16];
    size_t n = 0;
    // Digits come out lowest first and are then copied in reverse: 207 is stored as 7, 0, 2 and
    // written as "207". The loop runs at least once, so 0 gives "0". Sixteen places are ample for
    // the ten digits of a 32-bit number.
    do digits[n++] = char('0' + value % 10); while ((value /= 10) != 0);
    while (n > 0 && used < capacity) out[used++] = digits[--n];
  }
};

void writeLine(const ICELIB_INSTANCE* agent, int level, const char* function, const char* file, unsigned line,
               const char* format, va_list ap) __attribute__((format(printf, 6, 0)));
void writeLine(const ICELIB_INSTANCE* agent, int level, const char* function, const char* file, unsigned line,
               const char* format, va_list ap)
{
  const char* prefix = level == -1 ? "-D- " : level == 0 ? "-I- " : level == 1 ? "-W- " : level == 2 ? "-E- " : "-?- ";
  // The whole line is cut at 199 characters (the message alone never longer),
  // written in one pass into place, as every tick and check logs.
  char text[200];
  // One character less than the buffer, so there is room for the terminator set below.
  LineWriter w{text, sizeof text - 1, 0};
  w.put(prefix);
  w.put(function);
  w.put(" - '");
  w.put(file);
  w.put("' (");
  w.putNumber(line);
  w.put("): ");
  text[w.used] = 0;
  size_t used = w.used;
  // A head that already fills the line leaves no room, and the message is dropped.
  if (used < sizeof text - 1) {
    int body;
    // Without a percent sign the format has nothing to expand, so copying gives the same text.
    if (strchr(format, '%') == nullptr) {
      // Most lines are fixed texts: copied, as a printf pass would, but cheaper.
      body = int(strlen(format));
      const size_t n = std::min(size_t(body), sizeof text - 1 - used);
      memcpy(text + used, format, n);
      text[used + n] = 0;
    } else {
      body = vsnprintf(text + used, sizeof text - used, format, ap);
    }
    // body is the full length of the message, also when it was cut, so used can pass the end of
    // the buffer. The next test then fails and a cut line gets no line end. With a head of 80, a
    // message of 118 still gets one and a message of 119 does not.
    if (body > 0) used += size_t(body);
    else text[used] = 0;
    if (used < sizeof text - 1) {
      text[used] = '\n';
      text[used + 1] = 0;
    }
  }
  agent->cbLog.fn(agent->cbLog.userData, level, text);
}

}  // namespace

// For callers that have not asked ICELIB_logEnabled themselves; the arguments have been evaluated
// by then in any case.
void ICELIB_logVaString(const ICELIB_INSTANCE* agent, int level, const char* function, const char* file,
                        unsigned line, const char* format, ...)
{
  if (!ICELIB_logEnabled(agent, level)) return;
  va_list ap;
  va_start(ap, format);
  writeLine(agent, level, function, file, line, format, ap);
  va_end(ap);
}

// Calls the log callback without testing it, so it may run only after ICELIB_logEnabled said yes,
// as in the ICELIB_log macro.
void ICELIB_logEnabledLine(const ICELIB_INSTANCE* agent, int level, const char* function, const char* file,
                           unsigned line, const char* format, ...)
{
  va_list ap;
  va_start(ap, format);
  writeLine(agent, level, function, file, line, format, ap);
  va_end(ap);
}

// Never returns null, so pairDumpText can print a missing side without a test. The temporary
// address text lives until g_strdup_printf has returned.
char* ICELIB_candidateDumpText(const ICE_CANDIDATE* c)
{
  if (!c) return g_strdup("[empty]\n");
  return g_strdup_printf("   Fnd: '%s' Comp: %i Pri: %u Addr: '%s' Type: '%s'  UVal1: %u  UVal2: %u\n", c->foundation,
                         int(c->componentid), c->priority, addrText(sa(c->connectionAddr)).c_str(),
                         ICELIB_toString_CandidateType(c->type), c->userValue1, c->userValue2);
}

char* ICELIB_pairDumpText(const ICELIB_LIST_PAIR* p)
{
  if (!p) return g_strdup("pPair == NULL");
  // A pair with just one candidate is still printed, with "[empty]" for the missing side.
  if (!p->pLocalCandidate && !p->pRemoteCandidate) return g_strdup("[empty]\n");
  GString* s = g_string_new(nullptr);
  char foundation[2 * ICE_MAX_FOUNDATION_LENGTH];
  pairFoundation(p, foundation, sizeof foundation);
  g_string_append_printf(s, "Pair state: '%s'\nDefault=%d, Use-Cand=%d, Triggered-Use-Cand=%d, Nominated=%d, Id=%u refersTo=%u\n",
                         ICELIB_toString_CheckListPairState(p->pairState), p->isDefault, p->useCandidate,
                         p->isTriggeredForUseCandidate, p->isNominated, p->pairId, p->refersToPairId);
  g_string_append_printf(s, "Pair priority  : 0x%ju\nPair foundation: '%s'\nTransaction ID : ", uintmax_t(p->pairPriority),
                         foundation);
  for (uint32_t t = 0; t < p->numberOfTransactionIds; ++t) {
    g_string_append(s, "0x");
    for (int i = 0; i < STUN_MSG_ID_SIZE; ++i) g_string_append_printf(s, "%02x", p->transactionIdTable[t].octet[i]);
    g_string_append(s, ", ");
  }
  g_string_append(s, "\n<Local candidate>\n");
  char* l = ICELIB_candidateDumpText(p->pLocalCandidate);
  char* r = ICELIB_candidateDumpText(p->pRemoteCandidate);
  g_string_append_printf(s, "%s<Remote candidate>\n%s", l, r);
  g_free(l);
  g_free(r);
  // FALSE hands the character buffer to the caller and frees only the GString around it.
  return g_string_free(s, FALSE);
}

// Writes to GLib's log under the domain "ICE" and not to the agent's callback, so neither
// threshold nor line cut applies. After completion the check lists show no pairs, as they have
// been cleared, but the valid pairs are still listed.
void ICELIB_checkListDumpAllLog(const ICELIB_INSTANCE* agent)
{
  GString* s = g_string_new("\n\n--- Dump all check lists ------------------------------------\n");
  g_string_append_printf(s, "    Number of paired media streams: %d\n", int(agent->numberOfMediaStreams));
  for (uint32_t c = 0; c < agent->numberOfMediaStreams; ++c) {
    const ICELIB_CHECKLIST* cl = &agent->streamControllers[c];
    g_string_append_printf(s, "--- Dump check list[%u] ------------------------------------\n\n", c);
    g_string_append_printf(s, "Check list state : '%s'\n", ICELIB_toString_CheckListState(cl->checkListState));
    g_string_append_printf(s, "List of component IDs: \nNumber of components: %d - [ ", int(cl->componentList.numberOfComponents));
    for (uint32_t k = 0; k < cl->componentList.numberOfComponents; ++k) g_string_append_printf(s, "%d, ", int(cl->componentList.componentIds[k]));
    g_string_append_printf(s, "]\n\nNumber of pairs in list: %u\n", cl->numberOfPairs);
    for (uint32_t i = 0; i < cl->numberOfPairs; ++i) {
      char* d = ICELIB_pairDumpText(&cl->checkListPairs[i]);
      g_string_append_printf(s, "Pair[ %u] ====================================================\n%s", i, d);
      g_free(d);
    }
  }
  g_string_append(s, "\n\n\n\n\nDumping the validlist:");
  for (uint32_t c = 0; c < agent->numberOfMediaStreams; ++c) {
    const ICELIB_CHECKLIST* cl = &agent->streamControllers[c];
    for (uint32_t i = 0; i < cl->validList.numberOfElements; ++i) {
      char* d = ICELIB_pairDumpText(&cl->validList.pairs[i]);
      g_string_append_printf(s, "VALID Pair cnt[ %u] medialine %d ==================================\n%s", i, int(c), d);
      g_free(d);
    }
  }
  g_log("ICE", G_LOG_LEVEL_DEBUG, "%s", s->str);
  g_string_free(s, TRUE);
}

// The ICE agent of one call: media lines, candidates, check lists, paced
// connectivity checks, triggered checks, role conflicts, regular nomination
// and keep-alive. No input or output of its own: driven by calls, it acts
// through seven callbacks. Everything lives inside the agent record, which
// must not be moved once candidates are added (pairs point into it).
#pragma once

#include "stunlib.h"

#include <sys/socket.h>

#include <cstdint>

// Capacities of the fixed arrays inside ICELIB_INSTANCE. What does not fit is left out; no room is
// allocated for it.
#define ICELIB_MAX_NO_OF_MEDIALINES 6
#define ICELIB_MAX_NO_OF_CANDIDATES 12
#define ICELIB_MAX_PAIRS 40
#define ICELIB_MAX_COMPONENTS 5
#define ICELIB_MAX_NO_OF_TRANSID 5
#define ICELIB_MAX_VALID_PAIRS 40
#define ICELIB_MAX_FIFO_ELEMENTS 40
// The text sizes count the terminator: a ufrag holds up to 256 characters and a password up to
// 511, and longer remote texts are cut.
#define ICE_MAX_UFRAG_LENGTH 257
#define ICE_MAX_PASSWD_LENGTH 512
#define ICE_MAX_FOUNDATION_LENGTH 33
// Room for two ufrags, the colon between them and the terminator: 256 + 1 + 256 + 1 = 514 bytes at
// most.
#define ICELIB_UFRAG_PAIR_LENGTH 515
// Compared with tickCount times tickIntervalMS, not with a clock. With 20 ms ticks, tick 250 (5000
// ms) is still in time and tick 251 (5020 ms) fails the agent.
#define ICELIB_FAIL_AFTER_MS 5000
// Marks a free or removed slot of the triggered ring and is also the "nothing there" result of
// ICELIB_fifoGet, so it must not be used as a pair id.
#define ICELIB_FIFO_ELEMENT_EMPTY 0xFFFFFFFFu

// The numbers are no ranking. typePreference orders the types for priorities, nominationTypeValue
// weighs them for nomination.
enum ICE_CANDIDATE_TYPE {
  ICE_CAND_TYPE_NONE = 0,
  ICE_CAND_TYPE_HOST = 1,
  ICE_CAND_TYPE_SRFLX = 2,
  ICE_CAND_TYPE_RELAY = 3,
  ICE_CAND_TYPE_PRFLX = 4,
};

// updatingStates takes the agent to COMPLETED or FAILED and does nothing from then on, until
// ICELIB_Start sets RUNNING again.
enum ICELIB_STATE { ICELIB_IDLE = 0, ICELIB_RUNNING = 1, ICELIB_COMPLETED = 2, ICELIB_FAILED = 3 };

// A FAILED list does not end the agent at once: completion needs every list COMPLETED, so the
// agent then runs into its time-out.
enum ICELIB_CHECKLIST_STATE {
  ICELIB_CHECKLIST_IDLE = 0,
  ICELIB_CHECKLIST_RUNNING = 1,
  ICELIB_CHECKLIST_COMPLETED = 2,
  ICELIB_CHECKLIST_FAILED = 3,
};

// A pair starts as PAIRED, becomes WAITING or FROZEN, then INPROGRESS once its check is sent, and
// ends as SUCCEEDED or FAILED. A triggered check or a role conflict can take it back to WAITING.
// The values index the name table in ICELIB_toString_CheckListPairStateShort, so keep both in
// step.
enum ICELIB_PAIR_STATE {
  ICELIB_PAIR_IDLE = 0,
  ICELIB_PAIR_PAIRED = 1,
  ICELIB_PAIR_REMOVED = 2,
  ICELIB_PAIR_FROZEN = 3,
  ICELIB_PAIR_WAITING = 4,
  ICELIB_PAIR_INPROGRESS = 5,
  ICELIB_PAIR_SUCCEEDED = 6,
  ICELIB_PAIR_FAILED = 7,
};

// Log levels: messages below the agent's threshold are not passed on.
enum ICELIB_logLevel { ICELIB_logDebug = -1, ICELIB_logInfo = 0, ICELIB_logWarning = 1, ICELIB_logError = 2 };

// One transport address offered by either side. Pairs keep pointers to these records, so a record
// must stay in its slot while a check list uses it.
struct ICE_CANDIDATE {
  char foundation[ICE_MAX_FOUNDATION_LENGTH];
  uint32_t componentid;
  uint32_t priority;
  sockaddr_storage connectionAddr;
  ICE_CANDIDATE_TYPE type;
  sockaddr_storage baseAddr;
  // The caller's own values for a local candidate, handed back unchanged in the callbacks. They
  // stay 0 for remote candidates.
  uint32_t userValue1;
  uint32_t userValue2;
};

// A media line of one side. Local candidates are kept sorted by falling priority, remote ones in
// the order they were added.
struct ICE_MEDIA_STREAM {
  char ufrag[ICE_MAX_UFRAG_LENGTH];
  char passwd[ICE_MAX_PASSWD_LENGTH];
  ICE_CANDIDATE candidate[ICELIB_MAX_NO_OF_CANDIDATES];
  uint32_t numberOfCandidates;
  uint32_t userValue1;
  uint32_t userValue2;
  // Set for remote lines only. The mangling test in ICELIB_Start looks for it among the line's
  // candidates.
  sockaddr_storage defaultAddr;
  // Set for local lines only. ICELIB_getConcludedLocalCandidate falls back to a candidate of this
  // type when no pair is nominated.
  ICE_CANDIDATE_TYPE defaultCandType;
};

struct ICE_MEDIA {
  ICE_MEDIA_STREAM mediaStream[ICELIB_MAX_NO_OF_MEDIALINES];
  uint32_t numberOfICEMediaLines;
};

// Used for check list pairs and valid list pairs alike. The two lists number their pairs
// separately, so an id means something only together with its list.
struct ICELIB_LIST_PAIR {
  ICELIB_PAIR_STATE pairState;
  uint32_t pairId;
  // Links the two lists both ways: in a valid pair the id of the check pair whose check produced
  // it, in a check pair the id of its valid pair.
  uint32_t refersToPairId;
  bool isDefault;
  bool useCandidate;
  bool isTriggeredForUseCandidate;
  bool isNominated;
  // Limits a pair to one check with USE_CANDIDATE, however often it is scheduled.
  bool sentUseCandidateAlready;
  bool sentControlling;  // the role the pair's last check carried
  uint64_t pairPriority;
  // Point into the local and remote media lines or into the list's discovered candidates; the pair
  // does not own them.
  const ICE_CANDIDATE* pLocalCandidate;
  const ICE_CANDIDATE* pRemoteCandidate;
  // Ids of the checks sent for this pair, by which a response finds it. Setting the count to 0
  // makes the pair deaf to late responses.
  StunMsgId transactionIdTable[ICELIB_MAX_NO_OF_TRANSID];
  uint32_t numberOfTransactionIds;
};

struct ICELIB_COMPONENTLIST {
  uint32_t numberOfComponents;
  uint32_t componentIds[ICELIB_MAX_COMPONENTS];
};

// Pairs proven by a successful check, sorted by falling priority. The list outlives the check list
// pairs, which are cleared on completion.
struct ICELIB_VALIDLIST {
  ICELIB_LIST_PAIR pairs[ICELIB_MAX_VALID_PAIRS];
  uint32_t numberOfElements;
  uint32_t nextPairId;
};

// A ring of pair ids. Equal indexes mean either empty or full, and isFull tells the two apart.
struct ICELIB_TRIGGERED_FIFO {
  uint32_t elements[ICELIB_MAX_FIFO_ELEMENTS];
  uint32_t inIndex;
  uint32_t outIndex;
  bool isFull;
};

struct ICE_REMOTE_CANDIDATE {
  uint32_t componentId;
  sockaddr_storage connectionAddr;
  ICE_CANDIDATE_TYPE type;
};

// Slot 0 belongs to component 1 and slot 1 to component 2. A componentId of 0 marks a slot not
// filled.
struct ICELIB_REMOTE_CANDIDATES {
  ICE_REMOTE_CANDIDATE remoteCandidate[2];
  uint32_t numberOfComponents;
};

// The checks of one media line. Its id is also the index of the line and of this record in the
// agent's arrays.
struct ICELIB_CHECKLIST {
  uint32_t id;
  // The four credential pointers refer to the texts inside the media lines and are set when the
  // list is formed.
  const char* ufragLocal;
  const char* ufragRemote;
  const char* passwdLocal;
  const char* passwdRemote;
  ICELIB_CHECKLIST_STATE checkListState;
  // Whether the tick still looks for work here. It is set by a waiting pair or a queued nomination
  // and cleared when nothing is left to send.
  bool timerRunning;
  // Ends ordinary checks, while ids in the triggered ring are still served. Nominations go out
  // this way.
  bool stopChecks;
  ICELIB_LIST_PAIR checkListPairs[ICELIB_MAX_PAIRS];
  uint32_t numberOfPairs;
  ICELIB_COMPONENTLIST componentList;
  uint32_t nextPairId;
  ICELIB_VALIDLIST validList;
  uint32_t nominatedWeight;
  uint32_t nominatedScore;
  ICELIB_TRIGGERED_FIFO fifo;
  // Peer-reflexive candidates learned during checks. Entries are only appended, so pointers to
  // them hold until ICELIB_restartAgent clears the lists.
  ICE_MEDIA_STREAM discoveredLocal;
  ICE_MEDIA_STREAM discoveredRemote;
  ICELIB_REMOTE_CANDIDATES remoteCandidates;
};

// Times are derived by multiplying tick counts by tickIntervalMS, so the caller has to call
// ICELIB_timerTick at that interval.
struct ICELIB_CONFIGURATION {
  uint32_t tickIntervalMS;
  uint32_t keepAliveIntervalS;
  uint32_t maxCheckListPairs;
  bool aggressiveNomination;
  bool iceLite;
  int32_t logLevel;
};

// Callbacks; each takes the slot's user data first. The result is ignored.
typedef int (*ICELIB_outgoingBindingRequest)(void* userData, const sockaddr* destination, const sockaddr* source,
                                             uint32_t userValue1, uint32_t userValue2, uint32_t componentId,
                                             bool useRelay, const char* ufrag, const char* passwd,
                                             uint32_t peerPriority, bool useCandidate, bool iceControlling,
                                             bool iceControlled, uint64_t tieBreaker, StunMsgId transactionId);
// Here source is the address the request arrived at and destination the one it came from;
// mappedAddress repeats the latter for the response body.
typedef int (*ICELIB_outgoingBindingResponse)(void* userData, uint32_t userValue1, uint32_t userValue2,
                                              uint32_t componentId, const sockaddr* source,
                                              const sockaddr* destination, const sockaddr* mappedAddress,
                                              uint16_t errorResponse, StunMsgId transactionId, bool useRelay,
                                              const char* ufragPair, const char* passwd);
typedef int (*ICELIB_sendKeepAlive)(void* userData, uint32_t userValue1, uint32_t userValue2, uint32_t mediaIdx);
// Called once per run when the agent completes or times out. The state is already set and the
// results can be read from inside the call.
typedef int (*ICELIB_connectivityChecksComplete)(void* userData, uint32_t userValue1, bool isControlling,
                                                 bool iceFailed);
typedef int (*ICELIB_outgoingCancelRequest)(void* userData, uint32_t userValue1, StunMsgId transactionId);
typedef int (*ICELIB_passwordUpdate)(void* userData, uint32_t userValue1, uint32_t userValue2, const char* password);
typedef void (*ICELIB_logCallback)(void* userData, int level, const char* text);
typedef bool (*ICELIB_logWanted)(void* userData, int level);

struct ICELIB_INSTANCE;

template <typename Fn>
struct ICELIB_CALLBACK_SLOT {
  Fn fn;
  void* userData;
  ICELIB_INSTANCE* instance;
};

// The complete state, without any allocation of its own. ICELIB_initAgent clears it bytewise, so
// members must stay plain data.
struct ICELIB_INSTANCE {
  ICELIB_STATE iceState;
  ICELIB_CONFIGURATION iceConfiguration;
  ICELIB_CALLBACK_SLOT<ICELIB_outgoingBindingRequest> cbRequest;
  ICELIB_CALLBACK_SLOT<ICELIB_outgoingBindingResponse> cbResponse;
  ICELIB_CALLBACK_SLOT<ICELIB_sendKeepAlive> cbKeepAlive;
  ICELIB_CALLBACK_SLOT<ICELIB_connectivityChecksComplete> cbComplete;
  ICELIB_CALLBACK_SLOT<ICELIB_outgoingCancelRequest> cbCancel;
  ICELIB_CALLBACK_SLOT<ICELIB_passwordUpdate> cbPassword;
  ICELIB_CALLBACK_SLOT<ICELIB_logCallback> cbLog;
  ICELIB_logWanted cbLogWanted;  // null: every line at the threshold is written
  ICE_MEDIA localIceMedia;
  ICE_MEDIA remoteIceMedia;
  // ICELIB_Start sets the two role flags to opposite values and a role change swaps them, so
  // exactly one holds while checks run.
  bool iceControlling;
  bool iceControlled;
  bool iceStarted;
  uint64_t tieBreaker;
  ICELIB_CHECKLIST streamControllers[ICELIB_MAX_NO_OF_MEDIALINES];
  uint32_t numberOfMediaStreams;
  uint32_t roundRobinCheckListIndex;
  uint32_t tickCount;
  uint32_t keepAliveTickCount;
};

// ---- building and candidates --------------------------------------------------
void ICELIB_initAgent(ICELIB_INSTANCE* agent, const ICELIB_CONFIGURATION* config);
void ICELIB_setCallbackOutgoingBindingRequest(ICELIB_INSTANCE* agent, ICELIB_outgoingBindingRequest fn, void* user);
void ICELIB_setCallbackOutgoingBindingResponse(ICELIB_INSTANCE* agent, ICELIB_outgoingBindingResponse fn, void* user);
void ICELIB_setCallbackKeepAlive(ICELIB_INSTANCE* agent, ICELIB_sendKeepAlive fn, void* user);
void ICELIB_setCallbackConnecitivityChecksComplete(ICELIB_INSTANCE* agent, ICELIB_connectivityChecksComplete fn,
                                                   void* user);
void ICELIB_setCallbackOutgoingCancelRequest(ICELIB_INSTANCE* agent, ICELIB_outgoingCancelRequest fn, void* user);
void ICELIB_setCallbackPasswordUpdate(ICELIB_INSTANCE* agent, ICELIB_passwordUpdate fn, void* user);
void ICELIB_setCallbackLog(ICELIB_INSTANCE* agent, ICELIB_logCallback fn, void* user, int32_t threshold);
// Asked, with the log callback's user data, before a line is formatted: a sink
// that would drop the line spares its formatting and that of its arguments.
void ICELIB_setCallbackLogWanted(ICELIB_INSTANCE* agent, ICELIB_logWanted fn);

// Add lines from index 0 up, each once, since the line count grows by one per call. Returns 1, or
// -1 for an index out of range.
int32_t ICELIB_addLocalMediaStream(ICELIB_INSTANCE* agent, uint32_t mediaIdx, uint32_t userValue1,
                                   uint32_t userValue2, ICE_CANDIDATE_TYPE defaultCandType);
// Call after ICELIB_addLocalMediaStream, which wipes the line, and before ICELIB_Start: adding
// re-sorts the candidates that pairs point to. Returns the new count or -1.
int32_t ICELIB_addLocalCandidate(ICELIB_INSTANCE* agent, uint32_t mediaIdx, uint32_t componentId,
                                 const sockaddr* connectionAddr, const sockaddr* relAddr, ICE_CANDIDATE_TYPE type,
                                 uint32_t userValue1, uint32_t userValue2);
// Lines get their index from the order of the calls. Returns the new number of lines, which is the
// new index plus one, or -1.
int32_t ICELIB_addRemoteMediaStream(ICELIB_INSTANCE* agent, const char* ufrag, const char* passwd,
                                    const sockaddr* defaultAddr);
int32_t ICELIB_addRemoteCandidate(ICELIB_INSTANCE* agent, uint32_t mediaIdx, const char* foundation,
                                  uint32_t foundationLen, uint32_t componentId, uint32_t priority,
                                  const char* connectionAddr, uint16_t port, ICE_CANDIDATE_TYPE type);
uint32_t ICELIB_getNumberOfRemoteICEMediaLines(const ICELIB_INSTANCE* agent);
const ICE_MEDIA_STREAM* ICELIB_getRemoteMediaLine(const ICELIB_INSTANCE* agent, uint32_t idx);
// Needed before a second ICELIB_Start. Without it the lists count as already formed and get no new
// pairs.
void ICELIB_restartAgent(ICELIB_INSTANCE* agent);

uint32_t ICELIB_calculatePriority(ICE_CANDIDATE_TYPE type, uint32_t componentId);
bool ICELIB_isUsableCandidate(const ICE_CANDIDATE* cand);
const char* ICELIB_toString_CheckListPairState(ICELIB_PAIR_STATE state);
const char* ICELIB_toString_CheckListPairStateShort(ICELIB_PAIR_STATE state);
const char* ICELIB_toString_CheckListState(ICELIB_CHECKLIST_STATE state);
const char* ICELIB_toString_AgentState(ICELIB_STATE state);
const char* ICELIB_toString_CandidateType(ICE_CANDIDATE_TYPE type);

// ---- running -------------------------------------------------------------------
bool ICELIB_Start(ICELIB_INSTANCE* agent, bool controlling, bool manglingDetection);
// Sends at most one check per call, which is what paces them.
void ICELIB_timerTick(ICELIB_INSTANCE* agent);
void ICELIB_incommingBindingRequest(ICELIB_INSTANCE* agent, uint32_t userValue1, uint32_t userValue2,
                                    const char* username, uint32_t peerPriority, bool useCandidate,
                                    bool iceControlling, bool iceControlled, uint64_t tieBreaker,
                                    StunMsgId transactionId, const sockaddr* source, const sockaddr* destination,
                                    bool fromRelay, const sockaddr* relayBase, uint16_t componentId);
void ICELIB_incommingBindingResponse(ICELIB_INSTANCE* agent, uint16_t errorResponse, StunMsgId transactionId,
                                     const sockaddr* source, const sockaddr* destination,
                                     const sockaddr* mappedAddress);
const ICELIB_REMOTE_CANDIDATES* ICELIB_getActiveRemoteCandidates(ICELIB_INSTANCE* agent, uint32_t checkListIdx);
const ICE_CANDIDATE* ICELIB_getConcludedLocalCandidate(ICELIB_INSTANCE* agent, uint32_t mediaIdx,
                                                       uint32_t componentId);
void ICELIB_stopChecks(ICELIB_INSTANCE* agent, ICELIB_CHECKLIST* checkList, ICELIB_TRIGGERED_FIFO* fifo);

// ---- triggered-check ring --------------------------------------------------------
bool ICELIB_fifoPut(ICELIB_TRIGGERED_FIFO* fifo, uint32_t pairId);
// The next id that is not empty, or ICELIB_FIFO_ELEMENT_EMPTY.
uint32_t ICELIB_fifoGet(ICELIB_TRIGGERED_FIFO* fifo);
bool ICELIB_fifoIsEmpty(const ICELIB_TRIGGERED_FIFO* fifo);
bool ICELIB_fifoContains(const ICELIB_TRIGGERED_FIFO* fifo, uint32_t pairId);
void ICELIB_fifoRemove(ICELIB_TRIGGERED_FIFO* fifo, uint32_t pairId);

// ---- logs and dumps ----------------------------------------------------------------
void ICELIB_logString(const ICELIB_INSTANCE* agent, int level, const char* text);
void ICELIB_logVaString(const ICELIB_INSTANCE* agent, int level, const char* function, const char* file,
                        unsigned line, const char* format, ...) __attribute__((format(printf, 6, 7)));
// As ICELIB_logVaString, for a line already known to be enabled.
void ICELIB_logEnabledLine(const ICELIB_INSTANCE* agent, int level, const char* function, const char* file,
                           unsigned line, const char* format, ...) __attribute__((format(printf, 6, 7)));
// Whether a line at this level reaches the log callback.
bool ICELIB_logEnabled(const ICELIB_INSTANCE* agent, int level);
// The arguments are evaluated only for a line that is written.
#define ICELIB_log(agent, level, ...)                                                      \
  do {                                                                                     \
    if (ICELIB_logEnabled(agent, level))                                                   \
      ICELIB_logEnabledLine(agent, level, __func__, __FILE__, __LINE__, __VA_ARGS__);       \
  } while (0)
// The text of a candidate or pair dump (the caller frees it with g_free).
char* ICELIB_candidateDumpText(const ICE_CANDIDATE* cand);
char* ICELIB_pairDumpText(const ICELIB_LIST_PAIR* pair);
void ICELIB_checkListDumpAllLog(const ICELIB_INSTANCE* agent);

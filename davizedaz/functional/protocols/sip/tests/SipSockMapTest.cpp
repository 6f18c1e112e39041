// The transport's socket table and message pool alone, with a recording port
// and a hand-set clock: recycling, ids, send queues and what freeing a socket
// tells the transactions.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "sipsockmap.h"

namespace {

// Records what the socket table asks of its port, in call order, so tests can compare whole
// sequences. It also supplies the clock and the outcome of writes.
struct Rec {
    uint32_t now = 1000000;
    std::vector<uint32_t> closed;
    std::vector<std::pair<int, int>> exceptions;  // transaction, code
    std::vector<std::pair<int, int>> rejects;     // transaction, code
    std::vector<int> rejectPorts;                 // port of the address given, -1 none
    int flowsStopped = 0;
    std::vector<int> writeResults;  // consumed front first; 0 when empty
    std::vector<int> written;       // transaction of each written item
};

// The lambdas capture nothing because the port takes plain function pointers; each one gets the
// recorder back through ctx. The recorder must therefore outlive the map that uses the port.
SipSockMapPort recordingPort(Rec* r) {
    SipSockMapPort p{};
    p.ctx = r;
    p.closeSocket = [](void* c, uint32_t id) { static_cast<Rec*>(c)->closed.push_back(id); };
    p.transException = [](void* c, int32_t t, int32_t code, const NetAddr*) {
        static_cast<Rec*>(c)->exceptions.emplace_back(t, code);
    };
    p.rejectMsg = [](void* c, int32_t t, int32_t code, const NetAddr* a) {
        static_cast<Rec*>(c)->rejects.emplace_back(t, code);
        static_cast<Rec*>(c)->rejectPorts.push_back(a ? NetAddr_getPort(a) : -1);
    };
    p.stopFlow = [](void* c, const SIP_SOCK_MAP_ENTRY*) { ++static_cast<Rec*>(c)->flowsStopped; };
    // A result of 0 means the write was accepted, and only then is the transaction recorded.
    // Another value is handed back as the failure code, so a test can script a failure followed by
    // a success.
    p.writeItem = [](void* c, SIP_SOCK_MAP_ENTRY*, SIP_MSG_QUEUE_ITEM* item) {
        Rec* r = static_cast<Rec*>(c);
        int rc = 0;
        if (!r->writeResults.empty()) {
            rc = r->writeResults.front();
            r->writeResults.erase(r->writeResults.begin());
        }
        if (rc == 0) r->written.push_back(item->iTransId);
        return rc;
    };
    p.nowMs = [](void* c) { return static_cast<Rec*>(c)->now; };
    return p;
}

// Gives each test a fresh table, pool and recorder. The map is destroyed in TearDown, while the
// recorder its port points to is still alive.
struct MapFixture : ::testing::Test {
    Rec rec;
    SockMap map{};
    SipMsgQueue queue{};
    // All queue items are made from this one message; tests tell them apart by their transaction
    // number.
    std::unique_ptr<SipMsg> msg{new SipMsg};
    NetAddr peer{};

    void SetUp() override {
        const SipSockMapPort port = recordingPort(&rec);
        ASSERT_TRUE(SipSockMap_create(&map, &queue, &port));
        SipMsg_init(msg.get(), true);
        ASSERT_TRUE(NetAddr_initFromString(&peer, "192.0.2.7", 5060, NET_PROTO_TCP));
    }
    void TearDown() override { SipSockMap_destroy(&map); }

    NetAddr peerAt(int port) {
        NetAddr a;
        NetAddr_initFromString(&a, "192.0.2.7", port, NET_PROTO_TCP);
        return a;
    }
    // Brings an outgoing TCP entry straight to the in-use state: allocate, give it a new local id,
    // then set the state by hand, since no real connection is made. Returns null when the table
    // has no entry to give.
    SIP_SOCK_MAP_ENTRY* open(uint32_t global, int port) {
        NetAddr a = peerAt(port);
        SIP_SOCK_MAP_ENTRY* e = SipSockMap_allocate(&map, global, nullptr, &a, SIPSOCK_TCP_OUTG);
        if (e) {
            SipSockMap_assignFreshId(&map, e);
            e->eState = SIPSOCK_INUSE;
        }
        return e;
    }
    // Without a destination port the item's destination table stays empty. Null comes back when
    // the pool is exhausted, and the pool test uses that to end its loop.
    SIP_MSG_QUEUE_ITEM* item(int trans, int destPort = 0) {
        SIP_MSG_QUEUE_ITEM* i = SipTrnsp_allocQueueItem(&queue, msg.get(), trans, false);
        if (i && destPort) {
            NetAddr d = peerAt(destPort);
            NetAddrTab_add(&i->DestTab, &d);
        }
        return i;
    }
};

TEST_F(MapFixture, DynamicEntriesAreTakenFirstAndRecycledOnlyWhenIdleAndUnused) {
    std::vector<SIP_SOCK_MAP_ENTRY*> entries;
    for (int i = 0; i < SIPTRNSP_DYNAMIC_COUNT; ++i) {
        entries.push_back(open(100 + i, 6000 + i));
        ASSERT_NE(entries.back(), nullptr) << i;
        EXPECT_FALSE(SipSockMap_isListening(&map, entries.back()));
        // Moving the clock 10 ms between entries gives them different ages, so it is clear which
        // one has to be recycled.
        rec.now += 10;
    }
    // Entry 0 is the oldest; it still serves transaction 4.
    SipSockMap_setTransUsage(&map, 4, entries[0]);

    struct Case {
        uint32_t idleMs;
        bool usedByTrans;
        bool allocated;
    } cases[] = {
        {SIPTRNSP_RECYCLE_IDLE_MS, false, false},     // idle exactly the limit: kept
        {SIPTRNSP_RECYCLE_IDLE_MS + 1, true, false},  // idle, but a transaction holds it
        {SIPTRNSP_RECYCLE_IDLE_MS + 1, false, true},  // idle and unused: recycled
    };
    for (const Case& c : cases) {
        // The time is set relative to entry 0. At one millisecond over the limit, entry 1, opened
        // 10 ms later, is still 9 ms short of it, so entry 0 is the only candidate. When it is
        // held by a transaction, the allocation has to fail.
        rec.now = entries[0]->dwLastUsed + c.idleMs;
        // Passing null takes transaction 4 off its socket, which makes the entry free to recycle
        // in the third case.
        SipSockMap_setTransUsage(&map, 4, c.usedByTrans ? entries[0] : nullptr);
        // Read before the allocation, because the entry may be taken over by it and the closing
        // must name the old socket.
        const uint32_t oldId = entries[0]->SocketId.dwLocal;
        NetAddr a = peerAt(7000);
        SIP_SOCK_MAP_ENTRY* got = SipSockMap_allocate(&map, 999, nullptr, &a, SIPSOCK_TLS_OUTG);
        if (!c.allocated) {
            EXPECT_EQ(got, nullptr) << c.idleMs << " " << c.usedByTrans;
            EXPECT_TRUE(rec.closed.empty());
            continue;
        }
        ASSERT_EQ(got, entries[0]);
        EXPECT_EQ(rec.closed, std::vector<uint32_t>{oldId});  // the old socket is closed first
        EXPECT_EQ(got->eState, SIPSOCK_ALLOCATED);
        EXPECT_EQ(got->eSocketType, SIPSOCK_TLS_OUTG);
        EXPECT_EQ(got->SocketId.dwGlobal, 999u);
        EXPECT_EQ(got->dwLastUsed, rec.now);
    }
    // Listening entries are never handed out.
    for (int i = 0; i < SIPTRNSP_LISTEN_COUNT; ++i) EXPECT_EQ(SipSockMap_listenEntry(&map, i)->eState, SIPSOCK_FREE);
}

// A local id has the slot index in its low 16 bits and a part above them that changes with each
// use. An id held from before the reuse therefore no longer matches, though it points to the same
// slot.
TEST_F(MapFixture, AStaleIdFindsNothingOnceTheEntryIsReused) {
    SIP_SOCK_MAP_ENTRY* e = open(50, 6000);
    const uint32_t first = e->SocketId.dwLocal;
    EXPECT_EQ(SipSockMap_findByLocalId(&map, first), e);
    SipSockMap_free(&map, e);
    SIP_SOCK_MAP_ENTRY* again = open(51, 6001);
    ASSERT_EQ(again, e);  // the same slot
    EXPECT_NE(again->SocketId.dwLocal, first);
    EXPECT_EQ(again->SocketId.dwLocal & 0xFFFFu, first & 0xFFFFu);
    EXPECT_EQ(SipSockMap_findByLocalId(&map, first), nullptr);
    EXPECT_EQ(SipSockMap_findByLocalId(&map, again->SocketId.dwLocal), again);
    EXPECT_EQ(SipSockMap_findByGlobalId(&map, 51), again);
    EXPECT_EQ(SipSockMap_findByGlobalId(&map, 50), nullptr);
    // An index beyond the table finds nothing either.
    EXPECT_EQ(SipSockMap_findByLocalId(&map, SIPTRNSP_ENTRY_COUNT), nullptr);
    // Listening entries keep their index as id.
    SIP_SOCK_MAP_ENTRY* listen = SipSockMap_listenEntry(&map, 1);
    // Listening entries come after the dynamic ones in the table, so listening entry 1 has index
    // SIPTRNSP_DYNAMIC_COUNT + 1.
    EXPECT_EQ(SipSockMap_findByLocalId(&map, SIPTRNSP_DYNAMIC_COUNT + 1), listen);
    EXPECT_EQ(listen->eSocketType, SIPSOCK_SERV_TCP);
}

TEST_F(MapFixture, FindByRemoteWantsALiveEntryOfTheSameSecurity) {
    SIP_SOCK_MAP_ENTRY* e = open(60, 6000);
    NetAddr a = peerAt(6000);
    EXPECT_EQ(SipSockMap_findByRemote(&map, &a, false), e);
    // The entry is plain TCP, so a search for a secure connection to the same address must not
    // return it.
    EXPECT_EQ(SipSockMap_findByRemote(&map, &a, true), nullptr);
    // An entry that is allocated but not yet connecting or connected is not offered for reuse,
    // whereas one in close-wait is still found.
    e->eState = SIPSOCK_ALLOCATED;
    EXPECT_EQ(SipSockMap_findByRemote(&map, &a, false), nullptr);
    e->eState = SIPSOCK_CLOSEWAIT;
    EXPECT_EQ(SipSockMap_findByRemote(&map, &a, false), e);
    NetAddr other = peerAt(6001);
    EXPECT_EQ(SipSockMap_findByRemote(&map, &other, false), nullptr);
}

TEST_F(MapFixture, TheEighthQueuedMessageIsRefusedAndTheQueueDrainsInOrder) {
    SIP_SOCK_MAP_ENTRY* e = open(70, 6000);
    e->eState = SIPSOCK_CONNECTING;  // nothing is written before the socket is up
    for (int t = 0; t < SIPTRNSP_SEND_QUEUE_MAX; ++t) ASSERT_TRUE(SipTrnsp_enqueueOnSocket(e, item(t)));
    // Transactions 0 to 6 fill the queue, so number 7 is the first to be refused.
    SIP_MSG_QUEUE_ITEM* eighth = item(7);
    EXPECT_FALSE(SipTrnsp_enqueueOnSocket(e, eighth));
    EXPECT_EQ(e->iQueueOverflows, 1);
    EXPECT_EQ(e->iMaxQueued, SIPTRNSP_SEND_QUEUE_MAX);
    // A refused item still belongs to the caller. Rejecting it reports the code to transaction 7
    // and puts the item back into the pool, which the full count at the end confirms.
    SipTrnsp_rejectQueueItem(&map, eighth, SIPTRNSP_EXC_NO_RESOURCE, nullptr);
    EXPECT_EQ(rec.rejects, (std::vector<std::pair<int, int>>{{7, SIPTRNSP_EXC_NO_RESOURCE}}));
    SipTrnsp_drainSocket(&map, e);
    EXPECT_TRUE(rec.written.empty());

    // Up: one write at a time; a write that fails is rejected with its code and the next one goes.
    e->eState = SIPSOCK_INUSE;
    // A single drain call uses up both results: transaction 0 fails and is rejected, then
    // transaction 1 is written and stays in flight.
    rec.writeResults = {SIPTRNSP_EXC_ENCODE, 0};
    SipTrnsp_drainSocket(&map, e);
    EXPECT_EQ(rec.written, std::vector<int>{1});
    EXPECT_EQ(rec.rejects.back(), std::make_pair(0, int(SIPTRNSP_EXC_ENCODE)));
    SipTrnsp_drainSocket(&map, e);  // still in flight: nothing more
    EXPECT_EQ(rec.written.size(), 1u);
    // Each round plays the end of a write: the item in flight is taken off and freed, and only
    // then does a drain send the next one. Without taking it off, the drain would do nothing, as
    // shown just above.
    for (int t = 2; t < SIPTRNSP_SEND_QUEUE_MAX; ++t) {
        SIP_MSG_QUEUE_ITEM* done = SipTrnsp_takeInFlight(e);
        ASSERT_NE(done, nullptr);
        SipTrnsp_freeQueueItem(&queue, done);
        SipTrnsp_drainSocket(&map, e);
        EXPECT_EQ(rec.written.back(), t);
    }
    // The loop ends with transaction 6 in flight, so one item is still to be returned before the
    // pool is complete again.
    SipTrnsp_freeQueueItem(&queue, SipTrnsp_takeInFlight(e));
    EXPECT_EQ(DList_getCount(&queue.freeQueue), MAX_SIP_MSG_QUEUE_ITEMS);
}

TEST_F(MapFixture, FreeingASocketRejectsEveryMessageAndTellsItsTransactions) {
    SIP_SOCK_MAP_ENTRY* e = open(80, 6000);
    // Transactions 3 and 9 are registered on the socket, but 10 below is merely queued. That is
    // why 10 gets a rejection and no exception.
    SipSockMap_setTransUsage(&map, 3, e);
    SipSockMap_setTransUsage(&map, 9, e);
    SipSockMap_setTransUsage(&map, 12, open(81, 6001));  // another socket: untouched
    ASSERT_TRUE(SipTrnsp_enqueueOnSocket(e, item(3, 5070)));
    SipTrnsp_drainSocket(&map, e);  // in flight to port 5070
    ASSERT_NE(e->pInFlight, nullptr);
    // This item has no destination of its own, and neither do the two after it, so a port in their
    // rejection can come only from the item in flight.
    ASSERT_TRUE(SipTrnsp_enqueueOnSocket(e, item(9)));
    ASSERT_TRUE(SipTrnsp_enqueueOnSocket(e, item(-1)));  // no transaction: freed silently
    ASSERT_TRUE(SipTrnsp_enqueueOnSocket(e, item(10)));
    const uint32_t id = e->SocketId.dwLocal;

    SipSockMap_free(&map, e);
    EXPECT_EQ(rec.closed, std::vector<uint32_t>{id});
    // One exception for each transaction registered on the socket, whether its message was in
    // flight or still queued.
    EXPECT_EQ(rec.exceptions, (std::vector<std::pair<int, int>>{{3, 8}, {9, 8}}));
    // The message in flight is rejected first, then the queue in order. Transactions 3 and 9 thus
    // hear twice, once by exception and once by rejection; the item with -1 leaves no trace.
    EXPECT_EQ(rec.rejects, (std::vector<std::pair<int, int>>{{3, 8}, {9, 8}, {10, 8}}));
    // The queued ones are rejected naming the in-flight message's destination.
    EXPECT_EQ(rec.rejectPorts, (std::vector<int>{5070, 5070, 5070}));
    EXPECT_EQ(rec.flowsStopped, 1);
    EXPECT_EQ(map.aTransUsageMap[3], -1);
    EXPECT_EQ(map.aTransUsageMap[9], -1);
    EXPECT_NE(map.aTransUsageMap[12], -1);
    EXPECT_EQ(e->eState, SIPSOCK_FREE);
    EXPECT_EQ(e->SocketId.dwLocal, id);  // the id stays until the slot is reused
    EXPECT_EQ(e->SocketId.dwGlobal, SIPTRNSP_NO_GLOBAL);
    // Also covers the item without a transaction: it is not reported, but it does go back to the
    // pool.
    EXPECT_EQ(DList_getCount(&queue.freeQueue), MAX_SIP_MSG_QUEUE_ITEMS);

    // A socket the handler never held is not closed again.
    SipSockMap_free(&map, e);
    EXPECT_EQ(rec.closed.size(), 1u);
}

TEST_F(MapFixture, ThePoolHandsOutFifteenItemsAndRemembersItsLowWater) {
    std::vector<SIP_MSG_QUEUE_ITEM*> taken;
    while (SIP_MSG_QUEUE_ITEM* i = item(1)) {
        EXPECT_EQ(i->eState, SIPQ_ADDED);
        EXPECT_EQ(i->eTransport, SIP_TRANSPORT_UNKNOWN);
        taken.push_back(i);
    }
    EXPECT_EQ(taken.size(), size_t(MAX_SIP_MSG_QUEUE_ITEMS));
    // This is a low-water mark and not the current level, so it stays at 0 after the items are
    // returned.
    EXPECT_EQ(queue.iLowestFree, 0);
    for (SIP_MSG_QUEUE_ITEM* i : taken) SipTrnsp_freeQueueItem(&queue, i);
    EXPECT_EQ(queue.iLowestFree, 0);
    // First in, first out: the item freed first comes back first.
    EXPECT_EQ(item(1), taken.front());
}

// The list is intrusive: it links the caller's own nodes through the next and prev fields whose
// offsets it is given. It can hold different structures this way, and the nodes must stay alive
// while they are linked.
TEST(SipDList, KeepsOrderAndCount) {
    struct Node {
        int value;
        Node* next;
        Node* prev;
    } nodes[3] = {{1, nullptr, nullptr}, {2, nullptr, nullptr}, {3, nullptr, nullptr}};
    DList list;
    DList_init(&list, offsetof(Node, next), offsetof(Node, prev));
    EXPECT_EQ(DList_removeFirst(&list), nullptr);
    for (Node& n : nodes) DList_append(&list, &n);
    EXPECT_EQ(DList_getCount(&list), 3);
    EXPECT_EQ(static_cast<Node*>(DList_removeFirst(&list))->value, 1);
    // A node may be appended again once it has been removed, since its link fields are free then.
    // The order becomes 2, 3, 1.
    DList_append(&list, &nodes[0]);  // back on at the tail
    std::vector<int> order;
    while (Node* n = static_cast<Node*>(DList_removeFirst(&list))) order.push_back(n->value);
    EXPECT_EQ(order, (std::vector<int>{2, 3, 1}));
    EXPECT_EQ(DList_getCount(&list), 0);
    // Draining the list must also clear the tail, or the next append would link onto a node that
    // is no longer in it.
    EXPECT_EQ(list.tail, nullptr);
}

}  // namespace

namespace {

// One check takes 30 off each countdown and stops at 0. From 900 it leaves 870. From exactly 30 it
// reaches 0 and the socket survives this round, while 29 is less than a full tick, so the socket
// is closed at once. A socket that has run down is still kept while it is connecting or a
// transaction uses it; in close-wait a transaction does not hold it.
TEST_F(MapFixture, TheIdleCheckClosesRunDownSocketsThatNobodyNeeds) {
    struct Case {
        const char* name;
        int state;
        int countdown;
        bool usedByTrans;
        bool freed;
        int countdownAfter;
    } cases[] = {
        {"time left", SIPSOCK_INUSE, 900, false, false, 870},
        {"exactly one tick left", SIPSOCK_INUSE, 30, false, false, 0},
        {"run down, unused", SIPSOCK_INUSE, 29, false, true, 0},
        {"run down, a transaction on it", SIPSOCK_INUSE, 0, true, false, 0},
        {"run down, still connecting", SIPSOCK_CONNECTING, 0, false, false, 0},
        {"closing, even with a transaction", SIPSOCK_CLOSEWAIT, 0, true, true, 0},
    };
    std::vector<SIP_SOCK_MAP_ENTRY*> entries;
    // The row number doubles as transaction number and port offset, so the rows that use a
    // transaction have numbers 3 and 5.
    int t = 0;
    for (const Case& c : cases) {
        SIP_SOCK_MAP_ENTRY* e = open(uint32_t(200 + t), 6000 + t);
        ASSERT_NE(e, nullptr);
        e->eState = c.state;
        e->iCloseCountdown = c.countdown;
        if (c.usedByTrans) SipSockMap_setTransUsage(&map, t, e);
        entries.push_back(e);
        ++t;
    }
    SipSockMap_countdown(&map);
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(entries[i]->eState == SIPSOCK_FREE, cases[i].freed);
        // The countdown of a freed entry is not compared; the value in those rows is a filler.
        if (!cases[i].freed) {
            EXPECT_EQ(entries[i]->iCloseCountdown, cases[i].countdownAfter);
        }
    }
    // The transaction on the closed one heard of it.
    EXPECT_EQ(rec.exceptions, (std::vector<std::pair<int, int>>{{5, SIPTRNSP_EXC_SOCKET_CLOSED}}));
}

// The end of the dialogs shortens the countdown by socket type. With 30 taken off at each idle
// check, an unused socket set to 30 reaches 0 at the first check and closes at the second; one set
// to 120 closes at the fifth.
TEST_F(MapFixture, WhenTheDialogsEndAcceptedSocketsLingerLongerThanOurOwn) {
    const int types[] = {SIPSOCK_TCP_INCO, SIPSOCK_TLS_INCO, SIPSOCK_TCP_OUTG, SIPSOCK_TLS_OUTG, SIPSOCK_PROXY};
    const int expected[] = {120, 120, 30, 30, 777};
    std::vector<SIP_SOCK_MAP_ENTRY*> entries;
    for (int i = 0; i < 5; ++i) {
        SIP_SOCK_MAP_ENTRY* e = open(uint32_t(300 + i), 7000 + i);
        // open() makes outgoing TCP entries, so the type under test is put in afterwards.
        e->eSocketType = types[i];
        // An arbitrary start value that differs from both new ones, so the proxy entry, which must
        // keep it, shows that it was left alone.
        e->iCloseCountdown = 777;
        entries.push_back(e);
    }
    SipSockMap_dialogsTerminated(&map);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(entries[size_t(i)]->iCloseCountdown, expected[i]) << i;
}

TEST(SipTrnspExceptionText, NamesTheCodesReportsUse) {
    // Code 12 shares its text with code 1, so the general wording also serves a code without a
    // text of its own.
    const std::pair<int, const char*> cases[] = {{9, "connection timed out"},
                                                 {10, "transport proto not supported"},
                                                 {11, "rejected SSL"},
                                                 {1, "unable to connect"},
                                                 {12, "unable to connect"}};
    for (const auto& c : cases) {
        char text[100];
        SipTrnsp_exceptionText(text, sizeof text, c.first);
        EXPECT_STREQ(text, c.second) << c.first;
    }
}

}  // namespace

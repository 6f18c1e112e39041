// Connection table, port choice, allocation ids and allocation lists.
#include "connhandlerfunc.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

struct Table : ::testing::Test {
  // Declared before map, which takes the address of this storage; resizing the vector would leave
  // map pointing at freed memory.
  std::vector<ConnEntry> entries{CONN_MAX_SESSIONS};
  ConnSessMap map{entries.data()};
  void SetUp() override { conn_sessmap_reset(&map); }
  void TearDown() override { conn_sessmap_reset(&map); }
  // Takes an entry for connection id id under allocation alloc; a null result means the table
  // refused it.
  ConnEntry* take(int id, int alloc = 1) { return _conn_sessmap_session_allocate(&map, alloc, id, nullptr, 1, 0, 0); }
};

TEST_F(Table, EntriesAreFoundByEveryKeyAndFreedToMinusOne)
{
  ConnEntry* e = take(20000, 1001);
  ASSERT_NE(e, nullptr);
  // The local id differs from the connection id, so the finds below cannot succeed by mixing up
  // the two keys.
  EXPECT_EQ(e->localId, 20420);
  EXPECT_EQ(e->globalId, -1);
  EXPECT_EQ(e->datagram, -1);
  EXPECT_FALSE(NetAddr_isSet(&e->remote));
  EXPECT_TRUE(conn_sessmap_setGlobalId(e, 7));
  EXPECT_EQ(conn_sessmap_findByGlobalId(&map, 7), e);
  EXPECT_EQ(conn_sessmap_findByLocalId(&map, 20420), e);
  EXPECT_EQ(conn_sessmap_findByAllocationId(&map, 1001), e);
  EXPECT_EQ(take(20000, 1002), nullptr) << "a connection id already in the table is refused";
  take(20001, 1001);
  EXPECT_EQ(conn_sessmap_count(&map, 1001), 2);
  // An allocation id of -1 counts the used entries whatever their allocation.
  EXPECT_EQ(conn_sessmap_count(&map, -1), 2);
  EXPECT_TRUE(conn_sessmap_free(&map, 20000));
  // Freeing an id that is no longer in the table reports false and changes nothing the test can
  // see.
  EXPECT_FALSE(conn_sessmap_free(&map, 20000));
  EXPECT_EQ(conn_sessmap_findByGlobalId(&map, 7), nullptr);
  // The first take() got slot 0, so the freed entry can be checked directly in the array.
  EXPECT_EQ(entries[0].allocationId, -1);
  EXPECT_EQ(entries[0].globalId, -1);
  EXPECT_FALSE(conn_sessmap_setGlobalId(&entries[0], 9)) << "a free entry takes no socket id";
}

TEST_F(Table, FullTableRefusesTheHundredAndFirst)
{
  // Distinct ids, so that only the lack of room can make the take() after the loop fail.
  for (int i = 0; i < CONN_MAX_SESSIONS; ++i) ASSERT_NE(take(30000 + i), nullptr);
  EXPECT_EQ(take(40000), nullptr);
}

TEST(RandomEvenPort, RefusedArguments)
{
  // A zero bound, a zero count and a reversed range are refused; 20000 to 20001 holds two ports,
  // one short of the three asked for.
  struct Case { int lo, hi, need; } cases[] = {{0, 10, 1}, {10, 0, 1}, {10, 20, 0}, {20, 10, 1}, {20000, 20001, 3}};
  for (const auto& c : cases) EXPECT_EQ(connhandler_get_random_even_port(c.lo, c.hi, c.need), -1) << c.lo << "-" << c.hi;
}

TEST(RandomEvenPort, EvenAndLeavesRoomForThePorts)
{
  // An exact fit: 20000 is the only even start that leaves its second port, 20001, inside the
  // range.
  EXPECT_EQ(connhandler_get_random_even_port(20000, 20001, 2), 20000);
  EXPECT_EQ(connhandler_get_random_even_port(5000, 5000, 1), 5000);
  std::set<int> seen;
  // The possible starts are 20000, 20002, 20004, 20006 and 20008, as 20010 would need 20011. With
  // 2000 draws, missing one of the five by chance is practically impossible.
  for (int i = 0; i < 2000; ++i) {
    const int p = connhandler_get_random_even_port(20000, 20010, 2);
    ASSERT_EQ(p % 2, 0);
    ASSERT_GE(p, 20000);
    ASSERT_LE(p + 1, 20010);
    seen.insert(p);
  }
  EXPECT_EQ(seen.size(), 5u) << "every even start with room is drawn";
}

TEST_F(Table, NextCandidateKeepsOrFlipsParityAndWrapsOnce)
{
  // The flag says whether the port given before it failed. If so, the next candidate keeps its
  // parity; if not, the port is in use and its partner of the other parity is wanted, so 20002
  // leads to 20003.
  struct Case { int lo, hi; std::vector<int> used; int failed; bool lastFailed; int want; } cases[] = {
      {20000, 20003, {20000}, 20000, true, 20002},           // start taken: next even
      {20000, 20003, {20000, 20002}, 20002, false, 20003},   // RTCP after RTP
      {20000, 20010, {}, 20010, true, 20000},                // passes the top: wraps to the same parity
      {20001, 20010, {}, 20010, true, 20002},                // lowest of the other parity: lowest + 1
      {20000, 20010, {20000}, 20010, true, 20002},
      {20000, 20003, {20000, 20002}, 20002, true, -1},       // no even port left
  };
  for (const auto& c : cases) {
    // Without this, the ids taken for one case would still be in use in the next.
    conn_sessmap_reset(&map);
    for (int u : c.used) take(u);
    EXPECT_EQ(connhandler_get_next_unused_conn_id_in_range(c.lo, c.hi, &map, c.failed, c.lastFailed), c.want)
        << c.lo << "-" << c.hi << " failed " << c.failed;
  }
  // Relies on the entries the last case left behind: 20000 and 20002 are taken, 20001 is free, and
  // 20004 lies above the range.
  EXPECT_TRUE(connhandler_port_in_range_and_free(&map, 20001, 20000, 20003));
  EXPECT_FALSE(connhandler_port_in_range_and_free(&map, 20002, 20000, 20003));
  EXPECT_FALSE(connhandler_port_in_range_and_free(&map, 20004, 20000, 20003));
}

TEST(AllocationIds, CountFromThousandAndSkipZero)
{
  // Holds only as long as nothing in this process has started the ids before, since their state
  // lives outside the test.
  EXPECT_EQ(connhandler_next_allocation_id(), -1) << "not running";
  connhandler_allocation_ids_start();
  EXPECT_EQ(connhandler_next_allocation_id(), 1000);
  EXPECT_EQ(connhandler_next_allocation_id(), 1001);
  // The count goes from -1 straight to 1, leaving out 0. Here -1 is a real id, though the same
  // value also means "not running".
  connhandler_allocation_ids_start(-1);
  EXPECT_EQ(connhandler_next_allocation_id(), -1);
  EXPECT_EQ(connhandler_next_allocation_id(), 1);
  EXPECT_EQ(connhandler_next_allocation_id(), 2);
  connhandler_allocation_ids_start(INT32_MAX);
  // Past the largest value the ids go on at the smallest one.
  EXPECT_EQ(connhandler_next_allocation_id(), INT32_MAX);
  EXPECT_EQ(connhandler_next_allocation_id(), INT32_MIN);
  // Puts the ids back to "not running" for whatever runs next in this process.
  connhandler_allocation_ids_stop();
  EXPECT_EQ(connhandler_next_allocation_id(), -1);
}

struct Seen {
  std::vector<std::string> lists;
  int cnf = 0, complete = 0;
};

// Writes the list as "count:" and then "connId/local/relay/reflexive;" for each node. The text is
// built inside the callback because the list can no longer be found once the response has been
// handled.
void onAllocated(void* user, ConnList* list)
{
  std::string s = std::to_string(list->portCount) + ":";
  for (ConnListNode* n = list->first; n; n = n->next)
    s += std::to_string(n->connId) + "/" + n->local + "/" + n->relay + "/" + n->reflexive + ";";
  static_cast<Seen*>(user)->lists.push_back(s);
}

TEST_F(Table, PortAllocationResponseCompletesTheList)
{
  Seen seen;
  ConnAllocLists lists;
  connalloc_init(&lists);
  ConnAllocDone done{[](void* c, ConnEntry*, const char*, const char*) { ++static_cast<Seen*>(c)->cnf; },
                     [](void* c) { ++static_cast<Seen*>(c)->complete; }, &seen, "127.0.0.1:3478"};
  // The list waits for two ports, so the first response returns 1, the number still missing, and
  // the second returns 0 and fires the callback.
  connalloc_create(&lists, 1000, 2);
  ConnEntry* a = take(20000, 1000);
  ConnEntry* b = take(20001, 1000);
  for (ConnEntry* e : {a, b}) {
    e->cb.portsAllocated = onAllocated;
    e->allocUser = &seen;
    NetAddr_initFromString(&e->local, "127.0.0.1", e->connId, NET_PROTO_UDP);
  }
  // The relay address comes before the reflexive one, as the text expected below shows.
  EXPECT_EQ(connhandler_handle_port_alloc_response(&lists, a, "192.0.2.1:50000", "192.0.2.9:20000", &done), 1);
  EXPECT_TRUE(seen.lists.empty());
  // A port without either address still counts as answered; both show up as empty text.
  EXPECT_EQ(connhandler_handle_port_alloc_response(&lists, b, nullptr, nullptr, &done), 0);
  ASSERT_EQ(seen.lists.size(), 1u);
  EXPECT_EQ(seen.lists[0], "2:20000/127.0.0.1/192.0.2.1:50000/192.0.2.9:20000;20001/127.0.0.1//;");
  EXPECT_EQ(seen.complete, 1);
  EXPECT_EQ(connalloc_find(&lists, 1000), nullptr);
  EXPECT_EQ(connhandler_handle_port_alloc_response(&lists, a, nullptr, nullptr, &done), -1) << "list gone";

  // Without a ports-allocated callback the owner gets the confirm instead.
  connalloc_create(&lists, 1001, 1);
  ConnEntry* c = take(20002, 1001);
  // The confirm needs an owner address; this entry has no portsAllocated callback set by the test.
  c->owner = FsmAddr{0xd0000, 0};
  EXPECT_EQ(connhandler_handle_port_alloc_response(&lists, c, "", "", &done), 0);
  EXPECT_EQ(seen.cnf, 1);
  connalloc_term(&lists);
}

TEST_F(Table, FailedPortEndsTheAllocationEarly)
{
  Seen seen;
  ConnAllocLists lists;
  connalloc_init(&lists);
  connalloc_create(&lists, 1000, 3);
  // Stands outside the table: a port that could not be opened has no connection id, yet its
  // allocation id still leads to the list.
  ConnEntry failed{};
  failed.connId = -1;
  failed.allocationId = 1000;
  failed.cb.portsAllocated = onAllocated;
  failed.allocUser = &seen;
  NetAddr_init(&failed.local);
  // One response of three ends the wait, hence 0 and not 2. No ConnAllocDone is needed because the
  // entry has its own callback.
  EXPECT_EQ(connhandler_handle_port_alloc_response(&lists, &failed, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(seen.lists.size(), 1u);
  // The count stays at the three ports asked for, although only the failed one is listed.
  EXPECT_EQ(seen.lists[0], "3:-1///;");
  connalloc_term(&lists);
}

}  // namespace

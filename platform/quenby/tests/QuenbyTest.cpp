/*
 * Checks the reference counting shared by wrapper and handle, the lookup of a wrapper from its
 * handle, the routing of notifications to listeners, and the copying done by Buffer. A minimal
 * manager reports its destruction through a counter outside itself, so the tests can tell when,
 * and how many times, it was deleted. Notifications are sent straight into the manager and read
 * back from recording listeners on the same thread, so no waiting is needed.
 */
#include "quenby/ConnectionManager.h"

#include <gtest/gtest.h>

using Lurcan::ObjectBase;
using Lurcan::RefPtr;
using Quenby::RecordingListener;

namespace {

// The smallest engine-side manager: counts its own destruction.
class TestManager : public Quenby::ConnectionManagerBase {
 public:
  // The counter is written from the destructor, so it must outlive the last reference; the tests
  // declare it before their RefPtr.
  explicit TestManager(int* destroyed) : destroyed_(destroyed) {}
  ~TestManager() override { ++*destroyed_; }
  int next_allocation_id() override { return 1; }
  void allocate_ports(int, int, int, int, RefPtr<Quenby::ConnectionListener>) override {}
  void free_ports(int) override {}
  void free_one_port(int, int) override {}
  void cancel_allocation(int) override {}
  void bind_conn_to_remote(int, const std::string&, int) override {}
  void send_data(int, RefPtr<Quenby::Buffer>) override {}

 private:
  int* destroyed_;
};

// A sibling type for the refused cast: it has the same handle type as TestManager, but a
// TestManager object is not an OtherManager.
class OtherManager : public TestManager {
 public:
  using TestManager::TestManager;
};

}  // namespace

TEST(QuenbyObjectBase, ReferencesCountOnTheHandleAndTheLastOneDeletes) {
  int destroyed = 0;
  {
    RefPtr<TestManager> first(new TestManager(&destroyed));
    ASSERT_FALSE(first.is_null());
    ASSERT_NE(first.c_handle(), nullptr);
    EXPECT_TRUE(G_TYPE_CHECK_INSTANCE_TYPE(first.c_handle(), quenby_connection_manager_get_type()));
    // The RefPtr takes over the reference that g_object_new made instead of adding one.
    EXPECT_EQ(first.get_refcount(), 1);
    {
      RefPtr<TestManager> second = first;
      EXPECT_EQ(first.get_refcount(), 2);
      EXPECT_TRUE(second == first);
      RefPtr<TestManager> third;
      third = second;
      EXPECT_EQ(first.get_refcount(), 3);
      third.reset();
      EXPECT_EQ(first.get_refcount(), 2);
    }
    EXPECT_EQ(destroyed, 0);
    // A handle reference taken by C code keeps the object alive too.
    QuenbyConnectionManager* handle = first.ref_c_handle();
    // The C reference made the count 2, so this reset leaves 1 and the object lives on.
    first.reset();
    EXPECT_EQ(destroyed, 0);
    // The count reaches 0: the handle is finalized, its qdata callback deletes the wrapper, and
    // the counter goes to 1.
    g_object_unref(handle);
    EXPECT_EQ(destroyed, 1);
  }
  // Still 1: first was already empty when its scope ended, so nothing was deleted twice.
  EXPECT_EQ(destroyed, 1);
}

TEST(QuenbyObjectBase, FromHandleFindsTheWrapperOrRefusesAnotherClass) {
  int destroyed = 0;
  RefPtr<TestManager> manager(new TestManager(&destroyed));
  RefPtr<TestManager> again = RefPtr<TestManager>::from_handle(manager.c_handle());
  EXPECT_TRUE(again == manager);
  EXPECT_EQ(manager.get_refcount(), 2);

  using Base = Quenby::ConnectionManager;
  RefPtr<Base> asBase = RefPtr<Base>::from_handle(manager.c_handle());
  // Both sides are converted to Base*, so the same subobject is compared.
  EXPECT_EQ(asBase.operator->(), static_cast<Base*>(manager.operator->()));

  EXPECT_THROW(RefPtr<OtherManager>::from_handle(manager.c_handle()), ObjectBase::IllegalCast);
  // The three are manager, again and asBase.
  EXPECT_EQ(manager.get_refcount(), 3);  // the refused cast took no reference
  EXPECT_TRUE(RefPtr<TestManager>::from_handle(nullptr).is_null());
}

TEST(QuenbyConnectionManager, NotificationsReachTheListenerOfTheirAllocation) {
  int destroyed = 0;
  RefPtr<TestManager> manager(new TestManager(&destroyed));
  RefPtr<RecordingListener> a = RecordingListener::create();
  RefPtr<RecordingListener> b = RecordingListener::create();
  manager->add_listener(7, a);
  manager->add_listener(8, b);
  // One reference is held here and one by the manager's map.
  EXPECT_EQ(a.get_refcount(), 2);

  manager->notify_ports_allocated(7, 20000, 20000, "127.0.0.1", "", "", false);
  manager->notify_ports_allocated(8, 20002, 20002, "127.0.0.1", "192.0.2.1:3478", "", true);
  manager->notify_ports_allocated(9, 1, 1, "", "", "", true);  // nobody listens: dropped
  const unsigned char bytes[] = {1, 2, 3};
  // Connection 20002 was announced under allocation 8, so these bytes go to b.
  manager->recv_data(20002, bytes, sizeof bytes);
  manager->recv_data(31337, bytes, sizeof bytes);  // unknown connection: dropped
  manager->notify_port_freed(7, 20000, 20000, true);
  manager->recv_data(20000, bytes, sizeof bytes);  // freed: no longer routed

  auto ea = a->events();
  // The allocation and the freeing; the data sent to 20000 after it was freed left no third event.
  ASSERT_EQ(ea.size(), 2u);
  EXPECT_EQ(ea[0].kind, RecordingListener::Event::PortsAllocated);
  EXPECT_EQ(ea[0].port, 20000);
  EXPECT_FALSE(ea[0].last);
  EXPECT_EQ(ea[1].kind, RecordingListener::Event::PortFreed);
  EXPECT_TRUE(ea[1].last);

  auto eb = b->events();
  ASSERT_EQ(eb.size(), 2u);
  EXPECT_EQ(eb[0].relay_address, "192.0.2.1:3478");
  EXPECT_EQ(eb[1].kind, RecordingListener::Event::DataReceived);
  EXPECT_EQ(eb[1].data, std::vector<unsigned char>(bytes, bytes + 3));

  manager->remove_listener(8);
  // The manager's reference is gone, which leaves the one held by the test.
  EXPECT_EQ(b.get_refcount(), 1);
  manager->notify_ports_allocated(8, 1, 1, "", "", "", true);
  EXPECT_EQ(b->events().size(), 2u);
}

TEST(QuenbyBuffer, CopiesItsBytes) {
  unsigned char bytes[] = {9, 8, 7};
  RefPtr<Quenby::Buffer> buffer = Quenby::Buffer::create(bytes, 3);
  // Changes the source after the copy; the buffer must still hold 9.
  bytes[0] = 0;
  ASSERT_EQ(buffer->get_data_len(), 3u);
  EXPECT_EQ(buffer->get_data()[0], 9);
  EXPECT_EQ(Quenby::Buffer::create(nullptr, 0)->get_data_len(), 0u);
}

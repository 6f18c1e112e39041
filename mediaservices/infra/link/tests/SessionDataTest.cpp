/*
 * Checks who owns what in two holders: client sessions, which keep named data objects and sit in a
 * process-wide registry, and a tagged union that copies the value it holds. The session data
 * raises a counter in its destructor, so the test can see when a session deletes an entry. The
 * first test expects exact ids, so no session may be created in the process before it runs.
 */
#include "LinkTestApp.h"
#include "qmx/ClientSessionInfo.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

struct Data : qmx::ClientSessionData {
    explicit Data(int* deaths, int v = 0) : deaths(deaths), value(v) {}
    ~Data() override { ++*deaths; }
    int* deaths;
    int value;
};

}  // namespace

// First in this binary: the first session of the process gets the id 2.
TEST(ClientSessionInfo, IdsRegistryAndOwnership) {
    qmxtest::resetLogging();
    auto a = std::make_unique<qmx::ClientSessionInfo>(true);
    auto b = std::make_unique<qmx::ClientSessionInfo>(false);
    auto c = std::make_unique<qmx::ClientSessionInfo>(false);
    EXPECT_EQ(a->getId(), 2u);
    EXPECT_EQ(b->getId(), 3u);
    EXPECT_TRUE(a->isExternal());
    b.reset();
    EXPECT_EQ(qmx::ClientSessionInfo::getClientSessionInfo(3), nullptr);
    EXPECT_EQ(qmx::ClientSessionInfo::getAll(), QList<qmx::ClientSessionInfo*>({a.get(), c.get()}));

    int deaths = 0;
    a->put("k", new Data(&deaths, 1));
    // The key is already taken, so the session deletes the first object: deaths goes to 1 and
    // value 2 is found.
    a->put("k", new Data(&deaths, 2));
    EXPECT_EQ(deaths, 1);
    EXPECT_TRUE(a->hasData("k"));
    EXPECT_EQ(a->get<Data>("k")->value, 2);
    a->erase("never");
    EXPECT_TRUE(linktest::logged("Client session data unknown: never"));
    EXPECT_TRUE(a->hasData("k"));
    a->put("other", new Data(&deaths));
    // a was declared before deaths and would outlive it at the end of the scope, so it goes here
    // while the counter still exists. Its two entries, "k" and "other", bring the count from 1 to
    // 3.
    a.reset();
    EXPECT_EQ(deaths, 3);
    c.reset();
    EXPECT_TRUE(qmx::ClientSessionInfo::getAll().isEmpty());
    qmx::ClientSessionInfo d(false);
    EXPECT_EQ(d.getId(), 5u);  // never reused
}

namespace {

class Choice : public qmx::UnionBase {
public:
    Choice() = default;
    Choice(const Choice& o) : qmx::UnionBase(o) {}
    Choice& operator=(const Choice& o) {
        copy(o);
        return *this;
    }
    // The tag 2 given to select is the one text() asks for and index() reports.
    void setText(const std::string& s) { select(new std::string(s), opsOf<std::string>(), 2); }
    const std::string* text() const { return is(2) ? static_cast<std::string*>(value()) : nullptr; }
};

}  // namespace

TEST(UnionBase, CopyClearAndSelf) {
    Choice empty;
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.index(), -1);
    empty.clear();
    Choice emptyCopy(empty);
    EXPECT_TRUE(emptyCopy.empty());

    auto a = std::make_unique<Choice>();
    a->setText("two");
    Choice b(*a);
    EXPECT_EQ(b.index(), 2);
    EXPECT_NE(b.text(), a->text());
    a.reset();
    EXPECT_EQ(*b.text(), "two");
    const Choice& self = b;
    // Assigning an object to itself must not free the value before it has been copied.
    b = self;
    EXPECT_EQ(*b.text(), "two");
    Choice c;
    c = b;
    b.clear();
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(*c.text(), "two");
}

// Listeners that leave from inside a notification: a window closing on a locale
// change, a front end dropping another one.
#include "BrokerFixtures.h"

using namespace brokertest;
using namespace tolq::qzc;

namespace {

struct Leaver : BrokerListener {
    QzCCBroker* broker = nullptr;
    BrokerListener* drop = nullptr;  // removed from inside the first notification
    int calls = 0;
    void heard() {
        ++calls;
        if (drop) {
            broker->removeListener(drop);
            drop = nullptr;
        }
    }
    void capabilitesChanged(std::vector<CallInfo>) override { heard(); }
    void localeChange(std::string) override { heard(); }
    void ucClientReset() override { heard(); }
    void callsChanged() override { heard(); }
};

}  // namespace

TEST_F(BrokerTest, ListenerRemovedFromInsideANotification) {
    struct Notification {
        const char* name;
        std::function<void(QzCCBroker&)> fire;
    } notifications[] = {
        {"locale", [](QzCCBroker& b) { b.updateLocale("en_GB"); }},
        {"capabilities", [](QzCCBroker& b) { b.generateCapabilities(); }},
        {"dial pad", [](QzCCBroker& b) { b.receivedShowDialPadRequest(); }},
    };
    // Who removes whom, by place in the broker's (address) order.
    struct Removal {
        int remover, removed;
    } removals[] = {{0, 0}, {1, 1}, {2, 2}, {0, 2}, {0, 1}, {2, 0}, {1, 0}};
    for (const Notification& n : notifications) {
        for (const Removal& r : removals) {
            SCOPED_TRACE(std::string(n.name) + ": " + std::to_string(r.remover) + " removes " +
                         std::to_string(r.removed));
            Leaver all[3];
            for (Leaver& l : all) {
                l.broker = broker.get();
                broker->addListener(&l);
            }
            all[r.remover].drop = &all[r.removed];
            n.fire(*broker);
            for (int i = 0; i < 3; ++i) {
                // One removed before its turn is not called; everyone else is, once.
                bool skipped = r.removed == i && r.removed > r.remover;
                EXPECT_EQ(skipped ? 0 : 1, all[i].calls) << "listener " << i;
            }
            n.fire(*broker);
            for (int i = 0; i < 3; ++i) {
                bool gone = r.removed == i;
                bool skipped = gone && r.removed > r.remover;
                EXPECT_EQ(gone ? (skipped ? 0 : 1) : 2, all[i].calls) << "listener " << i;
            }
            for (Leaver& l : all) broker->removeListener(&l);
        }
    }
}

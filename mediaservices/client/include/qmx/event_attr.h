// Event attributes: one handler per single event, the delivery settings, and
// the set of values the client subscribes to.
#pragma once

#include "qmx/qmx_client.h"

#include <map>
#include <memory>
#include <set>

class QMX_CLIENT_EXPORT EventHandler {
public:
    virtual ~EventHandler();
    virtual void handle(const qmx_event_notification_t& notification, qmx_event_ctx ctx) = 0;
};

// Logs an event that arrived without the record its callback reads.
void dropEmptyEvent(qmx_event_t event);

// Calls the application's callback with the payload record of type P.
template <typename P>
class EventHandlerT : public EventHandler {
public:
    typedef void (*Callback)(qmx_event_t event, P* payload, qmx_event_ctx ctx);
    explicit EventHandlerT(Callback callback) : _callback(callback) {}
    void handle(const qmx_event_notification_t& n, qmx_event_ctx ctx) override {
        // Every payload arm of the notification is a pointer.
        void* payload = n.u.handle;
        // These callbacks read their record: an event without one is logged and dropped.
        if (!payload) {
            dropEmptyEvent(n.event);
            return;
        }
        if (_callback) _callback(n.event, static_cast<P*>(payload), ctx);
    }

private:
    Callback _callback;
};

// Made by qmx_event_attr_daemon_gone_handler_set; not exported.
class DaemonGoneHandler : public EventHandler {
public:
    explicit DaemonGoneHandler(qmx_daemon_gone_handler callback) : _callback(callback) {}
    void handle(const qmx_event_notification_t& n, qmx_event_ctx ctx) override;

private:
    qmx_daemon_gone_handler _callback;
};

class QMX_CLIENT_EXPORT event_attr {
public:
    event_attr();
    event_attr(const event_attr& other);
    event_attr& operator=(const event_attr& other);
    ~event_attr();

    // Out of line: exported, as an application's copy of them would be.
    qmx_event_dispatch_mode getDispatchMode() const;
    void setDispatchMode(qmx_event_dispatch_mode mode);
    uint32_t getMaxEvents() const;
    void setMaxEvents(uint32_t n);
    qmx_event_notify_handler getNotifyHandler() const;
    void setNotifyHandler(qmx_event_notify_handler h);
    qmx_event_ctx getUserCtx() const;
    void setUserCtx(qmx_event_ctx ctx);

    // Takes ownership of the handler (shared by every single event of value);
    // no handler removes the subscription.
    void setSubscription(EventHandler* handler, qmx_event_t value);
    int getSubscriptionCount() const;
    bool hasSubscriptionForEvent(qmx_event_t value) const;
    int fillSubscriptionList(qmx_event_subscription_list_t& list) const;
    void callHandler(const qmx_event_notification_t& notification) const;
    // The handler of a single event value, null when none.
    __attribute__((visibility("hidden"))) EventHandler* findHandler(uint32_t value) const;

private:
    qmx_event_dispatch_mode _mode;
    uint32_t _maxEvents;
    qmx_event_notify_handler _notify;
    qmx_event_ctx _ctx;
    std::map<uint32_t, std::shared_ptr<EventHandler>> _handlers;
    std::set<uint32_t> _subscriptions;
};

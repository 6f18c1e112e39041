// Hidden windows that hand their messages to a callback, the power notifier
// built on one, and the process-wide locator of the infrastructure's helpers.
#pragma once

#include "qmx/Globals.h"

#include <QSharedPointer>

namespace qmx {

class MessageWindow {
public:
    class Callback {
    public:
        virtual ~Callback() = default;
        virtual void onMessage(unsigned int message, unsigned int wParam, long lParam) = 0;
    };

    virtual ~MessageWindow() = default;
    // Only on the creating thread; the message arrives when that thread dispatches.
    virtual void post(unsigned int message, unsigned int wParam, long lParam) = 0;
    virtual void clearCallback() = 0;
};

class MessageWindowCreateParams {
public:
    MessageWindowCreateParams& enableBroadcastSupport(bool on) {
        _broadcast = on;
        return *this;
    }
    bool supportBroadcast() const { return _broadcast; }
    QSharedPointer<MessageWindow::Callback> getCallback() const { return _callback; }

    template <typename O>
    void setCallback(O* object, void (O::*member)(unsigned int, unsigned int, long)) {
        class Forward : public MessageWindow::Callback {
        public:
            Forward(O* o, void (O::*m)(unsigned int, unsigned int, long)) : _o(o), _m(m) {}
            void onMessage(unsigned int msg, unsigned int w, long l) override { (_o->*_m)(msg, w, l); }

        private:
            O* _o;
            void (O::*_m)(unsigned int, unsigned int, long);
        };
        _callback = QSharedPointer<MessageWindow::Callback>(new Forward(object, member));
    }

private:
    bool _broadcast = false;
    QSharedPointer<MessageWindow::Callback> _callback;
};

class MessageWindowFactory {
public:
    virtual ~MessageWindowFactory() = default;
    virtual MessageWindow* create(const MessageWindowCreateParams& params) = 0;
};

MessageWindowFactory& getMessageWindowFactory();

class PowerStateNotifier {
public:
    class Handler {
    public:
        virtual void onResume() = 0;
        virtual void onSuspend() = 0;

    protected:
        ~Handler() = default;
    };

    PowerStateNotifier(Handler& handler, GlobalsLocator& locator);
    ~PowerStateNotifier();
    void blockNotifications() { _blocked = true; }

private:
    void onMessage(unsigned int message, unsigned int wParam, long lParam);
    static MessageWindow* createMessageWindow(PowerStateNotifier& notifier, GlobalsLocator& locator);

    Handler& _handler;
    bool _blocked = false;
    MessageWindow* _window;
};

// getInfraGlobalsLocator (qmx/Globals.h) holds the message-window factory and
// the adapter service.

}  // namespace qmx

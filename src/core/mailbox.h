#pragma once
// Mailbox: runs functions handed to it from any thread on the thread it lives in, one by one
// in the order each thread handed them.
//
// A queued QMetaObject::invokeMethod with a lambda would do the same, but the lambda's captures
// then travel inside Qt's event, handed over under Qt's futex-based locks, which
// ThreadSanitizer can't see: every capture read on the receiving thread looks like a race, and
// a real one among them can't be told apart. Here the functions wait under a std::mutex that
// the checker follows, and Qt's event only says that one is waiting.

#include <QObject>

#include <deque>
#include <functional>
#include <mutex>

namespace zelvora {

class Mailbox : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Whatever still waits is dropped: the functions of a thread that stopped taking work.
    ~Mailbox() override;

    // Any thread. `f` runs later on the mailbox's thread, even when that is the caller's; it is
    // dropped unrun if the mailbox goes first.
    bool post(std::function<void()> f);

private:
    Q_INVOKABLE void _deliver();

    std::mutex _mutex;
    std::deque<std::function<void()>> _waiting; // under _mutex
};

} // namespace zelvora

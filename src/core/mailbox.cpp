#include "core/mailbox.h"

namespace zelvora {

Mailbox::~Mailbox() {
    std::deque<std::function<void()>> left;
    std::lock_guard lock(_mutex); // after every post that got in
    left.swap(_waiting);
}

bool Mailbox::post(std::function<void()> f) {
    {
        std::lock_guard lock(_mutex);
        _waiting.push_back(std::move(f));
    }
    return QMetaObject::invokeMethod(this, "_deliver", Qt::QueuedConnection);
}

// One event per function: the first waiting one runs, so a thread's functions keep their
// order, and each runs outside the lock (it may post again).
void Mailbox::_deliver() {
    std::function<void()> f;
    {
        std::lock_guard lock(_mutex);
        if (_waiting.empty())
            return;
        f = std::move(_waiting.front());
        _waiting.pop_front();
    }
    f();
}

} // namespace zelvora

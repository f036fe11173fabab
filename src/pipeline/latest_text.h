#pragma once
// LatestText: a growing text handed from one thread to another, newest first. The producer
// puts every new version; only when no hand-over is on its way does it need to send one, and
// the hand-over takes whatever is newest when it runs. A consumer that falls behind a fast
// producer skips versions instead of queueing a copy of each.

#include <QString>

#include <mutex>
#include <utility>

namespace zelvora {

class LatestText {
public:
    // Any thread. True when the caller must send a hand-over (none is on its way).
    bool put(QString text) {
        std::lock_guard lock(_mutex);
        _latest = std::move(text);
        return !std::exchange(_queued, true);
    }
    // The hand-over: the newest text; the next put sends a new hand-over.
    QString take() {
        std::lock_guard lock(_mutex);
        _queued = false;
        return std::exchange(_latest, QString());
    }

private:
    std::mutex _mutex;
    QString _latest;
    bool _queued = false;
};

} // namespace zelvora

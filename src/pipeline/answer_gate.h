#pragma once
// AnswerGate: a drafted answer's way to the window. The answer is asked before the turn's end
// is certain; what it would show (the status, its text, its end) waits here until the turn's
// end is confirmed, and is forgotten when the draft is dropped (the speaker went on), so the
// window never shows a draft that was dropped. Shared by the call that drafts and the worker
// thread that streams the answer; its own mutex guards it, and nothing runs under it.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace zelvora {

class AnswerGate {
public:
    // How the turn's end was decided, for the answer's timings.
    struct Decision {
        double decided = 0.0; // when the end was confirmed (now_seconds)
        int drafts_started = 0;
        int drafts_dropped = 0;
        double first_draft = 0.0; // when the turn's first draft was asked
    };

    // Worker: runs `show` at once when the turn's end is confirmed; until then keeps it (in
    // order with the others kept); a dropped draft forgets it.
    void pass(std::function<void()> show);
    // Worker: waits until the draft is confirmed (true) or dropped (false).
    bool wait_decided();
    bool dropped() const;
    // The confirmed draft's decision (empty before).
    Decision decision() const;
    // Set when the draft is dropped: the answer's transfer stops where it is.
    const std::shared_ptr<std::atomic<bool>> &stop() const { return _stop; }

    // Call: the turn's end is confirmed; what was kept runs now, in order, on this thread.
    void open(Decision decision);
    // The draft is dropped (the speaker went on, the call ended, a newer answer took its
    // place): nothing kept is shown and its transfer stops. False when it was open already: its
    // answer is on show, and stays.
    bool drop();

private:
    enum class State { held, open, dropped };
    const std::shared_ptr<std::atomic<bool>> _stop = std::make_shared<std::atomic<bool>>(false);
    mutable std::mutex _mutex; // the fields below
    std::condition_variable _decided;
    State _state = State::held;
    bool _draining = false; // open, and what was kept still runs
    std::vector<std::function<void()>> _kept;
    Decision _decision;
};

} // namespace zelvora

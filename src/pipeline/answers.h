#pragma once
// Answers: every answer the worker generates, from its question to its end. They are numbered
// as they are asked; those still streaming are kept, and the newest takes the place of the
// older ones; a press, a regenerate or the screen's question takes the window, and within one
// view (a call's questions) the newest answer alone writes to it; a call's drafts wait at
// their gates; the conversation and the timings from the stop to the first painted word are
// kept here. What an answer shows goes to its AnswerListener (the worker), which turns it into
// signals. Its own mutex guards its fields, never held across a blocking call or a listener's
// call; generations run on the threads of whoever calls `generate`.

#include "pipeline/conversation.h"
#include "pipeline/question_timings.h"

#include <QString>
#include <QVector>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace zelvora {

class AnswerGate;
class ClaudeClient;
class DeviceStore;
class LatestText;

// One generation: what it asks and where its answer goes (every field given a default, so
// that a request names only what it sets).
struct AnswerRequest {
    QString question{};
    QString token{};
    // `stop`: when the question was asked (0: now); the rest fills in as the answer comes.
    QuestionTimings timings{};
    // The serial of the session that asked, or of the regenerate press or the screen's question.
    std::uint64_t view = 0;
    QString screen{}; // text read from the screen that goes with it (empty: none)
    // The question is asked once more (regenerate): its earlier answer is no turn before it.
    bool again = false;
    // The answer's place, taken by begin_due when the question was asked (0: taken now).
    std::uint64_t number = 0;
    // A call's automatic answer, asked again while the service is busy; when none could be
    // had, this runs (the call asks its words again later).
    std::function<void()> unanswered{};
    // A call's drafted answer, whose window emissions (and its turn in the conversation and
    // the session file) wait there until the turn's end is confirmed; a dropped draft leaves
    // no trace.
    std::shared_ptr<AnswerGate> gate{};
};

// What an answer shows, raised on the answer's thread, or on the call's when a draft's gate
// opens. Each may come after a newer answer has started: the listener asks `newest` and
// `owns_window` where it shows it.
class AnswerListener {
public:
    virtual ~AnswerListener() = default;
    // The answer begins: the window clears for it.
    virtual void answer_begins(std::uint64_t view, std::uint64_t number) = 0;
    // Its text grew; `feed` holds the newest text, taken when it is shown.
    virtual void answer_text(std::uint64_t view, std::uint64_t number,
                             std::shared_ptr<LatestText> feed) = 0;
    // The generation's own record for the session file, whoever owns the window: its question,
    // its answer (or the part that arrived) and why it ended early (empty: it didn't).
    virtual void answer_recorded(const QString &question, const QString &answer,
                                 const QString &ended_by) = 0;
    // It ended (a failure's text, or empty); not raised for an answer a newer one stopped.
    virtual void answer_finished(std::uint64_t view, std::uint64_t number,
                                 const QString &failure) = 0;
};

class Answers {
public:
    Answers(AnswerListener &listener, std::shared_ptr<DeviceStore> store,
            std::shared_ptr<ClaudeClient> claude);

    // `view` takes the window from every earlier question (a press, a regenerate, the screen's
    // question); the timings still waiting for a paint that will not come now are logged.
    // GUI thread.
    void take_window(std::uint64_t view);
    bool owns_window(std::uint64_t view) const { return _window == view; }
    std::uint64_t window() const { return _window; }
    // Whether `number` is the newest answer started in `view` (or `view` has no newer one).
    bool newest(std::uint64_t view, std::uint64_t number) const;
    // Whether the newest answer of `view` still streams.
    bool newest_streams(std::uint64_t view) const;

    // Numbers an answer whose thread starts later, and counts it as streaming from now: the
    // newest question asked is the newest answer, whichever thread starts first, and a newer
    // answer that starts before this one's thread keeps its turn.
    std::uint64_t begin_due(std::uint64_t view, const QString &question, const QString &screen,
                            const std::shared_ptr<AnswerGate> &gate);
    // An answer begun that will not be generated (the program closes).
    void forget(std::uint64_t view, std::uint64_t number);
    // One generation on the calling thread, to the answer's end. A newer answer in the same
    // view (the next question of a call) takes the window from it.
    void generate(AnswerRequest request);
    // Every draft still streaming or waiting for its turn's end (the shutdown drops them).
    std::vector<std::shared_ptr<AnswerGate>> drafts() const;

    // The conversation (see Conversation), any thread.
    void new_conversation();
    QVector<AnswerTurn> conversation() const;
    Conversation::Question last_question() const;
    void keep_question(const QString &question, const QString &screen, const QString &token);
    void keep_transcript(const QString &text);
    void keep_screen(const QString &screen);
    void keep_token(const QString &token);

    // The window painted the first words of the answer it shows: that question's timings are
    // complete and go to the log. GUI thread.
    void answer_painted();
    // Logs a question's timings (once) and keeps them as the last.
    void log_timings(const QuestionTimings &timings);
    QuestionTimings last_timings() const;

private:
    // An answer still streaming.
    struct Streaming {
        std::uint64_t view = 0, number = 0;
        std::shared_ptr<std::atomic<bool>> stop; // a newer answer took its place
        std::uint64_t conversation = 0;          // the conversation it was asked in
        QString question;                        // as it goes into the conversation
        QString so_far;                          // the answer's text so far
        bool superseded = false;                 // stopped; its turn is kept already
        std::shared_ptr<AnswerGate> gate;        // a draft's (none: shown as it comes)
        bool shown = false;                      // a draft whose turn's end was confirmed
    };

    std::uint64_t _begin_locked(std::uint64_t view);
    Streaming *_streaming_locked(std::uint64_t view, std::uint64_t number);
    bool _newest_locked(std::uint64_t view, std::uint64_t number) const;
    // The newest answer takes the place of every older one still streaming: those are
    // stopped, and their turns (the question and the answer so far, marked as cut) go into
    // the conversation now, before the newer question's history is taken. Drafts never shown
    // leave no turn: they are returned, to be dropped once `_mutex` is let go.
    std::vector<std::shared_ptr<AnswerGate>> _supersede_older_locked(std::uint64_t view,
                                                                     std::uint64_t number);
    // The streamed answer's latest text, handed on: at most one update is on its way at a
    // time, and it carries the newest text when it is shown.
    void _feed(const std::shared_ptr<LatestText> &feed, std::uint64_t view, std::uint64_t number,
               const QString &answer, AnswerGate *gate);
    // Logs the timings still waiting for a paint that will not come now.
    void _settle_unpainted();

    AnswerListener &_listener;
    const std::shared_ptr<DeviceStore> _store;
    const std::shared_ptr<ClaudeClient> _claude;
    // Who owns the window's status, transcript and answer: the serial of the latest session,
    // or of the latest regenerate press or screen's question. Written on the GUI thread only.
    std::atomic<std::uint64_t> _window{0};

    // The fields below; never held across a blocking call or a listener's call.
    mutable std::mutex _mutex;
    Conversation _conversation;
    std::uint64_t _count = 0; // numbers every answer started
    std::vector<Streaming> _streaming;
    // The newest view an answer started in, and that answer's number: within a view (a call's
    // questions) the newest answer alone writes to the window.
    std::uint64_t _newest_view = 0;
    std::uint64_t _newest_number = 0;
    // The answer on show whose first words are still to be painted, and its timings.
    std::uint64_t _awaiting_paint = 0;
    QuestionTimings _paint_timings;
    QuestionTimings _last_timings;
};

} // namespace zelvora

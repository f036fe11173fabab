#include "pipeline/answers.h"

#include "clients/claude.h"
#include "core/clock.h"
#include "core/key_points.h"
#include "core/logging.h"
#include "core/store.h"
#include "core/user_context.h"
#include "pipeline/answer_gate.h"
#include "pipeline/latest_text.h"

#include <QFileInfo>

#include <algorithm>
#include <utility>

namespace zelvora {

namespace {

// A call's automatic answer refused because the service is busy (its one-at-a-time engine
// still giving up the answer before) is asked again this often, after 0.5, 1 and 2 s.
constexpr int kBusyRetries = 3;

// Why an answer stopped before its end, as the session file keeps it.
const char *const kSupersededReason = "eine neuere Frage wurde gestellt";

// A call's turn ended by itself: when its end was confirmed and the drafts it took.
void decided(QuestionTimings &timings, const AnswerGate::Decision &decision) {
    timings.decided = decision.decided;
    timings.drafts_started = decision.drafts_started;
    timings.drafts_dropped = decision.drafts_dropped;
    timings.first_draft = decision.first_draft;
}

} // namespace

Answers::Answers(AnswerListener &listener, std::shared_ptr<DeviceStore> store,
                 std::shared_ptr<ClaudeClient> claude)
    : _listener(listener)
    , _store(std::move(store))
    , _claude(std::move(claude)) {}

void Answers::take_window(std::uint64_t view) {
    _settle_unpainted();
    _window = view;
}

bool Answers::newest(std::uint64_t view, std::uint64_t number) const {
    std::lock_guard lock(_mutex);
    return _newest_locked(view, number);
}

bool Answers::_newest_locked(std::uint64_t view, std::uint64_t number) const {
    return _newest_view != view || _newest_number == number;
}

bool Answers::newest_streams(std::uint64_t view) const {
    std::lock_guard lock(_mutex);
    // An earlier answer of the call still streaming says nothing at its end.
    return std::any_of(_streaming.begin(), _streaming.end(), [&](const Streaming &a) {
        return a.view == view && _newest_locked(view, a.number);
    });
}

std::uint64_t Answers::_begin_locked(std::uint64_t view) {
    const std::uint64_t number = ++_count;
    Streaming s;
    s.view = view;
    s.number = number;
    s.stop = std::make_shared<std::atomic<bool>>(false);
    _streaming.push_back(std::move(s));
    // An earlier question's answer that starts late doesn't take a newer one's place.
    if (view >= _newest_view) {
        _newest_view = view;
        _newest_number = number;
    }
    return number;
}

std::uint64_t Answers::begin_due(std::uint64_t view, const QString &question, const QString &screen,
                                 const std::shared_ptr<AnswerGate> &gate) {
    std::lock_guard lock(_mutex);
    const std::uint64_t number = _begin_locked(view);
    Streaming &s = _streaming.back();
    s.conversation = _conversation.number();
    s.question = Conversation::asked(question, screen);
    if (gate) { // dropping the draft stops its transfer
        s.gate = gate;
        s.stop = gate->stop();
    }
    return number;
}

void Answers::forget(std::uint64_t view, std::uint64_t number) {
    std::lock_guard lock(_mutex);
    std::erase_if(_streaming,
                  [&](const Streaming &s) { return s.view == view && s.number == number; });
}

Answers::Streaming *Answers::_streaming_locked(std::uint64_t view, std::uint64_t number) {
    for (Streaming &s : _streaming)
        if (s.view == view && s.number == number)
            return &s;
    return nullptr;
}

std::vector<std::shared_ptr<AnswerGate>> Answers::drafts() const {
    std::vector<std::shared_ptr<AnswerGate>> drafts;
    std::lock_guard lock(_mutex);
    for (const Streaming &s : _streaming)
        if (s.gate)
            drafts.push_back(s.gate);
    return drafts;
}

void Answers::generate(AnswerRequest request) {
    const QString &question = request.question;
    const QString &screen = request.screen;
    const std::uint64_t view = request.view;
    const bool again = request.again;
    const std::function<void()> &unanswered = request.unanswered;
    const std::shared_ptr<AnswerGate> &gate = request.gate;
    QuestionTimings timings = request.timings;
    const double stop_time = timings.stop;
    std::uint64_t number = request.number;
    if (number == 0) {
        std::lock_guard lock(_mutex);
        number = _begin_locked(view);
    }
    // What the window would show of a draft waits in its gate until the turn's end.
    auto shown = [&gate](std::function<void()> show) {
        if (gate)
            gate->pass(std::move(show));
        else
            show();
    };
    if (gate && gate->dropped()) { // dropped before its thread started: nothing is asked
        forget(view, number);
        return;
    }
    if (gate) // its answer is on show from here: a newer one makes it a turn that was cut
        gate->pass([this, view, number] {
            std::lock_guard lock(_mutex);
            if (Streaming *self = _streaming_locked(view, number))
                self->shown = true;
        });
    shown([this, view, number] { _listener.answer_begins(view, number); });
    // Each generation measures from its own question: overlapping ones don't share a clock.
    const double start = stop_time > 0.0 ? stop_time : now_seconds();
    bool first_chunk = true;
    bool whole = false; // the answer came to its end
    QString failure;
    auto feed = std::make_shared<LatestText>();
    AnswerContext context;
    std::uint64_t conversation = 0;
    const QString asked = Conversation::asked(question, screen);
    std::shared_ptr<std::atomic<bool>> stop;
    std::vector<std::shared_ptr<AnswerGate>> replaced_drafts;
    {
        std::lock_guard lock(_mutex);
        conversation = _conversation.number();
        if (Streaming *self = _streaming_locked(view, number)) {
            if (self->question.isEmpty()) { // else known since it was asked
                self->conversation = conversation;
                self->question = asked;
            }
            stop = self->stop;
        }
        // The earlier answers this one replaces become turns before it, cut where they are.
        replaced_drafts = _supersede_older_locked(view, number);
        context.history = _conversation.history_for(asked, again);
    }
    for (const auto &draft : replaced_drafts)
        draft->drop();
    if (!stop) // not counted as streaming (never the case): stopped by nothing but shutdown
        stop = std::make_shared<std::atomic<bool>>(false);
    context.background = UserContext(QFileInfo(_store->path()).absolutePath()).read();
    context.screen = screen;
    context.answer_language = _store->answer_language();
    context.key_points_language = _store->key_points_language();
    timings.request = now_seconds();
    const QString result = _claude->stream_answer(
        question, _store->device_id(), request.token, _store->language(), _store->answer_mode(),
        _store->answer_length(),
        [&](const QString &answer) {
            if (first_chunk) {
                first_chunk = false;
                timings.first_token = now_seconds();
                qCInfo(lcWorker).noquote() << QStringLiteral("First answer chunk latency: %1s")
                                                  .arg(timings.first_token - start, 0, 'f', 2);
                // The window says when it has painted these words; until then the timings wait.
                // (The gate runs what it keeps while it lives: it is held here by pointer.)
                shown([this, view, number, timings, draft = gate.get()] {
                    QuestionTimings waiting = timings;
                    if (draft)
                        decided(waiting, draft->decision());
                    std::lock_guard lock(_mutex);
                    if (owns_window(view) && _newest_locked(view, number)) {
                        _awaiting_paint = view;
                        _paint_timings = waiting;
                    }
                });
            }
            {
                std::lock_guard lock(_mutex);
                if (Streaming *self = _streaming_locked(view, number))
                    self->so_far = split_key_points(answer).answer;
            }
            _feed(feed, view, number, answer, gate.get());
        },
        [&](const QString &) { whole = true; }, [&](const QString &message) { failure = message; },
        context, AnswerCall{stop.get(), unanswered ? kBusyRetries : 0});
    // A draft waits for its turn's end; one dropped leaves nothing behind: no record, no turn
    // in the conversation, nothing shown.
    if (gate && !gate->wait_decided()) {
        forget(view, number);
        qCInfo(lcWorker).noquote() << QStringLiteral("A drafted answer was given up unshown");
        return;
    }
    if (gate)
        decided(timings, gate->decision());
    // Stopped by a newer question: kept as far as it came, marked as cut.
    const bool superseded = !whole && failure.isEmpty();
    if (!result.isEmpty())
        qCInfo(lcWorker).noquote()
            << QStringLiteral("Total answer latency: %1s").arg(now_seconds() - start, 0, 'f', 2);
    if (first_chunk) // no words to paint: the timings are complete as they are
        log_timings(timings);
    // Key points in a second language are for the eye: the conversation and the session file
    // keep the answer alone.
    const QString kept = split_key_points(result).answer;
    // An answer that broke off stays in the conversation as far as it came (the user saw it),
    // marked as cut; one a newer question stopped was kept when it took its place.
    if (!superseded && !kept.isEmpty()) {
        std::lock_guard lock(_mutex);
        _conversation.remember(conversation, asked, kept, again, !whole);
    }
    // The session's own record is kept whoever owns the window by now.
    _listener.answer_recorded(Conversation::recorded(question, screen, _store->log_screen_text()),
                              kept, superseded ? QString::fromUtf8(kSupersededReason) : failure);
    forget(view, number);
    // A call's question that no answer could be had for goes with its next one.
    if (!failure.isEmpty() && result.isEmpty() && unanswered)
        unanswered();
    if (superseded) {
        qCInfo(lcWorker).noquote()
            << QStringLiteral("An earlier answer stopped: a newer question took its place");
        return; // the newer answer has the window, its status and its buttons
    }
    _listener.answer_finished(view, number, failure);
}

std::vector<std::shared_ptr<AnswerGate>> Answers::_supersede_older_locked(std::uint64_t view,
                                                                          std::uint64_t number) {
    std::vector<std::shared_ptr<AnswerGate>> drafts;
    // An earlier question's answer that starts late replaces nothing: the newer one has the
    // window (and the earlier is kept whole in the session file, as before).
    if (!_newest_locked(view, number))
        return drafts;
    std::vector<Streaming *> older;
    for (Streaming &s : _streaming)
        if (!s.superseded && (s.view < view || (s.view == view && s.number < number)))
            older.push_back(&s);
    std::sort(older.begin(), older.end(),
              [](const Streaming *a, const Streaming *b) { return a->number < b->number; });
    for (Streaming *s : older) {
        s->superseded = true;
        *s->stop = true;
        // A draft never shown is no turn: it is dropped, unseen.
        if (s->gate && !s->shown) {
            drafts.push_back(s->gate);
            continue;
        }
        // Not started yet (its question is not known here): it stops before it asks.
        if (!s->question.isEmpty())
            _conversation.remember_stopped(s->conversation, s->question, s->so_far);
    }
    return drafts;
}

void Answers::_feed(const std::shared_ptr<LatestText> &feed, std::uint64_t view,
                    std::uint64_t number, const QString &answer, AnswerGate *gate) {
    if (!feed->put(answer))
        return;
    auto show = [this, feed, view, number] { _listener.answer_text(view, number, feed); };
    if (gate) // a draft's text waits for its turn's end (the newest text then)
        gate->pass(std::move(show));
    else
        show();
}

void Answers::new_conversation() {
    std::lock_guard lock(_mutex);
    _conversation.begin_new();
}

QVector<AnswerTurn> Answers::conversation() const {
    std::lock_guard lock(_mutex);
    return _conversation.turns();
}

Conversation::Question Answers::last_question() const {
    std::lock_guard lock(_mutex);
    return _conversation.last_question();
}

void Answers::keep_question(const QString &question, const QString &screen, const QString &token) {
    std::lock_guard lock(_mutex);
    _conversation.keep_question(question, screen, token);
}

void Answers::keep_transcript(const QString &text) {
    std::lock_guard lock(_mutex);
    _conversation.keep_transcript(text);
}

void Answers::keep_screen(const QString &screen) {
    std::lock_guard lock(_mutex);
    _conversation.keep_screen(screen);
}

void Answers::keep_token(const QString &token) {
    std::lock_guard lock(_mutex);
    _conversation.keep_token(token);
}

void Answers::answer_painted() {
    QuestionTimings timings;
    {
        std::lock_guard lock(_mutex);
        if (!_awaiting_paint || !owns_window(_awaiting_paint))
            return;
        _awaiting_paint = 0;
        timings = _paint_timings;
    }
    timings.painted = now_seconds();
    log_timings(timings);
}

void Answers::_settle_unpainted() {
    QuestionTimings timings;
    {
        std::lock_guard lock(_mutex);
        if (!std::exchange(_awaiting_paint, 0))
            return;
        timings = _paint_timings;
    }
    log_timings(timings);
}

void Answers::log_timings(const QuestionTimings &timings) {
    qCInfo(lcWorker).noquote() << QStringLiteral("Timings: %1").arg(timings.text());
    std::lock_guard lock(_mutex);
    _last_timings = timings;
}

QuestionTimings Answers::last_timings() const {
    std::lock_guard lock(_mutex);
    return _last_timings;
}

} // namespace zelvora

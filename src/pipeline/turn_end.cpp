#include "pipeline/turn_end.h"

#include "pipeline/sound_level.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace zelvora {

namespace {

// The turn's voiced frames kept for how its voice ended (ten seconds of speech).
constexpr std::size_t kTurnFrames = 500;
// The voice's end: its last 100 ms of speech against the turn's middle level.
constexpr std::size_t kEndFrames = 5;
// The speaker's pauses kept, and how many it takes before they count.
constexpr std::size_t kPausesKept = 20;
constexpr std::size_t kPausesNeeded = 3;
// Past the speaker's own pauses, so that their longest habitual one doesn't end the turn.
constexpr double kLearnedMargin = 0.1;

double median(std::vector<double> values) {
    if (values.empty())
        return 0.0;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

} // namespace

void TurnEnd::heard(double level, double at) {
    _last_heard = at;
    if (level <= kSpeechRms)
        return;
    // The quiet since the last speech, now that the speaker goes on, was a pause of theirs.
    const double gap = (at - kFrame) - _last_voiced;
    if (_last_voiced > 0.0 && gap >= kShortestPause - 1e-9 && gap <= kUnfinishedPause) {
        _pauses.push_back(gap);
        if (_pauses.size() > kPausesKept)
            _pauses.pop_front();
    }
    _last_voiced = at;
    _voiced_in_turn = true;
    _turn_levels.push_back(level);
    if (_turn_levels.size() > kTurnFrames)
        _turn_levels.pop_front();
}

void TurnEnd::heard_block(const QByteArray &block, double at) {
    const auto *samples = reinterpret_cast<const std::int16_t *>(block.constData());
    const std::size_t count = static_cast<std::size_t>(block.size()) / sizeof(std::int16_t);
    const std::size_t frame = static_cast<std::size_t>(16000 * kFrame);
    const std::size_t frames = count / frame;
    for (std::size_t i = 0; i < frames; ++i)
        heard(rms(samples + i * frame, frame), at - double(frames - 1 - i) * kFrame);
}

void TurnEnd::words_changed(double at) {
    _last_words = at;
}

double TurnEnd::last_word() const {
    return _voiced_in_turn ? _last_voiced : _last_words;
}

double TurnEnd::learned_pause() const {
    if (_pauses.size() < kPausesNeeded)
        return 0.0;
    std::vector<double> sorted(_pauses.begin(), _pauses.end());
    std::sort(sorted.begin(), sorted.end());
    const std::size_t rank = (sorted.size() * 9 + 9) / 10 - 1; // nearest rank, 90th percentile
    return sorted[std::min(rank, sorted.size() - 1)] + kLearnedMargin;
}

TurnEnd::Decision TurnEnd::decide(double now, const QString &words, bool words_final) const {
    Decision d;
    d.reading = TurnWords::read(words);
    if (d.reading == TurnWords::Reading::none)
        return d; // a statement waits for the question after it, or for the stop
    if (_voiced_in_turn) {
        // Quiet heard, not assumed: the sound still on its way may be more speech.
        d.pause = _last_heard - _last_voiced;
        const std::size_t n = std::min(kEndFrames, _turn_levels.size());
        double end = 0.0;
        for (std::size_t i = _turn_levels.size() - n; i < _turn_levels.size(); ++i)
            end += _turn_levels[i] / double(n);
        d.voice_fell = end < median({_turn_levels.begin(), _turn_levels.end()});
    } else if (_last_words > 0.0) {
        d.pause = now - _last_words; // too quiet to tell: the words' last change stands for it
        d.voice_fell = true;
    } else {
        return d;
    }
    if (d.reading == TurnWords::Reading::unfinished)
        d.needed = kUnfinishedPause;
    else
        d.needed = std::min(kUnfinishedPause,
                            std::max(d.voice_fell ? kEndPause : kHeldEndPause, learned_pause()));
    const bool settled = words_final || now - _last_words >= kPendingHold;
    if (d.pause >= d.needed - 1e-9 && settled)
        d.step = Step::end;
    else if (d.reading == TurnWords::Reading::complete && d.pause >= kDraftPause - 1e-9)
        d.step = Step::draft;
    return d;
}

TurnEnd::Look TurnEnd::look(double now, const QString &words, bool words_final) {
    Look out;
    out.last_word = last_word();
    const QString plain = TurnWords::plain(words);
    if (_draft && (_last_voiced > _draft->voiced || plain != _draft->words)) {
        out.drop = true;
        ++_dropped;
        _draft.reset();
    }
    const Decision d = decide(now, words, words_final);
    if (d.step == Step::wait)
        return out;
    if (!_draft && d.step == Step::draft && !words_final) {
        // A partial is the recogniser's guess so far; its final, asked for now, may say
        // otherwise. Once per stretch of speech: the recogniser's next words begin another.
        // (Words held past kPendingHold end the turn as they stand: no final is coming.)
        if (_finalized_word != out.last_word) {
            _finalized_word = out.last_word;
            _finalize_asked = now;
            out.finalize = true;
            return out;
        }
        if (now - _finalize_asked < kFinalWait - 1e-9)
            return out;
    }
    if (!_draft) {
        out.send = true;
        if (++_started == 1)
            _first_draft = now;
        _draft = Draft{plain, _last_voiced};
    }
    if (d.step == Step::end) {
        out.confirm = true;
        out.drafts_started = _started;
        out.drafts_dropped = _dropped;
        out.first_draft = _first_draft;
        _answered();
    }
    return out;
}

bool TurnEnd::abandon() {
    const bool out = _draft.has_value();
    _draft.reset();
    return out;
}

void TurnEnd::_answered() {
    _draft.reset();
    _started = 0;
    _dropped = 0;
    _first_draft = 0.0;
    _voiced_in_turn = false;
    _last_words = 0.0;
    _turn_levels.clear();
}

} // namespace zelvora

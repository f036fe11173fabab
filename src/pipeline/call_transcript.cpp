/*
 * Builds the turns of a call from reports that repeat a side's earlier words, and reads
 * transcripts and questions back from them. update() strips what earlier finals covered and stores
 * the rest, so no turn is ever empty. mark_answered() sets a position made of a turn and a
 * character; the question readers start there, while text() ignores it. Nothing here locks, so
 * threads sharing an object must take turns.
 */
#include "pipeline/call_transcript.h"

#include <QStringList>

namespace zelvora {

namespace {

// What `text` adds to `before`: a side's report only ever grows by its newest words. A report
// that doesn't continue the earlier one is taken whole.
QString added(const QString &before, const QString &text) {
    // After "Guten Tag.", the report "Guten Tag. Wie geht es?" leaves "Wie geht es?". An empty
    // `before` matches everything, so a first report comes whole.
    return text.startsWith(before) ? text.mid(before.size()).trimmed() : text.trimmed();
}

} // namespace

QString CallTranscript::label(Side side) {
    return side == Side::me ? QStringLiteral("Ich") : QStringLiteral("Gegenüber");
}

void CallTranscript::update(Side side, const QString &text, bool final) {
    const int i = index(side);
    if (!final) {
        _partial[i] = added(_finals[i], text);
        return;
    }
    const QString words = added(_finals[i], text);
    // The whole report is kept, even when it brought nothing new, because the next one is compared
    // with it.
    _finals[i] = text;
    _partial[i].clear();
    if (words.isEmpty())
        return;
    if (!_turns.isEmpty() && _turns.last().side == side)
        _turns.last().text += u' ' + words;
    else
        _turns.push_back({side, words});
}

QString CallTranscript::_line(Side side, const QString &text) const {
    return _labelled ? label(side) + QStringLiteral(": ") + text : text;
}

QString CallTranscript::_unanswered(int turn) const {
    const QString &text = _turns[turn].text;
    if (turn > _answered_turn)
        return text;
    // A turn can grow after its answer: with 6 characters answered, "Hallo. Und du?" gives "Und
    // du?". The initial mark, 0 and 0, leaves everything unanswered.
    return turn == _answered_turn ? text.mid(_answered_chars).trimmed() : QString();
}

QStringList CallTranscript::_lines(bool since_answer) const {
    QStringList lines;
    for (int i = 0; i < _turns.size(); ++i) {
        const QString text = since_answer ? _unanswered(i) : _turns[i].text;
        if (!text.isEmpty())
            lines << _line(_turns[i].side, text);
    }
    return lines;
}

QString CallTranscript::question() const {
    return _lines(true).join(u'\n');
}

QString CallTranscript::their_words() const {
    QStringList words;
    for (int i = 0; i < _turns.size(); ++i)
        if (_turns[i].side == Side::them && !_unanswered(i).isEmpty())
            words << _unanswered(i);
    return words.join(u' ');
}

QString CallTranscript::heard_question() const {
    QStringList lines = _lines(true);
    const QString &partial = _partial[index(Side::them)];
    if (partial.isEmpty())
        return lines.join(u'\n');
    // Their words go on in their own line when it is the newest and still unanswered.
    const int last = static_cast<int>(_turns.size()) - 1;
    // An unanswered last turn has given the last line, so `lines` can't be empty here and the
    // words join the right side.
    if (last >= 0 && _turns[last].side == Side::them && !_unanswered(last).isEmpty())
        lines.last() += u' ' + partial;
    else
        lines << _line(Side::them, partial);
    return lines.join(u'\n');
}

QString CallTranscript::their_heard_words() const {
    const QString &partial = _partial[index(Side::them)];
    QString words = their_words();
    if (partial.isEmpty())
        return words;
    return words.isEmpty() ? partial : words + u' ' + partial;
}

void CallTranscript::mark_answered() {
    if (_turns.isEmpty())
        return;
    _answered_turn = static_cast<int>(_turns.size()) - 1;
    // Words still being recognised stay outside the mark, so they count as unanswered once final,
    // even when they join this turn.
    _answered_chars = _turns.last().text.size();
}

QString CallTranscript::text() const {
    QStringList lines = _lines(false);
    // The newest turn's side goes on in its own line; the other side's words begin one.
    const bool has_turns = !_turns.isEmpty();
    if (has_turns && !_partial[index(_turns.last().side)].isEmpty())
        lines.last() += u' ' + _partial[index(_turns.last().side)];
    for (const Side side : {Side::me, Side::them})
        if (!_partial[index(side)].isEmpty() && !(has_turns && _turns.last().side == side))
            lines << _line(side, _partial[index(side)]);
    return lines.join(u'\n');
}

bool CallTranscript::said_anything(Side side) const {
    for (const Turn &turn : _turns)
        if (turn.side == side)
            return true;
    return false;
}

} // namespace zelvora

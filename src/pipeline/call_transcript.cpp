#include "pipeline/call_transcript.h"

#include <QStringList>

namespace zelvora {

namespace {

// What `text` adds to `before`: a side's report only ever grows by its newest words. A report
// that doesn't continue the earlier one is taken whole.
QString added(const QString &before, const QString &text) {
    return text.startsWith(before) ? text.mid(before.size()).trimmed() : text.trimmed();
}

QString line(CallTranscript::Side side, const QString &text) {
    return CallTranscript::label(side) + QStringLiteral(": ") + text;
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
    _finals[i] = text;
    _partial[i].clear();
    if (words.isEmpty())
        return;
    if (!_turns.isEmpty() && _turns.last().side == side)
        _turns.last().text += u' ' + words;
    else
        _turns.push_back({side, words});
}

QStringList CallTranscript::_lines() const {
    QStringList lines;
    for (const Turn &turn : _turns)
        lines << line(turn.side, turn.text);
    return lines;
}

QString CallTranscript::question() const {
    return _lines().join(u'\n');
}

QString CallTranscript::text() const {
    QStringList lines = _lines();
    // The newest turn's side goes on in its own line; the other side's words begin one.
    const bool has_turns = !_turns.isEmpty();
    if (has_turns && !_partial[index(_turns.last().side)].isEmpty())
        lines.last() += u' ' + _partial[index(_turns.last().side)];
    for (const Side side : {Side::me, Side::them})
        if (!_partial[index(side)].isEmpty() && !(has_turns && _turns.last().side == side))
            lines << line(side, _partial[index(side)]);
    return lines.join(u'\n');
}

bool CallTranscript::said_anything(Side side) const {
    for (const Turn &turn : _turns)
        if (turn.side == side)
            return true;
    return false;
}

} // namespace zelvora

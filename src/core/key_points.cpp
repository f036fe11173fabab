#include "core/key_points.h"

#include "wire.h"

namespace zelvora {

namespace {

const QString kShownHeading = QStringLiteral("**Stichpunkte**");

QString bare(const QString &line) {
    QString t = line.trimmed();
    while (!t.isEmpty() && (t.front() == u'*' || t.front() == u'_'))
        t.remove(0, 1);
    while (!t.isEmpty() && (t.back() == u'*' || t.back() == u'_'))
        t.chop(1);
    return t.trimmed();
}

bool is_marker(const QString &line) {
    return bare(line).compare(QLatin1String(wire::KEY_POINTS_MARKER), Qt::CaseInsensitive) == 0;
}

// The last line of a text still streaming may be the marker's beginning ("=== KEY"): it is
// neither answer nor shown until it is complete, or turns out to be something else.
bool is_marker_start(const QString &line) {
    const QString t = bare(line);
    return t.startsWith(u'=') &&
           QLatin1String(wire::KEY_POINTS_MARKER).startsWith(t, Qt::CaseInsensitive);
}

struct Found {
    qsizetype start = -1; // where the marker's line starts
    qsizetype end = -1;   // past its line break (or the text's end)
    bool whole = false;   // the whole marker; else its start at the text's end
};

Found find_marker(const QString &text) {
    qsizetype start = 0;
    while (start <= text.size()) {
        qsizetype nl = text.indexOf(u'\n', start);
        const bool last = nl < 0;
        if (last)
            nl = text.size();
        const QString line = text.mid(start, nl - start);
        if (is_marker(line))
            return {start, last ? nl : nl + 1, true};
        if (last) {
            if (!line.trimmed().isEmpty() && is_marker_start(line))
                return {start, nl, false};
            break;
        }
        start = nl + 1;
    }
    return {};
}

QString trimmed_end(QString s) {
    while (!s.isEmpty() && s.back().isSpace())
        s.chop(1);
    return s;
}

} // namespace

KeyPoints split_key_points(const QString &text) {
    const Found f = find_marker(text);
    if (f.start < 0)
        return {text, {}, false};
    KeyPoints k;
    k.answer = trimmed_end(text.left(f.start));
    if (f.whole) {
        k.marked = true;
        k.points = text.mid(f.end).trimmed();
    }
    return k;
}

QString key_points_shown(const QString &text) {
    const Found f = find_marker(text);
    if (f.start < 0)
        return text;
    // What stands above is shown as it came, so that the shown text grows as the answer does.
    QString above = text.left(f.start);
    if (!f.whole)
        return above;
    return above + u'\n' + kShownHeading + u'\n' + text.mid(f.end);
}

} // namespace zelvora

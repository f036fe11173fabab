#include "core/markdown_stream.h"

#include "core/markdown.h"

#include <algorithm>

namespace zelvora {

void MarkdownStream::clear() {
    *this = MarkdownStream();
}

bool MarkdownStream::_continues(const QString &text) const {
    return text.size() >= _text.size() &&
           QStringView(text).left(_finished) == QStringView(_text).left(_finished);
}

void MarkdownStream::update(const QString &text) {
    if (!_continues(text))
        clear();
    _text = text;
    _finish_what_closed();
    _open_html = markdown_to_html(_text.mid(_finished));
}

namespace {

// Where the text behind the last run of line breaks starts in `rest`; 0 when there is none.
qsizetype last_split(QStringView rest) {
    qsizetype after = rest.size() - 1;
    while (after > 0 && !(rest[after - 1] == u'\n' && rest[after] != u'\n'))
        --after;
    return std::max<qsizetype>(after, 0);
}

// The same behind the first run of line breaks that follows some text.
qsizetype first_split(QStringView rest) {
    qsizetype run = 0;
    while (run < rest.size() && rest[run] == u'\n')
        ++run;
    run = rest.indexOf(u'\n', run);
    if (run < 0)
        return 0;
    qsizetype after = run;
    while (after < rest.size() && rest[after] == u'\n')
        ++after;
    return after < rest.size() ? after : 0;
}

} // namespace

// A run of line breaks with text behind it splits the rest in two: when nothing after its
// first half can change that half any more, the half is finished, and the run between becomes
// the "<br>" it renders as in the whole text. The last run is tried first: with nothing open,
// that one check finishes everything. Otherwise the runs are taken from the first on, up to
// what is still open (a fence being written, say). A place found open stays open as the
// finished part grows, since a finished part leaves nothing open behind it.
void MarkdownStream::_finish_what_closed() {
    const QStringView rest = QStringView(_text).mid(_finished);
    const qsizetype last = last_split(rest);
    if (last > 0 && _finished + last > _refused_last) {
        if (_finish_at(last))
            return;
        _refused_last = _finished + last;
    }
    for (;;) {
        const qsizetype first = first_split(QStringView(_text).mid(_finished));
        if (first <= 0 || _finished + first == _refused_first)
            return;
        if (!_finish_at(first)) {
            _refused_first = _finished + first;
            return;
        }
    }
}

bool MarkdownStream::_finish_at(qsizetype after) {
    const QStringView rest = QStringView(_text).mid(_finished);
    qsizetype run = after - 1;
    while (run > 0 && rest[run - 1] == u'\n')
        --run;
    if (run == 0) // only line breaks before it: nothing to finish
        return false;
    const QStringView closed = rest.left(run);
    if (!markdown_is_closed(closed))
        return false;
    _finished_html += markdown_to_html(closed.toString());
    _finished_html += QStringLiteral("<br>");
    _finished += after;
    return true;
}

} // namespace zelvora

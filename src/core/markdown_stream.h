#pragma once
// MarkdownStream: a streamed answer rendered as it grows. The finished part (up to the last
// run of line breaks before which nothing can change any more) is rendered once; only the part
// still being written is rendered again at each update, so an answer costs in proportion to
// what arrives, not to the square of its length. html() is always markdown_to_html(text).

#include <QString>

namespace zelvora {

class MarkdownStream {
public:
    // The answer's whole text so far. A text that doesn't continue the last one starts over.
    void update(const QString &text);
    void clear();

    // The finished part's HTML: from one update to the next it only grows, at its end.
    const QString &finished_html() const { return _finished_html; }
    // The rest's HTML, rendered again at every update.
    const QString &open_html() const { return _open_html; }
    QString html() const { return _finished_html + _open_html; }

private:
    bool _continues(const QString &text) const;
    void _finish_what_closed();
    // Finishes the rest up to `after` (a place behind a run of line breaks) if it is closed.
    bool _finish_at(qsizetype after);

    QString _text;
    qsizetype _finished = 0; // units of _text whose HTML is in _finished_html
    // Places (in units of _text) found still open, not tried again: the last one tried as the
    // last split, and the one tried as the first.
    qsizetype _refused_last = 0;
    qsizetype _refused_first = 0;
    QString _finished_html;
    QString _open_html;
};

} // namespace zelvora

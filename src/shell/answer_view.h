#pragma once
// AnswerView: the answer pane's side of a streamed answer. A fast stream is shown at the
// display's pace instead of once per piece: a new text is rendered at once when the pane has
// been idle, otherwise when the last render's cost (conversion, document and layout) has
// passed four times over (and at least a frame), so however long the answer grows its
// rendering takes at most about a fifth of the GUI thread and input stays answered. Only the part
// still being written is converted again (MarkdownStream); the end of the stream is shown at once,
// exactly.

#include "core/markdown_stream.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

class QTextBrowser;

namespace zelvora {

class AnswerView : public QObject {
public:
    AnswerView(QTextBrowser *browser, QObject *parent);

    // The whole answer so far; an empty text starts a new answer at once (a failure shown for
    // the question stays).
    void show_markdown(const QString &text);
    // Shows the latest text now: the stream has ended.
    void flush();
    // A fixed HTML text in place of the answer (what streams is dropped).
    void show_html(const QString &html);
    // A failure's whole text, below what the answer has shown (or alone), until the next
    // clear: readable without hovering, however long.
    void show_failure(const QString &text);
    void clear();
    // The pane's style changed: the current answer is rendered again.
    void refresh();

    // Renders so far, for the benchmark and the tests.
    int renders() const { return _renders; }

    // Called when the pane starts painting the first words of a new answer.
    std::function<void()> on_first_paint;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _render();
    void _set_html(const QString &html);

    QTextBrowser *_browser;
    MarkdownStream _stream;
    QString _latest;
    QString _failure_html; // shown after the answer
    bool _pending = false;
    QTimer _timer;
    QElapsedTimer _since_render;
    qint64 _last_cost_ms = 0;
    int _renders = 0;
    bool _awaiting_paint = true; // a new answer's first words are still to be painted
    int _renders_at_clear = 0;
};

} // namespace zelvora

#include "shell/answer_view.h"

#include "shell/styles.h"

#include <QAbstractTextDocumentLayout>
#include <QDesktopServices>
#include <QEvent>
#include <QScrollBar>
#include <QTextBrowser>
#include <QUrl>

#include <algorithm>

namespace zelvora {

namespace {
constexpr qint64 kFrameMs = 16;
} // namespace

AnswerView::AnswerView(QTextBrowser *browser, QObject *parent)
    : QObject(parent)
    , _browser(browser) {
    _timer.setSingleShot(true);
    _browser->viewport()->installEventFilter(this);
    // A link in an answer opens in the system browser; the pane never follows it itself (it
    // would replace the answer with the address). Only web addresses are written as links.
    _browser->setOpenLinks(false);
    // Lines wrap at the pane's width, anywhere if they must (an address, a hash): the pane
    // never scrolls sideways, so it has no sideways scroll bar to show.
    _browser->setLineWrapMode(QTextEdit::WidgetWidth);
    _browser->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    _browser->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    connect(_browser, &QTextBrowser::anchorClicked, this, [](const QUrl &url) {
        if (url.scheme() == u"https" || url.scheme() == u"http")
            QDesktopServices::openUrl(url);
    });
    connect(&_timer, &QTimer::timeout, this, [this] { _render(); });
}

void AnswerView::show_markdown(const QString &text) {
    if (text.isEmpty()) { // a new answer to the same question: a failure shown stays
        // Saved first, because clear() wipes it.
        const QString failure = _failure_html;
        clear();
        _failure_html = failure;
        if (!failure.isEmpty())
            _set_html(failure);
        return;
    }
    _latest = text;
    _pending = true;
    if (_timer.isActive())
        return; // the render already due takes the newest text
    // A last render of 10 ms gives a gap of 40 ms; one of 2 ms gives 16, the floor. Before any
    // render the clock is invalid, so the first text is rendered at once.
    const qint64 gap = std::max(kFrameMs, 4 * _last_cost_ms);
    const qint64 since = _since_render.isValid() ? _since_render.elapsed() : gap;
    if (since >= gap)
        _render();
    else
        _timer.start(static_cast<int>(gap - since));
}

void AnswerView::flush() {
    _timer.stop();
    if (_pending)
        _render();
}

void AnswerView::show_html(const QString &html) {
    _timer.stop();
    _pending = false;
    _stream.clear();
    _latest.clear();
    _failure_html.clear();
    _browser->setHtml(html);
}

void AnswerView::show_failure(const QString &text) {
    _timer.stop();
    _pending = false;
    _failure_html = FAILURE_HTML.arg(text.toHtmlEscaped());
    // The render just cancelled may have left the stream behind _latest.
    _stream.update(_latest);
    _set_html(_latest.isEmpty() ? _failure_html : _stream.html() + _failure_html);
}

bool AnswerView::eventFilter(QObject *watched, QEvent *event) {
    // Painting the emptied pane doesn't count: a render must have followed clear().
    if (event->type() == QEvent::Paint && _awaiting_paint && !_latest.isEmpty() &&
        _renders > _renders_at_clear) {
        _awaiting_paint = false;
        if (on_first_paint)
            on_first_paint();
    }
    return QObject::eventFilter(watched, event);
}

void AnswerView::clear() {
    _failure_html.clear();
    _awaiting_paint = true;
    _renders_at_clear = _renders;
    _timer.stop();
    _pending = false;
    _stream.clear();
    _latest.clear();
    _browser->clear();
}

void AnswerView::refresh() {
    _timer.stop();
    if (_latest.isEmpty())
        return;
    _stream.clear(); // rendered whole again
    _pending = true;
    _render();
}

void AnswerView::_render() {
    _pending = false;
    QElapsedTimer cost;
    cost.start();
    _stream.update(_latest);
    _set_html(_stream.html() + _failure_html);
    // Laid out now rather than at the paint, so that the cost below is the whole of it.
    _browser->document()->documentLayout()->documentSize();
    _last_cost_ms = cost.elapsed();
    // Restarted after the work, so the gap counts time between renders.
    _since_render.start();
    ++_renders;
}

// The reader's place in the answer stays where it was.
void AnswerView::_set_html(const QString &html) {
    QScrollBar *bar = _browser->verticalScrollBar();
    const int position = bar->value();
    _browser->setHtml(html);
    bar->setValue(position);
}

} // namespace zelvora

#include "shell/timings_line.h"

#include <QFontMetrics>
#include <QStringList>

namespace zelvora {

namespace {

// Seconds from `from` to `to`, or "–" when either stage never came.
QString since(double from, double to) {
    return from > 0 && to > 0 ? QString::number(to - from, 'f', 2) : QStringLiteral("–");
}

} // namespace

TimingsLine::TimingsLine(QWidget *parent)
    : QLabel(parent) {
    setObjectName(QStringLiteral("timings"));
    // Dimmer and smaller than the section labels: it is no part of the answer.
    setStyleSheet(QStringLiteral("QLabel#timings { font-size: 10px; color: #5c5c60; }"));
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    // However long the line, the window keeps its width: the label is cut, not widened.
    setMinimumWidth(0);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

QString TimingsLine::text_of(const QuestionTimings &t) {
    if (t.stop <= 0)
        return {};
    QStringList parts;
    const bool turn = t.decided > 0;
    if (turn)
        parts << QString::fromUtf8("Letztes Wort → entschieden %1").arg(since(t.stop, t.decided));
    const QString request = since(t.stop, t.request);
    parts << (turn ? QStringLiteral("Anfrage %1").arg(request)
                   : QString::fromUtf8("Stopp → Anfrage %1").arg(request));
    parts << QStringLiteral("Token %1").arg(since(t.stop, t.first_token));
    parts << QStringLiteral("gezeigt %1 s").arg(since(t.stop, t.painted));
    if (turn)
        parts << QString::fromUtf8("Entwürfe %1, %2 verworfen")
                     .arg(t.drafts_started)
                     .arg(t.drafts_dropped);
    return parts.join(QString::fromUtf8(" · "));
}

void TimingsLine::show_timings(const QuestionTimings &timings) {
    _line = text_of(timings);
    setToolTip(_line.isEmpty() ? QString() : timings.text());
    _fit();
}

void TimingsLine::resizeEvent(QResizeEvent *event) {
    QLabel::resizeEvent(event);
    _fit();
}

void TimingsLine::_fit() {
    setText(fontMetrics().elidedText(_line, Qt::ElideRight, width()));
}

} // namespace zelvora

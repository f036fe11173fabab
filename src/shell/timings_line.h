#pragma once
// TimingsLine: where the last answer's time went, as one dim line under the answer: from the
// stop (or, for a call's turn the program ended by itself, the other side's last word) to the
// turn's end being decided, the request, the first token and the first painted words, and the
// drafts that turn started and dropped. It is there to be glanced at, not read: a line too long
// for the window is cut, and its tooltip holds the whole timings line of the log.

#include "pipeline/question_timings.h"

#include <QLabel>
#include <QString>

namespace zelvora {

class TimingsLine : public QLabel {
    Q_OBJECT

public:
    explicit TimingsLine(QWidget *parent = nullptr);

    // Shows `timings` (the stages that never came as "–"); a question with no stop or last
    // word to count from leaves the line empty.
    void show_timings(const QuestionTimings &timings);
    // The whole line, before it is cut to the window's width.
    const QString &line() const { return _line; }

    // The line as shown: "Stopp → Anfrage 0.41 · Token 0.52 · gezeigt 0.55 s", and for a call's
    // turn "Letztes Wort → entschieden 0.36 · Anfrage 0.41 · Token 0.52 · gezeigt 0.55 s ·
    // Entwürfe 2, 1 verworfen". Each figure counts from the stop or the last word.
    static QString text_of(const QuestionTimings &timings);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void _fit();

    QString _line;
};

} // namespace zelvora

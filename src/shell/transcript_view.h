#pragma once
// TranscriptView: the transcript under "TRANSCRIPT", read-only plain text in the look the
// window's style sheet gives `transcript`. Every partial result brings the whole text again
// (a call's labelled lines, the words still being recognised last); only what differs from
// the text on show is replaced, so an update costs the lines it changes, not the whole call.

#include <QPlainTextEdit>
#include <QString>

namespace zelvora {

class TranscriptView : public QPlainTextEdit {
    Q_OBJECT

public:
    explicit TranscriptView(QWidget *parent = nullptr);

    // Shows `text` and scrolls to its end. Empty clears.
    void show_text(const QString &text);
    // The text on show.
    const QString &text() const { return _shown; }

protected:
    // Presses, drags and clicks go on to the window, which is dragged by them, as they did
    // over the label this replaces; the wheel still scrolls.
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;

private:
    QString _shown;
};

} // namespace zelvora

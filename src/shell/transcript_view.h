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

private:
    QString _shown;
};

} // namespace zelvora

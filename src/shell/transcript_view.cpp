#include "shell/transcript_view.h"

#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>

namespace zelvora {

TranscriptView::TranscriptView(QWidget *parent)
    : QPlainTextEdit(parent) {
    setReadOnly(true);
    // Like the label it replaced: no selection, so presses and drags go on to the window, which
    // is dragged by them; the wheel still scrolls.
    setTextInteractionFlags(Qt::NoTextInteraction);
    setFocusPolicy(Qt::NoFocus);
    setFrameShape(QFrame::NoFrame);
    setContextMenuPolicy(Qt::NoContextMenu);
    // A label's lines: broken between words, a word longer than the line left whole.
    setWordWrapMode(QTextOption::WordWrap);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The document's own margin stays: the label's text lay as far inside the padding.
    document()->setUndoRedoEnabled(false);
    viewport()->setCursor(Qt::ArrowCursor);
}

void TranscriptView::show_text(const QString &text) {
    // Where the new text leaves the one on show; never between the two halves of a character
    // outside the basic plane, which the document keeps as one.
    qsizetype same = std::mismatch(_shown.begin(), _shown.end(), text.begin(), text.end()).first -
                     _shown.begin();
    if (same > 0 && same < _shown.size() && _shown.at(same - 1).isHighSurrogate())
        --same;
    if (same < _shown.size() || same < text.size()) {
        QTextCursor cursor(document());
        cursor.setPosition(static_cast<int>(same));
        cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        cursor.insertText(text.mid(same)); // an empty rest just removes the old one
        _shown = text;
    }
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

} // namespace zelvora

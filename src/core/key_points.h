#pragma once
// An answer with key points in a second language: the service writes the answer, a line
// holding wire::KEY_POINTS_MARKER, then the key points. What stands above the marker is the
// answer the program keeps (the conversation, the session file, what is read aloud); the
// window shows both, the marker as a heading of its own.

#include <QString>

namespace zelvora {

struct KeyPoints {
    QString answer; // the text above the marker (all of it without one), without a marker's
                    // start still arriving at its end
    QString points; // the text below the marker; empty without one
    bool marked = false;
};

// Splits at the first marker line. The line may carry blanks and Markdown emphasis around the
// marker (a model may bold it), in any case.
KeyPoints split_key_points(const QString &text);

// `text` as the window shows it: the marker line becomes "**Stichpunkte**", a marker's start
// still arriving at the end is not shown.
QString key_points_shown(const QString &text);

} // namespace zelvora

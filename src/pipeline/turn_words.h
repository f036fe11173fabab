#pragma once
// TurnWords: how the other side's words and sound read at the end of a turn: whether what was
// said asks something (a question or a request), whether its last sentence sounds finished,
// and whether a stretch of sound is speech. English and German, punctuated or not (a local
// recogniser writes no punctuation).

#include <QByteArray>
#include <QString>

namespace zelvora {

class TurnWords {
public:
    // How a turn's words read: asking nothing (a statement, a filler alone), asking and
    // finished, or asking but broken off ("how tall is", "... und", "... ähm").
    enum class Reading { none, complete, unfinished };
    static Reading read(const QString &text);

    // Whether any sentence of `text` is a question or a request.
    static bool asks(const QString &text);
    // Whether the last sentence of `text` stops where more must follow: on an article, a
    // preposition, a conjunction, an auxiliary, a possessive, a filler, or a comma.
    static bool unfinished(const QString &text);
    // The words alone, in lower case: two hearings of the same words compare equal.
    static QString plain(const QString &text);

    // Whether a block of 16 kHz mono s16 sound carries speech (its level, not its content).
    static bool voiced(const QByteArray &block);
};

} // namespace zelvora

#pragma once
// Conversation: the earlier turns a question travels with, and the question the window can go
// back to (regenerate, read aloud) with its screen and token. A plain value without threads
// or locks: its owner guards it.

#include "clients/claude.h"

#include <QString>
#include <QVector>

#include <cstdint>

namespace zelvora {

class Conversation {
public:
    // The question regenerate and read-aloud go back to: its words, the screen's text that
    // went with it and the token of the session that asked it.
    struct Question {
        QString question, screen, token;
    };

    // The turns a question travels with at most; the service keeps the newest of them that fit
    // its budget.
    static constexpr int max_turns = 12;

    // The earlier turns, oldest first.
    const QVector<AnswerTurn> &turns() const { return _turns; }
    // A new conversation, a new number: an answer still streaming for the old one (asked under
    // its number) is not kept in the new.
    std::uint64_t number() const { return _number; }
    // Later questions travel without the earlier turns.
    void begin_new();

    // The turns a question asked now travels with. `again`: the question is asked once more
    // (regenerate), so its earlier answer is no turn before itself.
    QVector<AnswerTurn> history_for(const QString &asked, bool again) const;
    // The question (as `asked` gives it) and its answer as the newest turn, unless a new
    // conversation began since `conversation`. `again`: the new answer takes the place of the
    // same question's answer just before. `cut`: the answer broke off; the next question's
    // context says so.
    void remember(std::uint64_t conversation, const QString &asked, const QString &answer,
                  bool again, bool cut);
    // An answer a newer question stopped: kept as far as it came, marked as cut; "[…]" when no
    // word had come, since the service leaves out a turn without an answer and the question
    // would go with it.
    void remember_stopped(std::uint64_t conversation, const QString &asked, const QString &so_far);

    // A question as it goes into the conversation: a screen's question is marked as one.
    static QString asked(const QString &question, const QString &screen);
    // What the session file records as the question: a screen's attachment is marked, its
    // text left out unless `with_screen_text` (the user keeps it).
    static QString recorded(const QString &question, const QString &screen, bool with_screen_text);

    const Question &last_question() const { return _last; }
    // A question asked, with its screen and token.
    void keep_question(const QString &question, const QString &screen, const QString &token);
    // What a transcription-only session heard: no screen went with it; the token stays.
    void keep_transcript(const QString &text);
    // A screen's question, asked without words; its token comes when it is fetched.
    void keep_screen(const QString &screen);
    // A fresh token (the last one expired, or a screen's question fetched one).
    void keep_token(const QString &token);

private:
    void _push(AnswerTurn turn);

    QVector<AnswerTurn> _turns;
    std::uint64_t _number = 0;
    Question _last;
};

} // namespace zelvora

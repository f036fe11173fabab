/*
 * Keeps a bounded list of questions with their answers, and apart from it one question to go back
 * to. An answer is stored only while the conversation number it was asked under is current;
 * begin_new() moves that number on. A repeat is recognised by its text alone, so history_for() and
 * remember() need the question in the same form.
 */
#include "pipeline/conversation.h"

#include <QLocale>

namespace zelvora {

void Conversation::begin_new() {
    _turns.clear();
    // `_last` is left as it is, so the last question can still be gone back to.
    ++_number;
}

QVector<AnswerTurn> Conversation::history_for(const QString &asked, bool again) const {
    QVector<AnswerTurn> history = _turns;
    // Only the newest turn is compared; the same question further back stays in the history.
    if (again && !history.isEmpty() && history.last().question == asked)
        history.removeLast();
    return history;
}

void Conversation::remember(std::uint64_t conversation, const QString &asked, const QString &answer,
                            bool again, bool cut) {
    if (conversation != _number)
        return; // a new conversation began while this answer streamed
    if (again && !_turns.isEmpty() && _turns.last().question == asked)
        _turns.removeLast(); // the new answer takes the old one's place
    _push({asked, answer, cut});
}

void Conversation::remember_stopped(std::uint64_t conversation, const QString &asked,
                                    const QString &so_far) {
    if (conversation != _number)
        return;
    _push({asked, so_far.isEmpty() ? QStringLiteral("[…]") : so_far, true});
}

void Conversation::_push(AnswerTurn turn) {
    _turns.push_back(std::move(turn));
    // With 12 turns stored, a 13th pushes out the oldest.
    while (_turns.size() > max_turns)
        _turns.removeFirst();
}

QString Conversation::asked(const QString &question, const QString &screen) {
    // Trimming turns a screen without words into "[Bildschirm]", with no space left at its end.
    return (screen.isEmpty() ? question : QStringLiteral("[Bildschirm] ") + question).trimmed();
}

QString Conversation::recorded(const QString &question, const QString &screen,
                               bool with_screen_text) {
    if (screen.isEmpty())
        return question;
    // 1234 characters read "[Bildschirm: 1.234 Zeichen]": the fixed German locale groups the
    // digits, whatever the system's language.
    const QString marker = QStringLiteral("[Bildschirm: %1 Zeichen]")
                               .arg(QLocale(QLocale::German).toString(screen.size()));
    const QString shown = with_screen_text ? marker + QStringLiteral("\n") + screen : marker;
    return question.isEmpty() ? shown : shown + QStringLiteral("\n") + question;
}

void Conversation::keep_question(const QString &question, const QString &screen,
                                 const QString &token) {
    _last = {question, screen, token};
}

void Conversation::keep_transcript(const QString &text) {
    _last.question = text;
    _last.screen.clear();
}

void Conversation::keep_screen(const QString &screen) {
    _last.question.clear();
    _last.screen = screen;
}

void Conversation::keep_token(const QString &token) {
    _last.token = token;
}

} // namespace zelvora

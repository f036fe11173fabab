// The conversation as a value: which turns a question travels with, how an answer asked again,
// cut or stopped is kept, and what the question regenerate goes back to is.

#include "pipeline/conversation.h"
#include "support/qt_print.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace zelvora;

namespace {

// Each turn as "question|answer", with "|cut" when the answer broke off.
QStringList shown(const QVector<AnswerTurn> &turns) {
    QStringList lines;
    for (const AnswerTurn &t : turns)
        lines << t.question + u'|' + t.answer + (t.cut ? QStringLiteral("|cut") : QString());
    return lines;
}

} // namespace

TEST(Conversation, TurnsAreKeptByTheRulesOfAgainCutAndANewConversation) {
    struct Case {
        const char *name;
        std::function<void(Conversation &)> steps;
        QStringList turns;
    };
    const std::vector<Case> cases = {
        {"turns in the order answered",
         [](Conversation &c) {
             c.remember(c.number(), "A?", "a", false, false);
             c.remember(c.number(), "B?", "b", false, false);
         },
         {"A?|a", "B?|b"}},
        {"an answer asked again takes the place of the one before",
         [](Conversation &c) {
             c.remember(c.number(), "A?", "a", false, false);
             c.remember(c.number(), "A?", "a2", true, false);
         },
         {"A?|a2"}},
        {"asked again, an earlier turn of the same words stays",
         [](Conversation &c) {
             c.remember(c.number(), "A?", "a", false, false);
             c.remember(c.number(), "B?", "b", false, false);
             c.remember(c.number(), "A?", "a2", true, false);
         },
         {"A?|a", "B?|b", "A?|a2"}},
        {"the same words asked anew are a turn of their own",
         [](Conversation &c) {
             c.remember(c.number(), "A?", "a", false, false);
             c.remember(c.number(), "A?", "a2", false, false);
         },
         {"A?|a", "A?|a2"}},
        {"an answer that broke off is marked as cut",
         [](Conversation &c) { c.remember(c.number(), "A?", "half", false, true); },
         {"A?|half|cut"}},
        {"an answer a newer question stopped keeps what came, cut",
         [](Conversation &c) { c.remember_stopped(c.number(), "A?", "so far"); },
         {"A?|so far|cut"}},
        {"stopped before its first word, the turn still carries its question",
         [](Conversation &c) { c.remember_stopped(c.number(), "A?", ""); },
         {QString::fromUtf8("A?|[…]|cut")}},
        {"a new conversation starts without the earlier turns",
         [](Conversation &c) {
             c.remember(c.number(), "A?", "a", false, false);
             c.begin_new();
             c.remember(c.number(), "B?", "b", false, false);
         },
         {"B?|b"}},
        {"an answer of the old conversation that ends later is not kept in the new",
         [](Conversation &c) {
             const std::uint64_t asked_in = c.number();
             c.begin_new();
             c.remember(asked_in, "A?", "a", false, false);
             c.remember_stopped(asked_in, "B?", "b");
         },
         {}},
        {"the oldest turns go past the most a question travels with",
         [](Conversation &c) {
             for (int i = 0; i < Conversation::max_turns + 2; ++i)
                 c.remember(c.number(), QString::number(i), "x", false, false);
             c.remember_stopped(c.number(), "last", "y");
         },
         [] {
             QStringList turns;
             for (int i = 3; i < Conversation::max_turns + 2; ++i)
                 turns << QString::number(i) + "|x";
             return turns << "last|y|cut";
         }()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Conversation conversation;
        c.steps(conversation);
        EXPECT_EQ(shown(conversation.turns()), c.turns);
    }
}

TEST(Conversation, AQuestionAskedAgainTravelsWithoutItsOwnEarlierAnswer) {
    Conversation c;
    c.remember(c.number(), "A?", "a", false, false);
    c.remember(c.number(), "B?", "b", false, false);
    EXPECT_EQ(shown(c.history_for("B?", true)), (QStringList{"A?|a"}));
    EXPECT_EQ(shown(c.history_for("B?", false)), (QStringList{"A?|a", "B?|b"}));
    EXPECT_EQ(shown(c.history_for("A?", true)), (QStringList{"A?|a", "B?|b"}));
    EXPECT_EQ(shown(c.turns()), (QStringList{"A?|a", "B?|b"})) << "the turns themselves stay";
}

TEST(Conversation, WhatAQuestionIsAskedAndRecordedAs) {
    struct Case {
        const char *question, *screen;
        bool with_screen_text;
        QString asked, recorded;
    };
    const QString screen = QString(1234, u'x');
    const std::vector<Case> cases = {
        {"Frage? ", "", false, "Frage?", "Frage? "},
        {"Frage?", "xyz", false, "[Bildschirm] Frage?", "[Bildschirm: 3 Zeichen]\nFrage?"},
        {"Frage?", "xyz", true, "[Bildschirm] Frage?", "[Bildschirm: 3 Zeichen]\nxyz\nFrage?"},
        {"", "xyz", false, "[Bildschirm]", "[Bildschirm: 3 Zeichen]"},
        {"", "xyz", true, "[Bildschirm]", "[Bildschirm: 3 Zeichen]\nxyz"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.question + std::string("/") + c.screen);
        EXPECT_EQ(Conversation::asked(c.question, c.screen), c.asked);
        EXPECT_EQ(Conversation::recorded(c.question, c.screen, c.with_screen_text), c.recorded);
    }
    // Counted the German way, as the window shows it.
    EXPECT_EQ(Conversation::recorded("", screen, false), "[Bildschirm: 1.234 Zeichen]");
}

TEST(Conversation, RegenerateGoesBackToTheLastQuestionItsScreenAndToken) {
    struct Case {
        const char *name;
        std::function<void(Conversation &)> steps;
        QStringList last; // question, screen, token
    };
    const std::vector<Case> cases = {
        {"a spoken question",
         [](Conversation &c) { c.keep_question("Frage?", "", "t1"); },
         {"Frage?", "", "t1"}},
        {"a question with the screen",
         [](Conversation &c) { c.keep_question("Frage?", "Text", "t1"); },
         {"Frage?", "Text", "t1"}},
        {"a transcription drops the screen and keeps the token",
         [](Conversation &c) {
             c.keep_question("Frage?", "Text", "t1");
             c.keep_transcript("Diktat");
         },
         {"Diktat", "", "t1"}},
        {"the screen's own question has no words",
         [](Conversation &c) {
             c.keep_question("Frage?", "", "t1");
             c.keep_screen("Text");
         },
         {"", "Text", "t1"}},
        {"a fresh token serves the same question",
         [](Conversation &c) {
             c.keep_question("Frage?", "", "t1");
             c.keep_token("t2");
         },
         {"Frage?", "", "t2"}},
        {"a new conversation keeps the question to go back to",
         [](Conversation &c) {
             c.keep_question("Frage?", "", "t1");
             c.begin_new();
         },
         {"Frage?", "", "t1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Conversation conversation;
        c.steps(conversation);
        const Conversation::Question &q = conversation.last_question();
        EXPECT_EQ((QStringList{q.question, q.screen, q.token}), c.last);
    }
}

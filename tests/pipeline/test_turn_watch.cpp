// When the other side's turn ends and asks something: the words that read as asking, and a
// call's turns played on a clock of the test's own, in tenths of a second, through the same
// transcript and watch the call uses.

#include "pipeline/call_transcript.h"
#include "pipeline/turn_watch.h"
#include "support/qt_print.h"

#include <QtEndian>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace zelvora;

TEST(TurnWatch, QuestionsAndRequestsAskStatementsDont) {
    const struct {
        const char *text;
        bool asks;
    } cases[] = {
        {"What is the capital of France?", true},
        {"what is the capital of france", true}, // unpunctuated, as a local engine hears it
        {"so how would you scale this", true},
        {"Tell me about your last project.", true},
        {"I'd like to know why you left.", true},
        {"And could you walk me through the design", true},
        {"Do you have experience with Kubernetes", true},
        {"Wie alt sind Sie", true},
        {"Haben Sie schon mit Qt gearbeitet", true},
        {"Erzählen Sie etwas über sich.", true},
        {"Mich würde interessieren, wie Sie das gelöst haben.", true},
        {"Das ist eine gute Frage. Und warum", true}, // any sentence of the turn
        {"I worked at a bank for five years.", false},
        {"Okay, great, thanks.", false},
        {"Wir haben heute viel besprochen.", false},
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TurnWatch::asks(QString::fromUtf8(c.text)), c.asks) << c.text;
}

TEST(TurnWatch, OnlySpeechLevelsCountAsSpeech) {
    auto tone = [](int amplitude) {
        QByteArray block(3200, '\0');
        for (int i = 0; i < 1600; ++i)
            qToLittleEndian<qint16>(
                static_cast<qint16>(amplitude * std::sin(2 * M_PI * 220 * i / 16000.0)),
                block.data() + 2 * i);
        return block;
    };
    EXPECT_FALSE(TurnWatch::voiced(QByteArray(3200, '\0')));
    EXPECT_FALSE(TurnWatch::voiced(tone(100))); // a far end's noise floor
    EXPECT_TRUE(TurnWatch::voiced(tone(3000)));
    EXPECT_FALSE(TurnWatch::voiced(QByteArray()));
}

namespace {

// One step of a call, at a tenth of a second: the other side's sound, or words reported.
struct Step {
    int at; // tenths of a second
    enum { sound, quiet, their_words, their_partial, my_words } kind;
    const char *text = "";
};

struct Answer {
    int at;
    QString question;
};

// Plays `steps` (and the silence after them) through a transcript and a watch as the call
// does, looking every tenth of a second; returns what was answered and when.
std::vector<Answer> play(const std::vector<Step> &steps, int until) {
    CallTranscript transcript;
    TurnWatch watch;
    std::vector<Answer> answers;
    bool sounding = false;
    const QByteArray loud(3200, '\x40'); // every sample 0x4040
    const QByteArray silent(3200, '\0');
    for (int t = 0; t <= until; ++t) {
        const double now = t / 10.0;
        for (const Step &s : steps) {
            if (s.at != t)
                continue;
            switch (s.kind) {
            case Step::sound:
            case Step::quiet:
                sounding = s.kind == Step::sound;
                break;
            case Step::their_words:
            case Step::their_partial:
                transcript.update(CallTranscript::Side::them, QString::fromUtf8(s.text),
                                  s.kind == Step::their_words);
                watch.words_changed(now);
                break;
            case Step::my_words:
                transcript.update(CallTranscript::Side::me, QString::fromUtf8(s.text), true);
                break;
            }
        }
        watch.heard(sounding ? loud : silent, now);
        // The look comes just after the tenth's sound (and clear of the clock's rounding).
        if (watch.due(now + 1e-6, transcript.their_words(),
                      transcript.pending(CallTranscript::Side::them))) {
            answers.push_back({t, transcript.question()});
            transcript.mark_answered();
            watch.answered();
        }
    }
    return answers;
}

} // namespace

// Each turn's shape: answered once, after the pause that ends it, never inside a sentence.
TEST(TurnWatch, AFinishedQuestionIsAnsweredOnceAndNeverMidSentence) {
    const struct {
        const char *name;
        std::vector<Step> steps;
        std::vector<Answer> answers;
    } cases[] = {
        {"one question: answered when its pause has lasted",
         {{0, Step::sound},
          {20, Step::quiet},
          {15, Step::their_partial, "what is the"},
          {23, Step::their_words, "what is the capital of france"}},
         {{31, "Gegenüber: what is the capital of france"}}},
        {"two questions in one turn are answered together",
         {{0, Step::sound},
          {12, Step::their_words, "What is your name?"},
          {20, Step::quiet},
          {25, Step::sound},
          {40, Step::quiet},
          {43, Step::their_words, "What is your name? And where do you live?"}},
         {{51, "Gegenüber: What is your name? And where do you live?"}}},
        {"a statement is not answered",
         {{0, Step::sound}, {20, Step::quiet}, {22, Step::their_words, "I see, thank you."}},
         {}},
        {"a pause inside the question is no end: one answer, after the whole",
         {{0, Step::sound},
          {10, Step::quiet},
          {13, Step::their_words, "what is"}, // the recogniser's utterance ended in the pause
          {19, Step::sound},
          {30, Step::quiet},
          {33, Step::their_words, "what is the capital of france"}},
         {{41, "Gegenüber: what is the capital of france"}}},
        {"words still being recognised hold the answer until they are final",
         {{0, Step::sound},
          {20, Step::quiet},
          {21, Step::their_partial, "how are you"},
          {50, Step::their_words, "how are you"}},
         {{50, "Gegenüber: how are you"}}},
        {"words the recogniser drops unfinished hold the answer only for a while",
         {{0, Step::sound},
          {10, Step::quiet},
          {11, Step::their_words, "What is your notice period?"},
          {14, Step::sound}, // a cough, never made final
          {15, Step::quiet},
          {16, Step::their_partial, "What is your notice period? Hm"}},
         {{56, "Gegenüber: What is your notice period?"}}},
        {"a statement goes with the question after it; the user's words are its context",
         {{0, Step::sound},
          {10, Step::their_words, "We use Qt here."},
          {10, Step::quiet},
          {30, Step::my_words, "Good"},
          {40, Step::sound},
          {50, Step::quiet},
          {52, Step::their_words, "We use Qt here. Have you used it?"}},
         {{61, "Gegenüber: We use Qt here.\nIch: Good\nGegenüber: Have you used it?"}}},
        {"after an answer only what follows is asked",
         {{0, Step::sound},
          {10, Step::quiet},
          {11, Step::their_words, "Why Qt?"},
          {30, Step::sound},
          {40, Step::quiet},
          {41, Step::their_words, "Why Qt? How long have you used it?"}},
         {{21, "Gegenüber: Why Qt?"}, {51, "Gegenüber: How long have you used it?"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Answer> answers = play(c.steps, 90);
        ASSERT_EQ(answers.size(), c.answers.size());
        for (std::size_t i = 0; i < answers.size(); ++i) {
            EXPECT_EQ(answers[i].at, c.answers[i].at);
            EXPECT_EQ(answers[i].question, c.answers[i].question);
        }
    }
}

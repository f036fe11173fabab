// How the other side's words read at a turn's end: whether they ask, whether they sound
// finished, and which sound is speech.

#include "pipeline/turn_words.h"
#include "support/qt_print.h"

#include <QtEndian>

#include <gtest/gtest.h>

#include <cmath>

using namespace zelvora;

// Each check calls TurnWords directly with fixed text or sound and compares the result, so no
// clock, transcript or audio device takes part and the tests can run in any order. The rows pin
// the wording itself: a question counts without its question mark, and a request such as "Tell me
// about your last project." counts though it ends in a full stop.
TEST(TurnWords, QuestionsAndRequestsAskStatementsDont) {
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
    // The rows hold umlauts as UTF-8 bytes, hence fromUtf8. EXPECT lets the loop go on after a
    // failure, and the streamed text names the row that failed.
    for (const auto &c : cases)
        EXPECT_EQ(TurnWords::asks(QString::fromUtf8(c.text)), c.asks) << c.text;
}

TEST(TurnWords, OnlySpeechLevelsCountAsSpeech) {
    // One block of a 220 Hz sine: 1600 samples of two bytes at 16000 per second, so 3200 bytes
    // last 0.1 s and hold 22 whole waves. `amplitude` is the peak and must fit a qint16.
    auto tone = [](int amplitude) {
        QByteArray block(3200, '\0');
        for (int i = 0; i < 1600; ++i)
            qToLittleEndian<qint16>(
                static_cast<qint16>(amplitude * std::sin(2 * M_PI * 220 * i / 16000.0)),
                block.data() + 2 * i);
        return block;
    };
    EXPECT_FALSE(TurnWords::voiced(QByteArray(3200, '\0')));
    EXPECT_FALSE(TurnWords::voiced(tone(100))); // a far end's noise floor
    // The limit must lie between these two tones: a peak of 100 is still quiet, one of 3000 is
    // speech.
    EXPECT_TRUE(TurnWords::voiced(tone(3000)));
    // An empty block has no samples to measure and must come out as quiet.
    EXPECT_FALSE(TurnWords::voiced(QByteArray()));
}

// The last word alone can't decide: "how tall is" is unfinished, yet "can you tell me what your
// biggest weakness is" is complete. A trailing comma is enough to leave "Was machen Sie," open.
TEST(TurnWords, ATurnThatStopsWhereMoreMustFollowReadsUnfinished) {
    const struct {
        const char *text;
        TurnWords::Reading reading;
    } cases[] = {
        {"What is the capital of France?", TurnWords::Reading::complete},
        {"what is the capital of france", TurnWords::Reading::complete},
        {"how tall is", TurnWords::Reading::unfinished},
        {"so what do you think about the", TurnWords::Reading::unfinished},
        {"why did you leave your last job because", TurnWords::Reading::unfinished},
        {"tell me about your project and", TurnWords::Reading::unfinished},
        {"what would you say uh", TurnWords::Reading::unfinished},
        {"can you tell me what your biggest weakness is", TurnWords::Reading::complete},
        {"where are you from", TurnWords::Reading::complete},
        {"What is your name? And where", TurnWords::Reading::complete},
        {"Wie alt sind Sie?", TurnWords::Reading::complete},
        {"Wie sehen Sie das", TurnWords::Reading::complete},
        {"Erzählen Sie etwas über sich", TurnWords::Reading::complete},
        {"Warum haben Sie gewechselt, weil", TurnWords::Reading::unfinished},
        {"Was ist Ihre größte Stärke, ähm", TurnWords::Reading::unfinished},
        {"Wie alt ist", TurnWords::Reading::unfinished},
        {"Was machen Sie und", TurnWords::Reading::unfinished},
        {"Was machen Sie,", TurnWords::Reading::unfinished},
        {"I worked at a bank and", TurnWords::Reading::none},
        {"ähm", TurnWords::Reading::none},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TurnWords::read(QString::fromUtf8(c.text)), c.reading) << c.text;
}

// Case and the closing question mark must not make two hearings differ.
TEST(TurnWords, TwoHearingsOfTheSameWordsArePlainlyEqual) {
    EXPECT_EQ(TurnWords::plain("What is the capital of France?"),
              TurnWords::plain("what is the capital of france"));
    // One differing word must still show, so the comparison can't be a loose likeness.
    EXPECT_NE(TurnWords::plain("what is the capital of frame"),
              TurnWords::plain("what is the capital of france"));
}

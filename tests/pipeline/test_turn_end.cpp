// When the other side's turn ends: a call's turns played on a clock of the test's own, frame by
// frame (20 ms), through the same transcript and turn end the call uses. Each shape of turn is
// answered once, after its whole, never by its first half; drafts asked at a short pause are
// dropped when the speaker goes on.

#include "pipeline/call_transcript.h"
#include "pipeline/turn_end.h"
#include "support/qt_print.h"

#include <gtest/gtest.h>

#include <vector>

using namespace zelvora;

namespace {

constexpr double kLoud = 4000.0; // the middle of a turn's voice
constexpr double kSoft = 1200.0; // a voice falling at its end

// One step of a call, in milliseconds: the other side's voice at a level, quiet, or words.
struct Step {
    int at;
    // their_final_on_ask: from here on the recogniser answers a request for its final with
    // `text`, kReply later (a recogniser that isn't told leaves its partial standing).
    enum { voice, quiet, their_words, their_partial, their_final_on_ask, my_words } kind;
    const char *text = "";
    double level = kLoud;
};

// The other side speaks from `from` to `to` (ms); their voice falls over its last 100 ms, or
// holds up to the pause.
std::vector<Step> speech(int from, int to, bool falls = true) {
    if (!falls)
        return {{from, Step::voice}, {to, Step::quiet}};
    return {{from, Step::voice}, {to - 100, Step::voice, "", kSoft}, {to, Step::quiet}};
}

std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Answer {
    int at; // ms, when the turn's end was confirmed
    QString question;
    int drafts_started = 1;
    int drafts_dropped = 0;
    bool operator==(const Answer &) const = default;
};

void PrintTo(const Answer &a, std::ostream *os) {
    *os << a.at << " ms \"" << a.question.toStdString() << "\" drafts " << a.drafts_started << "/"
        << a.drafts_dropped;
}

constexpr int kReply = 40; // ms: the request for a final there and its final back

// Plays `steps` (and the quiet after them) as the call does, looking after every frame;
// returns what was answered (the question its confirmed draft was asked with) and when.
std::vector<Answer> play(const std::vector<Step> &steps, int until = 9000) {
    CallTranscript transcript;
    TurnEnd turn;
    std::vector<Answer> answers;
    double level = 0.0;
    QString draft;
    const char *on_ask = nullptr; // what a request for the final is answered with
    int reply_at = -1;            // when its final comes back
    for (int t = 0; t <= until; t += 20) {
        const double now = t / 1000.0;
        if (t == reply_at) {
            transcript.update(CallTranscript::Side::them, QString::fromUtf8(on_ask), true);
            turn.words_changed(now);
        }
        for (const Step &s : steps) {
            if (s.at != t)
                continue;
            switch (s.kind) {
            case Step::their_final_on_ask:
                on_ask = s.text;
                break;
            case Step::voice:
            case Step::quiet:
                level = s.kind == Step::voice ? s.level : 0.0;
                break;
            case Step::their_words:
            case Step::their_partial:
                transcript.update(CallTranscript::Side::them, QString::fromUtf8(s.text),
                                  s.kind == Step::their_words);
                turn.words_changed(now);
                break;
            case Step::my_words:
                transcript.update(CallTranscript::Side::me, QString::fromUtf8(s.text), true);
                break;
            }
        }
        turn.heard(level, now);
        // The look comes just after the frame (and clear of the clock's rounding).
        const TurnEnd::Look look = turn.look(now + 1e-6, transcript.their_heard_words(),
                                             !transcript.pending(CallTranscript::Side::them));
        if (look.finalize && on_ask)
            reply_at = t + kReply;
        if (look.send)
            draft = transcript.heard_question();
        if (look.confirm) {
            answers.push_back({t, draft, look.drafts_started, look.drafts_dropped});
            transcript.mark_answered();
        }
    }
    return answers;
}

} // namespace

TEST(TurnEnd, EachShapeOfTurnIsAnsweredOnceAfterItsWhole) {
    const struct {
        const char *name;
        std::vector<Step> steps;
        std::vector<Answer> answers;
    } cases[] = {
        {"one question, its voice falling: drafted from the partial, confirmed by the final",
         speech(0, 1800) +
             std::vector<Step>{{1000, Step::their_partial, "what is the"},
                               {1900, Step::their_partial, "what is the capital of france"},
                               {2400, Step::their_words, "what is the capital of france"}},
         {{2400, "Gegenüber: what is the capital of france"}}},
        {"one question with its final at once: ends after the short pause",
         speech(0, 1800) +
             std::vector<Step>{{1900, Step::their_words, "What is the capital of France?"}},
         {{2140, "Gegenüber: What is the capital of France?"}}},
        {"a voice that holds up to the pause waits longer; its draft went out at the short one",
         speech(0, 1800, false) +
             std::vector<Step>{{1900, Step::their_words, "What is the capital of France?"}},
         {{2480, "Gegenüber: What is the capital of France?"}}},
        {"German, a question and a request",
         speech(0, 1000) + std::vector<Step>{{1100, Step::their_words, "Wie alt sind Sie?"}} +
             speech(4000, 6000) +
             std::vector<Step>{
                 {6100, Step::their_words, "Wie alt sind Sie? Erzählen Sie etwas über sich."}},
         {{1340, "Gegenüber: Wie alt sind Sie?"},
          {6340, "Gegenüber: Erzählen Sie etwas über sich."}}},
        {"two questions in one turn: the draft at the breath between them is dropped",
         speech(0, 1200) + std::vector<Step>{{1300, Step::their_words, "What is your name?"}} +
             speech(1500, 2800) +
             std::vector<Step>{
                 {3000, Step::their_words, "What is your name? And where do you live?"}},
         {{3140, "Gegenüber: What is your name? And where do you live?", 2, 1}}},
        {"two questions, the first still a partial at the breath: its final is asked for and "
         "the speaker going on overtakes it; one draft",
         speech(0, 1200) + std::vector<Step>{{1300, Step::their_partial, "What is your name?"}} +
             speech(1500, 2800) +
             std::vector<Step>{
                 {3000, Step::their_words, "What is your name? And where do you live?"}},
         {{3140, "Gegenüber: What is your name? And where do you live?"}}},
        {"a partial its final corrects: the final is asked for at the short pause and the one "
         "draft goes with its words",
         speech(0, 1800) +
             std::vector<Step>{{1700, Step::their_partial, "what is a capital"},
                               {1700, Step::their_final_on_ask, "what is the capital of france"}},
         {{2140, "Gegenüber: what is the capital of france"}}},
        {"a final asked for at a breath inside the question comes as the speaker goes on: "
         "the whole turn is asked once",
         speech(0, 1000) +
             std::vector<Step>{{1000, Step::their_partial, "what is the capital"},
                               {1000, Step::their_final_on_ask, "what is the capital"}} +
             speech(1300, 2000) +
             std::vector<Step>{{2100, Step::their_words, "what is the capital of france"}},
         {{2340, "Gegenüber: what is the capital of france"}}},
        {"a statement is not answered, nor drafted",
         speech(0, 2000) + std::vector<Step>{{2200, Step::their_words, "I see, thank you."}},
         {}},
        {"a pause inside the question: what came before it reads unfinished and waits",
         speech(0, 900) + std::vector<Step>{{1300, Step::their_words, "what is"}} +
             speech(1700, 3000) +
             std::vector<Step>{{3400, Step::their_words, "what is the capital of france"}},
         {{3400, "Gegenüber: what is the capital of france"}}},
        {"a filler before the pause: waits, and the whole turn is asked",
         speech(0, 1500) +
             std::vector<Step>{{1700, Step::their_words, "Was ist Ihre größte Stärke, ähm"}} +
             speech(2900, 4200) +
             std::vector<Step>{
                 {4400, Step::their_words, "Was ist Ihre größte Stärke, ähm und Ihre Schwäche?"}},
         {{4540, "Gegenüber: Was ist Ihre größte Stärke, ähm und Ihre Schwäche?"}}},
        {"a filler alone asks nothing",
         speech(0, 500) + std::vector<Step>{{700, Step::their_words, "ähm"}},
         {}},
        {"a question trailing off is answered as it stands, after the long wait",
         speech(0, 1600) +
             std::vector<Step>{{1800, Step::their_words, "so what do you think about the"}},
         {{3580, "Gegenüber: so what do you think about the"}}},
        {"a final that differs from the partial drafted with: the draft is asked again",
         speech(0, 1800) +
             std::vector<Step>{{1900, Step::their_partial, "what is the capital of frame"},
                               {2400, Step::their_words, "what is the capital of france"}},
         {{2400, "Gegenüber: what is the capital of france", 2, 1}}},
        {"words the recogniser never finalises hold the end only for a while",
         speech(0, 1000) +
             std::vector<Step>{{1100, Step::their_words, "What is your notice period?"}} +
             speech(1200, 1300) + // a cough, never made final
             std::vector<Step>{{1400, Step::their_partial, "What is your notice period? Hm"}},
         {{5400, "Gegenüber: What is your notice period? Hm"}}},
        {"a statement goes with the question after it; the user's words are its context",
         speech(0, 1000) +
             std::vector<Step>{{1000, Step::their_words, "We use Qt here."},
                               {3000, Step::my_words, "Good"}} +
             speech(4000, 5000) +
             std::vector<Step>{{5200, Step::their_words, "We use Qt here. Have you used it?"}},
         {{5340, "Gegenüber: We use Qt here.\nIch: Good\nGegenüber: Have you used it?"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(play(c.steps), c.answers);
    }
}

// A speaker who pauses long inside their turns: once those pauses are heard (and the speaker
// went on after each), a finished-reading sentence followed by such a pause no longer ends the
// turn; its draft is dropped and the whole turn answered once.
TEST(TurnEnd, ThePauseASpeakerMakesInsideTheirTurnsIsLearned) {
    const std::vector<Step> habit =
        speech(0, 1000) + speech(1600, 2600) + speech(3200, 4200) + speech(4800, 5800) +
        std::vector<Step>{
            {5900, Step::their_words, "We use Qt. For desktops. And phones. Mostly."}};
    const std::vector<Step> question =
        speech(8000, 9000) + std::vector<Step>{{9100, Step::their_words, "What is your name?"}} +
        speech(9600, 10600) +
        std::vector<Step>{{10700, Step::their_words, "What is your name? And where do you live?"}};
    // Without the habit heard first, the same turn is answered by its first half.
    std::vector<Step> alone = question;
    for (Step &s : alone)
        s.at -= 8000;
    const std::vector<Answer> first_half = play(alone, 4000);
    ASSERT_FALSE(first_half.empty());
    EXPECT_EQ(first_half.front().question, "Gegenüber: What is your name?");

    const std::vector<Answer> answers = play(habit + question, 13000);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].question, "Gegenüber: We use Qt. For desktops. And phones. Mostly. "
                                   "What is your name? And where do you live?")
        << "(the statement goes with the question after it)";
    EXPECT_EQ(answers[0].drafts_dropped, 1);
    TurnEnd turn;
    for (int t = 0; t <= 6000; t += 20) {
        double level = 0.0;
        for (int start : {0, 1600, 3200, 4800})
            if (t > start && t <= start + 1000)
                level = kLoud;
        turn.heard(level, t / 1000.0);
    }
    EXPECT_NEAR(turn.learned_pause(), 0.6 + 0.1, 0.021);
}

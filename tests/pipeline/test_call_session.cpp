// Both sides of a call: the turns put together from each side's reports, and the call's two
// sessions with scripted parts (the other side's on a thread of its own, as in the program).
// The real capture of both sides is in test_worker.cpp.

#include "core/clock.h"
#include "pipeline/call_session.h"
#include "pipeline/call_transcript.h"
#include "support/qt_print.h"
#include "support/scripted_session_parts.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

using namespace zelvora;
using namespace zelvora::test;

namespace {

using Side = CallTranscript::Side;

struct Report {
    Side side;
    const char *text;
    bool final;
};

} // namespace

// Each side reports everything it has said so far; the transcript turns that into turns.
TEST(CallTranscript, TurnsFollowTheOrderSpokenAndEachSidesWordsStayInItsLine) {
    struct Case {
        const char *name;
        std::vector<Report> reports;
        QString shown;
        QString question;
    };
    const std::vector<Case> cases = {
        {"turns alternate, a side's next final joins its newest turn",
         {{Side::me, "Guten Tag", true},
          {Side::them, "Hallo", true},
          {Side::them, "Hallo wie geht's?", true},
          {Side::me, "Guten Tag gut danke", false}},
         "Ich: Guten Tag\nGegenüber: Hallo wie geht's?\nIch: gut danke",
         "Ich: Guten Tag\nGegenüber: Hallo wie geht's?"},
        {"the newest side's words still being recognised go on in its line, the other's below",
         {{Side::them, "Eins", true}, {Side::me, "a", false}, {Side::them, "Eins zwei", false}},
         "Gegenüber: Eins zwei\nIch: a",
         "Gegenüber: Eins"},
        {"a side's words recognised again only replace what was still open",
         {{Side::me, "Wie", false},
          {Side::me, "Wie spät", false},
          {Side::me, "Wie spät ist es", true}},
         "Ich: Wie spät ist es",
         "Ich: Wie spät ist es"},
        {"a final that adds nothing makes no turn",
         {{Side::them, "Frage?", true}, {Side::me, "", true}, {Side::them, "Frage?", true}},
         "Gegenüber: Frage?",
         "Gegenüber: Frage?"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CallTranscript t;
        for (const Report &r : c.reports)
            t.update(r.side, QString::fromUtf8(r.text), r.final);
        EXPECT_EQ(t.text(), c.shown);
        EXPECT_EQ(t.question(), c.question);
    }
}

namespace {

// A call: the worker's side, the microphone's and the other side's scripted parts.
struct Call : TraceHolder {
    TracingListener listener{log};
    ScriptedSide me{log};
    ScriptedSide them{log, QStringLiteral("them:")};
    std::shared_ptr<CallSession> session;
    // The other side speaks only after the user has: the turns' order is known.
    std::promise<void> me_spoke;
    std::shared_future<void> me_spoke_seen = me_spoke.get_future().share();

    Call() {
        me.blocks = {"m1"};
        them.blocks = {"t1"};
        me.script = [this](ScriptedSpeech &s) {
            s.on_block = [this, &s](std::size_t) {
                s.on.final(QStringLiteral("Guten Tag"));
                me_spoke.set_value();
            };
        };
    }
    // `with_me` false: only the other side is heard. `auto_answer`: their questions are
    // answered while the call goes on. The scripted blocks are no sound, so no echo canceller
    // (it is tried on speech in test_echo_canceller.cpp and on the live audio in
    // test_worker.cpp).
    // `make_echo`: the echo canceller's maker, when the call is to cancel the echo.
    void run(bool with_me = true, bool auto_answer = false, CallSession::EchoMaker make_echo = {}) {
        const bool echo = static_cast<bool>(make_echo);
        session = std::make_shared<CallSession>(
            listener, 9, false, with_me ? std::optional<SessionParts>(me.parts()) : std::nullopt,
            them.parts(), auto_answer, echo, std::move(make_echo));
        session->run();
    }
    void stop() { session->stop(now_seconds()); }
    // The other side's first block: it waits for the user's words, then plays `then`.
    void them_after_me(std::function<void(ScriptedSpeech &)> then) {
        them.script = [this, then](ScriptedSpeech &s) {
            s.on_block = [this, then, &s](std::size_t) {
                EXPECT_EQ(me_spoke_seen.wait_for(std::chrono::seconds(10)),
                          std::future_status::ready);
                then(s);
            };
        };
    }
    QStringList lines() const { return log.lines(); }
};

// The microphone's socket says "Guten Tag" at its first block and its flush ends as `flushed`.
void me_script_flushes(Call &call, FlushResult flushed) {
    call.me.script = [&call, flushed](ScriptedSpeech &s) {
        s.flushed = flushed;
        s.on_block = [&call, &s](std::size_t) {
            s.on.final(QStringLiteral("Guten Tag"));
            call.me_spoke.set_value();
        };
    };
}

} // namespace

TEST(CallSession, BothSidesAreLabelledInTheOrderSpokenAndAskedTogether) {
    Call call;
    call.them_after_me([&call](ScriptedSpeech &s) {
        s.on.final(QStringLiteral("Wie alt sind Sie?"));
        call.stop();
    });
    call.run();
    const QString question = "Ich: Guten Tag\nGegenüber: Wie alt sind Sie?";
    const QStringList lines = call.lines();
    EXPECT_EQ(lines.last(), "asked:" + question + "||token-1") << lines.join(u'\n').toStdString();
    EXPECT_TRUE(lines.contains("final:" + question)) << lines.join(u'\n').toStdString();
    // Each side spoke over its own connection, and the stop ended both without a report.
    EXPECT_TRUE(lines.contains("finish:token-1")) << lines.join(u'\n').toStdString();
    EXPECT_TRUE(lines.contains("finish:them:token-1")) << lines.join(u'\n').toStdString();
    EXPECT_FALSE(lines.contains("ended")) << lines.join(u'\n').toStdString();
    EXPECT_GT(call.listener.timings.stop, 0.0);
}

// Without its echo canceller the microphone's lines also hold what the speakers played: the
// window is told before anything is heard, and the call goes on.
TEST(CallSession, AnEchoCancellerThatCantBeSetUpIsSaidAndTheCallGoesOn) {
    Call call;
    call.them_after_me([&call](ScriptedSpeech &s) {
        s.on.final(QStringLiteral("Wie alt sind Sie?"));
        call.stop();
    });
    call.run(true, false, []() -> std::unique_ptr<EchoCanceller> {
        throw std::runtime_error("WebRTC audio processing could not be loaded: gone");
    });
    const QStringList lines = call.lines();
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines.first(), "warning:Echounterdrückung aus: WebRTC audio processing could not "
                             "be loaded: gone. Ohne Headset stehen die Worte des Gegenübers "
                             "auch in deinen Zeilen.")
        << lines.join(u'\n').toStdString();
    EXPECT_EQ(lines.filter("warning:").size(), 1) << lines.join(u'\n').toStdString();
    EXPECT_EQ(lines.last(), "asked:Ich: Guten Tag\nGegenüber: Wie alt sind Sie?||token-1")
        << lines.join(u'\n').toStdString();
}

// The microphone's service gave up at the stop: the words its last partial showed join the
// call's question, and the window hears why.
TEST(CallSession, WordsAFlushThatGaveUpHadShownAreAsked) {
    Call call;
    me_script_flushes(call, {FlushResult::End::unfinished, QStringLiteral("ich habe eine Frage")});
    call.them_after_me([&call](ScriptedSpeech &s) {
        s.on.final(QStringLiteral("Wie alt sind Sie?"));
        call.stop();
    });
    call.run();
    const QString question =
        "Ich: Guten Tag\nGegenüber: Wie alt sind Sie?\nIch: ich habe eine Frage";
    const QStringList lines = call.lines();
    EXPECT_EQ(lines.last(), "asked:" + question + "||token-1") << lines.join(u'\n').toStdString();
    EXPECT_TRUE(
        lines.contains("warning:Spracherkennung: nicht fertig geworden, Wörter fehlen evtl."))
        << lines.join(u'\n').toStdString();
}

TEST(CallSession, TheOtherSidesSocketClosingEndsTheCallAndWhatWasSaidIsAsked) {
    Call call;
    call.them_after_me([](ScriptedSpeech &s) { s.on.error(QStringLiteral("closed")); });
    call.run();
    const QStringList lines = call.lines();
    EXPECT_EQ(lines.filter("ended").size(), 1) << lines.join(u'\n').toStdString();
    EXPECT_TRUE(lines.contains("error:Spracherkennung: closed")) << lines.join(u'\n').toStdString();
    EXPECT_FALSE(call.listener.recording);
    EXPECT_EQ(lines.last(), "asked:Ich: Guten Tag||token-1") << lines.join(u'\n').toStdString();
}

TEST(CallSession, AFailureOfEitherSideEndsTheCallOnceWithItsReason) {
    for (const bool their_side : {true, false}) {
        SCOPED_TRACE(their_side ? "the system sound can't open" : "the microphone can't open");
        Call call;
        (their_side ? call.them : call.me).open_failure = QStringLiteral("Audio: no device");
        call.me.script = {}; // the user says nothing: the call ends before
        call.run();
        const QStringList lines = call.lines();
        EXPECT_EQ(lines.filter("ended").size(), 1) << lines.join(u'\n').toStdString();
        EXPECT_EQ(lines.filter(QRegularExpression("^(failed|heard nothing|asked)")),
                  QStringList{"failed:Audio: no device"});
        EXPECT_FALSE(call.listener.recording);
    }
}

TEST(CallSession, NothingSaidOnEitherSideIsReportedOnceAndAScreenIsStillAsked) {
    for (const bool screen : {false, true}) {
        SCOPED_TRACE(screen ? "a screen attached" : "no screen");
        Call call;
        if (screen)
            call.listener.screen = QStringLiteral("Was ist 2+2?");
        call.me.script = [&call](ScriptedSpeech &s) {
            s.on_block = [&call](std::size_t) { call.stop(); };
        };
        call.run();
        const QStringList lines = call.lines();
        EXPECT_EQ(lines.filter(QRegularExpression("^(failed|heard nothing|asked)")),
                  QStringList{screen ? "asked:|Was ist 2+2?|token-1" : "heard nothing"});
    }
}

// The other side's finished question is answered while the call goes on (its sound loud, then
// quiet past the pause): once, with the user's token, and the stop asks only what came after.
TEST(CallSession, TheOtherSidesQuestionIsAnsweredWhileTheCallGoesOn) {
    const struct {
        const char *name;
        bool with_me;
        const char *said_after; // the other side's next final after the answer, before the stop
        QString due;
        QString at_stop;
        bool refused = false; // no answer could be had for it (the service stayed busy)
    } cases[] = {
        {"both sides, nothing more said", true, nullptr,
         "answer due:Gegenüber: Wie alt sind Sie?||token-1", "all answered"},
        {"both sides, a statement after the answer", true, "Ich frage nur.",
         "answer due:Gegenüber: Wie alt sind Sie?||token-1",
         "asked:Gegenüber: Ich frage nur.||token-1"},
        {"the other side alone: no labels", false, nullptr,
         "answer due:Wie alt sind Sie?||them:token-1", "all answered"},
        {"refused for good: asked again at the stop", true, nullptr,
         "answer due:Gegenüber: Wie alt sind Sie?||token-1",
         "asked:Gegenüber: Wie alt sind Sie?||token-1", true},
        {"refused, then a statement: both go with the stop", true, "Ich frage nur.",
         "answer due:Gegenüber: Wie alt sind Sie?||token-1",
         "asked:Gegenüber: Wie alt sind Sie? Ich frage nur.||token-1", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Call call;
        call.me.script = {}; // the user says nothing
        // Speech-loud, then a second of quiet.
        call.them.blocks = {QByteArray(3200, '\x40')};
        call.them.blocks.resize(11, QByteArray(3200, '\0'));
        call.them.script = [](ScriptedSpeech &s) {
            s.on_block = [&s](std::size_t n) {
                if (n == 1)
                    s.on.final(QStringLiteral("Wie alt sind Sie?"));
            };
        };
        // As the worker does: what follows the answer, once its turn's end is confirmed.
        call.listener.on_answer_due = [&call, &c] {
            std::lock_guard lock(call.listener.due_mutex);
            call.listener.gates.back()->pass([&call, &c] {
                if (c.refused)
                    call.listener.unanswered();
                if (c.said_after)
                    call.them.sockets.front()->on.final(QString::fromUtf8(c.said_after));
                call.stop();
            });
        };
        call.run(c.with_me, true);
        const QStringList lines = call.lines();
        EXPECT_EQ(lines.filter(QRegularExpression("^(failed|heard nothing|asked|answer due|all "
                                                  "answered|ended)")),
                  (QStringList{c.due, c.at_stop}))
            << lines.join(u'\n').toStdString();
        std::lock_guard lock(call.listener.due_mutex);
        ASSERT_EQ(call.listener.due_timings.size(), 1u);
        const QuestionTimings &t = call.listener.due_timings.front();
        EXPECT_GT(t.stop, 0.0); // the other side's last word
        ASSERT_EQ(call.listener.gates.size(), 1u);
        const AnswerGate::Decision decided = call.listener.gates[0]->decision();
        EXPECT_GT(decided.decided, 0.0);
        EXPECT_EQ(decided.drafts_started, 1);
        EXPECT_EQ(decided.drafts_dropped, 0);
    }
}

// The other side's words are still a partial when their turn reads finished at its short pause:
// their socket is asked for its final there, and the one draft goes with the final's words,
// not with the guess it corrected.
TEST(CallSession, TheOtherSidesFinalIsAskedForBeforeTheirDraftGoesOut) {
    Call call;
    call.me.script = {}; // the user says nothing
    call.them.blocks = {QByteArray(3200, '\x40')};
    call.them.blocks.resize(11, QByteArray(3200, '\0'));
    call.them.script = [](ScriptedSpeech &s) {
        s.on_block = [&s](std::size_t n) {
            if (n == 1)
                s.on.partial(QStringLiteral("Wie alt ist sie?"));
        };
        s.on_finalize = [&s] { s.on.final(QStringLiteral("Wie alt sind Sie?")); };
    };
    call.listener.on_answer_due = [&call] {
        std::lock_guard lock(call.listener.due_mutex);
        call.listener.gates.back()->pass([&call] { call.stop(); });
    };
    call.run(true, true);
    const QStringList lines = call.lines();
    EXPECT_EQ(
        lines.filter(QRegularExpression("^(finalize|answer due)")),
        (QStringList{"finalize:them:token-1", "answer due:Gegenüber: Wie alt sind Sie?||token-1"}))
        << lines.join(u'\n').toStdString();
    std::lock_guard lock(call.listener.due_mutex);
    ASSERT_EQ(call.listener.gates.size(), 1u);
    EXPECT_EQ(call.listener.gates[0]->decision().drafts_dropped, 0);
}

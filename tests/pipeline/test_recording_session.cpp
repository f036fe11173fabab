// The recording session's steps on one thread: a scripted capture and scripted speech-to-text
// connections in place of the microphone and the service's socket. Each script plays its
// part inside the session's own calls (a block sent, a connection opened, a flush), so every
// case runs in order, the same way each time, in milliseconds. The real capture and the real
// service are in test_worker.cpp.

#include "core/clock.h"
#include "pipeline/mic_permission.h"
#include "pipeline/recording_session.h"
#include "support/log_capture.h"
#include "support/qt_print.h"
#include "support/scripted_session_parts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

using namespace zelvora;
using namespace zelvora::test;

namespace {

// One recording: the listener, the scripted parts and the session.
struct Call : TraceHolder, TracingListener, ScriptedSide {
    std::shared_ptr<RecordingSession> session;

    Call()
        : TracingListener(log)
        , ScriptedSide(log) {}

    void run(bool transcription = false) {
        SessionListener &listener = *this;
        session = std::make_shared<RecordingSession>(listener, 7, transcription, parts());
        session->run();
    }
    // The stop press, as the window's would come.
    void stop() {
        log << QStringLiteral("stop");
        session->stop(now_seconds());
    }
    QStringList steps() const { return test::steps(log); }
    QStringList lines() const { return log.lines(); }
};

} // namespace

TEST(RecordingSession, WhatWasHeardBeforeTheSocketGoesFirstAndTheStopAsksIt) {
    Call call;
    call.script = [&call](ScriptedSpeech &s) {
        s.on_block = [&call, &s](std::size_t n) {
            if (n == 2)
                s.on.final(QStringLiteral("Wie spät"));
            if (n == 3)
                call.stop();
        };
        // The flush brings the last words.
        s.on_finish = [&s] { s.on.final(QStringLiteral("ist es?")); };
    };
    call.run();

    ASSERT_EQ(call.sockets.size(), 1u);
    EXPECT_EQ(call.sockets[0]->sent, call.blocks); // in order, none lost
    // The capture is closed before the flush asks for the last result; the stop ends the
    // recording without the session ending it a second time.
    EXPECT_EQ(call.steps(),
              (QStringList{"open", "connect:token-1", "final:Wie spät", "stop", "close", "close",
                           "finish:token-1", "final:Wie spät ist es?", "final:Wie spät ist es?",
                           "asked:Wie spät ist es?||token-1"}));
    const QuestionTimings &t = call.timings;
    EXPECT_GT(t.capture, 0.0);
    EXPECT_GE(t.socket_ready, t.capture);
    EXPECT_GE(t.stop, t.socket_ready);
    EXPECT_GE(t.flushed, t.stop);
}

TEST(RecordingSession, AFailedStageEndsTheRecordingWithItsReason) {
    struct Case {
        const char *name;
        std::function<void(Call &)> set_up;
        QStringList expected;
    };
    const QString permission_error = get_permission_error_message();
    const std::vector<Case> cases = {
        {"permission denied",
         [](Call &c) { c.permission = QStringLiteral("denied"); },
         {"close", "ended", "failed:" + permission_error, "close"}},
        {"capture can't open",
         [](Call &c) { c.open_failure = QStringLiteral("Audio: no device"); },
         {"open", "close", "ended", "failed:Audio: no device", "close"}},
        {"no token",
         [](Call &c) { c.token = [](bool) -> QString { throw std::runtime_error("HTTP 401"); }; },
         {"open", "close", "ended", "failed:Auth: HTTP 401", "close", "close"}},
        {"socket can't start",
         [](Call &c) { c.script = [](ScriptedSpeech &s) { s.connect_failure = "no thread"; }; },
         {"open", "connect:token-1", "close", "ended", "failed:STT: no thread", "close", "close"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Call call;
        c.set_up(call);
        call.run();
        call.session.reset(); // its capture closes once more as it goes
        EXPECT_EQ(call.steps(), c.expected);
        EXPECT_FALSE(call.recording);
    }
}

TEST(RecordingSession, TheSocketEndingEndsTheRecordingAndWhatWasHeardIsAsked) {
    for (const bool heard : {true, false}) {
        SCOPED_TRACE(heard ? "words before the close" : "nothing before the close");
        Call call;
        call.script = [heard](ScriptedSpeech &s) {
            s.on_block = [&s, heard](std::size_t n) {
                if (n == 1 && heard)
                    s.on.final(QStringLiteral("Halb"));
                if (n == 2)
                    s.on.error(QStringLiteral("closed by the service"));
            };
        };
        call.run();
        // No flush waits on a socket that has gone, and no "No speech" follows its error.
        QStringList expected{"open", "connect:token-1"};
        if (heard)
            expected << "final:Halb";
        expected << "ended"
                 << "error:Spracherkennung: closed by the service"
                 << "close"
                 << "close"
                 << "disconnect:token-1";
        if (heard)
            expected << "final:Halb"
                     << "asked:Halb||token-1";
        EXPECT_EQ(call.steps(), expected);
        EXPECT_FALSE(call.recording);
    }
}

TEST(RecordingSession, NothingSaidIsReportedUnlessTheScreenAsks) {
    for (const bool screen : {false, true}) {
        SCOPED_TRACE(screen ? "a screen attached" : "no screen");
        Call call;
        if (screen)
            call.screen = QStringLiteral("Was ist 2+2?");
        call.script = [&call](ScriptedSpeech &s) {
            s.on_block = [&call](std::size_t n) {
                if (n == 3)
                    call.stop();
            };
        };
        call.run();
        EXPECT_EQ(call.lines().last(),
                  QString(screen ? "asked:|Was ist 2+2?|token-1" : "heard nothing"));
    }
}

// A flush that gave up on a service still at work: the words its last partial showed that no
// final covered join the question, and the window hears that the service didn't finish
// instead of "No speech detected".
TEST(RecordingSession, AFlushThatGivesUpKeepsTheShownWordsAndSaysSo) {
    const QString unfinished =
        "warning:Spracherkennung: nicht fertig geworden, Wörter fehlen evtl.";
    struct Case {
        const char *name;
        QString final_text; // before the stop (empty: none)
        FlushResult flushed;
        QStringList last_lines;
    };
    const std::vector<Case> cases = {
        {"the partial's words after the finals are asked",
         "Wie spät",
         {FlushResult::End::unfinished, "ist es"},
         {unfinished, "final:Wie spät ist es", "asked:Wie spät ist es||token-1"}},
        {"nothing came: not the same as nothing said",
         {},
         {FlushResult::End::unfinished, {}},
         {"heard nothing:Spracherkennung: keine Antwort in der Zeit."}},
        {"a silent service is nothing said", {}, {FlushResult::End::silent, {}}, {"heard nothing"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Call call;
        call.script = [&call, &c](ScriptedSpeech &s) {
            s.flushed = c.flushed;
            s.on_block = [&call, &c, &s](std::size_t n) {
                if (n == 1 && !c.final_text.isEmpty())
                    s.on.final(c.final_text);
                if (n == 3)
                    call.stop();
            };
        };
        call.run();
        const QStringList lines = call.lines();
        EXPECT_EQ(lines.mid(lines.size() - c.last_lines.size()), c.last_lines)
            << lines.join(u'\n').toStdString();
    }
}

TEST(RecordingSession, TranscriptionTakesItsOwnTokenAndAsksNothing) {
    Call call;
    call.script = [&call](ScriptedSpeech &s) {
        s.on_block = [&call, &s](std::size_t n) {
            if (n == 3) {
                s.on.partial(QStringLiteral("Diktat"));
                call.stop();
            }
        };
    };
    call.run(true);
    EXPECT_EQ(call.sockets[0]->token, "stt-token");
    // Without a final the last partial is what was said.
    EXPECT_EQ(call.lines().last(), "transcribed:Diktat");
    EXPECT_FALSE(call.lines().join('\n').contains("asked:"));
}

TEST(RecordingSession, AudioWaitingTooLongForTheSocketLosesItsOldestBlocks) {
    LogCapture log;
    Call call;
    call.blocks = {"b1", "b2", "b3", "b4", "b5"};
    call.pending_limit = 2;
    call.script = [&call](ScriptedSpeech &s) {
        s.on_block = [&call](std::size_t) { call.stop(); };
    };
    call.run();
    EXPECT_EQ(call.sockets[0]->sent, (std::vector<QByteArray>{"b4", "b5"}));
    EXPECT_EQ(log.lines()
                  .filter("Audio waiting for the socket passed 2 blocks; dropping the oldest")
                  .size(),
              1);
}

TEST(RecordingSession, AShutdownWhileTheTokenComesOpensNoSocketAndAsksNothing) {
    Call call;
    call.token = [&call](bool) {
        call.session->abort();
        return QStringLiteral("late");
    };
    call.run();
    EXPECT_TRUE(call.sockets.empty());
    EXPECT_EQ(call.steps(), (QStringList{"open", "close", "close"}));
}

// The service keeps a socket for a limited time: the next one takes over, the old one's last
// results come first, the new one's held results follow, and the answer goes with the newest
// token.
TEST(RecordingSession, TheNextSocketTakesOverAndTheTranscriptKeepsItsOrder) {
    Call call;
    call.blocks = {"b1"};
    call.script = [&call](ScriptedSpeech &s) {
        if (call.sockets.size() == 1) {
            s.limit = 1; // the carry-over starts at once and takes over within half a second
            s.on_block = [&s](std::size_t) { s.on.final(QStringLiteral("eins")); };
            s.on_finish = [&call, &s] {
                // The new socket's results arrive while the old one still finishes: its
                // final covers what its partial showed.
                call.sockets[1]->on.partial(QStringLiteral("drei"));
                call.sockets[1]->on.final(QStringLiteral("drei"));
                s.on.final(QStringLiteral("zwei"));
            };
        } else {
            // Open: the clock moves to the latest moment of its taking over.
            s.on_connect = [] { advance_clock(0.5); };
            s.on_finish = [&s] { s.on.final(QStringLiteral("vier")); };
        }
    };
    // The stop is pressed once the transcript shows the held result in its place.
    call.on_final = [&call](const QString &text) {
        if (text == "eins zwei drei")
            call.stop();
    };
    call.run();
    ASSERT_EQ(call.sockets.size(), 2u);
    EXPECT_EQ(call.sockets[0]->sent, call.blocks);
    EXPECT_TRUE(call.sockets[1]->sent.empty());
    EXPECT_TRUE(call.lines().contains("finish:token-1")) << call.lines().join(u'\n').toStdString();
    EXPECT_TRUE(call.lines().contains("final:eins zwei drei"))
        << call.lines().join(u'\n').toStdString();
    EXPECT_EQ(call.lines().last(), "asked:eins zwei drei vier||token-2")
        << call.lines().join(u'\n').toStdString();
    EXPECT_TRUE(call.lines().filter("drei drei").isEmpty())
        << "a held partial outlived its final: " << call.lines().join(u'\n').toStdString();
}

// A carry-over that finds no token or no socket is tried again, until the service's limit:
// the recording goes on over the next socket instead of ending at the limit. The clock is moved
// to each try's moment; the session waits for the clock, not for the time it would take.
TEST(RecordingSession, AFailedCarryOverIsTriedAgain) {
    for (const bool socket_fails : {false, true}) {
        SCOPED_TRACE(socket_fails ? "the next socket doesn't open" : "no token for it");
        LogCapture log;
        Call call;
        call.blocks = {"b1"};
        call.token = [n = 0, socket_fails](bool) mutable {
            ++n;
            if (!socket_fails && n == 2)
                throw std::runtime_error("token service busy");
            return QStringLiteral("token-%1").arg(n);
        };
        call.script = [&call, socket_fails](ScriptedSpeech &s) {
            if (call.sockets.size() == 1) {
                // Ten minutes: the next socket is tried 30 s before the end, and taken over
                // 15 s before it at the latest.
                s.limit = 600;
                s.on_connect = [] { advance_clock(570); }; // the first try is due
                s.on_block = [&s](std::size_t) { s.on.final(QStringLiteral("eins")); };
                // Flushed once the next socket has taken over, which then says its words.
                s.on_finish = [&call] {
                    call.on_final = [&call](const QString &text) {
                        if (text == "eins zwei")
                            call.stop();
                    };
                    call.sockets.back()->on.final(QStringLiteral("zwei"));
                };
            } else if (socket_fails && call.sockets.size() == 2) {
                s.connect_failure = "handshake refused";
            }
        };
        // Each failed try's wait is over at once: the clock moves past it and past the latest
        // take-over. A session that waited for real time would still wait when, after a few
        // seconds, the recording is stopped here without the next socket.
        std::jthread clock([&call, &log](std::stop_token stop) {
            std::mutex m;
            std::condition_variable_any poll;
            std::unique_lock lock(m);
            qsizetype moved = 0;
            for (int look = 0; look < 400 && !stop.stop_requested(); ++look) {
                poll.wait_for(lock, stop, std::chrono::milliseconds(10), [] { return false; });
                const qsizetype tries = log.lines().filter("tried again in").size();
                for (; moved < tries; ++moved)
                    advance_clock(15);
            }
            if (!stop.stop_requested())
                call.stop();
        });
        call.run();
        clock.request_stop();
        clock.join();
        const QString last_token = QStringLiteral("token-3"); // the second one failed
        EXPECT_TRUE(call.lines().contains("finish:" + last_token))
            << call.lines().join(u'\n').toStdString();
        EXPECT_EQ(call.lines().last(), "asked:eins zwei||" + last_token)
            << call.lines().join(u'\n').toStdString();
    }
}

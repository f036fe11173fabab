// The recording session's steps on one thread: a scripted capture and scripted speech-to-text
// connections in place of the microphone and the service's socket. Each script plays its
// part inside the session's own calls (a block sent, a connection opened, a flush), so every
// case runs in order, the same way each time, in milliseconds. The real capture and the real
// service are in test_worker.cpp.

#include "pipeline/mic_permission.h"
#include "pipeline/recording_session.h"
#include "pipeline/worker.h"
#include "support/log_capture.h"
#include "support/qt_print.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

using namespace zelvora;
using namespace zelvora::test;

namespace {

// What happened, in order: the session's reports and the scripted parts' calls.
using Trace = QStringList;

class ScriptedSpeech : public SpeechStream {
public:
    ScriptedSpeech(Trace &trace, QString token, Callbacks callbacks)
        : token(std::move(token))
        , on(std::move(callbacks))
        , _trace(trace) {}

    void connect() override {
        _trace << QStringLiteral("connect:%1").arg(token);
        if (!connect_failure.empty())
            throw std::runtime_error(connect_failure);
        connected = true;
        if (on_connect)
            on_connect();
    }
    void send_audio(const QByteArray &data) override {
        if (!connected)
            return;
        sent.push_back(data);
        if (on_block)
            on_block(sent.size());
    }
    void finish_and_disconnect(bool until_closed) override {
        _trace << QStringLiteral("finish:%1%2").arg(token, until_closed ? ":whole" : "");
        if (on_finish)
            on_finish();
        connected = false;
    }
    void disconnect() override {
        _trace << QStringLiteral("disconnect:%1").arg(token);
        connected = false;
    }
    bool is_connected() const override { return connected; }
    int session_limit() const override { return limit; }

    const QString token;
    const Callbacks on; // the session's: the script speaks through them
    std::vector<QByteArray> sent;
    bool connected = false;
    int limit = 0;
    std::string connect_failure;
    std::function<void()> on_connect;
    std::function<void(std::size_t blocks_sent)> on_block;
    std::function<void()> on_finish;

private:
    Trace &_trace;
};

class ScriptedAudio : public AudioInput {
public:
    ScriptedAudio(Trace &trace, std::vector<QByteArray> blocks, QString failure, Sink sink)
        : _trace(trace)
        , _blocks(std::move(blocks))
        , _failure(std::move(failure))
        , _sink(std::move(sink)) {}
    QString kind() const override { return QStringLiteral("microphone"); }
    // What was heard before the socket is there: every block arrives while it opens.
    QString open(bool) override {
        _trace << QStringLiteral("open");
        if (!_failure.isEmpty())
            return _failure;
        for (const QByteArray &block : _blocks)
            _sink(block);
        return {};
    }
    void close() override { _trace << QStringLiteral("close"); }

private:
    Trace &_trace;
    const std::vector<QByteArray> _blocks;
    const QString _failure;
    const Sink _sink;
};

// One recording: the listener, the scripted parts and the session.
struct Call : SessionListener {
    Trace trace;
    std::vector<QByteArray> blocks{"b1", "b2", "b3"};
    QString open_failure;
    QString permission = QStringLiteral("granted");
    std::function<QString(bool)> token = [n = 0](bool transcription) mutable {
        if (transcription)
            return QStringLiteral("stt-token");
        return QStringLiteral("token-%1").arg(++n);
    };
    std::size_t pending_limit = 300;
    std::function<void(ScriptedSpeech &)> script; // sets up each new connection
    std::vector<std::shared_ptr<ScriptedSpeech>> sockets;
    QString screen;
    bool recording = true;
    QuestionTimings timings;
    std::function<void(const QString &)> on_final; // the window's view of each final
    std::shared_ptr<RecordingSession> session;

    void run(bool transcription = false) {
        SessionParts parts;
        parts.permission = [this] { return permission; };
        parts.token = [this](bool t) { return token(t); };
        parts.audio = [this](AudioInput::Sink sink, AudioInput::Failure) {
            return std::make_unique<ScriptedAudio>(trace, blocks, open_failure, std::move(sink));
        };
        parts.speech = [this](const QString &t, SpeechStream::Callbacks callbacks) {
            auto s = std::make_shared<ScriptedSpeech>(trace, t, std::move(callbacks));
            sockets.push_back(s);
            if (script)
                script(*s);
            return s;
        };
        parts.pending_limit = pending_limit;
        session = std::make_shared<RecordingSession>(*this, 7, transcription, std::move(parts));
        session->run();
    }
    // The stop press, as the window's would come.
    void stop() {
        trace << QStringLiteral("stop");
        session->stop(now_seconds());
    }

    void session_transcript(std::uint64_t, const QString &text, bool final) override {
        trace << QStringLiteral("%1:%2").arg(final ? "final" : "partial", text);
        if (final && on_final)
            on_final(text);
    }
    bool session_ended_recording(std::uint64_t) override {
        trace << QStringLiteral("ended");
        return std::exchange(recording, false);
    }
    void session_failed(std::uint64_t, const QString &message) override {
        trace << QStringLiteral("failed:%1").arg(message);
    }
    void session_error(std::uint64_t, const QString &message) override {
        trace << QStringLiteral("error:%1").arg(message);
    }
    void session_warning(std::uint64_t, const QString &message) override {
        trace << QStringLiteral("warning:%1").arg(message);
    }
    QString session_screen(std::uint64_t) override { return std::exchange(screen, {}); }
    void session_asked(std::uint64_t, const QString &question, const QString &asked_screen,
                       const QString &asked_token, const QuestionTimings &t) override {
        trace << QStringLiteral("asked:%1|%2|%3").arg(question, asked_screen, asked_token);
        timings = t;
    }
    void session_transcribed(std::uint64_t, const QString &text,
                             const QuestionTimings &t) override {
        trace << QStringLiteral("transcribed:%1").arg(text);
        timings = t;
    }

    // The trace without the blocks' and partials' noise, for whole-order comparisons.
    Trace steps() const {
        Trace out = trace;
        out.removeIf([](const QString &l) { return l.startsWith(QLatin1String("partial:")); });
        return out;
    }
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
    EXPECT_EQ(call.steps(), (Trace{"open", "connect:token-1", "final:Wie spät", "stop", "close",
                                   "close", "finish:token-1", "final:Wie spät ist es?",
                                   "final:Wie spät ist es?", "asked:Wie spät ist es?||token-1"}));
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
        Trace expected;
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
        Trace expected{"open", "connect:token-1"};
        if (heard)
            expected << "final:Halb";
        expected << "ended"
                 << "error:Deepgram: closed by the service"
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
        EXPECT_EQ(call.trace.last(),
                  screen ? "asked:|Was ist 2+2?|token-1" : "failed:No speech detected. Try again.");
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
    EXPECT_EQ(call.trace.last(), "transcribed:Diktat");
    EXPECT_FALSE(call.trace.join('\n').contains("asked:"));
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
    EXPECT_EQ(call.steps(), (Trace{"open", "close", "close"}));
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
                // The new socket's result arrives while the old one still finishes.
                call.sockets[1]->on.final(QStringLiteral("drei"));
                s.on.final(QStringLiteral("zwei"));
            };
        } else {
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
    EXPECT_TRUE(call.trace.contains("finish:token-1:whole"))
        << call.trace.join(u'\n').toStdString();
    EXPECT_TRUE(call.trace.contains("final:eins zwei drei"))
        << call.trace.join(u'\n').toStdString();
    EXPECT_EQ(call.trace.last(), "asked:eins zwei drei vier||token-2")
        << call.trace.join(u'\n').toStdString();
}

#pragma once
// Scripted stand-ins for what a recording session is given: a capture whose blocks arrive
// while it opens, and speech-to-text connections whose results a test's script delivers
// through the session's own callbacks, inside the session's calls. With them a session's
// steps run in order, the same way each time, in milliseconds.

#include "clients/speech_stream.h"
#include "pipeline/answer_gate.h"
#include "pipeline/audio_input.h"
#include "pipeline/recording_session.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zelvora::test {

// What happened, in order, on any thread: the session's reports and the scripted parts' calls.
class Trace {
public:
    Trace &operator<<(const QString &line) {
        std::lock_guard lock(_mutex);
        _lines << line;
        return *this;
    }
    QStringList lines() const {
        std::lock_guard lock(_mutex);
        return _lines;
    }

private:
    mutable std::mutex _mutex;
    QStringList _lines;
};

// A first base for a test's fixture, so that its trace is made before the parts that write
// to it and goes after them.
struct TraceHolder {
    Trace log;
};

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
    FlushResult finish_and_disconnect() override {
        _trace << QStringLiteral("finish:%1").arg(token);
        if (on_finish)
            on_finish();
        connected = false;
        return flushed;
    }
    void finalize() override {
        _trace << QStringLiteral("finalize:%1").arg(token);
        if (on_finalize)
            on_finalize();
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
    std::atomic<bool> connected{false}; // disconnect may come from another thread
    int limit = 0;
    std::string connect_failure;
    std::function<void()> on_connect;
    std::function<void(std::size_t blocks_sent)> on_block;
    std::function<void()> on_finish;
    std::function<void()> on_finalize;
    FlushResult flushed; // how the flush ends

private:
    Trace &_trace;
};

class ScriptedAudio : public AudioInput {
public:
    // `prefix` goes before each of its trace lines ("them:" for the other side of a call).
    ScriptedAudio(Trace &trace, std::vector<QByteArray> blocks, QString failure, Sink sink,
                  QString prefix = {})
        : _trace(trace)
        , _blocks(std::move(blocks))
        , _failure(std::move(failure))
        , _sink(std::move(sink))
        , _prefix(std::move(prefix)) {}
    // What was heard before the socket is there: every block arrives while it opens.
    QString open(bool) override {
        _trace << _prefix + QStringLiteral("open");
        if (!_failure.isEmpty())
            return _failure;
        for (const QByteArray &block : _blocks)
            _sink(block);
        return {};
    }
    void close() override { _trace << _prefix + QStringLiteral("close"); }

private:
    Trace &_trace;
    const std::vector<QByteArray> _blocks;
    const QString _failure;
    const Sink _sink;
    const QString _prefix;
};

// One side's scripted parts, and the connections they made.
struct ScriptedSide {
    explicit ScriptedSide(Trace &t, QString prefix = {})
        : trace(t)
        , prefix(std::move(prefix)) {}

    Trace &trace;
    const QString prefix;
    std::vector<QByteArray> blocks{"b1", "b2", "b3"};
    QString open_failure;
    QString permission = QStringLiteral("granted");
    // Numbered tokens, "token-1" on; "stt-token" for transcription.
    std::function<QString(bool)> token = [n = 0](bool transcription) mutable {
        if (transcription)
            return QStringLiteral("stt-token");
        return QStringLiteral("token-%1").arg(++n);
    };
    std::size_t pending_limit = 300;
    std::function<void(ScriptedSpeech &)> script; // sets up each new connection
    std::vector<std::shared_ptr<ScriptedSpeech>> sockets;

    SessionParts parts() {
        SessionParts parts;
        parts.permission = [this] { return permission; };
        parts.token = [this](bool t) { return prefix + token(t); };
        parts.audio = [this](AudioInput::Sink sink, AudioInput::Failure) {
            return std::make_unique<ScriptedAudio>(trace, blocks, open_failure, std::move(sink),
                                                   prefix);
        };
        parts.speech = [this](const QString &t, SpeechStream::Callbacks callbacks) {
            auto s = std::make_shared<ScriptedSpeech>(trace, t, std::move(callbacks));
            sockets.push_back(s);
            if (script)
                script(*s);
            return s;
        };
        parts.pending_limit = pending_limit;
        return parts;
    }
};

// The worker's side of a session: every report goes to the trace.
struct TracingListener : SessionListener {
    explicit TracingListener(Trace &t)
        : trace(t) {}

    Trace &trace;
    std::atomic<bool> recording{true};
    QString screen;
    QuestionTimings timings;
    std::function<void(const QString &)> on_final; // the window's view of each final

    void session_transcript(std::uint64_t, const QString &text, bool final) override {
        trace << QStringLiteral("%1:%2").arg(final ? "final" : "partial", text);
        if (final && on_final)
            on_final(text);
    }
    bool session_ended_recording(std::uint64_t) override {
        trace << QStringLiteral("ended");
        return recording.exchange(false);
    }
    void session_failed(std::uint64_t, const QString &message) override {
        trace << QStringLiteral("failed:%1").arg(message);
    }
    void session_heard_nothing(std::uint64_t, const QString &reason) override {
        trace << (reason.isEmpty() ? QStringLiteral("heard nothing")
                                   : QStringLiteral("heard nothing:%1").arg(reason));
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
    void session_answer_due(std::uint64_t, const QString &question, const QString &asked_screen,
                            const QString &asked_token, const QuestionTimings &t,
                            std::function<void()> no_answer,
                            std::shared_ptr<AnswerGate> gate) override {
        trace << QStringLiteral("answer due:%1|%2|%3").arg(question, asked_screen, asked_token);
        {
            std::lock_guard lock(due_mutex);
            due_timings.push_back(t);
            unanswered = std::move(no_answer);
            gates.push_back(std::move(gate));
        }
        if (on_answer_due)
            on_answer_due();
    }
    void session_all_answered(std::uint64_t) override { trace << QStringLiteral("all answered"); }

    std::function<void()> on_answer_due;
    std::mutex due_mutex;
    std::vector<QuestionTimings> due_timings;       // each answer's that came by itself
    std::function<void()> unanswered;               // the last one's: no answer could be had
    std::vector<std::shared_ptr<AnswerGate>> gates; // each one's way to the window
};

// The trace without the partials' noise, for whole-order comparisons.
inline QStringList steps(const Trace &trace) {
    QStringList out = trace.lines();
    out.removeIf([](const QString &l) { return l.startsWith(QLatin1String("partial:")); });
    return out;
}

} // namespace zelvora::test

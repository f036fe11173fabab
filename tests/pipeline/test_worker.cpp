// The Worker end to end: real capture from a headless audio device, the real service over
// TLS (pocketsphinx or scripted speech-to-text, scripted answers), real threads.
// PortAudio reads its ALSA set-up once per process, so each test needs a process of its own
// (as ctest runs them).

#include "clients/backend.h"
#include "core/store.h"
#include "core/user_context.h"
#include "pipeline/mic_permission.h"
#include "pipeline/worker.h"
#include "support/audio_harness.h"
#include "support/backend.h"
#include "support/live_microphone.h"
#include "support/log_capture.h"
#include "support/mock_upstream.h"
#include "support/openai_chunk.h"
#include "support/qt_print.h"
#include "support/scripted_session_parts.h"
#include "support/temp_home.h"
#include "support/tiny_gguf.h"
#include "support/wait.h"
#include "support/worker_options.h"
#include "wire.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

using namespace zelvora;
using namespace zelvora::test;
using nlohmann::json;

namespace {

// ThreadSanitizer loses sight of the test thread's locks in some runs when libpulse first loads
// inside ALSA's pulse plugin, as it does in the program, which loads it on first use. Loaded
// with the test process, as it was while the program linked it, that happens far less often.
[[maybe_unused]] void *const pulse_with_the_process = dlopen("libpulse.so.0", RTLD_NOW);

const QString kDevice = QStringLiteral("d582447d-7eca-884a-1c62-4a323f80d5fe");

// A status as the event lists below spell it.
QString name(WorkerStatus status) {
    switch (status) {
    case WorkerStatus::ready:
        return QStringLiteral("ready");
    case WorkerStatus::recording:
        return QStringLiteral("recording");
    case WorkerStatus::thinking:
        return QStringLiteral("thinking");
    }
    return QStringLiteral("unknown");
}

// Every signal of the worker, in the order it reached the GUI thread.
class Events {
public:
    explicit Events(Worker &w) {
        auto add = [this](const char *name) {
            return [this, name](const QString &arg = QString()) {
                list << QStringLiteral("%1:%2").arg(QLatin1String(name), arg);
            };
        };
        QObject::connect(&w, &Worker::transcript_partial, add("partial"));
        QObject::connect(&w, &Worker::transcript_final, add("final"));
        QObject::connect(&w, &Worker::answer_chunk, add("chunk"));
        QObject::connect(&w, &Worker::answer_done, [this] { list << "done:"; });
        QObject::connect(&w, &Worker::answer_ended,
                         [this](const QString &q, const QString &a, const QString &failure) {
                             ended << QStringList{q, a, failure};
                         });
        QObject::connect(&w, &Worker::transcription_copied, add("copied"));
        QObject::connect(&w, &Worker::status_changed, [this](WorkerStatus status) {
            list << QStringLiteral("status:%1").arg(name(status));
        });
        QObject::connect(&w, &Worker::error_occurred, add("error"));
        QObject::connect(&w, &Worker::warning_occurred, add("warning"));
    }
    // Runs the event loop until `line` has arrived (exactly) or the time is up.
    bool wait_for(const QString &line, int ms = 20000) {
        return wait_for(QRegularExpression("^" + QRegularExpression::escape(line) + "$"), ms);
    }
    // Until a line matching `pattern` has arrived.
    bool wait_for(const QRegularExpression &pattern, int ms = 20000) {
        QElapsedTimer t;
        t.start();
        while (list.filter(pattern).isEmpty() && t.elapsed() < ms) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(5);
        }
        return !list.filter(pattern).isEmpty();
    }
    void pump(int ms) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(5);
        }
    }
    QStringList list;
    QList<QStringList> ended; // each generation's question, answer and failure
};

struct Rig {
    TempHome home;
    std::unique_ptr<AudioHarness> audio;
    std::unique_ptr<Backend> backend;
    std::shared_ptr<DeviceStore> store;
    std::unique_ptr<Worker> worker;

    Rig(
        const QByteArray &capture, const json &backend_config, double finish_timeout = 3.0,
        std::function<QString()> permission = [] { return QStringLiteral("unavailable"); }) {
        audio = std::make_unique<AudioHarness>(capture);
        backend = std::make_unique<Backend>(backend_config);
        store = std::make_shared<DeviceStore>([] { return kDevice; });
        WorkerOptions options = worker_options_for(*backend, finish_timeout);
        options.permission = std::move(permission);
        worker = std::make_unique<Worker>(
            store, std::make_shared<BackendClient>(backend->base_url(), 15, test_pki().ca),
            options);
    }
};

json scripted_stt(json stt) {
    return {{"scenarios", {{"default", {{"stt", std::move(stt)}}}}}};
}

// "Frage?" as a final after the first block; at the flush, "Ende." after `delay_ms`.
json question_then_flush(int delay_ms) {
    return scripted_stt({{"steps", {{{"after_bytes", 3200}, {"final", "Frage?"}}}},
                         {"on_close_stream", {{{"delay_ms", delay_ms}}, {{"final", "Ende."}}}}});
}

// "Frage?" as a final after the first block, nothing more at the flush, and an answer of
// "eins", then " zwei" after `delay_ms`.
json question_with_slow_answer(int delay_ms) {
    return {{"scenarios",
             {{"default",
               {{"stt",
                 {{"steps", {{{"after_bytes", 3200}, {"final", "Frage?"}}}},
                  {"on_close_stream", json::array()}}},
                {"answer",
                 {{"events",
                   {{{"text", "eins"}},
                    {{"delay_ms", delay_ms}},
                    {{"text", " zwei"}},
                    {{"data", {{"type", wire::MESSAGE_STOP_EVENT}}}}}}}}}}}}};
}

} // namespace

TEST(Worker, SpokenQuestionIsAnsweredEndToEnd) {
    const QByteArray speech = spoken_english("what is the capital of france");
    Rig rig(speech, json{{"engines", {{"stt", "pocketsphinx"}}}});
    rig.store->language("en");
    Events events(*rig.worker);
    LogCapture log;

    rig.worker->start_recording(std::nullopt);
    EXPECT_EQ(events.list.value(0), "status:recording");      // emitted on this thread, at once
    events.pump(static_cast<int>(speech.size() / 32) + 1500); // the speech plays in real time
    rig.worker->stop_recording();
    EXPECT_TRUE(events.list.contains("status:thinking"));
    ASSERT_TRUE(events.wait_for("done:")) << events.list.join('\n').toStdString();
    events.pump(100);

    const QStringList finals = events.list.filter(QRegularExpression("^final:"));
    ASSERT_FALSE(finals.isEmpty()) << events.list.join('\n').toStdString();
    const QString question = finals.last().mid(6);
    EXPECT_TRUE(question.contains("capital")) << question.toStdString();
    EXPECT_TRUE(question.contains("france")) << question.toStdString();
    EXPECT_TRUE(events.list.contains("chunk:"));
    EXPECT_TRUE(events.list.contains("chunk:Scripted answer to: " + question));
    EXPECT_EQ(events.list.last(), "status:ready");
    EXPECT_TRUE(log.contains("INFO zelvora.worker: Microphone access verified"));
    EXPECT_TRUE(log.contains("INFO zelvora.worker: Audio stream opened (device=None)"));
    EXPECT_EQ(log.lines()
                  .filter(QRegularExpression(
                      "^INFO zelvora.worker: First answer chunk latency: \\d+\\.\\d\\ds$"))
                  .size(),
              1);
    EXPECT_EQ(log.lines()
                  .filter(QRegularExpression(
                      "^INFO zelvora.worker: Total answer latency: \\d+\\.\\d\\ds$"))
                  .size(),
              1);
    EXPECT_FALSE(rig.worker->is_recording());

    // Regenerate: the same question, a new answer, no new token.
    events.list.clear();
    rig.worker->regenerate();
    ASSERT_TRUE(events.wait_for("done:"));
    EXPECT_TRUE(events.list.contains("chunk:Scripted answer to: " + question));
}

// The local answer model reads the next question's prompt while the user still speaks: at the
// press (once its token is there) with the settings of the moment, and again when the mode
// changes; the question then reads only its own words.
TEST(Worker, TheAnswersPromptIsReadAheadAtThePressAndAtAModeChange) {
    QTemporaryDir models;
    const std::string model = models.filePath("tiny.gguf").toStdString();
    write_tiny_model(model);
    json config = question_then_flush(0);
    config["engines"] = {{"answers", "llama"}};
    config["llama_model_file"] = model;
    config["llama_threads"] = 1;
    Rig rig(QByteArray(3200 * 50, '\0'), config);
    rig.store->answer_mode("quiz"); // not the prompt the service read at its start
    Events events(*rig.worker);
    const auto logged = [&](const char *line) {
        return pump_until([&] { return rig.backend->log().contains(line); }, 20000);
    };

    rig.worker->start_recording(std::nullopt);
    ASSERT_TRUE(logged("local answer: the quiz prompt read ahead"))
        << rig.backend->log().toStdString();
    rig.worker->stop_recording();
    ASSERT_TRUE(events.wait_for(QRegularExpression("^done:")))
        << events.list.join('\n').toStdString() << rig.backend->log().toStdString();
    const QString log = rig.backend->log();
    EXPECT_LT(log.indexOf("POST /api/claude/prepare 204"), log.indexOf("POST /api/claude/stream"));
    // "local answer: 12 question tokens read (301 kept) in ..."
    const QRegularExpressionMatch read =
        QRegularExpression("local answer: (\\d+) question tokens read \\((\\d+) kept\\)")
            .match(log);
    ASSERT_TRUE(read.hasMatch()) << log.toStdString();
    EXPECT_LT(read.captured(1).toInt(), read.captured(2).toInt())
        << "the question, not the system prompt, was read";

    // As the window does: another mode is another conversation.
    rig.store->answer_mode("everyday");
    rig.worker->new_conversation();
    rig.worker->read_prompt_ahead();
    EXPECT_TRUE(logged("local answer: the everyday prompt read ahead"))
        << rig.backend->log().toStdString();
}

TEST(Worker, TranscriptAssemblyAndTranscriptionMode) {
    // Results by bytes of audio: interim, final, interim, final, a trailing interim.
    Rig rig(QByteArray(16000 * 2 * 3, '\0'),
            scripted_stt({{"steps",
                           {{{"after_bytes", 3200}, {"partial", "wie"}},
                            {{"after_bytes", 6400}, {"final", "Wie spät "}},
                            {{"after_bytes", 9600}, {"partial", "ist"}},
                            {{"after_bytes", 12800}, {"final", "ist es?"}},
                            {{"after_bytes", 16000}, {"partial", "verloren"}}}},
                          {"on_close_stream", json::array()}}),
            0.5);
    Events events(*rig.worker);
    rig.worker->start_recording(std::nullopt, true);
    rig.worker->start_recording(std::nullopt, true); // already recording: nothing
    ASSERT_TRUE(events.wait_for("partial:Wie spät  ist es? verloren", 15000))
        << events.list.join('\n').toStdString();
    rig.worker->stop_recording();
    rig.worker->stop_recording(); // not recording: nothing
    ASSERT_TRUE(events.wait_for("status:ready"));
    const QStringList expected = {
        "status:recording",
        "partial:wie",
        "final:Wie spät",
        // The final's own trailing blank stays inside: only the ends of the whole are trimmed.
        "partial:Wie spät  ist",
        "final:Wie spät  ist es?",
        "partial:Wie spät  ist es? verloren",
        "status:thinking",
        "final:Wie spät  ist es?", // the trailing interim never became final: lost
        "copied:Wie spät  ist es?",
        "status:ready",
    };
    EXPECT_EQ(events.list, expected);
    EXPECT_TRUE(rig.backend->log().contains("POST /api/authorize-stt 200"));
    EXPECT_FALSE(rig.backend->log().contains("POST /api/authorize 200"));

    // A second press after the first session has ended altogether starts a new one.
    events.pump(300);
    events.list.clear();
    rig.worker->start_recording(std::nullopt, true);
    EXPECT_EQ(events.list.value(0), "status:recording");
    rig.worker->shutdown();
}

TEST(Worker, FailedStagesReportReadyThenTheMessage) {
    const struct {
        const char *name;
        json backend;
        std::function<QString()> permission;
        std::optional<int> device;
        QString expected_prefix;
    } cases[] = {
        {"permission denied", json::object(), [] { return QStringLiteral("denied"); }, std::nullopt,
         get_permission_error_message()},
        {"no such microphone", json::object(), [] { return QStringLiteral("unavailable"); }, 99,
         "Mikrofon: "},
        {"token refused",
         json{{"scenarios", {{"default", {{"authorize", {{"status", 503}, {"body", "down"}}}}}}}},
         [] { return QStringLiteral("unavailable"); }, std::nullopt, "Auth: HTTP 503: down"},
    };
    for (const auto &c : cases) {
        Rig rig(QByteArray(3200, '\0'), c.backend, 0.5, c.permission);
        Events events(*rig.worker);
        rig.worker->start_recording(c.device);
        ASSERT_TRUE(events.wait_for("status:ready", 15000)) << c.name;
        events.pump(100);
        ASSERT_EQ(events.list.size(), 3) << c.name << ": " << events.list.join('\n').toStdString();
        EXPECT_EQ(events.list[1], "status:ready") << c.name;
        EXPECT_TRUE(events.list[2].startsWith("error:" + c.expected_prefix))
            << c.name << ": " << events.list[2].toStdString();
        EXPECT_FALSE(rig.worker->is_recording()) << c.name;
    }
}

TEST(Worker, NoSpeechAndRefusedSocket) {
    {
        Rig rig(QByteArray(3200, '\0'),
                scripted_stt({{"echo", false}, {"on_close_stream", json::array()}}), 0.5);
        Events events(*rig.worker);
        rig.worker->start_recording(std::nullopt);
        events.pump(600);
        rig.worker->stop_recording();
        ASSERT_TRUE(events.wait_for("error:No speech detected. Try again."));
        EXPECT_EQ(events.list.mid(events.list.size() - 2),
                  (QStringList{"status:ready", "error:No speech detected. Try again."}));
    }
    {
        // The handshake is refused: "Spracherkennung: " reports, and since the window now looks
        // stopped, the session ends with it: no microphone behind it, no question from it.
        Rig rig(QByteArray(3200, '\0'),
                scripted_stt({{"refuse", {{"status", 401}, {"reason", "no"}}}}), 0.5);
        Events events(*rig.worker);
        LogCapture log;
        rig.worker->start_recording(std::nullopt);
        events.pump(1500);
        const QStringList errors = events.list.filter("error:Spracherkennung: ");
        ASSERT_FALSE(errors.isEmpty()) << events.list.join('\n').toStdString();
        EXPECT_FALSE(rig.worker->is_recording());
        events.pump(1000);
        EXPECT_FALSE(events.list.contains("error:No speech detected. Try again."));
        EXPECT_TRUE(log.contains("WARNING zelvora.worker: Recording ended by the "
                                 "speech-to-text socket; what was heard is the question"));
        // The next press starts a new session at once.
        events.list.clear();
        rig.worker->start_recording(std::nullopt);
        EXPECT_EQ(events.list.value(0), "status:recording");
        rig.worker->shutdown();
    }
}

TEST(Worker, AFailedAnswerEndsWithItsErrorAndKeepsItsPart) {
    const struct {
        const char *name;
        json answer;
        QString part; // what arrived before the failure
    } cases[] = {
        {"refused before any text", {{"status", 503}, {"body", "no engine"}}, ""},
        {"cut after some text",
         {{"events", {{{"text", "Ein Teil"}}, {{"break", true}}}}},
         "Ein Teil"},
        {"ended by the model's context",
         {{"events",
           {{{"text", "Ein Teil"}},
            {{"data",
              {{"type", wire::ERROR_EVENT},
               {"error",
                {{"type", "context_full"},
                 {"message", "the answer was cut off: the local answer model's context is "
                             "full"}}}}}}}}},
         "Ein Teil"},
    };
    for (const auto &c : cases) {
        Rig rig(QByteArray(3200 * 10, '\0'),
                {{"scenarios",
                  {{"default",
                    {{"stt",
                      {{"steps", {{{"after_bytes", 3200}, {"final", "Frage?"}}}},
                       {"on_close_stream", json::array()}}},
                     {"answer", c.answer}}}}}},
                0.5);
        Events events(*rig.worker);
        rig.worker->start_recording(std::nullopt);
        ASSERT_TRUE(events.wait_for("final:Frage?", 15000)) << c.name;
        rig.worker->stop_recording();
        ASSERT_TRUE(events.wait_for("done:", 15000)) << c.name;
        events.pump(200);
        // "Ready" first, the error last: it stays on show for its 5 seconds.
        ASSERT_GE(events.list.size(), 3);
        EXPECT_EQ(events.list.mid(events.list.size() - 3, 2),
                  (QStringList{"done:", "status:ready"}))
            << c.name << ": " << events.list.join('\n').toStdString();
        EXPECT_TRUE(events.list.last().startsWith("error:Antwort: ")) << c.name;
        ASSERT_EQ(events.ended.size(), 1) << c.name;
        EXPECT_EQ(events.ended[0].value(0), "Frage?");
        EXPECT_EQ(events.ended[0].value(1), c.part) << c.name;
        EXPECT_FALSE(events.ended[0].value(2).isEmpty()) << c.name;
        // What arrived stays in the conversation, marked as cut: the next question says so.
        const QVector<AnswerTurn> turns = rig.worker->conversation();
        if (c.part.isEmpty()) {
            EXPECT_TRUE(turns.isEmpty()) << c.name;
        } else {
            ASSERT_EQ(turns.size(), 1) << c.name;
            EXPECT_EQ(turns[0].question, "Frage?") << c.name;
            EXPECT_EQ(turns[0].answer, c.part) << c.name;
            EXPECT_TRUE(turns[0].cut) << c.name;
        }
    }
}

TEST(Worker, OverlappingAnswersEachKeepTheirOwnRecord) {
    Rig rig(QByteArray(3200 * 10, '\0'), question_with_slow_answer(600), 0.5);
    Events events(*rig.worker);
    LogCapture log;
    rig.worker->start_recording(std::nullopt);
    ASSERT_TRUE(events.wait_for("final:Frage?", 15000));
    rig.worker->stop_recording();
    ASSERT_TRUE(events.wait_for("done:", 15000));
    events.ended.clear();
    rig.worker->regenerate();
    events.pump(200);
    rig.worker->regenerate(); // the first is still streaming: the second takes its place
    events.pump(2500);
    ASSERT_EQ(events.ended.size(), 2) << events.list.join('\n').toStdString();
    EXPECT_EQ(events.ended[0], (QStringList{"Frage?", "eins", "eine neuere Frage wurde gestellt"}));
    EXPECT_EQ(events.ended[1], (QStringList{"Frage?", "eins zwei", ""}));
    // Each generation measures from its own start, not from a clock the other reset.
    for (const QString &line : log.lines().filter("Total answer latency"))
        EXPECT_LT(line.section(": ", 1).chopped(1).toDouble(), 5.0) << line.toStdString();
}

// The prompt the service's engines were given for the last answer (the scripted engine answers
// with it).
json last_prompt(const Events &events) {
    const QStringList chunks = events.list.filter(QRegularExpression("^chunk:."));
    return chunks.isEmpty() ? json()
                            : json::parse(chunks.last().mid(6).toStdString(), nullptr, false);
}

// One conversation: each question travels with the turns before it, the user's background with
// every one; a screen goes with the question spoken while it was read, or is asked alone;
// asking again replaces the last turn; a new conversation starts empty.
TEST(Worker, AConversationTravelsWithItsQuestionsAndTheScreenWithOne) {
    json config = question_with_slow_answer(0);
    config["scenarios"]["default"]["answer"] = {{"echo_prompt", true}};
    Rig rig(QByteArray(3200 * 200, '\0'), config, 0.5);
    Events events(*rig.worker);
    ASSERT_EQ(UserContext(QFileInfo(rig.store->path()).absolutePath())
                  .write(QStringLiteral("Ich bin Entwicklerin in Berlin.")),
              QString());
    const auto ask = [&](const QString &screen = {}) {
        events.list.clear();
        events.ended.clear();
        rig.worker->start_recording(std::nullopt);
        if (!screen.isEmpty())
            rig.worker->ask_with_screen(screen); // read while the question is spoken
        EXPECT_TRUE(events.wait_for("final:Frage?", 15000));
        rig.worker->stop_recording();
        EXPECT_TRUE(events.wait_for("done:", 15000)) << events.list.join('\n').toStdString();
        events.pump(50);
        return last_prompt(events);
    };

    const json first = ask();
    ASSERT_TRUE(first.is_object()) << events.list.join('\n').toStdString();
    EXPECT_EQ(first["messages"].size(), 1u);
    EXPECT_NE(first["system"].get<std::string>().find("Ich bin Entwicklerin in Berlin."),
              std::string::npos);

    const json second = ask(QStringLiteral("Aufgabe 3"));
    ASSERT_EQ(second["messages"].size(), 3u) << second.dump();
    EXPECT_EQ(second["messages"][0]["content"], "Frage?");
    EXPECT_EQ(second["messages"][1]["content"], first.dump());
    const std::string asked = second["messages"][2]["content"];
    EXPECT_NE(asked.find("Aufgabe 3"), std::string::npos) << asked;
    EXPECT_NE(asked.find("Frage?"), std::string::npos) << asked;
    ASSERT_EQ(events.ended.size(), 1);
    EXPECT_EQ(events.ended[0][0], "[Bildschirm: 9 Zeichen]\nFrage?");

    // Asked again: the same turns before it, and then it stands in its own place.
    events.list.clear();
    rig.worker->regenerate();
    ASSERT_TRUE(events.wait_for("done:", 15000));
    events.pump(50);
    EXPECT_EQ(last_prompt(events), second);
    ASSERT_EQ(rig.worker->conversation().size(), 2);
    EXPECT_EQ(rig.worker->conversation()[1].question, "[Bildschirm] Frage?");

    // A new conversation; the screen alone asks what it shows.
    rig.worker->new_conversation();
    events.list.clear();
    events.ended.clear();
    rig.worker->ask_with_screen(QStringLiteral("2+2=?"));
    ASSERT_TRUE(events.wait_for("done:", 15000)) << events.list.join('\n').toStdString();
    events.pump(50);
    const json alone = last_prompt(events);
    ASSERT_EQ(alone["messages"].size(), 1u) << alone.dump();
    EXPECT_NE(alone["messages"][0]["content"].get<std::string>().find("2+2=?"), std::string::npos);
    ASSERT_EQ(events.ended.size(), 1);
    EXPECT_EQ(events.ended[0][0], "[Bildschirm: 5 Zeichen]");
    EXPECT_EQ(events.list.last(), "status:ready");
}

// The answer in its own language with key points in a second: the settings go with the
// question, the window gets the answer and its key points, while the conversation and the
// session file keep the answer alone.
TEST(Worker, KeyPointsAreShownButOnlyTheAnswerIsKept) {
    {
        json config = question_with_slow_answer(0);
        config["scenarios"]["default"]["answer"] = {{"echo_prompt", true}};
        Rig rig(QByteArray(3200 * 200, '\0'), config, 0.5);
        rig.store->answer_language(QStringLiteral("en"));
        rig.store->key_points_language(QStringLiteral("de"));
        Events events(*rig.worker);
        rig.worker->start_recording(std::nullopt);
        ASSERT_TRUE(events.wait_for("final:Frage?", 15000));
        rig.worker->stop_recording();
        ASSERT_TRUE(events.wait_for("done:", 15000)) << events.list.join('\n').toStdString();
        events.pump(50);
        const std::string system = last_prompt(events).value("system", "");
        EXPECT_NE(system.find("Always answer in English"), std::string::npos) << system;
        EXPECT_NE(system.find(std::string(wire::KEY_POINTS_MARKER) +
                              ", then the answer's key points in German"),
                  std::string::npos)
            << system;
    }
    json config = question_with_slow_answer(0);
    config["scenarios"]["default"]["answer"] = {
        {"events",
         {{{"text", "Paris is the capital."}},
          {{"text", std::string("\n") + wire::KEY_POINTS_MARKER + "\n- Paris"}},
          {{"text", "\n- Hauptstadt"}},
          {{"data", {{"type", wire::MESSAGE_STOP_EVENT}}}}}}};
    Rig rig(QByteArray(3200 * 200, '\0'), config, 0.5);
    rig.store->key_points_language(QStringLiteral("de"));
    Events events(*rig.worker);
    rig.worker->start_recording(std::nullopt);
    ASSERT_TRUE(events.wait_for("final:Frage?", 15000));
    rig.worker->stop_recording();
    ASSERT_TRUE(events.wait_for("done:", 15000)) << events.list.join('\n').toStdString();
    events.pump(50);
    EXPECT_EQ(events.list.filter(QRegularExpression("^chunk:.")).last(),
              QStringLiteral("chunk:Paris is the capital.\n%1\n- Paris\n- Hauptstadt")
                  .arg(wire::KEY_POINTS_MARKER));
    ASSERT_EQ(events.ended.size(), 1);
    EXPECT_EQ(events.ended[0][1], "Paris is the capital.");
    ASSERT_EQ(rig.worker->conversation().size(), 1);
    EXPECT_EQ(rig.worker->conversation()[0].answer, "Paris is the capital.");
}

TEST(Worker, APressTakesTheWindowFromTheEarlierAnswer) {
    // The first answer streams slowly; the next press comes after its first piece. Nothing of
    // the first answer reaches the window after that press, and it is still recorded whole.
    Rig rig(QByteArray(3200 * 40, '\0'), question_with_slow_answer(1500), 0.5);
    Events events(*rig.worker);
    rig.worker->start_recording(std::nullopt);
    ASSERT_TRUE(events.wait_for("final:Frage?", 15000));
    rig.worker->stop_recording();
    ASSERT_TRUE(events.wait_for("chunk:eins", 15000)) << events.list.join('\n').toStdString();
    events.list.clear();
    rig.worker->start_recording(std::nullopt);
    // Read aloud now, the answer would become part of the new question.
    rig.worker->play_tts(QStringLiteral("eins"));
    EXPECT_FALSE(rig.worker->is_playing());
    QElapsedTimer t;
    t.start();
    while (events.ended.isEmpty() && t.elapsed() < 15000)
        events.pump(50);
    events.pump(300);
    ASSERT_EQ(events.ended.size(), 1);
    EXPECT_EQ(events.ended[0], (QStringList{"Frage?", "eins zwei", ""}));
    // The new session's own words (its "Frage?" again) may arrive; the old answer may not.
    for (const QString &line : events.list)
        EXPECT_TRUE(line == "status:recording" || line.startsWith("final:") ||
                    line.startsWith("partial:"))
            << events.list.join('\n').toStdString();
    EXPECT_TRUE(rig.worker->is_recording());
    rig.worker->shutdown();
}

// An earlier question's answer that starts late (its flush was slow) leaves the window to the
// newer answer streaming there: answers are newest per window, not across them.
TEST(Worker, AnEarlierQuestionsLateAnswerLeavesTheNewerOneAlone) {
    json config = question_with_slow_answer(1500);
    config["scenarios"]["default"]["stt"]["on_close_stream"] = {{{"delay_ms", 800}}};
    Rig rig(QByteArray(3200 * 40, '\0'), config, 3.0);
    Events events(*rig.worker);
    rig.worker->start_recording(std::nullopt); // a first question: something to ask again
    ASSERT_TRUE(events.wait_for("final:Frage?", 15000));
    rig.worker->stop_recording();
    ASSERT_TRUE(events.wait_for("done:", 15000)) << events.list.join('\n').toStdString();
    events.list.clear();
    rig.worker->start_recording(std::nullopt);
    ASSERT_TRUE(events.wait_for("final:Frage?", 15000));
    events.list.clear();
    rig.worker->stop_recording(); // its flush takes 0.8 s
    rig.worker->regenerate();     // the first question again, answered slowly meanwhile
    ASSERT_TRUE(events.wait_for("done:", 15000)) << events.list.join('\n').toStdString();
    EXPECT_EQ(events.list.filter(QRegularExpression("^chunk:.")).last(), "chunk:eins zwei");
    EXPECT_EQ(events.list.last(), "status:ready") << events.list.join('\n').toStdString();
    // The second question's answer, which no longer owns the window, ends too and is recorded.
    QElapsedTimer t;
    t.start();
    while (events.ended.size() < 3 && t.elapsed() < 10000)
        events.pump(50);
    EXPECT_EQ(events.ended.size(), 3);
    EXPECT_EQ(events.list.filter("done:").size(), 1) << events.list.join('\n').toStdString();
}

// A newer question stops the answer still streaming for the one before, end to end: the
// program ends its transfer, the service its provider's request. What that answer had is
// kept, marked as cut, and the newer question travels with it as the turn before.
TEST(Worker, ANewerQuestionStopsTheOlderAnswerAndCarriesItsTurn) {
    MockUpstream upstream;
    json config = question_with_slow_answer(0);
    config["engines"] = {{"stt", "scripted"}, {"answers", "openai"}, {"tts", "scripted"}};
    config["providers"] = {{"openai", {{"base_url", upstream.base_url()}, {"model", "stand-in"}}}};
    // The first piece at once, the rest much later.
    MockResponse slow;
    slow.pieces = {{"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                    "Connection: close\r\n\r\n" +
                        openai_chunk("eins"),
                    0},
                   {openai_chunk(" zwei") + "data: [DONE]\n\n", 15000}};
    upstream.on("/v1/chat/completions", slow);
    Rig rig(QByteArray(3200 * 40, '\0'), config, 0.5);
    Events events(*rig.worker);
    rig.worker->start_recording(std::nullopt);
    ASSERT_TRUE(events.wait_for("final:Frage?", 15000));
    rig.worker->stop_recording();
    ASSERT_TRUE(events.wait_for("chunk:eins", 15000)) << events.list.join('\n').toStdString();
    upstream.on("/v1/chat/completions", sse_response({openai_chunk("fertig"), "data: [DONE]\n\n"}));
    events.list.clear();
    rig.worker->start_recording(std::nullopt);
    ASSERT_TRUE(events.wait_for("final:Frage?", 15000));
    rig.worker->stop_recording();
    ASSERT_TRUE(events.wait_for("done:", 15000)) << events.list.join('\n').toStdString();
    ASSERT_TRUE(pump_until([&] { return events.ended.size() == 2; }, 5000));
    // The stopped answer's record may come after the newer one's.
    EXPECT_TRUE(
        events.ended.contains(QStringList{"Frage?", "eins", "eine neuere Frage wurde gestellt"}));
    EXPECT_TRUE(events.ended.contains(QStringList{"Frage?", "fertig", ""}));
    // The provider's request for the first answer was given up, not read to its end.
    ASSERT_TRUE(pump_until([&] {
        const auto seen = upstream.seen();
        return !seen.empty() && seen[0].left_early;
    }));
    const auto seen = upstream.seen();
    ASSERT_EQ(seen.size(), 2u);
    const json messages = json::parse(seen[1].body)["messages"];
    ASSERT_EQ(messages.size(), 4u) << messages.dump();
    EXPECT_EQ(messages[1]["content"], "Frage?");
    EXPECT_EQ(messages[2]["content"], "eins\n[This answer broke off here, unfinished.]");
    EXPECT_EQ(messages[3]["content"], "Frage?");
    const QVector<AnswerTurn> turns = rig.worker->conversation();
    ASSERT_EQ(turns.size(), 2);
    EXPECT_EQ(turns[0].answer, QStringLiteral("eins"));
    EXPECT_TRUE(turns[0].cut);
    EXPECT_EQ(turns[1].answer, "fertig");
}

TEST(Worker, TheServiceEndingTheSocketEndsTheRecordingAndKeepsWhatWasHeard) {
    // The service shuts down (1001) or ends an over-long session (1008) while the user
    // speaks: the recording ends with the reason on show, and what was heard is answered.
    const struct {
        json close;
        QString error;
    } cases[] = {
        {{{"after_bytes", 6400}, {"close", 1001}},
         "error:Spracherkennung: Server closed connection (close code 1001)"},
        {{{"after_bytes", 6400}, {"close", 1008}, {"reason", "session too long"}},
         "error:Spracherkennung: session too long (close code 1008)"},
    };
    for (const auto &c : cases) {
        Rig rig(QByteArray(3200 * 40, '\0'),
                scripted_stt({{"steps", {{{"after_bytes", 3200}, {"final", "Frage?"}}, c.close}},
                              {"on_close_stream", json::array()}}),
                3.0);
        Events events(*rig.worker);
        rig.worker->start_recording(std::nullopt);
        ASSERT_TRUE(events.wait_for(c.error, 15000)) << events.list.join('\n').toStdString();
        EXPECT_FALSE(rig.worker->is_recording());
        ASSERT_TRUE(events.wait_for("done:", 15000)) << events.list.join('\n').toStdString();
        ASSERT_EQ(events.ended.size(), 1);
        EXPECT_EQ(events.ended[0].value(0), "Frage?");
        EXPECT_FALSE(events.ended[0].value(1).isEmpty());
    }
}

TEST(Worker, ClosingDuringATokenRequestOpensNothing) {
    Rig rig(QByteArray(3200 * 10, '\0'),
            {{"scenarios",
              {{"default",
                {{"authorize",
                  {{"status", 200}, {"body", R"({"token":"t"})"}, {"delay_ms", 20000}}}}}}}});
    Events events(*rig.worker);
    rig.worker->start_recording(std::nullopt);
    events.pump(500);
    QElapsedTimer t;
    t.start();
    rig.worker->shutdown();
    EXPECT_LT(t.elapsed(), 5000) << "the token request was not cancelled";
    events.pump(1500);
    EXPECT_FALSE(rig.backend->log().contains(wire::SOCKET_PATH))
        << rig.backend->log().toStdString();
}

TEST(Worker, AnAnswerGoesWithItsOwnSessionsToken) {
    // The first session's flush is slow; a transcription-only session starts meanwhile and
    // takes a token of another kind, which the answer endpoint would refuse.
    Rig rig(QByteArray(3200 * 40, '\0'), question_then_flush(1500), 3.0);
    Events events(*rig.worker);
    rig.worker->start_recording(std::nullopt);
    ASSERT_TRUE(events.wait_for("final:Frage?", 15000));
    rig.worker->stop_recording();
    events.pump(100);
    rig.worker->start_recording(std::nullopt, true);
    // Its answer is recorded; the window belongs to the newer session by now.
    QElapsedTimer t;
    t.start();
    while (events.ended.isEmpty() && t.elapsed() < 15000)
        events.pump(50);
    ASSERT_EQ(events.ended.size(), 1) << events.list.join('\n').toStdString();
    EXPECT_TRUE(rig.backend->log().contains("POST /api/claude/stream 200"))
        << rig.backend->log().toStdString();
    EXPECT_FALSE(rig.backend->log().contains("POST /api/claude/stream 401"));
    rig.worker->shutdown();
}

TEST(Worker, AnEarlierSessionsOutcomeLeavesANewerRecordingAlone) {
    // No speech in the first session, reported after its slow flush while the next records.
    Rig rig(QByteArray(3200 * 40, '\0'),
            scripted_stt({{"echo", false}, {"on_close_stream", {{{"delay_ms", 1000}}}}}), 2.0);
    Events events(*rig.worker);
    LogCapture log;
    rig.worker->start_recording(std::nullopt);
    events.pump(600);
    rig.worker->stop_recording();
    events.pump(100);
    events.list.clear();
    rig.worker->start_recording(std::nullopt);
    events.pump(3000);
    EXPECT_TRUE(rig.worker->is_recording());
    EXPECT_EQ(events.list, QStringList{"status:recording"});
    EXPECT_FALSE(
        log.lines().filter("An earlier question ended after a newer press: No speech").isEmpty());
    rig.worker->shutdown();
}

TEST(Worker, StopRightAfterTheCaptureStarts) {
    Rig rig(QByteArray(3200 * 10, '\0'),
            scripted_stt({{"echo", false}, {"on_close_stream", json::array()}}), 0.5);
    Worker *worker = rig.worker.get();
    // The recording thread's own stop: the same moment a press on the GUI thread could come.
    rig.worker.reset();
    WorkerOptions options = worker_options_for(*rig.backend, 0.5);
    options.after_capture_start = [&worker] { worker->stop_recording(); };
    rig.worker = std::make_unique<Worker>(
        rig.store, std::make_shared<BackendClient>(rig.backend->base_url(), 15, test_pki().ca),
        options);
    worker = rig.worker.get();
    Events events(*rig.worker);
    rig.worker->start_recording(std::nullopt);
    ASSERT_TRUE(events.wait_for("error:No speech detected. Try again.", 15000))
        << events.list.join('\n').toStdString();
    EXPECT_FALSE(rig.worker->is_recording());
}

// A stop while the system sound's capture is still opening: the capture closes as soon as it
// is open, not at the flush. Here the socket's handshake takes 3 s; a capture left open
// until then would send about fifteen blocks of the sink's silence ("block N" comes back for
// each).
TEST(Worker, AStopWhileTheSystemCaptureOpensClosesIt) {
    TempHome home;
    LiveMicrophone mic;
    Backend backend(scripted_stt(
        {{"echo", true}, {"open_delay_ms", 3000}, {"on_close_stream", json::array()}}));
    auto store = std::make_shared<DeviceStore>([] { return kDevice; });
    store->audio_source("system");
    Worker *worker = nullptr;
    WorkerOptions options = worker_options_for(backend, 0.5);
    options.after_system_open = [&worker] { worker->stop_recording(); };
    Worker w(store, std::make_shared<BackendClient>(backend.base_url(), 15, test_pki().ca),
             options);
    worker = &w;
    Events events(w);
    // Something plays meanwhile: an idle sink's monitor would give nothing either way.
    QTemporaryDir dir;
    const QString raw = dir.path() + "/sound.raw";
    {
        QFile f(raw);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(16000 * 2 * 5, '\x10'));
    }
    QProcess play;
    play.start("paplay",
               {"--raw", "--rate=16000", "--channels=1", "--format=s16le", "-d", "out", raw});
    ASSERT_TRUE(play.waitForStarted(5000));
    events.pump(300);
    w.start_recording(std::nullopt, true);
    ASSERT_TRUE(events.wait_for("status:ready", 15000)) << events.list.join('\n').toStdString();
    events.pump(200);
    const QStringList partials = events.list.filter(QRegularExpression("^partial:block "));
    EXPECT_LE(partials.size(), 1) << events.list.join('\n').toStdString();
    play.kill();
    play.waitForFinished(2000);
}

// "both": when the last output goes away, the microphone goes on. The window is told what
// was lost; the recording ends only at the stop, also when the other side's socket, which
// hears nothing more, would be past the service's idle limit (2 s here). (Each side's socket
// echoes "block N" for its blocks: the microphone's line is the first.)
TEST(Worker, BothKeepsTheMicrophoneWhenTheOutputGoes) {
    TempHome home;
    LiveMicrophone mic;
    json config = scripted_stt({{"echo", true}, {"on_close_stream", json::array()}});
    config["limits"] = {{"stt_idle_seconds", 2}};
    Backend backend(config);
    auto store = std::make_shared<DeviceStore>([] { return kDevice; });
    store->audio_source("both");
    Worker w(store, std::make_shared<BackendClient>(backend.base_url(), 15, test_pki().ca),
             worker_options_for(backend, 0.5));
    Events events(w);
    w.start_recording(std::nullopt);
    const QRegularExpression microphone_block("^partial:Ich: block \\d+");
    ASSERT_TRUE(events.wait_for(QRegularExpression("^partial:Ich: block 3\\b"), 15000))
        << events.list.join('\n').toStdString();

    const QString server = qEnvironmentVariable("PULSE_SERVER");
    QProcess pactl;
    pactl.start("pactl", {"-s", server, "list", "short", "modules"});
    ASSERT_TRUE(pactl.waitForFinished(10000));
    QString out_module;
    for (const QString &line : QString::fromUtf8(pactl.readAllStandardOutput()).split('\n'))
        if (line.contains("sink_name=out"))
            out_module = line.section('\t', 0, 0);
    ASSERT_FALSE(out_module.isEmpty());
    ASSERT_EQ(QProcess::execute("pactl", {"-s", server, "unload-module", out_module}), 0);

    const QString warning = "warning:Audio: system audio from out.monitor ended: the output "
                            "device went away. Die Aufnahme läuft nur mit dem Mikrofon weiter.";
    ASSERT_TRUE(events.wait_for(warning, 10000)) << events.list.join('\n').toStdString();
    EXPECT_TRUE(w.is_recording());
    const auto blocks = [&] { return events.list.filter(microphone_block).size(); };
    const auto before = blocks();
    events.pump(3000);
    EXPECT_TRUE(w.is_recording()) << events.list.join('\n').toStdString();
    EXPECT_GT(blocks(), before) << "the microphone's blocks go on";
    EXPECT_TRUE(events.list.filter(QRegularExpression("^error:")).isEmpty())
        << events.list.join('\n').toStdString();
    w.stop_recording();
    EXPECT_TRUE(events.wait_for("status:ready", 15000)) << events.list.join('\n').toStdString();
}

// A call whose sides speak two languages: the microphone's speech-to-text listens for the
// user's language, the other side's for theirs (each socket echoes its blocks with the
// language it was opened for).
TEST(Worker, EachSideOfACallListensForItsOwnLanguage) {
    TempHome home;
    LiveMicrophone mic;
    Backend backend(scripted_stt({{"echo", true}, {"echo_language", true}}));
    auto store = std::make_shared<DeviceStore>([] { return kDevice; });
    store->audio_source("both");
    store->language("de");
    store->other_language("en");
    Worker w(store, std::make_shared<BackendClient>(backend.base_url(), 15, test_pki().ca),
             worker_options_for(backend, 0.5));
    Events events(w);
    w.start_recording(std::nullopt, true);
    const auto any_line = QRegularExpression::DotMatchesEverythingOption;
    const QRegularExpression me("^partial:.*Ich: block \\d+ \\(de\\)", any_line);
    const QRegularExpression them("^partial:.*Gegenüber: block \\d+ \\(en\\)", any_line);
    EXPECT_TRUE(events.wait_for(me, 15000)) << events.list.join('\n').toStdString();
    EXPECT_TRUE(events.wait_for(them, 15000)) << events.list.join('\n').toStdString();
    EXPECT_TRUE(events.list.filter(QRegularExpression("Ich: block \\d+ \\(en\\)")).isEmpty());
    EXPECT_TRUE(events.list.filter(QRegularExpression("Gegenüber: block \\d+ \\(de\\)")).isEmpty());
    w.stop_recording();
    EXPECT_TRUE(events.wait_for("status:ready", 15000)) << events.list.join('\n').toStdString();

    // Without a language of their own, the other side is heard in the user's.
    store->other_language(QString());
    events.list.clear();
    w.start_recording(std::nullopt, true);
    EXPECT_TRUE(events.wait_for(
        QRegularExpression("^partial:.*Gegenüber: block \\d+ \\(de\\)", any_line), 15000))
        << events.list.join('\n').toStdString();
    w.stop_recording();
    EXPECT_TRUE(events.wait_for("status:ready", 15000)) << events.list.join('\n').toStdString();
}

// Longer than the service keeps one socket open (4 s here): the recording carries on over a
// new token and socket before the limit. Each 100 ms block of the microphone holds its own
// number and the service echoes each block's number as a final: every block is heard once,
// in order, across the seams. Like the local engine, the service answers CloseStream with
// several finals apart (the last two blocks', 300 ms apart) and then "ende": each socket's
// flush, at a seam and at the stop, waits for all of them.
TEST(Worker, ARecordingLongerThanTheSocketLimitCarriesOn) {
    QByteArray capture;
    for (std::int16_t k = 1; k <= 150; ++k) {
        const std::vector<std::int16_t> block(1600, k);
        capture.append(reinterpret_cast<const char *>(block.data()),
                       static_cast<qsizetype>(block.size() * 2));
    }
    json config = scripted_stt(
        {{"echo_samples", true}, {"echo_lag", 2}, {"on_close_stream", {{{"final", "ende"}}}}});
    config["limits"] = {{"stt_max_session_seconds", 4}};
    Rig rig(capture, config, 3.0);
    Events events(*rig.worker);
    LogCapture log;
    rig.worker->start_recording(std::nullopt, true);
    events.pump(9500);
    rig.worker->stop_recording();
    ASSERT_TRUE(events.wait_for("status:ready", 20000)) << events.list.join('\n').toStdString();

    const QStringList copied = events.list.filter(QRegularExpression("^copied:"));
    ASSERT_EQ(copied.size(), 1) << events.list.join('\n').toStdString();
    QStringList words = copied[0].mid(7).split(' ');
    const qsizetype carried =
        log.lines().filter("Speech-to-text carried on over the next socket").size();
    EXPECT_GE(carried, 2) << log.lines().join('\n').toStdString();
    EXPECT_EQ(words.last(), "ende") << "the last flush ended early: " << copied[0].toStdString();
    EXPECT_EQ(words.count("ende"), carried + 1)
        << "a socket's last results were lost: " << copied[0].toStdString();
    words.removeAll("ende");
    ASSERT_GE(words.size(), 80) << copied[0].toStdString();
    for (qsizetype i = 0; i < words.size(); ++i)
        ASSERT_EQ(words[i], QStringLiteral("b%1").arg(i + 1))
            << "block " << i + 1 << " lost, doubled or out of order: " << copied[0].toStdString();
    EXPECT_FALSE(rig.backend->log().contains("session length limit reached"))
        << rig.backend->log().toStdString();
    EXPECT_TRUE(events.list.filter(QRegularExpression("^error:")).isEmpty())
        << events.list.join('\n').toStdString();
}

namespace {

// What the process writes to its standard error while it lives: PortAudio and ALSA print
// there directly, past the log.
class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        _saved = ::dup(STDERR_FILENO);
        const int fd =
            ::open(QFile::encodeName(path()).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }
    // Ends the capture and gives what was written.
    QString text() {
        restore();
        QFile f(path());
        f.open(QIODevice::ReadOnly);
        return QString::fromLocal8Bit(f.readAll());
    }

private:
    QString path() const { return _dir.path() + "/stderr.txt"; }
    void restore() {
        if (_saved < 0)
            return;
        std::fflush(stderr);
        ::dup2(_saved, STDERR_FILENO);
        ::close(_saved);
        _saved = -1;
    }
    QTemporaryDir _dir;
    int _saved = -1;
};

} // namespace

// Reading aloud tells the window that it plays and that it ended, whether a second press
// stopped it in the middle of a chunk or it came to its end; the stop prints nothing of
// PortAudio's or ALSA's on the terminal.
TEST(Worker, ReadingAloudSaysItPlaysAndStopsQuietly) {
    Rig rig(QByteArray(3200, '\0'), json::object());
    Events events(*rig.worker);
    QObject::connect(rig.worker.get(), &Worker::playing_changed, [&](bool playing) {
        events.list << QStringLiteral("playing:%1").arg(playing);
    });
    const QFileInfo played(rig.audio->played_path());
    QStringList sentences; // three chunks of about three seconds each
    for (int i = 0; i < 3; ++i)
        sentences << QString(299, QChar(u'a' + i)) + u'.';

    StderrCapture printed;
    rig.worker->play_tts(sentences.join(u' '));
    EXPECT_TRUE(rig.worker->is_playing());
    ASSERT_TRUE(events.wait_for("playing:1"));
    // A second of the first chunk has reached the device: the stop comes mid-chunk.
    ASSERT_TRUE(pump_until([&] { return QFileInfo(played.filePath()).size() > 24000 * 4; }, 20000));
    rig.worker->play_tts(sentences.join(u' ')); // the second press
    ASSERT_TRUE(events.wait_for("playing:0"));
    EXPECT_FALSE(rig.worker->is_playing());

    events.list.clear();
    rig.worker->play_tts(QStringLiteral("Kurz."));
    ASSERT_TRUE(events.wait_for("playing:1"));
    ASSERT_TRUE(events.wait_for("playing:0")) << "the end by itself is said too";
    EXPECT_EQ(events.list.filter("playing:").size(), 2) << events.list.join('\n').toStdString();
    rig.worker->shutdown();

    const QStringList lines = printed.text().split(u'\n');
    const QRegularExpression foreign(
        QStringLiteral("Expression '|pa_linux_alsa|PaAlsa|ALSA lib|Assertion|PortAudio"));
    EXPECT_TRUE(lines.filter(foreign).isEmpty()) << lines.filter(foreign).join('\n').toStdString();
}

TEST(Worker, ClosingAsksNothingMore) {
    Rig rig(QByteArray(3200 * 40, '\0'), question_then_flush(300), 3.0);
    Events events(*rig.worker);
    rig.worker->start_recording(std::nullopt);
    ASSERT_TRUE(events.wait_for("final:Frage?", 15000));
    rig.worker->stop_recording();
    rig.worker->shutdown(); // while the session flushes
    rig.worker.reset();
    events.pump(300);
    EXPECT_FALSE(rig.backend->log().contains(wire::ANSWER_PATH))
        << rig.backend->log().toStdString();
}

TEST(Worker, ShutdownDuringAFlushIsBounded) {
    Rig rig(QByteArray(3200 * 20, '\0'), scripted_stt({{"on_close_stream", {{{"stall", true}}}}}));
    Events events(*rig.worker);
    rig.worker->start_recording(std::nullopt);
    events.pump(800);
    rig.worker->stop_recording(); // the flush now waits for a final that never comes
    events.pump(200);
    QElapsedTimer t;
    t.start();
    rig.worker->shutdown();
    EXPECT_LT(t.elapsed(), 10000); // the client's bounded close, then at most 2 s
    rig.worker.reset();            // the recording thread may still finish: it holds what it uses
    events.pump(3500);
}

TEST(Worker, SpeechFromThePressComesBackWhole) {
    // A live microphone (nothing is replayed) and the local engine, whose handshake loads its
    // model: what is said a tenth of a second after the press must all reach the question.
    TempHome home;
    LiveMicrophone mic;
    const QByteArray speech = spoken_english("what is the capital of france");
    Backend backend(json{{"engines", {{"stt", "pocketsphinx"}}}});
    auto store = std::make_shared<DeviceStore>([] { return kDevice; });
    store->language("en");
    Worker worker(store, std::make_shared<BackendClient>(backend.base_url(), 15, test_pki().ca),
                  worker_options_for(backend, 3.0));
    Events events(worker);
    LogCapture log;

    worker.start_recording(std::nullopt);
#ifdef __SANITIZE_THREAD__
    // Under ThreadSanitizer opening the stream and its first blocks can take longer than a
    // tenth of a second: the question then starts as soon as the microphone is being read,
    // still long before the socket is there.
    for (int i = 0; i < 500 && !mic.heard(); ++i)
        events.pump(10);
#else
    events.pump(100);
#endif
    mic.say(speech);
    while (mic.speaking())
        events.pump(50);
    events.pump(1500);
    worker.stop_recording();
    ASSERT_TRUE(events.wait_for("done:", 30000)) << events.list.join('\n').toStdString();
    ASSERT_EQ(events.ended.size(), 1);
    EXPECT_EQ(events.ended[0].value(0), "what is the capital of france")
        << events.list.join('\n').toStdString();
}

namespace {

// A call on the live headless audio: the user's microphone, the other side played through the
// speakers (the default output), the service recognising both with pocketsphinx.
struct CallRig {
    static json local_speech() { return {{"engines", {{"stt", "pocketsphinx"}}}}; }

    TempHome home;
    LiveMicrophone mic;
    QTemporaryDir dir;
    Backend backend;
    std::shared_ptr<DeviceStore> store = std::make_shared<DeviceStore>([] { return kDevice; });
    std::unique_ptr<Worker> worker;
    QProcess speakers;

    explicit CallRig(const char *source, bool auto_answer = false, bool echo_cancellation = true,
                     const json &service = local_speech())
        : backend(service) {
        store->language("en");
        store->audio_source(source);
        store->auto_answer(auto_answer);
        WorkerOptions options = worker_options_for(backend, 3.0);
        options.echo_cancellation = echo_cancellation;
        worker = std::make_unique<Worker>(
            store, std::make_shared<BackendClient>(backend.base_url(), 15, test_pki().ca), options);
    }
    // The other side says `speech`; true once it plays.
    bool play(const QByteArray &speech) {
        const QString raw = dir.path() + "/them.raw";
        QFile f(raw);
        if (!f.open(QIODevice::WriteOnly) || f.write(speech) != speech.size())
            return false;
        f.close();
        speakers.start("paplay", {"--raw", "--rate=16000", "--channels=1", "--format=s16le", "-d",
                                  "out", raw});
        return speakers.waitForStarted(5000);
    }
    bool playing() const { return speakers.state() != QProcess::NotRunning; }
};

} // namespace

// With auto_answer the other side's question, played through the speakers and recognised by
// the service, is answered once while the recording goes on; the stop then asks nothing more.
TEST(Worker, TheOtherSidesQuestionIsAnsweredWithoutAPress) {
    const QByteArray speech = spoken_english("what is the capital of france");
    for (const char *source : {"system", "both"}) {
        SCOPED_TRACE(source);
        CallRig call(source, true);
        Worker &worker = *call.worker;
        Events events(worker);
        worker.start_recording(std::nullopt);
        events.pump(300);
        ASSERT_TRUE(call.play(speech));
        ASSERT_TRUE(events.wait_for("done:", 30000)) << events.list.join('\n').toStdString();
        events.pump(200);
        EXPECT_TRUE(worker.is_recording());
        ASSERT_EQ(events.ended.size(), 1) << events.list.join('\n').toStdString();
        EXPECT_EQ(events.ended[0].value(0),
                  QLatin1String(source) == QLatin1String("both")
                      ? QString::fromUtf8("Gegenüber: what is the capital of france")
                      : QStringLiteral("what is the capital of france"));
        EXPECT_FALSE(events.ended[0].value(1).isEmpty());
        // Answered, the status says the recording goes on.
        const QStringList statuses = events.list.filter(QRegularExpression("^status:"));
        EXPECT_EQ(statuses,
                  (QStringList{"status:recording", "status:thinking", "status:recording"}))
            << events.list.join('\n').toStdString();
        worker.stop_recording();
        ASSERT_TRUE(events.wait_for("status:ready", 20000)) << events.list.join('\n').toStdString();
        events.pump(300);
        EXPECT_EQ(events.ended.size(), 1) << "the question is not answered twice";
        EXPECT_TRUE(events.list.filter(QRegularExpression("^error:")).isEmpty())
            << events.list.join('\n').toStdString();
    }
}

// Two of the other side's questions answered by themselves, the first answer still streaming
// (slowly) when the second, newer one has ended: the stop, with nothing left to ask, says
// "Ready" at once; the earlier answer's end, no longer on show, says nothing.
TEST(Worker, TheStopAfterACallsAnswersIsReadyWhileAnEarlierOneStillStreams) {
    MockUpstream upstream;
    upstream.on(
        "/v1/chat/completions",
        sse_response({openai_chunk("slow"), openai_chunk(" answer"), "data: [DONE]\n\n"}, 6000));
    CallRig call("system", true, true,
                 json{{"engines", {{"stt", "pocketsphinx"}, {"answers", "openai"}}},
                      {"providers",
                       {{"openai", {{"base_url", upstream.base_url()}, {"model", "stand-in"}}}}}});
    Events events(*call.worker);
    call.worker->start_recording(std::nullopt);
    events.pump(300);
    ASSERT_TRUE(call.play(spoken_english("what is the capital of france")));
    ASSERT_TRUE(events.wait_for("status:thinking", 20000)) << events.list.join('\n').toStdString();
    // "Thinking..." may come before the request reaches the provider: the slow answer is the
    // shown one's only once the provider has it. (A draft asked with a partial the final
    // differs from was asked and dropped before it.)
    auto asked_last = [&] {
        const auto seen = upstream.seen();
        return !seen.empty() && json::parse(seen.back().body)["messages"].back()["content"] ==
                                    "what is the capital of france";
    };
    for (int i = 0; i < 200 && !asked_last(); ++i)
        events.pump(25);
    ASSERT_TRUE(asked_last());
    upstream.on("/v1/chat/completions", sse_response({openai_chunk("fast"), "data: [DONE]\n\n"}));
    while (call.playing())
        events.pump(50);
    ASSERT_TRUE(call.play(spoken_english("what is the capital of germany")));
    ASSERT_TRUE(events.wait_for("done:", 20000)) << events.list.join('\n').toStdString();
    events.pump(200);
    // The second question took the first answer's place: that one stopped where it was (its
    // record may come after the fast answer's).
    ASSERT_EQ(events.ended.size(), 2) << events.list.join('\n').toStdString();
    const QStringList failures{events.ended[0].value(2), events.ended[1].value(2)};
    EXPECT_EQ(failures.count("eine neuere Frage wurde gestellt"), 1)
        << failures.join('|').toStdString();
    EXPECT_EQ(failures.count(QString()), 1) << failures.join('|').toStdString();
    events.list.clear();
    call.worker->stop_recording();
    EXPECT_TRUE(events.wait_for("status:ready", 5000)) << events.list.join('\n').toStdString();
    EXPECT_EQ(events.ended.size(), 2) << events.list.join('\n').toStdString();
}

// Without a headset the microphone hears the speakers: with both sides recorded, the other
// side's question played through the speakers also reaches the live microphone (at -10 dB).
// The echo canceller keeps their words out of the user's lines; switched off, they leak in
// (which shows the speakers are heard at all).
TEST(Worker, TheSpeakersAreNotHeardTwiceInTheUsersLines) {
    const QByteArray question = spoken_english("what is the capital of france");
    // Their question's own words: a short word ("is", "the") may also be what the recogniser
    // makes of a faint rest of the echo, these are not.
    const QStringList their_words = {"capital", "france"};
    for (const bool cancelled : {false, true}) {
        SCOPED_TRACE(cancelled ? "with echo cancellation" : "without");
        CallRig call("both", false, cancelled);
        call.mic.hear_speakers(0.3);
        Events events(*call.worker);
        call.worker->start_recording(std::nullopt);
        events.pump(1000); // the user keeps quiet: every word in their lines came from the speakers
        ASSERT_TRUE(call.play(question));
        while (call.playing())
            events.pump(50);
        events.pump(2000);
        call.worker->stop_recording();
        ASSERT_TRUE(events.wait_for("done:", 30000)) << events.list.join('\n').toStdString();
        ASSERT_EQ(events.ended.size(), 1);
        const QStringList lines = events.ended[0].value(0).split('\n');
        EXPECT_TRUE(lines.contains("Gegenüber: what is the capital of france"))
            << events.ended[0].value(0).toStdString();
        int leaked = 0;
        for (const QString &line : lines.filter(QRegularExpression("^Ich: ")))
            for (const QString &word : line.mid(5).split(' '))
                leaked += their_words.contains(word) ? 1 : 0;
        if (cancelled)
            EXPECT_EQ(leaked, 0) << events.ended[0].value(0).toStdString();
        else
            EXPECT_GT(leaked, 0) << events.ended[0].value(0).toStdString();
    }
}

TEST(Worker, TheOtherSideOfTheCallIsHeard) {
    // The question comes out of the speakers (played into the default sink): with "system" it
    // reaches the answer endpoint whole. With "both" the user speaks first into the live
    // microphone, then the other side asks; each side is transcribed on its own and the
    // question holds both turns, labelled, in that order.
    const QByteArray speech = spoken_english("what is the capital of france");
    const QByteArray greeting = spoken_english("good morning");
    for (const char *source : {"system", "both"}) {
        CallRig call(source);
        Events events(*call.worker);
        LogCapture log;
        call.worker->start_recording(std::nullopt);
        events.pump(300);
        const bool both = QLatin1String(source) == QLatin1String("both");
        if (both) { // the user's turn ends (its final) before the other side speaks
            call.mic.say(greeting);
            ASSERT_TRUE(events.wait_for(QRegularExpression("^final:Ich: \\w"), 20000))
                << events.list.join('\n').toStdString();
        }
        ASSERT_TRUE(call.play(speech));
        while (call.playing())
            events.pump(50);
        events.pump(1500);
        call.worker->stop_recording();
        ASSERT_TRUE(events.wait_for("done:", 30000))
            << source << ": " << events.list.join('\n').toStdString();
        ASSERT_EQ(events.ended.size(), 1) << source;
        const QString asked = events.ended[0].value(0);
        if (both) {
            const QStringList turns = asked.split('\n');
            ASSERT_EQ(turns.size(), 2) << asked.toStdString();
            EXPECT_TRUE(turns[0].startsWith("Ich: ")) << asked.toStdString();
            EXPECT_EQ(turns[1], "Gegenüber: what is the capital of france") << asked.toStdString();
        } else {
            EXPECT_EQ(asked, "what is the capital of france")
                << source << ": " << events.list.join('\n').toStdString();
        }
        EXPECT_FALSE(log.lines().filter("System audio opened").isEmpty()) << source;
    }
}

// Both sides speak at once: the user's words into the live microphone while the other side's
// question comes out of the speakers, with a headset and with the speakers heard by the
// microphone. Each side's words stay in its own lines, and the other side's question is
// whole in theirs.
TEST(Worker, BothSidesSpeakingAtOnceStayInTheirOwnLines) {
    const QByteArray question = spoken_english("what is the capital of france");
    const QByteArray mine = spoken_english("good morning to you");
    const QStringList their_words = {"capital", "france"};
    for (const double leak : {0.0, 0.3}) {
        SCOPED_TRACE(leak > 0.0 ? "the microphone hears the speakers" : "a headset");
        CallRig call("both");
        if (leak > 0.0)
            call.mic.hear_speakers(leak);
        Events events(*call.worker);
        call.worker->start_recording(std::nullopt);
        events.pump(1000);
        ASSERT_TRUE(call.play(question));
        call.mic.say(mine);
        while (call.playing() || call.mic.speaking())
            events.pump(50);
        events.pump(2000);
        call.worker->stop_recording();
        ASSERT_TRUE(events.wait_for("done:", 30000)) << events.list.join('\n').toStdString();
        ASSERT_EQ(events.ended.size(), 1);
        const QString asked = events.ended[0].value(0);
        const QStringList lines = asked.split('\n');
        EXPECT_TRUE(lines.contains("Gegenüber: what is the capital of france"))
            << asked.toStdString();
        const QStringList my_lines = lines.filter(QRegularExpression("^Ich: "));
        EXPECT_FALSE(my_lines.isEmpty()) << asked.toStdString();
        for (const QString &line : my_lines)
            for (const QString &word : line.mid(5).split(' '))
                EXPECT_FALSE(their_words.contains(word)) << asked.toStdString();
    }
}

namespace {

// A capture that delivers its blocks at the pace of real sound from a thread of its own, then
// quiet until it is closed, as a real one does; `before(i)` runs on that thread before block i
// (a test's words, or its wait for the service).
class PacedAudio : public AudioInput {
public:
    PacedAudio(std::vector<QByteArray> blocks, std::function<void(std::size_t)> before, Sink sink)
        : _blocks(std::move(blocks))
        , _before(std::move(before))
        , _sink(std::move(sink)) {}
    ~PacedAudio() override { close(); }
    QString open(bool) override {
        _thread = std::jthread([this](std::stop_token stop) {
            for (std::size_t i = 0; !stop.stop_requested(); ++i) {
                _before(i);
                QThread::msleep(CHUNK_MS);
                _sink(i < _blocks.size() ? _blocks[i] : QByteArray(3200, '\0'));
            }
        });
        return {};
    }
    // The stop and the flush both close it: the second returns once the first has.
    void close() override {
        std::lock_guard lock(_closing);
        if (_thread.joinable()) {
            _thread.request_stop();
            _thread.join();
        }
    }

private:
    std::mutex _closing;
    const std::vector<QByteArray> _blocks;
    const std::function<void(std::size_t)> _before;
    const Sink _sink;
    std::jthread _thread;
};

} // namespace

// The other side's first sentence reads finished and they pause: its answer is drafted at once.
// They go on: the draft is dropped end to end (the provider's request given up) without a
// trace: nothing of it on show, no record, no turn in the conversation; the whole turn is
// answered once.
TEST(Worker, ADraftTheOtherSideTalksOverIsDroppedUnseen) {
    TempHome home;
    MockUpstream upstream;
    // The draft's answer: its first piece at once, the rest much later.
    MockResponse slow;
    slow.pieces = {{"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                    "Connection: close\r\n\r\n" +
                        openai_chunk("draft"),
                    0},
                   {openai_chunk(" answer") + "data: [DONE]\n\n", 15000}};
    upstream.on("/v1/chat/completions", slow);
    Backend backend(json{
        {"engines", {{"stt", "scripted"}, {"answers", "openai"}, {"tts", "scripted"}}},
        {"providers", {{"openai", {{"base_url", upstream.base_url()}, {"model", "stand-in"}}}}}});
    auto store = std::make_shared<DeviceStore>([] { return kDevice; });
    store->audio_source("system");
    store->auto_answer(true);
    Trace trace;
    std::shared_ptr<ScriptedSpeech> speech;
    std::mutex speech_mutex;
    auto said = [&](const char *text, bool final) {
        std::lock_guard lock(speech_mutex);
        if (speech)
            (final ? speech->on.final : speech->on.partial)(QString::fromUtf8(text));
    };
    // A second of quiet, "What is your name?" (0.8 s), 0.6 s of quiet, "And where do you
    // live?" (0.8 s), then quiet.
    std::vector<QByteArray> blocks(32, QByteArray(3200, '\0'));
    for (std::size_t i : {10, 11, 12, 13, 14, 15, 16, 17, 24, 25, 26, 27, 28, 29, 30, 31})
        blocks[i] = QByteArray(3200, '\x40');
    WorkerOptions options = worker_options_for(backend, 0.5);
    options.audio = [&](const QString &, std::optional<int>, AudioInput::Sink sink,
                        AudioInput::Failure) {
        return std::unique_ptr<AudioInput>(std::make_unique<PacedAudio>(
            blocks,
            [&](std::size_t i) {
                if (i == 18) // the recogniser still unsure: a partial
                    said("What is your name?", false);
                if (i == 24) { // they go on once the draft's request has reached the provider
                    for (int n = 0; n < 1000 && upstream.seen().empty(); ++n)
                        QThread::msleep(10); // the capture's thread: no event loop here
                    upstream.on("/v1/chat/completions",
                                sse_response({openai_chunk("fertig"), "data: [DONE]\n\n"}));
                }
                if (i == 32)
                    said("What is your name? And where do you live?", true);
            },
            std::move(sink)));
    };
    options.speech = [&](const QString &token, SpeechStream::Callbacks callbacks) {
        auto s = std::make_shared<ScriptedSpeech>(trace, token, std::move(callbacks));
        std::lock_guard lock(speech_mutex);
        speech = s;
        return s;
    };
    Worker worker(store, std::make_shared<BackendClient>(backend.base_url(), 15, test_pki().ca),
                  options);
    Events events(worker);
    QObject::connect(&worker, &Worker::answer_chunk, [&](const QString &text) {
        if (!text.isEmpty())
            worker.answer_painted();
    });
    worker.start_recording(std::nullopt);
    ASSERT_TRUE(events.wait_for("done:", 30000)) << events.list.join('\n').toStdString();
    events.pump(300);
    // The draft's provider request was given up, not read to its end.
    ASSERT_TRUE(pump_until([&] {
        const auto seen = upstream.seen();
        return !seen.empty() && seen[0].left_early;
    }));
    EXPECT_EQ(upstream.seen().size(), 2u);
    EXPECT_TRUE(events.list.filter(QRegularExpression("^chunk:draft")).isEmpty())
        << events.list.join('\n').toStdString();
    EXPECT_EQ(events.list.filter(QRegularExpression("^chunk:.")), QStringList{"chunk:fertig"});
    EXPECT_EQ(events.list.filter(QRegularExpression("^status:")),
              (QStringList{"status:recording", "status:thinking", "status:recording"}))
        << events.list.join('\n').toStdString();
    const QString whole = "What is your name? And where do you live?";
    EXPECT_EQ(events.ended, (QList<QStringList>{{whole, "fertig", ""}}));
    const QVector<AnswerTurn> turns = worker.conversation();
    ASSERT_EQ(turns.size(), 1);
    EXPECT_EQ(turns[0].question, whole);
    const QuestionTimings t = worker.last_timings();
    EXPECT_EQ(t.drafts_started, 2);
    EXPECT_EQ(t.drafts_dropped, 1);
    EXPECT_GT(t.decided, 0.0);
    worker.stop_recording();
    ASSERT_TRUE(events.wait_for("status:ready", 20000)) << events.list.join('\n').toStdString();
    EXPECT_EQ(events.ended.size(), 1);
}

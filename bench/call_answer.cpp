// The other side of a call asks, and the answer starts without a press: from the end of their
// question to the answer request, as the user feels it. The other side's question
// ("what is the capital of france", flite) is played through the headless speakers; the
// program records the system sound with auto_answer on, the service recognises it with its
// local speech-to-text (pocketsphinx) and an OpenAI-compatible stand-in answers at once.
// Figures, p50 / p99: the question's last word as played (the player's start plus where the
// last speech-loud block of the file ends; the player's own start-up counts against us) and
// the end of the speech as the program heard it (its own turn end) to the answer request, and
// the last word played to the answer's first painted word; the pauses that draft an answer
// and end a turn are the floor they stand beside. And how many drafts each question took,
// and how many of them were dropped (the speaker seemed to go on, or the words heard changed).
// Then the CPU of a recording of both sides (two speech-to-text streams) beside one side, in
// the program and in the service, for the same 12 s of speech on both sides; and the echo:
// with the speakers heard by the microphone at -10 dB, the share of the other side's words
// that also appear in the user's lines, with the echo canceller and without, while the user
// keeps quiet and while the user talks over them.
// With "local": the same questions once more, answered by the service's own llama engine on
// random weights of the 0.5B shape (written at start), while the speech is still pocketsphinx:
// whisper on random weights hears no question, so nothing would be answered by itself.
// Usage: call_answer [RUNS] [local]

#include "clients/backend.h"
#include "core/clock.h"
#include "core/store.h"
#include "pipeline/turn_end.h"
#include "pipeline/worker.h"
#include "support/audio_harness.h"
#include "support/backend.h"
#include "support/live_microphone.h"
#include "support/mock_upstream.h"
#include "support/openai_chunk.h"
#include "support/temp_home.h"
#include "support/tiny_gguf.h"
#include "support/worker_options.h"

#include "percentile.h"
#include "pump.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace zelvora;
using namespace zelvora::test;
using nlohmann::json;

namespace {

double own_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// utime + stime of another process, from /proc.
double process_cpu_seconds(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray stat = f.readAll();
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    // After the name: state is field 3, utime 14 and stime 15 (1-based, whole line).
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) /
           double(sysconf(_SC_CLK_TCK));
}

QString write_raw(const QTemporaryDir &dir, const QString &name, const QByteArray &pcm) {
    const QString path = dir.path() + u'/' + name;
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return {};
    f.write(pcm);
    return path;
}

// Starts playing; when it started.
double play(QProcess &p, const QString &raw) {
    p.start("paplay",
            {"--raw", "--rate=16000", "--channels=1", "--format=s16le", "-d", "out", raw});
    p.waitForStarted(5000);
    return now_seconds();
}

// Seconds into `pcm` where its last speech-loud 100 ms block ends.
double last_speech_end(const QByteArray &pcm) {
    double end = 0;
    for (qsizetype at = 0; at + 3200 <= pcm.size(); at += 3200)
        if (TurnWords::voiced(pcm.mid(at, 3200)))
            end = double(at + 3200) / 32000.0;
    return end;
}

// The other side asks `runs` times through the speakers, each question answered by itself;
// prints where the time went.
void ask_questions(Worker &worker, int runs, const QString &question_raw, double speech_end,
                   const int &answers, const WorkerStatus &status, const char *title) {
    std::vector<double> played_to_request, heard_to_request, played_to_painted, played_to_draft,
        request_to_token;
    int missed = 0, drafts = 0, dropped = 0, twice = 0;
    for (int i = 0; i < runs; ++i) {
        const int before = answers;
        // Each question alone: with random weights the earlier answers are long random text,
        // which would make every later prompt longer than the one before.
        worker.new_conversation();
        worker.start_recording(std::nullopt);
        pump_until([] { return false; }, 500);
        QProcess player;
        const double played_end = play(player, question_raw) + speech_end;
        pump_until([&] { return answers > before; }, 20000);
        pump_until([] { return false; }, 300); // the first words painted
        const QuestionTimings t = worker.last_timings();
        if (answers > before && t.request > played_end) {
            played_to_request.push_back((t.request - played_end) * 1000.0);
            heard_to_request.push_back((t.request - t.stop) * 1000.0);
            if (t.painted > 0)
                played_to_painted.push_back((t.painted - played_end) * 1000.0);
            if (t.first_draft > 0)
                played_to_draft.push_back((t.first_draft - played_end) * 1000.0);
            if (t.first_token > 0)
                request_to_token.push_back((t.first_token - t.request) * 1000.0);
            drafts += t.drafts_started;
            dropped += t.drafts_dropped;
        } else {
            ++missed;
        }
        worker.stop_recording();
        pump_until([&] { return status == WorkerStatus::ready; }, 20000);
        twice += answers - before > 1 ? 1 : 0;
        player.waitForFinished(5000);
        pump_until([] { return false; }, 300);
    }
    std::printf("%s: %d, answered by themselves (%d missed, %d answered twice)\n", title, runs,
                missed, twice);
    std::printf("%-52s %9s %9s\n", "stage (ms)", "p50", "p99");
    std::printf("%-52s %9.1f %9.1f\n", "their last word played -> answer request",
                percentile(played_to_request, 0.5), percentile(played_to_request, 0.99));
    std::printf("%-52s %9.1f %9.1f\n", "their speech heard ending -> answer request",
                percentile(heard_to_request, 0.5), percentile(heard_to_request, 0.99));
    std::printf("%-52s %9.1f %9.1f\n", "their last word played -> first draft asked",
                percentile(played_to_draft, 0.5), percentile(played_to_draft, 0.99));
    std::printf("%-52s %9.1f %9.1f\n", "answer request -> first token",
                percentile(request_to_token, 0.5), percentile(request_to_token, 0.99));
    std::printf("%-52s %9.1f %9.1f\n", "their last word played -> first painted word",
                percentile(played_to_painted, 0.5), percentile(played_to_painted, 0.99));
    std::printf("%-52s %9.1f\n", "reference: the pause that drafts an answer",
                TurnEnd::kDraftPause * 1000);
    std::printf("%-52s %9.1f\n", "reference: the pause that ends a finished turn",
                TurnEnd::kEndPause * 1000);
    const int answered = std::max(1, runs - missed);
    std::printf("drafts per question: %.2f started, %.2f dropped\n", double(drafts) / answered,
                double(dropped) / answered);
}
} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    TempHome home;
    LiveMicrophone mic;
    QTemporaryDir dir;
    const QByteArray question = spoken_english(QStringLiteral("what is the capital of france"));
    const QString question_raw = write_raw(dir, "q.raw", question);
    const double speech_end = last_speech_end(question);

    MockUpstream upstream;
    upstream.on("/v1/chat/completions",
                sse_response(
                    {openai_chunk("Paris"), openai_chunk(" is the capital."), "data: [DONE]\n\n"}));
    Backend backend(json{
        {"engines", {{"stt", "pocketsphinx"}, {"answers", "openai"}}},
        {"providers", {{"openai", {{"base_url", upstream.base_url()}, {"model", "stand-in"}}}}}});
    auto store = std::make_shared<DeviceStore>([] { return QStringLiteral("bench-call"); });
    store->language("en");
    store->audio_source("system");
    store->auto_answer(true);
    Worker worker(store, std::make_shared<BackendClient>(backend.base_url(), 15, test_pki().ca),
                  worker_options_for(backend, 3.0));
    // The window's part: it says when the answer's first words are painted.
    int answers = 0;
    QObject::connect(&worker, &Worker::answer_chunk, [&](const QString &text) {
        if (!text.isEmpty())
            worker.answer_painted();
    });
    QObject::connect(&worker, &Worker::answer_done, [&] { ++answers; });
    WorkerStatus status = WorkerStatus::ready;
    QObject::connect(&worker, &Worker::status_changed, [&](WorkerStatus s) { status = s; });

    {
        // The audio server's first stream starts late (a second, once): played once before.
        QProcess warm_up;
        play(warm_up, question_raw);
        warm_up.waitForFinished(20000);
    }
    ask_questions(worker, runs, question_raw, speech_end, answers, status,
                  "the other side's questions, an instant stand-in answering");
    std::printf("target: under 500 ms p50 and p99 to the request\n\n");
    if (argc > 2 && std::string(argv[2]) == "local") {
        QTemporaryDir models;
        const std::string model = models.filePath("0.5b.gguf").toStdString();
        write_tiny_model(model, {896, 24, 14, 2, 4864, 151936, true}); // Qwen2.5 0.5B's shape
        Backend local(json{{"engines", {{"stt", "pocketsphinx"}, {"answers", "llama"}}},
                           {"llama_model_file", model}});
        Worker own(store, std::make_shared<BackendClient>(local.base_url(), 15, test_pki().ca),
                   worker_options_for(local, 3.0));
        int own_answers = 0;
        WorkerStatus own_status = WorkerStatus::ready;
        QObject::connect(&own, &Worker::answer_chunk, [&](const QString &text) {
            if (!text.isEmpty())
                own.answer_painted();
        });
        QObject::connect(&own, &Worker::answer_done, [&] { ++own_answers; });
        QObject::connect(&own, &Worker::status_changed, [&](WorkerStatus s) { own_status = s; });
        ask_questions(own, runs, question_raw, speech_end, own_answers, own_status,
                      "the same questions, the local llama engine answering (0.5B shape, random "
                      "weights)");
        std::printf("target: under 1000 ms p50 to the first painted word\n\n");
        own.shutdown();
    }

    // CPU: 12 s of speech on both sides, recorded as one side or as both.
    store->auto_answer(false);
    QByteArray twelve;
    while (twelve.size() < 12 * 32000)
        twelve += question + QByteArray(16000, '\0');
    const QString twelve_raw = write_raw(dir, "twelve.raw", twelve);
    const qint64 service = backend.process().processId();
    std::printf("%-40s %12s %12s\n", "12 s of speech, CPU seconds", "program", "service");
    for (const char *source : {"microphone", "system", "both"}) {
        store->audio_source(source);
        const double own = own_cpu_seconds();
        const double theirs = process_cpu_seconds(service);
        worker.start_recording(std::nullopt);
        pump_until([] { return false; }, 300);
        QProcess player;
        play(player, twelve_raw);
        mic.say(twelve);
        pump_until([&] { return player.state() == QProcess::NotRunning && !mic.speaking(); },
                   30000);
        worker.stop_recording();
        pump_until([&] { return status == WorkerStatus::ready; }, 30000);
        std::printf("%-40s %12.2f %12.2f\n", source, own_cpu_seconds() - own,
                    process_cpu_seconds(service) - theirs);
        pump_until([] { return false; }, 500);
    }
    worker.shutdown();

    // The echo: the other side asks through the speakers, which the microphone hears. With the
    // user quiet every word of theirs in the user's lines came from the speakers; with the
    // user talking over them ("good morning to you", at once), their question's own words
    // (a short word may be what the recogniser makes of the user's).
    mic.hear_speakers(0.3);
    const QStringList all_words = QStringLiteral("what is the capital of france").split(u' ');
    const QStringList own_words = {QStringLiteral("capital"), QStringLiteral("france")};
    const QByteArray mine = spoken_english(QStringLiteral("good morning to you"));
    const int calls = std::max(3, runs / 2);
    std::printf("\nthe other side's words also in the user's lines (%d calls, speakers heard at "
                "-10 dB)\n",
                calls);
    for (const bool talking : {false, true})
        for (const bool cancelled : {false, true}) {
            const QStringList &their_words = talking ? own_words : all_words;
            WorkerOptions options = worker_options_for(backend, 3.0);
            options.echo_cancellation = cancelled;
            store->audio_source("both");
            Worker call(store,
                        std::make_shared<BackendClient>(backend.base_url(), 15, test_pki().ca),
                        options);
            QStringList asked;
            QObject::connect(
                &call, &Worker::answer_ended,
                [&](const QString &q, const QString &, const QString &) { asked << q; });
            int leaked = 0, said = 0;
            for (int i = 0; i < calls; ++i) {
                const qsizetype before = asked.size();
                call.start_recording(std::nullopt);
                pump_until([] { return false; }, 1000);
                QProcess player;
                play(player, question_raw);
                if (talking)
                    mic.say(mine);
                pump_until(
                    [&] { return player.state() == QProcess::NotRunning && !mic.speaking(); },
                    20000);
                pump_until([] { return false; }, 2000);
                call.stop_recording();
                pump_until([&] { return asked.size() > before; }, 30000);
                said += int(their_words.size());
                if (asked.size() == before)
                    continue;
                for (const QString &line : asked.last().split(u'\n'))
                    if (line.startsWith(QStringLiteral("Ich: ")))
                        for (const QString &word : line.mid(5).split(u' '))
                            leaked += their_words.contains(word) ? 1 : 0;
                pump_until([] { return false; }, 500);
            }
            const QString row = QStringLiteral("%1, %2").arg(
                talking ? QStringLiteral("user talking") : QStringLiteral("user quiet"),
                cancelled ? QStringLiteral("echo cancelled") : QStringLiteral("without"));
            std::printf("%-40s %5.1f%% (%d of %d words)\n", qPrintable(row), 100.0 * leaked / said,
                        leaked, said);
            call.shutdown();
        }
    std::printf("target: under 5%% with echo cancellation\n");
    return 0;
}

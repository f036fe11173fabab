// From the last word to the answer on screen, as the user feels it: the real window over a
// live headless microphone, the real service on loopback with its local speech-to-text
// (pocketsphinx, English) and an OpenAI-compatible stand-in that answers at once. Each run:
// press, the question spoken, the pause people leave (1.2 s), press again, until the answer's
// first words are painted. The program's own timings of each question give the figures; the
// stand-in's time to its first token, measured by the program in the same runs, is the
// reference the target is set beside (150 ms p50 plus that time, 300 ms p99).
// Usage: answer_latency [RUNS]

#include "clients/backend.h"
#include "core/audio.h"
#include "core/resources.h"
#include "core/store.h"
#include "pipeline/worker.h"
#include "shell/app.h"
#include "shell/app_probe.h"
#include "support/audio_harness.h"
#include "support/backend.h"
#include "support/live_microphone.h"
#include "support/mock_upstream.h"
#include "support/openai_chunk.h"
#include "support/temp_home.h"
#include "support/worker_options.h"

#include "percentile.h"
#include "pump.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QThread>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <functional>
#include <vector>

using namespace zelvora;
using namespace zelvora::test;
using nlohmann::json;

namespace {

struct Stage {
    const char *name;
    double QuestionTimings::*from;
    double QuestionTimings::*to;
};

} // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    TempHome home;
    LiveMicrophone mic;
    const QByteArray speech = spoken_english(QStringLiteral("what is the capital of france"));

    MockUpstream upstream;
    upstream.on("/v1/chat/completions",
                sse_response(
                    {openai_chunk("Paris"), openai_chunk(" is the capital."), "data: [DONE]\n\n"}));
    QTemporaryDir dir;
    Backend backend(json{
        {"engines", {{"stt", "pocketsphinx"}, {"answers", "openai"}}},
        {"providers", {{"openai", {{"base_url", upstream.base_url()}, {"model", "stand-in"}}}}}});
    auto store = std::make_shared<DeviceStore>([] { return QStringLiteral("bench-latency"); });
    store->language("en");
    PortAudioDeviceList devices(device_reader_path());
    WorkerOptions options = worker_options_for(backend, 3.0); // the program's flush bound
    ZelvoraApp window(store, std::make_shared<BackendClient>(backend.base_url(), 15, test_pki().ca),
                      &devices, options);
    window.show();
    ZelvoraAppProbe probe(window);
    Worker *worker = probe.worker();
    QPushButton *mic_button = probe.mic();
    pump_until([] { return false; }, 1000); // after the first paint, as a user would start

    std::vector<QuestionTimings> all;
    for (int i = 0; i < runs; ++i) {
        const double before = worker->last_timings().press;
        mic_button->click();
        pump_until([] { return false; }, 300);
        mic.say(speech);
        pump_until([&] { return !mic.speaking(); }, 20000);
        pump_until([] { return false; }, 1200); // the pause people leave
        mic_button->click();
        pump_until([&] { return worker->last_timings().press != before; }, 20000);
        all.push_back(worker->last_timings());
        pump_until([] { return false; }, 300);
    }

    const Stage stages[] = {
        {"press -> capture", &QuestionTimings::press, &QuestionTimings::capture},
        {"press -> socket ready", &QuestionTimings::press, &QuestionTimings::socket_ready},
        {"press -> first partial", &QuestionTimings::press, &QuestionTimings::first_partial},
        {"stop -> last final", &QuestionTimings::stop, &QuestionTimings::flushed},
        {"stop -> answer request", &QuestionTimings::stop, &QuestionTimings::request},
        {"request -> first token (the stand-in's own time)", &QuestionTimings::request,
         &QuestionTimings::first_token},
        {"first token -> painted", &QuestionTimings::first_token, &QuestionTimings::painted},
        {"stop -> first painted word", &QuestionTimings::stop, &QuestionTimings::painted},
    };
    std::printf("%d questions (\"what is the capital of france\", 1.2 s pause, then the stop)\n",
                runs);
    std::printf("%-50s %9s %9s %6s\n", "stage (ms)", "p50", "p99", "runs");
    for (const Stage &s : stages) {
        std::vector<double> v;
        for (const QuestionTimings &t : all)
            if (t.*(s.from) > 0 && t.*(s.to) > 0)
                v.push_back((t.*(s.to) - t.*(s.from)) * 1000.0);
        std::printf("%-50s %9.1f %9.1f %6zu\n", s.name, percentile(v, 0.5), percentile(v, 0.99),
                    v.size());
    }
    std::printf("target: stop -> first painted word under 150 ms p50 plus the stand-in's own "
                "time, under 300 ms p99\n");
    window.close();
    return 0;
}

// Press to capture, as the user feels it: a live headless microphone (nothing replayed), the
// real service, and the worker from the press. For each row: press -> capture stream started
// in the program, press -> first audio block at the service, and how much audio from the start
// of the press never reached the service (elapsed time at the stop minus the blocks the
// service counted). Rows: the scripted engine answering the handshake at once and after 1 s,
// each beside the same run without the pending queue.
// Then the first press of a fresh process, as a user's first question of a run meets it: press
// -> first captured block, with PortAudio prepared before the press (as the window does after
// its first paint) beside the same without (PortAudio opened at the press, as before).
// Usage: press_capture [RUNS]    (press_capture --first-press [prepared]: one such process)

#include "clients/backend.h"
#include "core/audio.h"
#include "core/store.h"
#include "percentile.h"
#include "pipeline/worker.h"
#include "pump.h"
#include "support/backend.h"
#include "support/live_microphone.h"
#include "support/temp_home.h"
#include "support/worker_options.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

using namespace zelvora;
using namespace zelvora::test;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

struct Row {
    std::vector<double> started, first_at_service, lost;
};

Row run(int runs, int open_delay_ms, double queue_seconds = 30.0) {
    Row row;
    Backend backend(nlohmann::json{{"scenarios",
                                    {{"default",
                                      {{"stt",
                                        {{"echo", true},
                                         {"open_delay_ms", open_delay_ms},
                                         {"on_close_stream", nlohmann::json::array()}}}}}}}});
    auto store = std::make_shared<DeviceStore>([] { return QStringLiteral("bench-device"); });
    for (int i = 0; i < runs; ++i) {
        Clock::time_point press;
        std::atomic<double> started_ms{-1};
        WorkerOptions options = worker_options_for(backend, 0.3);
        options.pending_audio_seconds = queue_seconds;
        options.after_capture_start = [&] { started_ms = ms_since(press); };
        Worker worker(store, std::make_shared<BackendClient>(backend.base_url(), 15, test_pki().ca),
                      options);
        double first_ms = -1;
        int blocks = 0;
        QObject::connect(&worker, &Worker::transcript_partial, [&](const QString &text) {
            if (first_ms < 0)
                first_ms = ms_since(press);
            blocks = text.section(' ', -1).toInt(); // "block N"
        });
        press = Clock::now();
        worker.start_recording(std::nullopt, true);
        pump_until([] { return false; }, 2500);
        const double elapsed = ms_since(press);
        worker.stop_recording();
        pump_until([&] { return !worker.is_recording(); }, 100);
        worker.shutdown();
        row.started.push_back(started_ms);
        row.first_at_service.push_back(first_ms);
        row.lost.push_back(elapsed - blocks * 100.0);
    }
    return row;
}

// One fresh process's first press: prints press -> first captured block in ms.
int first_press(bool prepared) {
    TempHome home;
    LiveMicrophone mic;
    Backend backend(nlohmann::json{
        {"scenarios",
         {{"default",
           {{"stt", {{"echo", true}, {"on_close_stream", nlohmann::json::array()}}}}}}}});
    auto store = std::make_shared<DeviceStore>([] { return QStringLiteral("bench-device"); });
    if (prepared)
        PortAudioDeviceList().prepare_capture();
    Worker worker(store, std::make_shared<BackendClient>(backend.base_url(), 15, test_pki().ca),
                  worker_options_for(backend, 0.3));
    worker.start_recording(std::nullopt, true);
    pump_until([] { return false; }, 1500);
    worker.stop_recording();
    pump_until([&] { return worker.last_timings().press > 0; }, 3000);
    const QuestionTimings t = worker.last_timings();
    worker.shutdown();
    std::printf("%.1f\n", t.capture > 0 ? (t.capture - t.press) * 1000.0 : -1.0);
    return 0;
}

// Runs `runs` fresh processes of first_press and collects their figures.
std::vector<double> fresh_processes(const char *self, int runs, bool prepared) {
    std::vector<double> figures;
    for (int i = 0; i < runs; ++i) {
        QProcess p;
        QStringList args{QStringLiteral("--first-press")};
        if (prepared)
            args << QStringLiteral("prepared");
        p.start(QString::fromLocal8Bit(self), args);
        p.waitForFinished(60000);
        bool ok = false;
        const double ms = QString::fromUtf8(p.readAllStandardOutput()).trimmed().toDouble(&ok);
        if (ok && ms >= 0)
            figures.push_back(ms);
    }
    return figures;
}

void print(const char *name, const Row &r) {
    std::printf("%-34s %10.1f %10.1f %14.1f %12.1f\n", name, percentile(r.started, 0.5),
                percentile(r.first_at_service, 0.5), percentile(r.first_at_service, 0.99),
                percentile(r.lost, 0.5));
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    if (argc > 1 && std::string(argv[1]) == "--first-press")
        return first_press(argc > 2 && std::string(argv[2]) == "prepared");
    const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    TempHome home;
    LiveMicrophone mic;
    std::printf("%-34s %10s %10s %14s %12s\n", "row (median of runs, ms)", "capture", "1st@svc",
                "1st@svc p99", "audio lost");
    print("handshake at once", run(runs, 0));
    print("handshake after 1 s", run(runs, 1000));
    // The reference: one block of queue, which is what capturing only after the handshake
    // amounted to.
    print("reference: no queue, at once", run(runs, 0, 0.0));
    print("reference: no queue, after 1 s", run(runs, 1000, 0.0));
    std::printf("audio lost = time from the press to the stop minus the 100 ms blocks the service "
                "counted; the goal is under 150 ms whatever the handshake costs\n");

    std::printf(
        "\nfirst press of a fresh process -> first captured block (ms, %d processes each)\n", runs);
    for (const bool prepared : {true, false}) {
        const std::vector<double> v = fresh_processes(argv[0], runs, prepared);
        std::printf("%-52s p50 %7.1f  max %7.1f  (%zu runs)\n",
                    prepared ? "PortAudio prepared after the first paint"
                             : "reference: PortAudio opened at the press",
                    percentile(v, 0.5), percentile(v, 1.0), v.size());
    }
    std::printf("goal: under 150 ms from the first press\n");
    return 0;
}

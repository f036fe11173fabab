// The local speech-to-text as the program feels it: speech sent in real time (100 ms blocks)
// to the service's socket; from the end of the speech to its final result on the client,
// when the stop press ends the stream there, and when the speaker's pause ends the utterance
// (that takes the pause itself, 600 ms, and the decode). whisper.cpp on random
// weights of the base and small shapes (the decode's cost is the shapes'; what it hears is
// random), beside pocketsphinx on the same English speech in the same run, and beside
// whisper.cpp's own call on the same model and audio (bench/whisper_decode, on as many threads
// as the process has cores). With the time, the service's CPU per second of speech while the
// speech streams (interim decodes, voice activity): what a stream leaves of the cores.
// ZELVORA_BENCH_BACKEND names another build's zelvora-backend to measure (before a change).
// Usage: local_speech [UTTERANCES] [SHAPES] [THREADS]
//        (default 3; shapes "base,small"; THREADS: whisper_threads, default 0: the service's own)

#include "percentile.h"
#include "support/audio_harness.h"
#include "support/backend.h"
#include "support/http.h"
#include "support/service_calls.h"
#include "support/tiny_whisper.h"
#include "support/ws_client.h"
#include "wire.h"

#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace wire = zelvora::wire;

using nlohmann::json;
using namespace zelvora::test;

namespace {

const std::string kDevice = "d582447d-7eca-884a-1c62-4a323f80d5fe";
// The test speech ends with half a second of silence: the speech itself ends before it, and a
// stop press comes after it.
constexpr qsizetype kTrailingPause = 16000;

// CPU seconds (user and system) a process has used so far.
double cpu_seconds(qint64 pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string f;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14)
            utime = std::stoll(f);
        if (i == 15)
            stime = std::stoll(f);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The service's CPU seconds per second of speech while the last measure()'s speech streamed.
double g_cpu_per_speech_s = 0;

// Milliseconds from the end of the speech to its final, once per utterance: with silence
// after it until the engine ends the utterance itself (`stop` false), or with CloseStream
// right at its end, as the window's stop press sends it (`stop` true).
std::vector<double> measure(Backend &b, const QByteArray &speech, int utterances, bool stop) {
    std::vector<double> out;
    double cpu = 0, streamed_s = 0;
    const qint64 pid = b.process().processId();
    for (int u = 0; u < utterances; ++u) {
        const std::string tok = device_token(b.base_url(), kDevice, wire::AUTHORIZE_STT_PATH);
        WsClient ws(test_pki().ca);
        if (!ws.open(speech_socket_url(b.ws_url(), kDevice, tok), QString::fromStdString(kDevice),
                     QString::fromStdString(tok), 30000)) {
            std::fprintf(stderr, "socket: %s\n", ws.error.toStdString().c_str());
            continue;
        }
        auto finals = [&ws] { return ws.messages.filter("\"is_final\":true").size(); };
        // The speech in real time, then (without a stop) up to 6 s of silence.
        const QByteArray audio = stop ? speech : speech + QByteArray(6 * 32000, '\0');
        QElapsedTimer clock;
        clock.start();
        const double cpu_before = cpu_seconds(pid);
        qint64 speech_end = -1;
        qsizetype finals_before = 0;
        for (qsizetype at = 0, n = 0; at < audio.size(); at += 3200, ++n) {
            ws.send_binary(audio.mid(at, 3200));
            if (speech_end < 0 && at + 3200 >= speech.size() - kTrailingPause) {
                speech_end = clock.elapsed();
                finals_before = finals();
                cpu += cpu_seconds(pid) - cpu_before;
                streamed_s += static_cast<double>(speech_end) / 1000.0;
            }
            // The event loop runs until the next block is due (results arrive meanwhile).
            const qint64 due = (n + 1) * 100;
            while (clock.elapsed() < due)
                ws.wait_messages(ws.messages.size() + 1000,
                                 static_cast<int>(due - clock.elapsed()));
            if (speech_end >= 0 && finals() > finals_before)
                break;
        }
        if (stop) {
            ws.send_text(R"({"type": "CloseStream"})");
            while (finals() == finals_before && !ws.closed && clock.elapsed() < speech_end + 30000)
                ws.wait_messages(ws.messages.size() + 1, 10);
        }
        if (finals() > finals_before)
            out.push_back(static_cast<double>(clock.elapsed() - speech_end));
        if (!stop)
            ws.send_text(R"({"type": "CloseStream"})");
        ws.wait_closed(30000);
    }
    g_cpu_per_speech_s = streamed_s > 0 ? cpu / streamed_s : 0;
    return out;
}

// whisper.cpp's own decode of the speech (its pause left out, as the service's final hears it
// at the stop) on `threads` threads, from bench/whisper_decode.
std::string engine_alone(const std::string &model, const QByteArray &speech, int threads) {
    const QString pcm = QString::fromStdString(model) + ".pcm";
    QFile f(pcm);
    if (!f.open(QIODevice::WriteOnly))
        return "(no file)";
    f.write(speech.left(speech.size() - kTrailingPause));
    f.close();
    QProcess p;
    p.start(QCoreApplication::applicationDirPath() + "/whisper_decode",
            {QString::fromStdString(model), pcm, QString::number(threads), "3"});
    p.waitForFinished(300000);
    std::vector<double> ms, cpu;
    for (const QString &line : QString::fromUtf8(p.readAllStandardOutput()).split('\n')) {
        const QStringList w = line.split(' ');
        if (w.size() >= 4) {
            ms.push_back(w[0].toDouble());
            cpu.push_back(w[2].toDouble());
        }
    }
    char out[128];
    std::snprintf(out, sizeof out, "one decode p50 %.0f ms, %.2f CPU-s (%d threads)",
                  percentile(ms, 0.5), percentile(cpu, 0.5), threads);
    return out;
}

void print(const char *label, const char *how, const std::vector<double> &ms, Backend &b) {
    std::printf("%-36s %-22s p50 %6.0f ms  max %6.0f ms  (%zu)  service CPU %.2f s a second "
                "of speech\n",
                label, how, percentile(ms, 0.5), percentile(ms, 1.0), ms.size(),
                g_cpu_per_speech_s);
    const QStringList decodes = b.log().split('\n').filter("local speech: an utterance of");
    if (!decodes.isEmpty())
        std::printf("    %s\n", decodes.last().toStdString().c_str());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const int utterances = argc > 1 ? std::atoi(argv[1]) : 3;
    const std::string shapes = argc > 2 ? argv[2] : "base,small";
    const int threads = argc > 3 ? std::atoi(argv[3]) : 0;
    const QByteArray speech = spoken_english(
        "what is the difference between a process and a thread in an operating system");
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    const int cores = CPU_COUNT(&set);
    std::printf("service: %s; %d CPUs in the affinity mask\n",
                qEnvironmentVariable("ZELVORA_BENCH_BACKEND", "this build").toStdString().c_str(),
                cores);
    {
        Backend b(json{{"engines", {{"stt", "pocketsphinx"}}}});
        print("pocketsphinx (reference)", "stop -> final", measure(b, speech, utterances, true), b);
    }
    QTemporaryDir dir;
    const struct {
        const char *name;
        TinyWhisperShape shape;
    } all[] = {{"base", whisper_base_shape()}, {"small", whisper_small_shape()}};
    for (const auto &s : all) {
        if (shapes.find(s.name) == std::string::npos)
            continue;
        const std::string path = dir.filePath(QString(s.name) + ".bin").toStdString();
        write_tiny_whisper(path, s.shape);
        Backend b(json{{"engines", {{"stt", "whisper"}}},
                       {"whisper_model_file", path},
                       {"whisper_threads", threads}});
        const std::string label = std::string("whisper ") + s.name + " shape (random weights)";
        print(label.c_str(), "stop -> final", measure(b, speech, utterances, true), b);
        print(label.c_str(), "speech end -> final", measure(b, speech, utterances, false), b);
        std::printf("    whisper.cpp alone on the same audio: %s\n",
                    engine_alone(path, speech, cores).c_str());
    }
    return 0;
}

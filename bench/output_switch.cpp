// The default output changing while the other side of a call is recorded, as the user feels
// it: a headless PulseAudio with two outputs, a capture of the system sound running, and the
// default switched between them (as a headset that connects or is chosen). Each switch: the
// change -> the capture reads the new output's monitor, and a tone played into the new output
// at once -> its first sound heard. Reference from the same run: a new capture opened on the new
// output (what the next press did before the capture followed). The tone played right after each
// change is also counted: how much of it the capture heard. Usage: output_switch [SWITCHES]

#include "percentile.h"
#include "platform/system_audio.h"
#include "support/live_microphone.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <thread>
#include <vector>

using namespace zelvora;
using namespace zelvora::test;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

void pactl(const QStringList &args) {
    QProcess p;
    p.start("pactl", QStringList{"-s", qEnvironmentVariable("PULSE_SERVER")} + args);
    p.waitForFinished(10000);
}

// Loud samples heard since `armed` was set; the capture's callback watches for them.
struct Ear {
    std::atomic<bool> armed{false};
    std::atomic<bool> heard{false};
    std::atomic<std::size_t> loud{0}; // samples of the tone heard since armed
    SystemAudioCapture::Block block() {
        return [this](const std::int16_t *s, std::size_t n) {
            if (!armed)
                return;
            for (std::size_t i = 0; i < n; ++i)
                if (std::abs(int(s[i])) > 2000) {
                    heard = true;
                    ++loud;
                }
        };
    }
};

// Plays a 0.3 s tone into `sink` in the background.
QProcess *play_tone(const QString &sink, const QString &file) {
    auto *p = new QProcess;
    p->start("paplay", {"-s", qEnvironmentVariable("PULSE_SERVER"), "-d", sink, "--raw",
                        "--format=s16le", "--rate=16000", "--channels=1", file});
    p->waitForStarted(5000);
    return p;
}

bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds limit = 5s) {
    const auto until = Clock::now() + limit;
    while (!done() && Clock::now() < until)
        std::this_thread::sleep_for(1ms);
    return done();
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const int switches = argc > 1 ? std::atoi(argv[1]) : 10;
    LiveMicrophone mic; // its sound server: "out" is the default output
    QTemporaryDir dir;
    const QString tone = dir.path() + "/tone.raw";
    {
        std::vector<std::int16_t> s(16000 * 3 / 10);
        for (std::size_t i = 0; i < s.size(); ++i)
            s[i] =
                static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * i / 16000));
        QFile f(tone);
        f.open(QIODevice::WriteOnly);
        f.write(reinterpret_cast<const char *>(s.data()), static_cast<qint64>(s.size() * 2));
    }
    pactl({"load-module", "module-null-sink", "sink_name=headset", "rate=48000", "channels=2"});

    std::vector<double> follow_read, follow_heard, fresh_read, fresh_heard, follow_whole;
    // The tone's loud samples, as the capture would count them.
    const std::size_t tone_loud = [&] {
        std::size_t n = 0;
        for (std::size_t i = 0; i < 16000 * 3 / 10; ++i)
            if (std::abs(8000 * std::sin(2 * std::numbers::pi * 440 * double(i) / 16000)) > 2000)
                ++n;
        return n;
    }();
    Ear ear;
    auto capture = make_system_audio_capture();
    capture->open(ear.block(), {});
    for (int i = 0; i < switches; ++i) {
        const QString to = i % 2 == 0 ? "headset" : "out";
        const std::string monitor = to.toStdString() + ".monitor";

        // Followed by the running capture.
        ear.heard = false;
        ear.armed = false;
        ear.loud = 0;
        const auto changed = Clock::now();
        pactl({"set-default-sink", to});
        if (!wait_until([&] { return capture->source_name() == monitor; })) {
            std::fprintf(stderr, "the capture did not follow to %s\n", monitor.c_str());
            return 1;
        }
        follow_read.push_back(ms_since(changed));
        ear.armed = true;
        const auto played = Clock::now();
        std::unique_ptr<QProcess> player(play_tone(to, tone));
        wait_until([&] { return ear.heard.load(); });
        follow_heard.push_back(ms_since(played));
        player->waitForFinished(5000);
        std::this_thread::sleep_for(400ms);
        follow_whole.push_back(100.0 * double(ear.loud) / double(tone_loud));

        // Reference: a new capture opened on the output that is now the default.
        Ear fresh_ear;
        fresh_ear.armed = true;
        const auto opened = Clock::now();
        auto fresh = make_system_audio_capture();
        fresh->open(fresh_ear.block(), {});
        fresh_read.push_back(ms_since(opened));
        std::unique_ptr<QProcess> again(play_tone(to, tone));
        wait_until([&] { return fresh_ear.heard.load(); });
        fresh_heard.push_back(ms_since(opened));
        again->waitForFinished(5000);
        fresh->close();
        std::this_thread::sleep_for(200ms);
    }
    capture->close();
    std::printf("output switch, %d switches (p50 / p99 ms):\n", switches);
    std::printf("  followed: change -> new monitor read %.0f / %.0f, -> sound heard %.0f / %.0f\n",
                percentile(follow_read, 0.5), percentile(follow_read, 0.99),
                percentile(follow_heard, 0.5), percentile(follow_heard, 0.99));
    std::printf("  of the tone played right after the change, heard (%%): p50 %.0f, lowest %.0f\n",
                percentile(follow_whole, 0.5), percentile(follow_whole, 0.0));
    std::printf("  reference, a new capture: open -> reading %.0f / %.0f, -> sound heard "
                "%.0f / %.0f\n",
                percentile(fresh_read, 0.5), percentile(fresh_read, 0.99),
                percentile(fresh_heard, 0.5), percentile(fresh_heard, 0.99));
    return 0;
}

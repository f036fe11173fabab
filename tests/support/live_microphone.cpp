#include "support/live_microphone.h"

#include "support/audio_harness.h"

#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

extern char **environ;

namespace zelvora::test {

namespace {
constexpr int kBlockBytes = 640; // 20 ms of 16 kHz mono s16le

void write_file(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write " + path.toStdString());
}
} // namespace

LiveMicrophone::LiveMicrophone() {
    const QString dir = _dir.path();
    write_file(
        dir + "/default.pa",
        QStringLiteral(
            "load-module module-native-protocol-unix auth-anonymous=1 socket=%1/native\n"
            "load-module module-null-sink sink_name=out rate=24000 format=float32le channels=1\n"
            "load-module module-pipe-source source_name=mic file=%1/mic.fifo rate=16000 "
            "format=s16le channels=1\n"
            "set-default-sink out\n"
            "set-default-source mic\n")
            .arg(dir)
            .toUtf8());
    write_file(dir + "/asound.conf",
               QStringLiteral("pcm.!default { type pulse server \"unix:%1/native\" }\n"
                              "ctl.!default { type pulse server \"unix:%1/native\" }\n")
                   .arg(dir)
                   .toUtf8());
    start_user_pulseaudio(dir, _pulse, _monitor);
    QElapsedTimer t;
    t.start();
    while (!QFile::exists(dir + "/mic.fifo") && t.elapsed() < 10000)
        QThread::msleep(20);
    // Non-blocking and small: while no stream records, the server doesn't read the pipe, and
    // what is said then is dropped, as a real microphone's would be; at most one page (about
    // 130 ms) waits in the pipe when a stream opens.
    const int fd = ::open((dir + "/mic.fifo").toLocal8Bit().constData(), O_WRONLY | O_NONBLOCK);
    if (fd < 0)
        throw std::runtime_error("cannot open the microphone's pipe");
    ::fcntl(fd, F_SETPIPE_SZ, 4096);
    _writer = std::thread([this, fd] { feed(fd); });
    qputenv("ALSA_CONFIG_PATH", (dir + "/asound.conf").toUtf8());
    qputenv("PULSE_SERVER", ("unix:" + dir + "/native").toUtf8());
}

LiveMicrophone::~LiveMicrophone() {
    _stop = true;
    if (_writer.joinable())
        _writer.join();
    if (_speaker_reader > 0) {
        ::kill(_speaker_reader, SIGTERM);
        ::waitpid(_speaker_reader, nullptr, 0);
    }
    if (_speaker_thread.joinable())
        _speaker_thread.join();
    for (QProcess *p : {&_monitor, &_pulse}) {
        p->terminate();
        if (!p->waitForFinished(3000)) {
            p->kill();
            p->waitForFinished(2000);
        }
    }
}

std::chrono::steady_clock::time_point LiveMicrophone::say(const QByteArray &samples) {
    std::lock_guard lock(_mutex);
    _speech += samples;
    return std::chrono::steady_clock::now();
}

void LiveMicrophone::hear_speakers(double gain) {
    _speaker_gain = gain;
    if (_speaker_reader > 0)
        return;
    int fds[2];
    if (::pipe(fds) != 0)
        throw std::runtime_error("cannot make the speakers' pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const char *argv[] = {"parec",        "-d",           "out.monitor",    "--raw",
                          "--rate=16000", "--channels=1", "--format=s16le", "--latency-msec=20",
                          nullptr};
    const int spawned = ::posix_spawnp(&_speaker_reader, "parec", &actions, nullptr,
                                       const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        _speaker_reader = -1;
        throw std::runtime_error("cannot start parec for the speakers");
    }
    _speaker_thread = std::thread([this, fd = fds[0]] {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
            std::lock_guard lock(_mutex);
            _from_speakers.append(buffer, n);
            // A reader that got ahead of the microphone keeps only the newest 40 ms.
            if (_from_speakers.size() > 8 * kBlockBytes)
                _from_speakers.remove(0, _from_speakers.size() - 2 * kBlockBytes);
        }
        ::close(fd);
    });
}

bool LiveMicrophone::speaking() const {
    std::lock_guard lock(_mutex);
    return !_speech.isEmpty();
}

// 20 ms blocks on a steady clock: silence, or the next piece of what was said.
void LiveMicrophone::feed(int fd) {
    using clock = std::chrono::steady_clock;
    auto next = clock::now();
    const QByteArray silence(kBlockBytes, '\0');
    while (!_stop) {
        QByteArray block;
        QByteArray speakers;
        {
            std::lock_guard lock(_mutex);
            block = _speech.left(kBlockBytes);
            _speech.remove(0, block.size());
            speakers = _from_speakers.left(kBlockBytes);
            _from_speakers.remove(0, speakers.size());
        }
        block += silence.left(kBlockBytes - block.size());
        const double gain = _speaker_gain;
        auto *out = reinterpret_cast<std::int16_t *>(block.data());
        const auto *in = reinterpret_cast<const std::int16_t *>(speakers.constData());
        for (qsizetype i = 0; i < speakers.size() / 2; ++i)
            out[i] = static_cast<std::int16_t>(
                std::clamp(int(out[i]) + int(in[i] * gain), -32768, 32767));
        // A full pipe drops the block whole (pipe writes of up to a page are atomic).
        const ssize_t n = ::write(fd, block.constData(), static_cast<size_t>(block.size()));
        _read_in_a_row = n == block.size() ? _read_in_a_row + 1 : 0;
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
    }
    ::close(fd);
}

} // namespace zelvora::test

/*
 * Gives a test process a sound card made of files, and speech to feed it. The constructor writes
 * the capture samples, the server's script and ALSA's configuration into one directory, starts the
 * server there, then points ALSA at that configuration. The socket path in that directory ties
 * files and processes together. The speech helpers stand apart and return raw bytes that fit the
 * capture argument.
 */
#include "support/audio_harness.h"

#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <stdexcept>

namespace zelvora::test {

namespace {
void write(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write " + path.toStdString());
}
} // namespace

void start_user_pulseaudio(const QString &dir, QProcess &pulse, QProcess &monitor) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // HOME and the runtime directory keep the user's own PulseAudio settings out; PULSE_SERVER
    // leads parec, given the same environment below, to this server.
    env.insert("HOME", dir);
    env.insert("XDG_RUNTIME_DIR", dir);
    env.insert("PULSE_SERVER", "unix:" + dir + "/native");
    pulse.setProcessEnvironment(env);
    pulse.setProcessChannelMode(QProcess::MergedChannels);
    pulse.start("pulseaudio", {"-n", "-F", dir + "/default.pa", "--daemonize=no",
                               "--exit-idle-time=-1", "--disable-shm=yes"});
    if (!pulse.waitForStarted(5000))
        throw std::runtime_error("pulseaudio did not start");
    // waitForStarted() only proves the launch; clients can connect once the socket exists, so that
    // is polled for up to 10 s.
    QElapsedTimer t;
    t.start();
    while (!QFile::exists(dir + "/native") && t.elapsed() < 10000)
        QThread::msleep(20);
    if (!QFile::exists(dir + "/native"))
        throw std::runtime_error("pulseaudio did not open its socket");
    // A reader of the sink's monitor, or the first write may stall for seconds.
    monitor.setProcessEnvironment(env);
    monitor.start("parec", {"-d", "out.monitor", "--latency-msec=20", "/dev/null"});
    monitor.waitForStarted(5000);
}

AudioHarness::AudioHarness(const QByteArray &capture) {
    const QString dir = _dir.path();
    write(dir + "/in.raw", capture);
    write(dir + "/default.pa",
          QStringLiteral(
              "load-module module-native-protocol-unix auth-anonymous=1 socket=%1/native\n"
              "load-module module-null-sink sink_name=out rate=24000 format=float32le channels=1\n"
              "load-module module-null-source source_name=in rate=16000 format=s16le channels=1\n"
              "set-default-sink out\n"
              "set-default-source in\n")
              .arg(dir)
              .toUtf8());
    // The server's null devices only keep time: the file plugin saves what is played and puts
    // in.raw in place of what is captured. One arg() call fills all four %1 markers.
    write(dir + "/asound.conf",
          QStringLiteral("pcm.pulse_dev { type pulse server \"unix:%1/native\" }\n"
                         "ctl.pulse_dev { type pulse server \"unix:%1/native\" }\n"
                         "pcm.!default {\n"
                         "  type asym\n"
                         "  playback.pcm { type file slave.pcm \"pulse_dev\" file "
                         "\"%1/played.raw\" format \"raw\" }\n"
                         "  capture.pcm { type file slave.pcm \"pulse_dev\" file \"/dev/null\" "
                         "infile \"%1/in.raw\" format \"raw\" }\n"
                         "}\n")
              .arg(dir)
              .toUtf8());
    start_user_pulseaudio(dir, _pulse, _monitor);
    qputenv("ALSA_CONFIG_PATH", (dir + "/asound.conf").toUtf8());
}

AudioHarness::~AudioHarness() {
    // The reader goes before the server it is connected to. Both are ended before `_dir`, declared
    // first and so destroyed last, is removed.
    for (QProcess *p : {&_monitor, &_pulse}) {
        p->terminate();
        if (!p->waitForFinished(3000)) {
            p->kill();
            p->waitForFinished(2000);
        }
    }
}

QByteArray spoken_english(const QString &text) {
    QTemporaryDir dir;
    const QString wav = dir.path() + "/q.wav", raw = dir.path() + "/q.raw";
    // The padding is 0.3 s before and 0.5 s after: 4800 and 8000 frames, so 9600 and 16000 bytes
    // at two bytes a frame.
    if (QProcess::execute("espeak-ng", {"-v", "en-us+klatt", "-s", "175", "-w", wav, text}) != 0 ||
        QProcess::execute("sox", {"-D", wav, "-r", "16000", "-c", "1", "-b", "16", "-e",
                                  "signed-integer", "-t", "raw", raw, "pad", "0.3", "0.5"}) != 0)
        throw std::runtime_error("espeak-ng or sox failed");
    QFile f(raw);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray spoken_german(const QString &text, double pause_s) {
    QTemporaryDir dir;
    const QString wav = dir.path() + "/q.wav", raw = dir.path() + "/q.raw";
    // QString::number() writes a dot in any locale: a pause_s of 1.5 gives "1.5", which is 24000
    // frames or 48000 bytes of silence.
    if (QProcess::execute("espeak-ng", {"-v", "de", "-w", wav, text}) != 0 ||
        QProcess::execute("sox",
                          {"-D", wav, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer",
                           "-t", "raw", raw, "pad", "0.3", QString::number(pause_s)}) != 0)
        throw std::runtime_error("espeak-ng or sox failed");
    QFile f(raw);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace zelvora::test

#pragma once
// A headless audio device for the process: a user-mode PulseAudio with a null sink and a
// null source gives the clock, and ALSA's default device reads capture from a raw 16 kHz
// mono s16le file (paced at 100 ms per 1600 frames) and writes what is played to a file.
// Create it before anything starts PortAudio in the process.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace zelvora::test {

class AudioHarness {
public:
    // capture: the raw samples the microphone delivers, then silence.
    explicit AudioHarness(const QByteArray &capture);
    ~AudioHarness();
    QString played_path() const { return _dir.path() + "/played.raw"; }
    // The server's address for libpulse clients (PULSE_SERVER, pactl -s); its default sink is
    // the null sink "out".
    QString pulse_server() const { return "unix:" + _dir.path() + "/native"; }

private:
    QTemporaryDir _dir;
    QProcess _pulse;
    QProcess _monitor;
};

// Starts a user-mode PulseAudio from `dir`/default.pa (its socket `dir`/native, a sink named
// "out") and a reader of the sink's monitor; throws when the server doesn't come up.
void start_user_pulseaudio(const QString &dir, QProcess &pulse, QProcess &monitor);

// 16 kHz mono s16le speech of `text` from espeak-ng, with a little silence around it.
QByteArray spoken_english(const QString &text);
// The same in German, `pause_s` of silence after it.
QByteArray spoken_german(const QString &text, double pause_s);

} // namespace zelvora::test

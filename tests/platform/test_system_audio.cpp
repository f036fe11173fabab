// System audio: the Linux capture against a user-mode PulseAudio whose default sink is a null
// sink (speech played into it with paplay must come out of the capture), and the conversions
// and reasons of the Windows and macOS layers, which run everywhere.

#include "platform/system_audio.h"
#include "support/audio_harness.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>
#include <stdexcept>

using namespace zelvora;
using namespace zelvora::test;

namespace {

using Samples = std::vector<std::int16_t>;

Samples samples_of(const QByteArray &raw) {
    Samples out(static_cast<std::size_t>(raw.size()) / 2);
    std::memcpy(out.data(), raw.constData(), out.size() * 2);
    return out;
}

double energy(const Samples &s) {
    double e = 0;
    for (std::int16_t v : s)
        e += double(v) * v;
    return e;
}

// First and last 10 ms window whose RMS passes `threshold`, in samples; {0, 0} for none.
std::pair<std::size_t, std::size_t> sound_span(const Samples &s, double threshold = 300) {
    constexpr std::size_t kWindow = 160;
    std::size_t first = 0, last = 0;
    bool found = false;
    for (std::size_t at = 0; at + kWindow <= s.size(); at += kWindow) {
        double e = 0;
        for (std::size_t i = at; i < at + kWindow; ++i)
            e += double(s[i]) * s[i];
        if (std::sqrt(e / kWindow) > threshold) {
            if (!found)
                first = at;
            found = true;
            last = at + kWindow;
        }
    }
    return {first, last};
}

// What a capture delivered, gathered on its thread.
struct Collector {
    std::mutex mutex;
    Samples samples;
    std::vector<std::size_t> block_sizes;
    std::vector<std::string> failures;

    SystemAudioCapture::Block block() {
        return [this](const std::int16_t *s, std::size_t n) {
            std::lock_guard lock(mutex);
            samples.insert(samples.end(), s, s + n);
            block_sizes.push_back(n);
        };
    }
    SystemAudioCapture::Failure failure() {
        return [this](const std::string &reason) {
            std::lock_guard lock(mutex);
            failures.push_back(reason);
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return samples.size();
    }
};

// A user-mode PulseAudio for this process's libpulse clients.
class SystemAudioTest : public ::testing::Test {
protected:
    AudioHarness harness{QByteArray()};
    QTemporaryDir dir;
    QByteArray old_server = qgetenv("PULSE_SERVER");

    void SetUp() override { qputenv("PULSE_SERVER", harness.pulse_server().toUtf8()); }
    void TearDown() override {
        if (old_server.isNull())
            qunsetenv("PULSE_SERVER");
        else
            qputenv("PULSE_SERVER", old_server);
    }
    QString pactl(const QStringList &args) {
        QProcess p;
        p.start("pactl", QStringList{"-s", harness.pulse_server()} + args);
        p.waitForFinished(10000);
        EXPECT_EQ(p.exitCode(), 0)
            << args.join(' ').toStdString() << ": " << p.readAllStandardError().toStdString();
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }
    // Plays 16 kHz mono s16le samples into `sink` and returns when they have been played.
    void play(const Samples &s, const QString &sink) {
        const QString path = dir.path() + "/play.raw";
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(reinterpret_cast<const char *>(s.data()), static_cast<qint64>(s.size() * 2));
        f.close();
        EXPECT_EQ(
            QProcess::execute("paplay", {"-s", harness.pulse_server(), "-d", sink, "--raw",
                                         "--format=s16le", "--rate=16000", "--channels=1", path}),
            0);
    }
    // Until `collector` holds `count` samples more than `from`, for at most 10 s.
    static void wait_for(Collector &collector, std::size_t from, std::size_t count) {
        QElapsedTimer t;
        t.start();
        while (collector.count() < from + count && t.elapsed() < 10000)
            QThread::msleep(10);
    }
};

Samples tone(double seconds, double hz = 440, double amplitude = 8000) {
    Samples s(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<std::int16_t>(amplitude *
                                         std::sin(2 * std::numbers::pi * hz * double(i) / 16000));
    return s;
}

} // namespace

// The question comes out of the capture whole: its sound as long and as strong as played, in
// blocks of the small fragment asked for, and nothing after close.
TEST_F(SystemAudioTest, SpeechPlayedIntoTheDefaultOutputArrives) {
    const Samples speech = samples_of(spoken_english("what is the capital of france"));
    ASSERT_GT(speech.size(), 16000u);
    Collector got;
    auto capture = make_system_audio_capture();
    capture->open(got.block(), got.failure());
    EXPECT_EQ(capture->source_name(), "out.monitor");
    play(speech, "out");
    wait_for(got, got.count(), 16000 / 2); // the half second after: the tail has come
    capture->close();

    const Samples heard = [&] {
        std::lock_guard lock(got.mutex);
        return got.samples;
    }();
    const auto [s0, s1] = sound_span(speech);
    const auto [h0, h1] = sound_span(heard);
    ASSERT_GT(h1, h0) << "nothing was heard";
    EXPECT_NEAR(double(h1 - h0), double(s1 - s0), 0.05 * 16000)
        << "the sound lasts as long as played (in samples)";
    const double ratio = energy(heard) / energy(speech);
    EXPECT_GT(ratio, 0.8);
    EXPECT_LT(ratio, 1.25);
    std::size_t largest = 0;
    for (std::size_t n : got.block_sizes)
        largest = std::max(largest, n);
    EXPECT_LE(largest, 800u) << "blocks of at most 50 ms: the small fragment was granted";
    EXPECT_TRUE(got.failures.empty());

    const std::size_t after_close = got.count();
    QThread::msleep(100);
    EXPECT_EQ(got.count(), after_close) << "no block after close";
    capture->close(); // a second close does nothing
}

// The capture follows the default output while it runs: a headset chosen mid-recording is
// heard and the former output no longer; when the headset goes away the
// capture goes back to the output the server falls back to; only when no output is left does
// it end, and says why.
TEST_F(SystemAudioTest, TheCaptureFollowsTheDefaultOutputUntilNoneIsLeft) {
    Collector got;
    auto capture = make_system_audio_capture();
    capture->open(got.block(), got.failure());
    EXPECT_EQ(capture->source_name(), "out.monitor");

    const QString headset =
        pactl({"load-module", "module-null-sink", "sink_name=headset", "rate=48000", "channels=2"});
    pactl({"set-default-sink", "headset"});
    QElapsedTimer switched;
    switched.start();
    while (capture->source_name() != "headset.monitor" && switched.elapsed() < 5000)
        QThread::msleep(5);
    EXPECT_EQ(capture->source_name(), "headset.monitor");

    std::size_t before = got.count();
    play(tone(0.5), "out");
    play(tone(0.5), "headset");
    wait_for(got, before, 16000 + 16000 / 2);
    Samples heard;
    {
        std::lock_guard lock(got.mutex);
        heard.assign(got.samples.begin() + static_cast<long>(before), got.samples.end());
    }
    const auto [h0, h1] = sound_span(heard);
    EXPECT_GT(h1, h0) << "the new default output is heard";
    EXPECT_NEAR(double(h1 - h0), 0.5 * 16000, 0.05 * 16000) << "and the former one is not";

    // The headset is unplugged: the server falls back to "out", and so does the capture.
    pactl({"unload-module", headset});
    switched.restart();
    while (capture->source_name() != "out.monitor" && switched.elapsed() < 5000)
        QThread::msleep(5);
    EXPECT_EQ(capture->source_name(), "out.monitor");
    before = got.count();
    play(tone(0.5), "out");
    wait_for(got, before, 16000 / 2);
    {
        std::lock_guard lock(got.mutex);
        const Samples after_loss(got.samples.begin() + static_cast<long>(before),
                                 got.samples.end());
        EXPECT_GT(sound_span(after_loss).second, 0u) << "the fallback output is heard";
        EXPECT_TRUE(got.failures.empty()) << got.failures.front();
    }

    // The last output goes: the capture ends and says why.
    const QString modules = pactl({"list", "short", "modules"});
    QString out_module;
    for (const QString &line : modules.split('\n'))
        if (line.contains("sink_name=out"))
            out_module = line.section('\t', 0, 0);
    ASSERT_FALSE(out_module.isEmpty()) << modules.toStdString();
    pactl({"unload-module", out_module});
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 5000) {
        {
            std::lock_guard lock(got.mutex);
            if (!got.failures.empty())
                break;
        }
        QThread::msleep(10); // unlocked: the capture's thread reports under this mutex
    }
    {
        std::lock_guard lock(got.mutex);
        ASSERT_EQ(got.failures.size(), 1u);
        EXPECT_EQ(got.failures[0],
                  "system audio from out.monitor ended: the output device went away");
    }
    capture->close();
}

TEST(SystemAudio, OpenWithoutASoundServerSaysWhy) {
    const QByteArray old = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", "unix:/nonexistent/zelvora-test/native");
    bool called = false;
    auto capture = make_system_audio_capture();
    try {
        capture->open([&](const std::int16_t *, std::size_t) { called = true; },
                      [&](const std::string &) { called = true; });
        ADD_FAILURE() << "opened without a server";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "cannot connect to the sound server: Connection refused");
    }
    EXPECT_FALSE(called);
    EXPECT_EQ(capture->source_name(), "");
    capture->close();
    if (old.isNull())
        qunsetenv("PULSE_SERVER");
    else
        qputenv("PULSE_SERVER", old);
}

// ---- The Windows layer's conversions ----

TEST(SystemAudioConversion, WindowsMixFormats) {
    const struct {
        const char *name;
        unsigned tag;
        bool sub_float;
        int bits, valid, channels, rate, align;
        SampleType type; // when accepted
        const char *refusal;
    } cases[] = {
        {"extensible float stereo", kWaveFormatExtensible, true, 32, 32, 2, 48000, 8,
         SampleType::float32, nullptr},
        {"plain float", kWaveFormatFloat, false, 32, 0, 2, 44100, 8, SampleType::float32, nullptr},
        {"16-bit PCM", kWaveFormatPcm, false, 16, 16, 2, 48000, 4, SampleType::int16, nullptr},
        {"24 in 32", kWaveFormatExtensible, false, 32, 24, 6, 48000, 24, SampleType::int32,
         nullptr},
        {"packed 24", kWaveFormatExtensible, false, 24, 24, 2, 96000, 6, SampleType::int24,
         nullptr},
        {"64-bit float", kWaveFormatExtensible, true, 64, 64, 2, 48000, 16, SampleType::float32,
         "unsupported output format: format tag 65534 (float), 64 bits (64 valid), 2 channels, "
         "48000 Hz"},
        {"8-bit PCM", kWaveFormatPcm, false, 8, 8, 1, 8000, 1, SampleType::float32,
         "unsupported output format: format tag 1, 8 bits (8 valid), 1 channels, 8000 Hz"},
        {"frame too small", kWaveFormatFloat, false, 32, 32, 2, 48000, 4, SampleType::float32,
         "inconsistent output format: format tag 3, 32 bits (32 valid), 2 channels, 48000 Hz, "
         "4 bytes a frame"},
    };
    for (const auto &c : cases) {
        if (c.refusal) {
            try {
                windows_frame_format(c.tag, c.sub_float, c.bits, c.valid, c.channels, c.rate,
                                     c.align);
                ADD_FAILURE() << c.name << " accepted";
            } catch (const std::runtime_error &e) {
                EXPECT_STREQ(e.what(), c.refusal) << c.name;
            }
            continue;
        }
        const FrameFormat f =
            windows_frame_format(c.tag, c.sub_float, c.bits, c.valid, c.channels, c.rate, c.align);
        EXPECT_EQ(f, (FrameFormat{c.type, c.channels, c.rate, c.align})) << c.name;
    }
}

// One frame of each layout, the channels averaged: full scale, half and the negative end.
TEST(SystemAudioConversion, FramesToMono) {
    std::vector<unsigned char> bytes;
    auto put = [&](const void *p, std::size_t n) {
        const auto *b = static_cast<const unsigned char *>(p);
        bytes.insert(bytes.end(), b, b + n);
    };
    const struct {
        const char *name;
        FrameFormat format;
        std::function<void()> fill; // two frames
        float first, second;
    } cases[] = {
        {"float32 stereo",
         {SampleType::float32, 2, 48000, 8},
         [&] {
             const float f[] = {1.0f, 0.0f, -0.25f, -0.75f};
             put(f, sizeof f);
         },
         0.5f,
         -0.5f},
        {"int16 stereo",
         {SampleType::int16, 2, 48000, 4},
         [&] {
             const std::int16_t v[] = {16384, 16384, -32768, 0};
             put(v, sizeof v);
         },
         0.5f,
         -0.5f},
        {"int24 packed mono",
         {SampleType::int24, 1, 48000, 3},
         [&] {
             const unsigned char v[] = {0x00, 0x00, 0x40, 0x00, 0x00, 0x80}; // +0.5, -1
             put(v, sizeof v);
         },
         0.5f,
         -1.0f},
        {"int32 with padding bytes",
         {SampleType::int32, 1, 48000, 8},
         [&] {
             const std::int32_t v[] = {1 << 30, 0x7fffffff, -(1 << 30), 0};
             put(v, sizeof v); // each frame: the sample, then four bytes of padding
         },
         0.5f,
         -0.5f},
    };
    for (const auto &c : cases) {
        bytes.clear();
        c.fill();
        std::vector<float> out{9.0f}; // appended after what is there
        frames_to_mono(bytes.data(), 2, c.format, out);
        ASSERT_EQ(out.size(), 3u) << c.name;
        EXPECT_EQ(out[0], 9.0f) << c.name;
        EXPECT_NEAR(out[1], c.first, 1e-6) << c.name;
        EXPECT_NEAR(out[2], c.second, 1e-6) << c.name;
    }
    const float in[] = {0.0f, 1.0f, -1.0f, 2.0f, -2.0f, 0.5f, 1.0f / 65536};
    std::int16_t out[7];
    float_to_s16(in, 7, out);
    EXPECT_EQ(std::vector<std::int16_t>(out, out + 7),
              (std::vector<std::int16_t>{0, 32767, -32768, 32767, -32768, 16384, 0}));
}

// A 48 kHz stereo tone in device-sized pieces comes out as the same tone at 16 kHz: a third as
// many samples, the same pitch and strength.
TEST(SystemAudioConversion, ResamplesToSixteenKilohertz) {
    const struct {
        int rate;
        std::size_t piece; // frames per device packet
    } cases[] = {{48000, 480}, {44100, 441}, {16000, 160}, {96000, 1024}};
    for (const auto &c : cases) {
        Samples out;
        SystemAudioConverter converter(
            {SampleType::float32, 2, c.rate, 8},
            [&](const std::int16_t *s, std::size_t n) { out.insert(out.end(), s, s + n); });
        const std::size_t total = static_cast<std::size_t>(c.rate); // one second
        std::vector<float> frames;
        for (std::size_t i = 0; i < total; ++i) {
            const float v = 0.5f * static_cast<float>(
                                       std::sin(2 * std::numbers::pi * 440 * double(i) / c.rate));
            frames.push_back(v);
            frames.push_back(v);
        }
        for (std::size_t at = 0; at < total; at += c.piece)
            converter.convert(frames.data() + 2 * at, std::min(c.piece, total - at));
        converter.silence(static_cast<std::size_t>(c.rate) / 10);
        // One second and a tenth in, less what the converter still holds (a few ms).
        EXPECT_NEAR(double(out.size()), 17600.0, 200.0) << c.rate;
        // Upward zero crossings in the steady middle: 440 a second.
        int crossings = 0;
        for (std::size_t i = 4000; i < 12000; ++i)
            crossings += out[i - 1] < 0 && out[i] >= 0;
        EXPECT_NEAR(crossings, 220, 2) << c.rate;
        double peak = 0;
        for (std::size_t i = 4000; i < 12000; ++i)
            peak = std::max(peak, std::abs(double(out[i])));
        EXPECT_NEAR(peak, 16384, 400) << c.rate;
        double tail = 0;
        for (std::size_t i = out.size() - 800; i < out.size(); ++i)
            tail = std::max(tail, std::abs(double(out[i])));
        EXPECT_LT(tail, 100) << c.rate << ": silence after the tone";
    }
}

// ---- The macOS layer's reasons ----

TEST(SystemAudioReasons, MacOs) {
    EXPECT_EQ(mac_system_audio_support(12),
              "system audio needs macOS 13 or later (this is macOS 12)");
    EXPECT_EQ(mac_system_audio_support(13), "");
    EXPECT_EQ(mac_system_audio_support(15), "");
    EXPECT_EQ(mac_system_audio_failure(kScStreamErrorUserDeclined, "The user declined TCCs"),
              mac_screen_recording_denied());
    EXPECT_NE(mac_screen_recording_denied().find(
                  "Datenschutz & Sicherheit → Bildschirm- & Systemaudioaufnahme"),
              std::string::npos);
    EXPECT_EQ(mac_system_audio_failure(-3805, "The stream failed to start"),
              "ScreenCaptureKit: The stream failed to start (-3805)");
    EXPECT_EQ(mac_system_audio_failure(-3802, ""), "ScreenCaptureKit: error (-3802)");
}

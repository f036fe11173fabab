// The real program as an X11 desktop sees it: the zelvora binary under Xvfb with a home of its
// own, and no backend (showing the window needs none). Its window shows; its class is the
// application id that zelvora.desktop names; the log says plainly that it cannot hide from
// screen capture here, and a grab of the root window does show it.

#include "platform/capture_exclusion.h"
#include "support/temp_home.h"
#include "support/wait.h"
#include "support/xvfb.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace zelvora;
using namespace zelvora::test;

namespace {

QString output_of(const QString &program, const QStringList &args, const QProcessEnvironment &env) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, args);
    p.waitForFinished(10000);
    return QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
}

// The Key=value lines of a desktop entry's main group.
QString desktop_value(const QByteArray &entry, const QString &key) {
    for (const QByteArray &line : entry.split('\n'))
        if (line.startsWith(key.toUtf8() + "="))
            return QString::fromUtf8(line.mid(key.size() + 1)).trimmed();
    return {};
}

// The program's environment for a run on `x` with a home of its own. ctest runs this suite on
// the offscreen platform, and a child inherits it: the program would then draw its window where
// no X client can find it.
QProcessEnvironment x11_environment(const TempHome &home, const Xvfb &x) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("DISPLAY", x.display());
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.remove("WAYLAND_DISPLAY");
    return env;
}

} // namespace

TEST(ProgramUnderX11, ShowsWithItsClassAndSaysItCannotHide) {
    Xvfb x(QStringLiteral("1280x800x24"));
    TempHome home;
    // A returning user's start: its settings and its models are there, so neither the guide
    // nor the models' setup opens over the overlay (they greet a first start: tests of their
    // own), and the root grab sees the overlay alone.
    QDir().mkpath(home.zelvora() + "/models");
    write_file(home.zelvora() + "/config.json", "{}");
    write_file(home.zelvora() + "/models/ggml-base.bin", "x");
    write_file(home.zelvora() + "/models/qwen2.5-0.5b-instruct-q4_k_m.gguf", "x");
    // Started under another file name: the window's class must come from the program itself,
    // not from the name it was started by.
    QTemporaryDir bin;
    ASSERT_TRUE(QFile::link(QStringLiteral(ZELVORA_BINARY), bin.path() + "/zelvora-e2e"));

    const QProcessEnvironment env = x11_environment(home, x);
    QProcess program;
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel); // its log, beside ours
    program.start(bin.path() + "/zelvora-e2e", {});
    ASSERT_TRUE(program.waitForStarted(5000));
    auto stop = qScopeGuard([&] {
        program.terminate();
        program.waitForFinished(5000);
    });

    QString window;
    ASSERT_TRUE(pump_until(
        [&] {
            // The overlay among the program's windows (at the first start the models' setup and
            // the guide show beside it): its class and its title.
            window =
                output_of("xdotool",
                          {"search", "--all", "--onlyvisible", "--class", "--name", "^zelvora$"},
                          env)
                    .section('\n', 0, 0);
            return !window.isEmpty();
        },
        15000))
        << "no window of the program's on " << x.display().toStdString();

    // WM_CLASS is (instance, class): the instance follows the file name, the class is the
    // application id, and the launcher's StartupWMClass must name it for the desktop to tie
    // the window to zelvora.desktop.
    const QString wm_class = output_of("xprop", {"-id", window, "WM_CLASS"}, env);
    EXPECT_EQ(wm_class, "WM_CLASS(STRING) = \"zelvora-e2e\", \"zelvora\"");
    const QByteArray entry =
        read_file(QStringLiteral(ZELVORA_SOURCE_DIR) + "/packaging/zelvora.desktop");
    EXPECT_EQ(desktop_value(entry, "StartupWMClass"), "zelvora");
    EXPECT_EQ(output_of("xprop", {"-id", window, "_NET_WM_NAME"}, env),
              "_NET_WM_NAME(UTF8_STRING) = \"zelvora\"");

    const QString info = output_of("xwininfo", {"-id", window}, env);
    EXPECT_TRUE(info.contains("Map State: IsViewable")) << info.toStdString();
    EXPECT_TRUE(info.contains(QRegularExpression("Width: 340\\s+Height: 600")))
        << info.toStdString();

    const QString log_path = home.zelvora() + "/app.log";
    const QString hiding =
        QStringLiteral("[INFO] zelvora.capture: Cannot hide from screen capture here: ") +
        QString::fromStdString(linux_capture_support().reason);
    EXPECT_TRUE(pump_until([&] { return read_file(log_path).contains(hiding.toUtf8()); }))
        << read_file(log_path).toStdString();
    EXPECT_FALSE(read_file(log_path).contains("Hidden from screen capture"));
    EXPECT_TRUE(
        read_file(log_path).contains("[INFO] zelvora.app: Hotkey registered: <ctrl>+<shift>+r"));

    // What the log says holds: any X client reads the overlay off the root window, pixel for
    // pixel. Waits for the window to be painted (more than a flat background).
    QStringList grab;
    ASSERT_TRUE(pump_until([&] {
        grab = output_of(QStringLiteral(ZELVORA_ROOT_GRAB), {window}, env).split(' ');
        return grab.size() == 3 && grab[2].toInt() > 8;
    })) << grab.join(' ').toStdString();
    EXPECT_EQ(grab[0], grab[1]) << "pixels of the overlay that the root grab shows, of all";
    EXPECT_EQ(grab[1].toLong(), 340L * 600) << "the whole window is on the screen";
    EXPECT_EQ(program.state(), QProcess::Running);
}

// A user's first start (no settings file yet) opens the guide beside the window, covering none
// of it; a later start opens only the window.
TEST(ProgramUnderX11, TheGuideGreetsTheFirstStartOnly) {
    Xvfb x(QStringLiteral("1280x800x24"));
    TempHome home;
    const QProcessEnvironment env = x11_environment(home, x);
    const auto visible = [&](const QString &title) {
        return output_of("xdotool", {"search", "--onlyvisible", "--name", "^" + title + "$"}, env)
            .section('\n', 0, 0);
    };
    const auto frame_of = [&](const QString &id) {
        const QString info = output_of("xwininfo", {"-id", id}, env);
        const auto value = [&](const char *name) {
            const QRegularExpression re(QStringLiteral("%1:\\s+(-?\\d+)").arg(name));
            return re.match(info).captured(1).toInt();
        };
        return QRect(value("Absolute upper-left X"), value("Absolute upper-left Y"), value("Width"),
                     value("Height"));
    };
    const QString guide_title = QString::fromUtf8("zelvora — Anleitung");
    for (const bool first : {true, false}) {
        QProcess program;
        program.setProcessEnvironment(env);
        program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        program.start(QStringLiteral(ZELVORA_BINARY), {});
        ASSERT_TRUE(program.waitForStarted(5000));
        const QString log_path = home.zelvora() + "/app.log";
        QString window;
        ASSERT_TRUE(pump_until([&] { return !(window = visible("zelvora")).isEmpty(); }, 15000));
        QString guide;
        if (first) {
            ASSERT_TRUE(pump_until([&] { return !(guide = visible(guide_title)).isEmpty(); }))
                << "no guide at the first start";
            EXPECT_FALSE(frame_of(guide).intersects(frame_of(window)))
                << "the guide covers the window";
        } else {
            // Everything the first paint starts has run: a guide would be on show by now.
            ASSERT_TRUE(pump_until(
                [&] {
                    return read_file(log_path).count("Capture prepared for the first press") == 2;
                },
                20000));
            pump(500);
            EXPECT_TRUE(visible(guide_title).isEmpty()) << "the guide came again";
        }
        program.terminate();
        EXPECT_TRUE(program.waitForFinished(5000));
    }
}

// What the program maps once it is shown and ready for the first press: nothing that only the
// screen's text (Tesseract, Leptonica), a call's echo canceller (WebRTC) or PortAudio's probe
// of the sound devices (ALSA's plugins: the AC-3 encoder with libavcodec, librsvg under it, JACK,
// OSS) needs. Each of them would cost every start, pressed or not.
TEST(ProgramUnderX11, ReadyForThePressWithoutTheLibrariesOfTheScreenTheCallOrTheProbe) {
    Xvfb x(QStringLiteral("1280x800x24"));
    TempHome home;
    const QProcessEnvironment env = x11_environment(home, x);
    QProcess program;
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(QStringLiteral(ZELVORA_BINARY), {});
    ASSERT_TRUE(program.waitForStarted(5000));
    auto stop = qScopeGuard([&] {
        program.terminate();
        program.waitForFinished(5000);
    });

    const QString log_path = home.zelvora() + "/app.log";
    ASSERT_TRUE(pump_until(
        [&] { return read_file(log_path).contains("Capture prepared for the first press"); },
        20000))
        << read_file(log_path).toStdString();
    const QString maps =
        QString::fromUtf8(read_file(QStringLiteral("/proc/%1/maps").arg(program.processId())));
    ASSERT_TRUE(maps.contains("libportaudio.so")) << "the capture was prepared in the program";
    for (const char *library : {"libtesseract.so", "liblept.so", "libwebrtc_audio_processing.so",
                                "libavcodec.so", "librsvg-2.so", "/alsa-lib/libasound_module_"})
        EXPECT_FALSE(maps.contains(QLatin1String(library))) << library << " is mapped idle";
}

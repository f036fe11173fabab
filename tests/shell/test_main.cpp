// The real program started with a home of its own: it settles its device identifier,
// writes its settings and logs, and stays up showing its window.

#include "support/temp_home.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

using namespace zelvora::test;

namespace {

// The real program on the offscreen platform, with a home of its own.
void start_offscreen(QProcess &program, const TempHome &home) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    program.setProcessEnvironment(env);
    program.start(ZELVORA_BINARY, {});
}

} // namespace

TEST(Main, StartsWritesSettingsAndLogs) {
    TempHome home;
    QProcess program;
    start_offscreen(program, home);
    ASSERT_TRUE(program.waitForStarted(5000));

    const QString log = home.zelvora() + "/app.log";
    QElapsedTimer timer;
    timer.start();
    const QString config = home.zelvora() + "/config.json";
    while (!(read_file(log).contains("New device ID") && QFile::exists(config)) &&
           timer.elapsed() < 10000)
        QThread::msleep(50);
    EXPECT_EQ(program.state(), QProcess::Running); // still up: the event loop runs
    program.terminate();
    program.waitForFinished(5000);

    EXPECT_TRUE(QFile::exists(config));
    EXPECT_TRUE(read_file(log).contains("[INFO] zelvora.store: New device ID: "));
    EXPECT_TRUE(program.readAllStandardError().contains("[INFO] zelvora.store: New device ID: "));
}

// Ended from outside (SIGTERM: a service manager, the session's end), the program closes as
// its close button closes it: the close sequence runs, the geometry is saved, the exit is 0.
TEST(Main, TerminateClosesLikeTheCloseButton) {
    TempHome home;
    QProcess program;
    start_offscreen(program, home);
    ASSERT_TRUE(program.waitForStarted(5000));
    const QString log = home.zelvora() + "/app.log";
    QElapsedTimer timer;
    timer.start();
    while (!read_file(log).contains("Hotkey") && timer.elapsed() < 10000)
        QThread::msleep(50);
    program.terminate(); // SIGTERM
    ASSERT_TRUE(program.waitForFinished(10000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_TRUE(read_file(log).contains("[INFO] zelvora.app: Shutting down..."));
    const QByteArray config = read_file(home.zelvora() + "/config.json");
    EXPECT_FALSE(config.contains("\"window_w\": -1")) << config.toStdString();
}

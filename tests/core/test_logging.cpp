// The log handler: one line format, INFO and up on the console, DEBUG and up in app.log.

#include "core/logging.h"
#include "support/temp_home.h"

#include <QDir>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace zelvora;
using namespace zelvora::test;

namespace {

QStringList console_lines(std::FILE *console) {
    std::fflush(console);
    std::rewind(console);
    QByteArray bytes;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, console)) > 0)
        bytes.append(buf, static_cast<qsizetype>(n));
    return QString::fromUtf8(bytes).split('\n', Qt::SkipEmptyParts);
}

// app.log is written in text mode: its lines end with the platform's own line break.
QStringList file_lines(const QString &path) {
#ifdef Q_OS_WIN
    const QLatin1String line_break("\r\n");
#else
    const QLatin1String line_break("\n");
#endif
    return QString::fromUtf8(read_file(path)).split(line_break, Qt::SkipEmptyParts);
}

// Drops the "HH:MM:SS " prefix after checking its shape.
QStringList without_time(const QStringList &lines) {
    static const QRegularExpression time("^\\d\\d:\\d\\d:\\d\\d ");
    QStringList out;
    for (const QString &line : lines) {
        EXPECT_TRUE(time.match(line).hasMatch()) << line.toStdString();
        out << line.mid(9);
    }
    return out;
}

void log_one_of_each() {
    qCDebug(lcStore).noquote() << "debug entry";
    qCInfo(lcApp).noquote() << "info entry";
    qCWarning(lcWorker).noquote() << "warning entry";
    qCCritical(lcMain).noquote() << QString::fromUtf8("error entry → ü");
}

class LoggingTest : public ::testing::Test {
protected:
    TempHome home;
    std::FILE *console = std::tmpfile();
    ~LoggingTest() override {
        shutdown_logging();
        std::fclose(console);
    }
};

} // namespace

TEST(LogFormat, LevelsAndLayout) {
    const QTime t(14, 3, 27);
    EXPECT_EQ(format_log_line(QtInfoMsg, "zelvora.app", "Shutting down...", t),
              "14:03:27 [INFO] zelvora.app: Shutting down...");
    EXPECT_EQ(format_log_line(QtDebugMsg, "zelvora", "x", QTime(9, 5, 1)),
              "09:05:01 [DEBUG] zelvora: x");
    EXPECT_EQ(format_log_line(QtWarningMsg, "zelvora.stt", "x", t),
              "14:03:27 [WARNING] zelvora.stt: x");
    EXPECT_EQ(format_log_line(QtCriticalMsg, "zelvora.tts", "x", t),
              "14:03:27 [ERROR] zelvora.tts: x");
}

TEST_F(LoggingTest, EachOutputAppliesItsThreshold) {
    setup_logging(home.zelvora(), console);
    log_one_of_each();
    const QStringList expected_file = {
        "[DEBUG] zelvora.store: debug entry",
        "[INFO] zelvora.app: info entry",
        "[WARNING] zelvora.worker: warning entry",
        QString::fromUtf8("[ERROR] zelvora: error entry → ü"),
    };
    EXPECT_EQ(without_time(file_lines(home.zelvora() + "/app.log")), expected_file);
    EXPECT_EQ(without_time(console_lines(console)), expected_file.mid(1));
}

TEST_F(LoggingTest, LaterRunsAppend) {
    setup_logging(home.zelvora(), console);
    qCInfo(lcApp).noquote() << "first run";
    shutdown_logging();
    setup_logging(home.zelvora(), console);
    qCInfo(lcApp).noquote() << "second run";
    EXPECT_EQ(without_time(file_lines(home.zelvora() + "/app.log")),
              (QStringList{"[INFO] zelvora.app: first run", "[INFO] zelvora.app: second run"}));
}

TEST_F(LoggingTest, UnusableLogFileFallsBackToConsoleSilently) {
    // app.log is a directory: it can't be opened even by root.
    QDir().mkpath(home.zelvora() + "/app.log");
    setup_logging(home.zelvora(), console);
    log_one_of_each();
    EXPECT_EQ(console_lines(console).size(), 3);
    shutdown_logging();

    // The log directory's place is taken by a file: it can't be created.
    std::FILE *console2 = std::tmpfile();
    write_file(home.path() + "/blocked", "x");
    setup_logging(home.path() + "/blocked/.zelvora", console2);
    log_one_of_each();
    EXPECT_EQ(without_time(console_lines(console2)).value(0), "[INFO] zelvora.app: info entry");
    EXPECT_EQ(console_lines(console2).size(), 3);
    shutdown_logging();
    std::fclose(console2);
}

TEST_F(LoggingTest, LinesFromManyThreadsStayWhole) {
    setup_logging(home.zelvora(), console);
    const QString payload(200, u'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i)
                qCInfo(lcWorker).noquote() << QStringLiteral("t%1 %2").arg(t).arg(payload);
        });
    }
    for (auto &th : threads)
        th.join();
    static const QRegularExpression whole(
        "^\\d\\d:\\d\\d:\\d\\d \\[INFO\\] zelvora.worker: t\\d x{200}$");
    for (const QStringList &lines :
         {file_lines(home.zelvora() + "/app.log"), console_lines(console)}) {
        ASSERT_EQ(lines.size(), 1200);
        for (const QString &line : lines)
            ASSERT_TRUE(whole.match(line).hasMatch()) << line.toStdString();
    }
}

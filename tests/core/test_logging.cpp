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

// Drops the "YYYY-MM-DD HH:MM:SS " prefix after checking its shape and that it is today's
// date and a time of day.
QStringList without_time(const QStringList &lines) {
    static const QRegularExpression time("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ");
    const QString today = QDate::currentDate().toString(Qt::ISODate);
    QStringList out;
    for (const QString &line : lines) {
        EXPECT_TRUE(time.match(line).hasMatch()) << line.toStdString();
        EXPECT_TRUE(line.startsWith(today) ||
                    line.startsWith(QDate::currentDate().addDays(-1).toString(Qt::ISODate)))
            << line.toStdString();
        out << line.mid(20);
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
    const QDateTime t(QDate(2027, 1, 15), QTime(14, 3, 27));
    EXPECT_EQ(format_log_line(QtInfoMsg, "zelvora.app", "Shutting down...", t),
              "2027-01-15 14:03:27 [INFO] zelvora.app: Shutting down...");
    EXPECT_EQ(
        format_log_line(QtDebugMsg, "zelvora", "x", QDateTime(QDate(2026, 12, 3), QTime(9, 5, 1))),
        "2026-12-03 09:05:01 [DEBUG] zelvora: x");
    EXPECT_EQ(format_log_line(QtWarningMsg, "zelvora.stt", "x", t),
              "2027-01-15 14:03:27 [WARNING] zelvora.stt: x");
    EXPECT_EQ(format_log_line(QtCriticalMsg, "zelvora.tts", "x", t),
              "2027-01-15 14:03:27 [ERROR] zelvora.tts: x");
}

// app.log is the owner's alone, like the settings and the sessions, also when an older run
// left it readable by others.
TEST_F(LoggingTest, TheLogIsTheOwnersAlone) {
    for (const bool older : {false, true}) {
        if (older) {
            shutdown_logging();
            QFile::setPermissions(home.zelvora() + "/app.log",
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                      QFileDevice::ReadGroup | QFileDevice::ReadOther);
        }
        setup_logging(home.zelvora(), console);
        qCInfo(lcApp).noquote() << "entry";
        EXPECT_EQ(QFile::permissions(home.zelvora() + "/app.log") &
                      ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
                  QFileDevice::ReadOwner | QFileDevice::WriteOwner)
            << (older ? "older file" : "new file");
    }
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
        "^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\[INFO\\] zelvora.worker: t\\d x{200}$");
    for (const QStringList &lines :
         {file_lines(home.zelvora() + "/app.log"), console_lines(console)}) {
        ASSERT_EQ(lines.size(), 1200);
        for (const QString &line : lines)
            ASSERT_TRUE(whole.match(line).hasMatch()) << line.toStdString();
    }
}

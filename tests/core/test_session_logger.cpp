// The session file: numbered blocks appended per answered question.

#include "core/utils.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace zelvora;
using namespace zelvora::test;

namespace {

QString block(int number, const QString &question, const QString &answer) {
    const QString rule(60, u'=');
    return QStringLiteral("\n%1\n#%2  \\d\\d:\\d\\d:\\d\\d\n%1\nFRAGE:\n%3\n\nANTWORT:\n%4\n")
        .arg(rule)
        .arg(number)
        .arg(QRegularExpression::escape(question), QRegularExpression::escape(answer));
}

void expect_blocks(const QString &path, const QString &pattern) {
    const QString content = QString::fromUtf8(read_file(path));
    EXPECT_TRUE(QRegularExpression(QRegularExpression::anchoredPattern(pattern)).match(content).hasMatch())
        << content.toStdString();
}

} // namespace

TEST(SessionLogger, NumberedBlocksInUtf8) {
    TempHome home;
    SessionLogger logger;
    const QString sessions = home.zelvora() + "/sessions";
    EXPECT_TRUE(QFileInfo(sessions).isDir());
    EXPECT_TRUE(QDir(sessions).entryList(QDir::Files).isEmpty()); // no file before a block
    EXPECT_TRUE(QRegularExpression("/\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d\\.txt$")
                    .match(logger.path())
                    .hasMatch())
        << logger.path().toStdString();

    const QString q1 = QString::fromUtf8("Was ist\nGrüße?"), a1 = "**Fett**\n- eins";
    const QString q2 = "Zweite Frage", a2 = QString::fromUtf8("Antwort 😀");
    logger.log(q1, a1);
    logger.log(q2, a2);
    expect_blocks(logger.path(), block(1, q1, a1) + block(2, q2, a2));
}

TEST(SessionLogger, SameMinuteRunsShareTheFile) {
    TempHome home;
    for (int attempt = 0; attempt < 3; ++attempt) {
        SessionLogger first;
        SessionLogger second;
        if (first.path() != second.path())
            continue; // the minute turned between the two; try again
        first.log("q1", "a1");
        second.log("q2", "a2");
        expect_blocks(first.path(), block(1, "q1", "a1") + block(1, "q2", "a2"));
        return;
    }
    FAIL() << "the minute kept turning";
}

TEST(SessionLogger, UnwritableFileWarnsAndGivesTheNumberBack) {
    TempHome home;
    SessionLogger logger;
    QDir().mkpath(logger.path()); // a directory where the file should be
    {
        LogCapture log;
        logger.log("q", "a");
        ASSERT_EQ(log.lines().size(), 1);
        EXPECT_TRUE(log.lines()[0].startsWith("WARNING zelvora.app: Could not write session log: "))
            << log.lines()[0].toStdString();
    }
    EXPECT_EQ(logger.count(), 0);
    QDir().rmdir(logger.path());
    logger.log("q", "a");
    expect_blocks(logger.path(), block(1, "q", "a"));
}

TEST(ResourcePath, DevelopmentTreeHoldsTheIcon) {
    const QString icon = resource_path("icon.png");
    EXPECT_TRUE(QFileInfo(icon).isAbsolute());
    EXPECT_TRUE(QFileInfo::exists(icon)) << icon.toStdString();
    EXPECT_TRUE(icon.endsWith("/resources/icon.png"));
}

// The session file: numbered blocks appended per answered question.

#include "core/resources.h"
#include "core/session_logger.h"
#include "support/log_capture.h"
#include "support/qt_print.h"
#include "support/temp_home.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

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
    EXPECT_TRUE(
        QRegularExpression(QRegularExpression::anchoredPattern(pattern)).match(content).hasMatch())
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

#ifdef Q_OS_UNIX
namespace {

// The mode bits of a file or folder, as `ls -l` shows them.
mode_t mode_of(const QString &path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 07777;
    return st.st_mode & 0777;
}

// A umask that lets every bit through, so only what the program asks for decides the mode.
class OpenUmask {
public:
    OpenUmask()
        : _old(::umask(0)) {}
    ~OpenUmask() { ::umask(_old); }

private:
    mode_t _old;
};

} // namespace

// Transcripts hold every question and answer: nobody but the user may read them.
TEST(SessionLogger, FolderAndFileAreTheUsersAlone) {
    OpenUmask umask;
    TempHome home;
    SessionLogger logger;
    EXPECT_EQ(mode_of(home.zelvora()), 0700u);
    EXPECT_EQ(mode_of(home.zelvora() + "/sessions"), 0700u);
    logger.log("q", "a");
    EXPECT_EQ(mode_of(logger.path()), 0600u);
    logger.log("q2", "a2"); // appending keeps the mode
    EXPECT_EQ(mode_of(logger.path()), 0600u);
    expect_blocks(logger.path(), block(1, "q", "a") + block(2, "q2", "a2"));
}

TEST(SessionLogger, ExistingFolderKeepsItsModeAndWarnsWhenOthersCanRead) {
    struct Case {
        const char *name;
        mode_t mode;
        bool warns;
    };
    const Case cases[] = {
        {"private", 0700, false},
        {"group may read", 0750, true},
        {"anyone may read", 0755, true},
        {"others may only pass", 0711, false},
    };
    OpenUmask umask;
    for (const Case &c : cases) {
        TempHome home;
        const QString sessions = home.zelvora() + "/sessions";
        ASSERT_TRUE(QDir().mkpath(sessions));
        ASSERT_EQ(::chmod(QFile::encodeName(sessions).constData(), c.mode), 0);
        LogCapture log;
        SessionLogger logger;
        EXPECT_EQ(mode_of(sessions), c.mode) << c.name;
        const QString warning =
            "WARNING zelvora.app: Session folder " + sessions + " is readable by other users";
        EXPECT_EQ(log.lines(), c.warns ? QStringList{warning} : QStringList{}) << c.name;
        logger.log("q", "a");
        EXPECT_EQ(mode_of(logger.path()), 0600u) << c.name;
    }
}
#endif

// A file where the folder should be: the warning names it and the real cause, not the
// "No such file or directory" that each later write would report.
TEST(SessionLogger, UnmakeableFolderSaysWhy) {
    TempHome home;
    write_file(home.zelvora(), "not a folder");
    LogCapture log;
    SessionLogger logger;
    ASSERT_FALSE(log.lines().isEmpty());
    EXPECT_EQ(log.lines()[0], "WARNING zelvora.app: Could not create session folder " +
                                  home.zelvora() + ": File exists");
}

TEST(ResourcePath, DevelopmentTreeHoldsTheIcon) {
    const QString icon = resource_path("icon.png");
    EXPECT_TRUE(QFileInfo(icon).isAbsolute());
    EXPECT_TRUE(QFileInfo::exists(icon)) << icon.toStdString();
    EXPECT_TRUE(icon.endsWith("/resources/icon.png"));
}

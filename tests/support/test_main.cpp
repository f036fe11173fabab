// Test entry point: a Qt application object for the suites that need an event loop.

#include "core/process_setup.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace {

// Qt's default handler formats under a lock of its own that ThreadSanitizer can't see, so two
// threads logging at once look like a race inside Qt; this one formats under a std::mutex.
void print_message(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    const QByteArray line = qFormatLogMessage(type, context, message).toLocal8Bit();
    std::fprintf(stderr, "%s\n", line.constData());
}

} // namespace

int main(int argc, char **argv) {
    zelvora::prepare_process(); // as the program does
    qInstallMessageHandler(print_message);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
#ifdef ZELVORA_LEFT_OUT
    // The tests this build can't run where it runs (tests/windows.cmake says why for each):
    // named here, so that a run counts them, and filtered out. ZELVORA_RUN_LEFT_OUT=1 runs
    // them anyway, to see how they fail.
    if (qEnvironmentVariableIntValue("ZELVORA_RUN_LEFT_OUT") != 1) {
        std::string filter = GTEST_FLAG_GET(filter);
        filter += filter.find('-') == std::string::npos ? "-" : ":";
        filter += ZELVORA_LEFT_OUT;
        GTEST_FLAG_SET(filter, filter);
        for (const QString &name : QStringLiteral(ZELVORA_LEFT_OUT).split(u':'))
            std::printf("[ LEFT OUT ] %s\n", qPrintable(name));
    }
#endif
    return RUN_ALL_TESTS();
}

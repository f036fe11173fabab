#include "support/log_capture.h"

#include <QLoggingCategory>

namespace zelvora::test {

namespace {
std::mutex g_mutex;
QStringList g_lines;

const char *level(QtMsgType type) {
    switch (type) {
    case QtDebugMsg:
        return "DEBUG";
    case QtInfoMsg:
        return "INFO";
    case QtWarningMsg:
        return "WARNING";
    case QtCriticalMsg:
        return "ERROR";
    case QtFatalMsg:
        return "CRITICAL";
    }
    return "?";
}
} // namespace

LogCapture::LogCapture() {
    QLoggingCategory::setFilterRules(QStringLiteral("zelvora*=true"));
    {
        std::lock_guard lock(g_mutex);
        g_lines.clear();
    }
    _previous = qInstallMessageHandler(handler);
}

LogCapture::~LogCapture() {
    qInstallMessageHandler(_previous);
}

QStringList LogCapture::lines() const {
    std::lock_guard lock(g_mutex);
    return g_lines;
}

void LogCapture::handler(QtMsgType type, const QMessageLogContext &context,
                         const QString &message) {
    std::lock_guard lock(g_mutex);
    g_lines << QStringLiteral("%1 %2: %3")
                   .arg(QLatin1String(level(type)), QString::fromUtf8(context.category), message);
}

} // namespace zelvora::test

#include "core/logging.h"

#include "core/atomic_write.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <mutex>

namespace zelvora {

Q_LOGGING_CATEGORY(lcMain, "zelvora")
Q_LOGGING_CATEGORY(lcApp, "zelvora.app")
Q_LOGGING_CATEGORY(lcWorker, "zelvora.worker")
Q_LOGGING_CATEGORY(lcMicPermission, "zelvora.mic_permission")
Q_LOGGING_CATEGORY(lcBackend, "zelvora.backend")
Q_LOGGING_CATEGORY(lcStt, "zelvora.stt")
Q_LOGGING_CATEGORY(lcClaude, "zelvora.claude")
Q_LOGGING_CATEGORY(lcTts, "zelvora.tts")
Q_LOGGING_CATEGORY(lcStore, "zelvora.store")
Q_LOGGING_CATEGORY(lcModels, "zelvora.models")

namespace {

// Outputs shared by every thread; the mutex keeps each line whole.
struct Outputs {
    // Held for every access to the two pointers below; it is not recursive, so nothing may log
    // while holding it.
    std::mutex mutex;
    std::FILE *console = nullptr;
    std::FILE *file = nullptr;
};

Outputs &outputs() {
    static Outputs *o = new Outputs; // never destroyed: threads may log during exit
    return *o;
}

// Ordered severity; QtMsgType's numeric values are not in severity order.
int severity(QtMsgType type) {
    switch (type) {
    case QtDebugMsg:
        return 10;
    case QtInfoMsg:
        return 20;
    case QtWarningMsg:
        return 30;
    case QtCriticalMsg:
        return 40;
    case QtFatalMsg:
        return 50;
    }
    return 50;
}

const char *level_name(QtMsgType type) {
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
    return "CRITICAL";
}

constexpr int kConsoleThreshold = 20; // INFO
constexpr int kFileThreshold = 10;    // DEBUG

void handler(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    const char *logger = context.category ? context.category : "default";
    const QByteArray line =
        (format_log_line(type, logger, message, QDateTime::currentDateTime()) + QLatin1Char('\n'))
            .toUtf8();
    const int level = severity(type);
    Outputs &o = outputs();
    std::lock_guard lock(o.mutex);
    if (o.console && level >= kConsoleThreshold) {
        std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), o.console);
        std::fflush(o.console);
    }
    if (o.file && level >= kFileThreshold) {
        std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), o.file);
        std::fflush(o.file);
    }
}

} // namespace

QString zelvora_dir() {
    return QDir::homePath() + QStringLiteral("/.zelvora");
}

QString format_log_line(QtMsgType type, const char *logger, const QString &message,
                        const QDateTime &time) {
    return time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral(" [") +
           QLatin1String(level_name(type)) + QStringLiteral("] ") + QString::fromUtf8(logger) +
           QStringLiteral(": ") + message;
}

void setup_logging(const QString &log_dir, std::FILE *console) {
    // Every level reaches the handler; each output applies its own threshold.
    QLoggingCategory::setFilterRules(QStringLiteral("zelvora*=true"));

    std::FILE *file = nullptr;
    bool made = false;
    try {
        ensure_private_dir(log_dir); // the store warns about a folder others can read
        made = true;
    } catch (const std::exception &) {
    }
    if (made) {
        const QByteArray path = QFile::encodeName(log_dir + QStringLiteral("/app.log"));
        file = std::fopen(path.constData(), "a");
        // Owner-only like every other file here: the log holds what was asked and answered.
        // An older log that others could read is closed to them now.
        if (file)
            QFile::setPermissions(log_dir + QStringLiteral("/app.log"),
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    {
        Outputs &o = outputs();
        std::lock_guard lock(o.mutex);
        if (o.file)
            std::fclose(o.file);
        o.console = console;
        o.file = file;
    }
    qInstallMessageHandler(handler);
}

void shutdown_logging() {
    qInstallMessageHandler(nullptr);
    Outputs &o = outputs();
    std::lock_guard lock(o.mutex);
    if (o.file)
        std::fclose(o.file);
    // A thread already inside handler may still be waiting for the lock; it then finds both
    // pointers null and writes nothing.
    o.file = nullptr;
    o.console = nullptr;
}

} // namespace zelvora

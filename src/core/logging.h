#pragma once
// Logging: one category per module, one handler writing the same line format to the
// console (INFO and up) and to ~/.zelvora/app.log (DEBUG and up).

#include <QDateTime>
#include <QLoggingCategory>
#include <QString>

#include <cstdio>

namespace zelvora {

Q_DECLARE_LOGGING_CATEGORY(lcMain)          // "zelvora"
Q_DECLARE_LOGGING_CATEGORY(lcApp)           // "zelvora.app"
Q_DECLARE_LOGGING_CATEGORY(lcWorker)        // "zelvora.worker"
Q_DECLARE_LOGGING_CATEGORY(lcMicPermission) // "zelvora.mic_permission"
Q_DECLARE_LOGGING_CATEGORY(lcBackend)       // "zelvora.backend"
Q_DECLARE_LOGGING_CATEGORY(lcStt)           // "zelvora.stt"
Q_DECLARE_LOGGING_CATEGORY(lcClaude)        // "zelvora.claude"
Q_DECLARE_LOGGING_CATEGORY(lcTts)           // "zelvora.tts"
Q_DECLARE_LOGGING_CATEGORY(lcStore)         // "zelvora.store"
Q_DECLARE_LOGGING_CATEGORY(lcModels)        // "zelvora.models"

// ~/.zelvora, where the log, the settings and the session files live.
QString zelvora_dir();

// "YYYY-MM-DD HH:MM:SS [LEVEL] logger: message", without a line break: with the date, so that
// the runs of different days in the one growing app.log can be told apart.
QString format_log_line(QtMsgType type, const char *logger, const QString &message,
                        const QDateTime &time);

// Installs the handler: console output on `console`, file output appended to
// `log_dir`/app.log. A directory or file that can't be made leaves the console alone,
// silently. May be called again (tests do); the previous file is closed first.
void setup_logging(const QString &log_dir, std::FILE *console);
inline void setup_logging() {
    setup_logging(zelvora_dir(), stderr);
}

// Removes the handler and closes the file.
void shutdown_logging();

} // namespace zelvora

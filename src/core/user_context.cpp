/*
 * Keeps one text of limited size as context.md in a given folder, and can load a text from another
 * file. The text isn't held in memory, so each read() goes to the disk. Failures take two ways:
 * read() logs the reason and returns an empty text, while write() and load_file() hand the caller
 * a message to show.
 */
#include "core/user_context.h"

#include "core/atomic_write.h"
#include "core/logging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <mutex>

namespace zelvora {

namespace {

// The last problem the log was told of, so that a request after each does not repeat it.
std::mutex g_warned_mutex;
QString g_warned;

// Only the last problem is compared, so A, A, B, A logs three lines. An empty problem logs nothing
// but resets the memory: the same trouble after a good read is logged again.
void warn_once(const QString &problem) {
    std::lock_guard lock(g_warned_mutex);
    if (g_warned == problem)
        return;
    g_warned = problem;
    if (!problem.isEmpty())
        qCWarning(lcStore).noquote() << problem;
}

QString limit_text() {
    return QStringLiteral("%1 KB").arg(UserContext::kMaxBytes / 1024);
}

} // namespace

UserContext::UserContext(QString dir)
    : _dir(std::move(dir))
    , _path(QDir(_dir).filePath(QStringLiteral("context.md"))) {}

QString UserContext::too_long(const QString &text) {
    // The limit counts UTF-8 bytes, not characters: "ä" takes two.
    if (text.toUtf8().size() <= kMaxBytes)
        return {};
    return QStringLiteral("Der Text ist länger als %1.").arg(limit_text());
}

QString UserContext::read() const {
    QFile file(_path);
    if (!file.exists()) {
        warn_once({});
        return {};
    }
    if (file.size() > kMaxBytes) {
        warn_once(QStringLiteral("Ignoring %1: it is larger than %2").arg(_path, limit_text()));
        return {};
    }
    if (!file.open(QIODevice::ReadOnly)) {
        warn_once(QStringLiteral("Ignoring %1: %2").arg(_path, file.errorString()));
        return {};
    }
    warn_once({});
    return QString::fromUtf8(file.readAll()).trimmed();
}

QString UserContext::write(const QString &text) {
    const QString trimmed = text.trimmed();
    if (QString why = too_long(trimmed); !why.isEmpty())
        return why;
    try {
        // An empty text removes the file instead of leaving an empty one; if there is none, that
        // counts as success.
        if (trimmed.isEmpty()) {
            if (QFile::exists(_path) && !QFile::remove(_path))
                return QStringLiteral("%1 konnte nicht gelöscht werden.").arg(_path);
            return {};
        }
        ensure_private_dir(_dir);
        write_atomically(_path, trimmed.toUtf8() + '\n');
        return {};
    } catch (const std::exception &e) {
        return QStringLiteral("%1 konnte nicht gespeichert werden: %2")
            .arg(_path, QString::fromUtf8(e.what()));
    }
}

UserContext::Loaded UserContext::load_file(const QString &path) {
    QFile file(path);
    const QString name = QFileInfo(path).fileName();
    if (!file.open(QIODevice::ReadOnly))
        return {{},
                QStringLiteral("%1 kann nicht gelesen werden: %2").arg(name, file.errorString())};
    // One byte past the limit tells a file that is too long without reading all of it.
    const QByteArray bytes = file.read(kMaxBytes + 1);
    if (bytes.size() > kMaxBytes)
        return {{}, QStringLiteral("%1 ist größer als %2.").arg(name, limit_text())};
    auto decode = QStringDecoder(QStringDecoder::Utf8);
    QString text = decode(bytes);
    // hasError() can answer only after the conversion above. A zero byte is valid UTF-8, so it
    // needs a test of its own.
    if (decode.hasError() || bytes.contains('\0'))
        return {{},
                QStringLiteral("%1 ist keine Textdatei (Markdown oder Text in UTF-8).").arg(name)};
    return {text.trimmed(), {}};
}

} // namespace zelvora

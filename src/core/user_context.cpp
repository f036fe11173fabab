#include "core/user_context.h"

#include "core/atomic_write.h"
#include "core/logging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QStringDecoder>

#include <algorithm>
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

// The limit as the window says it ("20.000 Zeichen").
QString limit_text() {
    return QStringLiteral("%1 Zeichen")
        .arg(QLocale(QLocale::German).toString(UserContext::kMaxChars));
}

} // namespace

UserContext::UserContext(QString dir)
    : _dir(std::move(dir))
    , _path(QDir(_dir).filePath(QStringLiteral("context.md"))) {}

qint64 UserContext::characters(const QString &text) {
    // A character beyond the basic plane is two UTF-16 units: its second one is not counted.
    return std::count_if(text.cbegin(), text.cend(), [](QChar c) { return !c.isLowSurrogate(); });
}

QString UserContext::too_long(const QString &text) {
    if (characters(text) <= kMaxChars)
        return {};
    return QStringLiteral("Der Text ist länger als %1.").arg(limit_text());
}

QString UserContext::read() const {
    QFile file(_path);
    if (!file.exists()) {
        warn_once({});
        return {};
    }
    const QString too_long =
        QStringLiteral("Ignoring %1: it is longer than %2 characters").arg(_path).arg(kMaxChars);
    if (file.size() > kMaxFileBytes) {
        warn_once(too_long);
        return {};
    }
    if (!file.open(QIODevice::ReadOnly)) {
        warn_once(QStringLiteral("Ignoring %1: %2").arg(_path, file.errorString()));
        return {};
    }
    QString text = QString::fromUtf8(file.readAll()).trimmed();
    if (characters(text) > kMaxChars) {
        warn_once(too_long);
        return {};
    }
    warn_once({});
    return text;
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
    // One byte past the most a background can take tells a file that is too long without
    // reading all of it.
    const QByteArray bytes = file.read(kMaxFileBytes + 1);
    const QString too_long = QStringLiteral("%1 ist länger als %2.").arg(name, limit_text());
    if (bytes.size() > kMaxFileBytes)
        return {{}, too_long};
    auto decode = QStringDecoder(QStringDecoder::Utf8);
    QString text = decode(bytes);
    if (decode.hasError() || bytes.contains('\0'))
        return {{},
                QStringLiteral("%1 ist keine Textdatei (Markdown oder Text in UTF-8).").arg(name)};
    text = text.trimmed();
    if (characters(text) > kMaxChars)
        return {{}, too_long};
    return {text, {}};
}

} // namespace zelvora

/*
 * Runs a resumable download as one pass over a part file, a running SHA-256 and a curl transfer
 * that stay in step. start() launches a thread that calls _run(), which feeds the bytes already on
 * disk into the hash and then hands the open file and that hash to _transfer(). There each
 * arriving piece is written, hashed and reported, so the final digest covers the whole file
 * without a second read, and only a match lets the part file take its final name. Outcomes travel
 * back as DownloadResult values, German text for the user and a technical detail for the log. The
 * owner's thread steers the running download through the atomic _cancel.
 */
#include "clients/model_download.h"

#include "clients/http_transfer.h"
#include "core/logging.h"
#include "core/model_catalogue.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>
#include <QUrl>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#ifdef Q_OS_WIN
#ifndef NOMINMAX // Qt's build defines it already
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace zelvora {

namespace {

using std::chrono::milliseconds;

// A stalled server is given this long between two pieces of data.
constexpr milliseconds kIdleTimeout{30000};
// Pieces from curl can arrive far more often than a display needs; this caps the callbacks at
// about ten a second.
constexpr qint64 kReportEveryMs = 100;
// A write that fails with less than this free is taken for a full disk, whatever the system
// called it.
constexpr qint64 kNearlyFull = 1 << 20;

// The steady clock doesn't jump when the system time is set, so differences between two calls can
// be used for speed; a single value means nothing by itself.
qint64 now_ms() {
    return std::chrono::duration_cast<milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QString host_of(const QString &url) {
    const QUrl u(url);
    return u.port() > 0 ? QStringLiteral("%1:%2").arg(u.host()).arg(u.port()) : u.host();
}

// Empty for a status without words of its own, such as 418; the caller then shows the bare number.
// 503 falls to the default branch and is called a server error.
QString status_words(long status) {
    switch (status) {
    case 401:
    case 403:
        return QString::fromUtf8("kein Zugriff");
    case 404:
    case 410:
        return QString::fromUtf8("nicht gefunden");
    case 429:
        return QString::fromUtf8("zu viele Anfragen, später noch einmal");
    default:
        return status >= 500 ? QString::fromUtf8("Fehler des Servers") : QString();
    }
}

// In one step where the platform allows it: the models folder never holds half a file under
// a model's name.
bool replace_file(const QString &from, const QString &to, QString &why) {
#ifdef Q_OS_WIN
    // Without MOVEFILE_REPLACE_EXISTING the move would fail whenever an older file already has the
    // target name. The temporary strings live until the call returns, so the pointers into them
    // stay valid.
    if (MoveFileExW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(from).utf16()),
                    reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(to).utf16()),
                    MOVEFILE_REPLACE_EXISTING))
        return true;
    why = QStringLiteral("error %1").arg(GetLastError());
    return false;
#else
    // POSIX rename replaces an existing target atomically but can't cross file systems; the part
    // and final paths lie in the same folder.
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    why = QString::fromLocal8Bit(std::generic_category().message(errno).c_str());
    return false;
#endif
}

// A used-up quota or a file size limit stops a write while the disk itself still shows free space,
// so these codes count as "full" too. EDQUOT isn't defined on every platform.
bool disk_full_errno(int e) {
#ifdef EDQUOT
    if (e == EDQUOT)
        return true;
#endif
    return e == ENOSPC || e == EFBIG;
}

} // namespace

// The mirror affects the address only. Name, checksum and size come from the catalogue entry, so
// whichever server delivers the file is held to the same content.
DownloadTarget download_target(const ModelEntry &entry, const QString &mirror, const QString &dir) {
    DownloadTarget t;
    t.url = model_url(entry, mirror);
    t.dir = dir;
    t.file = QString::fromLatin1(entry.file);
    t.sha256 = QByteArray(entry.sha256);
    t.bytes = entry.bytes;
    return t;
}

// Leaves out what isn't known yet: a speed of 0 and a remaining time of -1 add nothing to the
// text.
QString progress_text(const DownloadProgress &p) {
    QString text = QString::fromUtf8("%1 von %2").arg(size_text(p.received), size_text(p.total));
    if (p.bytes_per_second > 0)
        text += QString::fromUtf8(" · %1/s").arg(size_text(qRound64(p.bytes_per_second)));
    if (p.seconds_left >= 0) {
        const qint64 s = p.seconds_left;
        // Minutes are rounded up, so 61 s reads "2 min" and 3599 s "60 min". From an hour on they
        // are rounded down: 3725 s reads "1 h 2 min".
        if (s < 60)
            text += QString::fromUtf8(" · noch %1 s").arg(s);
        else if (s < 3600)
            text += QString::fromUtf8(" · noch %1 min").arg((s + 59) / 60);
        else
            text += QString::fromUtf8(" · noch %1 h %2 min").arg(s / 3600).arg((s % 3600) / 60);
    }
    return text;
}

ModelDownload::ModelDownload(DownloadTarget target, Callbacks callbacks)
    : _target(std::move(target))
    , _callbacks(std::move(callbacks)) {}

// The finished callback of a running download is still called before the join returns, so whatever
// the callbacks refer to must outlive this destructor. The object mustn't be destroyed from inside
// a callback, where the thread would have to join itself.
ModelDownload::~ModelDownload() {
    std::lock_guard lock(_start_lock);
    _cancel = true;
    if (_thread.joinable())
        _thread.join();
}

// Returns at once; the outcome arrives through the finished callback. While a download runs, a
// further call does nothing.
void ModelDownload::start() {
    std::lock_guard lock(_start_lock);
    if (_running)
        return;
    // _running turns false before the finished callback is called, so the old thread may still be
    // inside it. The join waits for that, which is why start() mustn't be called from a callback.
    if (_thread.joinable())
        _thread.join(); // the last one has said its result, or is about to
    // A cancel meant for an earlier run must not end this one; equally, a cancel() given before
    // start() has no effect.
    _cancel = false;
    // Set here rather than in the new thread, so that a second start() right after this one
    // already sees it.
    _running = true;
    _thread = std::jthread([this] {
        DownloadResult result = _run();
        if (result.failure != DownloadFailure::none)
            qCWarning(lcModels).noquote()
                << QStringLiteral("%1: %2").arg(_target.file, result.detail);
        else
            qCInfo(lcModels).noquote()
                << QStringLiteral("%1 is in %2, checked").arg(_target.file, _target.dir);
        // Cleared before the callback, so that an owner who hears the result and starts again
        // isn't turned away as still running.
        _running = false;
        if (_callbacks.finished)
            _callbacks.finished(result);
    });
}

// Only raises the flag and doesn't wait. _run() looks at it between chunks of the part file and
// the transfer while it performs; once the transfer has passed its check, the checksum and the
// move go ahead.
void ModelDownload::cancel() {
    _cancel = true;
}

// A part file longer than the model counts as 0 because _run() deletes it. One of exactly the full
// size counts whole: only the checksum and the move are left to do.
qint64 ModelDownload::resumable_bytes() const {
    const QFileInfo part(part_path());
    return part.isFile() && part.size() <= _target.bytes ? part.size() : 0;
}

// `received` counts the whole file, `start_bytes` the share that was there before this transfer.
// `last` bypasses the throttle, so the closing figure is shown even right after another report.
void ModelDownload::_report(qint64 received, qint64 start_bytes, bool last) {
    const qint64 now = now_ms();
    if (!last && _last_report_ms >= 0 && now - _last_report_ms < kReportEveryMs)
        return;
    _last_report_ms = now;
    DownloadProgress p;
    p.received = received;
    p.total = _target.bytes;
    const double seconds = (now - _started_ms) / 1000.0;
    // Only this transfer's bytes count for the speed. With 40 MB there before and 60 MB after 10
    // s, that is 2 MB/s, and a 100 MB file has 20 s left. Until time and data have both moved on,
    // the fields keep their "not known" values, which also rules out a division by zero.
    if (seconds > 0 && received > start_bytes) {
        p.bytes_per_second = (received - start_bytes) / seconds;
        p.seconds_left = static_cast<qint64>(
            std::ceil(static_cast<double>(_target.bytes - received) / p.bytes_per_second));
    }
    if (_callbacks.progress)
        _callbacks.progress(p);
}

// Runs on the download's thread. Opens and hashes the part file, lets _transfer() do the rest, and
// goes round at most twice.
DownloadResult ModelDownload::_run() {
    const auto fail = [](DownloadFailure kind, QString message, QString detail) {
        return DownloadResult{kind, std::move(message), std::move(detail)};
    };
    if (const std::string why = ensure_curl(); !why.empty())
        return fail(DownloadFailure::other,
                    QString::fromUtf8("Laden ist hier nicht möglich: die HTTP-Bibliothek fehlt."),
                    QString::fromStdString(why));
    if (!QDir().mkpath(_target.dir))
        return fail(DownloadFailure::other,
                    QString::fromUtf8("Der Ordner %1 kann nicht angelegt werden.").arg(_target.dir),
                    QStringLiteral("cannot make %1").arg(_target.dir));

    // A .part the server can't continue (it is longer than the file, or the server says so)
    // is started anew, once.
    for (int attempt = 0;; ++attempt) {
        QFile part(part_path());
        // A file longer than the model can't be its beginning, so there is nothing in it to
        // continue.
        if (part.exists() && part.size() > _target.bytes)
            part.remove();
        // Append sends each write to the end wherever the hashing below has left the read
        // position. Unbuffered makes a failed write show up in the very write() that caused it,
        // with errno still telling why.
        if (!part.open(QIODevice::ReadWrite | QIODevice::Append | QIODevice::Unbuffered))
            return fail(DownloadFailure::other,
                        QString::fromUtf8("%1 kann nicht geschrieben werden: %2")
                            .arg(part.fileName(), part.errorString()),
                        part.errorString());
        // Made anew for each attempt, so a restart doesn't carry over the digest of a deleted part
        // file.
        QCryptographicHash hash(QCryptographicHash::Sha256);
        // What is there already counts towards the checksum: read it once, cancellably.
        part.seek(0);
        QByteArray chunk;
        // Pieces of 1 MiB keep memory use flat for a large model and bound how long a cancel
        // waits.
        while (!(chunk = part.read(1 << 20)).isEmpty()) {
            if (_cancel)
                return fail(DownloadFailure::cancelled, QString::fromUtf8("Abgebrochen."),
                            QStringLiteral("cancelled while reading the part file"));
            hash.addData(chunk);
        }
        const qint64 have = part.size();
        DownloadResult result = _transfer(have, hash, part);
        // open() creates the file even when the transfer then fails before its first byte. After a
        // success the file has been renamed, so exists() is false here.
        if (part.exists() && part.size() == 0) {
            part.close();
            part.remove(); // nothing to resume from
        }
        // _transfer() marks a 416 answer by failure none with the detail "416"; a finished file
        // has an empty detail. With the part file gone, the second round begins at byte 0 and
        // sends no range.
        if (result.failure == DownloadFailure::none && result.detail == QLatin1String("416") &&
            attempt == 0) {
            part.close();
            part.remove();
            continue;
        }
        return result;
    }
}

// Expects `hash` to have taken in exactly the `have` bytes that `part` holds, and `part` to be
// open for appending. Goes from the space check through the request and the sorting of its outcome
// to the checksum and the move into place.
DownloadResult ModelDownload::_transfer(qint64 have, QCryptographicHash &hash, QFile &part) {
    const auto fail = [](DownloadFailure kind, QString message, QString detail) {
        return DownloadResult{kind, std::move(message), std::move(detail)};
    };
    const QString host = host_of(_target.url);
    const QString resume_hint = QString::fromUtf8(" Was geladen ist, bleibt: „Fortsetzen“ lädt "
                                                  "den Rest.");
    qint64 received = have;
    qint64 start_bytes = have;
    _started_ms = now_ms();
    _last_report_ms = -1;

    // A part file that is already complete skips the network and goes straight to the checksum: a
    // range starting at its end would have no byte to ask for.
    if (received < _target.bytes) {
        // No room for the rest: said before asking the server for anything.
        const QStorageInfo storage(_target.dir);
        // Only the missing bytes need room: with 140 MB of 148 MB there, 8 MB are enough. An
        // unknown amount of free space doesn't block the download.
        const qint64 needed = _target.bytes - received;
        if (storage.isValid() && storage.bytesAvailable() >= 0 && storage.bytesAvailable() < needed)
            return fail(
                DownloadFailure::disk_full,
                QString::fromUtf8("Kein Platz auf dem Datenträger: %1 braucht noch %2, "
                                  "frei sind %3.")
                    .arg(_target.file, size_text(needed), size_text(storage.bytesAvailable())),
                QStringLiteral("%1 bytes free, %2 needed")
                    .arg(storage.bytesAvailable())
                    .arg(needed));

        // Frees the handle on each of the many returns below. Declared before `transfer`, which
        // uses it, so it is destroyed after it.
        std::unique_ptr<CURL, void (*)(CURL *)> curl(curl_easy_init(), curl_easy_cleanup);
        if (!curl)
            return fail(DownloadFailure::other,
                        QString::fromUtf8("Laden ist hier nicht möglich: die HTTP-Bibliothek "
                                          "fehlt."),
                        QStringLiteral("curl_easy_init failed"));
        long status = 0;
        bool too_long = false;
        int write_errno = 0;
        QString write_error;
        // Called from within perform() on this same thread, so the locals captured by reference
        // are alive and need no lock. Each `return false` makes curl report a write error; the
        // variables set here tell the causes apart afterwards.
        HttpTransfer transfer(curl.get(), kIdleTimeout, QString(), [&](const char *data, size_t n) {
            if (status == 0) {
                curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
                if (status == 200 && received > 0) {
                    // The server sends the whole file, not the rest: it starts over.
                    part.resize(0);
                    // File, hash and counters go back to zero together, since the length check and
                    // the checksum rest on all of them describing the same bytes. Resetting
                    // start_bytes keeps the speed right, as the old bytes are now fetched again.
                    hash.reset();
                    received = start_bytes = 0;
                }
            }
            if (status != 200 && status != 206)
                return false; // a refusal's body is not the model
            const qint64 size = static_cast<qint64>(n);
            // Checked before writing, so the part file doesn't grow past the model's size: with 90
            // of 100 bytes there, a piece of 16 is refused whole.
            if (received + size > _target.bytes) {
                too_long = true;
                return false;
            }
            // Cleared so that a stale code isn't taken for this write's, and saved straight after
            // a failure, before other calls can change it.
            errno = 0;
            // A short write counts as a failure too. Bytes it did put on the disk are no problem
            // for a later resume, which hashes the file afresh from its start.
            if (part.write(data, size) != size) {
                write_errno = errno;
                write_error = part.errorString();
                return false;
            }
            hash.addData(QByteArrayView(data, size));
            received += size;
            _report(received, start_bytes, false);
            return true;
        });
        transfer.cancel_on(&_cancel);
        const std::string url = _target.url.toStdString();
        const std::string range = std::to_string(received) + "-";
        curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 10L);
        // 1000 bytes on disk give "1000-", from byte 1000 to the end. A fresh download sends no
        // range and expects a 200 instead of a 206.
        if (received > 0)
            curl_easy_setopt(curl.get(), CURLOPT_RANGE, range.c_str());
        const CURLcode code = transfer.perform();
        // Still 0 when no body data arrived, as with an empty refusal or a failed connection; it
        // stays 0 if the server never answered.
        if (status == 0)
            status = transfer.status();
        const QString detail = QStringLiteral("%1 (HTTP %2, curl: %3), %4 of %5 bytes")
                                   .arg(_target.url)
                                   .arg(status)
                                   .arg(QString::fromStdString(transfer.error()))
                                   .arg(received)
                                   .arg(_target.bytes);
        _report(received, start_bytes, true);
        // The order of the checks from here on matters: a cancel, a failed write, an overlong body
        // and a refusal all end the transfer early, and curl's code alone would make them look
        // like a broken connection. So it is looked at last.
        if (transfer.cancelled())
            return fail(DownloadFailure::cancelled,
                        QString::fromUtf8("Angehalten bei %1 von %2: „Fortsetzen“ lädt den Rest.")
                            .arg(size_text(received), size_text(_target.bytes)),
                        QStringLiteral("cancelled: ") + detail);
        if (!write_error.isEmpty()) {
            // Asked again, because the free space has changed since the check before the request.
            const QStorageInfo storage(_target.dir);
            if (disk_full_errno(write_errno) ||
                (storage.isValid() && storage.bytesAvailable() < kNearlyFull))
                return fail(DownloadFailure::disk_full,
                            QString::fromUtf8("Der Datenträger ist voll: %1 von %2 sind geladen. "
                                              "Schaffe Platz und setze dann fort.")
                                .arg(size_text(received), size_text(_target.bytes)),
                            QStringLiteral("writing %1: %2").arg(part.fileName(), write_error));
            return fail(DownloadFailure::other,
                        QString::fromUtf8("%1 kann nicht geschrieben werden: %2")
                            .arg(part.fileName(), write_error),
                        write_error);
        }
        // Deleted rather than kept, because resuming would continue a file that is not the
        // expected one.
        if (too_long) {
            part.close();
            part.remove();
            return fail(DownloadFailure::wrong_checksum,
                        QString::fromUtf8("Der Server liefert mehr als die %1 des Modells: das ist "
                                          "nicht die erwartete Datei. Sie wurde gelöscht.")
                            .arg(size_text(_target.bytes)),
                        QStringLiteral("longer than expected: ") + detail);
        }
        // Has to come before the general refusal below, which would turn a part file that can't be
        // continued into an error instead of a fresh start.
        if (status == 416)
            return DownloadResult{DownloadFailure::none, {}, QStringLiteral("416")};
        // Status 0 means no answer and is left to curl's code below. 200 and 206 pass, while 204,
        // 404 or a redirect that wasn't followed to its end stop here.
        if (status >= 300 || (status != 0 && status != 200 && status != 206)) {
            const QString words = status_words(status);
            return fail(DownloadFailure::server_refused,
                        QString::fromUtf8("Der Server %1 hat das Laden abgelehnt (HTTP %2%3). "
                                          "Stimmt die Mirror-Adresse?")
                            .arg(host)
                            .arg(status)
                            .arg(words.isEmpty() ? QString() : QStringLiteral(": ") + words),
                        QStringLiteral("refused: ") + detail);
        }
        // Reached with no answer at all, or with a 200 or 206 whose body broke off. The part file
        // stays, so the next start continues from it.
        if (code != CURLE_OK) {
            switch (code) {
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_RESOLVE_PROXY:
                return fail(DownloadFailure::no_network,
                            QString::fromUtf8("Keine Verbindung: %1 ist nicht zu finden (kein "
                                              "Netz?).")
                                    .arg(host) +
                                (received > 0 ? resume_hint : QString()),
                            detail);
            case CURLE_COULDNT_CONNECT:
                return fail(DownloadFailure::no_network,
                            QString::fromUtf8("Keine Verbindung zu %1: kein Netz, oder der Server "
                                              "ist nicht erreichbar.")
                                    .arg(host) +
                                (received > 0 ? resume_hint : QString()),
                            detail);
            case CURLE_PEER_FAILED_VERIFICATION:
            case CURLE_SSL_CONNECT_ERROR:
                return fail(DownloadFailure::other,
                            QString::fromUtf8("%1 weist sich nicht als sicherer Server aus "
                                              "(Zertifikat): es wird nichts geladen.")
                                .arg(host),
                            detail);
            default:
                return fail(DownloadFailure::no_network,
                            QString::fromUtf8("Die Verbindung zu %1 brach ab.").arg(host) +
                                resume_hint,
                            detail);
            }
        }
        // curl can end without an error and still be short, for instance when the server gives no
        // length and closes the connection early.
        if (received < _target.bytes)
            return fail(DownloadFailure::no_network,
                        QString::fromUtf8("Die Verbindung zu %1 endete bei %2 von %3.")
                                .arg(host, size_text(received), size_text(_target.bytes)) +
                            resume_hint,
                        QStringLiteral("short: ") + detail);
    }

    // Whole: it is the model only if its checksum says so.
    const QByteArray got = hash.result().toHex();
    // toHex() gives lower case, so the expected value is brought to the same. The bad file has to
    // go: at full size it would skip the network on each later start and fail here again.
    if (got != _target.sha256.toLower()) {
        part.close();
        part.remove();
        return fail(DownloadFailure::wrong_checksum,
                    QString::fromUtf8("Die geladene Datei ist nicht das erwartete Modell "
                                      "(Prüfsumme falsch) und wurde gelöscht. Ein Mirror muss "
                                      "dieselben Dateien liefern."),
                    QStringLiteral("SHA-256 %1, expected %2")
                        .arg(QString::fromLatin1(got), QString::fromLatin1(_target.sha256)));
    }
    // Flush, sync, close, then move: with the move first, a power failure could leave the model's
    // name on incomplete data.
    part.flush();
#ifndef Q_OS_WIN
    ::fsync(part.handle()); // on the disk before it takes the model's name
#endif
    part.close();
    QString why;
    // If the move fails, the complete part file stays, and the next start needs only the checksum
    // and another move.
    if (!replace_file(part_path(), final_path(), why))
        return fail(DownloadFailure::other,
                    QString::fromUtf8("%1 kann nicht an seinen Platz: %2").arg(_target.file, why),
                    why);
    return {};
}

} // namespace zelvora

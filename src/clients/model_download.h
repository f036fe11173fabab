#pragma once
// ModelDownload: fetches one model file into the models folder on a thread of its own. What
// arrives goes to FILE.part, so that a cancelled or broken download resumes where it stopped
// (an HTTP Range request); the whole file is checked against its SHA-256 and only then moved
// into place under its name, in one step. Failures are said in the window's words.

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

class QCryptographicHash;
class QFile;

namespace zelvora {

struct ModelEntry;

struct DownloadTarget {
    QString url;       // the file's address
    QString dir;       // the models folder
    QString file;      // its name there
    QByteArray sha256; // lower-case hex
    qint64 bytes = 0;  // its exact size
};

DownloadTarget download_target(const ModelEntry &entry, const QString &mirror, const QString &dir);

struct DownloadProgress {
    qint64 received = 0; // of the whole file, what was there before this start included
    qint64 total = 0;
    double bytes_per_second = 0; // over this start's transfer; 0 until it is known
    qint64 seconds_left = -1;    // -1 while the speed is not known
};

enum class DownloadFailure {
    none,
    cancelled,
    no_network,     // the server can't be reached, or the connection broke off
    disk_full,      // no room for the file
    wrong_checksum, // what arrived is not the pinned file; it was deleted
    server_refused, // an HTTP error status
    other,          // the folder can't be written, libcurl is missing, ...
};

struct DownloadResult {
    DownloadFailure failure = DownloadFailure::none;
    QString message; // in the window's words, for the user
    QString detail;  // the technical cause, for the log
};

// "141 MB von 148 MB · 3,2 MB/s · noch 2 s"
QString progress_text(const DownloadProgress &progress);

class ModelDownload {
public:
    struct Callbacks {
        // On the download's thread, at most every 100 ms and once at the end of the transfer.
        std::function<void(const DownloadProgress &)> progress;
        // On the download's thread, once per start, last.
        std::function<void(const DownloadResult &)> finished;
    };

    ModelDownload(DownloadTarget target, Callbacks callbacks);
    // Cancels a download still running and waits for its thread: the .part file stays.
    ~ModelDownload();
    ModelDownload(const ModelDownload &) = delete;
    ModelDownload &operator=(const ModelDownload &) = delete;

    // Starts the download unless one runs; a previous one's thread is joined first.
    void start();
    // Ends a running download within about 50 ms; it finishes as cancelled.
    void cancel();

    const DownloadTarget &target() const { return _target; }
    QString part_path() const {
        return _target.dir + u'/' + _target.file + QStringLiteral(".part");
    }
    QString final_path() const { return _target.dir + u'/' + _target.file; }

    // Bytes of the .part file there is to resume from.
    qint64 resumable_bytes() const;

private:
    DownloadResult _run();
    DownloadResult _transfer(qint64 have, QCryptographicHash &hash, QFile &part);
    void _report(qint64 received, qint64 start_bytes, bool last);

    const DownloadTarget _target;
    const Callbacks _callbacks;
    std::atomic<bool> _cancel{false};
    std::atomic<bool> _running{false};
    std::mutex _start_lock; // start() and the destructor, both on the owner's thread
    // Progress timing, on the download's thread only.
    qint64 _started_ms = 0;
    qint64 _last_report_ms = -1;
    std::jthread _thread; // last: joined before the members above go
};

} // namespace zelvora

// Fetching a model against nginx on loopback, with generated files of known checksums: the
// progress, a cancel that keeps the .part, the resume that asks for the rest only, a file that
// isn't the pinned one, a full disk, and a server that refuses or isn't there.

#include "clients/model_download.h"

#include "support/cluster.h"
#include "support/file_server.h"
#include "support/qt_print.h"
#include "support/temp_home.h"
#include "support/wait.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

using namespace zelvora;
using namespace zelvora::test;

namespace {

// The seed is fixed, so two calls with the same length return the same bytes; the "same size,
// other bytes" case relies on this to rebuild the model and change its first four bytes. The
// length must be a multiple of 4: n / 4 whole 32-bit words are filled, here 750,000 for 3,000,000
// bytes, and a remainder would stay uninitialized.
QByteArray random_bytes(qsizetype n) {
    QByteArray bytes(n, Qt::Uninitialized);
    QRandomGenerator generator(42);
    generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), n / 4);
    return bytes;
}

QByteArray sha256(const QByteArray &bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// What a download told, gathered from its thread.
struct Told {
    // Guards the progress list and the result, which the download's thread writes while a test
    // waits. After wait_result() the tests read the progress without the lock, so this relies on
    // no callback coming after the result.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<DownloadProgress> progress;
    std::optional<DownloadResult> result;

    // The callbacks capture this object by its address, so it must outlive the download that holds
    // them. That is why the tests declare Told before ModelDownload: locals are destroyed in
    // reverse order.
    ModelDownload::Callbacks callbacks() {
        return {[this](const DownloadProgress &p) {
                    std::lock_guard lock(mutex);
                    progress.push_back(p);
                    changed.notify_all();
                },
                [this](const DownloadResult &r) {
                    std::lock_guard lock(mutex);
                    result = r;
                    changed.notify_all();
                }};
    }
    // Returns at once if the result came before the call, since the predicate is tested first.
    // After 60 seconds without one it makes up a failure of kind "other", so the test fails at its
    // own expectation instead of hanging.
    DownloadResult wait_result() {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return result.has_value(); });
        return result.value_or(DownloadResult{DownloadFailure::other, "no result", {}});
    }
    // A result ends the wait too, so a download that failed early doesn't cost the full 30
    // seconds. The return value may therefore be at or below the bound, or 0 without any progress,
    // and callers have to compare it again.
    qint64 wait_received_over(qint64 bytes) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(30), [&] {
            return result || (!progress.empty() && progress.back().received > bytes);
        });
        return progress.empty() ? 0 : progress.back().received;
    }
};

class ModelDownloadTest : public ::testing::Test {
protected:
    // The small-disk tests depend on this size: it is more than a 1 MiB file system holds
    // (1,048,576 bytes) and less than one of 4 MiB (4,194,304 bytes), so the first has too little
    // room from the start and the second until something else fills it.
    static constexpr qsizetype kSize = 3 * 1000 * 1000;
    FileServer server;
    QTemporaryDir models;
    QByteArray model = random_bytes(kSize);

    void SetUp() override { write_file(server.root() + "/model.bin", model); }

    // The checksum and size are the model's whatever path is asked for, which is how a test serves
    // another file against the pinned values. The file name is fixed as well, so a second download
    // from a different address finds the .part that the first one left in the same directory.
    DownloadTarget target(const QString &path, const QString &dir = {}) {
        DownloadTarget t;
        t.url = server.url(path);
        t.dir = dir.isEmpty() ? models.path() : dir;
        t.file = QStringLiteral("model.bin");
        t.sha256 = sha256(model);
        t.bytes = model.size();
        return t;
    }
};

} // namespace

TEST_F(ModelDownloadTest, FetchesChecksAndMovesIntoPlace) {
    Told told;
    ModelDownload download(target("files/model.bin"), told.callbacks());
    download.start();
    const DownloadResult result = told.wait_result();
    ASSERT_EQ(result.failure, DownloadFailure::none) << result.message.toStdString();
    EXPECT_EQ(read_file(download.final_path()), model);
    EXPECT_FALSE(QFileInfo::exists(download.part_path()));
    ASSERT_FALSE(told.progress.empty());
    qint64 last = 0;
    for (const DownloadProgress &p : told.progress) {
        // Equal neighbours are allowed: a repeated count is no step back.
        EXPECT_GE(p.received, last) << "progress only grows";
        EXPECT_EQ(p.total, kSize);
        last = p.received;
    }
    EXPECT_EQ(told.progress.back().received, kSize);
    EXPECT_EQ(told.progress.back().seconds_left, 0);
    EXPECT_GT(told.progress.back().bytes_per_second, 0);
    // An entry holds the path, the requested range or "-" for none, and the status. The comparison
    // with a one-element list also shows that the file came in a single request.
    EXPECT_EQ(server.requests(), QStringList{"/files/model.bin - 200"});
}

// Cancelled mid-way, what arrived stays as .part; the next start asks only for the rest
// (from another address, as when the mirror changed) and the whole file is checked.
TEST_F(ModelDownloadTest, CancelKeepsThePartAndTheResumeAsksForTheRest) {
    // Carries the size of the .part out of the block below. The block ends the first download
    // before the second one starts on the same file.
    qint64 kept = 0;
    {
        Told told;
        ModelDownload download(target("slow/model.bin"), told.callbacks());
        download.start();
        // The slow path leaves time to cancel between 100,000 bytes and the full 3,000,000;
        // through the fast one the download could be finished before cancel() is called.
        ASSERT_GT(told.wait_received_over(100000), 100000);
        download.cancel();
        const DownloadResult result = told.wait_result();
        EXPECT_EQ(result.failure, DownloadFailure::cancelled);
        EXPECT_TRUE(result.message.startsWith(QString::fromUtf8("Angehalten bei ")))
            << result.message.toStdString();
        EXPECT_TRUE(result.message.endsWith(QString::fromUtf8("„Fortsetzen“ lädt den Rest.")));
        EXPECT_FALSE(QFileInfo::exists(download.final_path()));
        // Measured after the result has arrived, when the file no longer grows; the range expected
        // from the resume is built from this number.
        kept = QFileInfo(download.part_path()).size();
        EXPECT_GT(kept, 100000);
        EXPECT_LT(kept, kSize);
        EXPECT_EQ(download.resumable_bytes(), kept);
        // The size alone would not show a damaged part. The resume appends to these bytes, so they
        // have to be the exact start of the model for the checksum of the whole to match.
        EXPECT_EQ(read_file(download.part_path()), model.left(kept));
    }
    Told told;
    ModelDownload download(target("files/model.bin"), told.callbacks());
    download.start();
    const DownloadResult result = told.wait_result();
    ASSERT_EQ(result.failure, DownloadFailure::none) << result.message.toStdString();
    EXPECT_EQ(read_file(download.final_path()), model);
    EXPECT_FALSE(QFileInfo::exists(download.part_path()));
    // Byte offsets count from 0, so the size of the part is also the offset of the first missing
    // byte: with 120,000 bytes kept, the entry ends in "bytes=120000- 206". Status 206 means that
    // the server sent the range and not the whole file.
    EXPECT_EQ(server.requests().last(), QStringLiteral("/files/model.bin bytes=%1- 206").arg(kept));
    ASSERT_FALSE(told.progress.empty());
    EXPECT_GT(told.progress.front().received, kept) << "counted from what was there";
}

// Going away mid-download (the window closes) stops the thread at once and keeps the part.
TEST_F(ModelDownloadTest, DestroyedWhileRunningStopsAndKeepsThePart) {
    Told told;
    // Held by pointer so that the test picks the moment of destruction while Told lives on. The
    // path of the part is copied first, because it is needed after the object is gone.
    auto download = std::make_unique<ModelDownload>(target("slow/model.bin"), told.callbacks());
    download->start();
    ASSERT_GT(told.wait_received_over(50000), 50000);
    const QString part = download->part_path();
    download.reset();
    // Read without waiting and without the lock: the destructor must have delivered the result and
    // ended the thread before it returned.
    ASSERT_TRUE(told.result.has_value());
    EXPECT_EQ(told.result->failure, DownloadFailure::cancelled);
    EXPECT_GT(QFileInfo(part).size(), 50000);
}

// What arrives is not the pinned file: it is deleted, nothing takes the model's name, and a
// server that sends more than the model's size is cut off at it.
TEST_F(ModelDownloadTest, AWrongFileIsRefusedAndRemoved) {
    // The first case differs in four bytes, so its size gives nothing away and the checksum has
    // to. The second begins with the complete model, so a hash over its first 3,000,000 bytes
    // would match; the 1,000 bytes beyond them must lead to the refusal.
    const struct {
        const char *name;
        QByteArray served;
    } cases[] = {
        {"same size, other bytes", random_bytes(kSize).replace(0, 4, "XXXX")},
        {"longer", model + QByteArray(1000, 'x')},
    };
    for (const auto &c : cases) {
        write_file(server.root() + "/other.bin", c.served);
        Told told;
        ModelDownload download(target("files/other.bin"), told.callbacks());
        download.start();
        const DownloadResult result = told.wait_result();
        EXPECT_EQ(result.failure, DownloadFailure::wrong_checksum) << c.name;
        EXPECT_TRUE(result.message.contains(QString::fromUtf8("erwartete")))
            << result.message.toStdString();
        EXPECT_TRUE(result.message.contains(QString::fromUtf8("gelöscht")));
        EXPECT_FALSE(QFileInfo::exists(download.final_path())) << c.name;
        // Unlike after a cancel, no part may stay: a resume would build on bytes that can never
        // give the pinned checksum.
        EXPECT_FALSE(QFileInfo::exists(download.part_path())) << c.name;
    }
}

TEST_F(ModelDownloadTest, ServerRefusalsAndNoServerAreSaid) {
    const int closed = free_port();
    // The last two cases fail before any HTTP answer. A port without a listener refuses the
    // connection, while .invalid is a reserved top-level domain that doesn't resolve, so the name
    // lookup fails; both count as no_network but are told in different words.
    const struct {
        QString url;
        DownloadFailure failure;
        QString said;
    } cases[] = {
        {server.url("refused/model.bin"), DownloadFailure::server_refused,
         QString::fromUtf8("hat das Laden abgelehnt (HTTP 403: kein Zugriff). Stimmt die "
                           "Mirror-Adresse?")},
        {server.url("files/missing.bin"), DownloadFailure::server_refused,
         QString::fromUtf8("(HTTP 404: nicht gefunden)")},
        {server.url("failing/model.bin"), DownloadFailure::server_refused,
         QString::fromUtf8("(HTTP 503: Fehler des Servers)")},
        {QStringLiteral("http://127.0.0.1:%1/model.bin").arg(closed), DownloadFailure::no_network,
         QString::fromUtf8("Keine Verbindung zu 127.0.0.1:%1: kein Netz, oder der Server ist "
                           "nicht erreichbar.")
             .arg(closed)},
        {QStringLiteral("http://no-such-host.invalid/model.bin"), DownloadFailure::no_network,
         QString::fromUtf8("Keine Verbindung: no-such-host.invalid ist nicht zu finden")},
    };
    for (const auto &c : cases) {
        // Takes the pinned checksum, size and directory from the fixture and replaces the address,
        // as two of the cases don't point at the test server. The directory is shared by the
        // cases, so a leftover file from one would show up in the next.
        DownloadTarget t = target({});
        t.url = c.url;
        Told told;
        ModelDownload download(t, told.callbacks());
        download.start();
        const DownloadResult result = told.wait_result();
        EXPECT_EQ(result.failure, c.failure) << c.url.toStdString();
        EXPECT_TRUE(result.message.contains(c.said)) << result.message.toStdString();
        EXPECT_FALSE(QFileInfo::exists(download.final_path()));
        EXPECT_FALSE(QFileInfo::exists(download.part_path())) << "nothing to resume from";
    }
}

namespace {
// A small file system of its own (tmpfs): mounting needs root, which the test machines have.
class SmallDisk {
public:
    // A failed mount is not an error here: it leaves a plain directory without a size limit, so a
    // test must ask mounted() and skip, or its disk would never be full.
    explicit SmallDisk(const char *size) {
        const QByteArray options = QByteArray("size=") + size;
        _mounted = ::mount("tmpfs", QFile::encodeName(_dir.path()).constData(), "tmpfs", 0,
                           options.constData()) == 0;
    }
    // Runs before the members are destroyed, so the file system is detached before QTemporaryDir
    // removes the directory under it. MNT_DETACH takes the mount out of the tree even while a file
    // on it is still open.
    ~SmallDisk() {
        if (_mounted)
            ::umount2(QFile::encodeName(_dir.path()).constData(), MNT_DETACH);
    }
    bool mounted() const { return _mounted; }
    QString path() const { return _dir.path(); }

private:
    QTemporaryDir _dir;
    bool _mounted = false;
};
} // namespace

// No room for the model: said before anything is asked of the server.
TEST_F(ModelDownloadTest, TooLittleRoomIsSaidBeforeTheDownload) {
    SmallDisk disk("1m");
    if (!disk.mounted())
        GTEST_SKIP() << "mounting a tmpfs needs root";
    Told told;
    ModelDownload download(target("files/model.bin", disk.path()), told.callbacks());
    download.start();
    const DownloadResult result = told.wait_result();
    EXPECT_EQ(result.failure, DownloadFailure::disk_full);
    // Sizes are told in decimal units, so 3,000,000 bytes read as 3 MB. The comparison stops at
    // "frei" because the number after it depends on what the tmpfs has left.
    EXPECT_TRUE(result.message.startsWith(
        QString::fromUtf8("Kein Platz auf dem Datenträger: model.bin braucht noch 3 MB, frei")))
        << result.message.toStdString();
    EXPECT_TRUE(server.requests().isEmpty());
}

// The disk fills up while the model arrives: said in words, and what arrived stays for the
// resume once there is room.
TEST_F(ModelDownloadTest, ADiskThatFillsUpIsSaidAndThePartKept) {
    // 4 MiB leave about 1.2 MB beyond the model, so the check for room before the download passes
    // and the shortage arises on the way.
    SmallDisk disk("4m");
    if (!disk.mounted())
        GTEST_SKIP() << "mounting a tmpfs needs root";
    Told told;
    ModelDownload download(target("slow/model.bin", disk.path()), told.callbacks());
    download.start();
    ASSERT_GT(told.wait_received_over(50000), 50000);
    // Another program takes the rest of the room.
    QFile filler(disk.path() + "/filler");
    // Unbuffered, so that a write reaches the file system at once and its return value shows
    // whether there was room. The loop below ends with the first write that stores nothing or
    // fails.
    ASSERT_TRUE(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    const QByteArray block(64 * 1024, 'f');
    while (filler.write(block) > 0) {
    }
    const DownloadResult result = told.wait_result();
    EXPECT_EQ(result.failure, DownloadFailure::disk_full) << result.detail.toStdString();
    EXPECT_TRUE(result.message.startsWith(QString::fromUtf8("Der Datenträger ist voll: ")))
        << result.message.toStdString();
    EXPECT_TRUE(result.message.endsWith(QString::fromUtf8("Schaffe Platz und setze dann fort.")));
    EXPECT_FALSE(QFileInfo::exists(download.final_path()));
    const qint64 kept = QFileInfo(download.part_path()).size();
    EXPECT_GT(kept, 50000);
    // Holds even if the last write was cut short by the full disk: whatever was stored must still
    // be the exact start of the model, or the resume would continue from wrong bytes.
    EXPECT_EQ(read_file(download.part_path()), model.left(kept));
}

TEST(DownloadProgressText, InWords) {
    // The values are the bytes received, the total, the bytes per second and the seconds left. A
    // speed of 0 and -1 seconds leave both parts out. Sizes are rounded: 147,951,465 gives 148 MB
    // and 2,500,000 per second gives 3 MB/s. Minutes go up below an hour, so 439 s (7 min 19 s)
    // read as 8 min, but down after full hours: 11,170 s (3 h 6 min 10 s) read as 3 h 6 min.
    const struct {
        DownloadProgress p;
        const char *text;
    } cases[] = {
        {{0, 147951465, 0, -1}, "0 B von 148 MB"},
        {{20000000, 147951465, 3200000, 40}, "20 MB von 148 MB · 3 MB/s · noch 40 s"},
        {{20000000, 1117320736, 2500000, 439}, "20 MB von 1,1 GB · 3 MB/s · noch 8 min"},
        {{1000, 1117320736, 100000, 11170}, "1 kB von 1,1 GB · 100 kB/s · noch 3 h 6 min"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(progress_text(c.p), QString::fromUtf8(c.text));
}

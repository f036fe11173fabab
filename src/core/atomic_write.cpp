/*
 * Writes a file by filling a temporary one beside it and then moving that over the target, and
 * prepares a folder while reporting whether others may read it. On Windows QSaveFile does the
 * swap; elsewhere the steps are plain POSIX calls. Failures in both functions surface as
 * std::runtime_error.
 */
#include "core/atomic_write.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_WIN
#include <QSaveFile>
#else
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <stdexcept>
#include <system_error>

namespace zelvora {

void write_atomically(const QString &path, const QByteArray &bytes) {
#ifdef Q_OS_WIN
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw std::runtime_error(file.errorString().toStdString());
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
#else
    // The temporary name is in the target's own folder, so the rename below stays within one
    // filesystem.
    QByteArray tmpl = QFile::encodeName(path) + ".XXXXXX";
    const int fd = ::mkstemp(tmpl.data()); // created with mode 0600
    if (fd < 0)
        throw std::runtime_error(std::generic_category().message(errno));
    // The error number is passed in by value because close and unlink may overwrite errno.
    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(tmpl.constData());
        throw std::runtime_error(std::generic_category().message(err));
    };
    const char *p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail(errno);
        }
        // A write may take fewer bytes than asked: of 10 with 4 taken, the next pass offers the
        // other 6.
        p += n;
        left -= n;
    }
    // The data must reach the disk before the rename gives it the target's name.
    if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0)
        fail(errno);
    // Doesn't go through fail(), which would close the descriptor a second time.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmpl.constData());
        throw std::runtime_error(std::generic_category().message(err));
    }
    if (::rename(tmpl.constData(), QFile::encodeName(path).constData()) != 0) {
        const int err = errno;
        ::unlink(tmpl.constData());
        throw std::runtime_error(std::generic_category().message(err));
    }
#endif
}

bool ensure_private_dir(const QString &path) {
#ifdef Q_OS_WIN
    if (!QDir().mkpath(path))
        throw std::runtime_error("the folder could not be created");
    return false;
#else
    const QFileInfo info(path);
    if (!info.exists()) {
        const QString parent = info.absolutePath();
        if (!QFileInfo(parent).isDir() && !QDir().mkpath(parent))
            throw std::runtime_error(
                QStringLiteral("%1 could not be created").arg(parent).toStdString());
        // EEXIST means the folder appeared after the check above; the stat below then judges it.
        if (::mkdir(QFile::encodeName(path).constData(), 0700) != 0 && errno != EEXIST)
            throw std::runtime_error(std::generic_category().message(errno));
    }
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        throw std::runtime_error(std::generic_category().message(errno));
    if (!S_ISDIR(st.st_mode))
        throw std::runtime_error(std::generic_category().message(ENOTDIR));
    // Only the read bits count: 0750 gives true, 0711 false.
    return (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
#endif
}

} // namespace zelvora

#include "support/write_counter.h"

#include <QFile>
#include <QFileInfo>

#include <sys/inotify.h>
#include <unistd.h>

#include <stdexcept>

namespace zelvora::test {

WriteCounter::WriteCounter(const QString &file)
    : _name(QFileInfo(file).fileName()) {
    _fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (_fd < 0 || ::inotify_add_watch(_fd, QFile::encodeName(QFileInfo(file).absolutePath()),
                                       IN_MOVED_TO | IN_CLOSE_WRITE) < 0)
        throw std::runtime_error("inotify unavailable");
}

WriteCounter::~WriteCounter() {
    if (_fd >= 0)
        ::close(_fd);
}

int WriteCounter::count() {
    alignas(inotify_event) char buf[4096];
    for (;;) {
        const ssize_t n = ::read(_fd, buf, sizeof buf);
        if (n <= 0)
            return _count;
        for (char *p = buf; p < buf + n;) {
            auto *event = reinterpret_cast<inotify_event *>(p);
            if (event->len && _name == QString::fromUtf8(event->name))
                ++_count;
            p += sizeof(inotify_event) + event->len;
        }
    }
}

} // namespace zelvora::test

#pragma once
// Counts how often a file is replaced (written and renamed into place) while it lives,
// by watching its directory with inotify.

#include <QString>

namespace zelvora::test {

class WriteCounter {
public:
    explicit WriteCounter(const QString &file);
    ~WriteCounter();
    WriteCounter(const WriteCounter &) = delete;
    WriteCounter &operator=(const WriteCounter &) = delete;

    // Replacements of the file seen so far.
    int count();

private:
    int _fd = -1;
    QString _name;
    int _count = 0;
};

} // namespace zelvora::test

#include "support/temp_home.h"

#include <QFile>

#include <stdexcept>

namespace zelvora::test {

TempHome::TempHome()
    : _old_home(qgetenv("HOME")) {
    if (!_dir.isValid())
        throw std::runtime_error("no temporary directory");
    qputenv("HOME", _dir.path().toUtf8());
}

TempHome::~TempHome() {
    qputenv("HOME", _old_home);
}

QByteArray read_file(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

void write_file(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write " + path.toStdString());
}

} // namespace zelvora::test

#pragma once
// A home directory of the test's own: HOME points into a fresh temporary directory for the
// fixture's lifetime, so ~/.zelvora is never the developer's.

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

namespace zelvora::test {

class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome &) = delete;
    TempHome &operator=(const TempHome &) = delete;

    QString path() const { return _dir.path(); }
    QString zelvora() const { return _dir.path() + QStringLiteral("/.zelvora"); }

private:
    QTemporaryDir _dir;
    QByteArray _old_home;
};

QByteArray read_file(const QString &path);
void write_file(const QString &path, const QByteArray &bytes);

} // namespace zelvora::test

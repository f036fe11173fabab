#pragma once
// The session file: each answered question with its answer, appended to this run's file in
// ~/.zelvora/sessions. Questions and answers are private, so the folder is made 0700 and the
// file 0600.

#include <QString>

namespace zelvora {

class SessionLogger {
public:
    SessionLogger();

    void log(const QString &transcript, const QString &answer);

    const QString &path() const { return _path; }
    int count() const { return _count; }

private:
    QString _dir;
    QString _path;
    int _count = 0;
};

} // namespace zelvora

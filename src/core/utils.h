#pragma once
// Text utilities for answers (HTML for the answer view, plain sentences for speech),
// the resource lookup and the session log.

#include <QString>
#include <QStringList>

namespace zelvora {

// The answer's Markdown subset (fenced and inline code, bold, italic, bullet lists,
// line breaks) as an HTML fragment; everything else is escaped text.
QString markdown_to_html(const QString &text);

// The same subset removed, for speech.
QString strip_markdown(const QString &text);

// Whole sentences joined into chunks of at most max_len characters (code points); a single
// sentence longer than max_len is a chunk of its own and never cut.
QStringList split_into_chunks(const QString &text, int max_len = 500);

// Absolute path of `name` under the resource root: the development tree's resources/,
// or the installed data directory when the program runs from its installed place.
QString resource_path(const QString &name);

// Appends each answered question with its answer to this run's file in ~/.zelvora/sessions.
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

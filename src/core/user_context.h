#pragma once
// UserContext: what the user tells about themselves ("Über mich": a CV, the job advertisement,
// notes), kept in ~/.zelvora/context.md and sent with every answer request as their background.

#include "wire.h"

#include <QString>

namespace zelvora {

class UserContext {
public:
    // The most the background may hold, in characters (code points): what the service takes.
    static constexpr qint64 kMaxChars = wire::MAX_BACKGROUND_CHARS;
    // The most bytes a background can take in UTF-8 (four a character): a larger file is too
    // long without reading it.
    static constexpr qint64 kMaxFileBytes = 4 * kMaxChars;

    // How many characters `text` has, as the limit counts them.
    static qint64 characters(const QString &text);

    // `dir`: the program's folder (~/.zelvora unless a test gives another).
    explicit UserContext(QString dir);

    QString path() const { return _path; }

    // The background, or the empty text when none is set. A file that can't be read or is
    // over the limit counts as none, with one WARNING each time it changes.
    QString read() const;

    // Keeps `text` as the background (readable by its owner only, replaced in one step); the
    // empty text removes it. Returns the empty text, or why it couldn't be kept (too long,
    // the system's reason), and then the file on disk is unchanged.
    QString write(const QString &text);

    // A chosen file's text for the background (Markdown or plain text), or why it can't be
    // used: too long, unreadable, not text.
    struct Loaded {
        QString text;
        QString error;
    };
    static Loaded load_file(const QString &path);

    // Why `text` is too long for a background, or the empty text when it fits.
    static QString too_long(const QString &text);

private:
    QString _dir;
    QString _path;
};

} // namespace zelvora

#pragma once
// Answer text cut into the pieces that are spoken one request at a time.

#include <QString>
#include <QStringList>

namespace zelvora {

// Whole sentences joined into chunks of at most max_len characters (code points); a single
// sentence longer than max_len is a chunk of its own and never cut.
QStringList split_into_chunks(const QString &text, int max_len = 500);

} // namespace zelvora

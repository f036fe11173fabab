#include "core/speech_text.h"

namespace zelvora {

namespace {

// Length in code points: a surrogate pair counts once.
qsizetype code_points(QStringView s) {
    qsizetype n = s.size();
    for (QChar c : s) {
        if (c.isLowSurrogate())
            --n;
    }
    return n;
}

bool ends_sentence(QChar c) {
    return c == u'.' || c == u'!' || c == u'?';
}

} // namespace

QStringList split_into_chunks(const QString &text, int max_len) {
    if (code_points(text) <= max_len)
        return {text};
    QStringList chunks;
    QString current;
    qsizetype current_len = 0;
    auto add = [&](QStringView sentence) {
        const qsizetype len = code_points(sentence);
        if (!current.isEmpty() && current_len + len + 1 > max_len) {
            chunks << current.trimmed();
            current = sentence.toString();
            current_len = len;
        } else if (current.isEmpty()) {
            current = sentence.toString();
            current_len = len;
        } else {
            current.append(u' ').append(sentence);
            current_len += 1 + len;
        }
    };
    // The sentences are what lies between the gaps (?<=[.!?])\s+ : Unicode whitespace (the
    // same set QString::trimmed() removes) behind a ".", "!" or "?".
    const QStringView s(text);
    const qsizetype n = s.size();
    qsizetype start = 0;
    for (qsizetype i = 1; i < n; ++i) {
        if (!ends_sentence(s[i - 1]) || !s[i].isSpace()) // the rare test first
            continue;
        qsizetype end = i + 1;
        while (end < n && s[end].isSpace())
            ++end;
        add(s.mid(start, i - start));
        start = end;
        i = end; // s[end - 1] is whitespace, so no gap starts at end
    }
    add(s.mid(start));
    const QString last = current.trimmed();
    if (!last.isEmpty())
        chunks << last;
    return chunks;
}

} // namespace zelvora

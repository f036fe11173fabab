#include "core/speech_text.h"

#include <QRegularExpression>

namespace zelvora {

namespace {

// A sentence ends at ".", "!" or "?"; the Unicode whitespace behind it (the White_Space
// property, the same set QString::trimmed() removes) is the gap between two sentences.
const QRegularExpression &sentence_gap_rule() {
    static const QRegularExpression re = [] {
        QRegularExpression r(
            QStringLiteral(
                R"((?<=[.!?])[\t-\r \x{85}\x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000}]+)"),
            QRegularExpression::UseUnicodePropertiesOption);
        r.optimize();
        return r;
    }();
    return re;
}

// Length in code points: a surrogate pair counts once.
qsizetype code_points(QStringView s) {
    qsizetype n = s.size();
    for (QChar c : s) {
        if (c.isLowSurrogate())
            --n;
    }
    return n;
}

} // namespace

QStringList split_into_chunks(const QString &text, int max_len) {
    if (code_points(text) <= max_len)
        return {text};
    const QStringList sentences = text.split(sentence_gap_rule());
    QStringList chunks;
    QString current;
    qsizetype current_len = 0;
    for (const QString &sentence : sentences) {
        const qsizetype len = code_points(sentence);
        if (!current.isEmpty() && current_len + len + 1 > max_len) {
            chunks << current.trimmed();
            current = sentence;
            current_len = len;
        } else if (current.isEmpty()) {
            current = sentence;
            current_len = len;
        } else {
            current += u' ' + sentence;
            current_len += 1 + len;
        }
    }
    const QString last = current.trimmed();
    if (!last.isEmpty())
        chunks << last;
    return chunks;
}

} // namespace zelvora

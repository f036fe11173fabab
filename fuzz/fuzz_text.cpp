// Any text through the three answer-text functions: no crash, the same result as the
// regular-expression reference, lists balanced, chunks within their limit unless a chunk
// is one sentence.

#include "core/markdown.h"
#include "core/speech_text.h"
#include "regex_reference.h"

#include <QRegularExpression>

#include <cstdlib>

using namespace zelvora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    const int max_len = 1 + data[0] % 64;
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data + 1),
                                           static_cast<qsizetype>(size - 1));

    const QString html = markdown_to_html(text);
    if (html != reference::markdown_to_html(text))
        std::abort();
    if (html.count(QLatin1String("<ul>")) != html.count(QLatin1String("</ul>")))
        std::abort();
    if (strip_markdown(text) != reference::strip_markdown(text))
        std::abort();

    const QStringList chunks = split_into_chunks(text, max_len);
    if (chunks != reference::split_into_chunks(text, max_len))
        std::abort();
    static const QRegularExpression gap(QStringLiteral("(?<=[.!?])\\s+"),
                                        QRegularExpression::UseUnicodePropertiesOption);
    if (chunks.size() == 1 && chunks[0] == text)
        return 0;
    for (const QString &chunk : chunks) {
        const qsizetype len = chunk.toUcs4().size();
        if (len > max_len && gap.match(chunk).hasMatch())
            std::abort();
    }
    return 0;
}

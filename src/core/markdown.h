#pragma once
// The answer's Markdown subset (fenced and inline code, bold, italic, bullet lists, line
// breaks): rendered as HTML for the answer view, or removed for speech.

#include <QString>
#include <QStringView>

namespace zelvora {

// The subset as an HTML fragment; everything else is escaped text.
QString markdown_to_html(const QString &text);

// Whether nothing written after `text` can change how `text` renders: no fence or inline
// code span is left open and its last line is no list item. Then for such a `text` ending in
// something other than a line break, any run of line breaks and any `rest` starting with
// something else, markdown_to_html(text + run + rest) is markdown_to_html(text) + "<br>" +
// markdown_to_html(rest): the finished part of a streamed answer need not be rendered again.
bool markdown_is_closed(QStringView text);

// The same subset removed, for speech.
QString strip_markdown(const QString &text);

} // namespace zelvora

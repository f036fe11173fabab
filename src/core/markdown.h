#pragma once
// The answer's Markdown subset (fenced and inline code, bold, italic, bullet lists, line
// breaks): rendered as HTML for the answer view, or removed for speech.

#include <QString>

namespace zelvora {

// The subset as an HTML fragment; everything else is escaped text.
QString markdown_to_html(const QString &text);

// The same subset removed, for speech.
QString strip_markdown(const QString &text);

} // namespace zelvora

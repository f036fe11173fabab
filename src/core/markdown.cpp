#include "core/markdown.h"

#include <QRegularExpression>

namespace zelvora {

// The answer view re-renders the whole answer at every streamed piece, so the Markdown rules
// are hand-written single passes; each one matches exactly what its regular expression
// (given above it) matches, with Unicode whitespace and word characters.

namespace {

const QString kPreOpen = QStringLiteral(
    R"(<pre style="background-color: rgba(255,255,255,15); padding: 6px; border-radius: 4px; font-family: monospace; font-size: 12px; white-space: pre-wrap;">)");
const QString kPreClose = QStringLiteral("</pre>");
const QString kCodeOpen = QStringLiteral(
    R"(<code style="background-color: rgba(255,255,255,15); padding: 1px 4px; border-radius: 3px; font-family: monospace; font-size: 12px;">)");
const QString kCodeClose = QStringLiteral("</code>");

// Unicode whitespace (the White_Space property), the same set QString::trimmed() removes.
// Written out for the regular expressions so they agree with trimmed() exactly.
#define ZELVORA_WS                                                                                 \
    R"([\t-\r \x{85}\x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000}])"

QRegularExpression rule(const char *pattern) {
    QRegularExpression re(QString::fromUtf8(pattern),
                          QRegularExpression::UseUnicodePropertiesOption);
    re.optimize();
    return re;
}

// A list marker at the start of the text or directly behind a line break.
const QRegularExpression &line_start_item_rule() {
    static const QRegularExpression re = rule(R"((?<![^\n])[-\x{2022}*])" ZELVORA_WS "+");
    return re;
}

// Code point at i and its length in UTF-16 units.
char32_t code_point_at(QStringView s, qsizetype i, qsizetype *units) {
    const QChar c = s[i];
    if (c.isHighSurrogate() && i + 1 < s.size() && s[i + 1].isLowSurrogate()) {
        *units = 2;
        return QChar::surrogateToUcs4(c, s[i + 1]);
    }
    *units = 1;
    return c.unicode();
}

// \w: a Unicode letter or digit, or "_".
bool is_word(char32_t c) {
    return c == U'_' || QChar::isLetterOrNumber(c);
}

// Every rule below calls put(out, group) for each match, left to right, and copies the text
// between matches unchanged.
using Emit = void (*)(QString &out, QStringView group);

// ```(?:\w*)\n?(.*?)```  with "." matching line breaks too.
QString replace_fences(const QString &text, Emit put) {
    const QStringView s(text);
    QString out;
    qsizetype copied = 0;
    qsizetype p = s.indexOf(u"```");
    while (p >= 0) {
        qsizetype w = p + 3;
        qsizetype units = 0;
        while (w < s.size() && is_word(code_point_at(s, w, &units)))
            w += units;
        if (w < s.size() && s[w] == u'\n')
            ++w;
        const qsizetype close = s.indexOf(u"```", w);
        if (close < 0)
            break; // the word and the line break hold no backtick: no later start can close
        out.reserve(text.size() + 256);
        out.append(s.mid(copied, p - copied));
        put(out, s.mid(w, close - w));
        copied = close + 3;
        p = s.indexOf(u"```", copied);
    }
    if (copied == 0)
        return text;
    out.append(s.mid(copied));
    return out;
}

// `([^`]+)`
QString replace_inline_code(const QString &text, Emit put) {
    const QStringView s(text);
    QString out;
    qsizetype copied = 0;
    qsizetype p = s.indexOf(u'`');
    while (p >= 0) {
        const qsizetype close = s.indexOf(u'`', p + 1);
        if (close < 0)
            break;
        if (close == p + 1) { // nothing between: the second backtick may open instead
            p = close;
            continue;
        }
        out.reserve(text.size() + 256);
        out.append(s.mid(copied, p - copied));
        put(out, s.mid(p + 1, close - p - 1));
        copied = close + 1;
        p = s.indexOf(u'`', copied);
    }
    if (copied == 0)
        return text;
    out.append(s.mid(copied));
    return out;
}

// \*\*(.+?)\*\*  (marker = 2) and  \*(.+?)\*  (marker = 1): the closing marker is the first
// one that leaves at least one character inside, and no line break may come before it.
QString replace_emphasis(const QString &text, int marker, Emit put) {
    const QStringView s(text);
    const qsizetype n = s.size();
    auto marker_at = [&](qsizetype i) {
        return i + marker <= n && s[i] == u'*' && (marker == 1 || s[i + 1] == u'*');
    };
    QString out;
    qsizetype copied = 0;
    qsizetype p = s.indexOf(u'*');
    while (p >= 0) {
        qsizetype close = -1;
        if (marker_at(p)) {
            const qsizetype inner = p + marker;
            if (inner < n && s[inner] != u'\n') {
                qsizetype units = 0;
                code_point_at(s, inner, &units);
                for (qsizetype q = inner + units; q < n && s[q] != u'\n'; ++q) {
                    if (marker_at(q)) {
                        close = q;
                        break;
                    }
                }
            }
        }
        if (close < 0) {
            p = s.indexOf(u'*', p + 1);
            continue;
        }
        out.reserve(text.size() + 256);
        out.append(s.mid(copied, p - copied));
        put(out, s.mid(p + marker, close - p - marker));
        copied = close + marker;
        p = s.indexOf(u'*', copied);
    }
    if (copied == 0)
        return text;
    out.append(s.mid(copied));
    return out;
}

void append_group(QString &out, QStringView group) {
    out.append(group);
}

// Units taken by a list marker and the whitespace behind it at the start of a trimmed line
// (^[-\u2022*]\s+), or 0 when the line does not start with one.
qsizetype item_marker_length(QStringView line) {
    if (line.size() < 2 || !(line[0] == u'-' || line[0] == u'\u2022' || line[0] == u'*') ||
        !line[1].isSpace())
        return 0;
    qsizetype i = 1;
    while (i < line.size() && line[i].isSpace())
        ++i;
    return i;
}

// Escapes &, < and > in one pass (the same as replacing them in that order).
QString escape_html(const QString &text) {
    QString out;
    out.reserve(text.size() + text.size() / 8);
    for (QChar c : text) {
        switch (c.unicode()) {
        case u'&':
            out.append(u"&amp;");
            break;
        case u'<':
            out.append(u"&lt;");
            break;
        case u'>':
            out.append(u"&gt;");
            break;
        default:
            out.append(c);
        }
    }
    return out;
}

// Bullet lines become one flat <ul>; other lines stay as they are.
QString render_lists(const QString &text) {
    const QStringView s(text);
    QString out;
    out.reserve(text.size() + 256);
    bool open = false;
    bool first = true;
    auto line_break = [&] {
        if (!first)
            out.append(u'\n');
        first = false;
    };
    qsizetype start = 0;
    while (start <= s.size()) {
        qsizetype end = s.indexOf(u'\n', start);
        if (end < 0)
            end = s.size();
        const QStringView line = s.mid(start, end - start);
        const QStringView trimmed = line.trimmed();
        if (const qsizetype marker = item_marker_length(trimmed)) {
            if (!open) {
                line_break();
                out.append(u"<ul>");
                open = true;
            }
            line_break();
            out.append(u"<li>").append(trimmed.mid(marker)).append(u"</li>");
        } else {
            if (open) {
                line_break();
                out.append(u"</ul>");
                open = false;
            }
            line_break();
            out.append(line);
        }
        start = end + 1;
    }
    if (open) {
        line_break();
        out.append(u"</ul>");
    }
    return out;
}

// Outside <pre> and <ul> stretches every run of line breaks becomes a single <br>.
void append_with_breaks(QString &out, QStringView segment) {
    qsizetype i = 0;
    while (i < segment.size()) {
        const qsizetype nl = segment.indexOf(u'\n', i);
        if (nl < 0) {
            out.append(segment.mid(i));
            return;
        }
        out.append(segment.mid(i, nl - i)).append(u"<br>");
        i = nl;
        while (i < segment.size() && segment[i] == u'\n')
            ++i;
    }
}

// (<pre.*?</pre>|<ul.*?</ul>) found left to right; the stretches stay as they are.
QString render_breaks(const QString &text) {
    const QStringView s(text);
    QString out;
    out.reserve(text.size() + 256);
    qsizetype copied = 0;
    qsizetype p = s.indexOf(u'<');
    while (p >= 0) {
        qsizetype end = -1;
        if (s.mid(p).startsWith(u"<pre")) {
            const qsizetype close = s.indexOf(u"</pre>", p + 4);
            if (close >= 0)
                end = close + 6;
        }
        if (end < 0 && s.mid(p).startsWith(u"<ul")) {
            const qsizetype close = s.indexOf(u"</ul>", p + 3);
            if (close >= 0)
                end = close + 5;
        }
        if (end < 0) {
            p = s.indexOf(u'<', p + 1);
            continue;
        }
        append_with_breaks(out, s.mid(copied, p - copied));
        out.append(s.mid(p, end - p));
        copied = end;
        p = s.indexOf(u'<', copied);
    }
    append_with_breaks(out, s.mid(copied));
    return out;
}

} // namespace

QString markdown_to_html(const QString &text) {
    if (text.isEmpty())
        return {};
    QString s = escape_html(text);
    s = replace_fences(s, [](QString &out, QStringView content) {
        while (content.startsWith(u'\n'))
            content = content.mid(1);
        while (content.endsWith(u'\n'))
            content.chop(1);
        out.append(kPreOpen).append(content).append(kPreClose);
    });
    s = replace_inline_code(s, [](QString &out, QStringView code) {
        out.append(kCodeOpen).append(code).append(kCodeClose);
    });
    s = replace_emphasis(s, 2, [](QString &out, QStringView inner) {
        out.append(u"<b>").append(inner).append(u"</b>");
    });
    s = replace_emphasis(s, 1, [](QString &out, QStringView inner) {
        out.append(u"<i>").append(inner).append(u"</i>");
    });
    return render_breaks(render_lists(s));
}

QString strip_markdown(const QString &text) {
    if (text.isEmpty())
        return {};
    QString s = replace_fences(text, append_group);
    s = replace_inline_code(s, append_group);
    s = replace_emphasis(s, 2, append_group);
    s = replace_emphasis(s, 1, append_group);
    s.remove(line_start_item_rule());
    return s.trimmed();
}

} // namespace zelvora

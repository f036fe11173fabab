#pragma once
// A literal regular-expression port of the Markdown rules and of the sentence chunking, kept
// only as the fuzzer's reference: the hand-written passes in the program must agree with it
// on every input.

#include <QRegularExpression>
#include <QStringList>

namespace reference {

inline const QString kWs = QStringLiteral(
    "[\\t-\\r "
    "\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}]");

inline QRegularExpression rx(const QString &pattern, bool dotall = false) {
    QRegularExpression::PatternOptions options = QRegularExpression::UseUnicodePropertiesOption;
    if (dotall)
        options |= QRegularExpression::DotMatchesEverythingOption;
    return QRegularExpression(pattern, options);
}

template <typename Make> QString sub(const QString &text, const QRegularExpression &re, Make make) {
    QString out;
    qsizetype pos = 0;
    auto it = re.globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        out += text.mid(pos, m.capturedStart() - pos) + make(m);
        pos = m.capturedEnd();
    }
    return out + text.mid(pos);
}

inline QString strip_newlines(QString s) {
    while (s.startsWith('\n'))
        s.remove(0, 1);
    while (s.endsWith('\n'))
        s.chop(1);
    return s;
}

inline const QString kPre = QStringLiteral(
    R"(<pre style="background-color: rgba(255,255,255,15); padding: 6px; border-radius: 4px; font-family: monospace; font-size: 12px; white-space: pre-wrap;">)");
inline const QString kCode = QStringLiteral(
    R"(<code style="background-color: rgba(255,255,255,15); padding: 1px 4px; border-radius: 3px; font-family: monospace; font-size: 12px;">)");

inline const QString kLink = QStringLiteral(R"(<a href="%1" style="color: #64d2ff;">%2</a>)");
inline const QString kNumbers = QStringLiteral(R"(<table cellspacing="0" cellpadding="0">)");
inline const QString kNumberCell =
    QStringLiteral(R"(<tr><td align="right" style="padding-right: 6px;">)");
inline const QString kTable = QStringLiteral(
    R"(<table border="1" cellspacing="0" cellpadding="3" style="border-color: rgba(52,199,89,60); border-style: solid;">)");
inline const QString kUrlChar = "[^" + kWs.mid(1, kWs.size() - 2) + "()<>\"|]";
inline const QString kLinkRule = "\\[([^\\[\\]\\n]+)\\]\\((https?://" + kUrlChar + "+)\\)";
inline const QString kUnderscoreRule =
    "(?<!\\w)_(?!" + kWs + "|_)([^\\n]+?)(?<!" + kWs + "|_)_(?!\\w)";

// `make` applied outside code (and, with `tags`, outside links and every other tag).
template <typename Make>
QString sub_outside(const QString &text, bool tags, const QRegularExpression &re, Make make) {
    static const auto code = rx("(<pre.*?</pre>|<code.*?</code>)", true);
    static const auto code_and_tags =
        rx("(<pre.*?</pre>|<code.*?</code>|<a .*?</a>|<[^>]*>)", true);
    QString out;
    qsizetype pos = 0;
    auto it = (tags ? code_and_tags : code).globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        out += sub(text.mid(pos, m.capturedStart() - pos), re, make) + m.captured(0);
        pos = m.capturedEnd();
    }
    return out + sub(text.mid(pos), re, make);
}

inline QStringList table_cells(const QString &trimmed) {
    QString inner = trimmed.mid(1);
    if (inner.endsWith('|'))
        inner.chop(1);
    QStringList cells;
    for (const QString &cell : inner.split('|'))
        cells << cell.trimmed();
    return cells;
}

inline bool is_delimiter(const QString &trimmed) {
    static const auto cell = rx("^:?-+:?$");
    if (!trimmed.startsWith('|'))
        return false;
    for (const QString &c : table_cells(trimmed)) {
        if (!cell.match(c).hasMatch())
            return false;
    }
    return true;
}

inline QString markdown_to_html(const QString &text) {
    if (text.isEmpty())
        return {};
    QString s = text;
    s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;");
    static const auto fence = rx("```(?:\\w*)\\n?(.*?)```", true);
    static const auto code = rx("`([^`]+)`");
    static const auto bold = rx("\\*\\*([^\\n]+?)\\*\\*");
    static const auto italic = rx("\\*([^\\n]+?)\\*");
    static const auto item = rx("^[-\\x{2022}*]" + kWs + "+");
    static const auto block = rx("(<pre.*?</pre>|<ul.*?</ul>|<table.*?</table>)", true);
    static const auto runs = rx("\\n{2,}");
    s = sub(s, fence, [](auto &m) { return kPre + strip_newlines(m.captured(1)) + "</pre>"; });
    s = sub(s, code, [](auto &m) { return kCode + m.captured(1) + "</code>"; });
    s = sub(s, bold, [](auto &m) { return "<b>" + m.captured(1) + "</b>"; });
    s = sub(s, italic, [](auto &m) { return "<i>" + m.captured(1) + "</i>"; });
    static const auto link = rx(kLinkRule);
    static const auto bare = rx("https?://(?:(?!&[lg]t;)[^" + kWs.mid(1, kWs.size() - 2) +
                                "()<>\"|\\[\\]])+?(?=[.,;:!?']*(?:[" + kWs.mid(1, kWs.size() - 2) +
                                "()<>\"|\\[\\]]|&[lg]t;|$))");
    static const auto underscore = rx(kUnderscoreRule);
    s = sub_outside(s, false, link,
                    [](auto &m) { return kLink.arg(m.captured(2), m.captured(1)); });
    s = sub_outside(s, true, bare, [](auto &m) { return kLink.arg(m.captured(0), m.captured(0)); });
    s = sub_outside(s, true, underscore, [](auto &m) { return "<i>" + m.captured(1) + "</i>"; });

    static const auto number = rx("^([0-9]{1,9}[.)])" + kWs + "+");
    static const auto code_open = rx("<pre|<code");
    static const auto code_close = rx("</pre>|</code>");
    const QStringList source = s.split('\n');
    QList<bool> outside;
    int depth = 0;
    for (const QString &line : source) {
        const int after = depth + int(line.count(code_open)) - int(line.count(code_close));
        outside << (depth == 0 && after == 0);
        depth = after;
    }
    QStringList lines;
    QString open; // the closing tag of the block that is open, or empty
    auto switch_to = [&](const QString &open_tag, const QString &close_tag) {
        if (open == close_tag && !close_tag.isEmpty())
            return;
        if (!open.isEmpty())
            lines << open;
        open = close_tag;
        if (!open_tag.isEmpty())
            lines << open_tag;
    };
    auto row = [&](const QString &t, const QString &cell) {
        QString r = "<tr>";
        for (const QString &c : table_cells(t))
            r += "<" + cell + ">" + c + "</" + cell + ">";
        lines << r + "</tr>";
    };
    for (qsizetype i = 0; i < source.size(); ++i) {
        const QString &line = source[i];
        const QString t = line.trimmed();
        const auto numbered = number.match(t);
        if (item.match(t).hasMatch()) {
            switch_to("<ul>", "</ul>");
            lines << "<li>" + QString(t).remove(item) + "</li>";
        } else if (outside[i] && numbered.hasMatch()) {
            switch_to(kNumbers, "</table>#n");
            lines << kNumberCell + numbered.captured(1) + "</td><td>" +
                         t.mid(numbered.capturedLength()) + "</td></tr>";
        } else if (outside[i] && t.startsWith('|') && open == "</table>#t") {
            row(t, "td");
        } else if (outside[i] && t.startsWith('|') && i + 1 < source.size() && outside[i + 1] &&
                   is_delimiter(source[i + 1].trimmed())) {
            switch_to(kTable, "</table>#t");
            row(t, "th");
            ++i;
        } else {
            switch_to({}, {});
            lines << line;
        }
    }
    switch_to({}, {});
    for (QString &l : lines) {
        if (l.startsWith("</table>#"))
            l = "</table>";
    }
    s = lines.join('\n');

    QString out;
    qsizetype pos = 0;
    auto plain = [&](QString seg) { return seg.replace(runs, "\n").replace("\n", "<br>"); };
    auto it = block.globalMatch(s);
    while (it.hasNext()) {
        const auto m = it.next();
        out += plain(s.mid(pos, m.capturedStart() - pos)) + m.captured(0);
        pos = m.capturedEnd();
    }
    return out + plain(s.mid(pos));
}

inline QString strip_markdown(const QString &text) {
    if (text.isEmpty())
        return {};
    static const auto fence = rx("```(?:\\w*)\\n?(.*?)```", true);
    static const auto code = rx("`([^`]+)`");
    static const auto bold = rx("\\*\\*([^\\n]+?)\\*\\*");
    static const auto italic = rx("\\*([^\\n]+?)\\*");
    static const auto marker = rx("(?m)^[-\\x{2022}*]" + kWs + "+");
    auto group = [](auto &m) { return m.captured(1); };
    QString s = sub(text, fence, group);
    s = sub(s, code, group);
    s = sub(s, bold, group);
    s = sub(s, italic, group);
    static const auto link = rx(kLinkRule);
    static const auto underscore = rx(kUnderscoreRule);
    s = sub(s, link, group);
    s = sub(s, underscore, group);
    const QStringList source = s.split('\n');
    QStringList lines;
    bool in_table = false;
    for (qsizetype i = 0; i < source.size(); ++i) {
        const QString t = source[i].trimmed();
        const bool starts = t.startsWith('|') && !in_table && i + 1 < source.size() &&
                            is_delimiter(source[i + 1].trimmed());
        in_table = t.startsWith('|') && (in_table || starts);
        if (!in_table) {
            lines << source[i];
            continue;
        }
        QStringList cells = table_cells(t);
        cells.removeAll(QString());
        lines << cells.join(", ");
        if (starts)
            ++i;
    }
    s = lines.join('\n');
    return s.remove(marker).trimmed();
}

inline QStringList split_into_chunks(const QString &text, int max_len) {
    if (text.toUcs4().size() <= max_len)
        return {text};
    static const auto gap = rx("(?<=[.!?])" + kWs + "+");
    QStringList chunks;
    QString current;
    for (const QString &sentence : text.split(gap)) {
        if (!current.isEmpty() && (current + ' ' + sentence).toUcs4().size() > max_len) {
            chunks << current.trimmed();
            current = sentence;
        } else if (current.isEmpty()) {
            current = sentence;
        } else {
            current += ' ' + sentence;
        }
    }
    if (!current.trimmed().isEmpty())
        chunks << current.trimmed();
    return chunks;
}

} // namespace reference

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
    static const auto block = rx("(<pre.*?</pre>|<ul.*?</ul>)", true);
    static const auto runs = rx("\\n{2,}");
    s = sub(s, fence, [](auto &m) { return kPre + strip_newlines(m.captured(1)) + "</pre>"; });
    s = sub(s, code, [](auto &m) { return kCode + m.captured(1) + "</code>"; });
    s = sub(s, bold, [](auto &m) { return "<b>" + m.captured(1) + "</b>"; });
    s = sub(s, italic, [](auto &m) { return "<i>" + m.captured(1) + "</i>"; });

    QStringList lines;
    bool open = false;
    for (const QString &line : s.split('\n')) {
        const QString t = line.trimmed();
        if (item.match(t).hasMatch()) {
            if (!open)
                lines << "<ul>";
            open = true;
            lines << "<li>" + QString(t).remove(item) + "</li>";
        } else {
            if (open)
                lines << "</ul>";
            open = false;
            lines << line;
        }
    }
    if (open)
        lines << "</ul>";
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

#include "core/utils.h"

#include "build_config.h"

#include <QCoreApplication>
#include <QDir>
#include <QRegularExpression>

namespace zelvora {

namespace {

const QString kPreOpen = QStringLiteral(
    R"(<pre style="background-color: rgba(255,255,255,15); padding: 6px; border-radius: 4px; font-family: monospace; font-size: 12px; white-space: pre-wrap;">)");
const QString kPreClose = QStringLiteral("</pre>");
const QString kCodeOpen = QStringLiteral(
    R"(<code style="background-color: rgba(255,255,255,15); padding: 1px 4px; border-radius: 3px; font-family: monospace; font-size: 12px;">)");
const QString kCodeClose = QStringLiteral("</code>");

// Unicode \s and \w; "." is written as [^\n] where it must stop at a line break, so the
// rules do not depend on the library's idea of a newline.
QRegularExpression rule(const char *pattern, QRegularExpression::PatternOptions extra = {}) {
    QRegularExpression re(QString::fromUtf8(pattern),
                          QRegularExpression::UseUnicodePropertiesOption | extra);
    re.optimize();
    return re;
}

const QRegularExpression &fence_rule() {
    static const QRegularExpression re =
        rule(R"(```(?:\w*)\n?(.*?)```)", QRegularExpression::DotMatchesEverythingOption);
    return re;
}
const QRegularExpression &inline_code_rule() {
    static const QRegularExpression re = rule(R"(`([^`]+)`)");
    return re;
}
const QRegularExpression &bold_rule() {
    static const QRegularExpression re = rule(R"(\*\*([^\n]+?)\*\*)");
    return re;
}
const QRegularExpression &italic_rule() {
    static const QRegularExpression re = rule(R"(\*([^\n]+?)\*)");
    return re;
}
// A list marker at the start of a (trimmed) line.
const QRegularExpression &item_rule() {
    static const QRegularExpression re = rule(R"(^[-\x{2022}*]\s+)");
    return re;
}
// A list marker at the start of the text or directly behind a line break.
const QRegularExpression &line_start_item_rule() {
    static const QRegularExpression re = rule(R"((?<![^\n])[-\x{2022}*]\s+)");
    return re;
}
const QRegularExpression &block_rule() {
    static const QRegularExpression re =
        rule(R"(<pre.*?</pre>|<ul.*?</ul>)", QRegularExpression::DotMatchesEverythingOption);
    return re;
}
const QRegularExpression &sentence_gap_rule() {
    static const QRegularExpression re = rule(R"((?<=[.!?])\s+)");
    return re;
}

// Replaces every match, left to right, with what `make` builds from it.
template <typename Make>
QString replace_each(const QString &text, const QRegularExpression &re, Make make) {
    QRegularExpressionMatchIterator it = re.globalMatch(text);
    if (!it.hasNext())
        return text;
    QString out;
    out.reserve(text.size() + text.size() / 4);
    qsizetype pos = 0;
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        out += QStringView(text).mid(pos, m.capturedStart() - pos);
        out += make(m);
        pos = m.capturedEnd();
    }
    out += QStringView(text).mid(pos);
    return out;
}

QString wrap(QStringView open, QStringView inner, QStringView close) {
    QString out;
    out.reserve(open.size() + inner.size() + close.size());
    out.append(open).append(inner).append(close);
    return out;
}

QString first_group(const QRegularExpressionMatch &m) { return m.captured(1); }

// Strips line breaks (only those) from both ends.
QStringView trim_line_breaks(QStringView s) {
    while (!s.isEmpty() && s.front() == u'\n')
        s = s.mid(1);
    while (!s.isEmpty() && s.back() == u'\n')
        s.chop(1);
    return s;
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

// Bullet lines become one flat <ul>; other lines stay as they are.
QString render_lists(const QString &text) {
    const QList<QStringView> lines = QStringView(text).split(u'\n');
    QString out;
    out.reserve(text.size() + 64);
    bool open = false;
    bool first = true;
    auto emit_line = [&](const QString &line) {
        if (!first)
            out += u'\n';
        out += line;
        first = false;
    };
    for (QStringView line : lines) {
        const QStringView trimmed = line.trimmed();
        const QRegularExpressionMatch m = item_rule().match(trimmed);
        if (m.hasMatch()) {
            if (!open) {
                emit_line(QStringLiteral("<ul>"));
                open = true;
            }
            emit_line(wrap(u"<li>", trimmed.mid(m.capturedLength()), u"</li>"));
        } else {
            if (open) {
                emit_line(QStringLiteral("</ul>"));
                open = false;
            }
            emit_line(line.toString());
        }
    }
    if (open)
        emit_line(QStringLiteral("</ul>"));
    return out;
}

// Outside <pre> and <ul> stretches every run of line breaks becomes a single <br>.
void append_with_breaks(QString &out, QStringView segment) {
    bool in_run = false;
    for (QChar c : segment) {
        if (c == u'\n') {
            if (!in_run)
                out += QStringLiteral("<br>");
            in_run = true;
        } else {
            out += c;
            in_run = false;
        }
    }
}

QString render_breaks(const QString &text) {
    QString out;
    out.reserve(text.size() + 256);
    qsizetype pos = 0;
    QRegularExpressionMatchIterator it = block_rule().globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        append_with_breaks(out, QStringView(text).mid(pos, m.capturedStart() - pos));
        out += m.capturedView();
        pos = m.capturedEnd();
    }
    append_with_breaks(out, QStringView(text).mid(pos));
    return out;
}

} // namespace

QString markdown_to_html(const QString &text) {
    if (text.isEmpty())
        return {};
    QString s = text;
    s.replace(u'&', QStringLiteral("&amp;"))
        .replace(u'<', QStringLiteral("&lt;"))
        .replace(u'>', QStringLiteral("&gt;"));
    s = replace_each(s, fence_rule(), [](const QRegularExpressionMatch &m) {
        return wrap(kPreOpen, trim_line_breaks(m.capturedView(1)), kPreClose);
    });
    s = replace_each(s, inline_code_rule(), [](const QRegularExpressionMatch &m) {
        return wrap(kCodeOpen, m.capturedView(1), kCodeClose);
    });
    s = replace_each(s, bold_rule(), [](const QRegularExpressionMatch &m) {
        return wrap(u"<b>", m.capturedView(1), u"</b>");
    });
    s = replace_each(s, italic_rule(), [](const QRegularExpressionMatch &m) {
        return wrap(u"<i>", m.capturedView(1), u"</i>");
    });
    return render_breaks(render_lists(s));
}

QString strip_markdown(const QString &text) {
    if (text.isEmpty())
        return {};
    QString s = replace_each(text, fence_rule(), first_group);
    s = replace_each(s, inline_code_rule(), first_group);
    s = replace_each(s, bold_rule(), first_group);
    s = replace_each(s, italic_rule(), first_group);
    s = replace_each(s, line_start_item_rule(), [](const QRegularExpressionMatch &) {
        return QString();
    });
    return s.trimmed();
}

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

namespace {
// The installed program sits outside the build tree; its resources lie in the data
// directory beside its bin/ directory.
QString resource_root() {
    const QString dev = QStringLiteral(ZELVORA_DEV_RESOURCES_DIR);
    if (!QCoreApplication::instance())
        return dev;
    static const QString root = [&] {
        const QString app_dir = QDir(QCoreApplication::applicationDirPath()).canonicalPath();
        const QString build_dir = QDir(QStringLiteral(ZELVORA_BUILD_DIR)).canonicalPath();
        if (!build_dir.isEmpty() &&
            (app_dir == build_dir || app_dir.startsWith(build_dir + u'/')))
            return dev;
        return QDir::cleanPath(app_dir + QStringLiteral("/../") +
                               QStringLiteral(ZELVORA_INSTALL_RESOURCES_DIR));
    }();
    return root;
}
} // namespace

QString resource_path(const QString &name) {
    return QDir(resource_root()).absoluteFilePath(name);
}

} // namespace zelvora

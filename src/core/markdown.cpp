#include "core/markdown.h"

#include <QList>

#include <algorithm>
#include <cstring>
#include <utility>

namespace zelvora {

// The answer view re-renders the whole answer at every streamed piece, so the Markdown rules
// are hand-written passes, each linear in its input; each one matches exactly what its
// regular expression (given above it) matches, with Unicode whitespace and word characters.
//
// Two things keep the passes cheap on long answers:
// - Each pass that changes nothing hands its input back (shared, not copied), and a pass
//   that does change something sizes its output once, before its first replacement.
// - The two long opening tags travel through the passes as short stand-ins ("<pre>" and
//   "<code>") and are written in full only by the last pass. The text can't hold a "<" of
//   its own (it is escaped first), and no rule looks inside a tag beyond its first letters,
//   so the passes see the same matches either way; they just copy far less.

namespace {

const QString kPreOpen = QStringLiteral(
    R"(<pre style="background-color: rgba(255,255,255,15); padding: 6px; border-radius: 4px; font-family: monospace; font-size: 12px; white-space: pre-wrap;">)");
const QString kCodeOpen = QStringLiteral(
    R"(<code style="background-color: rgba(255,255,255,15); padding: 1px 4px; border-radius: 3px; font-family: monospace; font-size: 12px;">)");
constexpr QStringView kPreStandIn = u"<pre>";
constexpr QStringView kCodeStandIn = u"<code>";
constexpr QStringView kPreClose = u"</pre>";
constexpr QStringView kCodeClose = u"</code>";
// Behind a link's address: its colour on the dark pane, then the opening tag's end.
constexpr QStringView kLinkStyle = u"\" style=\"color: #64d2ff;\">";
// A numbered list is a table of two columns, so that the numbers stay as written (the rich
// text's own lists always count from 1) and wrapped lines hang behind them.
constexpr QStringView kNumbersOpen = u"<table cellspacing=\"0\" cellpadding=\"0\">";
constexpr QStringView kNumberCell = u"<tr><td align=\"right\" style=\"padding-right: 6px;\">";
constexpr QStringView kTableOpen =
    u"<table border=\"1\" cellspacing=\"0\" cellpadding=\"3\" style=\"border-color: "
    u"rgba(52,199,89,60); border-style: solid;\">";

// Room for the tags a pass adds: enough for most answers, so the output rarely grows twice.
qsizetype room_for(qsizetype size) {
    return size + size / 8 + 64;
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

// \s: Unicode whitespace (the White_Space property), the same set QString::trimmed() removes.
bool is_space(QChar c) {
    return c.isSpace();
}

// The first `c` at or after `from`, or -1. Markers in an answer are mostly a few characters
// apart, where a plain loop beats a call into the library's vectorised search; long gaps
// still get that search.
qsizetype index_of(QStringView s, char16_t c, qsizetype from = 0) {
    const char16_t *const u = s.utf16();
    const qsizetype near = std::min(s.size(), from + 32);
    for (qsizetype i = from; i < near; ++i) {
        if (u[i] == c)
            return i;
    }
    return near < s.size() ? s.indexOf(QChar(c), near) : -1;
}

// Whether `s` holds `prefix` at `at`.
bool holds_at(QStringView s, qsizetype at, QStringView prefix) {
    if (at + prefix.size() > s.size())
        return false;
    const char16_t *const u = s.utf16() + at;
    for (qsizetype i = 0; i < prefix.size(); ++i) {
        if (u[i] != prefix.utf16()[i])
            return false;
    }
    return true;
}

// The first `needle` at or after `from`, or -1.
qsizetype find(QStringView s, QStringView needle, qsizetype from) {
    const char16_t first = needle.utf16()[0];
    for (qsizetype p = index_of(s, first, from); p >= 0; p = index_of(s, first, p + 1)) {
        if (p + needle.size() > s.size())
            return -1;
        if (holds_at(s, p, needle))
            return p;
    }
    return -1;
}

// Every rule below calls put(out, group) for each match, left to right, and copies the text
// between matches unchanged.

// Appends pieces to a string's storage, each with an inline copy (an answer's passes append
// thousands of short pieces, where a library call per piece is most of the cost). Nothing is
// touched before begin(); finish() sets the string's length. Grows geometrically when
// `expected` was too little.
class Writer {
public:
    explicit Writer(QString &buffer)
        : _buffer(buffer) {}
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    bool started() const { return _data != nullptr; }

    void begin(qsizetype expected) {
        _buffer.resize(0); // keeps the buffer's capacity; nothing old is copied below
        _buffer.resize(std::max(expected, _buffer.capacity()));
        _data = reinterpret_cast<char16_t *>(_buffer.data());
        _capacity = _buffer.size();
    }

    Writer &append(QStringView piece) {
        if (piece.isEmpty()) // may have no storage at all, and memcpy wants a real address
            return *this;
        if (_size + piece.size() > _capacity)
            grow(piece.size());
        std::memcpy(_data + _size, piece.utf16(), size_t(piece.size()) * sizeof(char16_t));
        _size += piece.size();
        return *this;
    }

    void finish() { _buffer.resize(_size); }

private:
    void grow(qsizetype more) {
        _buffer.resize(_size);
        _buffer.resize(std::max(_capacity * 2, _size + more));
        _data = reinterpret_cast<char16_t *>(_buffer.data());
        _capacity = _buffer.size();
    }

    QString &_buffer;
    char16_t *_data = nullptr;
    qsizetype _size = 0;
    qsizetype _capacity = 0;
};

// Collects a pass's output in `out`: untouched until the first match, and the text after the
// last match is copied once at the end.
class Rewrite {
public:
    Rewrite(QStringView text, QString &out)
        : _text(text)
        , _writer(out) {}

    // Copies the text up to `from` and starts the replacement there.
    Writer &replace_from(qsizetype from) {
        if (!_writer.started())
            _writer.begin(room_for(_text.size()));
        _writer.append(_text.mid(_copied, from - _copied));
        return _writer;
    }
    void resume_at(qsizetype at) { _copied = at; }

    // Whether anything was replaced, so that `out` holds the pass's result.
    bool finish() {
        if (!_writer.started())
            return false;
        _writer.append(_text.mid(_copied));
        _writer.finish();
        return true;
    }

private:
    QStringView _text;
    Writer _writer;
    qsizetype _copied = 0;
};

// The text through a series of passes. Each pass writes into one of two buffers kept per
// thread, so a long answer re-rendered at every streamed piece reuses the same memory instead
// of allocating (and faulting in) fresh pages for each pass; a pass that changes nothing
// leaves the current text where it is.
class Passes {
public:
    explicit Passes(QStringView text)
        : _current(text) {}
    Passes(const Passes &) = delete;
    Passes &operator=(const Passes &) = delete;
    ~Passes() {
        // An unusually long answer doesn't keep its memory for good.
        constexpr qsizetype kKeep = 1 << 19;
        for (QString &buffer : buffers()) {
            if (buffer.capacity() > kKeep)
                buffer = QString();
        }
    }

    // pass(QStringView in, QString &out) -> bool: whether it wrote a changed text to out.
    template <typename Pass> void run(Pass pass) {
        const int spare = _in_buffer == 0 ? 1 : 0;
        QString &out = buffers()[spare];
        if (pass(_current, out)) {
            _current = out;
            _in_buffer = spare;
        }
    }

    QStringView current() const { return _current; }

private:
    static QString (&buffers())[2] {
        thread_local QString buffers[2];
        return buffers;
    }

    QStringView _current;
    int _in_buffer = -1; // -1: still the caller's text
};

// ```(?:\w*)\n?(.*?)```  with "." matching line breaks too. `*open` (when given) tells
// whether a fence was left unclosed, which text after `s` could still close.
template <typename Put>
bool replace_fences(QStringView s, QString &out, Put put, bool *open = nullptr) {
    Rewrite rewrite(s, out);
    qsizetype p = find(s, u"```", 0);
    while (p >= 0) {
        qsizetype w = p + 3;
        qsizetype units = 0;
        while (w < s.size() && is_word(code_point_at(s, w, &units)))
            w += units;
        if (w < s.size() && s[w] == u'\n')
            ++w;
        const qsizetype close = find(s, u"```", w);
        if (close < 0) {
            if (open)
                *open = true;
            break; // the word and the line break hold no backtick: no later start can close
        }
        put(rewrite.replace_from(p), s.mid(w, close - w));
        rewrite.resume_at(close + 3);
        p = find(s, u"```", close + 3);
    }
    return rewrite.finish();
}

// `([^`]+)`  `*open` as for the fences: a backtick still waits for its partner.
template <typename Put>
bool replace_inline_code(QStringView s, QString &out, Put put, bool *open = nullptr) {
    Rewrite rewrite(s, out);
    qsizetype p = index_of(s, u'`');
    while (p >= 0) {
        const qsizetype close = index_of(s, u'`', p + 1);
        if (close < 0) {
            if (open)
                *open = true;
            break;
        }
        if (close == p + 1) { // nothing between: the second backtick may open instead
            p = close;
            continue;
        }
        put(rewrite.replace_from(p), s.mid(p + 1, close - p - 1));
        rewrite.resume_at(close + 1);
        p = index_of(s, u'`', close + 1);
    }
    return rewrite.finish();
}

// \*\*(.+?)\*\*  (marker = 2) and  \*(.+?)\*  (marker = 1): the closing marker is the first
// one that leaves at least one character inside, and no line break may come before it.
// A start without a close is only tried again within the few units it overlaps, so each
// line is walked about once.
template <typename Put> bool replace_emphasis(QStringView s, QString &out, int marker, Put put) {
    const qsizetype n = s.size();
    auto marker_at = [&](qsizetype i) {
        return i + marker <= n && s[i] == u'*' && (marker == 1 || s[i + 1] == u'*');
    };
    Rewrite rewrite(s, out);
    qsizetype p = index_of(s, u'*');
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
            p = index_of(s, u'*', p + 1);
            continue;
        }
        put(rewrite.replace_from(p), s.mid(p + marker, close - p - marker));
        rewrite.resume_at(close + marker);
        p = index_of(s, u'*', close + marker);
    }
    return rewrite.finish();
}

void append_group(Writer &out, QStringView group) {
    out.append(group);
}

// The code point that ends just before `i`, or 0 at the start.
char32_t code_point_before(QStringView s, qsizetype i) {
    if (i <= 0)
        return 0;
    if (s[i - 1].isLowSurrogate() && i >= 2 && s[i - 2].isHighSurrogate())
        return QChar::surrogateToUcs4(s[i - 2], s[i - 1]);
    return s[i - 1].unicode();
}

// Whether `needle` (which starts with `first`, a rare character) is anywhere in `s`: the
// library's search for a whole string is several times slower than one for a character.
bool holds_anywhere(QStringView s, char16_t first, QStringView needle) {
    for (qsizetype p = index_of(s, first); p >= 0; p = index_of(s, first, p + 1)) {
        if (holds_at(s, p, needle))
            return true;
    }
    return false;
}

// Written markup that no later rule looks into: code (fenced or inline), and with `tags` also
// links and every other tag. The end of such a stretch starting at `p` (a "<"), or -1.
qsizetype shielded_end(QStringView s, qsizetype p, bool tags) {
    auto through = [&](QStringView close, qsizetype from) {
        const qsizetype c = find(s, close, from);
        return c < 0 ? qsizetype(-1) : c + close.size();
    };
    qsizetype e = -1;
    if (holds_at(s, p, u"<pre"))
        e = through(kPreClose, p + 4);
    else if (holds_at(s, p, u"<code"))
        e = through(kCodeClose, p + 5);
    else if (tags && holds_at(s, p, u"<a "))
        e = through(u"</a>", p + 3);
    if (e >= 0 || !tags)
        return e;
    const qsizetype c = index_of(s, u'>', p + 1);
    return c < 0 ? -1 : c + 1;
}

// Runs `rule(from, to)` over each stretch of `s` outside the shielded ones, left to right.
template <typename Rule> void outside_shields(QStringView s, bool tags, Rule rule) {
    qsizetype from = 0;
    for (qsizetype p = index_of(s, u'<'); p >= 0;) {
        const qsizetype end = shielded_end(s, p, tags);
        if (end < 0) {
            p = index_of(s, u'<', p + 1);
            continue;
        }
        rule(from, p);
        from = end;
        p = index_of(s, u'<', end);
    }
    rule(from, s.size());
}

bool is_url_char(QChar c) {
    return !is_space(c) && c != u'<' && c != u'>' && c != u'"' && c != u'|' && c != u'(' &&
           c != u')';
}

// \[([^\[\]\n]+)\]\((https?://[^\s()<>"|]+)\)  at `p` (a "["): the ends of the text and of
// the address, or false.
bool link_at(QStringView s, qsizetype p, qsizetype end, qsizetype *text_end, qsizetype *url,
             qsizetype *url_end) {
    qsizetype q = p + 1;
    while (q < end && s[q] != u'[' && s[q] != u']' && s[q] != u'\n')
        ++q;
    if (q == p + 1 || q + 1 >= end || s[q] != u']' || s[q + 1] != u'(')
        return false;
    const qsizetype u = q + 2;
    qsizetype v = holds_at(s, u, u"https://") ? u + 8 : holds_at(s, u, u"http://") ? u + 7 : -1;
    if (v < 0)
        return false;
    const qsizetype body = v;
    while (v < end && is_url_char(s[v]))
        ++v;
    if (v == body || v >= end || s[v] != u')')
        return false;
    *text_end = q;
    *url = u;
    *url_end = v;
    return true;
}

void append_link(Writer &out, QStringView url, QStringView text) {
    out.append(u"<a href=\"").append(url).append(kLinkStyle).append(text).append(u"</a>");
}

// Written links [text](http...) outside code.
bool replace_links(QStringView s, QString &out) {
    if (!holds_anywhere(s, u']', u"](http")) // most answers have none: one quick look
        return false;
    Rewrite rewrite(s, out);
    outside_shields(s, false, [&](qsizetype from, qsizetype to) {
        const QStringView upto = s.left(to); // searches end with the stretch
        for (qsizetype p = index_of(upto, u'[', from); p >= 0;) {
            qsizetype text_end = 0, url = 0, url_end = 0;
            if (!link_at(s, p, to, &text_end, &url, &url_end)) {
                p = index_of(upto, u'[', p + 1);
                continue;
            }
            append_link(rewrite.replace_from(p), s.mid(url, url_end - url),
                        s.mid(p + 1, text_end - p - 1));
            rewrite.resume_at(url_end + 1);
            p = index_of(upto, u'[', url_end + 1);
        }
    });
    return rewrite.finish();
}

// A bare address at `p`: https?:// and the longest run of address characters (stopping before
// an escaped "<" or ">"), without the punctuation that ends a sentence behind it (one
// character stays). Its end, or -1.
qsizetype bare_url_end(QStringView s, qsizetype p, qsizetype end) {
    qsizetype v = holds_at(s, p, u"https://") ? p + 8 : holds_at(s, p, u"http://") ? p + 7 : -1;
    if (v < 0 || v > end)
        return -1;
    const qsizetype body = v;
    while (v < end && is_url_char(s[v]) && s[v] != u'[' && s[v] != u']' &&
           !holds_at(s, v, u"&lt;") && !holds_at(s, v, u"&gt;"))
        ++v;
    if (v == body)
        return -1;
    while (v > body + 1 && QStringView(u".,;:!?'").contains(s[v - 1]))
        --v;
    return v;
}

// Bare http(s) addresses outside code, links and tags.
bool replace_bare_urls(QStringView s, QString &out) {
    if (!holds_anywhere(s, u':', u"://"))
        return false;
    Rewrite rewrite(s, out);
    outside_shields(s, true, [&](qsizetype from, qsizetype to) {
        const QStringView upto = s.left(to);
        for (qsizetype p = index_of(upto, u'h', from); p >= 0;) {
            const qsizetype e = bare_url_end(s, p, to);
            if (e < 0) {
                p = index_of(upto, u'h', p + 1);
                continue;
            }
            append_link(rewrite.replace_from(p), s.mid(p, e - p), s.mid(p, e - p));
            rewrite.resume_at(e);
            p = index_of(upto, u'h', e);
        }
    });
    return rewrite.finish();
}

// (?<!\w)_(?![\s_])([^\n]+?)(?<![\s_])_(?!\w) : an underscore pair around words, as models
// write italics; underscores inside words (snake_case) stay. The close of an opening `_` at
// `p`, or -1.
qsizetype underscore_close(QStringView s, qsizetype p, qsizetype end) {
    if (is_word(code_point_before(s, p)) || p + 1 >= end || is_space(s[p + 1]) || s[p + 1] == u'_')
        return -1;
    for (qsizetype q = p + 2; q < end && s[q] != u'\n'; ++q) {
        if (s[q] != u'_' || is_space(s[q - 1]) || s[q - 1] == u'_')
            continue;
        qsizetype units = 0;
        if (q + 1 < end && is_word(code_point_at(s, q + 1, &units)))
            continue;
        return q;
    }
    return -1;
}

template <typename Put>
bool replace_underscores(QStringView s, QString &out, bool shield, Put put) {
    if (index_of(s, u'_') < 0)
        return false;
    Rewrite rewrite(s, out);
    auto rule = [&](qsizetype from, qsizetype to) {
        const QStringView upto = s.left(to);
        for (qsizetype p = index_of(upto, u'_', from); p >= 0;) {
            const qsizetype close = underscore_close(s, p, to);
            if (close < 0) {
                p = index_of(upto, u'_', p + 1);
                continue;
            }
            put(rewrite.replace_from(p), s.mid(p + 1, close - p - 1));
            rewrite.resume_at(close + 1);
            p = index_of(upto, u'_', close + 1);
        }
    };
    if (shield)
        outside_shields(s, true, rule);
    else
        rule(0, s.size());
    return rewrite.finish();
}

// Units taken by a list marker and the whitespace behind it at the start of a trimmed line
// (^[-\u2022*]\s+), or 0 when the line does not start with one.
qsizetype item_marker_length(QStringView line) {
    if (line.size() < 2 || !(line[0] == u'-' || line[0] == u'\u2022' || line[0] == u'*') ||
        !is_space(line[1]))
        return 0;
    qsizetype i = 1;
    while (i < line.size() && is_space(line[i]))
        ++i;
    return i;
}

// Escapes &, < and > (the same as replacing them in that order); the runs between them are
// copied whole.
bool escape_html(QStringView text, QString &out) {
    const char16_t *const s = text.utf16();
    const qsizetype n = text.size();
    Rewrite rewrite(text, out);
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = s[i];
        if (c != u'&' && c != u'<' && c != u'>')
            continue;
        rewrite.replace_from(i).append(c == u'&'   ? QStringView(u"&amp;")
                                       : c == u'<' ? QStringView(u"&lt;")
                                                   : QStringView(u"&gt;"));
        rewrite.resume_at(i + 1);
    }
    return rewrite.finish();
}

// Units taken by a numbered item's marker ([0-9]{1,9}[.)]\s+) at the start of a trimmed line,
// or 0; `number` gets the number with its "." or ")".
qsizetype number_marker_length(QStringView line, QStringView *number = nullptr) {
    qsizetype i = 0;
    while (i < line.size() && i < 10 && line[i] >= u'0' && line[i] <= u'9')
        ++i;
    if (i == 0 || i > 9 || i + 1 >= line.size() || (line[i] != u'.' && line[i] != u')') ||
        !is_space(line[i + 1]))
        return 0;
    if (number)
        *number = line.left(i + 1);
    qsizetype j = i + 1;
    while (j < line.size() && is_space(line[j]))
        ++j;
    return j;
}

// The cells of a trimmed table line: without its outer pipes, split at the others, trimmed.
QList<QStringView> table_cells(QStringView line) {
    QStringView inner = line.mid(1);
    if (inner.endsWith(u'|'))
        inner.chop(1);
    QList<QStringView> cells;
    for (QStringView cell : inner.split(u'|'))
        cells << cell.trimmed();
    return cells;
}

// |---|:--:| : a line of cells that are dashes, each with an optional colon at either end.
bool is_table_delimiter(QStringView line) {
    if (!line.startsWith(u'|'))
        return false;
    for (QStringView cell : table_cells(line)) {
        if (cell.startsWith(u':'))
            cell = cell.mid(1);
        if (cell.endsWith(u':'))
            cell.chop(1);
        if (cell.isEmpty() || cell.count(u'-') != cell.size())
            return false;
    }
    return true;
}

// How far code (fenced or inline) reaches at the end of `line`, from `depth` at its start.
int code_depth_after(QStringView line, int depth) {
    for (qsizetype p = index_of(line, u'<'); p >= 0; p = index_of(line, u'<', p + 1)) {
        if (holds_at(line, p, u"<pre") || holds_at(line, p, u"<code"))
            ++depth;
        else if (holds_at(line, p, kPreClose) || holds_at(line, p, kCodeClose))
            --depth;
    }
    return depth;
}

// Line blocks: bullet lines become one flat <ul> (inside code too); outside code, numbered
// lines become a numbered list and a pipe line with a delimiter line below it begins a table.
// Other lines stay as they are.
bool render_lists(QStringView s, QString &buffer) {
    // Most answers are mostly prose: without a line that could start a block, nothing changes
    // and nothing is copied.
    bool candidate = false;
    for (qsizetype start = 0; start <= s.size() && !candidate;) {
        qsizetype end = index_of(s, u'\n', start);
        if (end < 0)
            end = s.size();
        const QStringView trimmed = s.mid(start, end - start).trimmed();
        candidate = item_marker_length(trimmed) || number_marker_length(trimmed) ||
                    trimmed.startsWith(u'|');
        start = end + 1;
    }
    if (!candidate)
        return false;
    enum class Block { none, bullets, numbers, table };
    QList<QStringView> lines = s.split(u'\n');
    // Whether code neither runs into nor out of each line: only such lines make numbers and
    // tables, so that code keeps its lines.
    QList<bool> outside(lines.size());
    int depth = 0;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const int after = code_depth_after(lines[i], depth);
        outside[i] = depth == 0 && after == 0;
        depth = after;
    }
    Writer out(buffer);
    out.begin(room_for(s.size()));
    bool changed = false;
    bool first = true;
    Block block = Block::none;
    auto line_out = [&](QStringView a, QStringView b = {}, QStringView c = {}) {
        if (!first)
            out.append(u"\n");
        first = false;
        out.append(a).append(b).append(c);
    };
    auto open = [&](Block kind, QStringView tag) {
        if (block == kind)
            return;
        if (block == Block::bullets)
            line_out(u"</ul>");
        else if (block != Block::none)
            line_out(u"</table>");
        block = kind;
        if (kind != Block::none)
            line_out(tag);
        changed = true;
    };
    auto row_out = [&](QStringView line, QStringView cell_tag, QStringView cell_close) {
        line_out(u"<tr>");
        for (QStringView cell : table_cells(line))
            out.append(cell_tag).append(cell).append(cell_close);
        out.append(u"</tr>");
    };
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QStringView trimmed = lines[i].trimmed();
        QStringView number;
        if (const qsizetype marker = item_marker_length(trimmed)) {
            open(Block::bullets, u"<ul>");
            line_out(u"<li>", trimmed.mid(marker), u"</li>");
        } else if (const qsizetype nmarker =
                       outside[i] ? number_marker_length(trimmed, &number) : 0) {
            open(Block::numbers, kNumbersOpen);
            line_out(kNumberCell, number, u"</td><td>");
            out.append(trimmed.mid(nmarker)).append(u"</td></tr>");
        } else if (outside[i] && trimmed.startsWith(u'|') && block == Block::table) {
            row_out(trimmed, u"<td>", u"</td>");
        } else if (outside[i] && trimmed.startsWith(u'|') && i + 1 < lines.size() &&
                   outside[i + 1] && is_table_delimiter(lines[i + 1].trimmed())) {
            open(Block::table, kTableOpen);
            row_out(trimmed, u"<th>", u"</th>");
            ++i; // the delimiter line shows nothing
        } else {
            open(Block::none, {});
            line_out(lines[i]);
        }
    }
    open(Block::none, {});
    out.finish();
    return changed;
}

// Appends `piece` with the stand-ins written as the full tags.
void append_tags_in_full(Writer &out, QStringView piece) {
    qsizetype copied = 0;
    qsizetype p = index_of(piece, u'<');
    while (p >= 0) {
        if (holds_at(piece, p, kPreStandIn)) {
            out.append(piece.mid(copied, p - copied)).append(kPreOpen);
            copied = p + kPreStandIn.size();
        } else if (holds_at(piece, p, kCodeStandIn)) {
            out.append(piece.mid(copied, p - copied)).append(kCodeOpen);
            copied = p + kCodeStandIn.size();
        }
        p = index_of(piece, u'<', p + 1);
    }
    out.append(piece.mid(copied));
}

// Outside <pre>, <ul> and <table> stretches every run of line breaks becomes a single <br>.
void append_with_breaks(Writer &out, QStringView segment) {
    qsizetype i = 0;
    while (i < segment.size()) {
        const qsizetype nl = index_of(segment, u'\n', i);
        if (nl < 0) {
            append_tags_in_full(out, segment.mid(i));
            return;
        }
        append_tags_in_full(out, segment.mid(i, nl - i));
        out.append(u"<br>");
        i = nl;
        while (i < segment.size() && segment[i] == u'\n')
            ++i;
    }
}

// (<pre.*?</pre>|<ul.*?</ul>|<table.*?</table>): the end of the stretch that starts at `p`, or -1
// when none starts there (or it has no end).
qsizetype stretch_end(QStringView s, qsizetype p) {
    if (holds_at(s, p, u"<pre")) {
        const qsizetype close = find(s, kPreClose, p + 4);
        if (close >= 0)
            return close + kPreClose.size();
    }
    if (holds_at(s, p, u"<ul")) {
        const qsizetype close = find(s, u"</ul>", p + 3);
        if (close >= 0)
            return close + 5;
    }
    if (holds_at(s, p, u"<table")) {
        const qsizetype close = find(s, u"</table>", p + 6);
        if (close >= 0)
            return close + 8;
    }
    return -1;
}

// Whether a stretch starts at `p` that has no end (yet).
bool open_stretch_at(QStringView s, qsizetype p) {
    return (holds_at(s, p, u"<pre") || holds_at(s, p, u"<ul") || holds_at(s, p, u"<table")) &&
           stretch_end(s, p) < 0;
}

// The stretches found left to right stay as they are. This last pass also writes the tags in
// full.
QString render_breaks(QStringView s, qsizetype full_size) {
    QString result;
    Writer out(result);
    out.begin(full_size + full_size / 16 + 64);
    qsizetype copied = 0;
    qsizetype p = index_of(s, u'<');
    while (p >= 0) {
        const qsizetype end = stretch_end(s, p);
        if (end < 0) {
            p = index_of(s, u'<', p + 1);
            continue;
        }
        append_with_breaks(out, s.mid(copied, p - copied));
        append_tags_in_full(out, s.mid(p, end - p));
        copied = end;
        p = index_of(s, u'<', copied);
    }
    append_with_breaks(out, s.mid(copied));
    out.finish();
    return result;
}

// Every pass but the last, in order. `pres` and `codes` count the stand-ins added; `open`
// (when given) is set when a fence or an inline code span is left open, and the passes stop
// there.
void markup_passes(Passes &passes, qsizetype &pres, qsizetype &codes, bool *open = nullptr) {
    passes.run(escape_html);
    passes.run([&pres, open](QStringView s, QString &out) {
        return replace_fences(
            s, out,
            [&pres](Writer &o, QStringView content) {
                while (content.startsWith(u'\n'))
                    content = content.mid(1);
                while (content.endsWith(u'\n'))
                    content.chop(1);
                o.append(kPreStandIn).append(content).append(kPreClose);
                ++pres;
            },
            open);
    });
    if (open && *open)
        return;
    passes.run([&codes, open](QStringView s, QString &out) {
        return replace_inline_code(
            s, out,
            [&codes](Writer &o, QStringView code) {
                o.append(kCodeStandIn).append(code).append(kCodeClose);
                ++codes;
            },
            open);
    });
    if (open && *open)
        return;
    passes.run([](QStringView s, QString &out) {
        return replace_emphasis(s, out, 2, [](Writer &o, QStringView inner) {
            o.append(u"<b>").append(inner).append(u"</b>");
        });
    });
    passes.run([](QStringView s, QString &out) {
        return replace_emphasis(s, out, 1, [](Writer &o, QStringView inner) {
            o.append(u"<i>").append(inner).append(u"</i>");
        });
    });
    passes.run(replace_links);
    passes.run(replace_bare_urls);
    passes.run([](QStringView s, QString &out) {
        return replace_underscores(s, out, true, [](Writer &o, QStringView inner) {
            o.append(u"<i>").append(inner).append(u"</i>");
        });
    });
}

// (?m)^[-\u2022*]\s+  removed: a list marker with the whitespace behind it (line breaks
// included) at the start of the text or directly behind a line break of the original text.
bool remove_line_start_items(QStringView s, QString &out) {
    const qsizetype n = s.size();
    Rewrite rewrite(s, out);
    auto item_at = [&](qsizetype i) {
        return i + 1 < n && (s[i] == u'-' || s[i] == u'\u2022' || s[i] == u'*') &&
               is_space(s[i + 1]);
    };
    qsizetype i = 0; // always the start of a line
    while (true) {
        if (item_at(i)) {
            qsizetype end = i + 2;
            while (end < n && is_space(s[end]))
                ++end;
            rewrite.replace_from(i);
            rewrite.resume_at(end);
            i = end;
            if (s[end - 1] == u'\n')
                continue; // the removed whitespace ended a line: the next one starts here
        }
        const qsizetype line_break = index_of(s, u'\n', i);
        if (line_break < 0)
            break;
        i = line_break + 1;
    }
    return rewrite.finish();
}

// For speech: [text](address) says only its text.
bool replace_links_by_text(QStringView s, QString &out) {
    Rewrite rewrite(s, out);
    for (qsizetype p = index_of(s, u'['); p >= 0;) {
        qsizetype text_end = 0, url = 0, url_end = 0;
        if (!link_at(s, p, s.size(), &text_end, &url, &url_end)) {
            p = index_of(s, u'[', p + 1);
            continue;
        }
        rewrite.replace_from(p).append(s.mid(p + 1, text_end - p - 1));
        rewrite.resume_at(url_end + 1);
        p = index_of(s, u'[', url_end + 1);
    }
    return rewrite.finish();
}

// For speech: a table's rows as their cells joined by ", ", without the delimiter line.
bool speak_tables(QStringView s, QString &buffer) {
    if (index_of(s, u'|') < 0)
        return false;
    const QList<QStringView> lines = s.split(u'\n');
    Writer out(buffer);
    out.begin(room_for(s.size()));
    bool changed = false;
    bool in_table = false;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QStringView trimmed = lines[i].trimmed();
        const bool pipe = trimmed.startsWith(u'|');
        const bool starts =
            pipe && !in_table && i + 1 < lines.size() && is_table_delimiter(lines[i + 1].trimmed());
        in_table = pipe && (in_table || starts);
        if (i > 0)
            out.append(u"\n");
        if (!in_table) {
            out.append(lines[i]);
            continue;
        }
        changed = true;
        bool any = false;
        for (QStringView cell : table_cells(trimmed)) {
            if (cell.isEmpty())
                continue;
            if (any)
                out.append(u", ");
            out.append(cell);
            any = true;
        }
        if (starts)
            ++i; // the header's delimiter line says nothing
    }
    out.finish();
    return changed;
}

} // namespace

QString markdown_to_html(const QString &text) {
    if (text.isEmpty())
        return {};
    Passes passes(text);
    // Stand-ins added by the passes, to size the last pass's output once.
    qsizetype pres = 0;
    qsizetype codes = 0;
    markup_passes(passes, pres, codes);
    passes.run(render_lists);
    const QStringView s = passes.current();
    const qsizetype full_size = s.size() + pres * (kPreOpen.size() - kPreStandIn.size()) +
                                codes * (kCodeOpen.size() - kCodeStandIn.size());
    return render_breaks(s, full_size);
}

bool markdown_is_closed(QStringView text) {
    // What reaches past a line: a fence or inline code span left open (the latter also inside
    // fenced code, as the passes run), a list that the next line may continue (its lines are
    // those of the marked-up text, where fenced code keeps its line breaks), and a stretch of
    // the last pass whose end is still to come.
    bool open = false;
    qsizetype pres = 0;
    qsizetype codes = 0;
    Passes passes(text);
    markup_passes(passes, pres, codes, &open);
    if (open)
        return false;
    const QStringView marked = passes.current();
    const QStringView last_line = marked.mid(marked.lastIndexOf(u'\n') + 1).trimmed();
    if (item_marker_length(last_line) || number_marker_length(last_line) ||
        last_line.startsWith(u'|'))
        return false;
    passes.run(render_lists);
    const QStringView s = passes.current();
    for (qsizetype p = index_of(s, u'<'); p >= 0;) {
        const qsizetype end = stretch_end(s, p);
        if (end < 0 && open_stretch_at(s, p))
            return false;
        p = index_of(s, u'<', end < 0 ? p + 1 : end);
    }
    return true;
}

QString strip_markdown(const QString &text) {
    if (text.isEmpty())
        return {};
    Passes passes(text);
    passes.run([](QStringView s, QString &out) { return replace_fences(s, out, append_group); });
    passes.run(
        [](QStringView s, QString &out) { return replace_inline_code(s, out, append_group); });
    passes.run(
        [](QStringView s, QString &out) { return replace_emphasis(s, out, 2, append_group); });
    passes.run(
        [](QStringView s, QString &out) { return replace_emphasis(s, out, 1, append_group); });
    passes.run(replace_links_by_text);
    passes.run([](QStringView s, QString &out) {
        return replace_underscores(s, out, false, append_group);
    });
    passes.run(speak_tables);
    passes.run(remove_line_start_items);
    const QStringView s = passes.current();
    if (s.data() == text.constData())
        return text.trimmed(); // nothing to strip: shares the text when it has no outer blanks
    return s.trimmed().toString();
}

} // namespace zelvora

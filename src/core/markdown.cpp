#include "core/markdown.h"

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

// Bullet lines become one flat <ul>; other lines stay as they are.
bool render_lists(QStringView s, QString &buffer) {
    Writer out(buffer);
    bool open = false;
    qsizetype copied = 0; // lines before this one went out unchanged and are copied later
    qsizetype start = 0;
    auto flush_unchanged = [&](qsizetype end) {
        if (!out.started())
            out.begin(room_for(s.size()));
        out.append(s.mid(copied, end - copied));
    };
    while (start <= s.size()) {
        qsizetype end = index_of(s, u'\n', start);
        if (end < 0)
            end = s.size();
        const QStringView line = s.mid(start, end - start);
        const QStringView trimmed = line.trimmed();
        if (const qsizetype marker = item_marker_length(trimmed)) {
            // The line break before this line (if any) is already part of the copied run.
            flush_unchanged(start);
            if (!open) {
                out.append(u"<ul>\n");
                open = true;
            }
            out.append(u"<li>").append(trimmed.mid(marker)).append(u"</li>");
            copied = end; // the line break after the item, if any, is copied with what follows
        } else if (open) {
            flush_unchanged(start);
            out.append(u"</ul>\n");
            open = false;
            copied = start;
        }
        start = end + 1;
    }
    if (!out.started())
        return false;
    out.append(s.mid(copied));
    if (open)
        out.append(u"\n</ul>");
    out.finish();
    return true;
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

// Outside <pre> and <ul> stretches every run of line breaks becomes a single <br>.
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

// (<pre.*?</pre>|<ul.*?</ul>): the end of the stretch that starts at `p`, or -1 when none
// starts there (or it has no end).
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
    return -1;
}

// Whether a stretch starts at `p` that has no end (yet).
bool open_stretch_at(QStringView s, qsizetype p) {
    return (holds_at(s, p, u"<pre") || holds_at(s, p, u"<ul")) && stretch_end(s, p) < 0;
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
    if (item_marker_length(marked.mid(marked.lastIndexOf(u'\n') + 1).trimmed()))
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
    passes.run(remove_line_start_items);
    const QStringView s = passes.current();
    if (s.data() == text.constData())
        return text.trimmed(); // nothing to strip: shares the text when it has no outer blanks
    return s.trimmed().toString();
}

} // namespace zelvora

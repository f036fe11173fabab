// The answer text utilities, table-driven: the documented examples plus the cases that
// trip naive ports (Unicode whitespace and word characters, code points, fences).

#include "core/markdown.h"
#include "core/speech_text.h"
#include "support/qt_print.h"

#include "../../fuzz/regex_reference.h"

#include <gtest/gtest.h>

#include <iterator>

using namespace zelvora;

namespace {

// Compared character for character, so a change to the style that the converter writes must be
// repeated here. The rows add the closing tag themselves.
const QString PRE = QStringLiteral(
    R"(<pre style="background-color: rgba(255,255,255,15); padding: 6px; border-radius: 4px; font-family: monospace; font-size: 12px; white-space: pre-wrap;">)");
const QString CODE = QStringLiteral(
    R"(<code style="background-color: rgba(255,255,255,15); padding: 1px 4px; border-radius: 3px; font-family: monospace; font-size: 12px;">)");

// Shared by the HTML and the strip tables. Rows are brace-initialised by position, so the field
// order is part of every row.
struct Case {
    const char *name;
    QString input;
    QString expected;
};

// Decodes the bytes as UTF-8, so rows with escapes such as the em space rely on narrow literals
// being encoded as UTF-8.
QString u(const char *utf8) {
    return QString::fromUtf8(utf8);
}

} // namespace

// Several rows pin the order of the passes. Three stars around x come out as overlapping tags:
// bold takes the outer two on the left and the first two on the right, then italic pairs the two
// stars left over, across bold's closing tag. Likewise italic claims the leading star of "* a
// *b*", so no list item remains.
TEST(MarkdownToHtml, Table) {
    // In the "escape order" row the ampersand has to be escaped before the angle brackets; the
    // other way round, the ampersand of a fresh "&lt;" would be escaped again.
    const Case cases[] = {
        {"empty", "", ""},
        {"bold and italic", "**a** and *b*", "<b>a</b> and <i>b</i>"},
        {"list between paragraphs", "Intro:\n- a\n- b\n\nEnd",
         "Intro:<br><ul>\n<li>a</li>\n<li>b</li>\n</ul><br>End"},
        {"three markers, one list", u("Intro:\n\n- a\n• b\n* c\nEnd"),
         "Intro:<br><ul>\n<li>a</li>\n<li>b</li>\n<li>c</li>\n</ul><br>End"},
        {"fence with language", "```abc\nx = 1 < 2\n```", PRE + "x = 1 &lt; 2</pre>"},
        {"language word without line break", "```print(1)```", PRE + "(1)</pre>"},
        {"blank lines inside fence trimmed", "```\n\nx\n\n```", PRE + "x</pre>"},
        {"fence between lines", "a\n```\ncode\n```\nb", "a<br>" + PRE + "code</pre><br>b"},
        {"fence keeps inner blanks", "```\n  x  \n```", PRE + "  x  </pre>"},
        {"unicode language word", u("```grüß\nx```"), PRE + "x</pre>"},
        {"backticks inside a fence", "```\na `b` c\n```", PRE + "a " + CODE + "b</code> c</pre>"},
        {"unclosed fence", "```abc\nx", "```abc<br>x"},
        {"runs of line breaks", "Line1\n\n\nLine2", "Line1<br>Line2"},
        {"blank-only line", "Line1\n \nLine2", "Line1<br> <br>Line2"},
        {"inline code escaped", "use `a < b` here", "use " + CODE + "a &lt; b</code> here"},
        {"inline code across a line break", "`a\nb`", CODE + "a<br>b</code>"},
        {"escape order", "a & b <c> \"q\" 'a'", "a &amp; b &lt;c&gt; \"q\" 'a'"},
        {"italic takes the marker", "* a *b*", "<i> a </i>b*"},
        {"indented item", "  - indented", "<ul>\n<li>indented</li>\n</ul>"},
        {"no-break space after marker", u("-\u00a0item"), "<ul>\n<li>item</li>\n</ul>"},
        {"em space before marker", u("\u2003- em"), "<ul>\n<li>em</li>\n</ul>"},
        {"not items", "-x\n- \n1. one", "-x<br>- <br>1. one"},
        {"bold never spans lines", "**bold\nacross**", "**bold<br>across**"},
        {"bold then italic", "***x***", "<b><i>x</b></i>"},
        {"emoji in bold", u("**😀**"), u("<b>😀</b>")},
        {"list at the end", "x\n- a", "x<br><ul>\n<li>a</li>\n</ul>"},
        // Markers inside a fence are converted too; the <pre> stretch then ends inside the item.
        {"list inside a fence", "```\nx\n- a\n```", PRE + "x\n<ul>\n<li>a</pre></li><br></ul>"},
    };
    // EXPECT rather than ASSERT, so one failing row does not hide the rows after it; the name
    // tells which one failed.
    for (const Case &c : cases)
        EXPECT_EQ(markdown_to_html(c.input), c.expected) << c.name;
}

// Markers go before the outer trim: "  - x" keeps its dash because the dash is not at the line
// start when markers are removed, and the blanks are trimmed afterwards. Trimming first would lose
// the dash.
TEST(StripMarkdown, Table) {
    const Case cases[] = {
        {"empty", "", ""},
        {"bold and list", "**Hallo** Welt\n- Punkt eins\n- Punkt zwei",
         "Hallo Welt\nPunkt eins\nPunkt zwei"},
        {"fence", "```abc\ncode\n```", "code"},
        {"fence content untrimmed inside", "a ```\n x \n``` b", "a  x \n b"},
        {"indented marker stays", "  - x", "- x"},
        {"blanks only", "   ", ""},
        {"marker swallows line breaks", "-\n\nfoo", "foo"},
        {"bullet and star markers", u("• eins\n* zwei"), "eins\nzwei"},
        {"no-break space before marker", u("\u00a0- x"), "- x"},
        {"inline, bold, italic", "Text `code`, **fett** und *kursiv*",
         "Text code, fett und kursiv"},
        {"nothing escaped", "a < b & c", "a < b & c"},
        {"unicode whitespace trimmed", u("\u2003Hallo\u00a0"), "Hallo"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(strip_markdown(c.input), c.expected) << c.name;
}

// Sentences are packed greedily and joined by one space. With limit 11, "Aaaa. Bbbb." is 5 + 1 + 5
// = 11 and fits, while a third sentence would make 17. Text within the limit comes back untouched,
// outer blanks included, and empty input gives one empty chunk.
TEST(SplitIntoChunks, Table) {
    struct SplitCase {
        const char *name;
        QString input;
        // Counted in code points, not UTF-16 units: two sentences of three emoji and a full stop
        // make 4 + 1 + 4 = 9, though QString::size() says 15. A single sentence longer than the
        // limit stays whole.
        int max_len;
        QStringList expected;
    };
    const SplitCase cases[] = {
        {"empty", "", 500, {""}},
        {"short text untouched", "  Hi.  ", 500, {"  Hi.  "}},
        {"exactly max_len", "Aaaa. Bbbb. Cccc.", 11, {"Aaaa. Bbbb.", "Cccc."}},
        {"one sentence each", "Aaaa. Bbbb. Cccc.", 10, {"Aaaa.", "Bbbb.", "Cccc."}},
        {"long sentence not cut", "Aaaaaaaaaaaaaaaa. Bb.", 10, {"Aaaaaaaaaaaaaaaa.", "Bb."}},
        {"question and exclamation", "Was? Ja! Nein. Gut", 8, {"Was? Ja!", "Nein.", "Gut"}},
        {"line breaks dropped", "Aaaa.\n\nBbbb.", 6, {"Aaaa.", "Bbbb."}},
        {"em space gap", u("Eins.\u2003Zwei."), 5, {"Eins.", "Zwei."}},
        {"trailing blank", "Aaaa. Bbbb. ", 6, {"Aaaa.", "Bbbb."}},
        {"emoji count once, fits", u("😀😀😀. 😀😀😀."), 9, {u("😀😀😀. 😀😀😀.")}},
        {"emoji count once, split", u("😀😀. 😀😀. 😀😀."), 7, {u("😀😀. 😀😀."), u("😀😀.")}},
        {"no sentence end", "abcdefghijkl", 5, {"abcdefghijkl"}},
    };
    for (const SplitCase &c : cases)
        EXPECT_EQ(split_into_chunks(c.input, c.max_len), c.expected) << c.name;
}

TEST(SplitIntoChunks, DefaultLimitIs500) {
    const QString sentence = QString(99, u'a') + u'.'; // 100 characters
    QStringList sentences;
    for (int i = 0; i < 6; ++i)
        sentences << sentence;
    // The limit argument is left out on purpose. Five sentences would need 5 * 100 + 4 = 504
    // characters, so the first chunk closes at four (403) and the other two make 201.
    const QStringList chunks = split_into_chunks(sentences.join(u' '));
    // ASSERT, because the lines below index both chunks.
    ASSERT_EQ(chunks.size(), 2);
    EXPECT_EQ(chunks[0].size(), 100 * 4 + 3);
    EXPECT_EQ(chunks[1].size(), 100 * 2 + 1);
}

// Long answers take the paths that short table cases never reach: outputs that outgrow their
// first estimate, and the buffers that each thread reuses from one call to the next (a long
// answer, then a short one, then a long one again must leave nothing behind). The regular-
// expression reference that the fuzzer uses is the judge.
TEST(AnswerText, LongAnswersAgreeWithTheRegexReference) {
    // Each block ends in a line break, so the next one starts on a fresh line and its list markers
    // and fences still count as such.
    const QString blocks[] = {
        u("Use `std::vector<int>` with `reserve()` & `push_back`; **then** `shrink_to_fit()`.\n"),
        u("- **Latency:** the *99th* percentile\n* Retries\n\u2022 Back-pressure\n\nEnd.\n"),
        u("```cpp\nint a = b < c ? 1 : 2;\n```\n\nAnd `x`!\n"),
        u("The **short answer** is *yes*, but 3 * 4 = 12 and ***very*** **cache *all***.\n"),
        u("Grüße \U0001F600 **Kurz:** „Weniger ist mehr“. Übergänge? Ja! \u2003Gut.\n\n"),
    };
    const int sizes[] = {2000, 70000, 300, 40000, 5000};
    // Declared outside the loop, so each text carries on the rotation of blocks where the previous
    // one stopped.
    int n = 0;
    for (int size : sizes) {
        QString text;
        // Only whole blocks are appended, so the size is a lower bound and no fence or surrogate
        // pair is cut in half.
        while (text.size() < size)
            text += blocks[n++ % std::size(blocks)];
        EXPECT_EQ(markdown_to_html(text), reference::markdown_to_html(text)) << size;
        EXPECT_EQ(strip_markdown(text), reference::strip_markdown(text)) << size;
        // A limit of 200 makes even the 300-unit text long enough to be split.
        EXPECT_EQ(split_into_chunks(text, 200), reference::split_into_chunks(text, 200)) << size;
    }
}

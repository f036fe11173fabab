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

// Expected markup is compared character for character, so a change to a style string in the
// converter must be made here as well. PRE and CODE hold only the opening tag; each expected
// string writes its own closing tag.
const QString PRE = QStringLiteral(
    R"(<pre style="background-color: rgba(255,255,255,15); padding: 6px; border-radius: 4px; font-family: monospace; font-size: 12px; white-space: pre-wrap;">)");
const QString CODE = QStringLiteral(
    R"(<code style="background-color: rgba(255,255,255,15); padding: 1px 4px; border-radius: 3px; font-family: monospace; font-size: 12px;">)");
// A numbered list is expected as a borderless table rather than an ordered list, which lets each
// marker stay as it was written. NUMBER opens a row and its first cell; a case then adds the
// marker, for example "3)", and a second cell with the text.
const QString NUMBERS = QStringLiteral(R"(<table cellspacing="0" cellpadding="0">)");
const QString NUMBER = QStringLiteral(R"(<tr><td align="right" style="padding-right: 6px;">)");
const QString TABLE = QStringLiteral(
    R"(<table border="1" cellspacing="0" cellpadding="3" style="border-color: rgba(52,199,89,60); border-style: solid;">)");

// Both arguments go in verbatim, so a caller must pass the url and text already escaped, as the
// link case does with "&amp;".
QString anchor(const QString &url, const QString &text) {
    // The two-argument arg() fills both places in one pass. Chained calls would search the
    // inserted url again and could replace a "%2" inside it.
    return QStringLiteral(R"(<a href="%1" style="color: #64d2ff;">%2</a>)").arg(url, text);
}

struct Case {
    const char *name;
    QString input;
    QString expected;
};

// Decodes explicitly from UTF-8, so the literals must be compiled with a UTF-8 execution character
// set. The u'a' and u' ' further down are char16_t literals and don't call this function.
QString u(const char *utf8) {
    return QString::fromUtf8(utf8);
}

} // namespace

TEST(MarkdownToHtml, Table) {
    // Several rows fix the order of the passes. In "* a *b*" emphasis claims the leading star
    // before list detection, so no item results. In "***x***" bold takes the first two stars and
    // the next pair after x, giving "<b>*x</b>*", and italic then pairs the two stars left over.
    // Adjacent line breaks collapse into one <br>, but a blank between them keeps both. The word
    // right after an opening fence is dropped even without a line break, so "print(1)" leaves
    // "(1)".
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
        {"not items", "-x\n- \n1.one", "-x<br>- <br>1.one"},
        {"bold never spans lines", "**bold\nacross**", "**bold<br>across**"},
        {"bold then italic", "***x***", "<b><i>x</b></i>"},
        {"emoji in bold", u("**😀**"), u("<b>😀</b>")},
        {"list at the end", "x\n- a", "x<br><ul>\n<li>a</li>\n</ul>"},
        // Markers inside a fence are converted too; the <pre> stretch then ends inside the item.
        {"list inside a fence", "```\nx\n- a\n```", PRE + "x\n<ul>\n<li>a</pre></li><br></ul>"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(markdown_to_html(c.input), c.expected) << c.name;
}

// What models write beyond that subset: underscore italics, numbered lists, tables and links.
// Each keeps away from code and from words that merely hold underscores.
TEST(MarkdownToHtml, WhatModelsWriteBesides) {
    // A pipe line becomes a table header only when a delimiter row follows, and that row itself
    // yields no output. Short rows are not padded: "|b|" gives one cell under two headings. A list
    // number needs a blank and text after it, so "1.5 Liter" and "1." stay plain lines, as does
    // the ten-digit "1234567890.". A bare address gives up its final full stop but keeps its
    // underscores, which must not turn into italics.
    const Case cases[] = {
        {"underscore italic", "ein _kursives_ Wort", "ein <i>kursives</i> Wort"},
        {"underscores inside words stay", "snake_case_name and __init__",
         "snake_case_name and __init__"},
        {"underscore pair needs words inside", "_ a _ and _x", "_ a _ and _x"},
        {"underscores in code stay", "`_a_` and ```\n_b_\n```",
         CODE + "_a_</code> and " + PRE + "_b_</pre>"},
        {"underscore italic never spans lines", "_a\nb_", "_a<br>b_"},
        {"numbered list", "Schritte:\n1. eins\n2. zwei\n\nEnde",
         QString("Schritte:<br>") + NUMBERS + "\n" + NUMBER + "1.</td><td>eins</td></tr>\n" +
             NUMBER + "2.</td><td>zwei</td></tr>\n</table><br>Ende"},
        {"numbers kept as written", "3) drei\n10. zehn",
         NUMBERS + "\n" + NUMBER + "3)</td><td>drei</td></tr>\n" + NUMBER +
             "10.</td><td>zehn</td></tr>\n</table>"},
        {"bullets then numbers", "- a\n1. b",
         QString("<ul>\n<li>a</li>\n</ul><br>") + NUMBERS + "\n" + NUMBER +
             "1.</td><td>b</td></tr>\n</table>"},
        {"numbers inside code stay lines", "```\n1. x\n```", PRE + "1. x</pre>"},
        {"not numbered", "1.5 Liter\n1.\n1234567890. x", "1.5 Liter<br>1.<br>1234567890. x"},
        {"table", "| Name | Wert |\n|---|:--:|\n| a | 1 & 2 |\n|b|",
         TABLE + "\n<tr><th>Name</th><th>Wert</th></tr>\n<tr><td>a</td><td>1 &amp; 2</td></tr>\n"
                 "<tr><td>b</td></tr>\n</table>"},
        {"table between paragraphs", "x\n|a|\n|-|\n\ny",
         QString("x<br>") + TABLE + "\n<tr><th>a</th></tr>\n</table><br>y"},
        {"pipe lines without delimiter", "| a |\n| b |", "| a |<br>| b |"},
        {"link", "siehe [Doku](https://example.org/a?b=1&c=2).",
         QString("siehe ") + anchor("https://example.org/a?b=1&amp;c=2", "Doku") + "."},
        {"bare address without its full stop", "auf https://example.org/x_y_z. Danke",
         QString("auf ") + anchor("https://example.org/x_y_z", "https://example.org/x_y_z") +
             ". Danke"},
        {"bare address in angle brackets", "<http://a.b>",
         QString("&lt;") + anchor("http://a.b", "http://a.b") + "&gt;"},
        {"addresses in code stay", "`https://a.b` [x](https://c.d)",
         CODE + "https://a.b</code> " + anchor("https://c.d", "x")},
        {"link needs an http address", "[x](javascript:alert(1)) [y](ftp://z)",
         "[x](javascript:alert(1)) [y](ftp://z)"},
        {"bold link text", "[**fett**](https://a.b)", anchor("https://a.b", "<b>fett</b>")},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(markdown_to_html(c.input), c.expected) << c.name;
        // The reference is held to the same handwritten results, so its agreement with the
        // converter elsewhere rests on more than the two matching each other.
        EXPECT_EQ(reference::markdown_to_html(c.input), c.expected) << "reference: " << c.name;
    }
}

TEST(StripMarkdown, Table) {
    // Markers are removed only at the very start of a line, and the whole text is trimmed
    // afterwards. So "  - x" becomes "- x"; trimming first would give "x". The HTML converter
    // differs here and accepts an indented marker. The whitespace taken with a marker may include
    // line breaks, which is why "-\n\nfoo" gives "foo". A fence loses its marks and the line break
    // after the opening one, while blanks inside remain: "a " plus " x \n" plus " b".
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

// Read aloud, the same additions say their words and none of their marks.
TEST(StripMarkdown, WhatModelsWriteBesides) {
    // Cells are joined with a comma and a blank, and empty ones are left out, so "| a |  |" is
    // read as "a" with no trailing comma. List numbers are kept, unlike bullets.
    const Case cases[] = {
        {"underscore italic", "ein _kursives_ Wort", "ein kursives Wort"},
        {"underscores inside words stay", "snake_case", "snake_case"},
        {"link says its text", "siehe [die Doku](https://example.org).", "siehe die Doku."},
        {"table says its cells", "| Name | Wert |\n|---|---|\n| a |  |\nDanach",
         "Name, Wert\na\nDanach"},
        {"numbered list stays", "1. eins\n2. zwei", "1. eins\n2. zwei"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(strip_markdown(c.input), c.expected) << c.name;
        EXPECT_EQ(reference::strip_markdown(c.input), c.expected) << "reference: " << c.name;
    }
}

TEST(SplitIntoChunks, Table) {
    struct SplitCase {
        const char *name;
        QString input;
        // Counts code points, not UTF-16 units. Two sentences of three emoji and a full stop, with
        // a blank between, make 4 + 1 + 4 = 9 and fit a limit of 9, although QString::size()
        // reports 15.
        int max_len;
        QStringList expected;
    };
    // Sentences are packed greedily, and the joining blank counts. With a limit of 11, "Aaaa.
    // Bbbb." is 5 + 1 + 5 = 11 and fits; with 10, each sentence stands alone. The limit is not a
    // hard cap, since a longer sentence stays whole. Whitespace at a cut is dropped, but text that
    // fits keeps its outer blanks, and empty input gives one empty chunk instead of an empty list.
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
    // The limit is left out so that the default applies. Six sentences and five blanks make 605
    // characters, enough to need a second chunk.
    const QStringList chunks = split_into_chunks(sentences.join(u' '));
    // ASSERT ends the test here, because the indexing below would run out of range with fewer than
    // two chunks.
    ASSERT_EQ(chunks.size(), 2);
    // Four sentences and three blanks make 403. A fifth would bring it to 504, so this also shows
    // that the blanks count: without them five sentences would be exactly 500.
    EXPECT_EQ(chunks[0].size(), 100 * 4 + 3);
    EXPECT_EQ(chunks[1].size(), 100 * 2 + 1);
}

// Long answers take the paths that short table cases never reach: outputs that outgrow their
// first estimate, and the buffers that each thread reuses from one call to the next (a long
// answer, then a short one, then a long one again must leave nothing behind). The regular-
// expression reference that the fuzzer uses is the judge.
TEST(AnswerText, LongAnswersAgreeWithTheRegexReference) {
    // Each block ends with a line break, so the next one starts on a fresh line, where its list
    // markers, fence or table can be recognised.
    const QString blocks[] = {
        u("Use `std::vector<int>` with `reserve()` & `push_back`; **then** `shrink_to_fit()`.\n"),
        u("- **Latency:** the *99th* percentile\n* Retries\n\u2022 Back-pressure\n\nEnd.\n"),
        u("```cpp\nint a = b < c ? 1 : 2;\n```\n\nAnd `x`!\n"),
        u("The **short answer** is *yes*, but 3 * 4 = 12 and ***very*** **cache *all***.\n"),
        u("Grüße \U0001F600 **Kurz:** „Weniger ist mehr“. Übergänge? Ja! \u2003Gut.\n\n"),
        u("1. _Erstens_ [Link](https://a.b/c_d) und https://e.f.\n2) `x_y_`\n\n"
          "| A | B |\n|---|---|\n| 1 | _2_ |\n"),
    };
    // The order matters: sorted sizes would never put a short text after a long one. These are
    // minimum lengths in UTF-16 units.
    const int sizes[] = {2000, 70000, 300, 40000, 5000};
    // Runs on across all sizes, so each text continues the rotation where the previous one stopped
    // instead of always opening with the first block.
    int n = 0;
    for (int size : sizes) {
        QString text;
        // Adds whole blocks only, so a text may overshoot its size by part of a block but never
        // ends in the middle of a fence or table.
        while (text.size() < size)
            text += blocks[n++ % std::size(blocks)];
        EXPECT_EQ(markdown_to_html(text), reference::markdown_to_html(text)) << size;
        EXPECT_EQ(strip_markdown(text), reference::strip_markdown(text)) << size;
        // An explicit limit below the default of 500 produces more cuts to compare. The size in
        // the message tells which round failed.
        EXPECT_EQ(split_into_chunks(text, 200), reference::split_into_chunks(text, 200)) << size;
    }
}

// The streamed answer's incremental rendering against rendering the whole text at once: at
// every piece of every chunking the two must agree to the character.

#include "core/markdown.h"
#include "core/markdown_stream.h"

#include <gtest/gtest.h>

#include <random>

using namespace zelvora;

namespace {

// Text made of the pieces the rules look at, so that random texts open and close fences,
// inline code, emphasis and lists across line breaks in every order.
QString random_answer(std::mt19937 &random, int pieces) {
    static const char16_t *const kPieces[] = {
        u"```",
        u"```cpp\n",
        u"`",
        u"``",
        u"*",
        u"**",
        u"- ",
        u"* ",
        u"\u2022 ",
        u"  - ",
        u"\n",
        u"\n\n",
        u"\n\n\n",
        u" ",
        u"word",
        u"Grüße",
        u"\U0001F600",
        u"&",
        u"<",
        u">",
        u"x = 3 * 4;",
        u"\t",
        // What models write besides: underscores, numbered items, table lines and links.
        u"_",
        u"a_b",
        u"1. ",
        u"2) ",
        u"| a |",
        u"|---|",
        u"|",
        u"[x](https://a.b)",
        u"https://c.d/e",
        u"](",
        u"[",
    };
    std::uniform_int_distribution<size_t> pick(0, std::size(kPieces) - 1);
    QString text;
    for (int i = 0; i < pieces; ++i)
        text += QString::fromUtf16(kPieces[pick(random)]);
    return text;
}

// Feeds `text` in pieces of 1 to `longest` units and checks the HTML after each one.
void expect_agrees_in_pieces(const QString &text, std::mt19937 &random, int longest) {
    std::uniform_int_distribution<int> piece(1, longest);
    MarkdownStream stream;
    qsizetype at = 0;
    while (at < text.size()) {
        at = std::min(text.size(), at + piece(random));
        const QString shown = text.left(at);
        stream.update(shown);
        ASSERT_EQ(stream.html(), markdown_to_html(shown))
            << "after " << at << " of: " << text.toStdString();
    }
}

} // namespace

TEST(MarkdownStream, AgreesWithTheWholeRenderAtEveryPiece) {
    std::mt19937 random(20261215);
    for (int round = 0; round < 400; ++round) {
        const QString text = random_answer(random, 10 + round % 60);
        expect_agrees_in_pieces(text, random, 1 + round % 12);
    }
    // A realistic answer of some length, in 8-unit pieces as a fast stream brings it.
    QString answer;
    for (int i = 0; i < 60; ++i)
        answer += QStringLiteral("Point %1 is **bold** and `code`:\n\n- one\n- *two*\n\n```\n"
                                 "int a = %1;\n```\nText after.\n\n")
                      .arg(i);
    expect_agrees_in_pieces(answer, random, 8);
}

TEST(MarkdownStream, FinishesWhatIsClosedAndStartsOverOnAnotherText) {
    MarkdownStream stream;
    stream.update(QStringLiteral("First **part**.\n\nSecond"));
    EXPECT_EQ(stream.finished_html(), QStringLiteral("First <b>part</b>.<br>"));
    EXPECT_EQ(stream.open_html(), QStringLiteral("Second"));
    // An open fence keeps everything behind it open, however many paragraphs follow.
    stream.update(QStringLiteral("First **part**.\n\nSecond\n\n```\ncode\n\nmore\n\nstill"));
    EXPECT_EQ(stream.finished_html(), QStringLiteral("First <b>part</b>.<br>Second<br>"));
    // A regenerated answer is a new text: nothing of the old one stays.
    stream.update(QStringLiteral("Other"));
    EXPECT_EQ(stream.finished_html(), QString());
    EXPECT_EQ(stream.html(), QStringLiteral("Other"));
}

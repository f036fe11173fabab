// How a screenshot's lines are shared among the readers (whole lines, never cut), a screen's
// German and English words read by the real Tesseract with its installed data, how Tesseract's
// text is tidied for a prompt, and how a screen's text is cut to what the service takes with a
// question (the real service on loopback takes it).

#include "clients/claude.h"
#include "pipeline/screen_reader.h"
#include "support/backend.h"
#include "support/service_calls.h"

#include <QImage>

#include <gtest/gtest.h>

using namespace zelvora;
using namespace zelvora::test;

// Readable boxes in a failure.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QRect &r, std::ostream *os) {
    *os << "(" << r.left() << "," << r.top() << ")-(" << r.right() << "," << r.bottom() << ")";
}
QT_END_NAMESPACE

namespace {

// Lines of 20 rows, 4 rows apart, `width` wide, from row `top`.
QList<QRect> lines(int count, int top = 0, int width = 100) {
    QList<QRect> l;
    for (int i = 0; i < count; ++i)
        l << QRect(10, top + 24 * i, width, 20);
    return l;
}

qsizetype code_points(const QString &text) {
    return text.toUcs4().size();
}

} // namespace

TEST(ScreenReader, PiecesAreWholeLinesOfOneParagraphInReadingOrder) {
    const struct {
        const char *name;
        std::vector<QList<QRect>> paragraphs;
        int readers;
        std::size_t count;
        std::vector<std::tuple<std::size_t, int, QRect>> some; // piece, its paragraph and area
    } cases[] = {
        {"nothing on the page", {}, 4, 0, {}},
        {"one reader: each paragraph whole, a little room above and below",
         {lines(3), lines(2, 200)},
         1,
         2,
         {{0, 0, QRect(QPoint(10, 0), QPoint(109, 72))},
          {1, 1, QRect(QPoint(10, 195), QPoint(109, 248))}}},
        {"two readers: runs of two lines, the room never into the next run's lines",
         {lines(32)},
         2,
         16,
         {{0, 0, QRect(QPoint(10, 0), QPoint(109, 47))},
          {1, 0, QRect(QPoint(10, 44), QPoint(109, 95))},
          {15, 0, QRect(QPoint(10, 716), QPoint(109, 768))}}},
        {"a line longer than a piece is a piece of its own",
         {{QRect(0, 0, 4000, 20), QRect(0, 24, 100, 20), QRect(0, 48, 100, 20)}},
         2,
         2,
         {{0, 0, QRect(QPoint(0, 0), QPoint(3999, 23))},
          {1, 0, QRect(QPoint(0, 20), QPoint(99, 72))}}},
    };
    for (const auto &c : cases) {
        const std::vector<PagePiece> pieces = plan_pieces(c.paragraphs, c.readers);
        ASSERT_EQ(pieces.size(), c.count) << c.name;
        for (const auto &[i, paragraph, area] : c.some) {
            EXPECT_EQ(pieces[i].paragraph, paragraph) << c.name << " piece " << i;
            EXPECT_EQ(pieces[i].area, area) << c.name << " piece " << i;
        }
    }

    // Every line in exactly one piece, whole, for any number of readers.
    const std::vector<QList<QRect>> page{lines(40), lines(7, 1000, 700), lines(1, 1300)};
    for (int readers : {1, 2, 3, 4, 8, 16}) {
        std::size_t covered = 0;
        for (const PagePiece &piece : plan_pieces(page, readers))
            for (const QRect &line : page[static_cast<std::size_t>(piece.paragraph)])
                if (piece.area.intersects(line)) {
                    EXPECT_TRUE(piece.area.contains(line)) << readers << " readers: a line cut";
                    ++covered;
                }
        EXPECT_EQ(covered, 48u) << readers << " readers";
    }
}

TEST(ScreenReader, ReadsAScreensGermanAndEnglishWords) {
    // Drawn in DejaVu Sans at 15 points, as a desktop shows a dialog's text (ImageMagick:
    // convert -size 760x110 xc:white -font DejaVuSans.ttf -pointsize 15 -annotate +20+30 ...).
    const QImage shot(QStringLiteral(":/screen_text.png"));
    ASSERT_FALSE(shot.isNull());
    ScreenReader reader;
    const ScreenReader::Result read = reader.read(shot);
    ASSERT_TRUE(read.error.isEmpty()) << read.error.toStdString();
    for (const char *line : {"Aufgabe 3: Was ist die Hauptstadt von Frankreich?",
                             "Question 4: Which data structure gives constant-time lookups?",
                             "Übrigens: Äpfel, Öl und Grüße aus Köln"})
        EXPECT_TRUE(read.text.contains(QString::fromUtf8(line))) << line << " in\n"
                                                                 << read.text.toStdString();
}

TEST(ScreenReader, TheTextIsTidiedForAPrompt) {
    EXPECT_EQ(tidy_ocr_text("\n\nAufgabe 3:  \nWas ist 2+2?\n\n\n\nint x;\n \n"),
              "Aufgabe 3:\nWas ist 2+2?\n\nint x;");
    EXPECT_EQ(tidy_ocr_text(" \n\n"), "");
}

TEST(ScreenReader, ATextLongerThanTheServiceTakesIsCutWithANote) {
    // Lines with umlauts and a character beyond the BMP: the service counts code points.
    QString long_text;
    for (int i = 0; long_text.size() < 2 * ScreenReader::kMaxChars; ++i)
        long_text +=
            QStringLiteral("Zeile %1: Grüße aus Köln \U0001F600 und mehr Text dazu\n").arg(i);
    long_text.chop(1);
    const QString exact = QString(ScreenReader::kMaxChars, QChar(u'ä'));
    const QString one_line = QString(ScreenReader::kMaxChars + 500, QChar(u'x'));

    const struct {
        const char *name;
        QString text;
        bool cut;
    } cases[] = {
        {"short", QStringLiteral("Was ist 2+2?"), false},
        {"exactly the limit", exact, false},
        {"twice the limit, cut at a line's end", long_text, true},
        {"one long line, cut inside it", one_line, true},
    };
    Backend service;
    const std::string token = device_token(service.base_url(), "screen-cap");
    ASSERT_FALSE(token.empty());
    const auto status = [&](const QString &screen) {
        AnswerContext context;
        context.screen = screen;
        return service_post(
                   service.base_url(), wire::ANSWER_PATH,
                   nlohmann::json::parse(answer_request_body({}, "de", "quiz", "short", context)),
                   identity_headers(token, "screen-cap"))
            .status;
    };
    for (const auto &c : cases) {
        const QString capped = cap_screen_text(c.text);
        if (!c.cut) {
            EXPECT_EQ(capped, c.text) << c.name;
        } else {
            EXPECT_LE(code_points(capped), ScreenReader::kMaxChars) << c.name;
            // Not much less than the limit: a line's end, the note.
            EXPECT_GT(code_points(capped), ScreenReader::kMaxChars - 150) << c.name;
            const qsizetype note = capped.lastIndexOf(u'\n');
            ASSERT_GT(note, 0) << c.name;
            EXPECT_TRUE(c.text.startsWith(capped.left(note))) << c.name;
            const qsizetype left_out = code_points(c.text) - code_points(capped.left(note));
            EXPECT_EQ(capped.mid(note + 1),
                      QStringLiteral("[Bildschirmtext gekürzt: die letzten %1 von %2 Zeichen "
                                     "fehlen]")
                          .arg(QLocale(QLocale::German).toString(left_out),
                               QLocale(QLocale::German).toString(code_points(c.text))))
                << c.name;
            if (c.text == long_text) {
                EXPECT_TRUE(c.text.mid(note).startsWith(u'\n')) << "cut at a line's end";
            }
            EXPECT_EQ(status(c.text), 413) << c.name << ": the service refuses it uncut";
        }
        EXPECT_EQ(status(capped), 200) << c.name;
    }
}

// The screen's text read by the real Tesseract with the real German and English models, from
// a full-HD page drawn the way a desktop shows it: a window whose frame runs down both sides,
// so that no row is free of ink from edge to edge, with a line of text across every place where
// the page would be split evenly for 2, 4 or 8 readers, and two columns. Every line must come
// back whole and once, with 1, 2, 4 and 8 readers at once.

#include "pipeline/screen_reader.h"

#include <QFont>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <vector>

using namespace zelvora;

namespace {

struct Line {
    int x, centre; // where its text starts and the row through its middle
    const char *text;
};

// A line centred on every eighth of the height (every even split of 2, 4 and 8 readers), the
// line after it just below, and a second column beside some of them.
std::vector<Line> page_lines() {
    const char *texts[][2] = {
        {"Aufgabe 3: Was ist die Hauptstadt", "von Frankreich? Antworte kurz."},
        {"Question 4: Which data structure gives", "constant-time lookups on average?"},
        {"Die Besprechung am Donnerstag beginnt", "um 14:30 Uhr im großen Saal."},
        {"int total = 0; for (int x : values)", "total += x; return total;"},
        {"Bitte bringen Sie die Zahlen des", "dritten Quartals mit. Übrigens: Äpfel, Öl."},
        {"The meeting notes are stored in the", "shared folder named archive."},
        {"Zwiebelkuchen wird im Herbst mit", "neuem Wein gegessen."},
    };
    std::vector<Line> lines;
    for (int k = 1; k <= 7; ++k) {
        const int split = 1080 * k / 8;
        lines.push_back({80, split, texts[k - 1][0]});
        lines.push_back({80, split + 34, texts[k - 1][1]});
    }
    lines.push_back({1100, 1080 / 2, "Rechte Spalte: Zahlungsziel dreißig Tage"});
    lines.push_back({1100, 1080 / 4, "Right column: the lazy dog sleeps"});
    return lines;
}

QImage page(const std::vector<Line> &lines) {
    QImage image(1920, 1080, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setPen(QPen(QColor(90, 90, 90), 2));
    painter.drawRect(6, -2, 1906, 1084); // the window's frame: its sides cross every row
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(20);
    painter.setFont(font);
    painter.setPen(Qt::black);
    const QFontMetrics metrics(font);
    for (const Line &line : lines)
        painter.drawText(line.x, line.centre + (metrics.ascent() - metrics.descent()) / 2,
                         QString::fromUtf8(line.text));
    return image;
}

} // namespace

TEST(ScreenReading, EveryLineComesBackWholeAndOnceWhereverThePageIsSplit) {
    const std::vector<Line> lines = page_lines();
    const QImage shot = page(lines);
    QString alone; // what one reader makes of the whole page
    for (int readers : {1, 2, 4, 8}) {
        ScreenReader reader(QStringLiteral("deu+eng"), {}, readers);
        const ScreenReader::Result read = reader.read(shot);
        ASSERT_TRUE(read.error.isEmpty()) << read.error.toStdString();
        for (const Line &line : lines)
            EXPECT_EQ(read.text.count(QString::fromUtf8(line.text)), 1)
                << readers << " readers: \"" << line.text << "\" in\n"
                << read.text.toStdString();
        // Each column in its own order: a line's continuation follows it.
        for (std::size_t i = 0; i + 1 < 14; i += 2)
            EXPECT_LT(read.text.indexOf(QString::fromUtf8(lines[i].text)),
                      read.text.indexOf(QString::fromUtf8(lines[i + 1].text)))
                << readers << " readers: " << lines[i].text;
        if (readers == 1)
            alone = read.text;
        EXPECT_EQ(read.text, alone) << readers << " readers";
    }
}

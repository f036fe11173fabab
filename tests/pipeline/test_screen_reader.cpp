// How a screenshot is cut into bands read at once (never through a line of text) and how
// Tesseract's text is tidied for a prompt.

#include "pipeline/screen_reader.h"

#include <gtest/gtest.h>

using namespace zelvora;

TEST(ScreenReader, BandsAreCutBetweenLinesAndTheTextTidied) {
    // Rows 0-99: text lines of 20 rows with a blank row after each (rows 20, 41, 62, 83).
    const auto lines = [](int row) { return row % 21 == 20; };
    const struct {
        const char *name;
        int height, bands;
        std::function<bool(int)> blank;
        QList<int> starts;
    } cases[] = {
        {"one band", 100, 1, lines, {0}},
        {"two: the blank row nearest the middle", 100, 2, lines, {0, 41}},
        {"three", 100, 3, lines, {0, 41, 62}},
        {"no blank row near: the even split", 100, 2, [](int) { return false; }, {0, 50}},
        {"every row blank: the even split itself", 90, 3, [](int) { return true; }, {0, 30, 60}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(band_starts(c.height, c.bands, c.blank), c.starts) << c.name;

    EXPECT_EQ(tidy_ocr_text("\n\nAufgabe 3:  \nWas ist 2+2?\n\n\n\nint x;\n \n"),
              "Aufgabe 3:\nWas ist 2+2?\n\nint x;");
    EXPECT_EQ(tidy_ocr_text(" \n\n"), "");
}

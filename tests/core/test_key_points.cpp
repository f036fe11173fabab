// An answer with its key points in a second language, cut at the service's marker line.

#include "core/key_points.h"
#include "support/qt_print.h"

#include <gtest/gtest.h>

using namespace zelvora;

// Each text goes through both functions: split_key_points gives the parts, key_points_shown the
// text to display, also while the answer is still arriving.
TEST(KeyPoints, TheAnswerIsWhatStandsAboveTheMarker) {
    const struct {
        const char *name;
        QString text;
        // The parts come without the blanks and line breaks around them, while the shown text
        // keeps these. Only the marker's line is replaced, by "\n**Stichpunkte**\n": "A.\n=== KEY
        // POINTS ===\n- b" is shown as "A.\n\n**Stichpunkte**\n- b".
        QString answer, points, shown;
        // True only for a whole marker line. "=== KEY" at the end is already held back from the
        // answer but leaves this false; a whole marker with nothing below sets it although points
        // is empty, so empty points do not mean there was no marker.
        bool marked;
    } cases[] = {
        {"no marker: all of it is the answer", "Paris.\n\n- one", "Paris.\n\n- one", "",
         "Paris.\n\n- one", false},
        {"answer, marker, points",
         "Paris is the capital.\n=== KEY POINTS ===\n- Paris\n- Hauptstadt",
         "Paris is the capital.", "- Paris\n- Hauptstadt",
         "Paris is the capital.\n\n**Stichpunkte**\n- Paris\n- Hauptstadt", true},
        {"blank lines around the marker, CR LF", "Answer.\r\n\r\n=== KEY POINTS ===\r\n\r\n- a\r\n",
         "Answer.", "- a", "Answer.\r\n\r\n\n**Stichpunkte**\n\r\n- a\r\n", true},
        {"the marker bolded, in other case, with blanks", "A.\n  **=== Key Points ===**  \n- b",
         "A.", "- b", "A.\n\n**Stichpunkte**\n- b", true},
        {"the marker's start still arriving", "A.\n=== KEY", "A.", "", "A.\n", false},
        {"the marker whole, nothing below it yet", "A.\n=== KEY POINTS ===", "A.", "",
         "A.\n\n**Stichpunkte**\n", true},
        {"a line of equals signs that is no marker's start", "x = 1\n== done", "x = 1\n== done", "",
         "x = 1\n== done", false},
        {"the marker inside a line is text", "Say === KEY POINTS === here.",
         "Say === KEY POINTS === here.", "", "Say === KEY POINTS === here.", false},
        {"only the first marker cuts", "A.\n=== KEY POINTS ===\n- b\n=== KEY POINTS ===\n- c", "A.",
         "- b\n=== KEY POINTS ===\n- c", "A.\n\n**Stichpunkte**\n- b\n=== KEY POINTS ===\n- c",
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const KeyPoints k = split_key_points(c.text);
        EXPECT_EQ(k.answer, c.answer);
        EXPECT_EQ(k.points, c.points);
        EXPECT_EQ(k.marked, c.marked);
        EXPECT_EQ(key_points_shown(c.text), c.shown);
    }
}

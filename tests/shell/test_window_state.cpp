// Which buttons and looks of the window follow from what it knows: a table of states, each
// with the look it must give.

#include "shell/window_state.h"

#include <gtest/gtest.h>

using namespace zelvora;

namespace {

using P = AnswerPhase;

// The look as one line, so that a failing row says at once what differs.
std::string print(const WindowLook &l) {
    std::string s;
    // Each flag takes one slot, its name when on and "-" when off, followed by a space. The slots
    // stay in place whatever the flags are, and every look ends in a space, which the expected
    // strings must have too.
    const auto put = [&](const char *name, bool on) {
        s += on ? std::string(name) : "-";
        s += ' ';
    };
    // The order of these calls is the column order of the strings in the table below, so a flag
    // added or moved here changes every row. A window with nothing going on prints five dashes,
    // then "source settings screen ".
    put("copy", l.copy_enabled);
    put("regen", l.regen_enabled);
    put("tts", l.tts_enabled);
    put("playing", l.tts_playing);
    put("mic", l.mic_recording);
    put("source", l.source_enabled);
    put("settings", l.answer_settings_enabled);
    put("screen", l.screen_enabled);
    return s;
}

} // namespace

TEST(WindowState, EachStateGivesItsButtonsAndLooks) {
    // Each row names only the facts that differ from the defaults of WindowFacts. Designated
    // initialisers must follow the order in which the struct declares its members, so a new fact
    // has to be written in that place.
    const struct {
        const char *why;
        WindowFacts facts;
        // Compared with the std::string from print(), so the characters count and not the
        // pointers.
        const char *look;
    } cases[] = {
        {"first start", {}, "- - - - - source settings screen "},
        {"an answer on its way", {.answer = P::streaming}, "- - - - - source settings screen "},
        {"an answer on show", {.answer = P::done}, "copy regen tts - - source settings screen "},
        {"recording: no answer yet", {.recording = true}, "- - - - mic - settings screen "},
        {"recording: a call's answer streams",
         {.recording = true, .answer = P::streaming},
         "- - - - mic - settings screen "},
        {"recording: a call's answer on show, asked again or read once the call ends",
         {.recording = true, .answer = P::done},
         "copy - - - mic - settings screen "},
        {"a transcription on the clipboard",
         {.answer = P::copied},
         "copy - - - - source settings screen "},
        {"reading aloud the answer on show",
         {.answer = P::done, .reading_aloud = true},
         "copy regen tts playing - source settings screen "},
        {"reading aloud while the next answer is made: the button still stops it",
         {.answer = P::streaming, .reading_aloud = true},
         "- - tts playing - source settings screen "},
        {"reading aloud after the answer left the pane",
         {.answer = P::none, .reading_aloud = true},
         "- - tts playing - source settings screen "},
        {"a press has stopped the speech, its end not yet reported",
         {.recording = true, .reading_aloud = true},
         "- - - playing mic - settings screen "},
        {"reading the screen", {.reading_screen = true}, "- - - - - source settings - "},
        {"reading the screen for the question being recorded",
         {.recording = true, .reading_screen = true},
         "- - - - mic - settings - "},
        {"transcription mode", {.transcription_mode = true}, "- - - - - source - screen "},
        {"transcription mode, recording",
         {.recording = true, .transcription_mode = true},
         "- - - - mic - - screen "},
    };
    // EXPECT rather than ASSERT: a row that fails is reported with its reason, and the rows after
    // it still run.
    for (const auto &c : cases)
        EXPECT_EQ(print(derive_look(c.facts)), c.look) << c.why;
}

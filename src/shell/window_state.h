#pragma once
// WindowFacts and WindowLook: what the window knows about itself, and which of its buttons
// and looks follow from that. The window changes a fact and renders the look derived from
// all of them in one place, so no handler switches a button on or off by itself and two
// handlers can't leave the buttons in a state that no set of facts explains.

namespace zelvora {

// Where the answer in the answer pane stands.
enum class AnswerPhase {
    none,      // nothing to act on: the start, a press, a screen question asked on its own
    streaming, // asked (a regeneration) or its words arriving: not complete yet
    done,      // complete on show (a failed one with the part that came)
    copied,    // a transcription went to the clipboard: "Kopiert!" is on show
};

struct WindowFacts {
    bool recording = false;
    AnswerPhase answer = AnswerPhase::none;
    bool reading_screen = false;
    bool reading_aloud = false;
    bool transcription_mode = false; // the answer's mode and length are unused then

    bool operator==(const WindowFacts &) const = default;
};

struct WindowLook {
    bool copy_enabled = false;
    bool regen_enabled = false;
    bool tts_enabled = false;
    bool tts_playing = false;            // read-aloud lit, its click stops the speech
    bool mic_recording = false;          // the microphone's recording look (and its pulse)
    bool source_enabled = true;          // a recording keeps the source it started with
    bool answer_settings_enabled = true; // the answer's mode and length
    bool screen_enabled = true;          // one reading of the screen at a time

    bool operator==(const WindowLook &) const = default;
};

// Pure: the same facts always give the same look.
WindowLook derive_look(const WindowFacts &facts);

} // namespace zelvora

#include "shell/window_state.h"

namespace zelvora {

WindowLook derive_look(const WindowFacts &facts) {
    const bool complete = facts.answer == AnswerPhase::done;
    WindowLook look;
    // What is on show can be copied once it is whole; a transcription's text is on the
    // clipboard already and the button says so by staying on.
    look.copy_enabled = complete || facts.answer == AnswerPhase::copied;
    // Asking again, or reading aloud, while the microphone listens would make the program's
    // own voice part of the question, and a call's answer waits for the call's end.
    look.regen_enabled = complete && !facts.recording;
    // While it speaks the button is the way to stop it, whatever the answer pane shows.
    look.tts_enabled = !facts.recording && (complete || facts.reading_aloud);
    look.tts_playing = facts.reading_aloud;
    look.mic_recording = facts.recording;
    look.source_enabled = !facts.recording;
    look.answer_settings_enabled = !facts.transcription_mode;
    look.screen_enabled = !facts.reading_screen;
    return look;
}

} // namespace zelvora

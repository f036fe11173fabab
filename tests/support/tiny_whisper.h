#pragma once
// A whisper.cpp model file with random weights, written at test time: the real format and the
// real loading and decoding path, small enough to decode in milliseconds. What it "hears" is
// random text of one "[_extra_token_N]" a token, which runs to the engine's token bound: its
// end-of-text token all but never wins.

#include <string>

namespace zelvora::test {

struct TinyWhisperShape {
    int state = 64; // audio and text width
    int heads = 2;
    int audio_layers = 4;
    int text_layers = 1;
    int vocabulary = 51865; // multilingual (German and English); 51864: English only
};

// Throws std::runtime_error when the file can't be written.
void write_tiny_whisper(const std::string &path, TinyWhisperShape shape = {});

// The real shapes, for the benchmarks: base (74M) and small (244M), multilingual.
inline TinyWhisperShape whisper_base_shape() {
    return {512, 8, 6, 6, 51865};
}
inline TinyWhisperShape whisper_small_shape() {
    return {768, 12, 12, 12, 51865};
}

} // namespace zelvora::test

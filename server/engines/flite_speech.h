#pragma once
// flite's English voice (slt), streamed at 24 kHz.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

struct cst_voice_struct;
struct cst_audio_streaming_info_struct;

namespace zelvora::server {

class FliteSpeech {
public:
    FliteSpeech(); // throws std::runtime_error when the voice can't be loaded
    // 24 kHz mono s16le to `sink` piece by piece. Throws Refusal.
    void speak(const std::string &text, const std::function<void(std::string_view)> &sink);

private:
    std::mutex _mutex;
    cst_voice_struct *_voice = nullptr; // flite's voices live as long as the process
    cst_audio_streaming_info_struct *_streaming = nullptr;
};

} // namespace zelvora::server

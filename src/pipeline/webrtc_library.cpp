// WebRTC's audio processing is loaded when a call first cancels an echo, not with the program:
// only a call heard through the speakers needs it. Everything the echo canceller calls on it
// is virtual or in its headers, except the one function that makes the processing, which is
// defined here and passed on to the loaded library. A library that can't be loaded makes that
// function return null, and `webrtc_load_error` says why.

#include "pipeline/webrtc_library.h"

#ifdef ZELVORA_LOAD_WEBRTC

#include "core/shared_library.h"

#include <webrtc/common.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <string>

namespace {

using Create = webrtc::AudioProcessing *(*)(const webrtc::Config &);

struct WebrtcApi {
    Create create = nullptr;
    std::string error;
};

// Loaded once and kept: a canceller of an earlier call may still be in use.
const WebrtcApi &api() {
    static const WebrtcApi loaded = [] {
        WebrtcApi result;
        zelvora::SharedLibrary library(ZELVORA_LOAD_WEBRTC);
        // webrtc::AudioProcessing::Create(const webrtc::Config &)
        library.resolve(result.create, "_ZN6webrtc15AudioProcessing6CreateERKNS_6ConfigE");
        if (!library.loaded())
            result = {nullptr, library.error()};
        return result;
    }();
    return loaded;
}

} // namespace

namespace zelvora {

std::string webrtc_load_error() {
    return api().create ? std::string()
                        : "WebRTC audio processing could not be loaded: " + api().error;
}

} // namespace zelvora

namespace webrtc {

AudioProcessing *AudioProcessing::Create(const Config &config) {
    const WebrtcApi &webrtc = api();
    return webrtc.create ? webrtc.create(config) : nullptr;
}

} // namespace webrtc

#else // linked

namespace zelvora {

std::string webrtc_load_error() {
    return {};
}

} // namespace zelvora

#endif

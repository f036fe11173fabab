#pragma once
// What the microphone permission probe needs of macOS's AVFoundation, behind a plain
// interface: the real layer lives in platform/mac (built only there), tests use a fake.

#include <functional>
#include <memory>

namespace zelvora {

class AVFoundationLayer {
public:
    virtual ~AVFoundationLayer() = default;
    // Creates the framework's bundle; false when no bundle results. Throws for any other
    // failure while the framework or its two functions are loaded.
    virtual bool load_framework() = 0;
    // Whether the class AVCaptureDevice was found; without it the two functions serve.
    virtual bool has_capture_device_class() = 0;
    // The authorisation status for audio ("soun"), through the class or the function.
    // Each throws std::runtime_error on failure (a function that wasn't found included).
    virtual int class_status() = 0;
    virtual int function_status() = 0;
    // Asks the user; the handler runs later on a system thread with whether access was
    // granted. Each throws std::runtime_error on failure.
    virtual void class_request(std::function<void(bool)> handler) = 0;
    virtual void function_request(std::function<void(bool)> handler) = 0;
};

} // namespace zelvora

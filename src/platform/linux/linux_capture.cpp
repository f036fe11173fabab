// Linux: no program can keep its window out of captures. On X11 any client may read the
// root window; on Wayland the compositor captures and only its own rules decide.

#include "platform/capture_exclusion.h"

namespace zelvora {

namespace {

class LinuxCaptureExclusion final : public CaptureExclusion {
public:
    CaptureReport support() const override { return linux_capture_support(); }
    CaptureReport apply(std::uintptr_t, bool) override { return linux_capture_support(); }
};

} // namespace

std::unique_ptr<CaptureExclusion> make_capture_exclusion() {
    return std::make_unique<LinuxCaptureExclusion>();
}

} // namespace zelvora

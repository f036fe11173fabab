#include "platform/capture_exclusion.h"

namespace zelvora {

const char *capture_state_name(CaptureState state) {
    switch (state) {
    case CaptureState::applied:
        return "applied";
    case CaptureState::degraded:
        return "degraded";
    case CaptureState::unsupported:
        return "unsupported";
    case CaptureState::failed:
        return "failed";
    }
    return "unknown";
}

// Before build 19041 the only display affinity is WDA_MONITOR, which shows the window as a
// black box in every capture: a black box where the overlay was tells the viewers as much as
// the overlay itself, so it is not used.
CaptureReport windows_capture_support(unsigned long build) {
    if (build >= kWindowsExcludeBuild)
        return {CaptureState::applied, {}};
    return {CaptureState::degraded,
            "Windows build " + std::to_string(build) +
                " can only show the window as a black box in captures; hiding it needs "
                "Windows 10 version 2004 (build 19041) or later"};
}

CaptureReport mac_capture_support(int major) {
    if (major >= 15)
        return {CaptureState::applied,
                "capture through ScreenCaptureKit on macOS 15 and later may still show the "
                "window"};
    return {CaptureState::applied, {}};
}

CaptureReport linux_capture_support() {
    return {CaptureState::unsupported,
            "X11 and Wayland give every program with capture rights all windows; a compositor "
            "rule for the application id \"zelvora\" can hide it (see the README)"};
}

} // namespace zelvora

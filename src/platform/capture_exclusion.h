#pragma once
// Keeping the program's windows out of screen captures and shares, where the system allows
// it: Windows 10 2004 and later exclude a window on request, macOS hides a window from the
// older capture interfaces, and X11 and Wayland give a program no say at all. Every answer
// says which of these holds, never more.

#include <cstdint>
#include <memory>
#include <string>

namespace zelvora {

enum class CaptureState {
    applied,     // the system keeps the window out of captures (`reason` may hold a caveat)
    degraded,    // the system could only do something worse (a black box), so nothing is done
    unsupported, // the system offers no way
    failed,      // the system offers a way and it failed for a window
};

struct CaptureReport {
    CaptureState state = CaptureState::unsupported;
    std::string reason; // why, for all but a plain `applied`; a caveat for `applied`

    bool operator==(const CaptureReport &) const = default;
};

// "applied", "degraded", "unsupported", "failed".
const char *capture_state_name(CaptureState state);

class CaptureExclusion {
public:
    virtual ~CaptureExclusion() = default;
    // What this system allows, before any window is touched.
    virtual CaptureReport support() const = 0;
    // Keeps the native window `window` (a top-level widget's WId: an HWND on Windows, an
    // NSView on macOS) out of captures, or with `exclude` false lets captures see it again.
    // Returns what holds for that window now. Never throws; runs on the GUI thread.
    virtual CaptureReport apply(std::uintptr_t window, bool exclude) = 0;
};

// This system's exclusion.
std::unique_ptr<CaptureExclusion> make_capture_exclusion();

// The decisions of each system, apart from its calls so that they are tested everywhere.
// The first Windows build with WDA_EXCLUDEFROMCAPTURE (Windows 10 2004).
inline constexpr unsigned long kWindowsExcludeBuild = 19041;
CaptureReport windows_capture_support(unsigned long build);
// macOS `major` (14, 15, ...): sharingType none, with the ScreenCaptureKit caveat from 15 on.
CaptureReport mac_capture_support(int major);
CaptureReport linux_capture_support();

} // namespace zelvora

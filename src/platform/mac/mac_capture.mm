// macOS: the window's sharingType set to none. Qt's winId() of a top-level widget is its
// NSView; the NSWindow exists once the widget is shown. Built only on macOS.

#include "platform/capture_exclusion.h"

#import <AppKit/AppKit.h>

namespace zelvora {

namespace {

class MacCaptureExclusion final : public CaptureExclusion {
public:
    MacCaptureExclusion()
        : _support(mac_capture_support(
              static_cast<int>(NSProcessInfo.processInfo.operatingSystemVersion.majorVersion))) {}
    CaptureReport support() const override { return _support; }
    CaptureReport apply(std::uintptr_t window, bool exclude) override {
        NSView *view = (__bridge NSView *)reinterpret_cast<void *>(window);
        NSWindow *ns_window = view.window;
        if (!ns_window)
            return {CaptureState::failed, "the view has no NSWindow yet"};
        ns_window.sharingType = exclude ? NSWindowSharingNone : NSWindowSharingReadOnly;
        return _support;
    }

private:
    CaptureReport _support;
};

} // namespace

std::unique_ptr<CaptureExclusion> make_capture_exclusion() {
    return std::make_unique<MacCaptureExclusion>();
}

} // namespace zelvora

// Windows: SetWindowDisplayAffinity with WDA_EXCLUDEFROMCAPTURE from build 19041 on. The
// build comes from RtlGetVersion: GetVersionEx reports what the manifest allows, not the
// system. Built only on Windows.

#include "platform/capture_exclusion.h"
#include "platform/win/win_text.h"

#include <windows.h>

#include <string>

#ifndef WDA_EXCLUDEFROMCAPTURE
#define WDA_EXCLUDEFROMCAPTURE 0x00000011
#endif

namespace zelvora {

namespace {

unsigned long windows_build() {
    using RtlGetVersionFunction = LONG(WINAPI *)(OSVERSIONINFOW *);
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (!ntdll)
        return 0;
    // Through the generic function pointer type: GetProcAddress's own type has another
    // signature, which a direct cast would claim to match.
    auto get_version = reinterpret_cast<RtlGetVersionFunction>(
        reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "RtlGetVersion")));
    if (!get_version)
        return 0;
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    if (get_version(&info) != 0)
        return 0;
    return info.dwBuildNumber;
}

std::string last_error_text(DWORD error) {
    const std::string message = system_message(error);
    return "error " + std::to_string(error) + (message.empty() ? "" : ": " + message);
}

class WinCaptureExclusion final : public CaptureExclusion {
public:
    WinCaptureExclusion()
        : _support(windows_capture_support(windows_build())) {}
    CaptureReport support() const override { return _support; }
    CaptureReport apply(std::uintptr_t window, bool exclude) override {
        if (_support.state != CaptureState::applied)
            return _support;
        HWND hwnd = reinterpret_cast<HWND>(window);
        if (!SetWindowDisplayAffinity(hwnd, exclude ? WDA_EXCLUDEFROMCAPTURE : WDA_NONE))
            return {CaptureState::failed,
                    "SetWindowDisplayAffinity failed with " + last_error_text(GetLastError())};
        return _support;
    }

private:
    CaptureReport _support;
};

} // namespace

std::unique_ptr<CaptureExclusion> make_capture_exclusion() {
    return std::make_unique<WinCaptureExclusion>();
}

} // namespace zelvora

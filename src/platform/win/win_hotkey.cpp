// The Windows hotkey listener: RegisterHotKey on a thread of its own, which runs the message
// loop that receives WM_HOTKEY. Built only on Windows.

#include "platform/global_hotkey.h"

#include <windows.h>

#include <cctype>
#include <future>
#include <stdexcept>
#include <thread>

namespace zelvora {

namespace {

UINT win_modifiers(unsigned modifiers) {
    UINT mask = 0;
    if (modifiers & kShift)
        mask |= MOD_SHIFT;
    if (modifiers & kControl)
        mask |= MOD_CONTROL;
    if (modifiers & kAlt)
        mask |= MOD_ALT;
    if (modifiers & kCommand)
        mask |= MOD_WIN;
    return mask;
}

class WinHotkeyListener final : public GlobalHotkey {
public:
    explicit WinHotkeyListener(KeyCombination combination)
        : _combination(combination) {}
    ~WinHotkeyListener() override { stop(); }

    std::string start(std::function<void()> on_press, const Warning &) override {
        _on_press = std::move(on_press);
        // Virtual-key codes of letters and digits are their upper-case ASCII codes.
        const UINT key =
            _combination.function ? static_cast<UINT>(VK_F1 + _combination.function - 1)
            : _combination.key == ' '
                ? static_cast<UINT>(VK_SPACE)
                : static_cast<UINT>(std::toupper(static_cast<unsigned char>(_combination.key)));
        const UINT modifiers = win_modifiers(_combination.modifiers);
        std::promise<DWORD> registered; // 0 on success, else GetLastError()
        auto result = registered.get_future();
        _thread = std::thread([this, &registered, key, modifiers] {
            _thread_id = GetCurrentThreadId();
            // The registration belongs to the thread whose message loop receives it.
            if (!RegisterHotKey(nullptr, 1, modifiers | MOD_NOREPEAT, key)) {
                registered.set_value(GetLastError());
                return;
            }
            registered.set_value(0);
            MSG msg;
            while (GetMessage(&msg, nullptr, 0, 0) > 0) {
                if (msg.message == WM_HOTKEY)
                    _on_press();
            }
            UnregisterHotKey(nullptr, 1);
        });
        const DWORD error = result.get();
        if (error) {
            _thread.join();
            if (error == ERROR_HOTKEY_ALREADY_REGISTERED)
                throw HotkeyTakenError(display_text(_combination));
            throw std::runtime_error("RegisterHotKey failed with error " + std::to_string(error));
        }
        return hotkey_text(_combination);
    }

    void stop() override {
        if (!_thread.joinable())
            return;
        PostThreadMessage(_thread_id, WM_QUIT, 0, 0);
        _thread.join();
    }

private:
    KeyCombination _combination;
    std::function<void()> _on_press;
    std::thread _thread;
    DWORD _thread_id = 0;
};

} // namespace

KeyCombination recording_hotkey() {
    return {kControl | kShift, 'r'};
}

// Each listener registers on a thread of its own, whose messages are its own presses alone.
std::unique_ptr<GlobalHotkey> make_global_hotkey(const KeyCombination &combination,
                                                 const HotkeyPurpose &) {
    return std::make_unique<WinHotkeyListener>(combination);
}

} // namespace zelvora

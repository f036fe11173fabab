// The Windows hotkey listener: RegisterHotKey on a thread of its own, which runs the message
// loop that receives WM_HOTKEY. Built only on Windows.

#include "platform/hotkey.h"

#include <windows.h>

#include <future>
#include <stdexcept>
#include <thread>

namespace zelvora {

namespace {

class WinHotkeyListener final : public HotkeyListener {
public:
    WinHotkeyListener(UINT modifiers, UINT key, std::function<void()> on_press)
        : _modifiers(modifiers), _key(key), _on_press(std::move(on_press)) {}
    ~WinHotkeyListener() override { stop(); }

    void start() override {
        std::promise<DWORD> registered; // 0 on success, else GetLastError()
        auto result = registered.get_future();
        _thread = std::thread([this, &registered] {
            _thread_id = GetCurrentThreadId();
            // The registration belongs to the thread whose message loop receives it.
            if (!RegisterHotKey(nullptr, 1, _modifiers | MOD_NOREPEAT, _key)) {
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
            throw std::runtime_error(error == ERROR_HOTKEY_ALREADY_REGISTERED
                                         ? "Ctrl+Shift+R is already taken by another program"
                                         : "RegisterHotKey failed with error " +
                                               std::to_string(error));
        }
    }

    void stop() override {
        if (!_thread.joinable())
            return;
        PostThreadMessage(_thread_id, WM_QUIT, 0, 0);
        _thread.join();
    }

private:
    UINT _modifiers;
    UINT _key;
    std::function<void()> _on_press;
    std::thread _thread;
    DWORD _thread_id = 0;
};

class WinHotkeyPlatform final : public ListenerOnlyPlatform {
public:
    std::unique_ptr<HotkeyListener> make_listener(const std::string &hotkey,
                                                  std::function<void()> on_press) override {
        if (hotkey != "<ctrl>+<shift>+r")
            throw std::runtime_error("unsupported hotkey " + hotkey);
        return std::make_unique<WinHotkeyListener>(MOD_CONTROL | MOD_SHIFT, 'R',
                                                   std::move(on_press));
    }
};

} // namespace

std::unique_ptr<HotkeyPlatform> make_hotkey_platform() {
    return std::make_unique<WinHotkeyPlatform>();
}

} // namespace zelvora

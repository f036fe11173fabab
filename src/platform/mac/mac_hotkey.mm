// macOS: AppKit's global key-down monitor. The listener fall-back uses Carbon's
// RegisterEventHotKey, which delivers to the application's event loop. Built only on macOS.

#include "platform/hotkey.h"

#import <AppKit/AppKit.h>
#import <Carbon/Carbon.h>

#include <stdexcept>

namespace zelvora {

namespace {

OSStatus on_hot_key(EventHandlerCallRef, EventRef, void *data) {
    (*static_cast<std::function<void()> *>(data))();
    return noErr;
}

class CarbonHotkeyListener final : public HotkeyListener {
public:
    explicit CarbonHotkeyListener(std::function<void()> on_press) : _on_press(std::move(on_press)) {}
    ~CarbonHotkeyListener() override { stop(); }
    void start() override {
        EventTypeSpec type{kEventClassKeyboard, kEventHotKeyPressed};
        if (InstallApplicationEventHandler(&on_hot_key, 1, &type, &_on_press, &_handler) != noErr)
            throw std::runtime_error("the hotkey handler could not be installed");
        const EventHotKeyID id{'zlvr', 1};
        if (RegisterEventHotKey(kVK_ANSI_R, controlKey | shiftKey, id, GetApplicationEventTarget(),
                                0, &_hot_key) != noErr)
            throw std::runtime_error("Ctrl+Shift+R could not be registered");
    }
    void stop() override {
        if (_hot_key)
            UnregisterEventHotKey(_hot_key);
        if (_handler)
            RemoveEventHandler(_handler);
        _hot_key = nullptr;
        _handler = nullptr;
    }

private:
    std::function<void()> _on_press;
    EventHandlerRef _handler = nullptr;
    EventHotKeyRef _hot_key = nullptr;
};

class MacHotkeyPlatform final : public HotkeyPlatform {
public:
    bool is_macos() const override { return true; }
    void *add_key_down_monitor(std::function<void(unsigned long, int)> handler) override {
        id monitor = [NSEvent addGlobalMonitorForEventsMatchingMask:NSEventMaskKeyDown
                                                            handler:^(NSEvent *event) {
                                                              handler(event.modifierFlags,
                                                                      event.keyCode);
                                                            }];
        if (!monitor)
            throw std::runtime_error("NSEvent refused the global monitor");
        return (__bridge_retained void *)monitor;
    }
    void remove_monitor(void *monitor) override {
        [NSEvent removeMonitor:(__bridge_transfer id)monitor];
    }
    std::unique_ptr<HotkeyListener> make_listener(const std::string &hotkey,
                                                  std::function<void()> on_press) override {
        if (hotkey != "<ctrl>+<shift>+r")
            throw std::runtime_error("unsupported hotkey " + hotkey);
        return std::make_unique<CarbonHotkeyListener>(std::move(on_press));
    }
};

} // namespace

std::unique_ptr<HotkeyPlatform> make_hotkey_platform() {
    return std::make_unique<MacHotkeyPlatform>();
}

} // namespace zelvora

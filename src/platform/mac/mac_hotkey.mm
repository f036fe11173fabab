// macOS: AppKit's global key-down monitor, and Carbon's RegisterEventHotKey as the fall-back,
// which delivers to the application's event loop. The choice and the matching live in
// key_monitor.cpp; this file makes the framework calls. Built only on macOS.

#include "platform/mac/key_monitor.h"

#import <AppKit/AppKit.h>
#import <Carbon/Carbon.h>

#include <stdexcept>

namespace zelvora {

namespace {

OSStatus on_hot_key(EventHandlerCallRef, EventRef, void *data) {
    (*static_cast<std::function<void()> *>(data))();
    return noErr;
}

class CarbonHotkey final : public GlobalHotkey {
public:
    explicit CarbonHotkey(KeyCombination combination) : _combination(combination) {}
    ~CarbonHotkey() override { stop(); }
    std::string start(std::function<void()> on_press, const Warning &) override {
        const int key = mac_virtual_key(_combination.key);
        if (key < 0)
            throw std::runtime_error(display_text(_combination) + " has no key on this keyboard");
        _on_press = std::move(on_press);
        EventTypeSpec type{kEventClassKeyboard, kEventHotKeyPressed};
        if (InstallApplicationEventHandler(&on_hot_key, 1, &type, &_on_press, &_handler) != noErr)
            throw std::runtime_error("the hotkey handler could not be installed");
        const EventHotKeyID id{'zlvr', 1};
        if (RegisterEventHotKey(static_cast<UInt32>(key), carbon_modifiers(_combination.modifiers),
                                id, GetApplicationEventTarget(), 0, &_hot_key) != noErr)
            throw std::runtime_error(display_text(_combination) + " could not be registered");
        return hotkey_text(_combination);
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
    KeyCombination _combination;
    std::function<void()> _on_press;
    EventHandlerRef _handler = nullptr;
    EventHotKeyRef _hot_key = nullptr;
};

class AppKitMonitorApi final : public KeyDownMonitorApi {
public:
    void *add_key_down_monitor(std::function<void(unsigned long, int)> handler) override {
        id monitor = [NSEvent addGlobalMonitorForEventsMatchingMask:kAppKitKeyDownMask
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
};

} // namespace

KeyCombination recording_hotkey() { return {kCommand | kShift, 'r'}; }

std::unique_ptr<GlobalHotkey> make_global_hotkey(const KeyCombination &combination) {
    return make_monitor_hotkey_with_fallback(
        std::make_unique<AppKitMonitorApi>(), combination,
        [](const KeyCombination &c) { return std::make_unique<CarbonHotkey>(c); });
}

} // namespace zelvora

// macOS: AppKit's global key-down monitor, and Carbon's RegisterEventHotKey as the fall-back,
// which delivers to the application's event loop. Both look keys up on the keyboard layout in
// use (UCKeyTranslate over the Text Input Sources' layout data), so that a letter is the key
// labelled with it on QWERTZ and AZERTY too. The choice, the lookup and the matching live in
// key_monitor.cpp; this file makes the framework calls, all on the main thread (the Text
// Input Sources calls must be). Built only on macOS.

#include "platform/mac/key_monitor.h"

#import <AppKit/AppKit.h>
#import <Carbon/Carbon.h>

#include <stdexcept>
#include <string>

namespace zelvora {

namespace {

// One keyboard layout's 'uchr' data, asked key by key.
class UCKeyLayout final : public MacKeyLayout {
public:
    // Takes the reference that a TISCopy... function returned (it may be null).
    explicit UCKeyLayout(TISInputSourceRef source)
        : _source(source) {
        if (!_source)
            return;
        // Input methods (Japanese, Chinese) have no layout data of their own.
        auto data = static_cast<CFDataRef>(
            TISGetInputSourceProperty(_source, kTISPropertyUnicodeKeyLayoutData));
        if (data)
            _layout = reinterpret_cast<const UCKeyboardLayout *>(CFDataGetBytePtr(data));
    }
    ~UCKeyLayout() override {
        if (_source)
            CFRelease(_source);
    }
    UCKeyLayout(const UCKeyLayout &) = delete;
    UCKeyLayout &operator=(const UCKeyLayout &) = delete;

    bool usable() const { return _layout != nullptr; }

    char32_t character(int key_code, bool shift) const override {
        if (!_layout)
            return 0;
        // UCKeyTranslate takes the modifiers of an EventRecord shifted right by 8.
        const UInt32 modifiers = shift ? (shiftKey >> 8) & 0xFF : 0;
        UInt32 dead_key_state = 0;
        UniChar text[4];
        UniCharCount length = 0;
        const OSStatus status =
            UCKeyTranslate(_layout, static_cast<UInt16>(key_code), kUCKeyActionDown, modifiers,
                           LMGetKbdType(), kUCKeyTranslateNoDeadKeysMask, &dead_key_state,
                           sizeof text / sizeof text[0], &length, text);
        if (status != noErr || length != 1)
            return 0;
        return text[0];
    }

private:
    TISInputSourceRef _source = nullptr;
    const UCKeyboardLayout *_layout = nullptr;
};

std::shared_ptr<const MacKeyLayout> usable_or_null(TISInputSourceRef source) {
    auto layout = std::make_shared<UCKeyLayout>(source);
    if (!layout->usable())
        return nullptr;
    return layout;
}

MacLayouts layouts_in_use() {
    return {usable_or_null(TISCopyCurrentKeyboardLayoutInputSource()),
            usable_or_null(TISCopyCurrentASCIICapableKeyboardLayoutInputSource())};
}

// Carbon hands every hotkey's press to every handler, the newest first: a handler takes only
// its own hotkey's and passes the others on.
struct HotKeyHandler {
    unsigned number = 0;
    std::function<void()> on_press;
};

OSStatus on_hot_key(EventHandlerCallRef, EventRef event, void *data) {
    const auto *handler = static_cast<const HotKeyHandler *>(data);
    EventHotKeyID pressed{};
    if (GetEventParameter(event, kEventParamDirectObject, typeEventHotKeyID, nullptr,
                          sizeof pressed, nullptr, &pressed) != noErr ||
        !carbon_press_is_ours(pressed.signature, pressed.id, handler->number))
        return eventNotHandledErr;
    handler->on_press();
    return noErr;
}

// Carbon holds a key code: when the user selects another layout, the combination's key may sit
// on another one, and the hotkey is registered again there.
class CarbonHotkey final : public GlobalHotkey {
public:
    CarbonHotkey(KeyCombination combination, unsigned number)
        : _combination(combination) {
        _handler_data.number = number;
    }
    ~CarbonHotkey() override { stop(); }
    std::string start(std::function<void()> on_press, const Warning &) override {
        const int key = key_code();
        if (key < 0)
            throw std::runtime_error("the keyboard layout has no key for " +
                                     display_text(_combination));
        _handler_data.on_press = std::move(on_press);
        EventTypeSpec type{kEventClassKeyboard, kEventHotKeyPressed};
        if (InstallApplicationEventHandler(&on_hot_key, 1, &type, &_handler_data, &_handler) !=
            noErr)
            throw std::runtime_error("the hotkey handler could not be installed");
        if (const OSStatus status = register_key(key); status != noErr) {
            stop();
            if (status == eventHotKeyExistsErr)
                throw HotkeyTakenError(display_text(_combination));
            throw std::runtime_error(display_text(_combination) +
                                     " could not be registered (OSStatus " +
                                     std::to_string(status) + ")");
        }
        CFNotificationCenterAddObserver(CFNotificationCenterGetDistributedCenter(), this,
                                        &CarbonHotkey::on_layout_changed,
                                        kTISNotifySelectedKeyboardInputSourceChanged, nullptr,
                                        CFNotificationSuspensionBehaviorDeliverImmediately);
        _observing = true;
        return hotkey_text(_combination);
    }
    void stop() override {
        if (_observing)
            CFNotificationCenterRemoveObserver(CFNotificationCenterGetDistributedCenter(), this,
                                               kTISNotifySelectedKeyboardInputSourceChanged,
                                               nullptr);
        _observing = false;
        if (_hot_key)
            UnregisterEventHotKey(_hot_key);
        if (_handler)
            RemoveEventHandler(_handler);
        _hot_key = nullptr;
        _handler = nullptr;
        _key = -1;
    }

private:
    int key_code() const {
        const MacLayouts layouts = layouts_in_use();
        return mac_key_code(_combination, mac_deciding_layout(_combination, layouts));
    }

    OSStatus register_key(int key) {
        const EventHotKeyID id{kCarbonSignature, _handler_data.number};
        const OSStatus status =
            RegisterEventHotKey(static_cast<UInt32>(key), carbon_modifiers(_combination.modifiers),
                                id, GetApplicationEventTarget(), 0, &_hot_key);
        if (status != noErr) {
            _hot_key = nullptr;
            return status;
        }
        _key = key;
        return noErr;
    }

    static void on_layout_changed(CFNotificationCenterRef, void *observer, CFNotificationName,
                                  const void *, CFDictionaryRef) {
        auto *self = static_cast<CarbonHotkey *>(observer);
        const int key = self->key_code();
        if (key < 0 || key == self->_key)
            return; // a layout without the key keeps the old registration
        const int old_key = self->_key;
        if (self->_hot_key)
            UnregisterEventHotKey(self->_hot_key);
        self->_hot_key = nullptr;
        if (self->register_key(key) != noErr)
            self->register_key(old_key); // taken there: keep what held before
    }

    KeyCombination _combination;
    HotKeyHandler _handler_data;
    EventHandlerRef _handler = nullptr;
    EventHotKeyRef _hot_key = nullptr;
    int _key = -1;
    bool _observing = false;
};

class AppKitMonitorApi final : public KeyDownMonitorApi {
public:
    void *add_key_down_monitor(std::function<void(unsigned long, int)> handler) override {
        id monitor =
            [NSEvent addGlobalMonitorForEventsMatchingMask:kAppKitKeyDownMask
                                                   handler:^(NSEvent *event) {
                                                     handler(event.modifierFlags, event.keyCode);
                                                   }];
        if (!monitor)
            throw std::runtime_error("NSEvent refused the global monitor");
        return (__bridge_retained void *)monitor;
    }
    void remove_monitor(void *monitor) override {
        [NSEvent removeMonitor:(__bridge_transfer id)monitor];
    }
    // Global monitors call their handler on the main thread, where the layouts may be read.
    MacLayouts layouts() override { return layouts_in_use(); }
};

} // namespace

KeyCombination recording_hotkey() {
    return {kCommand | kShift, 'r'};
}

std::unique_ptr<GlobalHotkey> make_global_hotkey(const KeyCombination &combination,
                                                 const HotkeyPurpose &purpose) {
    return make_monitor_hotkey_with_fallback(std::make_unique<AppKitMonitorApi>(), combination,
                                             [number = purpose.number](const KeyCombination &c) {
                                                 return std::make_unique<CarbonHotkey>(c, number);
                                             });
}

} // namespace zelvora

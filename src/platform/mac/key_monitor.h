#pragma once
// The macOS hotkey's logic, apart from AppKit and Carbon so that it builds and is tested on
// every platform: AppKit's global key-down monitor with Carbon's RegisterEventHotKey as the
// fall-back, both for one combination. mac_hotkey.mm adds the framework calls.

#include "platform/global_hotkey.h"

#include <functional>
#include <memory>

namespace zelvora {

// AppKit's values (NSEvent.h).
inline constexpr unsigned long kAppKitKeyDownMask = 1ul << 10;   // NSEventMaskKeyDown
inline constexpr unsigned long kAppKitShiftFlag = 1ul << 17;     // NSEventModifierFlagShift
inline constexpr unsigned long kAppKitControlFlag = 1ul << 18;   // NSEventModifierFlagControl
inline constexpr unsigned long kAppKitOptionFlag = 1ul << 19;    // NSEventModifierFlagOption
inline constexpr unsigned long kAppKitCommandFlag = 1ul << 20;   // NSEventModifierFlagCommand
// Carbon's values (Events.h, HIToolbox).
inline constexpr unsigned kCarbonCmdKey = 0x0100;
inline constexpr unsigned kCarbonShiftKey = 0x0200;
inline constexpr unsigned kCarbonOptionKey = 0x0800;
inline constexpr unsigned kCarbonControlKey = 0x1000;

// The ANSI layout's virtual key code of a letter or digit (kVK_ANSI_R is 15); -1 for others.
int mac_virtual_key(char key);
// The combination's modifiers as AppKit flags and as Carbon's modifier mask.
unsigned long appkit_flags(unsigned modifiers);
unsigned carbon_modifiers(unsigned modifiers);
// Whether a key-down event is the combination: its modifiers held (others may be held too)
// and its key.
bool appkit_event_matches(const KeyCombination &combination, unsigned long flags, int key_code);

// AppKit's global monitor, behind an interface so that tests hand in events.
class KeyDownMonitorApi {
public:
    virtual ~KeyDownMonitorApi() = default;
    // Registers a global key-down monitor; the handler gets each event's modifier flags and
    // key code. Returns the monitor's handle; throws std::runtime_error on failure.
    virtual void *add_key_down_monitor(std::function<void(unsigned long flags, int key_code)>) = 0;
    virtual void remove_monitor(void *monitor) = 0;
};

// The hotkey held by the monitor: every key-down is looked at, the combination's call back.
class KeyMonitorHotkey final : public GlobalHotkey {
public:
    KeyMonitorHotkey(std::unique_ptr<KeyDownMonitorApi> api, KeyCombination combination);
    ~KeyMonitorHotkey() override;
    std::string start(std::function<void()> on_press, const Warning &warn) override;
    void stop() override;

private:
    std::unique_ptr<KeyDownMonitorApi> _api;
    KeyCombination _combination;
    void *_monitor = nullptr;
};

// The monitor first; when AppKit refuses it, the listener that `make_listener` makes for the
// same combination.
std::unique_ptr<GlobalHotkey> make_monitor_hotkey_with_fallback(
    std::unique_ptr<KeyDownMonitorApi> api, const KeyCombination &combination,
    const std::function<std::unique_ptr<GlobalHotkey>(const KeyCombination &)> &make_listener);

} // namespace zelvora

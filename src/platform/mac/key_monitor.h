#pragma once
// The macOS hotkey's logic, apart from AppKit and Carbon so that it builds and is tested on
// every platform: AppKit's global key-down monitor with Carbon's RegisterEventHotKey as the
// fall-back, both for one combination. mac_hotkey.mm adds the framework calls.

#include "platform/global_hotkey.h"

#include <functional>
#include <map>
#include <memory>
#include <utility>

namespace zelvora {

// AppKit's values (NSEvent.h).
inline constexpr unsigned long kAppKitKeyDownMask = 1ul << 10; // NSEventMaskKeyDown
inline constexpr unsigned long kAppKitShiftFlag = 1ul << 17;   // NSEventModifierFlagShift
inline constexpr unsigned long kAppKitControlFlag = 1ul << 18; // NSEventModifierFlagControl
inline constexpr unsigned long kAppKitOptionFlag = 1ul << 19;  // NSEventModifierFlagOption
inline constexpr unsigned long kAppKitCommandFlag = 1ul << 20; // NSEventModifierFlagCommand
// Carbon's values (Events.h, HIToolbox).
inline constexpr unsigned kCarbonCmdKey = 0x0100;
inline constexpr unsigned kCarbonShiftKey = 0x0200;
inline constexpr unsigned kCarbonOptionKey = 0x0800;
inline constexpr unsigned kCarbonControlKey = 0x1000;

// The ANSI layout's virtual key code of a letter or digit (kVK_ANSI_R is 15); -1 for others.
int mac_virtual_key(char key);

// What a keyboard layout types on each key: the character of a virtual key code without
// modifiers and with Shift, as UCKeyTranslate gives it for a layout; 0 where the key types
// nothing (or only starts a dead key).
class MacKeyLayout {
public:
    virtual ~MacKeyLayout() = default;
    virtual char32_t character(int key_code, bool shift) const = 0;
};

// A layout as a table of key code -> (unshifted, shifted) characters.
class MacKeyLayoutTable final : public MacKeyLayout {
public:
    explicit MacKeyLayoutTable(std::map<int, std::pair<char32_t, char32_t>> keys);
    char32_t character(int key_code, bool shift) const override;
    // US ANSI, the layout the kVK_ANSI_* codes are named after: stands in where no layout
    // can be read.
    static const MacKeyLayoutTable &ansi();

private:
    std::map<int, std::pair<char32_t, char32_t>> _keys;
};

// The layouts a key is looked up on: the one selected now, and the ASCII-capable one that
// macOS itself falls back to for shortcuts when the selected one has no Latin letters
// (Russian, Greek). Either may be absent.
struct MacLayouts {
    std::shared_ptr<const MacKeyLayout> current;
    std::shared_ptr<const MacKeyLayout> ascii_capable;
};

// F1 to F20 and Space sit on the same key code on every layout (kVK_F1 ..., kVK_Space); 0 when
// the combination's key is a letter or digit, -1 for F21 to F24, which a Mac keyboard lacks.
int mac_fixed_key_code(const KeyCombination &combination);
// The key code that types the combination's letter or digit on `layout`: the key labelled with
// it, so Z is kVK_ANSI_Y's key on QWERTZ and A is kVK_ANSI_Q's on AZERTY. Unshifted characters
// are looked up first, then shifted ones (AZERTY types its digits with Shift); the keypad is
// left out. Fixed keys as mac_fixed_key_code; -1 when the layout has no such key.
int mac_key_code(const KeyCombination &combination, const MacKeyLayout &layout);
// The layout that decides for a combination: the current one when it has the key, else the
// ASCII-capable one, else ANSI.
const MacKeyLayout &mac_deciding_layout(const KeyCombination &combination,
                                        const MacLayouts &layouts);
// Whether a pressed key is the combination's key: compares what the key types on `layout`
// (either case, with or without Shift) with the combination's character, not key codes.
bool mac_key_matches(const KeyCombination &combination, int key_code, const MacKeyLayout &layout);
// The combination's modifiers as AppKit flags and as Carbon's modifier mask.
unsigned long appkit_flags(unsigned modifiers);
unsigned carbon_modifiers(unsigned modifiers);
// The program's hotkeys in Carbon: the signature 'zlvr' and each hotkey's number as the id.
inline constexpr unsigned kCarbonSignature = 0x7A6C7672; // 'zlvr'
// Whether a Carbon hotkey press (its signature and id) is the hotkey numbered `number`.
bool carbon_press_is_ours(unsigned signature, unsigned id, unsigned number);
// Whether a key-down event is the combination: its modifiers held (others may be held too)
// and its key on `layouts` (ANSI when both are absent).
bool appkit_event_matches(const KeyCombination &combination, unsigned long flags, int key_code,
                          const MacLayouts &layouts = {});

// AppKit's global monitor, behind an interface so that tests hand in events.
class KeyDownMonitorApi {
public:
    virtual ~KeyDownMonitorApi() = default;
    // Registers a global key-down monitor; the handler gets each event's modifier flags and
    // key code. Returns the monitor's handle; throws std::runtime_error on failure.
    virtual void *add_key_down_monitor(std::function<void(unsigned long flags, int key_code)>) = 0;
    virtual void remove_monitor(void *monitor) = 0;
    // The keyboard layouts in use at the moment of a key-down (the user may switch layouts
    // while the monitor runs); none means ANSI.
    virtual MacLayouts layouts() { return {}; }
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

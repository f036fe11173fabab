#include "platform/mac/key_monitor.h"

#include <cctype>
#include <stdexcept>

namespace zelvora {

int mac_virtual_key(char key) {
    // kVK_ANSI_A ... kVK_ANSI_Z and kVK_ANSI_0 ... kVK_ANSI_9 follow the keyboard, not the
    // alphabet.
    static constexpr int kLetters[26] = {0,  11, 8,  2,  14, 3,  5,  4,  34, 38, 40, 37, 46,
                                         45, 31, 35, 12, 15, 1,  17, 32, 9,  13, 7,  16, 6};
    static constexpr int kDigits[10] = {29, 18, 19, 20, 21, 23, 22, 26, 28, 25};
    const auto c = static_cast<unsigned char>(key);
    if (std::islower(c))
        return kLetters[c - 'a'];
    if (std::isdigit(c))
        return kDigits[c - '0'];
    return -1;
}

unsigned long appkit_flags(unsigned modifiers) {
    unsigned long flags = 0;
    if (modifiers & kShift)
        flags |= kAppKitShiftFlag;
    if (modifiers & kControl)
        flags |= kAppKitControlFlag;
    if (modifiers & kAlt)
        flags |= kAppKitOptionFlag;
    if (modifiers & kCommand)
        flags |= kAppKitCommandFlag;
    return flags;
}

unsigned carbon_modifiers(unsigned modifiers) {
    unsigned mask = 0;
    if (modifiers & kShift)
        mask |= kCarbonShiftKey;
    if (modifiers & kControl)
        mask |= kCarbonControlKey;
    if (modifiers & kAlt)
        mask |= kCarbonOptionKey;
    if (modifiers & kCommand)
        mask |= kCarbonCmdKey;
    return mask;
}

bool appkit_event_matches(const KeyCombination &combination, unsigned long flags, int key_code) {
    const unsigned long wanted = appkit_flags(combination.modifiers);
    return (flags & wanted) == wanted && key_code == mac_virtual_key(combination.key);
}

KeyMonitorHotkey::KeyMonitorHotkey(std::unique_ptr<KeyDownMonitorApi> api,
                                   KeyCombination combination)
    : _api(std::move(api)), _combination(combination) {}

KeyMonitorHotkey::~KeyMonitorHotkey() { stop(); }

std::string KeyMonitorHotkey::start(std::function<void()> on_press, const Warning &) {
    if (!_api)
        throw std::runtime_error("AppKit is not available");
    const KeyCombination combination = _combination;
    _monitor = _api->add_key_down_monitor(
        [combination, on_press = std::move(on_press)](unsigned long flags, int key_code) {
            if (appkit_event_matches(combination, flags, key_code))
                on_press();
        });
    return display_text(_combination) + " (NSEvent)";
}

void KeyMonitorHotkey::stop() {
    if (!_monitor)
        return;
    void *monitor = _monitor;
    _monitor = nullptr;
    _api->remove_monitor(monitor);
}

std::unique_ptr<GlobalHotkey> make_monitor_hotkey_with_fallback(
    std::unique_ptr<KeyDownMonitorApi> api, const KeyCombination &combination,
    const std::function<std::unique_ptr<GlobalHotkey>(const KeyCombination &)> &make_listener) {
    return std::make_unique<FallbackHotkey>(
        std::make_unique<KeyMonitorHotkey>(std::move(api), combination), make_listener(combination),
        "Could not register macOS hotkey: ");
}

} // namespace zelvora

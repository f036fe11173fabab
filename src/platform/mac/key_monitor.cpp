#include "platform/mac/key_monitor.h"

#include <stdexcept>

namespace zelvora {

int mac_virtual_key(char key) {
    // kVK_ANSI_A ... kVK_ANSI_Z and kVK_ANSI_0 ... kVK_ANSI_9 follow the keyboard, not the
    // alphabet.
    static constexpr int kLetters[26] = {0,  11, 8,  2,  14, 3, 5,  4,  34, 38, 40, 37, 46,
                                         45, 31, 35, 12, 15, 1, 17, 32, 9,  13, 7,  16, 6};
    static constexpr int kDigits[10] = {29, 18, 19, 20, 21, 23, 22, 26, 28, 25};
    // The ASCII ranges themselves: islower() follows the C locale, which may count other
    // letters in (and mingw's GCC can't see that it bounds the index).
    if (key >= 'a' && key <= 'z')
        return kLetters[key - 'a'];
    if (key >= '0' && key <= '9')
        return kDigits[key - '0'];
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

bool carbon_press_is_ours(unsigned signature, unsigned id, unsigned number) {
    return signature == kCarbonSignature && id == number;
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

MacKeyLayoutTable::MacKeyLayoutTable(std::map<int, std::pair<char32_t, char32_t>> keys)
    : _keys(std::move(keys)) {}

char32_t MacKeyLayoutTable::character(int key_code, bool shift) const {
    const auto it = _keys.find(key_code);
    if (it == _keys.end())
        return 0;
    return shift ? it->second.second : it->second.first;
}

const MacKeyLayoutTable &MacKeyLayoutTable::ansi() {
    static const MacKeyLayoutTable table = [] {
        std::map<int, std::pair<char32_t, char32_t>> keys;
        for (char c = 'a'; c <= 'z'; ++c)
            keys[mac_virtual_key(c)] = {char32_t(c), char32_t(c - 'a' + 'A')};
        const char *shifted_digits = ")!@#$%^&*(";
        for (char c = '0'; c <= '9'; ++c)
            keys[mac_virtual_key(c)] = {char32_t(c), char32_t(shifted_digits[c - '0'])};
        return MacKeyLayoutTable(std::move(keys));
    }();
    return table;
}

namespace {

// kVK_ANSI_Keypad*: they type digits too, but a combination's digit means the number row.
bool is_keypad(int key_code) {
    switch (key_code) {
    case 0x41:
    case 0x43:
    case 0x45:
    case 0x47:
    case 0x4B:
    case 0x4C:
    case 0x4E:
    case 0x51:
    case 0x52:
    case 0x53:
    case 0x54:
    case 0x55:
    case 0x56:
    case 0x57:
    case 0x58:
    case 0x59:
    case 0x5B:
    case 0x5C:
        return true;
    default:
        return false;
    }
}

char32_t lower(char32_t c) {
    return c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c;
}

} // namespace

int mac_fixed_key_code(const KeyCombination &combination) {
    // kVK_F1 ... kVK_F20 (Events.h); there is no kVK_F21.
    static constexpr int kFunctionKeys[20] = {0x7A, 0x78, 0x63, 0x76, 0x60, 0x61, 0x62,
                                              0x64, 0x65, 0x6D, 0x67, 0x6F, 0x69, 0x6B,
                                              0x71, 0x6A, 0x40, 0x4F, 0x50, 0x5A};
    if (combination.function)
        return combination.function <= 20 ? kFunctionKeys[combination.function - 1] : -1;
    if (combination.key == ' ')
        return 0x31; // kVK_Space
    return 0;
}

int mac_key_code(const KeyCombination &combination, const MacKeyLayout &layout) {
    if (const int fixed = mac_fixed_key_code(combination))
        return fixed;
    const char32_t wanted = lower(static_cast<unsigned char>(combination.key));
    for (bool shift : {false, true})
        for (int code = 0; code < 128; ++code)
            if (!is_keypad(code) && lower(layout.character(code, shift)) == wanted)
                return code;
    return -1;
}

const MacKeyLayout &mac_deciding_layout(const KeyCombination &combination,
                                        const MacLayouts &layouts) {
    for (const auto &layout : {layouts.current, layouts.ascii_capable})
        if (layout && mac_key_code(combination, *layout) >= 0)
            return *layout;
    return MacKeyLayoutTable::ansi();
}

bool mac_key_matches(const KeyCombination &combination, int key_code, const MacKeyLayout &layout) {
    if (const int fixed = mac_fixed_key_code(combination))
        return key_code == fixed;
    if (is_keypad(key_code))
        return false;
    const char32_t wanted = lower(static_cast<unsigned char>(combination.key));
    return lower(layout.character(key_code, false)) == wanted ||
           lower(layout.character(key_code, true)) == wanted;
}

bool appkit_event_matches(const KeyCombination &combination, unsigned long flags, int key_code,
                          const MacLayouts &layouts) {
    const unsigned long wanted = appkit_flags(combination.modifiers);
    return (flags & wanted) == wanted &&
           mac_key_matches(combination, key_code, mac_deciding_layout(combination, layouts));
}

KeyMonitorHotkey::KeyMonitorHotkey(std::unique_ptr<KeyDownMonitorApi> api,
                                   KeyCombination combination)
    : _api(std::move(api))
    , _combination(combination) {}

KeyMonitorHotkey::~KeyMonitorHotkey() {
    stop();
}

std::string KeyMonitorHotkey::start(std::function<void()> on_press, const Warning &) {
    if (!_api)
        throw std::runtime_error("AppKit is not available");
    const KeyCombination combination = _combination;
    // The layout is read at each key-down with the combination's modifiers held, not at
    // registration: the user may switch layouts while the monitor runs. The monitor is
    // removed before `_api` goes.
    KeyDownMonitorApi *api = _api.get();
    const unsigned long wanted = appkit_flags(combination.modifiers);
    _monitor =
        _api->add_key_down_monitor([api, wanted, combination, on_press = std::move(on_press)](
                                       unsigned long flags, int key_code) {
            if ((flags & wanted) == wanted &&
                appkit_event_matches(combination, flags, key_code, api->layouts()))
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

#include "platform/global_hotkey.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <vector>

namespace zelvora {

namespace {

struct ModifierName {
    KeyModifier bit;
    const char *listener; // pynput-style text
    const char *shown;
};
// In the order a user reads them.
constexpr ModifierName kModifiers[] = {
    {kControl, "<ctrl>", "Ctrl"},
    {kAlt, "<alt>", "Alt"},
    {kCommand, "<cmd>", "Cmd"},
    {kShift, "<shift>", "Shift"},
};

} // namespace

std::string hotkey_text(const KeyCombination &combination) {
    std::string text;
    for (const ModifierName &m : kModifiers)
        if (combination.modifiers & m.bit)
            text += std::string(m.listener) + "+";
    if (combination.function)
        return text + "<f" + std::to_string(combination.function) + ">";
    if (combination.key == ' ')
        return text + "<space>";
    return text + combination.key;
}

std::string display_text(const KeyCombination &combination) {
    std::string text;
    for (const ModifierName &m : kModifiers)
        if (combination.modifiers & m.bit)
            text += std::string(m.shown) + "+";
    if (combination.function)
        return text + "F" + std::to_string(combination.function);
    if (combination.key == ' ')
        return text + "Space";
    return text + static_cast<char>(std::toupper(static_cast<unsigned char>(combination.key)));
}

namespace {

std::string lower(std::string text) {
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trimmed(const std::string &text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The key part of a chord; false when it names no key this program accepts.
bool parse_key(const std::string &name, KeyCombination &out) {
    const std::string key = lower(name);
    if (key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0]))) {
        out.key = key[0];
        return true;
    }
    if (key == "space") {
        out.key = ' ';
        return true;
    }
    if (key.size() >= 2 && key.size() <= 3 && key[0] == 'f' &&
        std::all_of(key.begin() + 1, key.end(), [](char c) { return std::isdigit(c); })) {
        const int n = std::stoi(key.substr(1));
        if (n >= 1 && n <= 24 && key[1] != '0') {
            out.function = n;
            return true;
        }
    }
    return false;
}

} // namespace

KeyCombination parse_hotkey(const std::string &text, bool mac_names) {
    const std::string chord = trimmed(text);
    if (chord.empty())
        throw std::invalid_argument("the combination is empty");
    if (chord.find(',') != std::string::npos)
        throw std::invalid_argument("\"" + chord + "\" is more than one key combination");
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t plus = chord.find('+', start);
        parts.push_back(trimmed(chord.substr(start, plus - start)));
        if (plus == std::string::npos)
            break;
        start = plus + 1;
    }
    KeyCombination combination;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string name = lower(parts[i]);
        unsigned bit = 0;
        if (name == "ctrl")
            bit = mac_names ? kCommand : kControl;
        else if (name == "meta")
            bit = mac_names ? kControl : kCommand;
        else if (name == "alt")
            bit = kAlt;
        else if (name == "shift")
            bit = kShift;
        else
            throw std::invalid_argument("\"" + parts[i] + "\" in \"" + chord +
                                        "\" is not a modifier (Ctrl, Alt, Meta or Shift)");
        combination.modifiers |= bit;
    }
    if (!parse_key(parts.back(), combination))
        throw std::invalid_argument("\"" + chord +
                                    "\" does not end in a letter, a digit, F1 to F24 or Space");
    if ((combination.modifiers & ~unsigned(kShift)) == 0)
        throw std::invalid_argument("\"" + chord +
                                    "\" needs Ctrl, Alt or Meta: without one it would take "
                                    "a key that types");
    if (!mac_names && combination.modifiers == (kControl | kAlt))
        throw std::invalid_argument(
            "\"" + chord +
            "\": Ctrl+Alt is AltGr on many keyboards and types characters such as @ and {; "
            "add Shift or Meta, or choose another combination");
    return combination;
}

std::string portable_text(const KeyCombination &combination, bool mac_names) {
    const unsigned ctrl = mac_names ? kCommand : kControl;
    const unsigned meta = mac_names ? kControl : kCommand;
    std::string text;
    if (combination.modifiers & meta)
        text += "Meta+";
    if (combination.modifiers & ctrl)
        text += "Ctrl+";
    if (combination.modifiers & kAlt)
        text += "Alt+";
    if (combination.modifiers & kShift)
        text += "Shift+";
    if (combination.function)
        return text + "F" + std::to_string(combination.function);
    if (combination.key == ' ')
        return text + "Space";
    return text + static_cast<char>(std::toupper(static_cast<unsigned char>(combination.key)));
}

std::string keysym_name(const KeyCombination &combination) {
    if (combination.function)
        return "F" + std::to_string(combination.function);
    if (combination.key == ' ')
        return "space";
    return std::string(1, combination.key);
}

std::string portal_trigger(const KeyCombination &combination) {
    std::string text;
    if (combination.modifiers & kControl)
        text += "CTRL+";
    if (combination.modifiers & kAlt)
        text += "ALT+";
    if (combination.modifiers & kShift)
        text += "SHIFT+";
    if (combination.modifiers & kCommand)
        text += "LOGO+";
    return text + keysym_name(combination);
}

namespace {

// The words of a trigger's description, lower case, with the desktops' spellings of one
// modifier made one.
std::vector<std::string> trigger_words(const std::string &description) {
    std::vector<std::string> words;
    std::string word;
    auto flush = [&] {
        if (word.empty())
            return;
        static const std::pair<const char *, const char *> kSame[] = {
            {"control", "ctrl"},   {"strg", "ctrl"}, {"primary", "ctrl"}, {"logo", "meta"},
            {"super", "meta"},     {"cmd", "meta"},  {"command", "meta"}, {"mod4", "meta"},
            {"umschalt", "shift"}, {"mod1", "alt"},  {"spc", "space"},    {"leertaste", "space"}};
        for (const auto &[from, to] : kSame)
            if (word == from)
                word = to;
        words.push_back(word);
        word.clear();
    };
    for (const char c : description) {
        if (std::isalnum(static_cast<unsigned char>(c)))
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        else
            flush();
    }
    flush();
    std::sort(words.begin(), words.end());
    return words;
}

} // namespace

bool trigger_names(const std::string &description, const KeyCombination &combination) {
    return !description.empty() &&
           trigger_words(description) == trigger_words(portable_text(combination, false));
}

LinuxHotkeyWay linux_hotkey_way(bool wayland, bool x_display) {
    return wayland || !x_display ? LinuxHotkeyWay::portal : LinuxHotkeyWay::x11;
}

FallbackHotkey::FallbackHotkey(std::unique_ptr<GlobalHotkey> primary,
                               std::unique_ptr<GlobalHotkey> fallback, std::string warning_prefix)
    : _primary(std::move(primary))
    , _fallback(std::move(fallback))
    , _warning_prefix(std::move(warning_prefix)) {}

std::string FallbackHotkey::start(std::function<void()> on_press, const Warning &warn) {
    try {
        std::string how = _primary->start(on_press, warn);
        _primary_holds = true;
        return how;
    } catch (const std::exception &e) {
        if (warn)
            warn(_warning_prefix + e.what());
    }
    _fallback_tried = true;
    return _fallback->start(std::move(on_press), warn);
}

bool FallbackHotkey::takes_keys() const {
    return _primary_holds ? _primary->takes_keys() : _fallback->takes_keys();
}

void FallbackHotkey::stop() {
    if (_primary_holds) {
        _primary_holds = false;
        _primary->stop();
    } else if (_fallback_tried) {
        _fallback->stop();
    }
}

} // namespace zelvora

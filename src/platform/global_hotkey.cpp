#include "platform/global_hotkey.h"

#include <cctype>
#include <stdexcept>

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
    return text + combination.key;
}

std::string display_text(const KeyCombination &combination) {
    std::string text;
    for (const ModifierName &m : kModifiers)
        if (combination.modifiers & m.bit)
            text += std::string(m.shown) + "+";
    return text + static_cast<char>(std::toupper(static_cast<unsigned char>(combination.key)));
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

void FallbackHotkey::stop() {
    if (_primary_holds) {
        _primary_holds = false;
        _primary->stop();
    } else if (_fallback_tried) {
        _fallback->stop();
    }
}

} // namespace zelvora

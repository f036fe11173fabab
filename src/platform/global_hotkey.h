#pragma once
// The global hotkey: a key combination held for this program by the system, whatever window
// has the focus. Each platform brings its own way of holding it (platform/linux, mac, win);
// the window sees only this interface.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace zelvora {

// Modifier bits of a combination. `Command` is the macOS key; elsewhere it names the
// "Windows"/Super key.
enum KeyModifier : unsigned {
    kShift = 1u << 0,
    kControl = 1u << 1,
    kAlt = 1u << 2,
    kCommand = 1u << 3,
};

struct KeyCombination {
    unsigned modifiers = 0; // KeyModifier bits
    char key = 0;           // a lower-case letter, a digit, or ' ' for Space; 0 for F1-F24
    int function = 0;       // 1 to 24 for F1 to F24

    bool operator==(const KeyCombination &) const = default;
};

// "<ctrl>+<shift>+r": the listener's text for a combination, used in the log.
std::string hotkey_text(const KeyCombination &combination);
// "Ctrl+Shift+R": the combination as a user reads it.
std::string display_text(const KeyCombination &combination);

// Whether Qt's portable key names follow macOS here: there "Ctrl" is the Command key and
// "Meta" the Control key.
#ifdef __APPLE__
inline constexpr bool kMacKeyNames = true;
#else
inline constexpr bool kMacKeyNames = false;
#endif

// The `hotkey` setting's default, in Qt's portable text: Ctrl+Shift+R, which is Cmd+Shift+R on
// macOS.
inline constexpr const char *kDefaultHotkeyText = "Ctrl+Shift+R";
// The screen's hotkey: its text is read and goes with the question.
inline constexpr const char *kDefaultScreenHotkeyText = "Ctrl+Shift+E";

// Reads one chord in Qt's portable text ("Ctrl+Shift+R", "Alt+Shift+K", "Meta+F5",
// "Ctrl+Space"; modifier names in any case and order). Accepted: at least one of Ctrl, Alt
// and Meta, Shift optional, and a letter, a digit, F1 to F24 or Space. Ctrl+Alt alone is
// refused off macOS: AltGr arrives as Ctrl+Alt on many layouts, and the grab would take
// characters such as @ and { on a German keyboard. Throws std::invalid_argument with a
// reason a user understands.
KeyCombination parse_hotkey(const std::string &text, bool mac_names = kMacKeyNames);
// The combination in Qt's portable text, modifiers in Qt's order (Meta, Ctrl, Alt, Shift).
std::string portable_text(const KeyCombination &combination, bool mac_names = kMacKeyNames);
// The X keysym name of the combination's key ("r", "5", "space", "F5"); the desktop's
// shortcut triggers name keys the same way.
std::string keysym_name(const KeyCombination &combination);
// The trigger as the global shortcuts portal takes it: "CTRL+SHIFT+r", "LOGO+F5".
std::string portal_trigger(const KeyCombination &combination);

// The combination is held by another program: the one refusal a user can act on (by choosing
// another), so the window says it in its own words.
class HotkeyTakenError : public std::runtime_error {
public:
    explicit HotkeyTakenError(const std::string &combination_text)
        : std::runtime_error(combination_text + " is already taken by another program") {}
};

// A change the desktop did not take: it holds the shortcut under a combination of its own,
// which `trigger` describes in the desktop's words.
class HotkeyKeptByDesktopError : public std::runtime_error {
public:
    explicit HotkeyKeptByDesktopError(std::string trigger)
        : std::runtime_error("the desktop keeps its own combination for the shortcut (" + trigger +
                             ")")
        , _trigger(std::move(trigger)) {}
    const std::string &trigger() const { return _trigger; }

private:
    std::string _trigger;
};

// Whether a desktop's description of a shortcut's trigger ("Ctrl+Shift+R", "ALT+SHIFT+k",
// "<Control><Shift>r", "Meta+F5") names `combination`: the same modifiers and the same key,
// whatever the spelling.
bool trigger_names(const std::string &description, const KeyCombination &combination);

class GlobalHotkey {
public:
    using Warning = std::function<void(const std::string &)>;
    virtual ~GlobalHotkey() = default;
    // Registers the combination. `on_press` runs on any thread (the platform's own, or the
    // GUI thread for the portal) whenever it is pressed; `warn` receives a way that was tried and
    // given up before the one that held. Returns how it was registered, for the log. Throws
    // std::runtime_error with a reason a user understands.
    virtual std::string start(std::function<void()> on_press, const Warning &warn) = 0;
    // Releases the combination; safe twice, and after a failed or missing start.
    virtual void stop() = 0;
    // Whether a registered combination keeps its keys from the focused window (a key grab or
    // a system hotkey); the desktop's portal decides that itself.
    virtual bool takes_keys() const { return true; }
    // Registers the combination as a change the user asked for, in place of another: where
    // the desktop holds shortcuts (the portal) it is asked to bind this one even when it holds
    // the shortcut already, and a desktop that keeps its own combination throws
    // HotkeyKeptByDesktopError (nothing stays registered then). Elsewhere as start.
    virtual std::string change_to(std::function<void()> on_press, const Warning &warn) {
        return start(std::move(on_press), warn);
    }
    // Opens the desktop's own settings for this shortcut, where it has them (the portal from
    // version 2); false where there is nothing to open.
    virtual bool configure() { return false; }
};

// The combination that toggles recording here: Cmd+Shift+R on macOS, Ctrl+Shift+R elsewhere.
KeyCombination recording_hotkey();

// Linux: the desktop's global shortcuts portal in a Wayland session and wherever there is no
// X display; the X11 grab otherwise.
enum class LinuxHotkeyWay { portal, x11 };
LinuxHotkeyWay linux_hotkey_way(bool wayland, bool x_display);

// This platform's global hotkey for `combination`. Registers nothing until start.
// What a hotkey is for: a desktop that lists the program's shortcuts (the global shortcuts
// portal) keeps each binding by its id and shows its description; the program's own presses
// tell its hotkeys apart by it (macOS delivers every hotkey's press to every handler).
struct HotkeyPurpose {
    const char *id;
    const char *description;
    unsigned number; // the id as a number, where the system wants one
};
inline constexpr HotkeyPurpose kRecordingHotkey{"toggle-recording", "Aufnahme starten/stoppen", 1};
inline constexpr HotkeyPurpose kScreenHotkey{"read-screen", "Bildschirm lesen", 2};

std::unique_ptr<GlobalHotkey> make_global_hotkey(const KeyCombination &combination,
                                                 const HotkeyPurpose &purpose = kRecordingHotkey);

// Tries `primary` first and `fallback` only when it fails; the failure goes to the warning
// as `warning_prefix` and its reason. Both were made for the same combination.
class FallbackHotkey final : public GlobalHotkey {
public:
    FallbackHotkey(std::unique_ptr<GlobalHotkey> primary, std::unique_ptr<GlobalHotkey> fallback,
                   std::string warning_prefix);
    std::string start(std::function<void()> on_press, const Warning &warn) override;
    void stop() override;
    bool takes_keys() const override;

private:
    std::unique_ptr<GlobalHotkey> _primary;
    std::unique_ptr<GlobalHotkey> _fallback;
    std::string _warning_prefix;
    bool _primary_holds = false;
    bool _fallback_tried = false;
};

} // namespace zelvora

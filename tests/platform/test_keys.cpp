// The hotkey setting's text: which chords are accepted, and how each way of holding a key
// names them; and the macOS layer's mapping of a key to the layout in use, over layout tables.

#include "platform/global_hotkey.h"
#include "platform/mac/key_monitor.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

using namespace zelvora;

TEST(HotkeyText, AcceptedChordsAndTheirNames) {
    const struct {
        const char *text;
        bool mac;
        KeyCombination combination;
        const char *portable, *shown, *keysym, *portal;
    } cases[] = {
        {"Ctrl+Shift+R",
         false,
         {kControl | kShift, 'r'},
         "Ctrl+Shift+R",
         "Ctrl+Shift+R",
         "r",
         "CTRL+SHIFT+r"},
        {"Ctrl+Shift+R",
         true,
         {kCommand | kShift, 'r'},
         "Ctrl+Shift+R",
         "Cmd+Shift+R",
         "r",
         "SHIFT+LOGO+r"},
        {" shift + alt + k ",
         false,
         {kAlt | kShift, 'k'},
         "Alt+Shift+K",
         "Alt+Shift+K",
         "k",
         "ALT+SHIFT+k"},
        {"Meta+F5", false, {kCommand, 0, 5}, "Meta+F5", "Cmd+F5", "F5", "LOGO+F5"},
        {"Meta+F5", true, {kControl, 0, 5}, "Meta+F5", "Ctrl+F5", "F5", "CTRL+F5"},
        {"Alt+F24", false, {kAlt, 0, 24}, "Alt+F24", "Alt+F24", "F24", "ALT+F24"},
        {"Ctrl+Space", false, {kControl, ' '}, "Ctrl+Space", "Ctrl+Space", "space", "CTRL+space"},
        {"Ctrl+Alt+Shift+7",
         false,
         {kControl | kAlt | kShift, '7'},
         "Ctrl+Alt+Shift+7",
         "Ctrl+Alt+Shift+7",
         "7",
         "CTRL+ALT+SHIFT+7"},
        {"Meta+Ctrl+Alt+X",
         false,
         {kCommand | kControl | kAlt, 'x'},
         "Meta+Ctrl+Alt+X",
         "Ctrl+Alt+Cmd+X",
         "x",
         "CTRL+ALT+LOGO+x"},
        // Cmd+Option on macOS is no AltGr.
        {"Ctrl+Alt+K", true, {kCommand | kAlt, 'k'}, "Ctrl+Alt+K", "Alt+Cmd+K", "k", "ALT+LOGO+k"},
    };
    for (const auto &c : cases) {
        KeyCombination got;
        ASSERT_NO_THROW(got = parse_hotkey(c.text, c.mac)) << c.text;
        EXPECT_EQ(got, c.combination) << c.text;
        EXPECT_EQ(portable_text(got, c.mac), c.portable) << c.text;
        EXPECT_EQ(display_text(got), c.shown) << c.text;
        EXPECT_EQ(keysym_name(got), c.keysym) << c.text;
        EXPECT_EQ(portal_trigger(got), c.portal) << c.text;
        EXPECT_EQ(parse_hotkey(portable_text(got, c.mac), c.mac), got) << c.text << " round trip";
    }
}

TEST(HotkeyText, RefusedChordsSayWhy) {
    const struct {
        const char *text;
        const char *reason_has;
    } cases[] = {
        {"", "empty"},
        {"Ctrl+Alt+K", "AltGr"},
        {"Ctrl+Alt+Shift", "does not end in"},
        {"Shift+K", "needs Ctrl, Alt or Meta"},
        {"K", "needs Ctrl, Alt or Meta"},
        {"Ctrl+Shift+R, Ctrl+A", "more than one"},
        {"Ctrl+F25", "does not end in"},
        {"Ctrl+F0", "does not end in"},
        {"Ctrl+Esc", "does not end in"},
        {"Ctrl+@", "does not end in"},
        {"Hyper+K", "not a modifier"},
        {"Ctrl++", "not a modifier"}, // Qt's text for the plus key
    };
    for (const auto &c : cases) {
        try {
            parse_hotkey(c.text, false);
            ADD_FAILURE() << "accepted \"" << c.text << "\"";
        } catch (const std::invalid_argument &e) {
            EXPECT_NE(std::string(e.what()).find(c.reason_has), std::string::npos)
                << c.text << ": " << e.what();
        }
    }
}

// The macOS layer's layout mapping: a letter is the key labelled with it, whatever the layout.
namespace {

// A layout from its rows as the key caps read, left to right: the number row unshifted and
// shifted, then the three letter rows (letters type their capital with Shift). Its keypad
// types digits, as every Mac layout's does.
std::shared_ptr<const MacKeyLayoutTable>
mac_layout(const std::u32string &digits, const std::u32string &shifted_digits,
           const std::u32string &q_row, const std::u32string &a_row, const std::u32string &z_row) {
    // The ANSI key codes of those rows (kVK_ANSI_1 ..., kVK_ANSI_Q ..., kVK_ANSI_A ...,
    // kVK_ANSI_Z ...) and of the keypad's 0 to 9.
    static constexpr int kNumberRow[10] = {18, 19, 20, 21, 23, 22, 26, 28, 25, 29};
    static constexpr int kQRow[10] = {12, 13, 14, 15, 17, 16, 32, 34, 31, 35};
    static constexpr int kARow[10] = {0, 1, 2, 3, 5, 4, 38, 40, 37, 41};
    static constexpr int kZRow[10] = {6, 7, 8, 9, 11, 45, 46, 43, 47, 44};
    static constexpr int kKeypad[10] = {0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5B, 0x5C};
    std::map<int, std::pair<char32_t, char32_t>> keys;
    auto upper = [](char32_t c) { return c >= U'a' && c <= U'z' ? c - U'a' + U'A' : c; };
    for (int i = 0; i < 10; ++i) {
        keys[kNumberRow[i]] = {digits[i], shifted_digits[i]};
        keys[kQRow[i]] = {q_row[i], upper(q_row[i])};
        keys[kARow[i]] = {a_row[i], upper(a_row[i])};
        keys[kZRow[i]] = {z_row[i], upper(z_row[i])};
        keys[kKeypad[i]] = {char32_t(U'0' + i), char32_t(U'0' + i)};
    }
    return std::make_shared<MacKeyLayoutTable>(std::move(keys));
}

const auto kQwerty =
    mac_layout(U"1234567890", U"!@#$%^&*()", U"qwertyuiop", U"asdfghjkl;", U"zxcvbnm,./");
const auto kQwertz =
    mac_layout(U"1234567890", U"!\"§$%&/()=", U"qwertzuiop", U"asdfghjklö", U"yxcvbnm,.-");
const auto kAzerty =
    mac_layout(U"&é\"'(§è!çà", U"1234567890", U"azertyuiop", U"qsdfghjklm", U"wxcvbn,;:=");
// No Latin letter on any key, like Russian.
const auto kCyrillic =
    mac_layout(U"1234567890", U"!\"№;%:?*()", U"йцукенгшщз", U"фывапролдж", U"ячсмитьбю.");

KeyCombination cmd_shift(char key) {
    return {kCommand | kShift, key};
}

} // namespace

TEST(MacKeyLayout, TheKeyLabelledWithTheCharacter) {
    const struct {
        const char *layout_name;
        std::shared_ptr<const MacKeyLayoutTable> layout;
        KeyCombination combination;
        int key_code;
    } cases[] = {
        {"QWERTY", kQwerty, cmd_shift('r'), 15},
        {"QWERTY", kQwerty, cmd_shift('z'), 6},
        {"QWERTY", kQwerty, cmd_shift('y'), 16},
        {"QWERTY", kQwerty, cmd_shift('1'), 18},
        {"QWERTZ", kQwertz, cmd_shift('z'), 16}, // where QWERTY has Y
        {"QWERTZ", kQwertz, cmd_shift('y'), 6},  // where QWERTY has Z
        {"QWERTZ", kQwertz, cmd_shift('r'), 15},
        {"QWERTZ", kQwertz, cmd_shift('0'), 29},
        {"AZERTY", kAzerty, cmd_shift('a'), 12},
        {"AZERTY", kAzerty, cmd_shift('q'), 0},
        {"AZERTY", kAzerty, cmd_shift('z'), 13},
        {"AZERTY", kAzerty, cmd_shift('w'), 6},
        {"AZERTY", kAzerty, cmd_shift('m'), 41},
        // Digits take Shift on AZERTY; unshifted only the keypad types them, and it is not the
        // key labelled with the digit.
        {"AZERTY", kAzerty, cmd_shift('1'), 18},
        {"AZERTY", kAzerty, cmd_shift('0'), 29},
        {"AZERTY", kAzerty, {kCommand, ' '}, 49},
        {"AZERTY", kAzerty, {kCommand, 0, 1}, 0x7A},
        {"AZERTY", kAzerty, {kCommand, 0, 5}, 0x60},
        {"QWERTY", kQwerty, {kCommand, 0, 20}, 0x5A},
        {"QWERTY", kQwerty, {kCommand, 0, 21}, -1}, // no F21 on a Mac
        {"Cyrillic", kCyrillic, cmd_shift('r'), -1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(mac_key_code(c.combination, *c.layout), c.key_code)
            << c.layout_name << " " << display_text(c.combination);
        if (c.key_code >= 0) {
            EXPECT_TRUE(mac_key_matches(c.combination, c.key_code, *c.layout))
                << c.layout_name << " " << display_text(c.combination);
        }
    }
    // The ANSI table is QWERTY's letters and digits.
    for (char key : std::string("abcdefghijklmnopqrstuvwxyz0123456789"))
        EXPECT_EQ(mac_key_code(cmd_shift(key), MacKeyLayoutTable::ansi()), mac_virtual_key(key))
            << key;
}

TEST(MacKeyLayout, KeyDownsCompareCharacters) {
    const unsigned long cmd = 1048576, shift = 131072;
    const struct {
        const char *name;
        MacLayouts layouts;
        KeyCombination combination;
        unsigned long flags;
        int key_code;
        bool matches;
    } cases[] = {
        {"QWERTZ Z", {kQwertz, kQwerty}, cmd_shift('z'), cmd | shift, 16, true},
        {"QWERTZ Z, key labelled Y", {kQwertz, kQwerty}, cmd_shift('z'), cmd | shift, 6, false},
        {"QWERTZ Y", {kQwertz, kQwerty}, cmd_shift('y'), cmd | shift, 6, true},
        {"QWERTZ Y without Shift", {kQwertz, kQwerty}, cmd_shift('y'), cmd, 6, false},
        {"AZERTY A", {kAzerty, kQwerty}, cmd_shift('a'), cmd | shift, 12, true},
        {"AZERTY A, key labelled Q", {kAzerty, kQwerty}, cmd_shift('a'), cmd | shift, 0, false},
        {"AZERTY 1", {kAzerty, kQwerty}, cmd_shift('1'), cmd | shift, 18, true},
        {"AZERTY 1 on the keypad", {kAzerty, kQwerty}, cmd_shift('1'), cmd | shift, 0x53, false},
        {"F5 anywhere", {kAzerty, nullptr}, {kCommand, 0, 5}, cmd, 0x60, true},
        {"F6 is not F5", {kAzerty, nullptr}, {kCommand, 0, 5}, cmd, 0x61, false},
        // Without Latin letters the ASCII-capable layout decides, as for macOS's own
        // shortcuts, and ANSI when there is none.
        {"Cyrillic, QWERTZ beside", {kCyrillic, kQwertz}, cmd_shift('z'), cmd | shift, 16, true},
        {"Cyrillic alone", {kCyrillic, nullptr}, cmd_shift('z'), cmd | shift, 6, true},
        {"no layout read", {}, cmd_shift('r'), cmd | shift, 15, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(appkit_event_matches(c.combination, c.flags, c.key_code, c.layouts), c.matches)
            << c.name;
}

// The monitor reads the layout at each key-down: a layout switched while it runs holds at once.
TEST(MacKeyLayout, MonitorFollowsTheLayoutInUse) {
    struct Api : KeyDownMonitorApi {
        std::function<void(unsigned long, int)> handler;
        MacLayouts in_use{kQwertz, kQwerty};
        int reads = 0;
        void *add_key_down_monitor(std::function<void(unsigned long, int)> h) override {
            handler = std::move(h);
            return this;
        }
        void remove_monitor(void *) override { handler = nullptr; }
        MacLayouts layouts() override {
            ++reads;
            return in_use;
        }
    };
    auto owned = std::make_unique<Api>();
    Api &api = *owned;
    KeyMonitorHotkey hotkey(std::move(owned), cmd_shift('z'));
    int presses = 0;
    hotkey.start([&] { ++presses; }, {});
    const unsigned long cmd = 1048576, shift = 131072;
    api.handler(shift, 16); // another chord: the layout is not even read
    EXPECT_EQ(api.reads, 0);
    api.handler(cmd | shift, 6);
    EXPECT_EQ(presses, 0);
    api.handler(cmd | shift, 16);
    EXPECT_EQ(presses, 1);
    api.in_use = {kQwerty, kQwerty};
    api.handler(cmd | shift, 16);
    EXPECT_EQ(presses, 1);
    api.handler(cmd | shift, 6);
    EXPECT_EQ(presses, 2);
    hotkey.stop();
    EXPECT_FALSE(api.handler) << "the monitor is removed at stop";
}

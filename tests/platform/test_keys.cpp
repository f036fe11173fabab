// The hotkey setting's text: which chords are accepted, and how each way of holding a key
// names them.

#include "platform/global_hotkey.h"

#include <gtest/gtest.h>

using namespace zelvora;

TEST(HotkeyText, AcceptedChordsAndTheirNames) {
    const struct {
        const char *text;
        bool mac;
        KeyCombination combination;
        const char *portable, *shown, *keysym, *portal;
    } cases[] = {
        {"Ctrl+Shift+R", false, {kControl | kShift, 'r'}, "Ctrl+Shift+R", "Ctrl+Shift+R", "r",
         "CTRL+SHIFT+r"},
        {"Ctrl+Shift+R", true, {kCommand | kShift, 'r'}, "Ctrl+Shift+R", "Cmd+Shift+R", "r",
         "SHIFT+LOGO+r"},
        {" shift + alt + k ", false, {kAlt | kShift, 'k'}, "Alt+Shift+K", "Alt+Shift+K", "k",
         "ALT+SHIFT+k"},
        {"Meta+F5", false, {kCommand, 0, 5}, "Meta+F5", "Cmd+F5", "F5", "LOGO+F5"},
        {"Meta+F5", true, {kControl, 0, 5}, "Meta+F5", "Ctrl+F5", "F5", "CTRL+F5"},
        {"Alt+F24", false, {kAlt, 0, 24}, "Alt+F24", "Alt+F24", "F24", "ALT+F24"},
        {"Ctrl+Space", false, {kControl, ' '}, "Ctrl+Space", "Ctrl+Space", "space",
         "CTRL+space"},
        {"Ctrl+Alt+Shift+7", false, {kControl | kAlt | kShift, '7'}, "Ctrl+Alt+Shift+7",
         "Ctrl+Alt+Shift+7", "7", "CTRL+ALT+SHIFT+7"},
        {"Meta+Ctrl+Alt+X", false, {kCommand | kControl | kAlt, 'x'}, "Meta+Ctrl+Alt+X",
         "Ctrl+Alt+Cmd+X", "x", "CTRL+ALT+LOGO+x"},
        // Cmd+Option on macOS is no AltGr.
        {"Ctrl+Alt+K", true, {kCommand | kAlt, 'k'}, "Ctrl+Alt+K", "Alt+Cmd+K", "k",
         "ALT+LOGO+k"},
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

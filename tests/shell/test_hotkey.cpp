// The global hotkey: the X11 listener for real under Xvfb with xdotool, and the window's
// choice between the branches through a fake platform.

#include "clients/backend.h"
#include "core/audio.h"
#include "core/store.h"
#include "platform/global_hotkey.h"
#include "platform/mac/key_monitor.h"
#include "shell/app.h"
#include "shell/app_probe.h"
#include "support/audio_harness.h"
#include "support/backend.h"
#include "support/log_capture.h"
#include "support/no_platform.h"
#include "support/temp_home.h"
#include "support/wait.h"
#include "support/worker_options.h"
#include "support/xvfb.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>

using namespace zelvora;
using namespace zelvora::test;

namespace {

// This platform's hotkey for Ctrl+Shift+R, counting presses.
class Listener {
public:
    explicit Listener(std::atomic<int> &presses)
        : _hotkey(make_global_hotkey({kControl | kShift, 'r'}))
        , _presses(presses) {}
    void start() {
        _hotkey->start([this] { ++_presses; }, {});
    }
    void stop() { _hotkey->stop(); }

private:
    std::unique_ptr<GlobalHotkey> _hotkey;
    std::atomic<int> &_presses;
};

std::unique_ptr<Listener> listener(std::atomic<int> &presses) {
    return std::make_unique<Listener>(presses);
}

} // namespace

TEST(X11Hotkey, PressesHoldsAndAnotherWindowsFocus) {
    Xvfb x;
    QProcess focus;
    focus.start(QStringLiteral(ZELVORA_FOCUS_WINDOW), {});
    ASSERT_TRUE(focus.waitForReadyRead(5000)); // another client has the focus now

    std::atomic<int> presses{0};
    auto l = listener(presses);
    l->start();
    x.xdotool({"key", "ctrl+shift+r"});
    ASSERT_TRUE(pump_until([&] { return presses == 1; }));
    x.xdotool({"key", "ctrl+shift+r"});
    ASSERT_TRUE(pump_until([&] { return presses == 2; }));
    x.xdotool({"key", "shift+r"}); // not the combination
    x.xdotool({"key", "ctrl+r"});
    x.xdotool({"keydown", "ctrl+shift+r", "sleep", "1.2", "keyup", "ctrl+shift+r"});
    ASSERT_TRUE(pump_until([&] { return presses >= 3; }));
    QThread::msleep(300);
    EXPECT_EQ(presses, 3) << "a held combination toggles once";
    l->stop();
    l->stop(); // twice is harmless
    focus.kill();
    focus.waitForFinished();
}

TEST(X11Hotkey, TakenCombinationAndReleaseAtStop) {
    Xvfb x;
    std::atomic<int> a_presses{0}, b_presses{0};
    auto a = listener(a_presses);
    a->start();
    auto b = listener(b_presses);
    try {
        b->start();
        FAIL() << "a second grab succeeded";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Ctrl+Shift+R is already taken by another program");
    }
    a->stop(); // the thread ends and the grab is released: another client can take it
    b = listener(b_presses);
    b->start();
    x.xdotool({"key", "ctrl+shift+r"});
    ASSERT_TRUE(pump_until([&] { return b_presses == 1; }));
    EXPECT_EQ(a_presses, 0);
}

TEST(X11Hotkey, KeyMissingFromTheKeymapIsRefused) {
    Xvfb x;
    ASSERT_EQ(QProcess::execute(QStringLiteral(ZELVORA_CLEAR_KEY), {"r"}), 0);
    std::atomic<int> presses{0};
    auto l = listener(presses);
    try {
        l->start();
        FAIL() << "registered a combination whose key the keyboard lacks";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "the keyboard map has no key for Ctrl+Shift+R");
    }
    // Without the check the grab took Ctrl+Shift with every key: another is not taken.
    auto other = make_global_hotkey({kControl | kShift, 'q'});
    EXPECT_NO_THROW(other->start([] {}, {}));
    x.xdotool({"key", "ctrl+shift+q"});
    pump(200);
    EXPECT_EQ(presses, 0);
    other->stop();
    l->stop();
}

// Another layout moves the combination's key to another key code: the listener grabs it there
// (MappingNotify), and back again. Another client has the focus, so a key code that is not
// grabbed goes to it and not to the listener.
TEST(X11Hotkey, FollowsItsKeyAcrossKeyboardMapChanges) {
    Xvfb x;
    QProcess focus;
    focus.start(QStringLiteral(ZELVORA_FOCUS_WINDOW), {});
    ASSERT_TRUE(focus.waitForReadyRead(5000));
    std::atomic<int> presses{0};
    auto l = listener(presses);
    l->start();
    x.xdotool({"key", "ctrl+shift+r"});
    ASSERT_TRUE(pump_until([&] { return presses == 1; }));

    // The map change reaches the listener's thread a little later: press until it holds.
    auto press_until = [&](int want) {
        return pump_until([&] {
            if (presses < want) {
                x.xdotool({"key", "ctrl+shift+r"});
                pump(100);
            }
            return presses >= want;
        });
    };
    const struct { const char *code; } moves[] = {{"200"}, {"27"}}; // 27: where Xvfb's US map has r
    int want = 1;
    for (const auto &m : moves) {
        ASSERT_EQ(QProcess::execute(QStringLiteral(ZELVORA_MAP_KEY), {"r", m.code}), 0) << m.code;
        EXPECT_TRUE(press_until(++want)) << "r on key code " << m.code << " was not grabbed";
    }
    l->stop();
    focus.kill();
    focus.waitForFinished();
}

TEST(X11Hotkey, NoDisplay) {
    const QByteArray old = qgetenv("DISPLAY");
    qputenv("DISPLAY", ":4242");
    std::atomic<int> presses{0};
    auto l = listener(presses);
    try {
        l->start();
        FAIL() << "started without a display";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("no X display"), std::string::npos);
    }
    qputenv("DISPLAY", old);
}

namespace {

// The platform's parts as the window's hotkey uses them, recording what is asked of them:
// on "macos" AppKit's monitor with the listener as its fall-back, else the listener alone.
class FakeHotkeys : public std::enable_shared_from_this<FakeHotkeys> {
public:
    bool macos = false;
    bool monitor_fails = false;
    bool listener_fails = false;
    std::function<void(unsigned long, int)> monitor;
    std::function<void()> press;
    std::optional<KeyCombination> listened; // the listener's combination
    int removed = 0, stopped = 0;

    std::unique_ptr<GlobalHotkey> make() {
        auto self = shared_from_this();
        auto make_listener = [self](const KeyCombination &c) -> std::unique_ptr<GlobalHotkey> {
            return std::make_unique<Listener>(self, c);
        };
        if (!macos)
            return make_listener({kControl | kShift, 'r'});
        return make_monitor_hotkey_with_fallback(std::make_unique<AppKit>(self),
                                                 {kCommand | kShift, 'r'}, make_listener);
    }

private:
    struct AppKit : KeyDownMonitorApi {
        std::shared_ptr<FakeHotkeys> owner;
        explicit AppKit(std::shared_ptr<FakeHotkeys> o)
            : owner(std::move(o)) {}
        void *add_key_down_monitor(std::function<void(unsigned long, int)> handler) override {
            if (owner->monitor_fails)
                throw std::runtime_error("AppKit unavailable");
            owner->monitor = std::move(handler);
            return owner.get();
        }
        void remove_monitor(void *) override { ++owner->removed; }
    };
    struct Listener : GlobalHotkey {
        std::shared_ptr<FakeHotkeys> owner;
        KeyCombination combination;
        Listener(std::shared_ptr<FakeHotkeys> o, KeyCombination c)
            : owner(std::move(o))
            , combination(c) {}
        std::string start(std::function<void()> on_press, const Warning &) override {
            owner->listened = combination;
            owner->press = std::move(on_press);
            if (owner->listener_fails)
                throw std::runtime_error("listener refused");
            return hotkey_text(combination);
        }
        void stop() override { ++owner->stopped; }
    };
};

struct Window {
    TempHome home;
    std::shared_ptr<DeviceStore> store =
        std::make_shared<DeviceStore>([] { return QStringLiteral("dev-hotkey"); });
    std::unique_ptr<ZelvoraApp> app;
    // stored_hotkey: the `hotkey` setting the window starts with; backend: where its token
    // calls go (the build's backend when null).
    explicit Window(std::unique_ptr<GlobalHotkey> hotkey, WorkerOptions options = {},
                    const char *stored_hotkey = nullptr,
                    std::shared_ptr<BackendClient> backend = nullptr) {
        static NoDevices none;
        if (stored_hotkey)
            store->hotkey(QString::fromUtf8(stored_hotkey));
        if (!backend)
            backend = std::make_shared<BackendClient>();
        app = std::make_unique<ZelvoraApp>(store, std::move(backend), &none, options,
                                           std::move(hotkey));
    }
};

} // namespace

TEST(HotkeyBranches, ChoiceAndFallback) {
    const struct {
        const char *name;
        bool macos, monitor_fails, listener_fails;
        QStringList lines;
    } cases[] = {
        {"linux", false, false, false, {"INFO zelvora.app: Hotkey registered: <ctrl>+<shift>+r"}},
        {"macos",
         true,
         false,
         false,
         {"INFO zelvora.app: Hotkey registered: Cmd+Shift+R (NSEvent)"}},
        // The fall-back holds the monitor's own combination, Command and not Control.
        {"macos without AppKit",
         true,
         true,
         false,
         {"WARNING zelvora.app: Could not register macOS hotkey: AppKit unavailable",
          "INFO zelvora.app: Hotkey registered: <cmd>+<shift>+r"}},
        {"listener fails",
         false,
         false,
         true,
         {"WARNING zelvora.app: Could not register hotkey: listener refused"}},
    };
    for (const auto &c : cases) {
        auto fake = std::make_shared<FakeHotkeys>();
        fake->macos = c.macos;
        fake->monitor_fails = c.monitor_fails;
        fake->listener_fails = c.listener_fails;
        LogCapture log;
        {
            Window w(fake->make());
            // The recording's hotkey alone: the screen's is the platform's own here.
            QStringList lines = log.lines().filter("zelvora.app: ");
            lines.removeIf([](const QString &l) { return l.contains("creen hotkey"); });
            EXPECT_EQ(lines.join('\n'), c.lines.join('\n')) << c.name;
            w.app->close();
        }
        const bool monitor = c.macos && !c.monitor_fails;
        EXPECT_EQ(fake->removed, monitor ? 1 : 0) << c.name;
        EXPECT_GE(fake->stopped, monitor ? 0 : 1) << c.name << ": a created listener is stopped";
        if (c.macos && c.monitor_fails) {
            EXPECT_EQ(fake->listened, (KeyCombination{kCommand | kShift, 'r'})) << c.name;
        }
    }
}

TEST(HotkeyBranches, MacMonitorMatchesCommandShiftR) {
    auto fake = std::make_shared<FakeHotkeys>();
    fake->macos = true;
    Window w(fake->make());
    // The local models are there: a press records rather than saying what is missing.
    QDir().mkpath(w.home.zelvora() + "/models");
    write_file(w.home.zelvora() + "/models/ggml-base.bin", "x");
    write_file(w.home.zelvora() + "/models/qwen2.5-0.5b-instruct-q4_k_m.gguf", "x");
    ZelvoraAppProbe p(*w.app);
    const unsigned long cmd = 1048576, shift = 131072, option = 524288;
    fake->monitor(cmd, 15);        // Cmd+R: nothing
    fake->monitor(shift, 15);      // Shift+R: nothing
    fake->monitor(cmd | shift, 3); // another key: nothing
    QApplication::processEvents();
    EXPECT_EQ(p.mic()->property("recording"), QVariant(false));
    fake->monitor(cmd | shift | option, 15); // other modifiers don't prevent a match
    pump_until([&] { return p.mic()->property("recording") == QVariant(true); });
    EXPECT_EQ(p.mic()->property("recording"), QVariant(true));
    w.app->close();
}

TEST(HotkeyWindow, PressesToggleRecordingThroughTheGuiThread) {
    Xvfb x;
    AudioHarness audio(QByteArray(3200 * 50, '\0'));
    Backend backend;
    const WorkerOptions options = worker_options_for(backend);
    // The token calls go to the test service too, so that the recording holds between the
    // presses instead of ending at "Auth".
    Window w(make_global_hotkey(recording_hotkey()), options, nullptr,
             std::make_shared<BackendClient>(backend.base_url(), 15, test_pki().ca));
    ZelvoraAppProbe p(*w.app);

    x.xdotool({"key", "ctrl+shift+r"});
    ASSERT_TRUE(pump_until([&] { return p.status()->text() == "Recording..."; }));
    EXPECT_EQ(p.mic()->property("recording"), QVariant(true));
    pump(500);
    EXPECT_EQ(p.status()->text(), "Recording...") << "the session ended before the second press";
    x.xdotool({"key", "ctrl+shift+r"});
    ASSERT_TRUE(pump_until([&] { return p.mic()->property("recording") == QVariant(false); }));
    EXPECT_NE(p.status()->text(), "Recording...");
    w.app->close(); // stops the listener: another client can take the combination now
    std::atomic<int> presses{0};
    auto other = listener(presses);
    EXPECT_NO_THROW(other->start());
}

namespace {

// Runs `use` on the settings dialog opened from the window's footer; the dialog is closed
// after it whatever `use` did, so that a failed check cannot leave the test in its loop.
void in_settings(ZelvoraApp &app, const std::function<void(QDialog &)> &use) {
    bool seen = false;
    QTimer::singleShot(0, [&] {
        auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        seen = true;
        use(*dialog);
        dialog->reject();
    });
    QTimer::singleShot(60000, [] {
        if (QWidget *modal = QApplication::activeModalWidget())
            modal->close();
    });
    ZelvoraAppProbe(app).button("Einstellungen")->click();
    EXPECT_TRUE(seen) << "no settings dialog";
}

// A control outside the hotkey fields that can take the focus (hiding from capture can't be
// ticked here, so its box is disabled).
QCheckBox *enabled_check_box(QDialog &d) {
    for (QCheckBox *box : d.findChildren<QCheckBox *>()) {
        if (box->isEnabled())
            return box;
    }
    return nullptr;
}

// Gives the dialog's field the focus, as a click would: it records keys from then on.
QKeySequenceEdit *focus_hotkey_field(QDialog &d, const char *name = "hotkey") {
    auto *edit = d.findChild<QKeySequenceEdit *>(name);
    if (!edit)
        return nullptr;
    d.activateWindow();
    pump_until([&] { return d.isActiveWindow(); }, 3000);
    edit->setFocus();
    pump_until([&] { return edit->hasFocus(); }, 3000);
    return edit;
}

// Types a combination into the dialog's field as a user does; the field ends its editing a
// moment after the keys are let go, and the window registers the combination then.
QString enter_hotkey(QDialog &d, Qt::Key key, Qt::KeyboardModifiers modifiers,
                     const char *name = "hotkey") {
    auto *edit = focus_hotkey_field(d, name);
    auto *state = d.findChild<QLabel *>(QString::fromLatin1(name) + "_state");
    if (!edit || !state)
        return "no hotkey field";
    bool finished = false;
    // The field finishes again when it loses the focus: the connection must not outlive
    // `finished`.
    const QMetaObject::Connection c =
        QObject::connect(edit, &QKeySequenceEdit::editingFinished, &d, [&] { finished = true; });
    edit->clear();
    QTest::keyClick(edit, key, modifiers);
    const bool done = pump_until([&] { return finished; });
    QObject::disconnect(c);
    return done ? state->text() : QStringLiteral("the field did not finish");
}

} // namespace

// The combination is the user's: the stored one is grabbed at start; one that another X client
// holds is refused with the reason and the old one stays held; a new one typed into the
// settings dialog holds at once and the old one is let go. One recording is started and
// stopped, each from another window's focus.
TEST(HotkeyWindow, StoredAndChangedCombinationUnderX11) {
    Xvfb x;
    QProcess focus;
    focus.start(QStringLiteral(ZELVORA_FOCUS_WINDOW), {});
    ASSERT_TRUE(focus.waitForReadyRead(5000));
    AudioHarness audio(QByteArray(3200 * 50, '\0'));
    Backend backend;
    LogCapture log;
    Window w(nullptr, worker_options_for(backend), "Alt+Shift+K",
             std::make_shared<BackendClient>(backend.base_url(), 15, test_pki().ca));
    ZelvoraAppProbe p(*w.app);
    EXPECT_TRUE(log.contains("INFO zelvora.app: Hotkey registered: <alt>+<shift>+k"))
        << log.lines().join('\n').toStdString();
    auto recording = [&] { return p.mic()->property("recording") == QVariant(true); };
    // Presses `old_keys`, which must do nothing, then `keys`, which must toggle: toggles run in
    // the order of the presses, so a toggle by `old_keys` would undo the wanted one.
    auto toggles_only = [&](const char *keys, const char *old_keys) {
        const bool was = recording();
        x.xdotool({"key", old_keys});
        x.xdotool({"key", keys});
        if (!pump_until([&] { return recording() != was; }))
            return false;
        pump(300);
        return recording() != was;
    };
    // Whether another X client can take a combination (and then lets it go again).
    auto free_for_others = [](const KeyCombination &c) {
        auto other = make_global_hotkey(c);
        try {
            other->start([] {}, {});
        } catch (const std::runtime_error &) {
            return false;
        }
        other->stop();
        return true;
    };
    const KeyCombination alt_shift_k{kAlt | kShift, 'k'}, alt_shift_j{kAlt | kShift, 'j'};

    ASSERT_TRUE(toggles_only("shift+alt+k", "ctrl+shift+r"))
        << "the stored combination: " << log.lines().join('\n').toStdString();
    EXPECT_EQ(p.status()->text(), "Recording...");

    // While the field records keys the window's combination is let go (another program
    // could take it, and its keys reach the field) and pressing it starts nothing; it holds
    // again when the field loses the focus.
    in_settings(*w.app, [&](QDialog &d) {
        ASSERT_TRUE(focus_hotkey_field(d));
        EXPECT_TRUE(free_for_others(alt_shift_k)) << "let go while the field records";
        const bool was = recording();
        x.xdotool({"key", "shift+alt+k"});
        pump(500);
        EXPECT_EQ(recording(), was) << "the combination started nothing while the field recorded";
        enabled_check_box(d)->setFocus();
        EXPECT_TRUE(pump_until([&] { return !free_for_others(alt_shift_k); }, 3000))
            << "held again once the field lost the focus";
    });
    EXPECT_TRUE(toggles_only("shift+alt+k", "ctrl+shift+r")) << "and it toggles again";
    EXPECT_TRUE(toggles_only("shift+alt+k", "ctrl+shift+r"));

    // Another X client holds Ctrl+Shift+L: refused in the window's words, the combinations
    // named as the platform names them.
    auto other = make_global_hotkey({kControl | kShift, 'l'});
    other->start([] {}, {});
    in_settings(*w.app, [&](QDialog &d) {
        EXPECT_EQ(d.findChild<QKeySequenceEdit *>("hotkey")->keySequence(),
                  QKeySequence(QStringLiteral("Alt+Shift+K")));
        EXPECT_EQ(enter_hotkey(d, Qt::Key_L, Qt::ControlModifier | Qt::ShiftModifier),
                  QString::fromUtf8("Strg+Umschalt+L nicht übernommen, Alt+Umschalt+K bleibt: "
                                    "ein anderes Programm belegt diese Tastenkombination"));
        EXPECT_EQ(d.findChild<QKeySequenceEdit *>("hotkey")->keySequence(),
                  QKeySequence(QStringLiteral("Alt+Shift+K")))
            << "the field shows the combination that holds";
    });
    other->stop();
    EXPECT_TRUE(log.contains("WARNING zelvora.app: Could not register hotkey: Ctrl+Shift+L is "
                             "already taken by another program"));
    EXPECT_EQ(w.store->hotkey(), "Alt+Shift+K");
    EXPECT_FALSE(free_for_others(alt_shift_k)) << "the old combination is still held";

    in_settings(*w.app, [&](QDialog &d) {
        EXPECT_EQ(enter_hotkey(d, Qt::Key_J, Qt::AltModifier | Qt::ShiftModifier),
                  "Registriert: Alt+Umschalt+J");
        EXPECT_TRUE(free_for_others(alt_shift_k)) << "the old combination is let go";
        // At once when the field is left, with the dialog still open.
        enabled_check_box(d)->setFocus();
        EXPECT_TRUE(toggles_only("shift+alt+j", "shift+alt+k")) << "the new combination";
    });
    EXPECT_NE(p.status()->text(), "Recording...");
    EXPECT_TRUE(log.contains("INFO zelvora.app: Hotkey registered: <alt>+<shift>+j"));
    EXPECT_EQ(w.store->hotkey(), "Alt+Shift+J");
    EXPECT_EQ(DeviceStore([] { return QStringLiteral("dev-hotkey"); }).hotkey(), "Alt+Shift+J")
        << "stored at once";
    EXPECT_TRUE(free_for_others(alt_shift_k));
    EXPECT_FALSE(free_for_others(alt_shift_j));

    // The screen's hotkey has a field of its own and changes the same way.
    const KeyCombination ctrl_shift_e{kControl | kShift, 'e'}, alt_shift_m{kAlt | kShift, 'm'};
    EXPECT_FALSE(free_for_others(ctrl_shift_e)) << "the screen's hotkey is held from the start";
    in_settings(*w.app, [&](QDialog &d) {
        EXPECT_EQ(d.findChild<QLabel *>("screen_hotkey_state")->text(),
                  "Registriert: Strg+Umschalt+E");
        EXPECT_EQ(enter_hotkey(d, Qt::Key_M, Qt::AltModifier | Qt::ShiftModifier, "screen_hotkey"),
                  "Registriert: Alt+Umschalt+M");
    });
    EXPECT_EQ(w.store->screen_hotkey(), "Alt+Shift+M");
    EXPECT_EQ(w.store->hotkey(), "Alt+Shift+J") << "the recording's hotkey is left alone";
    EXPECT_TRUE(free_for_others(ctrl_shift_e));
    EXPECT_FALSE(free_for_others(alt_shift_m));
    EXPECT_TRUE(log.contains("INFO zelvora.app: Screen hotkey registered: <alt>+<shift>+m"));

    w.app->close();
    EXPECT_TRUE(free_for_others(alt_shift_j)) << "closing lets the combination go";
    focus.kill();
    focus.waitForFinished();
}

// The macOS layer's tables, checked here against AppKit's and Carbon's documented values.
TEST(MacHotkeyKeys, FlagsMasksAndMatching) {
    const KeyCombination command_shift_r{kCommand | kShift, 'r'};
    EXPECT_EQ(carbon_modifiers(command_shift_r.modifiers), 0x0100u | 0x0200u); // cmdKey | shiftKey
    EXPECT_EQ(carbon_modifiers(kControl | kAlt), 0x1000u | 0x0800u); // controlKey | optionKey
    // Carbon hands every press to every handler: each hotkey takes only its own.
    EXPECT_EQ(kCarbonSignature, unsigned('z' << 24 | 'l' << 16 | 'v' << 8 | 'r'));
    EXPECT_TRUE(carbon_press_is_ours(kCarbonSignature, kScreenHotkey.number, kScreenHotkey.number));
    EXPECT_FALSE(
        carbon_press_is_ours(kCarbonSignature, kRecordingHotkey.number, kScreenHotkey.number));
    EXPECT_FALSE(carbon_press_is_ours(0x61626364, kScreenHotkey.number, kScreenHotkey.number))
        << "another program's hotkey in the same process";
    EXPECT_EQ(appkit_flags(command_shift_r.modifiers), 1048576ul | 131072ul);
    EXPECT_EQ(kAppKitKeyDownMask, 1024ul);
    const struct {
        char key;
        int code;
    } keys[] = {{'a', 0}, {'r', 15}, {'z', 6}, {'0', 29}, {'9', 25}, {'-', -1}};
    for (const auto &k : keys)
        EXPECT_EQ(mac_virtual_key(k.key), k.code) << k.key;

    const unsigned long cmd = 1048576, shift = 131072, option = 524288, control = 262144;
    const struct {
        unsigned long flags;
        int key_code;
        bool matches;
    } events[] = {
        {cmd | shift, 15, true}, {cmd | shift | option, 15, true}, {cmd, 15, false},
        {shift, 15, false},      {control | shift, 15, false},     {cmd | shift, 3, false},
    };
    for (const auto &e : events)
        EXPECT_EQ(appkit_event_matches(command_shift_r, e.flags, e.key_code), e.matches)
            << e.flags << " " << e.key_code;
    EXPECT_EQ(display_text(command_shift_r), "Cmd+Shift+R");
    EXPECT_EQ(hotkey_text({kControl | kShift, 'r'}), "<ctrl>+<shift>+r");
}

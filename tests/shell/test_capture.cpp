// The screen-capture exclusion as the window applies it: to every kind of top-level window on
// show and after its native window is made anew, with the state in the log and the settings
// dialog. The system's side is a fake here; the decisions of each system are pure and tested
// in the table below, the Linux layer for real under Xvfb with the program itself in
// e2e/test_program_x11.cpp.

#include "clients/backend.h"
#include "core/audio.h"
#include "core/store.h"
#include "platform/capture_exclusion.h"
#include "shell/app.h"
#include "shell/app_probe.h"
#include "shell/capture_guard.h"
#include "shell/dialogs.h"
#include "support/log_capture.h"
#include "support/no_platform.h"
#include "support/temp_home.h"
#include "support/wait.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QToolTip>

#include <gtest/gtest.h>

#include <map>

using namespace zelvora;
using namespace zelvora::test;

namespace {

// Records what the window asks of the system, per native window: excluded or not.
class FakeCapture : public CaptureExclusion {
public:
    // Returned both by support() and by every apply that does not fail, so one assignment sets the
    // system's general answer and its answer for each window.
    CaptureReport supported{CaptureState::applied, {}};
    std::string fail_with; // when set, apply fails with this reason
    // Keyed by native window id, and the last request wins. An entry holding false means the
    // window was asked about and left visible, while a missing entry means no successful request
    // was made for it.
    std::map<std::uintptr_t, bool> excluded;
    // Counts failing requests too, which leave no entry in the map, so a test can still wait for
    // them.
    int calls = 0;

    CaptureReport support() const override { return supported; }
    CaptureReport apply(std::uintptr_t window, bool exclude) override {
        ++calls;
        // Returns before the map is written, so a window whose request failed counts as not
        // excluded.
        if (!fail_with.empty())
            return {CaptureState::failed, fail_with};
        excluded[window] = exclude;
        return supported;
    }
    // Uses internalWinId() because winId() would create a native window just by being asked. A
    // widget with no native window yet has id 0 and is reported as not excluded.
    bool is_excluded(const QWidget *w) const {
        auto it = excluded.find(static_cast<std::uintptr_t>(w->internalWinId()));
        return w->internalWinId() && it != excluded.end() && it->second;
    }
};

// Members are destroyed in reverse order: the app goes before the device list it holds by raw
// pointer, and the home goes last. Keep `home` first and `app` last.
struct Window {
    TempHome home;
    NoDevices devices;
    std::shared_ptr<FakeCapture> capture = std::make_shared<FakeCapture>();
    std::shared_ptr<DeviceStore> store;
    std::unique_ptr<ZelvoraApp> app;
    // Kept apart from construction so that a test can first set up the fake or seed the stored
    // settings in the temporary home.
    void start() {
        store = std::make_shared<DeviceStore>([] { return QStringLiteral("dev-capture"); });
        app = std::make_unique<ZelvoraApp>(store, std::make_shared<BackendClient>(), &devices,
                                           WorkerOptions(), std::make_unique<NoHotkeys>(), capture);
    }
    // The app is null when start() was never called.
    ~Window() {
        if (app)
            app->close();
    }
};

// Runs `check` on the modal dialog that `open` shows, then closes it.
void with_modal(const std::function<void()> &open, const std::function<void(QDialog &)> &check) {
    bool seen = false;
    // The timer must be queued before open(), which blocks in the dialog's own event loop; that
    // loop is what fires it. The lambda holds references to locals, so open() has to keep running
    // events until the dialog has closed.
    QTimer::singleShot(0, [&] {
        auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        // A failed ASSERT leaves only this lambda, so `seen` stays false and the check after
        // open() fails as well.
        ASSERT_NE(dialog, nullptr);
        seen = true;
        check(*dialog);
        // Ends the modal loop so that open() can return. It is reached even when an ASSERT inside
        // `check` fails, since that returns from `check` alone.
        dialog->reject();
    });
    open();
    EXPECT_TRUE(seen);
}

// Gives an empty string when no label has that object name, so a search for any non-empty text in
// it fails.
QString state_line(QDialog &d) {
    for (QLabel *l : d.findChildren<QLabel *>())
        if (l->objectName() == QLatin1String("state"))
            return l->text();
    return {};
}

} // namespace

TEST(CaptureSupport, EachSystemsDecision) {
    const struct {
        const char *name;
        CaptureReport report;
        CaptureState state;
        const char *reason_has; // "" for no reason at all
    } cases[] = {
        {"Windows 10 1909", windows_capture_support(18363), CaptureState::degraded, "black box"},
        {"Windows 10 2004", windows_capture_support(19041), CaptureState::applied, ""},
        {"Windows 11", windows_capture_support(22631), CaptureState::applied, ""},
        {"no build read", windows_capture_support(0), CaptureState::degraded, "build 0"},
        {"macOS 14", mac_capture_support(14), CaptureState::applied, ""},
        {"macOS 15", mac_capture_support(15), CaptureState::applied, "ScreenCaptureKit"},
        {"macOS 26", mac_capture_support(26), CaptureState::applied, "ScreenCaptureKit"},
        {"Linux", linux_capture_support(), CaptureState::unsupported, "\"zelvora\""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.report.state, c.state) << c.name;
        // Looks at the first character: "" starts with the terminating zero and takes the else
        // branch, which demands an empty reason.
        if (*c.reason_has)
            EXPECT_NE(c.report.reason.find(c.reason_has), std::string::npos)
                << c.name << ": " << c.report.reason;
        else
            EXPECT_TRUE(c.report.reason.empty()) << c.name << ": " << c.report.reason;
    }
}

TEST(CaptureGuard, EveryKindOfTopLevelWindowOnShow) {
    Window w;
    w.start();
    ZelvoraAppProbe p(*w.app);
    EXPECT_EQ(w.capture->calls, 0) << "nothing is applied before a window shows";
    w.app->show();
    // An ASSERT, because the windows below are opened with this one as parent.
    ASSERT_TRUE(pump_until([&] { return w.capture->is_excluded(w.app.get()); }));

    GuideDialog guide(w.app.get());
    guide.show();
    EXPECT_TRUE(pump_until([&] { return w.capture->is_excluded(&guide); })) << "guide";

    // The guard is found as a QObject child of the main window, and the dialog gets that same
    // object, not a second one.
    CaptureGuard &guard = *w.app->findChild<CaptureGuard *>();
    SettingsDialog settings(*w.store, guard, w.app.get());
    settings.show();
    EXPECT_TRUE(pump_until([&] { return w.capture->is_excluded(&settings); })) << "settings";

    p.mode()->showPopup();
    QWidget *popup = p.mode()->view()->window();
    // If the list had no window of its own, window() would return the main window, which is
    // already excluded, and the next check would prove nothing.
    ASSERT_NE(popup, w.app.get());
    EXPECT_TRUE(pump_until([&] { return popup->isVisible() && w.capture->is_excluded(popup); }))
        << "combo-box popup";
    p.mode()->hidePopup();

    QToolTip::showText(w.app->mapToGlobal(QPoint(20, 20)), QStringLiteral("Vorlesen"), w.app.get());
    QWidget *tip = nullptr;
    ASSERT_TRUE(pump_until([&] {
        // QToolTip gives no access to its widget, so it is looked up by window type among the
        // visible top-level widgets.
        for (QWidget *top : QApplication::topLevelWidgets())
            if (top->windowType() == Qt::ToolTip && top->isVisible())
                tip = top;
        return tip != nullptr;
    }));
    // Checked without further waiting: the exclusion must already be there when the tooltip is
    // first seen visible.
    EXPECT_TRUE(w.capture->is_excluded(tip)) << "tooltip";
    QToolTip::hideText();
}

// The exclusion belongs to the native window: a new one (a window that was a child for a while
// gets one) must get it again.
TEST(CaptureGuard, AppliedAgainWhenTheNativeWindowIsMadeAnew) {
    Window w;
    w.start();
    w.app->show();
    ASSERT_TRUE(pump_until([&] { return w.capture->is_excluded(w.app.get()); }));
    const WId before = w.app->internalWinId();
    // Saved first because setParent(&holder) clears the window flags; passing them back makes the
    // widget top-level again. Reparenting also hides it, hence the second show().
    const Qt::WindowFlags flags = w.app->windowFlags();
    QWidget holder;
    w.app->setParent(&holder);
    w.app->setParent(nullptr, flags);
    w.app->show();
    ASSERT_TRUE(pump_until([&] { return w.app->isVisible(); }));
    // With an unchanged id, the entry from the first show would still say excluded and the last
    // check would pass without a second request.
    ASSERT_NE(w.app->internalWinId(), before) << "Qt kept the native window";
    EXPECT_TRUE(w.capture->is_excluded(w.app.get()));

    // A native window made while the widget stays hidden is covered too (WinIdChange).
    QWidget hidden;
    // winId() forces the native window into being without a show. The widget has no parent, so the
    // guard must reach beyond the main window's children.
    hidden.winId();
    EXPECT_TRUE(pump_until([&] { return w.capture->is_excluded(&hidden); }));
}

TEST(CaptureGuard, StateReachesTheLogAndTheDialog) {
    const struct {
        const char *name;
        CaptureReport support;
        std::string fail_with;
        bool enabled;
        QStringList log;
        QString dialog_has;
    } cases[] = {
        {"applied",
         {CaptureState::applied, {}},
         {},
         true,
         {"INFO zelvora.capture: Hidden from screen capture"},
         "Aktiv:"},
        {"applied with a caveat",
         {CaptureState::applied, "ScreenCaptureKit may show it"},
         {},
         true,
         {"INFO zelvora.capture: Hidden from screen capture",
          "INFO zelvora.capture: Screen capture caveat: ScreenCaptureKit may show it"},
         "ScreenCaptureKit may show it"},
        {"degraded",
         {CaptureState::degraded, "old build"},
         {},
         true,
         {"INFO zelvora.capture: Cannot hide from screen capture here: old build"},
         "old build"},
        {"unsupported",
         linux_capture_support(),
         {},
         true,
         {"INFO zelvora.capture: Cannot hide from screen capture here: " +
          QString::fromStdString(linux_capture_support().reason)},
         "Auf diesem System nicht"},
        {"failed for a window",
         {CaptureState::applied, {}},
         "access denied",
         true,
         {"INFO zelvora.capture: Hidden from screen capture",
          "WARNING zelvora.capture: Cannot hide from screen capture here: access denied"},
         "Fehlgeschlagen: access denied"},
        {"turned off",
         {CaptureState::applied, {}},
         {},
         false,
         {"INFO zelvora.capture: Not hiding from screen capture: turned off in the settings"},
         "Ausgeschaltet"},
    };
    for (const auto &c : cases) {
        Window w;
        w.capture->supported = c.support;
        w.capture->fail_with = c.fail_with;
        if (!c.enabled) {
            DeviceStore seed([] { return QStringLiteral("dev-capture"); });
            seed.hide_from_capture(false);
        }
        LogCapture log;
        w.start();
        w.app->show();
        pump_until([&] { return w.capture->calls > 0; });
        EXPECT_EQ(log.lines().filter("zelvora.capture: ").join('\n'), c.log.join('\n')) << c.name;
        with_modal([&] { ZelvoraAppProbe(*w.app).button("Einstellungen")->click(); },
                   [&](QDialog &d) {
                       EXPECT_EQ(d.windowTitle(), QString::fromUtf8("zelvora — Einstellungen"));
                       EXPECT_TRUE(state_line(d).contains(c.dialog_has))
                           << c.name << ": " << state_line(d).toStdString();
                       auto *box = d.findChild<QCheckBox *>("hide_from_capture");
                       ASSERT_NE(box, nullptr);
                       // Where it can't work the box is not shown ticked: it is disabled
                       // and its tooltip says why.
                       const bool possible = c.support.state != CaptureState::unsupported;
                       EXPECT_EQ(box->isChecked(), c.enabled && possible) << c.name;
                       EXPECT_EQ(box->isEnabled(), possible) << c.name;
                       EXPECT_EQ(box->toolTip().contains(
                                     QString::fromStdString(c.support.reason).left(20)) &&
                                     !box->toolTip().isEmpty(),
                                 !possible)
                           << c.name << ": " << box->toolTip().toStdString();
                   });
    }
}

// Turning the setting off takes the exclusion from every window on show at once and is stored;
// the next start reads it.
TEST(CaptureGuard, TurningItOffRemovesTheExclusionAndPersists) {
    Window w;
    w.start();
    w.app->show();
    ASSERT_TRUE(pump_until([&] { return w.capture->is_excluded(w.app.get()); }));
    with_modal([&] { ZelvoraAppProbe(*w.app).button("Einstellungen")->click(); },
               [&](QDialog &d) {
                   EXPECT_TRUE(w.capture->is_excluded(&d));
                   // No events run between this and the checks below, so the guard must withdraw
                   // the exclusion from all open windows and update the text within the toggle
                   // itself.
                   d.findChild<QCheckBox *>("hide_from_capture")->setChecked(false);
                   EXPECT_FALSE(w.capture->is_excluded(&d));
                   EXPECT_FALSE(w.capture->is_excluded(w.app.get()));
                   EXPECT_TRUE(state_line(d).startsWith("Ausgeschaltet"))
                       << state_line(d).toStdString();
               });
    // The helper closed the dialog with reject(), so the change must hold without being confirmed.
    EXPECT_FALSE(w.store->hide_from_capture());
    GuideDialog guide(w.app.get());
    guide.show();
    // The result is ignored on purpose: a request with false and no request at all both leave the
    // guide visible. The wait only gives a wrong exclusion time to arrive.
    pump_until([&] { return w.capture->excluded.count(guide.internalWinId()) > 0; });
    EXPECT_FALSE(w.capture->is_excluded(&guide)) << "a window shown later stays visible too";
    // A second store on the same home has nothing in memory, so it proves the value was written
    // out while the first store is still open.
    DeviceStore again([] { return QStringLiteral("dev-capture"); });
    EXPECT_FALSE(again.hide_from_capture());
}

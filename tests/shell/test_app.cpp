// The overlay window offscreen: its controls, their persistence and the frameless behaviour.

#include "clients/backend.h"
#include "core/audio.h"
#include "core/store.h"
#include "platform/global_hotkey.h"
#include "shell/app.h"
#include "shell/app_probe.h"
#include "shell/dialogs.h"
#include "shell/frameless.h"
#include "shell/model_setup.h"
#include "shell/timings_line.h"
#include "support/audio_harness.h"
#include "support/backend.h"
#include "support/log_capture.h"
#include "support/no_platform.h"
#include "support/qt_print.h"
#include "support/temp_home.h"
#include "support/wait.h"
#include "support/worker_options.h"
#include "support/write_counter.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPointer>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTextDocument>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

using namespace zelvora;
using namespace zelvora::test;

namespace {

const QString kId = QStringLiteral("d582447d-7eca-884a-1c62-4a323f80d5fe");

// A device table handed to the window in place of PortAudio's.
class FakeDevices : public AudioDeviceList {
public:
    std::vector<AudioDeviceInfo> table;
    int fail_at = -1;              // index whose query throws
    std::atomic<int> readings = 0; // how often the window read the list
    int count() override { return static_cast<int>(table.size()); }
    void read_all(const std::function<void()> &read) override {
        ++readings;
        read();
    }
    AudioDeviceInfo device(int index) override {
        if (index == fail_at)
            throw std::runtime_error("Device unavailable");
        return table.at(static_cast<size_t>(index));
    }
};

class AppTest : public ::testing::Test {
protected:
    TempHome home;
    FakeDevices devices;
    std::shared_ptr<DeviceStore> store;
    std::unique_ptr<ZelvoraApp> app;

    QString config() const { return home.zelvora() + "/config.json"; }
    // Seeds config.json with the given members over the defaults.
    void seed(const QByteArray &members) {
        QDir().mkpath(home.zelvora());
        write_file(config(), "{\"device_id\": \"" + kId.toUtf8() + "\"" +
                                 (members.isEmpty() ? "" : ", " + members) + "}");
    }
    ZelvoraAppProbe start() {
        store = std::make_shared<DeviceStore>([] { return kId; });
        app = std::make_unique<ZelvoraApp>(store, std::make_shared<BackendClient>(), &devices,
                                           WorkerOptions(), std::make_unique<NoHotkeys>());
        return ZelvoraAppProbe(*app);
    }
    int writes_after(const std::function<void()> &action) {
        WriteCounter writes(config());
        action();
        return writes.count();
    }
};

void send_mouse(QWidget *w, QEvent::Type type, QPoint local, Qt::MouseButton button,
                Qt::MouseButtons buttons) {
    const QPoint global = w->mapToGlobal(local);
    QMouseEvent event(type, QPointF(local), QPointF(global), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &event);
}

} // namespace

TEST_F(AppTest, FirstStartShowsDefaultsAndWritesNothing) {
    store = std::make_shared<DeviceStore>([] { return kId; });
    EXPECT_EQ(writes_after([&] {
                  app = std::make_unique<ZelvoraApp>(store, std::make_shared<BackendClient>(),
                                                     &devices, WorkerOptions(),
                                                     std::make_unique<NoHotkeys>());
              }),
              0);
    ZelvoraAppProbe p(*app);

    EXPECT_EQ(app->windowTitle(), "zelvora");
    EXPECT_EQ(app->windowFlags() & (Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
              Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    EXPECT_EQ(app->size(), QSize(340, 600));
    EXPECT_EQ(app->minimumSize(), QSize(320, 480));
    EXPECT_EQ(p.mode()->currentText(), "Interview");
    EXPECT_EQ(p.length()->currentText(), "Mittel");
    EXPECT_EQ(p.lang()->currentText(), "Deutsch");
    EXPECT_FALSE(p.transcription()->isChecked());
    EXPECT_TRUE(p.transcription()->styleSheet().contains("rgba(255, 255, 255, 15)"));
    EXPECT_TRUE(p.mode()->isEnabled());
    EXPECT_TRUE(p.length()->isEnabled());
    EXPECT_TRUE(p.transcript()->styleSheet().isEmpty());
    EXPECT_FALSE(p.copy()->isEnabled());
    EXPECT_FALSE(p.regen()->isEnabled());
    EXPECT_FALSE(p.tts()->isEnabled());
    EXPECT_EQ(p.status()->text(), "Ready");
    EXPECT_EQ(p.device()->currentText(), "Default Microphone");
    EXPECT_FALSE(p.device()->currentData().isValid());
    EXPECT_EQ(p.mic()->property("recording"), QVariant(false));
}

TEST_F(AppTest, TranscriptionModeStoredOn) {
    seed("\"transcription_mode\": true, \"answer_mode\": \"quiz\", \"language\": \"en\"");
    ZelvoraAppProbe p = start();
    EXPECT_TRUE(p.transcription()->isChecked());
    EXPECT_TRUE(p.transcription()->styleSheet().contains("rgba(10, 132, 255, 200)"));
    EXPECT_FALSE(p.mode()->isEnabled());
    EXPECT_FALSE(p.length()->isEnabled());
    EXPECT_TRUE(p.lang()->isEnabled());
    EXPECT_EQ(p.mode()->currentText(), "Quiz");
    EXPECT_EQ(p.lang()->currentText(), "English");
}

TEST_F(AppTest, TogglingTranscriptionTwiceWritesTwiceAndRestores) {
    ZelvoraAppProbe p = start();
    EXPECT_EQ(writes_after([&] { p.transcription()->click(); }), 1);
    EXPECT_TRUE(store->transcription_mode());
    EXPECT_FALSE(p.mode()->isEnabled());
    EXPECT_EQ(writes_after([&] { p.transcription()->click(); }), 1);
    EXPECT_FALSE(store->transcription_mode());
    EXPECT_TRUE(p.transcription()->styleSheet().contains("rgba(255, 255, 255, 15)"));
    EXPECT_TRUE(p.mode()->isEnabled());
    EXPECT_TRUE(p.length()->isEnabled());
}

TEST_F(AppTest, CombosStoreKeysNotLabels) {
    ZelvoraAppProbe p = start();
    p.mode()->setCurrentIndex(1);
    p.length()->setCurrentIndex(2);
    p.lang()->setCurrentIndex(1);
    EXPECT_EQ(p.mode()->currentText(), "Alltag");
    DeviceStore reread([] { return kId; });
    EXPECT_EQ(reread.answer_mode(), "everyday");
    EXPECT_EQ(reread.answer_length(), "long");
    EXPECT_EQ(reread.language(), "en");
}

TEST_F(AppTest, UnknownStoredKeysSelectTheDefaults) {
    seed("\"answer_mode\": \"poetry\", \"answer_length\": 3, \"language\": \"xx\"");
    ZelvoraAppProbe p = start();
    EXPECT_EQ(p.mode()->currentText(), "Interview");
    EXPECT_EQ(p.length()->currentText(), "Mittel");
    EXPECT_EQ(p.lang()->currentText(), "Deutsch");
}

TEST_F(AppTest, FontSizeButtonsClampWriteAndApply) {
    const struct {
        const char *stored;
        const char *button;
        int at_start; // 0: no inline style at start
        int after;
    } cases[] = {
        {"9", "−", 9, 9},    {"24", "+", 24, 24}, {"14", "+", 14, 15},
        {"40", "−", 40, 24}, {"13", "−", 0, 12},
    };
    for (const auto &c : cases) {
        seed(QByteArray("\"font_size\": ") + c.stored);
        ZelvoraAppProbe p = start();
        if (c.at_start) {
            const QString px = QStringLiteral("font-size: %1px;").arg(c.at_start);
            EXPECT_TRUE(p.transcript()->styleSheet().contains(px)) << c.stored;
            EXPECT_TRUE(p.answer()->styleSheet().contains(px)) << c.stored;
        } else {
            EXPECT_TRUE(p.transcript()->styleSheet().isEmpty()) << c.stored;
        }
        QPushButton *b = p.button(QString::fromUtf8(c.button));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(writes_after([&] { b->click(); }), 1) << c.stored;
        EXPECT_EQ(store->font_size(), c.after) << c.stored;
        const QString px = QStringLiteral("font-size: %1px;").arg(c.after);
        EXPECT_TRUE(p.transcript()->styleSheet().startsWith("QPlainTextEdit#transcript { " + px))
            << c.stored;
        EXPECT_TRUE(p.answer()->styleSheet().startsWith("QTextBrowser#answer { " + px)) << c.stored;
        app.reset();
    }
}

// The list beyond the first item is read once, after the window's first paint, and the first
// item stays selected.
TEST_F(AppTest, DeviceListHasInputDevicesByPosition) {
    devices.table = {{"Speakers", 0, 2}, {"Mic A", 1, 0}, {"Headset", 1, 2}, {"Mic A", 2, 0}};
    ZelvoraAppProbe p = start();
    pump(100);
    EXPECT_EQ(devices.readings, 0);
    EXPECT_EQ(p.device()->count(), 1);
    app->show();
    ASSERT_TRUE(pump_until([&] { return p.device()->count() > 1; }));
    app->hide();
    app->show();
    pump(100);
    EXPECT_EQ(devices.readings, 1);
    EXPECT_EQ(p.device()->currentIndex(), 0);
    ASSERT_EQ(p.device()->count(), 4);
    const QStringList names = {"Default Microphone", "Mic A", "Headset", "Mic A"};
    const QList<QVariant> data = {QVariant(), 1, 2, 3};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(p.device()->itemText(i), names[i]);
        EXPECT_EQ(p.device()->itemData(i), data[i]);
    }
}

// Only microphones a user would name are listed; the one chosen is stored by its name and
// chosen again at the next start, at its new position; when it isn't connected,
// "Default Microphone" is used and the log says why, and the choice waits for it.
TEST_F(AppTest, TheChosenMicrophoneIsKeptAcrossRuns) {
    devices.table = {{"default", 32, 32},
                     {"pulse", 32, 32},
                     {"sysdefault:CARD=PCH", 2, 0},
                     {"HDA Intel PCH: ALC257 Analog (hw:0,0)", 2, 2},
                     {"Speakers", 0, 2},
                     {"USB Mic: Audio (hw:1,0)", 1, 0},
                     {"dmix", 0, 2}};
    {
        ZelvoraAppProbe p = start();
        app->show();
        ASSERT_TRUE(pump_until([&] { return p.device()->count() > 1; }));
        QStringList names;
        for (int i = 0; i < p.device()->count(); ++i)
            names << p.device()->itemText(i);
        EXPECT_EQ(names, (QStringList{"Default Microphone", "HDA Intel PCH: ALC257 Analog (hw:0,0)",
                                      "USB Mic: Audio (hw:1,0)"}));
        EXPECT_EQ(p.device()->itemData(2), 5);
        EXPECT_EQ(p.device()->currentIndex(), 0);
        EXPECT_EQ(store->microphone(), "") << "filling the list chose nothing";
        EXPECT_EQ(writes_after([&] { p.device()->setCurrentIndex(2); }), 1);
        EXPECT_EQ(store->microphone(), "USB Mic: Audio (hw:1,0)");
        app.reset();
    }
    // Another device came before it: the name finds it at its new position.
    devices.table.insert(devices.table.begin(), AudioDeviceInfo{"Webcam: Mic (hw:2,0)", 1, 0});
    {
        ZelvoraAppProbe p = start();
        app->show();
        ASSERT_TRUE(pump_until([&] { return p.device()->count() > 1; }));
        EXPECT_EQ(p.device()->currentText(), "USB Mic: Audio (hw:1,0)");
        EXPECT_EQ(p.device()->currentData(), 6);
        app.reset();
    }
    // Unplugged: "Default Microphone", said in the log, and the choice kept for its return.
    devices.table.erase(devices.table.begin() + 6);
    LogCapture log;
    ZelvoraAppProbe p = start();
    app->show();
    ASSERT_TRUE(pump_until([&] { return p.device()->count() > 1; }));
    EXPECT_EQ(p.device()->currentIndex(), 0);
    EXPECT_FALSE(p.device()->currentData().isValid());
    EXPECT_TRUE(log.contains("INFO zelvora.app: Microphone \"USB Mic: Audio (hw:1,0)\" is not "
                             "connected; using Default Microphone"))
        << log.lines().join('\n').toStdString();
    EXPECT_EQ(store->microphone(), "USB Mic: Audio (hw:1,0)");
    EXPECT_EQ(writes_after([&] { p.device()->setCurrentIndex(0); }), 0)
        << "choosing the item already chosen";
}

TEST_F(AppTest, FailedDeviceQueryKeepsWhatWasAdded) {
    devices.table = {{"Mic A", 1, 0}, {"Mic B", 1, 0}, {"Mic C", 1, 0}};
    devices.fail_at = 1;
    LogCapture log;
    ZelvoraAppProbe p = start();
    app->show();
    ASSERT_TRUE(
        pump_until([&] { return !log.lines().filter("Could not query audio devices").isEmpty(); }));
    ASSERT_EQ(p.device()->count(), 2);
    EXPECT_EQ(p.device()->itemText(1), "Mic A");
    EXPECT_EQ(log.lines().filter("Could not query audio devices").size(), 1);
    EXPECT_TRUE(
        log.contains("WARNING zelvora.app: Could not query audio devices: Device unavailable"));
}

TEST(InitialPosition, FloorDivisionFromTheOrigin) {
    const struct {
        QSize available, window;
        QPoint expected;
    } cases[] = {
        {{1920, 1040}, {340, 600}, {1560, 220}}, {{1920, 599}, {340, 600}, {1560, -1}},
        {{1920, 1000}, {340, 600}, {1560, 200}}, // task bar on top: the offset is not added
        {{1920, 601}, {340, 600}, {1560, 0}},    {{300, 400}, {340, 600}, {-60, -100}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(initial_position(c.available, c.window), c.expected);
}

TEST_F(AppTest, RestoresSavedGeometry) {
    const QRect avail = QGuiApplication::primaryScreen()->availableGeometry();
    const QPoint placed = initial_position(avail.size(), QSize(340, 600));
    const struct {
        QByteArray members;
        QPoint pos;
        QSize size;
    } cases[] = {
        {"", placed, {340, 600}},
        // The first placement with the saved size, moved back inside the screen's right edge.
        {"\"window_x\": -1200, \"window_y\": 300, \"window_w\": 400, \"window_h\": 700",
         {std::min(placed.x(), avail.right() + 1 - 400), placed.y()},
         {400, 700}},
        {"\"window_x\": 0, \"window_y\": 0", {0, 0}, {340, 600}},
        {"\"window_x\": 50, \"window_y\": 60, \"window_w\": 0, \"window_h\": 700",
         {50, 60},
         {340, 600}},
        {"\"window_w\": 100, \"window_h\": 100", placed, {320, 480}}, // the minimum applies
    };
    for (const auto &c : cases) {
        seed(c.members);
        start();
        EXPECT_EQ(app->pos(), c.pos) << c.members.toStdString();
        EXPECT_EQ(app->size(), c.size) << c.members.toStdString();
        app.reset();
    }
}

TEST_F(AppTest, DragMovesWithThePressPointUnderTheCursor) {
    seed("\"window_x\": 100, \"window_y\": 80");
    start();
    app->show();
    const QPoint origin = app->pos();
    const QPoint press(150, 300);
    send_mouse(app.get(), QEvent::MouseButtonPress, press, Qt::LeftButton, Qt::LeftButton);
    for (QPoint step : {QPoint(10, 5), QPoint(40, 25)}) {
        const QPoint global = origin + press + step;
        QMouseEvent move(QEvent::MouseMove, QPointF(press), QPointF(global), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(app.get(), &move);
        EXPECT_EQ(app->pos(), origin + step);
    }
    send_mouse(app.get(), QEvent::MouseButtonRelease, press, Qt::LeftButton, Qt::NoButton);
    const QPoint after = app->pos();
    send_mouse(app.get(), QEvent::MouseMove, press + QPoint(30, 30), Qt::NoButton, Qt::NoButton);
    EXPECT_EQ(app->pos(), after); // released: moves only change the cursor
}

// Only Wayland's compositor places windows itself; everywhere else the window follows the
// drag as above.
TEST(Frameless, TheSystemMovesOnlyOnWayland) {
    for (const char *name : {"wayland", "wayland-egl"})
        EXPECT_TRUE(FramelessBehaviour::system_moves(name)) << name;
    for (const char *name : {"xcb", "offscreen", "windows", "cocoa", ""})
        EXPECT_FALSE(FramelessBehaviour::system_moves(name)) << name;
}

TEST_F(AppTest, CornerResizeAndItsBoundary) {
    seed("\"window_x\": 100, \"window_y\": 80");
    start();
    app->show();
    const QPoint origin = app->pos();
    const QSize size = app->size();
    auto press_and_move = [&](QPoint local, QPoint delta, Qt::MouseButton button) {
        const QPoint global = app->mapToGlobal(local);
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(local), QPointF(global), button, button,
                          Qt::NoModifier);
        QApplication::sendEvent(app.get(), &press);
        QMouseEvent move(QEvent::MouseMove, QPointF(local), QPointF(global + delta), Qt::NoButton,
                         button, Qt::NoModifier);
        QApplication::sendEvent(app.get(), &move);
        send_mouse(app.get(), QEvent::MouseButtonRelease, local, button, Qt::NoButton);
    };

    press_and_move({size.width() - 5, size.height() - 5}, {50, 30}, Qt::LeftButton);
    EXPECT_EQ(app->size(), size + QSize(50, 30));
    EXPECT_EQ(app->pos(), origin);

    press_and_move({app->width() - 5, app->height() - 5}, {-1000, -1000}, Qt::LeftButton);
    EXPECT_EQ(app->size(), QSize(320, 480));

    // x = width - 10 is in the corner, x = width - 11 is not, even at the bottom edge.
    press_and_move({app->width() - 10, app->height() - 10}, {20, 20}, Qt::LeftButton);
    EXPECT_EQ(app->size(), QSize(340, 500));
    EXPECT_EQ(app->pos(), origin);
    press_and_move({app->width() - 11, app->height() - 1}, {20, 20}, Qt::LeftButton);
    EXPECT_EQ(app->size(), QSize(340, 500));
    EXPECT_EQ(app->pos(), origin + QPoint(20, 20));

    // A right press neither drags nor resizes.
    press_and_move({app->width() - 5, app->height() - 5}, {20, 20}, Qt::RightButton);
    press_and_move({50, 300}, {20, 20}, Qt::RightButton);
    EXPECT_EQ(app->size(), QSize(340, 500));
    EXPECT_EQ(app->pos(), origin + QPoint(20, 20));
}

TEST_F(AppTest, CursorShowsTheResizeCorner) {
    start();
    app->show();
    send_mouse(app.get(), QEvent::MouseMove, {app->width() - 3, app->height() - 3}, Qt::NoButton,
               Qt::NoButton);
    EXPECT_EQ(app->cursor().shape(), Qt::SizeFDiagCursor);
    send_mouse(app.get(), QEvent::MouseMove, {app->width() - 11, app->height() - 3}, Qt::NoButton,
               Qt::NoButton);
    EXPECT_EQ(app->cursor().shape(), Qt::ArrowCursor);
}

TEST_F(AppTest, MaximiseTwiceReturnsTheExactGeometry) {
    seed("\"window_x\": 30, \"window_y\": 40, \"window_w\": 350, \"window_h\": 610");
    start();
    app->show();
    const QRect before = app->geometry();
    QPushButton *max = app->findChild<QPushButton *>("winbtn_max");
    ASSERT_NE(max, nullptr);
    max->click();
    EXPECT_EQ(app->geometry(), QGuiApplication::primaryScreen()->availableGeometry());
    max->click();
    EXPECT_EQ(app->geometry(), before);
}

TEST_F(AppTest, CloseSavesPositionThenSize) {
    seed("\"window_x\": 30, \"window_y\": 40");
    start();
    app->show();
    app->move(70, 90);
    app->resize(360, 620);
    LogCapture log;
    EXPECT_EQ(writes_after([&] { app->findChild<QPushButton *>("winbtn_close")->click(); }), 2);
    EXPECT_FALSE(app->isVisible());
    EXPECT_TRUE(log.contains("INFO zelvora.app: Shutting down..."));
    DeviceStore reread([] { return kId; });
    EXPECT_EQ(reread.window_position(), qMakePair(70, 90));
    EXPECT_EQ(reread.window_size(), qMakePair(360, 620));
}

TEST_F(AppTest, StyleSheetShapesTheButtonsAndCombos) {
    ZelvoraAppProbe p = start();
    app->show();
    QApplication::processEvents();
    // min/max sizes in a sheet bound the content box: 64 plus the 2-pixel border.
    EXPECT_EQ(p.mic()->size(), QSize(68, 68));
    // 22 pixels of content plus padding and border; the microphone combo is taller.
    EXPECT_EQ(p.mode()->height(), 28);
    EXPECT_EQ(p.lang()->height(), 28);
    EXPECT_EQ(app->findChild<QPushButton *>("winbtn_close")->size(), QSize(14, 14));
    EXPECT_EQ(p.transcription()->size(), QSize(32, 32));

    // The recording look: the property alone changes nothing until the button is re-polished.
    auto centre = [&] {
        // Rendered in the window, so the translucent colours blend with its background.
        const QPoint at = p.mic()->mapTo(app.get(), QPoint(12, 34)); // left of the glyph
        return app->grab().toImage().pixelColor(at);
    };
    const QColor idle = centre();
    p.mic()->setProperty("recording", true);
    p.mic()->style()->unpolish(p.mic());
    p.mic()->style()->polish(p.mic());
    const QColor recording = centre();
    EXPECT_GT(recording.red(), idle.red() + 80);
    EXPECT_LT(recording.green(), recording.red() / 2);
}

// Hovering the corner as Qt delivers it, to the widget under the pointer: the central widget
// covers the whole window.
TEST_F(AppTest, CursorShowsTheResizeCornerThroughTheWidgetUnderThePointer) {
    start();
    app->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    const QPoint corner(app->width() - 3, app->height() - 3);
    EXPECT_EQ(app->childAt(corner), app->centralWidget());
    QTest::mouseMove(app.get(), corner);
    QApplication::processEvents();
    EXPECT_EQ(app->cursor().shape(), Qt::SizeFDiagCursor);
    QTest::mouseMove(app.get(), QPoint(app->width() - 11, app->height() - 3));
    QApplication::processEvents();
    EXPECT_EQ(app->cursor().shape(), Qt::ArrowCursor);
}

// The guide is the window's child: its step titles must look as in a guide of its own.
TEST_F(AppTest, GuideLooksTheSameUnderTheWindow) {
    start();
    app->show();
    GuideDialog alone;
    GuideDialog guide(app.get());
    alone.show();
    guide.show();
    QApplication::processEvents();
    auto labels = [](GuideDialog &d, const char *name) {
        QList<QLabel *> out;
        for (QLabel *l : d.findChildren<QLabel *>())
            if (l->objectName() == QLatin1String(name))
                out << l;
        return out;
    };
    for (const char *name : {"section", "info", "heading"}) {
        const QList<QLabel *> mine = labels(guide, name), reference = labels(alone, name);
        ASSERT_EQ(mine.size(), reference.size()) << name;
        for (int i = 0; i < mine.size(); ++i) {
            EXPECT_EQ(mine[i]->geometry(), reference[i]->geometry()) << name << " " << i;
            EXPECT_EQ(mine[i]->contentsRect(), reference[i]->contentsRect()) << name << " " << i;
        }
    }
    const QList<QLabel *> sections = labels(guide, "section"), infos = labels(guide, "info");
    EXPECT_EQ(sections[0]->contentsRect().left() + sections[0]->x(),
              infos[0]->contentsRect().left() + infos[0]->x())
        << "a step title stands flush with its text";
}

TEST_F(AppTest, PositionOffEveryScreenFallsBackToTheFirstPlacement) {
    const QRect avail = QGuiApplication::primaryScreen()->availableGeometry();
    const QPoint placed = initial_position(avail.size(), QSize(340, 600));
    seed("\"window_x\": 5000, \"window_y\": 5000, \"window_w\": 400, \"window_h\": 700");
    LogCapture log;
    start();
    // As at first start, moved back inside the screen's right edge for the wider frame.
    EXPECT_EQ(app->pos(), QPoint(std::min(placed.x(), avail.right() + 1 - 400), placed.y()));
    EXPECT_EQ(app->size(), QSize(400, 700)) << "the saved size still applies";
    EXPECT_TRUE(log.contains("INFO zelvora.app: Saved position 5000, 5000 is off every screen; "
                             "placing the window as at first start"))
        << log.lines().join('\n').toStdString();
}

// A saved size beyond the screens is bounded by the largest free area; a frame with less than
// 100 x 50 px on a screen is placed as at first start.
TEST_F(AppTest, RestoredGeometryIsBoundedAndReachable) {
    const QRect avail = QGuiApplication::primaryScreen()->availableGeometry();
    const QPoint placed = initial_position(avail.size(), QSize(340, 600));
    seed("\"window_x\": 0, \"window_y\": 0, \"window_w\": 100000, \"window_h\": 100000");
    start();
    EXPECT_EQ(app->size(), avail.size());
    app.reset();
    seed(QStringLiteral("\"window_x\": %1, \"window_y\": %2, \"window_w\": 400, \"window_h\": 700")
             .arg(avail.right() - 20)
             .arg(avail.bottom() - 10)
             .toUtf8());
    start();
    EXPECT_EQ(app->pos(), QPoint(std::min(placed.x(), avail.right() + 1 - 400), placed.y()))
        << "20 x 10 px on screen is out of reach: placed as at first start, inside the screen";
}

// A move or resize is saved once the window holds still, without waiting for the close
// button: a process ended otherwise keeps where the user put it. Showing it writes nothing.
TEST_F(AppTest, AMoveOrResizeIsSavedWithoutTheClose) {
    start();
    app->show();
    EXPECT_EQ(writes_after([&] { QTest::qWait(800); }), 0) << "shown where it was";
    app->move(60, 70);
    app->resize(350, 610);
    for (int i = 0; i < 100 && DeviceStore([] { return kId; }).window_size().first != 350; ++i)
        QTest::qWait(50);
    DeviceStore reread([] { return kId; });
    EXPECT_EQ(reread.window_position(), qMakePair(60, 70));
    EXPECT_EQ(reread.window_size(), qMakePair(350, 610));
}

// A saved frame partly off its screen comes back whole on it: moved, and shrunk only where
// the screen is smaller than the frame.
TEST(RestoreBounds, AFrameIsFittedIntoTheScreensFreeArea) {
    const QRect screen(0, 0, 1920, 1080);
    const QSize minimum(320, 480);
    const struct {
        const char *name;
        QRect frame, expected;
    } cases[] = {
        {"inside stays", {100, 100, 340, 600}, {100, 100, 340, 600}},
        {"below the bottom edge", {1560, 700, 340, 700}, {1560, 380, 340, 700}},
        {"taller than the screen", {1560, 0, 340, 100000}, {1560, 0, 340, 1080}},
        {"past the right edge", {1800, 100, 340, 600}, {1580, 100, 340, 600}},
        {"above and left", {-50, -30, 340, 600}, {0, 0, 340, 600}},
        {"wider and taller", {10, 10, 5000, 5000}, {0, 0, 1920, 1080}},
        {"on a screen to the right", {2000, 50, 340, 600}, {2000, 50, 340, 600}},
    };
    for (const auto &c : cases) {
        const QRect area =
            QString(c.name).endsWith("to the right") ? QRect(1920, 0, 1280, 1024) : screen;
        EXPECT_EQ(fit_within(c.frame, area, minimum), c.expected) << c.name;
    }
    // A screen smaller than the minimum: the minimum stands, at the area's top-left corner.
    EXPECT_EQ(fit_within({50, 50, 340, 600}, {0, 0, 300, 400}, minimum), QRect(0, 0, 320, 480));
}

TEST_F(AppTest, ASavedFramePartlyOffTheScreenIsRestoredOnIt) {
    const QRect avail = QGuiApplication::primaryScreen()->availableGeometry();
    const struct {
        int y, h;
        QRect expected;
    } cases[] = {
        {avail.height() - 100, 500, {40, avail.bottom() + 1 - 500, 340, 500}},
        {10, 100000, {40, avail.top(), 340, avail.height()}},
    };
    for (const auto &c : cases) {
        seed(QStringLiteral("\"window_x\": 40, \"window_y\": %1, \"window_w\": 340, "
                            "\"window_h\": %2")
                 .arg(c.y)
                 .arg(c.h)
                 .toUtf8());
        start();
        EXPECT_EQ(app->geometry(), c.expected) << c.y << " " << c.h;
        app.reset();
    }
}

// The status line cuts a long error; its tooltip holds the whole message until "Ready".
TEST_F(AppTest, StatusTooltipHoldsTheWholeError) {
    ZelvoraAppProbe p = start();
    const QString message = QStringLiteral("Spracherkennung: no German speech-to-text here: set "
                                           "DEEPGRAM_API_KEY or choose English (close code 4000)");
    emit p.worker()->error_occurred(message);
    EXPECT_TRUE(p.status()->text().endsWith("..."));
    EXPECT_EQ(p.status()->toolTip(), "Error: " + message);
    // ...and the answer pane shows it whole, without hovering, through a new answer's start.
    emit p.worker()->answer_chunk(QString());
    EXPECT_TRUE(p.answer()->toPlainText().contains("Error: " + message))
        << p.answer()->toPlainText().toStdString();
    emit p.worker()->status_changed(WorkerStatus::recording);
    EXPECT_EQ(p.status()->toolTip(), QString());
}

// Each of the worker's statuses shows in the status line in the program's own words.
TEST_F(AppTest, TheWorkersStatusShowsInItsWords) {
    ZelvoraAppProbe p = start();
    const struct {
        WorkerStatus status;
        const char *text;
    } cases[] = {
        {WorkerStatus::recording, "Recording..."},
        {WorkerStatus::thinking, "Thinking..."},
        {WorkerStatus::ready, "Ready"},
    };
    for (const auto &c : cases) {
        emit p.worker()->status_changed(c.status);
        EXPECT_EQ(p.status()->text(), c.text);
    }
}

// A call's answer that failed is shown while the call goes on; the call's next answer is about
// later words and clears it from the pane (an error that ended the recording stays, above).
TEST_F(AppTest, ACallsFailedAnswerLeavesThePaneWithTheNextAnswer) {
    ZelvoraAppProbe p = start();
    const QString failure = QStringLiteral("Antwort: HTTP error 503 from the answer endpoint: the "
                                           "local answer model is busy");
    emit p.worker()->answer_chunk(QString());
    emit p.worker()->answer_chunk(QStringLiteral("Erste Antwort"));
    emit p.worker()->warning_occurred(failure);
    EXPECT_TRUE(p.answer()->toPlainText().contains(failure));
    emit p.worker()->answer_chunk(QString()); // the call's next answer begins
    emit p.worker()->answer_chunk(QStringLiteral("Zweite Antwort"));
    emit p.worker()->answer_done();
    const QString shown = p.answer()->toPlainText();
    EXPECT_TRUE(shown.contains("Zweite Antwort")) << shown.toStdString();
    EXPECT_FALSE(shown.contains(failure)) << shown.toStdString();
}

// The footer's buttons show their whole text at the window's first size and at the smallest.
TEST_F(AppTest, FooterTextsFitAtTheFirstSizeAndTheSmallest) {
    ZelvoraAppProbe p = start();
    p.a.show();
    for (const QSize size : {QSize(340, 600), QSize(320, 480)}) {
        p.a.resize(size);
        QApplication::processEvents();
        ASSERT_EQ(p.a.size(), size);
        for (const QString &text : {QStringLiteral("Anleitung"), QStringLiteral("Einstellungen"),
                                    QString::fromUtf8("🆕")}) {
            QPushButton *b = p.button(text);
            ASSERT_NE(b, nullptr) << text.toStdString();
            EXPECT_GE(b->width(), b->sizeHint().width())
                << text.toStdString() << " at " << size.width();
        }
        for (QLabel *label : p.a.findChildren<QLabel *>()) {
            if (label->isVisibleTo(&p.a) && !label->wordWrap() && !label->text().isEmpty() &&
                label->objectName() != QLatin1String("transcript")) {
                EXPECT_GE(label->width(), label->minimumSizeHint().width())
                    << label->text().toStdString() << " at " << size.width();
            }
        }
    }
}

// An error's own timer puts "Ready" back only over that error, never over what came after.
TEST_F(AppTest, AnEarlierErrorsTimerLeavesALaterStatusAlone) {
    ZelvoraAppProbe p = start();
    emit p.worker()->error_occurred(QStringLiteral("Audio: first"));
    emit p.worker()->status_changed(WorkerStatus::recording);
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 5400)
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(p.status()->text(), "Recording...");
}

// The source beside "T": each stored value shows as its glyph, muted for the microphone and lit
// otherwise; a click moves to the next and stores it at once.
TEST_F(AppTest, AudioSourceCyclesAndIsStoredAtOnce) {
    const struct {
        const char *stored;
        const char *glyph;
        const char *tooltip;
        bool lit;
        const char *after_click;
    } cases[] = {
        {nullptr, "🎙️", "Audioquelle: Mikrofon (Klick: Systemton)", false, "system"},
        {"\"microphone\"", "🎙️", "Audioquelle: Mikrofon (Klick: Systemton)", false, "system"},
        {"\"system\"", "💻", "Audioquelle: Systemton (Klick: Mikrofon + Systemton)", true, "both"},
        {"\"both\"", "🎙️💻", "Audioquelle: Mikrofon + Systemton (Klick: Mikrofon)", true,
         "microphone"},
        {"\"speakers\"", "🎙️", "Audioquelle: Mikrofon (Klick: Systemton)", false, "system"},
    };
    for (const auto &c : cases) {
        seed(c.stored ? QByteArray("\"audio_source\": ") + c.stored : QByteArray());
        ZelvoraAppProbe p = start();
        const QString name = c.stored ? c.stored : "none";
        QPushButton *b = p.audio_source();
        EXPECT_EQ(b->text(), QString::fromUtf8(c.glyph)) << name.toStdString();
        EXPECT_EQ(b->toolTip(), QString::fromUtf8(c.tooltip)) << name.toStdString();
        EXPECT_EQ(b->styleSheet().contains("rgba(10, 132, 255, 200)"), c.lit) << name.toStdString();
        EXPECT_EQ(writes_after([&] { b->click(); }), 1) << name.toStdString();
        EXPECT_EQ(DeviceStore([] { return kId; }).audio_source(), c.after_click)
            << name.toStdString();
        app.reset();
    }
}

// A press stops the read-aloud before it records (the program's own voice is no question), and
// the source shows, fixed, while the recording runs. The speech service here accepts each
// fetch and hangs up after 300 ms: a playback that goes on makes a second fetch.
TEST_F(AppTest, RecordingStopsReadAloudAndFixesTheSource) {
    QTcpServer speech;
    ASSERT_TRUE(speech.listen(QHostAddress::LocalHost));
    int fetches = 0;
    QObject::connect(&speech, &QTcpServer::newConnection, [&] {
        while (QTcpSocket *s = speech.nextPendingConnection()) {
            ++fetches;
            QTimer::singleShot(300, s, [s] {
                s->abort();
                s->deleteLater();
            });
        }
    });
    seed("\"audio_source\": \"both\"");
    store = std::make_shared<DeviceStore>([] { return kId; });
    WorkerOptions options;
    options.base_url = QStringLiteral("https://127.0.0.1:%1").arg(speech.serverPort());
    options.ca_bundle.clear(); // the system's trust: the fetch waits in the TLS handshake
    options.permission = [] { return QStringLiteral("denied"); }; // the press fails at once
    app = std::make_unique<ZelvoraApp>(store, std::make_shared<BackendClient>(), &devices, options,
                                       std::make_unique<NoHotkeys>());
    ZelvoraAppProbe p(*app);

    // Three sentences of 300 characters: three chunks, three fetches.
    QStringList sentences;
    for (int i = 0; i < 3; ++i)
        sentences << QString(299, QChar(u'a' + i)) + u'.';
    emit p.worker()->answer_chunk(sentences.join(u' '));
    emit p.worker()->answer_done();
    p.tts()->click();
    ASSERT_TRUE(p.worker()->is_playing());
    ASSERT_TRUE(pump_until([&] { return fetches == 1; }));

    QSignalSpy errors(p.worker(), &Worker::error_occurred);
    p.mic()->click();
    EXPECT_FALSE(p.audio_source()->isEnabled()) << "the recording keeps its source";
    EXPECT_EQ(p.audio_source()->text(), QString::fromUtf8("🎙️💻"));
    ASSERT_TRUE(pump_until([&] { return !p.worker()->is_playing(); }));
    EXPECT_EQ(fetches, 1) << "the read-aloud went on after the press";

    ASSERT_TRUE(pump_until([&] { return errors.count() == 1; }));
    QApplication::processEvents();
    EXPECT_TRUE(p.audio_source()->isEnabled()) << "the recording is over";
}

// An answer with key points: the window shows them under their heading and copies them so,
// while read-aloud fetches the answer alone, in the answer's own language.
TEST_F(AppTest, KeyPointsAreShownAndCopiedButNotReadAloud) {
    QTcpServer speech;
    ASSERT_TRUE(speech.listen(QHostAddress::LocalHost));
    QByteArray request;
    QObject::connect(&speech, &QTcpServer::newConnection, [&] {
        while (QTcpSocket *s = speech.nextPendingConnection())
            QObject::connect(s, &QTcpSocket::readyRead, s, [s, &request] {
                request += s->readAll();
                if (request.contains("\r\n\r\n") && request.endsWith("}")) {
                    s->abort();
                    s->deleteLater();
                }
            });
    });
    seed("\"language\": \"de\", \"answer_language\": \"en\", \"key_points_language\": \"de\"");
    store = std::make_shared<DeviceStore>([] { return kId; });
    WorkerOptions options;
    options.base_url = QStringLiteral("http://127.0.0.1:%1").arg(speech.serverPort());
    app = std::make_unique<ZelvoraApp>(store, std::make_shared<BackendClient>(), &devices, options,
                                       std::make_unique<NoHotkeys>());
    ZelvoraAppProbe p(*app);
    emit p.worker()->answer_chunk(QStringLiteral("Paris is the capital.\n=== KEY POINTS ===\n"
                                                 "- Paris\n- Hauptstadt"));
    emit p.worker()->answer_done();
    const QString shown = p.answer()->toPlainText();
    EXPECT_TRUE(shown.contains("Stichpunkte")) << shown.toStdString();
    EXPECT_FALSE(shown.contains("KEY POINTS")) << shown.toStdString();
    EXPECT_TRUE(shown.contains("Hauptstadt")) << shown.toStdString();
    p.copy()->click();
    EXPECT_EQ(QApplication::clipboard()->text(),
              "Paris is the capital.\n\n**Stichpunkte**\n- Paris\n- Hauptstadt");
    p.tts()->click();
    ASSERT_TRUE(pump_until([&] { return request.endsWith("}"); }));
    const QByteArray body = request.mid(request.indexOf("\r\n\r\n") + 4);
    EXPECT_EQ(body, R"({"text":"Paris is the capital.","language":"en"})");
    ASSERT_TRUE(pump_until([&] { return !p.worker()->is_playing(); }));
}

// A call's transcript as the worker reports it, a partial and then the final of each turn: the
// window shows every line, and the newest words in view.
TEST_F(AppTest, TheTranscriptShowsEveryLineOfALongCallAndItsNewestWords) {
    ZelvoraAppProbe p = start();
    app->show();
    EXPECT_EQ(p.transcript()->objectName(), "transcript");
    QString text;
    for (int turn = 0; turn < 40; ++turn) {
        text += (turn % 2 ? QStringLiteral("Ich: ") : QString::fromUtf8("Gegenüber: ")) +
                QString::fromUtf8("Satz Nummer %1 des Gesprächs.").arg(turn);
        emit p.worker()->transcript_partial(text + QStringLiteral(" und"));
        emit p.worker()->transcript_final(text);
        text += u'\n';
    }
    text.chop(1);
    EXPECT_EQ(p.transcript()->document()->toPlainText(), text);
    EXPECT_EQ(p.transcript()->document()->blockCount(), 40);
    QScrollBar *bar = p.transcript()->verticalScrollBar();
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum()) << "the newest words in view";
}

// The transcript passes presses and drags on to the window, as the label it replaced did:
// the window is dragged by it.
TEST_F(AppTest, TheTranscriptDragsTheWindow) {
    seed("\"window_x\": 100, \"window_y\": 80");
    ZelvoraAppProbe p = start();
    app->show();
    emit p.worker()->transcript_final(QStringLiteral("Was ist ein Thread?"));
    QWidget *area = p.transcript()->viewport();
    const QPoint origin = app->pos();
    const QPoint press(20, 10);
    send_mouse(area, QEvent::MouseButtonPress, press, Qt::LeftButton, Qt::LeftButton);
    const QPoint step(40, 25);
    QMouseEvent move(QEvent::MouseMove, QPointF(press), QPointF(area->mapToGlobal(press) + step),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(area, &move);
    EXPECT_EQ(app->pos(), origin + step);
    send_mouse(area, QEvent::MouseButtonRelease, press + step, Qt::LeftButton, Qt::NoButton);
}

// The controls that show no text say what they do when pointed at.
TEST_F(AppTest, TheButtonsWithoutTextSayWhatTheyDo) {
    ZelvoraAppProbe p = start();
    for (const char *name : {"winbtn_close", "winbtn_min", "winbtn_max", "mic"}) {
        auto *b = p.a.findChild<QPushButton *>(name);
        ASSERT_NE(b, nullptr) << name;
        EXPECT_FALSE(b->toolTip().isEmpty()) << name;
    }
}

namespace {
// The keys of hosted providers would count as engines: the tests run without them.
class WithoutProviderKeys {
public:
    WithoutProviderKeys() {
        for (const char *name : kNames) {
            _old.push_back(qgetenv(name));
            qunsetenv(name);
        }
    }
    ~WithoutProviderKeys() {
        for (std::size_t i = 0; i < std::size(kNames); ++i)
            if (!_old[i].isEmpty())
                qputenv(kNames[i], _old[i]);
    }

private:
    static constexpr const char *kNames[] = {"DEEPGRAM_API_KEY", "ANTHROPIC_API_KEY",
                                             "OPENAI_API_KEY", "OPENAI_BASE_URL"};
    std::vector<QByteArray> _old;
};

ModelSetupDialog *shown_setup(ZelvoraApp &app) {
    for (ModelSetupDialog *d : app.findChildren<ModelSetupDialog *>())
        if (d->isVisible())
            return d;
    return nullptr;
}
} // namespace

// With the program's own local service and no model there, a press in German says what is
// missing instead of starting a recording that would fail at the service.
TEST_F(AppTest, WithNothingSetUpThePressSaysWhatIsMissing) {
    WithoutProviderKeys keys;
    ZelvoraAppProbe p = start();
    p.mic()->click();
    EXPECT_EQ(p.mic()->property("recording"), QVariant(false));
    EXPECT_EQ(p.status()->text(), "Ready");
    EXPECT_TRUE(p.answer()->toPlainText().contains(QString::fromUtf8(
        "Noch nicht eingerichtet: die Spracherkennung für Deutsch und ein Antwortmodell.")))
        << p.answer()->toPlainText().toStdString();
}

// The first start with nothing set up offers the models beside the window; once a model is
// there it doesn't.
TEST_F(AppTest, FirstStartOffersTheModelsWhileNothingIsSetUp) {
    WithoutProviderKeys keys;
    {
        ZelvoraAppProbe p = start();
        app->show();
        ASSERT_TRUE(pump_until([&] { return shown_setup(*app) != nullptr; }));
        EXPECT_EQ(shown_setup(*app)->windowTitle(), QString::fromUtf8("zelvora — Modelle"));
        // "Modelle…" in the settings: one setup at a time, the first start's goes.
        QPointer<ModelSetupDialog> first = shown_setup(*app);
        int setups = -1;
        QTimer::singleShot(0, [&] {
            setups = static_cast<int>(app->findChildren<ModelSetupDialog *>().size());
            if (auto *modal = qobject_cast<ModelSetupDialog *>(QApplication::activeModalWidget()))
                modal->reject();
        });
        p.open_models();
        EXPECT_TRUE(first.isNull());
        EXPECT_EQ(setups, 1);
        app.reset();
    }
    QDir().mkpath(home.zelvora() + "/models");
    write_file(home.zelvora() + "/models/ggml-base.bin", "x");
    devices.readings = 0;
    start();
    app->show();
    // The device list is read just before the offer, after the first paint.
    ASSERT_TRUE(pump_until([&] { return devices.readings > 0; }));
    QApplication::processEvents();
    EXPECT_EQ(shown_setup(*app), nullptr);
}

// "Auto" sits in the button row as a small pill as high as the buttons beside it, not a box
// stretched to the microphone's height; the source's glyphs are large enough to read, in each
// source, and fit inside their pill.
TEST_F(AppTest, TheAutoMarkIsAPillAndTheSourceGlyphsAreReadable) {
    const auto qt_print = [](const QRect &r) {
        return QStringLiteral("%1x%2 at %3,%4")
            .arg(r.width())
            .arg(r.height())
            .arg(r.x())
            .arg(r.y())
            .toStdString();
    };
    seed("\"audio_source\": \"system\", \"auto_answer\": true");
    ZelvoraAppProbe p = start();
    app->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    auto *mark = app->findChild<QLabel *>("auto_answer");
    ASSERT_NE(mark, nullptr);
    ASSERT_TRUE(mark->isVisible());
    QPushButton *source = p.audio_source();
    auto *screen = app->findChild<QPushButton *>("screen");
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(mark->height(), source->height()) << qt_print(mark->geometry());
    EXPECT_EQ(mark->geometry().center().y(), source->geometry().center().y());
    EXPECT_LE(mark->width(), source->width() + 8) << qt_print(mark->geometry());
    EXPECT_TRUE(mark->styleSheet().contains(
        QStringLiteral("border-radius: %1px").arg(source->height() / 2)))
        << mark->styleSheet().toStdString();
    EXPECT_GE(mark->sizeHint().width(), mark->fontMetrics().horizontalAdvance(mark->text()));
    EXPECT_LE(mark->fontMetrics().horizontalAdvance(mark->text()), mark->contentsRect().width());

    for (const char *kind : {"microphone", "system", "both"}) {
        store->audio_source(QString::fromLatin1(kind));
        source->click();
        source->click();
        source->click(); // round again to the stored one, its look applied
        QApplication::processEvents();
        const QFontMetrics metrics(source->font());
        const QRect glyphs = metrics.boundingRect(source->text());
        EXPECT_GE(metrics.tightBoundingRect(source->text()).height(), 14)
            << kind << ": " << qt_print(metrics.tightBoundingRect(source->text()));
        EXPECT_LE(glyphs.width(), source->contentsRect().width()) << kind;
    }
}

// Read-aloud shows that it plays: the button is lit (by its `playing` property) and offers to
// stop, the status says so; a second click stops it and the look returns, as it does when the
// playback ends by itself. The speech service here takes each fetch and answers nothing until
// told to hang up, so the playback runs until it is stopped or its fetches fail.
TEST_F(AppTest, ReadAloudShowsThatItPlaysAndASecondClickStopsIt) {
    QTcpServer speech;
    ASSERT_TRUE(speech.listen(QHostAddress::LocalHost));
    QList<QTcpSocket *> held;
    bool hang_up = false;
    QObject::connect(&speech, &QTcpServer::newConnection, [&] {
        while (QTcpSocket *s = speech.nextPendingConnection()) {
            if (hang_up) {
                s->abort();
                s->deleteLater();
            } else {
                held << s;
            }
        }
    });
    store = std::make_shared<DeviceStore>([] { return kId; });
    WorkerOptions options;
    options.base_url = QStringLiteral("https://127.0.0.1:%1").arg(speech.serverPort());
    options.ca_bundle.clear();
    app = std::make_unique<ZelvoraApp>(store, std::make_shared<BackendClient>(), &devices, options,
                                       std::make_unique<NoHotkeys>());
    ZelvoraAppProbe p(*app);
    app->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    emit p.worker()->answer_chunk(QStringLiteral("Eins. Zwei. Drei."));
    emit p.worker()->answer_done();
    const QColor idle = p.tts()->palette().color(QPalette::Button);
    const auto lit = [&] { return p.tts()->property("playing").toBool(); };

    QTest::mouseClick(p.tts(), Qt::LeftButton);
    ASSERT_TRUE(pump_until(lit));
    EXPECT_EQ(p.tts()->toolTip(), "Vorlesen beenden");
    EXPECT_EQ(p.status()->text(), "Liest vor...");
    EXPECT_NE(p.tts()->palette().color(QPalette::Button), idle) << "the style sheet lights it";
    ASSERT_TRUE(pump_until([&] { return !held.isEmpty(); }));

    QTest::mouseClick(p.tts(), Qt::LeftButton); // the second click stops it
    ASSERT_TRUE(pump_until([&] { return !lit(); }));
    EXPECT_FALSE(p.worker()->is_playing());
    EXPECT_EQ(p.tts()->toolTip(), "Vorlesen");
    EXPECT_EQ(p.status()->text(), "Ready");
    EXPECT_EQ(p.tts()->palette().color(QPalette::Button), idle);

    // Asked again while it speaks: the answer leaves the pane, and the button still stops the
    // speech.
    QTest::mouseClick(p.tts(), Qt::LeftButton);
    ASSERT_TRUE(pump_until(lit));
    QTest::mouseClick(p.regen(), Qt::LeftButton);
    EXPECT_FALSE(p.copy()->isEnabled());
    EXPECT_TRUE(p.tts()->isEnabled());
    QTest::mouseClick(p.tts(), Qt::LeftButton);
    ASSERT_TRUE(pump_until([&] { return !lit(); }));
    EXPECT_FALSE(p.worker()->is_playing());
    EXPECT_FALSE(p.tts()->isEnabled()) << "nothing to read until an answer is back";
    emit p.worker()->answer_chunk(QStringLiteral("Eins. Zwei. Drei."));
    emit p.worker()->answer_done();

    // Ended by itself (every fetch fails): the look returns too.
    hang_up = true;
    for (QTcpSocket *s : held)
        s->abort();
    QTest::mouseClick(p.tts(), Qt::LeftButton);
    ASSERT_TRUE(pump_until(lit));
    ASSERT_TRUE(pump_until([&] { return !lit(); }, 20000));
    EXPECT_EQ(p.tts()->toolTip(), "Vorlesen");
    EXPECT_EQ(p.status()->text(), "Ready");
}

// The answer's buttons through the presses and the worker's reports of one run: each step
// leaves the buttons its state gives. A recording here fails at its permission probe, which
// the window hears only when it next takes its events, so the recording lasts until then.
TEST_F(AppTest, TheAnswerButtonsFollowEachPressAndReport) {
    store = std::make_shared<DeviceStore>([] { return kId; });
    WorkerOptions options;
    options.base_url = QStringLiteral("https://127.0.0.1:9"); // not the build's own service
    options.permission = [] { return QStringLiteral("denied"); };
    app = std::make_unique<ZelvoraApp>(store, std::make_shared<BackendClient>(), &devices, options,
                                       std::make_unique<NoHotkeys>());
    ZelvoraAppProbe p(*app);
    Worker *w = p.worker();
    const auto answer = [w](const QString &text) {
        emit w->answer_chunk(QString());
        emit w->answer_chunk(text);
    };
    const struct {
        const char *step;
        std::function<void()> act;
        const char *buttons; // copy, regenerate, read aloud, audio source
    } steps[] = {
        {"first start", [] {}, "- - - source"},
        {"an answer streams", [&] { answer(QStringLiteral("Erste")); }, "- - - source"},
        {"its end", [&] { emit w->answer_done(); }, "copy regen tts source"},
        {"regenerate", [&] { p.regen()->click(); }, "- - - source"},
        {"the new answer's end",
         [&] {
             answer(QStringLiteral("Neu"));
             emit w->answer_done();
         },
         "copy regen tts source"},
        {"a press records", [&] { p.mic()->click(); }, "- - - -"},
        {"a call's answer ends while it records",
         [&] {
             answer(QStringLiteral("Im Gespräch"));
             emit w->answer_done();
         },
         "copy - - -"},
        {"the call's next answer streams", [&] { answer(QStringLiteral("Weiter")); }, "- - - -"},
        {"and ends", [&] { emit w->answer_done(); }, "copy - - -"},
        {"the press that stops", [&] { p.mic()->click(); }, "copy regen tts source"},
        {"a press records once more", [&] { p.mic()->click(); }, "- - - -"},
        {"a call's answer streams", [&] { answer(QStringLiteral("Halb")); }, "- - - -"},
        {"the press that stops while it streams", [&] { p.mic()->click(); }, "- - - source"},
        {"the streamed answer's end", [&] { emit w->answer_done(); }, "copy regen tts source"},
        {"a transcription copied", [&] { emit w->transcription_copied(QStringLiteral("Diktat")); },
         "copy - - source"},
        {"a press records again", [&] { p.mic()->click(); }, "- - - -"},
        {"an answer ends while it records",
         [&] {
             answer(QStringLiteral("Noch eine"));
             emit w->answer_done();
         },
         "copy - - -"},
        {"the recording's failure ends it",
         [&] { ASSERT_TRUE(pump_until([&] { return !p.mic()->property("recording").toBool(); })); },
         "copy regen tts source"},
    };
    for (const auto &s : steps) {
        s.act();
        const auto on = [](QPushButton *b, const char *name) {
            return std::string(b->isEnabled() ? name : "-");
        };
        EXPECT_EQ(on(p.copy(), "copy") + " " + on(p.regen(), "regen") + " " + on(p.tts(), "tts") +
                      " " + on(p.audio_source(), "source"),
                  s.buttons)
            << s.step;
        EXPECT_EQ(p.mic()->property("recording").toBool(), !p.audio_source()->isEnabled())
            << s.step << ": the recording look goes with the fixed source";
    }
}

// One reading of the screen at a time: its button rests while the screen is read, and the
// status says so; what the reading ends with (here offscreen, whatever it is) gives it back.
TEST_F(AppTest, TheScreenButtonRestsWhileTheScreenIsRead) {
    store = std::make_shared<DeviceStore>([] { return kId; });
    WorkerOptions options;
    options.base_url = QStringLiteral("https://127.0.0.1:9"); // a question asked fails at once
    app = std::make_unique<ZelvoraApp>(store, std::make_shared<BackendClient>(), &devices, options,
                                       std::make_unique<NoHotkeys>());
    ZelvoraAppProbe p(*app);
    app->show();
    ASSERT_TRUE(p.screen()->isEnabled());
    p.screen()->click();
    EXPECT_FALSE(p.screen()->isEnabled());
    EXPECT_EQ(p.status()->text(), QString::fromUtf8("Bildschirm wird gelesen..."));
    ASSERT_TRUE(pump_until([&] { return p.screen()->isEnabled(); }, 60000))
        << p.status()->text().toStdString();
    EXPECT_NE(p.status()->text(), QString::fromUtf8("Bildschirm wird gelesen..."));
}

// A spoken question answered through the real service: once the answer's first words are
// painted, the dim line under it says where the time went, from the stop to the painted words;
// its tooltip holds the log's whole timings line.
TEST(AppTimings, TheLineUnderTheAnswerShowsItsTimingsOnceItIsPainted) {
    TempHome home;
    AudioHarness audio(QByteArray(3200 * 50, '\0'));
    Backend backend; // scripted: "scripted transcript" at the flush, then its answer
    FakeDevices devices;
    auto store = std::make_shared<DeviceStore>([] { return kId; });
    ZelvoraApp app(store, std::make_shared<BackendClient>(backend.base_url(), 15, test_pki().ca),
                   &devices, worker_options_for(backend), std::make_unique<NoHotkeys>());
    app.show();
    ZelvoraAppProbe p(app);
    auto *line = app.findChild<TimingsLine *>(QStringLiteral("timings"));
    ASSERT_NE(line, nullptr);
    EXPECT_TRUE(line->line().isEmpty()) << "no answer yet";

    p.mic()->click();
    ASSERT_TRUE(pump_until([&] { return p.status()->text() == "Recording..."; }));
    pump(500);
    p.mic()->click();
    ASSERT_TRUE(pump_until([&] { return !line->line().isEmpty(); }, 30000))
        << p.status()->text().toStdString();
    EXPECT_TRUE(p.answer()->toPlainText().contains("Scripted answer"))
        << p.answer()->toPlainText().toStdString();
    const QString shown = line->line();
    for (const char *stage : {"Stopp → Anfrage ", " · Token ", " · gezeigt "})
        EXPECT_TRUE(shown.contains(QString::fromUtf8(stage))) << shown.toStdString();
    EXPECT_FALSE(shown.contains(QString::fromUtf8("–")))
        << "every stage came: " << shown.toStdString();
    EXPECT_TRUE(line->toolTip().contains("stop->first painted word"))
        << line->toolTip().toStdString();
    EXPECT_TRUE(line->isVisible());
    // One line, as wide as the window lets it be: cut, never wrapped or widening the window.
    EXPECT_LE(line->height(), line->fontMetrics().height() + 4);
    EXPECT_LE(line->width(), app.width());
}

// A call's turn the program ended by itself counts from the other side's last word and names
// its drafts; a stage that never came is a dash.
TEST(AppTimings, ACallsTurnCountsFromTheLastWordAndNamesItsDrafts) {
    QuestionTimings t;
    t.stop = 10.0;
    t.decided = 10.36;
    t.request = 10.31;
    t.first_token = 10.52;
    t.drafts_started = 2;
    t.drafts_dropped = 1;
    EXPECT_EQ(TimingsLine::text_of(t),
              QString::fromUtf8("Letztes Wort → entschieden 0.36 · Anfrage 0.31 · Token 0.52 · "
                                "gezeigt – s · Entwürfe 2, 1 verworfen"));
    EXPECT_EQ(TimingsLine::text_of(QuestionTimings{}), QString()) << "nothing to count from";
}

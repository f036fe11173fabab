#include "shell/window_geometry.h"

#include "core/logging.h"
#include "core/store.h"
#include "shell/frameless.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace zelvora {

WindowGeometry::WindowGeometry(QWidget &window, DeviceStore &store)
    : QObject(&window)
    , _window(window)
    , _store(store) {
    _still.setSingleShot(true);
    _still.setInterval(500);
    connect(&_still, &QTimer::timeout, this, &WindowGeometry::_save_if_changed);
}

void WindowGeometry::restore() {
    QWidget &w = _window;
    const QPoint placed = w.pos();
    const auto [x, y] = _store.window_position();
    if (x >= 0 && y >= 0)
        w.move(x, y);
    const auto [width, height] = _store.window_size();
    // No bigger than the largest screen's free area: a size from a larger screen, or a
    // damaged file, would otherwise cost gigabytes of window.
    QSize most;
    for (QScreen *s : QGuiApplication::screens())
        most = most.expandedTo(s->availableGeometry().size());
    if (width > 0 && height > 0)
        w.resize(most.isValid() ? QSize(width, height).boundedTo(most) : QSize(width, height));
    // A frame with less than 100 x 50 px on any screen (a screen since removed, a smaller
    // one) would be out of reach: the first-start placement stands instead.
    const QList<QScreen *> screens = QGuiApplication::screens();
    const bool reachable =
        screens.isEmpty() || std::any_of(screens.begin(), screens.end(), [&w](QScreen *s) {
            const QRect on_screen = s->availableGeometry().intersected(w.frameGeometry());
            return on_screen.width() >= 100 && on_screen.height() >= 50;
        });
    if (!reachable) {
        qCInfo(lcApp).noquote()
            << QStringLiteral("Saved position %1, %2 is off every screen; placing the window "
                              "as at first start")
                   .arg(x)
                   .arg(y);
        w.move(placed);
    }
    // Partly off its screen (saved on a larger one, or beside a screen since gone): moved, and
    // shrunk where it must be, into the free area of the screen that holds most of it.
    QScreen *holder = nullptr;
    int most_area = -1;
    for (QScreen *s : screens) {
        const QRect on_screen = s->availableGeometry().intersected(w.frameGeometry());
        if (on_screen.width() * on_screen.height() > most_area) {
            most_area = on_screen.width() * on_screen.height();
            holder = s;
        }
    }
    if (holder && (x >= 0 || width > 0))
        w.setGeometry(fit_within(w.geometry(), holder->availableGeometry(), w.minimumSize()));
    _saved = w.geometry();
    _restored = true;
}

void WindowGeometry::changed() {
    if (_restored)
        _still.start();
}

void WindowGeometry::save_now() {
    _still.stop();
    _store.window_position({_window.x(), _window.y()});
    _store.window_size({_window.width(), _window.height()});
}

void WindowGeometry::_save_if_changed() {
    if (_window.geometry() == _saved || !_window.isVisible())
        return;
    _saved = _window.geometry();
    _store.window_position({_window.x(), _window.y()});
    _store.window_size({_window.width(), _window.height()});
}

} // namespace zelvora

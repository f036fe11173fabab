#include "shell/frameless.h"

#include <QEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace zelvora {

QRect fit_within(const QRect &frame, const QRect &area, const QSize &minimum) {
    const QSize size = frame.size().boundedTo(area.size()).expandedTo(minimum);
    const int x = std::max(area.left(), std::min(frame.x(), area.right() + 1 - size.width()));
    const int y = std::max(area.top(), std::min(frame.y(), area.bottom() + 1 - size.height()));
    return QRect(QPoint(x, y), size);
}

FramelessBehaviour::FramelessBehaviour(QWidget *window)
    : QObject(window)
    , _window(window) {
    _window->setMouseTracking(true);
    _window->installEventFilter(this);
}

void FramelessBehaviour::track_hover_on(QWidget *surface) {
    surface->setMouseTracking(true);
}

bool FramelessBehaviour::in_resize_zone(const QPoint &pos) const {
    return pos.x() >= _window->width() - RESIZE_MARGIN &&
           pos.y() >= _window->height() - RESIZE_MARGIN;
}

void FramelessBehaviour::toggle_maximize() {
    if (_normal_geometry) {
        _window->setGeometry(*_normal_geometry);
        _normal_geometry.reset();
        return;
    }
    _normal_geometry = _window->geometry();
    if (QScreen *screen = QGuiApplication::primaryScreen())
        _window->setGeometry(screen->availableGeometry());
}

bool FramelessBehaviour::eventFilter(QObject *watched, QEvent *event) {
    if (watched != _window)
        return false;
    switch (event->type()) {
    case QEvent::MouseButtonPress:
        _press(static_cast<QMouseEvent *>(event));
        return true;
    case QEvent::MouseMove:
        _move(static_cast<QMouseEvent *>(event));
        return true;
    case QEvent::MouseButtonRelease:
        _release();
        return true;
    default:
        return false;
    }
}

bool FramelessBehaviour::system_moves(const QString &platform_name) {
    return platform_name.startsWith(QLatin1String("wayland"));
}

void FramelessBehaviour::_press(QMouseEvent *event) {
    if (event->button() != Qt::LeftButton)
        return;
    // The compositor moves the window: ours would be ignored. When it can't, the window
    // tracks the drag itself, as everywhere else.
    QWindow *handle = _window->windowHandle();
    if (handle && system_moves(QGuiApplication::platformName())) {
        const bool started = in_resize_zone(event->position().toPoint())
                                 ? handle->startSystemResize(Qt::RightEdge | Qt::BottomEdge)
                                 : handle->startSystemMove();
        if (started)
            return;
    }
    const QPoint global = event->globalPosition().toPoint();
    if (in_resize_zone(event->position().toPoint())) {
        _resizing = true;
        _resize_origin = global;
        _resize_size = _window->size();
    } else {
        _drag_pos = global - _window->frameGeometry().topLeft();
    }
}

void FramelessBehaviour::_move(QMouseEvent *event) {
    if (!(event->buttons() & Qt::LeftButton)) {
        _window->setCursor(in_resize_zone(event->position().toPoint()) ? Qt::SizeFDiagCursor
                                                                       : Qt::ArrowCursor);
        return;
    }
    const QPoint global = event->globalPosition().toPoint();
    if (_resizing && _resize_origin && _resize_size) {
        const QPoint delta = global - *_resize_origin;
        _window->resize(std::max(_window->minimumWidth(), _resize_size->width() + delta.x()),
                        std::max(_window->minimumHeight(), _resize_size->height() + delta.y()));
    } else if (_drag_pos) {
        _window->move(global - *_drag_pos);
    }
}

void FramelessBehaviour::_release() {
    _drag_pos.reset();
    _resizing = false;
}

} // namespace zelvora

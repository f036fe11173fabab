#pragma once
// What a window frame would give a frameless window: moving by dragging its background,
// resizing from its bottom-right corner (with the diagonal cursor there) and a maximise
// toggle. Installed on the window as an event filter; it sees the mouse events that reach
// the window itself, that is, those no child control takes for itself.

#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include <optional>

class QWidget;
class QMouseEvent;

namespace zelvora {

// `frame` moved and, where it must be, shrunk to lie within `area` (a screen's free area): a
// saved frame from a larger screen or a damaged file keeps every control on the screen. Never
// smaller than `minimum`; a side of `area` shorter than that keeps the frame at the area's
// top or left edge.
QRect fit_within(const QRect &frame, const QRect &area, const QSize &minimum);

class FramelessBehaviour : public QObject {
    Q_OBJECT
public:
    static constexpr int RESIZE_MARGIN = 10; // side of the resize corner, in pixels

    // Installs itself on `window`, which owns it, and turns on the window's mouse tracking.
    explicit FramelessBehaviour(QWidget *window);

    // Hover moves over `surface` (a child that covers the window, such as its central
    // widget) reach the window too, so the cursor shows the corner there. Qt drops hover
    // moves at a child without mouse tracking instead of passing them to its parent.
    void track_hover_on(QWidget *surface);

    // Whether the window system moves and resizes windows itself (Wayland: a client can't
    // place its own window), so that a press hands the drag to it.
    static bool system_moves(const QString &platform_name);

    // Whether a point in window coordinates lies in the resize corner.
    bool in_resize_zone(const QPoint &pos) const;
    // The whole available area of the primary screen, and back to the geometry before.
    void toggle_maximize();
    bool is_maximized() const { return _normal_geometry.has_value(); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _press(QMouseEvent *event);
    void _move(QMouseEvent *event);
    void _release();

    QWidget *_window;
    std::optional<QPoint> _drag_pos; // the press's global position minus the window's corner
    bool _resizing = false;
    std::optional<QPoint> _resize_origin;
    std::optional<QSize> _resize_size;
    std::optional<QRect> _normal_geometry; // while maximised by the toggle
};

} // namespace zelvora

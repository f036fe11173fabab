#pragma once
// WindowGeometry: where the window stands and how large it is, across runs. What the settings
// hold comes back bounded by the screens and on one of them; a move or resize is saved once the
// window has held still briefly, so that it survives an end without the close button (a killed
// process, a crash, the session's end). GUI thread.

#include <QObject>
#include <QRect>
#include <QTimer>

class QWidget;

namespace zelvora {

class DeviceStore;

class WindowGeometry : public QObject {
public:
    // The window is the parent; `store` must outlive this.
    WindowGeometry(QWidget &window, DeviceStore &store);

    // The stored position and size, from the window's first placement: the construction's last
    // step. Moves and resizes before it are the construction's own and are not saved.
    void restore();
    // The window moved or changed its size: saved once it holds still.
    void changed();
    // The close: the position, then the size, now.
    void save_now();

private:
    void _save_if_changed();

    QWidget &_window;
    DeviceStore &_store;
    QTimer _still; // the window has held still
    QRect _saved;  // as the settings hold it (or as restored)
    bool _restored = false;
};

} // namespace zelvora

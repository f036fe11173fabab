#pragma once
// ScreenShot: the screen the window is on, without this program's own windows. Where the
// program may grab the screen itself (X11, Windows, macOS) its windows step aside for the
// moment of the grab and come back without taking the focus; on Wayland the desktop's
// screenshot portal takes it.

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

namespace zelvora {

class ScreenShot : public QObject {
    Q_OBJECT
public:
    using Done = std::function<void(const QImage &image, const QString &failure)>;

    explicit ScreenShot(QWidget *window);

    // Takes the screenshot; `done` runs on the GUI thread with the image, or a null image and
    // why there is none. A call while one is under way is refused with a reason. GUI thread.
    void take(Done done);

    // How long the program's windows stay away before the grab: the window system redraws
    // what they covered in that time.
    static constexpr int kSettleMs = 150;

private:
    void _grab();
    void _finish(const QImage &image, const QString &failure);

    QPointer<QWidget> _window;
    QList<QPointer<QWidget>> _hidden;
    Done _done;
    bool _busy = false;
};

} // namespace zelvora

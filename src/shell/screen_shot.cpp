#include "shell/screen_shot.h"

#include "platform/desktop_screenshot.h"

#include <QApplication>
#include <QPixmap>
#include <QScreen>
#include <QTimer>

namespace zelvora {

namespace {

bool owned_by(const QWidget *w, const QWidget *owner) {
    for (; w; w = w->parentWidget())
        if (w == owner)
            return true;
    return false;
}

} // namespace

ScreenShot::ScreenShot(QWidget *window)
    : QObject(window)
    , _window(window) {}

void ScreenShot::take(Done done) {
    if (_busy) {
        done({}, QStringLiteral("ein Bildschirmfoto wird schon aufgenommen"));
        return;
    }
    _busy = true;
    _done = std::move(done);
    // The window and the windows it owns step aside. A dialog stays: hiding one that runs
    // modal would end it.
    _hidden.clear();
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->isVisible() && !w->isMinimized() && owned_by(w, _window) &&
            (w->windowType() == Qt::Window || w->windowType() == Qt::Tool)) {
            _hidden << w;
            w->hide();
        }
    if (screenshots_through_desktop()) {
        desktop_screenshot(this, [this](const QString &path, const QString &failure) {
            QImage image;
            if (failure.isEmpty() && !image.load(path))
                return _finish({},
                               QStringLiteral("das Bildschirmfoto %1 ist nicht lesbar").arg(path));
            _finish(image, failure);
        });
        return;
    }
    QTimer::singleShot(kSettleMs, this, &ScreenShot::_grab);
}

void ScreenShot::_grab() {
    QScreen *screen = _window ? _window->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return _finish({}, QStringLiteral("kein Bildschirm gefunden"));
    const QPixmap shot = screen->grabWindow(0);
    if (shot.isNull())
        return _finish({}, QStringLiteral("das System gibt den Bildschirm nicht heraus (%1)")
                               .arg(QGuiApplication::platformName()));
    _finish(shot.toImage(), {});
}

void ScreenShot::_finish(const QImage &image, const QString &failure) {
    for (const QPointer<QWidget> &w : _hidden)
        if (w) {
            // Back where they were, without taking the focus from the program the user is in.
            const bool before = w->testAttribute(Qt::WA_ShowWithoutActivating);
            w->setAttribute(Qt::WA_ShowWithoutActivating, true);
            w->show();
            w->setAttribute(Qt::WA_ShowWithoutActivating, before);
        }
    _hidden.clear();
    _busy = false;
    Done done = std::move(_done);
    _done = nullptr;
    if (done)
        done(image, failure);
}

} // namespace zelvora

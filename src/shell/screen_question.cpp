#include "shell/screen_question.h"

#include "pipeline/worker.h"
#include "shell/screen_shot.h"

#include <QImage>
#include <QLocale>
#include <QWidget>

namespace zelvora {

ScreenQuestion::ScreenQuestion(QWidget *window, Worker &worker, std::function<bool()> recording)
    : QObject(window)
    , _worker(worker)
    , _shot(new ScreenShot(window))
    , _recording(std::move(recording)) {
    _shot->setParent(this);
    connect(&_worker, &Worker::screen_read, this, &ScreenQuestion::_on_read);
}

void ScreenQuestion::ask() {
    if (_reading)
        return;
    _reading = true;
    emit reading_changed(true);
    _shot->take(
        [this](const QImage &image, const QString &failure) { _on_captured(image, failure); });
}

void ScreenQuestion::_on_captured(const QImage &image, const QString &failure) {
    if (!failure.isEmpty())
        return _on_read({}, QStringLiteral("kein Bildschirmfoto: %1").arg(failure));
    _worker.read_screen(image);
}

void ScreenQuestion::_on_read(const QString &text, const QString &failure) {
    _reading = false;
    emit reading_changed(false);
    const bool recording = _recording();
    if (!failure.isEmpty()) {
        emit failed(QStringLiteral("Bildschirm: %1").arg(failure), recording);
        return;
    }
    _note = QStringLiteral("Bildschirm: %1 Zeichen")
                .arg(QLocale(QLocale::German).toString(text.size()));
    emit asking(recording);
    _worker.ask_with_screen(text);
}

} // namespace zelvora

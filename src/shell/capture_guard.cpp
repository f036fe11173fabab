/*
 * Keeps one hide-or-show switch in force on the program's top-level windows. An application-wide
 * filter catches windows as they appear or get a new native handle, while set_enabled goes over
 * those already on screen; both end in _apply_to. The shared report starts as the system's support
 * and gives way to the first failure until the switch is flipped.
 */
#include "shell/capture_guard.h"

#include <QLoggingCategory>

#include <QApplication>
#include <QEvent>
#include <QWidget>

// Its own category: the window's start-up lines stay as they were.
Q_LOGGING_CATEGORY(lcCapture, "zelvora.capture")

namespace zelvora {

CaptureGuard::CaptureGuard(std::shared_ptr<CaptureExclusion> exclusion, bool enabled,
                           QObject *parent)
    : QObject(parent)
    , _exclusion(std::move(exclusion))
    , _enabled(enabled)
    , _report(_exclusion->support()) {
    qApp->installEventFilter(this);
}

CaptureGuard::~CaptureGuard() {
    if (qApp)
        qApp->removeEventFilter(this);
}

QString CaptureGuard::log_text(const CaptureReport &report) {
    if (report.state == CaptureState::applied)
        return QStringLiteral("Hidden from screen capture");
    return QStringLiteral("Cannot hide from screen capture here: %1")
        .arg(QString::fromStdString(report.reason));
}

void CaptureGuard::log_state() const {
    if (!_enabled) {
        qCInfo(lcCapture).noquote()
            << QStringLiteral("Not hiding from screen capture: turned off in the settings");
        return;
    }
    qCInfo(lcCapture).noquote() << log_text(_report);
    // log_text drops the reason of an applied report, so a caveat needs its own line.
    if (_report.state == CaptureState::applied && !_report.reason.empty())
        qCInfo(lcCapture).noquote() << QStringLiteral("Screen capture caveat: %1")
                                           .arg(QString::fromStdString(_report.reason));
}

void CaptureGuard::set_enabled(bool enabled) {
    if (enabled == _enabled)
        return;
    // The report is reset before the loop, so a failure met while reapplying survives. Hidden
    // windows are left out here and get the new setting at their next Show.
    _enabled = enabled;
    // A failure belonged to the windows as they were; turning it on again tries afresh.
    _report = _exclusion->support();
    for (QWidget *window : QApplication::topLevelWidgets())
        if (window->isVisible() && window->internalWinId())
            _apply_to(window);
    emit report_changed();
}

bool CaptureGuard::eventFilter(QObject *watched, QEvent *event) {
    const QEvent::Type type = event->type();
    if (type != QEvent::Show && type != QEvent::WinIdChange)
        return false;
    if (!watched->isWidgetType())
        return false;
    // The filter sees plain QObjects too; the isWidgetType check makes this cast valid.
    auto *widget = static_cast<QWidget *>(watched);
    if (widget->isWindow() && widget->internalWinId())
        _apply_to(widget);
    return false;
}

void CaptureGuard::_apply_to(QWidget *window) {
    const CaptureReport result =
        _exclusion->apply(static_cast<std::uintptr_t>(window->internalWinId()), _enabled);
    // Successes leave the report alone, and after one failure later ones are neither logged nor
    // signalled.
    if (result.state != CaptureState::failed || _report.state == CaptureState::failed)
        return;
    _report = result;
    qCWarning(lcCapture).noquote() << log_text(_report);
    emit report_changed();
}

} // namespace zelvora

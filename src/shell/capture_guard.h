#pragma once
// Applies the screen-capture exclusion to every top-level window of the program: the main
// window, its dialogs, combo-box popups and tooltips. An application-wide event filter sees
// each window's Show and, whenever its native window is made anew (a change of window flags
// recreates it), its WinIdChange; the exclusion belongs to the native window, so it is
// applied again then.

#include "platform/capture_exclusion.h"

#include <QObject>
#include <QString>

#include <memory>

class QWidget;

namespace zelvora {

class CaptureGuard : public QObject {
    Q_OBJECT
public:
    // Installs itself on the application; `enabled` is the `hide_from_capture` setting.
    CaptureGuard(std::shared_ptr<CaptureExclusion> exclusion, bool enabled,
                 QObject *parent = nullptr);
    ~CaptureGuard() override;

    bool enabled() const { return _enabled; }
    // Applies the exclusion to every window shown now, or removes it from them.
    void set_enabled(bool enabled);
    // What holds: the system's support until a window fails, then that failure.
    const CaptureReport &report() const { return _report; }

    // The log line for a report: "Hidden from screen capture" or "Cannot hide from screen
    // capture here: {reason}".
    static QString log_text(const CaptureReport &report);
    // The state at start, to the log ("zelvora.capture").
    void log_state() const;

signals:
    void report_changed();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _apply_to(QWidget *window);

    std::shared_ptr<CaptureExclusion> _exclusion;
    bool _enabled;
    CaptureReport _report;
};

} // namespace zelvora

#pragma once
// The built-in guide: how to use the overlay, tips and frequent questions, in German; and the
// settings that go beyond the window's own rows.

#include "platform/capture_exclusion.h"

#include <QDialog>

class QCheckBox;
class QLabel;
class QVBoxLayout;

namespace zelvora {

class CaptureGuard;
class DeviceStore;

class GuideDialog : public QDialog {
    Q_OBJECT
public:
    explicit GuideDialog(QWidget *parent = nullptr);
};

// "Einstellungen": hiding from screen capture with what holds on this system. Every change is
// stored at once, as the window's controls are.
class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    SettingsDialog(DeviceStore &store, CaptureGuard &capture, QWidget *parent = nullptr);

    // The capture section's state line for a report, and for the setting turned off.
    static QString capture_state_text(bool enabled, const CaptureReport &report);

private:
    void _on_capture_toggled(bool checked);
    void _show_capture_state();

    DeviceStore &_store;
    CaptureGuard &_capture;
    QVBoxLayout *_layout = nullptr;
    QCheckBox *_capture_box = nullptr;
    QLabel *_capture_state = nullptr;
};

} // namespace zelvora

#pragma once
// The built-in guide: how to use the overlay, tips and frequent questions, in German; and the
// settings that go beyond the window's own rows.

#include "platform/capture_exclusion.h"

#include <QDialog>

#include <functional>

class QCheckBox;
class QKeySequenceEdit;
class QLabel;
class QVBoxLayout;

namespace zelvora {

class CaptureGuard;
class DeviceStore;

class GuideDialog : public QDialog {
    Q_OBJECT
public:
    // `hotkey`: the combination in use, in the platform's own text, when it isn't the first
    // one (the step that names the hotkey then names it); empty: the first one.
    explicit GuideDialog(QWidget *parent = nullptr, const QString &hotkey = {});
};

// The window's hotkey as the settings dialog sees it.
struct HotkeySettings {
    std::function<QString()> current; // the combination held, in Qt's portable text
    std::function<QString()> state;   // what holds, as the dialog shows it
    // Registers a combination in its place; the empty text, or why it was refused.
    std::function<QString(const QString &)> change;
    // While the field has the focus it records keys: the hotkey must neither fire nor keep
    // its keys from the field. Both may be left empty.
    std::function<void()> pause;
    std::function<void()> resume;
};

// "Einstellungen": hiding from screen capture with what holds on this system, and the
// hotkey. Every change is stored at once, as the window's controls are.
class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    // Without `hotkey`'s functions the hotkey section is left out.
    SettingsDialog(DeviceStore &store, CaptureGuard &capture, QWidget *parent = nullptr,
                   HotkeySettings hotkey = {});
    ~SettingsDialog() override;

    // The capture section's state line for a report, and for the setting turned off.
    static QString capture_state_text(bool enabled, const CaptureReport &report);

private:
    void _on_capture_toggled(bool checked);
    void _show_capture_state();
    void _on_hotkey_edited();
    bool eventFilter(QObject *watched, QEvent *event) override;
    void _start_recording_keys();
    void _stop_recording_keys();

    DeviceStore &_store;
    CaptureGuard &_capture;
    QVBoxLayout *_layout = nullptr;
    QCheckBox *_capture_box = nullptr;
    QLabel *_capture_state = nullptr;
    HotkeySettings _hotkey;
    QKeySequenceEdit *_hotkey_edit = nullptr;
    QLabel *_hotkey_state = nullptr;
    bool _recording_keys = false;
};

} // namespace zelvora

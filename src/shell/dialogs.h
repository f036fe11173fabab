#pragma once
// The built-in guide: how to use the overlay, tips and frequent questions, in German; and the
// settings that go beyond the window's own rows.

#include "core/user_context.h"
#include "platform/capture_exclusion.h"

#include <QDialog>

#include <functional>

class QCheckBox;
class QKeyEvent;
class QKeySequenceEdit;
class QLabel;
class QPlainTextEdit;
class QTimer;
class QVBoxLayout;

namespace zelvora {

class CaptureGuard;
class DeviceStore;

class GuideDialog : public QDialog {
    Q_OBJECT
public:
    // `hotkey`, `screen_hotkey`: the combinations in use, in the platform's own text as
    // "Einstellungen" shows them; empty: the first ones.
    explicit GuideDialog(QWidget *parent = nullptr, const QString &hotkey = {},
                         const QString &screen_hotkey = {});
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

// One hotkey's field in "Einstellungen". While it has the focus it records keys: it takes
// the keyboard, and the window's hotkeys rest.
class HotkeyField : public QWidget {
    Q_OBJECT
public:
    // `name`: the field's object name; its state line is `name` + "_state".
    HotkeyField(HotkeySettings settings, const QString &name, QWidget *parent = nullptr);
    ~HotkeyField() override;

private:
    void _on_edited();
    bool eventFilter(QObject *watched, QEvent *event) override;
    void _key_pressed(QKeyEvent *event);
    void _start_recording_keys();
    void _stop_recording_keys();

    HotkeySettings _hotkey;
    QKeySequenceEdit *_edit = nullptr;
    QLabel *_state = nullptr;
    bool _recording_keys = false;
};

// "Einstellungen": hiding from screen capture with what holds on this system, the two
// hotkeys, and "Über mich". Every change is stored at once, as the window's controls are.
class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    // Without a hotkey's functions its section is left out.
    SettingsDialog(DeviceStore &store, CaptureGuard &capture, QWidget *parent = nullptr,
                   HotkeySettings hotkey = {}, HotkeySettings screen_hotkey = {});
    ~SettingsDialog() override;

    // The capture section's state line for a report, and for the setting turned off.
    static QString capture_state_text(bool enabled, const CaptureReport &report);

    // Takes a file's text as "Über mich" (what "Datei wählen…" does once a file is chosen).
    void load_about_file(const QString &path);

signals:
    // "Modelle…": the window opens the models' setup over this dialog.
    void models_requested();

private:
    void _on_capture_toggled(bool checked);
    void _show_capture_state();
    void _build_about_section();
    void _save_about();
    void _show_about_state(const QString &failure);

    DeviceStore &_store;
    CaptureGuard &_capture;
    UserContext _about;
    QVBoxLayout *_layout = nullptr;
    QCheckBox *_capture_box = nullptr;
    QLabel *_capture_state = nullptr;
    QCheckBox *_log_screen_box = nullptr;
    QPlainTextEdit *_about_edit = nullptr;
    QLabel *_about_state = nullptr;
    QTimer *_about_timer = nullptr;
};

} // namespace zelvora

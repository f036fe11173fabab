#pragma once
// HotkeyBinding: one of the window's global hotkeys (the recording toggle, the screen). It
// holds the platform's registration of its combination, says what holds for the settings
// dialog, changes to a new combination only once that one is registered, and rests while a
// settings field records keys.

#include "core/mailbox.h"
#include "platform/global_hotkey.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace zelvora {

class HotkeyBinding {
public:
    // `name`: how the log names it ("hotkey", "screen hotkey"). `on_press` runs on the GUI
    // thread of `context`, never while the binding rests. `store` keeps a changed combination
    // (Qt's portable text). `hotkey` null: the platform's own for `combination`.
    // `purpose`: what the desktop and the system know it by.
    HotkeyBinding(QString name, HotkeyPurpose purpose, KeyCombination combination,
                  std::unique_ptr<GlobalHotkey> hotkey, QObject *context,
                  std::function<void()> on_press, std::function<void(const QString &)> store);
    ~HotkeyBinding();

    // Registers the combination; a failure is logged and said by state().
    void start();
    void stop();
    // Registers `portable_text` in place of the combination held now and stores it. Returns
    // the empty text, or why it was refused; the old combination then stays.
    QString change(const QString &portable_text);
    // While a settings field records keys: presses do nothing, and a combination that takes
    // its keys is let go so that the field gets them.
    void pause();
    void resume();

    KeyCombination combination() const { return _combination; }
    QString portable() const;
    // What holds, as the settings dialog shows it ("Registriert: Strg+Umschalt+R").
    QString state() const { return _state; }

private:
    void _registered(const std::string &how);
    QString _registered_text(const std::string &how) const;
    void _pressed();
    GlobalHotkey::Warning _warn() const;

    QString _name;
    HotkeyPurpose _purpose;
    KeyCombination _combination;
    std::unique_ptr<GlobalHotkey> _hotkey;
    Mailbox _mailbox; // the platform thread's presses reach the GUI thread through it
    std::function<void()> _on_press;
    std::function<void(const QString &)> _store;
    QString _state;
    bool _paused = false;
    bool _let_go = false;
};

} // namespace zelvora

#include "shell/hotkey_binding.h"

#include "core/logging.h"

#include <QKeySequence>
#include <QThread>

#include <utility>

namespace zelvora {

HotkeyBinding::HotkeyBinding(QString name, HotkeyPurpose purpose, KeyCombination combination,
                             std::unique_ptr<GlobalHotkey> hotkey, QObject *context,
                             std::function<void()> on_press,
                             std::function<void(const QString &)> store)
    : _name(std::move(name))
    , _purpose(purpose)
    , _combination(combination)
    , _hotkey(hotkey ? std::move(hotkey) : make_global_hotkey(combination, purpose))
    , _on_press(std::move(on_press))
    , _store(std::move(store)) {
    _mailbox.moveToThread(context->thread());
}

HotkeyBinding::~HotkeyBinding() {
    stop();
}

GlobalHotkey::Warning HotkeyBinding::_warn() const {
    return [](const std::string &warning) {
        qCWarning(lcApp).noquote() << QString::fromStdString(warning);
    };
}

// On the platform's thread: only hands the press to the GUI thread.
void HotkeyBinding::_pressed() {
    _mailbox.post([this] {
        if (!_paused)
            _on_press();
    });
}

// The platform says how it holds the combination; a way it gave up on first is a warning.
void HotkeyBinding::start() {
    try {
        _registered(_hotkey->start([this] { _pressed(); }, _warn()));
    } catch (const std::exception &e) {
        qCWarning(lcApp).noquote()
            << QStringLiteral("Could not register %1: %2").arg(_name, QString::fromUtf8(e.what()));
        _state = QStringLiteral("Kein Hotkey: %1").arg(QString::fromUtf8(e.what()));
    }
}

void HotkeyBinding::stop() {
    try {
        _hotkey->stop();
    } catch (...) {
    }
}

QString HotkeyBinding::portable() const {
    return QString::fromStdString(portable_text(_combination));
}

// The new combination is registered before the old one is let go, so that a refusal leaves
// the user with the hotkey they had.
QString HotkeyBinding::change(const QString &portable_text) {
    KeyCombination combination;
    try {
        combination = parse_hotkey(portable_text.toStdString());
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
    std::unique_ptr<GlobalHotkey> fresh = make_global_hotkey(combination, _purpose);
    std::string how;
    try {
        how = fresh->change_to([this] { _pressed(); }, _warn());
    } catch (const HotkeyKeptByDesktopError &e) {
        // The desktop holds the shortcut and kept its own combination: its own settings are
        // where it changes, opened where the desktop offers that.
        qCWarning(lcApp).noquote()
            << QStringLiteral("Could not register %1: %2").arg(_name, QString::fromUtf8(e.what()));
        const bool opened = _hotkey->configure();
        return QString::fromUtf8("der Desktop behält seine Tastenkombination (%1); %2")
            .arg(QString::fromStdString(e.trigger()),
                 opened ? QString::fromUtf8("sein Dialog für Tastenkürzel ist geöffnet")
                        : QString::fromUtf8("ändern lässt sie sich in seinen Einstellungen"));
    } catch (const std::exception &e) {
        QString reason = QString::fromUtf8(e.what());
        qCWarning(lcApp).noquote()
            << QStringLiteral("Could not register %1: %2").arg(_name, reason);
        try {
            fresh->stop();
        } catch (...) {
        }
        if (dynamic_cast<const HotkeyTakenError *>(&e))
            return QString::fromUtf8("ein anderes Programm belegt diese Tastenkombination");
        return reason;
    }
    stop();
    _hotkey = std::move(fresh);
    // The field is still recording: the new combination holds once it is done.
    if (_paused && _hotkey->takes_keys()) {
        stop();
        _let_go = true;
    }
    _combination = combination;
    _store(QString::fromStdString(zelvora::portable_text(combination)));
    _registered(how);
    return {};
}

// "Hotkey registered: <ctrl>+<shift>+r" in the log, and what holds for the dialog.
void HotkeyBinding::_registered(const std::string &how) {
    QString capitalised = _name;
    capitalised[0] = capitalised[0].toUpper();
    qCInfo(lcApp).noquote()
        << QStringLiteral("%1 registered: %2").arg(capitalised, QString::fromStdString(how));
    _state = _registered_text(how);
}

// The settings dialog's line for the combination that holds, named as the platform names it
// ("Strg+Umschalt+R"); where the desktop holds it, it says so and how the desktop names it.
QString HotkeyBinding::_registered_text(const std::string &how) const {
    const QString native = QKeySequence::fromString(portable(), QKeySequence::PortableText)
                               .toString(QKeySequence::NativeText);
    const QString text = QString::fromStdString(how);
    const QString marker = QStringLiteral("the desktop has it as ");
    if (!text.contains(QLatin1String("global shortcuts portal")))
        return QStringLiteral("Registriert: %1").arg(native);
    const qsizetype at = text.indexOf(marker);
    if (at < 0)
        return QStringLiteral("Registriert über den Desktop: %1").arg(native);
    const QString desktops = text.mid(at + marker.size()).chopped(1); // up to the ")"
    return QStringLiteral("Registriert über den Desktop: %1 (dort: %2)").arg(native, desktops);
}

void HotkeyBinding::pause() {
    if (_paused)
        return;
    _paused = true;
    if (_hotkey->takes_keys()) {
        stop();
        _let_go = true;
    }
}

// A combination let go is held again by a fresh registration: not every platform's listener
// can start twice.
void HotkeyBinding::resume() {
    if (!_paused)
        return;
    _paused = false;
    if (std::exchange(_let_go, false)) {
        _hotkey = make_global_hotkey(_combination, _purpose);
        start();
    }
}

} // namespace zelvora

#include "shell/dialogs.h"

#include "core/store.h"
#include "platform/global_hotkey.h"
#include "shell/capture_guard.h"
#include "shell/language_settings.h"
#include "shell/service_settings.h"
#include "shell/styles.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

namespace zelvora {

namespace {

// Heading and body of one guide step or FAQ item. Both point to UTF-8 string literals, so nothing
// is freed.
struct Entry {
    const char *title;
    const char *text;
};

// The texts name the window's parts as the window shows them, and keys as "Einstellungen"
// names them; %1 and %2 are the hotkeys in use.
const Entry kSteps[] = {
    {"1. Mikrofon wählen",
     "Wähle im Dropdown oben dein gewünschtes Eingabegerät aus. zelvora merkt es sich für den "
     "nächsten Start."},
    {"2. Aufnahme starten", "Klicke auf den Mikrofon-Button oder nutze den Hotkey (%1)."},
    {"3. Frage sprechen",
     "Sprich deine Frage laut aus. Die Sprache wird live in Text umgewandelt und im "
     "Transkriptfeld angezeigt."},
    {"4. Aufnahme stoppen",
     "Klicke erneut auf den Mikrofon-Button. Die AI analysiert deine Frage und generiert eine "
     "Antwort."},
    {"5. Antwort nutzen",
     "Die Antwort erscheint im Antwortfeld darunter. Kopiere sie mit 📋 oder lass sie mit 🔄 "
     "neu generieren."},
    {"6. Transkriptions-Modus",
     "Aktiviere den T-Button neben dem Mikrofon, um nur zu transkribieren. "
     "Der Text wird direkt in die Zwischenablage kopiert — ohne AI-Antwort."},
    {"7. Vorlesen",
     "🔊 liest die Antwort vor. Solange es vorliest, leuchtet der Button und die Statuszeile "
     "sagt es; ein zweiter Klick („Vorlesen beenden“) hält an."},
    {"8. Was zelvora hört",
     "Der Button neben dem T wählt, was eine Aufnahme hört: 🎙️ dein Mikrofon, 💻 den Ton "
     "des Computers (das Gegenüber in einem Anruf) oder 🎙️💻 beides. Jeder Klick wechselt "
     "zum nächsten."},
    {"9. Antworten von selbst",
     "Mit 💻 oder 🎙️💻 und „Antworten, wenn das Gegenüber fragt“ in "
     "„Einstellungen“ "
     "beginnt die Antwort von selbst, sobald das Gegenüber eine Frage oder Bitte beendet; die "
     "Aufnahme läuft weiter. „Auto“ neben dem Button zeigt, dass das gerade gilt."},
    {"10. Bildschirm lesen",
     "🖥️ (oder der Hotkey %2) liest den Text deines Bildschirms: ohne Aufnahme beantwortet "
     "zelvora, was er zeigt; während einer Aufnahme geht er mit der Frage."},
    {"11. Neues Gespräch",
     "Jede Frage geht mit den bisherigen Fragen und Antworten des Gesprächs. 🆕 („Neues "
     "Gespräch“) beginnt ein neues: die nächste Frage kommt ohne sie."},
    {"12. Über dich und woher die Antworten kommen",
     "In „Einstellungen“ trägst du unter „Über mich“ Lebenslauf, Stellenanzeige oder Notizen "
     "ein; sie gehen mit jeder Frage. Unter „Antworten von“ wählst du diesen Computer (zelvora "
     "startet seinen eigenen Dienst mit den Modellen in ~/.zelvora/models und den Schlüsseln, "
     "die du dort einträgst) oder einen gehosteten Dienst. Dort änderst du auch die Hotkeys."},
};

const char *const kTips[] = {
    "Sprich klar und deutlich für bessere Transkription",
    "Wechsle den Antwortmodus: Interview, Alltag oder Quiz",
    "Passe die Antwortlänge an: Kurz, Mittel oder Lang",
    "Ändere die Schriftgröße mit den −/+ Buttons",
    "Ziehe am Fensterrand unten rechts zum Vergrößern",
    "Hotkey funktioniert auch wenn das Fenster minimiert ist",
};

const Entry kFaq[] = {
    {"Was sind die Antwort-Modi?",
     "Interview: souveräne Antworten für Bewerbungsgespräche. Alltag: wie einem Freund erklärt. "
     "Quiz: kurze Fakten im Wusstest-du-Stil."},
    {"Was ist der Transkriptions-Modus?",
     "Im Transkriptions-Modus wird deine Sprache nur transkribiert und in die Zwischenablage "
     "kopiert — ohne AI-Antwort."},
    {"Werden meine Daten gespeichert?",
     "Transkripte und Antworten werden lokal gespeichert. Audio wird nur während der Aufnahme "
     "verarbeitet und nicht gespeichert."},
};

// Returns a label without a parent; it gets its owner when it is added to a layout that belongs to
// a widget. A null object_name leaves the name unset. The text is copied into a QString, so the
// caller's buffer may be temporary.
QLabel *label(const char *text, const char *object_name, bool wrap) {
    auto *l = new QLabel(QString::fromUtf8(text));
    if (object_name)
        l->setObjectName(QString::fromUtf8(object_name));
    l->setWordWrap(wrap);
    return l;
}

// A combination as "Einstellungen" shows it: the platform's own names ("Strg+Umschalt+R").
QString native_key_text(const char *portable) {
    return QKeySequence::fromString(QString::fromLatin1(portable), QKeySequence::PortableText)
        .toString(QKeySequence::NativeText);
}

// The dialog's own way out, beside the window system's close control and Escape.
QHBoxLayout *close_row(QDialog *dialog) {
    auto *row = new QHBoxLayout;
    row->setContentsMargins(24, 8, 24, 14);
    row->addStretch();
    auto *close = new QPushButton(QString::fromUtf8("Schließen"));
    close->setObjectName(QStringLiteral("dialog_close"));
    close->setCursor(Qt::PointingHandCursor);
    close->setAutoDefault(false);
    QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::accept);
    row->addWidget(close);
    return row;
}

} // namespace

GuideDialog::GuideDialog(QWidget *parent, const QString &hotkey, const QString &screen_hotkey)
    : QDialog(parent) {
    setWindowTitle(QString::fromUtf8("zelvora — Anleitung"));
    setFixedWidth(440);
    setMinimumHeight(400);
    setMaximumHeight(600);
    setStyleSheet(DIALOG_STYLE);

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto *scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setStyleSheet(SCROLL_AREA_STYLE);

    auto *content = new QWidget;
    auto *layout = new QVBoxLayout(content);
    layout->setSpacing(6);
    layout->setContentsMargins(24, 20, 24, 20);

    layout->addWidget(label("So nutzt du zelvora", "heading", false));
    layout->addSpacing(8);
    for (const Entry &step : kSteps) {
        layout->addWidget(label(step.title, "section", false));
        QString text = QString::fromUtf8(step.text);
        if (text.contains(QLatin1String("%1")))
            text = text.arg(hotkey.isEmpty() ? native_key_text(kDefaultHotkeyText) : hotkey);
        if (text.contains(QLatin1String("%2")))
            text.replace(QLatin1String("%2"), screen_hotkey.isEmpty()
                                                  ? native_key_text(kDefaultScreenHotkeyText)
                                                  : screen_hotkey);
        layout->addWidget(label(text.toUtf8().constData(), "info", true));
        layout->addSpacing(4);
    }

    layout->addSpacing(8);
    layout->addWidget(label("TIPPS & TRICKS", "section", false));
    for (const char *tip : kTips)
        layout->addWidget(label((std::string("• ") + tip).c_str(), "info", true));

    layout->addSpacing(12);
    layout->addWidget(label("FAQ", "section", false));
    for (const Entry &faq : kFaq) {
        QLabel *question = label(faq.title, nullptr, true);
        question->setStyleSheet(GUIDE_QUESTION_STYLE);
        layout->addWidget(question);
        layout->addWidget(label(faq.text, "info", true));
    }
    layout->addStretch();

    scroll->setWidget(content);
    // The scroll area would paint its viewport and content in the light palette colours;
    // the dialog's dark background shows through instead.
    scroll->viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);
    outer->addWidget(scroll);
    outer->addLayout(close_row(this));
}

// The settings are moved into _hotkey first, and the body then reads the current combination and
// the state text from the member, not from the emptied parameter.
HotkeyField::HotkeyField(HotkeySettings settings, const QString &name, QWidget *parent)
    : QWidget(parent)
    , _hotkey(std::move(settings)) {
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    _edit = new QKeySequenceEdit(
        QKeySequence::fromString(_hotkey.current(), QKeySequence::PortableText));
    _edit->setObjectName(name);
    connect(_edit, &QKeySequenceEdit::editingFinished, this, &HotkeyField::_on_edited);
    // Focus and hide events reach the inner edit, not this widget, so they have to be watched
    // through a filter.
    _edit->installEventFilter(this);
    // The placeholder belongs to the line edit inside QKeySequenceEdit. If none is found, the
    // field just goes without the hint.
    if (auto *line = _edit->findChild<QLineEdit *>())
        line->setPlaceholderText(QString::fromUtf8("Tastenkombination drücken"));
    layout->addWidget(_edit);
    _state = label("", "state", true);
    _state->setObjectName(name + QStringLiteral("_state"));
    _state->setText(_hotkey.state());
    layout->addWidget(_state);
}

HotkeyField::~HotkeyField() {
    // The edit, deleted after this field's members, loses its focus as it goes and says its
    // editing finished: that must not reach a field whose hotkey is gone.
    QObject::disconnect(_edit, nullptr, this, nullptr);
    _stop_recording_keys();
}

// A refused combination leaves the old one registered; the field shows it again. The
// combinations are named as the platform names them ("Strg+Umschalt+R").
void HotkeyField::_on_edited() {
    const QKeySequence sequence = _edit->keySequence();
    // An empty field is no request to remove the hotkey: change is not called and the registered
    // combination stays.
    if (sequence.isEmpty())
        return;
    const QString wanted = sequence.toString(QKeySequence::PortableText);
    if (wanted == _hotkey.current())
        return;
    // An empty result means the combination was accepted; otherwise it holds the reason for the
    // refusal. Combinations are exchanged in portable text, which does not depend on the display
    // language.
    const QString refused = _hotkey.change(wanted);
    if (refused.isEmpty()) {
        _state->setText(_hotkey.state());
        return;
    }
    const QKeySequence kept =
        QKeySequence::fromString(_hotkey.current(), QKeySequence::PortableText);
    // If "Ctrl+Alt+K" is refused while "Ctrl+Shift+R" is registered, the line names the first as
    // not taken, the second as kept, then the reason. Passing the three values in one arg call
    // keeps a percent sign in one of them from being taken for a placeholder.
    _state->setText(QString::fromUtf8("%1 nicht übernommen, %2 bleibt: %3")
                        .arg(sequence.toString(QKeySequence::NativeText),
                             kept.toString(QKeySequence::NativeText), refused));
    _edit->setKeySequence(kept);
}

// The field records keys while it has the focus. It then takes the whole keyboard, so that a
// combination another program holds reaches it too (and is refused with the reason), and the
// window's own hotkeys are paused.
//
// The keys are taken here, before the edit's own recording (which joins what is typed within
// a second into one sequence of up to four and takes Escape and Tab as keys): one combination
// is one hotkey and is registered at once; Escape leaves the field with the combination held;
// Tab and Shift+Tab go on to the neighbouring control; a click anywhere else leaves it too.
bool HotkeyField::eventFilter(QObject *watched, QEvent *event) {
    if (watched == _edit) {
        switch (event->type()) {
        case QEvent::FocusIn:
            _start_recording_keys();
            break;
        case QEvent::FocusOut:
        case QEvent::Hide:
            _stop_recording_keys();
            break;
        case QEvent::KeyPress:
            _key_pressed(static_cast<QKeyEvent *>(event));
            return true;
        case QEvent::KeyRelease:
            return true;
        default:
            break;
        }
    } else if (_recording_keys && event->type() == QEvent::MouseButtonPress) {
        auto *target = qobject_cast<QWidget *>(watched);
        if (target && target != _edit && !_edit->isAncestorOf(target))
            _edit->clearFocus();
    }
    return QWidget::eventFilter(watched, event);
}

void HotkeyField::_key_pressed(QKeyEvent *event) {
    const Qt::KeyboardModifiers held =
        event->modifiers() &
        (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier);
    const int key = event->key();
    const bool plain = (held & ~Qt::ShiftModifier) == Qt::NoModifier;
    if (key == Qt::Key_Escape && held == Qt::NoModifier) {
        _edit->setKeySequence(
            QKeySequence::fromString(_hotkey.current(), QKeySequence::PortableText));
        _edit->clearFocus();
        return;
    }
    if ((key == Qt::Key_Tab || key == Qt::Key_Backtab) && plain) {
        QWidget *next = _edit->nextInFocusChain();
        const bool forward = key == Qt::Key_Tab && held == Qt::NoModifier;
        // The edit's own line edit is in the chain behind it; the neighbour is what follows.
        QWidget *w = forward ? next : _edit->previousInFocusChain();
        while (w && w != _edit &&
               (_edit->isAncestorOf(w) || !(w->focusPolicy() & Qt::TabFocus) ||
                !w->isVisibleTo(window()) || !w->isEnabled()))
            w = forward ? w->nextInFocusChain() : w->previousInFocusChain();
        if (w && w != _edit)
            w->setFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        return;
    }
    switch (key) {
    case Qt::Key_Control:
    case Qt::Key_Shift:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
    case Qt::Key_unknown:
        return; // a combination is still being held together
    default:
        break;
    }
    _edit->setKeySequence(QKeySequence(QKeyCombination(held, Qt::Key(key))));
    emit _edit->editingFinished(); // as the edit itself ends a recording: _on_edited takes it
}

void HotkeyField::_start_recording_keys() {
    if (_recording_keys)
        return;
    _recording_keys = true;
    if (_hotkey.pause)
        _hotkey.pause();
    _edit->grabKeyboard();
    qApp->installEventFilter(this); // a click elsewhere ends the recording
}

void HotkeyField::_stop_recording_keys() {
    if (!_recording_keys)
        return;
    _recording_keys = false;
    qApp->removeEventFilter(this);
    _edit->releaseKeyboard();
    if (_hotkey.resume)
        _hotkey.resume();
}

SettingsDialog::SettingsDialog(DeviceStore &store, CaptureGuard &capture, QWidget *parent,
                               HotkeySettings hotkey, HotkeySettings screen_hotkey)
    : QDialog(parent)
    , _store(store)
    , _capture(capture)
    , _about(QFileInfo(store.path()).absolutePath()) {
    setWindowTitle(QString::fromUtf8("zelvora — Einstellungen"));
    setFixedWidth(440);
    // Its first height shows every section; on a smaller screen, or made smaller, the
    // sections scroll instead of being drawn over one another.
    setMinimumHeight(400);
    resize(440, 720);
    setStyleSheet(SETTINGS_DIALOG_STYLE);

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto *scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("settings_scroll"));
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(SCROLL_AREA_STYLE);
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("settings_content"));
    scroll->setWidget(content);
    scroll->viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);
    outer->addWidget(scroll, 1);
    outer->addLayout(close_row(this));

    _layout = new QVBoxLayout(content);
    _layout->setSpacing(6);
    _layout->setContentsMargins(24, 20, 24, 20);
    _layout->addWidget(label("Einstellungen", "heading", false));
    _layout->addSpacing(8);

    _layout->addWidget(label("BILDSCHIRMFREIGABE", "section", false));
    _capture_box = new QCheckBox(QStringLiteral("Vor Bildschirmaufnahmen verbergen"));
    _capture_box->setObjectName(QStringLiteral("hide_from_capture"));
    connect(_capture_box, &QCheckBox::toggled, this, &SettingsDialog::_on_capture_toggled);
    _layout->addWidget(_capture_box);
    _capture_state = label("", "state", true);
    _layout->addWidget(_capture_state);
    _show_capture_state();
    connect(&_capture, &CaptureGuard::report_changed, this, &SettingsDialog::_show_capture_state);

    if (hotkey.change) {
        _layout->addSpacing(12);
        _layout->addWidget(label("HOTKEY", "section", false));
        _layout->addWidget(label("Startet und stoppt die Aufnahme aus jedem Programm. "
                                 "Strg, Alt oder Meta mit einem Buchstaben, einer Ziffer, "
                                 "F1–F24 oder der Leertaste; Umschalt nach Wunsch.",
                                 "info", true));
        _layout->addWidget(new HotkeyField(std::move(hotkey), QStringLiteral("hotkey"), this));
    }
    if (screen_hotkey.change) {
        _layout->addSpacing(12);
        _layout->addWidget(label("BILDSCHIRM", "section", false));
        _layout->addWidget(label("Liest den Text des Bildschirms auf diesem Rechner: ohne "
                                 "Aufnahme beantwortet zelvora, was er zeigt; während einer "
                                 "Aufnahme geht er mit der Frage.",
                                 "info", true));
        _layout->addWidget(
            new HotkeyField(std::move(screen_hotkey), QStringLiteral("screen_hotkey"), this));
    }
    _log_screen_box =
        new QCheckBox(QString::fromUtf8("Bildschirmtext vollständig im Sitzungsprotokoll"));
    _log_screen_box->setObjectName(QStringLiteral("log_screen_text"));
    _log_screen_box->setChecked(_store.log_screen_text());
    connect(_log_screen_box, &QCheckBox::toggled, this,
            [this](bool on) { _store.log_screen_text(on); });
    _layout->addWidget(_log_screen_box);

    _layout->addSpacing(12);
    _layout->addWidget(label("GESPRÄCH", "section", false));
    _layout->addWidget(label("Mit „System“ oder „Beides“: endet das Gegenüber eine Frage oder "
                             "Bitte, beginnt die Antwort von selbst; die Aufnahme läuft weiter.",
                             "info", true));
    auto *auto_answer = new QCheckBox(QString::fromUtf8("Antworten, wenn das Gegenüber fragt"));
    auto_answer->setObjectName(QStringLiteral("auto_answer"));
    auto_answer->setChecked(_store.auto_answer());
    connect(auto_answer, &QCheckBox::toggled, this, [this](bool on) { _store.auto_answer(on); });
    _layout->addWidget(auto_answer);

    auto *models = new QPushButton(QString::fromUtf8("Modelle…")); // the local engines' setup
    models->setObjectName(QStringLiteral("models"));
    connect(models, &QPushButton::clicked, this, &SettingsDialog::models_requested);
    _layout->addWidget(models);
    _layout->addSpacing(12);
    _layout->addWidget(new LanguageSettings(_store, this));

    _build_about_section();
    _layout->addSpacing(12);
    _layout->addWidget(new ServiceSettingsSection(_store, this));
    _layout->addStretch();
}

// "Über mich": what the user tells about themselves goes with every question. Kept when the
// typing pauses and when the dialog closes; a chosen file's text takes the field's place.
void SettingsDialog::_build_about_section() {
    _layout->addSpacing(12);
    _layout->addWidget(label("ÜBER MICH", "section", false));
    _layout->addWidget(label("Lebenslauf, Stellenanzeige, Notizen: geht mit jeder Frage an die "
                             "Antwort (höchstens 20.000 Zeichen).",
                             "info", true));
    _about_edit = new QPlainTextEdit(_about.read());
    _about_edit->setObjectName(QStringLiteral("about_me"));
    _about_edit->setFixedHeight(90);
    _layout->addWidget(_about_edit);
    auto *choose = new QPushButton(QString::fromUtf8("Datei wählen…"));
    choose->setObjectName(QStringLiteral("about_me_file"));
    connect(choose, &QPushButton::clicked, this, [this] {
        const QString path = QFileDialog::getOpenFileName(
            this, QString::fromUtf8("Über mich: Datei wählen"), QDir::homePath(),
            QStringLiteral("Text (*.md *.markdown *.txt);;Alle Dateien (*)"));
        if (!path.isEmpty())
            load_about_file(path);
    });
    _layout->addWidget(choose);
    _about_state = label("", "state", true);
    _about_state->setObjectName(QStringLiteral("about_me_state"));
    _layout->addWidget(_about_state);
    _show_about_state({});
    _about_timer = new QTimer(this);
    _about_timer->setSingleShot(true);
    _about_timer->setInterval(500);
    connect(_about_timer, &QTimer::timeout, this, &SettingsDialog::_save_about);
    connect(_about_edit, &QPlainTextEdit::textChanged, _about_timer, qOverload<>(&QTimer::start));
}

// On a load error the field and the saved text stay untouched and only the state line changes.
void SettingsDialog::load_about_file(const QString &path) {
    const UserContext::Loaded loaded = UserContext::load_file(path);
    if (!loaded.error.isEmpty()) {
        _show_about_state(loaded.error);
        return;
    }
    _about_edit->setPlainText(loaded.text);
    // setPlainText has just started the timer through textChanged. Saving directly stops it again,
    // so the file's text is written at once and only once.
    _save_about();
}

void SettingsDialog::_save_about() {
    // Cancels a pending timeout, which would otherwise write the same text again. It also leaves
    // the timer inactive, which the destructor takes as nothing left to save.
    _about_timer->stop();
    _show_about_state(_about.write(_about_edit->toPlainText()));
}

// An empty failure means success. The kept text is then read back, so the line describes what is
// stored and not what the field holds.
void SettingsDialog::_show_about_state(const QString &failure) {
    if (!failure.isEmpty()) {
        _about_state->setText(QString::fromUtf8("Nicht gespeichert: %1").arg(failure));
        return;
    }
    const QString kept = _about.read();
    // The German locale groups thousands with a dot: 1234 is shown as "1.234 Zeichen". The count
    // is in UTF-16 units, so an emoji outside the basic plane counts as two.
    _about_state->setText(
        kept.isEmpty() ? QString::fromUtf8("Leer: die Fragen gehen ohne Hintergrund.")
                       : QString::fromUtf8("Gespeichert in %1 (%2 Zeichen)")
                             .arg(_about.path(), QLocale(QLocale::German).toString(kept.size())));
}

QString SettingsDialog::capture_state_text(bool enabled, const CaptureReport &report) {
    QString reason = QString::fromStdString(report.reason);
    if (!enabled)
        return QStringLiteral("Ausgeschaltet: Das Fenster ist in Aufnahmen und "
                              "Bildschirmfreigaben zu sehen.");
    switch (report.state) {
    case CaptureState::applied:
        if (reason.isEmpty())
            return QStringLiteral("Aktiv: Das Fenster fehlt in Aufnahmen und Bildschirmfreigaben.");
        return QStringLiteral("Aktiv, mit Einschränkung: %1").arg(reason);
    case CaptureState::degraded:
        return QString::fromUtf8("Nicht verborgen (das System könnte es nur schwärzen): %1")
            .arg(reason);
    case CaptureState::unsupported:
        return QString::fromUtf8("Auf diesem System nicht möglich: %1").arg(reason);
    case CaptureState::failed:
        return QStringLiteral("Fehlgeschlagen: %1").arg(reason);
    }
    return reason;
}

// What was typed last is kept whatever way the dialog closes.
SettingsDialog::~SettingsDialog() {
    // An active timer means edits newer than the last save. The child widgets still exist in this
    // body, so _save_about can read the field and set the state line.
    if (_about_timer->isActive())
        _save_about();
}

void SettingsDialog::_on_capture_toggled(bool checked) {
    _store.hide_from_capture(checked);
    _capture.set_enabled(checked);
    // set_enabled returns without a signal when the guard already has this value, so the line is
    // refreshed here in any case.
    _show_capture_state();
}

// Where the system offers no way to hide a window, the box can't be ticked: it shows what
// holds (not hidden) and says why, while the setting itself is kept for a system that can.
void SettingsDialog::_show_capture_state() {
    const CaptureReport &report = _capture.report();
    _capture_state->setText(capture_state_text(_capture.enabled(), report));
    const bool possible = report.state != CaptureState::unsupported;
    const QSignalBlocker quiet(_capture_box);
    _capture_box->setEnabled(possible);
    _capture_box->setChecked(possible && _capture.enabled());
    _capture_box->setToolTip(possible ? QString()
                                      : QString::fromUtf8("Auf diesem System nicht möglich: %1")
                                            .arg(QString::fromStdString(report.reason)));
}

} // namespace zelvora

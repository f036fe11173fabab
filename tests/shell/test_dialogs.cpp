// The guide dialog's content and size limits; "Über mich" in the settings.

#include "core/store.h"
#include "core/user_context.h"
#include "shell/capture_guard.h"
#include "shell/dialogs.h"
#include "support/qt_print.h"
#include "support/temp_home.h"
#include "support/wait.h"

#include <QAbstractButton>
#include <QApplication>
#include <QColor>
#include <QComboBox>
#include <QFile>
#include <QImage>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace zelvora;
using namespace zelvora::test;

namespace {
// Searches the whole tree below the dialog, not just its direct children, and keeps the order in
// which findChildren walks it. An index into the result is therefore a position among the labels
// sharing that object name, and moving a label in the dialog shifts the indexes used below.
QStringList texts(const GuideDialog &d, const char *object_name) {
    QStringList out;
    for (QLabel *l : d.findChildren<QLabel *>())
        if (l->objectName() == QLatin1String(object_name))
            out << l->text();
    return out;
}
} // namespace

TEST(GuideDialog, ContentInOrder) {
    GuideDialog d;
    EXPECT_EQ(d.windowTitle(), QString::fromUtf8("zelvora — Anleitung"));
    EXPECT_EQ(texts(d, "heading"), QStringList{"So nutzt du zelvora"});

    const QStringList sections = texts(d, "section");
    ASSERT_EQ(sections.size(), 12 + 2);
    EXPECT_EQ(sections[0], QString::fromUtf8("1. Mikrofon wählen"));
    EXPECT_EQ(sections[5], "6. Transkriptions-Modus");
    EXPECT_EQ(sections[12], "TIPPS & TRICKS");
    EXPECT_EQ(sections[13], "FAQ");

    const QStringList info = texts(d, "info");
    ASSERT_EQ(info.size(), 12 + 6 + 3);
    EXPECT_EQ(
        info[5],
        QString::fromUtf8("Aktiviere den T-Button neben dem Mikrofon, um nur zu transkribieren. "
                          "Der Text wird direkt in die Zwischenablage kopiert — ohne AI-Antwort."));
    for (int i = 12; i < 18; ++i)
        EXPECT_TRUE(info[i].startsWith(QString::fromUtf8("• "))) << info[i].toStdString();
    EXPECT_EQ(info[15], QString::fromUtf8("• Ändere die Schriftgröße mit den −/+ Buttons"));

    const QStringList questions = texts(d, "");
    ASSERT_EQ(questions.size(), 3);
    EXPECT_EQ(questions[2], "Werden meine Daten gespeichert?");
}

// Everything a newcomer meets in the window and in "Einstellungen" is explained, each in the
// words the window itself uses; keys are named as the settings name them, areas in German.
TEST(GuideDialog, ExplainsEveryControlInTheWindowsOwnWords) {
    const QString all = [] {
        GuideDialog d;
        QStringList out;
        for (QLabel *l : d.findChildren<QLabel *>())
            out << l->text();
        return out.join('\n');
    }();
    const struct {
        const char *topic;
        const char *text;
    } topics[] = {
        {"the source pill: microphone", "🎙️"},
        {"the source pill: the computer's sound", "💻"},
        {"the source pill: both", "🎙️💻"},
        {"the screen", "🖥️"},
        {"a new conversation", "🆕"},
        {"a new conversation, by name", "Neues Gespräch"},
        {"about me", "„Über mich“"},
        {"answering by itself", "„Antworten, wenn das Gegenüber fragt“"},
        {"the automatic answer's mark", "„Auto“"},
        {"reading aloud", "🔊"},
        {"reading aloud stops", "Vorlesen beenden"},
        {"where answers come from", "„Antworten von“"},
        {"the models of the own service", "~/.zelvora/models"},
        {"the settings", "„Einstellungen“"},
        {"the recording hotkey as the settings name it", "Strg+Umschalt+R"},
        {"the screen's hotkey as the settings name it", "Strg+Umschalt+E"},
        {"the transcript's area", "Transkriptfeld"},
        {"the answer's area", "Antwortfeld"},
    };
    for (const auto &t : topics)
        EXPECT_TRUE(all.contains(QString::fromUtf8(t.text)))
            << t.topic << ": no \"" << t.text << "\" in\n"
            << all.toStdString();
    for (const char *mixed : {"Transcript-Bereich", "Answer-Bereich", "Refresh-Button",
                              "Clipboard-Button", "Ctrl+", "Shift+", "Cmd+"})
        EXPECT_FALSE(all.contains(QString::fromUtf8(mixed))) << mixed;
}

// The steps that name a hotkey name the one in use once it was changed.
TEST(GuideDialog, NamesTheHotkeysInUse) {
    EXPECT_EQ(texts(GuideDialog(), "info")[1],
              "Klicke auf den Mikrofon-Button oder nutze den Hotkey (Strg+Umschalt+R).");
    const QStringList changed = texts(
        GuideDialog(nullptr, QStringLiteral("Strg+Alt+K"), QStringLiteral("Strg+Alt+B")), "info");
    EXPECT_EQ(changed[1], "Klicke auf den Mikrofon-Button oder nutze den Hotkey (Strg+Alt+K).");
    EXPECT_TRUE(changed.join('\n').contains("Strg+Alt+B"));
    EXPECT_FALSE(changed.join('\n').contains("Strg+Umschalt+E"));
}

TEST(GuideDialog, FixedWidthScrollingHeight) {
    GuideDialog d;
    // Equal minimum and maximum pin the width, while the height may vary between 400 and 600.
    EXPECT_EQ(d.minimumWidth(), 440);
    EXPECT_EQ(d.maximumWidth(), 440);
    EXPECT_EQ(d.minimumHeight(), 400);
    EXPECT_EQ(d.maximumHeight(), 600);
    auto *scroll = d.findChild<QScrollArea *>();
    ASSERT_NE(scroll, nullptr);
    EXPECT_TRUE(scroll->widgetResizable());
    EXPECT_TRUE(scroll->styleSheet().contains("width: 4px"));
}

// What is typed is kept when the typing pauses and when the dialog closes; a chosen file's
// text takes its place, and a file that can't serve is refused with the reason.
TEST(SettingsDialog, AboutMeIsKeptAsTypedAndAFileIsTakenOrRefused) {
    TempHome home;
    DeviceStore store([] { return QStringLiteral("dev-about"); });
    CaptureGuard guard(make_capture_exclusion(), false, nullptr);
    const QString kept = home.zelvora() + "/context.md";
    QTemporaryDir files;
    write_file(files.path() + "/cv.md", "# Lebenslauf\n\nEntwicklerin seit 2015.\n");
    write_file(files.path() + "/big.md", QByteArray(UserContext::kMaxChars + 1, 'x'));
    {
        SettingsDialog d(store, guard);
        auto *about = d.findChild<QPlainTextEdit *>("about_me");
        auto *state = d.findChild<QLabel *>("about_me_state");
        ASSERT_TRUE(about && state);
        EXPECT_EQ(state->text(), QString::fromUtf8("Leer: die Fragen gehen ohne Hintergrund."));
        about->setPlainText(QStringLiteral("Entwicklerin"));
        ASSERT_TRUE(pump_until([&] { return read_file(kept) == "Entwicklerin\n"; }));
        EXPECT_EQ(state->text(), QStringLiteral("Gespeichert in %1 (12 Zeichen)").arg(kept));

        d.load_about_file(files.path() + "/big.md");
        EXPECT_EQ(state->text(),
                  QString::fromUtf8("Nicht gespeichert: big.md ist länger als 20.000 Zeichen."));
        EXPECT_EQ(read_file(kept), "Entwicklerin\n");
        d.load_about_file(files.path() + "/cv.md");
        EXPECT_EQ(about->toPlainText(), "# Lebenslauf\n\nEntwicklerin seit 2015.");
        EXPECT_EQ(read_file(kept), "# Lebenslauf\n\nEntwicklerin seit 2015.\n");
        about->appendPlainText(QStringLiteral("Berlin."));
    } // closed before the pause: kept all the same
    EXPECT_EQ(read_file(kept), "# Lebenslauf\n\nEntwicklerin seit 2015.\nBerlin.\n");
    SettingsDialog again(store, guard);
    EXPECT_EQ(again.findChild<QPlainTextEdit *>("about_me")->toPlainText(),
              "# Lebenslauf\n\nEntwicklerin seit 2015.\nBerlin.");
}

namespace {

// A hotkey field between two other fields, with a hotkey that takes every combination.
struct FieldRig {
    QWidget window;
    QLineEdit *before = new QLineEdit;
    QLineEdit *after = new QLineEdit;
    QLabel *background = new QLabel(QStringLiteral("Text"));
    QString held = QStringLiteral("Ctrl+Shift+R");
    QStringList changes;
    HotkeyField *field = nullptr;

    FieldRig() {
        HotkeySettings settings;
        settings.current = [this] { return held; };
        settings.state = [this] { return QStringLiteral("aktiv: ") + held; };
        settings.change = [this](const QString &wanted) {
            changes << wanted;
            held = wanted;
            return QString();
        };
        field = new HotkeyField(std::move(settings), QStringLiteral("hotkey"));
        auto *layout = new QVBoxLayout(&window);
        layout->addWidget(before);
        layout->addWidget(field);
        layout->addWidget(after);
        layout->addWidget(background);
        window.show();
        window.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    }
    // The field goes first: its settings use this rig's members.
    ~FieldRig() { delete field; }
    QKeySequenceEdit *edit() { return field->findChild<QKeySequenceEdit *>("hotkey"); }
    void enter() {
        edit()->setFocus();
        QApplication::processEvents();
        ASSERT_TRUE(edit()->hasFocus());
    }
};

} // namespace

// Escape leaves the field as it was: no combination recorded, the one held shown again.
TEST(HotkeyField, EscapeCancelsTheRecording) {
    FieldRig rig;
    rig.enter();
    QTest::keyClick(rig.edit(), Qt::Key_Escape);
    QApplication::processEvents();
    EXPECT_TRUE(rig.changes.isEmpty()) << rig.changes.join(", ").toStdString();
    EXPECT_FALSE(rig.edit()->hasFocus());
    EXPECT_EQ(rig.edit()->keySequence(), QKeySequence(QStringLiteral("Ctrl+Shift+R")));
}

// Tab and Shift+Tab go on to the neighbouring fields; a click elsewhere leaves the field too.
TEST(HotkeyField, TabAndAClickElsewhereLeaveTheField) {
    FieldRig rig;
    rig.enter();
    QTest::keyClick(rig.edit(), Qt::Key_Tab);
    QApplication::processEvents();
    EXPECT_TRUE(rig.after->hasFocus());
    rig.enter();
    QTest::keyClick(rig.edit(), Qt::Key_Backtab, Qt::ShiftModifier);
    QApplication::processEvents();
    EXPECT_TRUE(rig.before->hasFocus());
    rig.enter();
    QTest::mouseClick(rig.background, Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_FALSE(rig.edit()->hasFocus());
    EXPECT_TRUE(rig.changes.isEmpty()) << rig.changes.join(", ").toStdString();
}

// Each combination is one hotkey: two typed one after the other are two changes, never one
// sequence of two.
TEST(HotkeyField, OneCombinationAtATime) {
    FieldRig rig;
    rig.enter();
    QTest::keyClick(rig.edit(), Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);
    QTest::keyClick(rig.edit(), Qt::Key_B, Qt::ControlModifier | Qt::AltModifier);
    QApplication::processEvents();
    EXPECT_EQ(rig.changes, (QStringList{"Ctrl+Shift+A", "Ctrl+Alt+B"}));
    EXPECT_EQ(rig.edit()->keySequence(), QKeySequence(QStringLiteral("Ctrl+Alt+B")));
}

namespace {

// What is wrong with a dialog's layout, measured from its widgets: siblings drawn over one
// another, a widget outside its parent, a text with less room than it needs.
QStringList layout_faults(QWidget &root) {
    QStringList faults;
    auto name = [](QWidget *w) {
        QString text;
        if (auto *l = qobject_cast<QLabel *>(w))
            text = l->text();
        else if (auto *b = qobject_cast<QAbstractButton *>(w))
            text = b->text();
        return QStringLiteral("%1 %2 \"%3\"")
            .arg(QString::fromLatin1(w->metaObject()->className()), w->objectName(), text.left(30));
    };
    const QList<QWidget *> all = root.findChildren<QWidget *>();
    for (QWidget *w : all) {
        if (!w->isVisibleTo(&root) || w->isWindow() || qobject_cast<QScrollBar *>(w))
            continue;
        QWidget *parent = w->parentWidget();
        if (!qobject_cast<QScrollArea *>(parent->parentWidget()) && // a scroll area's content
            !parent->rect().contains(w->geometry()) && w->geometry().width() > 0)
            faults << name(w) + " outside " + name(parent);
        for (QWidget *other : all) {
            if (other != w && other->parentWidget() == parent && other->isVisibleTo(&root) &&
                !other->isWindow() && !qobject_cast<QScrollBar *>(other) && w < other &&
                w->geometry().intersects(other->geometry()))
                faults << name(w) + " over " + name(other);
        }
        if (auto *l = qobject_cast<QLabel *>(w); l && !l->text().isEmpty()) {
            if (l->wordWrap() ? l->heightForWidth(l->width()) > l->height()
                              : l->sizeHint().width() > l->width())
                faults << name(w) + " cut";
        } else if (auto *b = qobject_cast<QAbstractButton *>(w); b && !b->text().isEmpty()) {
            if (b->sizeHint().width() > b->width() || b->sizeHint().height() > b->height())
                faults << name(w) + " cut";
        }
    }
    return faults;
}

} // namespace

// "Einstellungen" and the guide at their first size and at the smallest: nothing drawn over
// anything else, every text inside its widget, and a close button of their own.
TEST(Dialogs, FitTheirFirstSizeAndTheSmallest) {
    TempHome home;
    DeviceStore store([] { return QStringLiteral("dev-layout"); });
    CaptureGuard guard(make_capture_exclusion(), true, nullptr);
    HotkeySettings hotkey;
    hotkey.current = [] { return QStringLiteral("Ctrl+Shift+R"); };
    hotkey.state = [] {
        return QString::fromUtf8("Strg+Umschalt+L nicht übernommen, Strg+Umschalt+R bleibt: "
                                 "ein anderes Programm hält diese Tastenkombination bereits; "
                                 "wähle eine andere oder beende das andere Programm");
    };
    hotkey.change = [](const QString &) { return QString(); };
    SettingsDialog settings(store, guard, nullptr, hotkey, hotkey);
    GuideDialog guide;
    for (QDialog *d : {static_cast<QDialog *>(&settings), static_cast<QDialog *>(&guide)}) {
        d->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(d));
        for (const int height : {d->height(), d->minimumHeight()}) {
            d->resize(d->width(), height);
            QApplication::processEvents();
            const QStringList faults = layout_faults(*d);
            EXPECT_TRUE(faults.isEmpty()) << d->windowTitle().toStdString() << " at " << d->width()
                                          << "x" << d->height() << ":\n"
                                          << faults.join('\n').toStdString();
        }
        auto *close = d->findChild<QPushButton *>("dialog_close");
        ASSERT_NE(close, nullptr) << d->windowTitle().toStdString();
        close->click();
        EXPECT_FALSE(d->isVisible());
    }
}

// The languages in "Einstellungen": each combo starts on its stored setting ("wie gesprochen",
// "aus", "wie ich" when empty), offers the window's languages after it, and stores a choice at
// once; the window's own combo (the spoken language) is not among them.
TEST(SettingsDialog, TheAnswersLanguagesAreChosenAndKept) {
    TempHome home;
    DeviceStore store([] { return QStringLiteral("dev-languages"); });
    CaptureGuard guard(make_capture_exclusion(), false, nullptr);
    store.other_language(QStringLiteral("en"));
    const struct {
        const char *name, *first;
        int stored_index; // of the setting as it stands
        const char *choose;
    } combos[] = {{"answer_language", "wie gesprochen", 0, "en"},
                  {"key_points_language", "aus", 0, "de"},
                  {"other_language", "wie ich", 2, "tr"}};
    {
        SettingsDialog d(store, guard);
        for (const auto &c : combos) {
            SCOPED_TRACE(c.name);
            auto *combo = d.findChild<QComboBox *>(c.name);
            ASSERT_TRUE(combo);
            ASSERT_EQ(combo->count(), 10);
            EXPECT_EQ(combo->itemText(0), QString::fromUtf8(c.first));
            EXPECT_EQ(combo->itemData(0).toString(), QString());
            EXPECT_EQ(combo->itemText(1), "Deutsch");
            EXPECT_EQ(combo->itemText(9), QString::fromUtf8("Türkçe"));
            EXPECT_EQ(combo->currentIndex(), c.stored_index);
            combo->setCurrentIndex(combo->findData(QString::fromUtf8(c.choose)));
        }
        const QStringList labels = [&] {
            QStringList out;
            for (QLabel *l : d.findChildren<QLabel *>())
                out << l->text();
            return out;
        }();
        EXPECT_TRUE(labels.contains(QString::fromUtf8("Stichpunkte zusätzlich auf …")));
    }
    EXPECT_EQ(store.answer_language(), "en");
    EXPECT_EQ(store.key_points_language(), "de");
    EXPECT_EQ(store.other_language(), "tr");
    EXPECT_EQ(store.language(), "de");
    SettingsDialog again(store, guard);
    EXPECT_EQ(again.findChild<QComboBox *>("key_points_language")->currentData().toString(), "de");
    again.findChild<QComboBox *>("answer_language")->setCurrentIndex(0);
    EXPECT_EQ(store.answer_language(), "");
}

// Every choice in "Einstellungen" is drawn in the dark theme, the ones of sections added later
// (where answers come from, the languages) too: no white box in the dark dialog.
TEST(SettingsDialog, EveryChoiceIsDark) {
    TempHome home;
    DeviceStore store([] { return QStringLiteral("dev-dark"); });
    CaptureGuard guard(make_capture_exclusion(), false, nullptr);
    SettingsDialog d(store, guard);
    d.show();
    QApplication::processEvents();
    const QList<QComboBox *> combos = d.findChildren<QComboBox *>();
    ASSERT_GE(combos.size(), 4);
    for (QComboBox *combo : combos) {
        SCOPED_TRACE(combo->objectName().toStdString());
        const QImage image = combo->grab().toImage();
        ASSERT_FALSE(image.isNull());
        // Its middle row, away from the text's end: the box's own colour.
        long lightness = 0;
        const int y = image.height() / 2;
        for (int x = image.width() / 2; x < image.width() - 24; ++x)
            lightness += QColor(image.pixel(x, y)).lightness();
        const int pixels = std::max(1, image.width() / 2 - 24);
        EXPECT_LT(lightness / pixels, 100) << "a light box in the dark dialog";
    }
}

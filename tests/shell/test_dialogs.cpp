// The guide dialog's content and size limits; "Über mich" in the settings.

#include "core/store.h"
#include "core/user_context.h"
#include "shell/capture_guard.h"
#include "shell/dialogs.h"
#include "support/qt_print.h"
#include "support/temp_home.h"
#include "support/wait.h"

#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace zelvora;
using namespace zelvora::test;

namespace {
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
    ASSERT_EQ(sections.size(), 8);
    EXPECT_EQ(sections[0], QString::fromUtf8("1. Mikrofon wählen"));
    EXPECT_EQ(sections[5], "6. Transkriptions-Modus");
    EXPECT_EQ(sections[6], "TIPPS & TRICKS");
    EXPECT_EQ(sections[7], "FAQ");

    const QStringList info = texts(d, "info");
    ASSERT_EQ(info.size(), 6 + 6 + 3);
    EXPECT_EQ(
        info[5],
        QString::fromUtf8("Aktiviere den T-Button neben dem Mikrofon, um nur zu transkribieren. "
                          "Der Text wird direkt in die Zwischenablage kopiert — ohne AI-Antwort."));
    for (int i = 6; i < 12; ++i)
        EXPECT_TRUE(info[i].startsWith(QString::fromUtf8("• "))) << info[i].toStdString();
    EXPECT_EQ(info[9], QString::fromUtf8("• Ändere die Schriftgröße mit den −/+ Buttons"));

    const QStringList questions = texts(d, "");
    ASSERT_EQ(questions.size(), 3);
    EXPECT_EQ(questions[2], "Werden meine Daten gespeichert?");
}

// The step that names the hotkey names the one in use once it was changed.
TEST(GuideDialog, NamesTheHotkeyInUse) {
    EXPECT_TRUE(texts(GuideDialog(), "info")[1].contains("Ctrl+Shift+R auf Windows/Linux"));
    EXPECT_EQ(texts(GuideDialog(nullptr, QStringLiteral("Strg+Alt+K")), "info")[1],
              "Klicke auf den Mikrofon-Button oder nutze den Hotkey (Strg+Alt+K).");
}

TEST(GuideDialog, FixedWidthScrollingHeight) {
    GuideDialog d;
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

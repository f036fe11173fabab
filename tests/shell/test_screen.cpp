// The screen's text under a real X server: a page of German and English text and code, the
// program's window over part of it. The screen hotkey reads the page without the window and
// asks about it at once; the session file marks the screen without keeping its text.

#include "app_probe.h"
#include "clients/backend.h"
#include "core/audio.h"
#include "core/store.h"
#include "shell/app.h"
#include "shell/screen_question.h"
#include "support/backend.h"
#include "support/no_platform.h"
#include "support/temp_home.h"
#include "support/wait.h"
#include "support/worker_options.h"
#include "support/xvfb.h"

#include <QDir>
#include <QLabel>
#include <QLocale>
#include <QProcess>
#include <QSignalSpy>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace zelvora;
using namespace zelvora::test;
using nlohmann::json;

namespace {

const QString kId = QStringLiteral("d582447d-7eca-884a-1c62-4a323f80d5fe");

// A page of text over the whole screen, as another program would show it.
class Page : public QWidget {
public:
    explicit Page(const QStringList &lines = {
                      QStringLiteral("Zwiebelkuchen wird im Herbst mit neuem Wein gegessen."),
                      QStringLiteral("The quick brown fox jumps over the lazy dog."),
                      QStringLiteral("for (int count = 0; count < limit; ++count) total = total + "
                                     "count;")}) {
        setWindowFlags(Qt::FramelessWindowHint);
        setStyleSheet("background: white; color: black;");
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(60, 60, 60, 60);
        for (const QString &line : lines) {
            auto *l = new QLabel(line);
            l->setStyleSheet("font-size: 28px; font-family: 'DejaVu Sans';");
            layout->addWidget(l);
        }
        layout->addStretch();
        setGeometry(0, 0, 1920, 1080);
    }
};

} // namespace

TEST(ScreenText, TheScreenHotkeyAsksAboutWhatTheScreenShowsWithoutTheOverlay) {
    TempHome home;
    Backend backend(json{{"scenarios", {{"default", {{"answer", {{"echo_prompt", true}}}}}}}});
    Page page;
    page.show();
    NoDevices devices;
    auto store = std::make_shared<DeviceStore>([] { return kId; });
    ZelvoraApp app(store, std::make_shared<BackendClient>(backend.base_url(), 15, test_pki().ca),
                   &devices, worker_options_for(backend), std::make_unique<NoHotkeys>(), nullptr,
                   make_global_hotkey(parse_hotkey("Ctrl+Shift+E"), kScreenHotkey));
    app.show();
    app.move(40, 40); // over the start of the German line: read only once the window steps aside
    ZelvoraAppProbe p(app);
    ASSERT_TRUE(pump_until([&] { return app.isVisible() && page.isVisible(); }));
    pump(300); // both painted

    QSignalSpy ended(p.worker(), &Worker::answer_ended);
    QProcess::execute("xdotool", {"key", "ctrl+shift+e"});
    ASSERT_TRUE(pump_until([&] { return ended.count() == 1; }, 30000))
        << p.status()->text().toStdString();
    const QString question = ended[0][0].toString();
    const json prompt = json::parse(ended[0][1].toString().toStdString(), nullptr, false);
    ASSERT_TRUE(prompt.is_object())
        << ended[0][1].toString().toStdString() << " " << ended[0][2].toString().toStdString();
    const QString asked =
        QString::fromStdString(prompt["messages"][0]["content"].get<std::string>());
    for (const char *words : {"Zwiebelkuchen", "Herbst", "quick brown fox", "lazy dog", "limit"})
        EXPECT_TRUE(asked.contains(QString::fromUtf8(words))) << words << "\n"
                                                              << asked.toStdString();
    for (const char *own : {"TRANSCRIPT", "Einstellungen", "Anleitung", "Gespräch"})
        EXPECT_FALSE(asked.contains(QString::fromUtf8(own))) << own << " of the overlay was read";
    EXPECT_TRUE(asked.contains("Answer what the screen asks"));

    // The transcript names what went with the question; the record marks it, without the text.
    EXPECT_TRUE(question.startsWith("[Bildschirm: ")) << question.toStdString();
    EXPECT_TRUE(p.transcript()->text().startsWith("Bildschirm: "))
        << p.transcript()->text().toStdString();
    EXPECT_EQ(question, "[" + p.transcript()->text() + "]");
    EXPECT_TRUE(app.isVisible()) << "the window came back";
    ASSERT_TRUE(pump_until([&] { return p.status()->text() == "Ready"; }));
    QByteArray sessions;
    for (const QFileInfo &f : QDir(home.zelvora() + "/sessions").entryInfoList(QDir::Files))
        sessions += read_file(f.filePath());
    // The answer here repeats the prompt; the question's own part holds only the marker.
    const qsizetype asked_at = sessions.indexOf("FRAGE:"), answer_at = sessions.indexOf("ANTWORT:");
    ASSERT_TRUE(asked_at >= 0 && answer_at > asked_at) << sessions.toStdString();
    const QByteArray recorded = sessions.mid(asked_at, answer_at - asked_at);
    EXPECT_TRUE(recorded.contains("[Bildschirm: ")) << recorded.toStdString();
    EXPECT_FALSE(recorded.contains("Zwiebelkuchen")) << "the screen's text was recorded";
}

// The screen question on its own, for each way a reading ends: a page with text goes with the
// recording's question or is asked alone, and the transcript's note counts its characters in
// German; a page without text is said as a failure, which a recording goes on without. A
// press while the screen is read does nothing.
TEST(ScreenText, AReadingEndsAttachedAskedOrSaidAsAFailure) {
    TempHome home;
    QStringList many; // more than a thousand characters: the note groups its digits
    for (int i = 0; i < 20; ++i)
        many << QStringLiteral("Zeile %1: Die Besprechung am Donnerstag beginnt um 14:30 Uhr.")
                    .arg(i);
    const struct {
        const char *name;
        QStringList lines;
        bool recording;
        const char *failure; // empty: the text is asked about
    } cases[] = {
        {"text while recording", many, true, ""},
        {"text alone", many, false, ""},
        {"a blank page while recording",
         {},
         true,
         "Bildschirm: Auf dem Bildschirm wurde kein Text erkannt."},
        {"a blank page alone",
         {},
         false,
         "Bildschirm: Auf dem Bildschirm wurde kein Text erkannt."},
    };
    auto store = std::make_shared<DeviceStore>([] { return kId; });
    WorkerOptions options;
    options.base_url = QStringLiteral("https://127.0.0.1:9"); // a question asked fails at once
    Worker worker(store, std::make_shared<BackendClient>(), options);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Page page(c.lines);
        page.show();
        QWidget window; // steps aside for the screenshot
        window.setGeometry(40, 40, 300, 200);
        window.show();
        ASSERT_TRUE(pump_until([&] { return window.isVisible() && page.isVisible(); }));
        pump(300); // both painted
        ScreenQuestion question(&window, worker, [&] { return c.recording; });
        QSignalSpy reading(&question, &ScreenQuestion::reading_changed);
        QSignalSpy asking(&question, &ScreenQuestion::asking);
        QSignalSpy failed(&question, &ScreenQuestion::failed);
        QSignalSpy read(&worker, &Worker::screen_read);

        question.ask();
        EXPECT_TRUE(question.reading());
        question.ask(); // while it reads
        ASSERT_TRUE(pump_until([&] { return !question.reading(); }, 30000));
        ASSERT_EQ(reading.count(), 2);
        EXPECT_TRUE(reading[0][0].toBool());
        EXPECT_FALSE(reading[1][0].toBool());
        ASSERT_EQ(read.count(), 1);
        if (*c.failure) {
            EXPECT_EQ(asking.count(), 0);
            ASSERT_EQ(failed.count(), 1);
            EXPECT_EQ(failed[0][0].toString(), QString::fromUtf8(c.failure));
            EXPECT_EQ(failed[0][1].toBool(), c.recording);
            EXPECT_TRUE(question.note().isEmpty());
        } else {
            EXPECT_EQ(failed.count(), 0) << failed.value(0).value(0).toString().toStdString();
            ASSERT_EQ(asking.count(), 1);
            EXPECT_EQ(asking[0][0].toBool(), c.recording);
            const qsizetype chars = read[0][0].toString().size();
            EXPECT_GT(chars, 1000);
            EXPECT_EQ(question.note(), QStringLiteral("Bildschirm: %1 Zeichen")
                                           .arg(QLocale(QLocale::German).toString(chars)));
            EXPECT_TRUE(question.note().contains(u'.')) << question.note().toStdString();
            question.clear_note();
            EXPECT_TRUE(question.note().isEmpty());
        }
        EXPECT_TRUE(window.isVisible()) << "the window came back";
    }
}

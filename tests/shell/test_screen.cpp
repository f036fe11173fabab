// The screen's text under a real X server: a page of German and English text and code, the
// program's window over part of it. The screen hotkey reads the page without the window and
// asks about it at once; the session file marks the screen without keeping its text.

#include "app_probe.h"
#include "clients/backend.h"
#include "core/audio.h"
#include "core/store.h"
#include "shell/app.h"
#include "support/backend.h"
#include "support/no_platform.h"
#include "support/temp_home.h"
#include "support/wait.h"
#include "support/worker_options.h"
#include "support/xvfb.h"

#include <QDir>
#include <QLabel>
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
    Page() {
        setWindowFlags(Qt::FramelessWindowHint);
        setStyleSheet("background: white; color: black;");
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(60, 60, 60, 60);
        for (const char *line :
             {"Zwiebelkuchen wird im Herbst mit neuem Wein gegessen.",
              "The quick brown fox jumps over the lazy dog.",
              "for (int count = 0; count < limit; ++count) total = total + count;"}) {
            auto *l = new QLabel(QString::fromUtf8(line));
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

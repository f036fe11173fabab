// The screen's text as the user feels it: the real window under Xvfb over a 1920x1080 screen
// full of German, English and code, the real service on loopback with a scripted answer that
// comes at once. Each run presses the screen's hotkey (xdotool) and times the text being ready
// (the window stepping aside, the grab, Tesseract) and the answer's first words. The references
// from the same run: the grab alone, and Tesseract alone on that grab (as the program reads it,
// and as one reader on the whole page). The first press, which loads the languages, is
// reported apart. Last, the answer request's size with a full history (12 turns of long
// answers), a background at its limit and this screen's text.
// Usage: screen_text [RUNS] [LINES]  (LINES of text on the screen, 40 by default: full; under an
// X server: scripts/bench runs it in xvfb-run)

#include "clients/backend.h"
#include "clients/claude.h"
#include "core/audio.h"
#include "core/store.h"
#include "core/user_context.h"
#include "pipeline/screen_reader.h"
#include "pipeline/worker.h"
#include "shell/app.h"
#include "shell/app_probe.h"
#include "support/backend.h"
#include "support/temp_home.h"
#include "support/worker_options.h"

#include "percentile.h"
#include "pump.h"
#include "wire.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QProcess>
#include <QScreen>
#include <QThread>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <functional>
#include <vector>

using namespace zelvora;
using namespace zelvora::test;
using nlohmann::json;

namespace {

class NoDevices : public AudioDeviceList {
public:
    int count() override { return 0; }
    void read_all(const std::function<void()> &read) override { read(); }
    AudioDeviceInfo device(int) override { throw std::runtime_error("no devices"); }
};

class NoHotkey : public GlobalHotkey {
public:
    std::string start(std::function<void()>, const Warning &) override {
        throw std::runtime_error("only the screen's hotkey here");
    }
    void stop() override {}
};

// Lines of text across the screen (forty fill it), as a document, a slide or a task would.
QWidget *page_of_text(int count) {
    auto *page = new QWidget;
    page->setWindowFlags(Qt::FramelessWindowHint);
    page->setStyleSheet("background: white; color: black;");
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(40, 30, 40, 30);
    layout->setSpacing(2);
    const char *lines[] = {
        "Aufgabe 3: Erklären Sie den Unterschied zwischen einem Prozess und einem Thread und "
        "nennen Sie je ein Beispiel aus der Praxis.",
        "Question 4: Which data structure gives constant-time lookups on average, and what does "
        "it cost when many keys collide in the same bucket?",
        "int sum(const std::vector<int> &v) { int total = 0; for (int x : v) total += x; return "
        "total; } // what is wrong here for large inputs?",
        "Die Besprechung am Donnerstag verschiebt sich auf 14:30 Uhr; bitte bringen Sie die "
        "Zahlen des dritten Quartals und den Entwurf des Angebots mit.",
    };
    for (int i = 0; i < count; ++i) {
        auto *l = new QLabel(QString::fromUtf8(lines[i % 4]));
        l->setStyleSheet("font-size: 17px;");
        layout->addWidget(l);
    }
    page->setGeometry(0, 0, 1920, 1080);
    return page;
}

} // namespace

int main(int argc, char **argv) {
    const int runs = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
    const int lines = argc > 2 ? std::max(1, std::atoi(argv[2])) : 40;
    QApplication qt(argc, argv);
    TempHome home;
    Backend backend(json{
        {"scenarios",
         {{"default",
           {{"answer",
             {{"events",
               {{{"text", "Antwort"}}, {{"data", {{"type", wire::MESSAGE_STOP_EVENT}}}}}}}}}}}}});
    QWidget *page = page_of_text(lines);
    page->show();
    NoDevices devices;
    auto store = std::make_shared<DeviceStore>([] { return QStringLiteral("bench-screen"); });
    ZelvoraApp app(store, std::make_shared<BackendClient>(backend.base_url(), 15, test_pki().ca),
                   &devices, worker_options_for(backend), std::make_unique<NoHotkey>(), nullptr,
                   make_global_hotkey(parse_hotkey("Ctrl+Shift+E"), kScreenHotkey));
    app.show();
    ZelvoraAppProbe p(app);
    pump_until([] { return false; }, 500); // painted

    std::vector<double> text_ready, first_words;
    double first_text = 0, first_answer = 0;
    QString last_text;
    for (int i = 0; i < runs; ++i) {
        bool read = false, answered = false;
        QElapsedTimer t;
        double ready_ms = 0, answer_ms = 0;
        auto c1 = QObject::connect(
            p.worker(), &Worker::screen_read, [&](const QString &text, const QString &failure) {
                ready_ms = t.nsecsElapsed() / 1e6;
                if (!failure.isEmpty())
                    std::fprintf(stderr, "screen: %s\n", qPrintable(failure));
                last_text = text;
                read = true;
            });
        auto c2 = QObject::connect(p.worker(), &Worker::answer_chunk, [&](const QString &a) {
            if (!a.isEmpty() && !answered) {
                answer_ms = t.nsecsElapsed() / 1e6;
                answered = true;
            }
        });
        t.start();
        QProcess::startDetached("xdotool", {"key", "ctrl+shift+e"});
        pump_until([&] { return answered; }, 60000);
        pump_until([&] { return p.status()->text() == "Ready"; }, 10000);
        QObject::disconnect(c1);
        QObject::disconnect(c2);
        if (!read || !answered) {
            std::fprintf(stderr, "run %d: no answer (%s)\n", i, qPrintable(p.status()->text()));
            return 1;
        }
        if (i == 0) {
            first_text = ready_ms;
            first_answer = answer_ms;
        } else {
            text_ready.push_back(ready_ms);
            first_words.push_back(answer_ms);
        }
    }

    // References: the grab alone and Tesseract alone on it, with the languages loaded, as the
    // program reads (one reader per core, at most 4) and as one reader on the whole page.
    std::vector<double> grabs, reads, single_reads;
    ScreenReader reader, single(QStringLiteral("deu+eng"), {}, 1);
    QImage shot = app.screen()->grabWindow(0).toImage();
    reader.read(shot);
    single.read(shot);
    for (int i = 0; i < runs - 1; ++i) {
        QElapsedTimer t;
        t.start();
        shot = app.screen()->grabWindow(0).toImage();
        grabs.push_back(t.nsecsElapsed() / 1e6);
        t.restart();
        reader.read(shot);
        reads.push_back(t.nsecsElapsed() / 1e6);
        t.restart();
        single.read(shot);
        single_reads.push_back(t.nsecsElapsed() / 1e6);
    }

    std::printf("screen of %d x %d, %lld characters read\n", shot.width(), shot.height(),
                static_cast<long long>(last_text.size()));
    std::printf("first press (languages load): text ready %.0f ms, first answer words %.0f ms\n",
                first_text, first_answer);
    std::printf("hotkey -> text ready:         p50 %.0f ms  p99 %.0f ms  (%d presses)\n",
                percentile(text_ready, 0.5), percentile(text_ready, 0.99), runs - 1);
    std::printf("hotkey -> first answer words: p50 %.0f ms  p99 %.0f ms\n",
                percentile(first_words, 0.5), percentile(first_words, 0.99));
    std::printf("reference, the grab alone:    p50 %.0f ms\n", percentile(grabs, 0.5));
    std::printf("reference, Tesseract alone:   p50 %.0f ms  (%d readers on %d cores)\n",
                percentile(reads, 0.5), reader.readers(), QThread::idealThreadCount());
    std::printf("reference, one reader alone:  p50 %.0f ms\n", percentile(single_reads, 0.5));

    AnswerContext context;
    const QString answer =
        QString(QStringLiteral("Eine lange Antwort mit Beispielen. ")).repeated(60);
    for (int i = 0; i < 12; ++i)
        context.history.push_back(
            {QStringLiteral("Frage %1: Wie funktioniert das genau?").arg(i), answer});
    context.background = QString(UserContext::kMaxChars, QChar(u'x'));
    context.screen = last_text;
    const std::string full =
        answer_request_body(QStringLiteral("Und warum?"), "de", "interview", "medium", context);
    const std::string bare =
        answer_request_body(QStringLiteral("Und warum?"), "de", "interview", "medium", {});
    std::printf("answer request: %zu bytes with 12 turns of %lld characters, a full background "
                "and this screen; %zu bytes without context\n",
                full.size(), static_cast<long long>(answer.size()), bare.size());
    delete page;
    return 0;
}

// Renders the overlay in a few states, and the guide, to PNG files for review.
// Usage: zelvora_screenshots DIR   (run under an X server; HOME should be a scratch directory)

#include "clients/backend.h"
#include "core/audio.h"
#include "core/markdown.h"
#include "core/store.h"
#include "shell/app.h"
#include "shell/app_probe.h"
#include "shell/capture_guard.h"
#include "shell/dialogs.h"
#include "shell/qt_texts.h"

#include <QApplication>
#include <QDir>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>

#include <cstdio>

using namespace zelvora;

namespace {

class SampleDevices : public AudioDeviceList {
public:
    int count() override { return 3; }
    AudioDeviceInfo device(int i) override {
        static const AudioDeviceInfo table[] = {
            {"Built-in Speakers", 0, 2}, {"USB Microphone", 1, 0}, {"Headset", 1, 2}};
        return table[i];
    }
};

const char *kSampleAnswer = "**Kurz gesagt:** Ich würde das Problem in drei Schritten angehen.\n\n"
                            "- **Analyse:** Anforderungen und `Randbedingungen` klären\n"
                            "- **Entwurf:** eine *einfache* Lösung skizzieren\n"
                            "- **Umsetzung:** in kleinen, testbaren Schritten\n\n"
                            "```python\ndef merge(a, b):\n    return sorted(a + b)\n```\n"
                            "Damit sank die Laufzeit um **40 %**.";

// What models write beyond the asked-for subset: numbered steps, a table, links, italics with
// underscores, and a line that can't break.
const char *kRichAnswer =
    "Drei _Schritte_ reichen:\n\n"
    "1. **Messen:** wo die Zeit bleibt\n"
    "2. **Vereinfachen:** den langsamsten Teil zuerst, auch wenn er "
    "unscheinbar aussieht\n"
    "3. **Prüfen:** mit denselben Messungen\n\n"
    "| Schritt | Dauer | Ergebnis |\n|---|---|---|\n"
    "| Messen | 1 Tag | Profil |\n| Vereinfachen | 3 Tage | −40 % |\n\n"
    "Mehr dazu in [der Doku](https://example.org/profiling) oder unter "
    "https://example.org/a/very/long/path/without/any/break/at/all/"
    "0123456789abcdef0123456789abcdef.\n\n"
    "`sha256:9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08`";

void save(QWidget &w, const QString &path) {
    w.show();
    w.raise();
    QApplication::processEvents();
    QApplication::processEvents();
    if (!w.grab().save(path)) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(path));
        std::exit(1);
    }
    std::printf("%s\n", qPrintable(path));
}

} // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    install_qt_german_texts(); // as the program does: keys are named "Strg+Umschalt+R"
    const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    QDir().mkpath(dir);
    SampleDevices devices;
    QFile::remove(QDir::homePath() + QStringLiteral("/.zelvora/config.json"));

    auto store = std::make_shared<DeviceStore>();
    auto backend = std::make_shared<BackendClient>();
    {
        ZelvoraApp first(store, backend, &devices);
        save(first, dir + QStringLiteral("/window-first-start.png"));
    }
    {
        store->transcription_mode(true);
        ZelvoraApp window(store, backend, &devices);
        ZelvoraAppProbe(window).transcript()->show_text(
            QStringLiteral("Was ist der Unterschied zwischen einem Prozess und einem Thread?"));
        save(window, dir + QStringLiteral("/window-transcription-mode.png"));
        store->transcription_mode(false);
    }
    {
        store->font_size(16);
        ZelvoraApp window(store, backend, &devices);
        ZelvoraAppProbe p(window);
        p.transcript()->show_text(QStringLiteral("Wie gehst du an ein neues Problem heran?"));
        p.answer()->setHtml(markdown_to_html(QString::fromUtf8(kSampleAnswer)));
        for (QPushButton *b : {p.copy(), p.regen(), p.tts()})
            b->setEnabled(true);
        save(window, dir + QStringLiteral("/window-answer-font-16.png"));
        store->font_size(13);
    }
    for (const QSize size : {QSize(340, 600), QSize(320, 480)}) {
        ZelvoraApp window(store, backend, &devices);
        ZelvoraAppProbe p(window);
        window.resize(size);
        p.transcript()->show_text(QStringLiteral("Wie mache ich ein Programm schneller?"));
        p.answer()->setHtml(markdown_to_html(QString::fromUtf8(kRichAnswer)));
        for (QPushButton *b : {p.copy(), p.regen(), p.tts()})
            b->setEnabled(true);
        save(window, dir + QStringLiteral("/window-rich-answer-%1x%2.png")
                               .arg(size.width())
                               .arg(size.height()));
        p.answer()->verticalScrollBar()->setValue(p.answer()->verticalScrollBar()->maximum());
        save(window, dir + QStringLiteral("/window-rich-answer-end-%1x%2.png")
                               .arg(size.width())
                               .arg(size.height()));
    }
    {
        ZelvoraApp window(store, backend, &devices);
        ZelvoraAppProbe p(window);
        p.mic()->setProperty("recording", true);
        p.mic()->style()->unpolish(p.mic());
        p.mic()->style()->polish(p.mic());
        p.status()->setText(QStringLiteral("Recording..."));
        save(window, dir + QStringLiteral("/window-recording.png"));
    }
    // A call answered by itself ("Auto" beside the source), reading its answer aloud, at the
    // first size and the smallest.
    store->audio_source(QStringLiteral("both"));
    store->auto_answer(true);
    for (const QSize size : {QSize(340, 600), QSize(320, 480)}) {
        ZelvoraApp window(store, backend, &devices);
        ZelvoraAppProbe p(window);
        window.resize(size);
        p.transcript()->show_text(QString::fromUtf8("Gegenüber: Wie gehst du mit Kritik um?"));
        emit p.worker()->answer_chunk(QString::fromUtf8(kSampleAnswer));
        emit p.worker()->answer_done();
        emit p.worker()->playing_changed(true);
        save(window, dir + QStringLiteral("/window-auto-reading-aloud-%1x%2.png")
                               .arg(size.width())
                               .arg(size.height()));
    }
    store->audio_source(QStringLiteral("microphone"));
    store->auto_answer(false);
    GuideDialog guide;
    save(guide, dir + QStringLiteral("/guide.png"));
    guide.resize(guide.width(), guide.minimumHeight());
    save(guide, dir + QStringLiteral("/guide-smallest.png"));
    CaptureGuard capture(make_capture_exclusion(), true, nullptr);
    SettingsDialog settings(*store, capture);
    save(settings, dir + QStringLiteral("/settings.png"));
    settings.resize(settings.width(), settings.minimumHeight());
    save(settings, dir + QStringLiteral("/settings-smallest.png"));
    return 0;
}

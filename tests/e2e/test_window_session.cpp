// The window with its worker: a press records, a second press asks, the answer renders, the
// buttons come on, and the question and answer reach the session file.

#include "clients/backend.h"
#include "core/audio.h"
#include "core/resources.h"
#include "core/store.h"
#include "shell/app.h"
#include "shell/app_probe.h"
#include "support/audio_harness.h"
#include "support/backend.h"
#include "support/temp_home.h"
#include "support/tiny_gguf.h"
#include "support/tiny_whisper.h"
#include "support/wait.h"
#include "support/worker_options.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#ifdef ZELVORA_LOAD_PORTAUDIO
#include <dlfcn.h>
#endif

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

using namespace zelvora;
using namespace zelvora::test;
using nlohmann::json;

namespace {
// The real window over a headless microphone and a service (scripted unless told otherwise).
struct WindowRig {
    TempHome home;
    AudioHarness audio;
    Backend backend;
    PortAudioDeviceList devices{device_reader_path()}; // as the program reads them
    ZelvoraApp app;
    WindowRig(const QByteArray &capture, const json &service)
        : audio(capture)
        , backend(service)
        , app(std::make_shared<DeviceStore>([] { return QStringLiteral("dev-window"); }),
              std::make_shared<BackendClient>(backend.base_url(), 15, test_pki().ca), &devices,
              worker_options_for(backend)) {}
};

using DeviceRows = std::vector<std::tuple<QString, int, int>>;

DeviceRows read_devices(PortAudioDeviceList &list) {
    DeviceRows rows;
    list.read_all([&] {
        for (int i = 0, n = list.count(); i < n; ++i) {
            const AudioDeviceInfo info = list.device(i);
            rows.emplace_back(info.name, info.max_input_channels, info.max_output_channels);
        }
    });
    return rows;
}
} // namespace

// The reader process lists the devices a reading in this process lists, in the same order,
// and nothing of the probe stays here.
TEST(DeviceReader, ListsWhatAReadingHereLists) {
    AudioHarness audio(QByteArray(3200, '\0'));
    PortAudioDeviceList through(device_reader_path());
    const DeviceRows listed = read_devices(through);
    EXPECT_FALSE(listed.empty()) << "the headless device is listed";
#ifdef ZELVORA_LOAD_PORTAUDIO
    EXPECT_EQ(dlopen(ZELVORA_LOAD_PORTAUDIO, RTLD_NOW | RTLD_NOLOAD), nullptr);
#endif
    PortAudioDeviceList here;
    EXPECT_EQ(read_devices(here), listed);
}

TEST(WindowSession, RecordAskAnswerLog) {
    WindowRig rig(QByteArray(3200 * 30, '\0'),
                  {{"scenarios",
                    {{"default",
                      {{"stt",
                        {{"steps",
                          {{{"after_bytes", 3200}, {"partial", "was ist"}},
                           {{"after_bytes", 6400}, {"final", "Was ist ein Thread?"}}}},
                         {"on_close_stream", json::array()}}}}}}}});
    ZelvoraApp &app = rig.app;
    const TempHome &home = rig.home;
    ZelvoraAppProbe p(app);
    app.show();

    p.mic()->click();
    EXPECT_EQ(p.mic()->property("recording"), QVariant(true));
    EXPECT_EQ(p.status()->text(), "Recording...");
    ASSERT_TRUE(pump_until([&] { return p.transcript()->text() == "Was ist ein Thread?"; }, 20000));
    pump(700); // a pulse tick
    EXPECT_FALSE(p.mic()->styleSheet().isEmpty());
    p.mic()->click();
    EXPECT_EQ(p.mic()->property("recording"), QVariant(false));
    EXPECT_TRUE(p.mic()->styleSheet().isEmpty());
    EXPECT_EQ(p.status()->text(), "Thinking...");
    ASSERT_TRUE(pump_until([&] { return p.copy()->isEnabled(); }, 20000));
    EXPECT_TRUE(p.regen()->isEnabled());
    EXPECT_TRUE(p.tts()->isEnabled());
    EXPECT_TRUE(p.answer()->toPlainText().contains("Scripted answer to: Was ist ein Thread?"));
    pump_until([&] { return p.status()->text() == "Ready"; }, 2000);
    EXPECT_EQ(p.status()->text(), "Ready");

    const QStringList files = QDir(home.zelvora() + "/sessions").entryList(QDir::Files);
    ASSERT_EQ(files.size(), 1);
    QFile f(home.zelvora() + "/sessions/" + files[0]);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString log = QString::fromUtf8(f.readAll());
    EXPECT_TRUE(log.contains(
        "FRAGE:\nWas ist ein Thread?\n\nANTWORT:\nScripted answer to: Was ist ein Thread?\n"))
        << log.toStdString();

    p.copy()->click();
    EXPECT_EQ(QApplication::clipboard()->text(), "Scripted answer to: Was ist ein Thread?");
    EXPECT_EQ(p.copy()->text(), QString::fromUtf8("✅"));
    app.close();
}

TEST(WindowSession, ErrorsAreShortenedAndClearTheRecordingLook) {
    WindowRig rig(
        QByteArray(3200, '\0'),
        {{"scenarios",
          {{"default", {{"authorize", {{"status", 500}, {"body", std::string(80, 'x')}}}}}}}});
    ZelvoraAppProbe p(rig.app);
    p.mic()->click();
    ASSERT_TRUE(pump_until([&] { return p.status()->text().startsWith("Error: "); }));
    const QString shown = p.status()->text().mid(7);
    EXPECT_EQ(shown.size(), 60);
    EXPECT_TRUE(shown.startsWith("Auth: HTTP 500: xxx"));
    EXPECT_TRUE(shown.endsWith("..."));
    EXPECT_EQ(p.mic()->property("recording"), QVariant(false));
    ASSERT_TRUE(pump_until([&] { return p.status()->text() == "Ready"; }, 7000));
}

// Offline: a German question heard by the local speech-to-text and answered by the local
// answer model, through the real window. Both models are tiny with random weights, so the
// words are random; what counts is that the question the service heard is the one asked, its
// answer is streamed into the pane, and both reach the session file.
TEST(WindowSession, AQuestionIsHeardAndAnsweredOnThisMachine) {
    QTemporaryDir models;
    const std::string whisper = models.filePath("whisper.bin").toStdString();
    const std::string llama = models.filePath("answers.gguf").toStdString();
    write_tiny_whisper(whisper);
    write_tiny_model(llama);
    WindowRig rig(spoken_german("Was ist ein Thread?", 0.5),
                  {{"engines", {{"stt", "whisper"}, {"answers", "llama"}}},
                   {"whisper_model_file", whisper},
                   {"whisper_threads", 1},
                   {"llama_model_file", llama},
                   {"llama_threads", 1}});
    ZelvoraAppProbe p(rig.app);
    rig.app.show();

    p.mic()->click();
    ASSERT_TRUE(pump_until([&] { return !p.transcript()->text().isEmpty(); }, 30000))
        << rig.backend.log().toStdString();
    pump(2500); // the rest of the question and its pause
    p.mic()->click();
    ASSERT_TRUE(pump_until([&] { return p.copy()->isEnabled(); }, 60000))
        << p.status()->text().toStdString() << rig.backend.log().toStdString();
    EXPECT_FALSE(p.status()->text().startsWith("Error")) << p.status()->text().toStdString();
    const QString question = p.transcript()->text();
    p.copy()->click();
    const QString copied = QApplication::clipboard()->text();
    EXPECT_FALSE(copied.isEmpty());
    EXPECT_FALSE(p.answer()->toPlainText().isEmpty());

    const QStringList files = QDir(rig.home.zelvora() + "/sessions").entryList(QDir::Files);
    ASSERT_EQ(files.size(), 1);
    QFile f(rig.home.zelvora() + "/sessions/" + files[0]);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString log = QString::fromUtf8(f.readAll());
    EXPECT_TRUE(log.contains("FRAGE:\n" + question + "\n\nANTWORT:\n" + copied + "\n"))
        << log.toStdString();
    EXPECT_TRUE(rig.backend.log().contains("local speech model loaded"));
    EXPECT_TRUE(rig.backend.log().contains("local answer model loaded"));
    rig.app.close();
}

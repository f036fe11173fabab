// The models' setup offscreen: what it shows for missing, partial and present models and the
// engines they make ready, a download from a local mirror with its progress, cancel and
// resume, a refusal, the mirror field, and the sizes marked for the machine.

#include "core/store.h"
#include "shell/capture_guard.h"
#include "shell/dialogs.h"
#include "shell/model_setup.h"
#include "support/file_server.h"
#include "support/qt_print.h"
#include "support/temp_home.h"
#include "support/wait.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace zelvora;
using namespace zelvora::test;

namespace {

constexpr qint64 GiB = 1024LL * 1024 * 1024;

QByteArray random_bytes(qsizetype n, quint32 seed) {
    QByteArray bytes(n, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), n / 4);
    return bytes;
}

class ModelSetupTest : public ::testing::Test {
protected:
    TempHome home;
    FileServer server;
    DeviceStore store{[] { return QStringLiteral("dev-models"); }};
    QString dir = home.zelvora() + "/models";
    // Two models of the files the service looks for, generated, with their own checksums.
    QByteArray speech = random_bytes(3000000, 1);
    QByteArray answers = random_bytes(1000000, 2);
    QByteArray speech_sha = QCryptographicHash::hash(speech, QCryptographicHash::Sha256).toHex();
    QByteArray answers_sha = QCryptographicHash::hash(answers, QCryptographicHash::Sha256).toHex();

    void SetUp() override {
        QDir().mkpath(server.root() + "/m");
        write_file(server.root() + "/m/speech.bin", speech);
        write_file(server.root() + "/m/answers.gguf", answers);
    }

    ModelSetupOptions options(Machine machine = {16 * GiB, 2}) {
        ModelSetupOptions o;
        o.dir = dir;
        o.machine = machine;
        o.catalogue = {
            {"speech", ModelRole::speech_to_text, "Whisper Base", "Spracherkennung",
             "ggml-base.bin", "m/speech.bin", speech_sha.constData(), speech.size(), 1, 0, 1,
             "MIT"},
            {"answers", ModelRole::answers, "Qwen2.5 0.5B", "Antworten",
             "qwen2.5-0.5b-instruct-q4_k_m.gguf", "m/answers.gguf", answers_sha.constData(),
             answers.size(), 1, 0, 1, "Apache-2.0"},
        };
        // The environment's keys stay out of it; the system's English model counts as there.
        o.sources = [](const QString &d) {
            EngineSources s = engine_sources(d);
            s.english_speech_model = true;
            s.speech_to_text_key = s.answers_key = false;
            return s;
        };
        return o;
    }

    template <typename T> static T *find(QWidget &w, const QString &name) {
        T *child = w.findChild<T *>(name);
        EXPECT_NE(child, nullptr) << name.toStdString();
        return child;
    }
    static QString text(QWidget &w, const QString &name) { return find<QLabel>(w, name)->text(); }
    static QPushButton *action(QWidget &w, const char *id) {
        return find<QPushButton>(w, QStringLiteral("model_%1_action").arg(id));
    }
    static QString state(QWidget &w, const char *id) {
        return text(w, QStringLiteral("model_%1_state").arg(id));
    }
    void set_mirror(ModelSetup &setup, const QString &address) {
        auto *field = find<QLineEdit>(setup, "models_mirror");
        field->setText(address);
        emit field->editingFinished();
    }
};

} // namespace

TEST_F(ModelSetupTest, ShowsMissingPartialAndPresentModelsAndTheirEngines) {
    QDir().mkpath(dir);
    write_file(dir + "/ggml-base.bin.part", speech.left(1000000));
    write_file(dir + "/qwen2.5-0.5b-instruct-q4_k_m.gguf", answers);
    ModelSetup setup(store, nullptr, options());
    setup.show();

    EXPECT_EQ(state(setup, "speech"), QString::fromUtf8("Teilweise geladen: 1 MB von 3 MB"));
    EXPECT_EQ(action(setup, "speech")->text(), "Fortsetzen");
    EXPECT_TRUE(action(setup, "speech")->isVisible());
    EXPECT_FALSE(find<QProgressBar>(setup, "model_speech_progress")->isVisible());
    EXPECT_EQ(state(setup, "answers"), "Vorhanden in " + dir);
    EXPECT_FALSE(action(setup, "answers")->isVisible());
    EXPECT_TRUE(find<QPushButton>(setup, "models_recommended")->isVisible());

    EXPECT_EQ(text(setup, "engine_stt_de"),
              QString::fromUtf8("Spracherkennung Deutsch: fehlt: ein Spracherkennungsmodell "
                                "(unten laden)"));
    EXPECT_EQ(text(setup, "engine_stt_en"),
              QString::fromUtf8("Spracherkennung Englisch: bereit (PocketSphinx, auf diesem "
                                "Rechner)"));
    EXPECT_EQ(text(setup, "engine_answers"),
              QString::fromUtf8("Antworten: bereit (Qwen2.5 0.5B, auf diesem Rechner)"));
    EXPECT_EQ(text(setup, "engine_speech"),
              QString::fromUtf8("Sprachausgabe: bereit (eSpeak NG, auf diesem Rechner)"));
    EXPECT_TRUE(text(setup, "model_speech_needs")
                    .startsWith(QString::fromUtf8("3 MB Download und auf dem Datenträger, ")));

    QFile::remove(dir + "/ggml-base.bin.part");
    setup.refresh();
    EXPECT_EQ(state(setup, "speech"), "Nicht geladen");
    EXPECT_EQ(action(setup, "speech")->text(), "Laden");
}

// From a slow mirror: the bar and the bytes move, "Abbrechen" keeps what arrived; from
// another mirror "Fortsetzen" fetches the rest, and German is ready.
TEST_F(ModelSetupTest, DownloadShowsProgressCancelsAndResumes) {
    ModelSetup setup(store, nullptr, options());
    setup.show();
    QSignalSpy changed(&setup, &ModelSetup::models_changed);
    set_mirror(setup, server.url("slow"));
    EXPECT_EQ(store.models_mirror(), server.url("slow"));

    action(setup, "speech")->click();
    EXPECT_TRUE(setup.downloading());
    EXPECT_EQ(action(setup, "speech")->text(), "Abbrechen");
    auto *bar = find<QProgressBar>(setup, "model_speech_progress");
    EXPECT_TRUE(bar->isVisible());
    ASSERT_TRUE(pump_until([&] { return bar->value() > 0; }));
    EXPECT_TRUE(state(setup, "speech").contains(QString::fromUtf8(" von 3 MB")))
        << state(setup, "speech").toStdString();
    EXPECT_FALSE(find<QPushButton>(setup, "models_recommended")->isEnabled());

    action(setup, "speech")->click();
    ASSERT_TRUE(pump_until([&] { return !setup.downloading(); }));
    EXPECT_TRUE(state(setup, "speech").startsWith(QString::fromUtf8("Angehalten bei ")))
        << state(setup, "speech").toStdString();
    EXPECT_EQ(action(setup, "speech")->text(), "Fortsetzen");
    EXPECT_FALSE(bar->isVisible());
    const qint64 kept = QFileInfo(dir + "/ggml-base.bin.part").size();
    EXPECT_GT(kept, 0);
    EXPECT_EQ(changed.count(), 0);

    set_mirror(setup, server.url("files"));
    action(setup, "speech")->click();
    ASSERT_TRUE(pump_until([&] { return !setup.downloading(); }));
    EXPECT_EQ(state(setup, "speech"),
              QString::fromUtf8("Geladen und geprüft: %1/ggml-base.bin").arg(dir));
    EXPECT_EQ(read_file(dir + "/ggml-base.bin"), speech);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(server.requests().last(),
              QStringLiteral("/files/m/speech.bin bytes=%1- 206").arg(kept));
    EXPECT_EQ(text(setup, "engine_stt_de"),
              QString::fromUtf8("Spracherkennung Deutsch: bereit (Whisper Base, auf diesem "
                                "Rechner)"));
}

TEST_F(ModelSetupTest, AFailureIsSaidOnItsRow) {
    ModelSetup setup(store, nullptr, options());
    QSignalSpy changed(&setup, &ModelSetup::models_changed);
    set_mirror(setup, server.url("refused"));
    action(setup, "answers")->click();
    ASSERT_TRUE(pump_until([&] { return !setup.downloading(); }));
    EXPECT_TRUE(state(setup, "answers").startsWith(QString::fromUtf8("Der Server 127.0.0.1:")))
        << state(setup, "answers").toStdString();
    EXPECT_TRUE(state(setup, "answers").contains("abgelehnt (HTTP 403: kein Zugriff)"));
    EXPECT_TRUE(state(setup, "answers").endsWith("\nNicht geladen"));
    EXPECT_EQ(action(setup, "answers")->text(), "Laden");
    EXPECT_EQ(changed.count(), 0);
    EXPECT_FALSE(QFileInfo::exists(dir + "/qwen2.5-0.5b-instruct-q4_k_m.gguf"));

    // A mirror written into the settings file by hand that is no address: said, not tried.
    store.models_mirror("mirror.example");
    const int asked = server.requests().size();
    action(setup, "answers")->click();
    EXPECT_FALSE(setup.downloading());
    EXPECT_TRUE(state(setup, "answers")
                    .startsWith(QString::fromUtf8("Die Mirror-Adresse taugt nicht: "
                                                  "„mirror.example“ ist keine Adresse")))
        << state(setup, "answers").toStdString();
    EXPECT_EQ(server.requests().size(), asked);
}

// Speech first, so that German works while the answers still load.
TEST_F(ModelSetupTest, TheRecommendedLoadSpeechFirst) {
    ModelSetup setup(store, nullptr, options());
    QSignalSpy changed(&setup, &ModelSetup::models_changed);
    set_mirror(setup, server.url("files"));
    find<QPushButton>(setup, "models_recommended")->click();
    ASSERT_TRUE(pump_until([&] { return changed.count() == 2 && !setup.downloading(); }));
    const QStringList requests = server.requests();
    EXPECT_EQ(requests, (QStringList{"/files/m/speech.bin - 200", "/files/m/answers.gguf - 200"}));
    EXPECT_EQ(read_file(dir + "/qwen2.5-0.5b-instruct-q4_k_m.gguf"), answers);
    EXPECT_FALSE(find<QPushButton>(setup, "models_recommended")->isVisibleTo(&setup));
}

TEST_F(ModelSetupTest, TheMirrorFieldKeepsOnlyAddresses) {
    ModelSetup setup(store, nullptr, options());
    EXPECT_EQ(find<QLineEdit>(setup, "models_mirror")->placeholderText(), "https://huggingface.co");
    set_mirror(setup, "https://mirror.example/hf");
    EXPECT_EQ(store.models_mirror(), "https://mirror.example/hf");
    EXPECT_EQ(text(setup, "models_mirror_state"),
              QString::fromUtf8("Die Modelle kommen von https://mirror.example/hf."));
    set_mirror(setup, "mirror.example");
    EXPECT_EQ(text(setup, "models_mirror_state"),
              QString::fromUtf8("Nicht übernommen: „mirror.example“ ist keine Adresse mit "
                                "http:// oder https://."));
    EXPECT_EQ(store.models_mirror(), "https://mirror.example/hf") << "the last good one stays";
    set_mirror(setup, "");
    EXPECT_EQ(store.models_mirror(), "");
    EXPECT_EQ(text(setup, "models_mirror_state"),
              QString::fromUtf8("Die Modelle kommen von https://huggingface.co."));
}

TEST_F(ModelSetupTest, MarksTheSizesForTheMachine) {
    const struct {
        Machine machine;
        const char *base, *small, *larger_answers;
    } cases[] = {
        {{16 * GiB, 2},
         "empfohlen für diesen Rechner",
         "für diesen Rechner zu langsam",
         "für diesen Rechner zu langsam"},
        {{2 * GiB, 8},
         "empfohlen für diesen Rechner",
         "zu groß für diesen Rechner",
         "zu groß für diesen Rechner"},
        {{32 * GiB, 8}, "", "empfohlen für diesen Rechner", "empfohlen für diesen Rechner"},
    };
    for (const auto &c : cases) {
        ModelSetupOptions o = options(c.machine);
        o.catalogue = {MODEL_CATALOGUE.begin(), MODEL_CATALOGUE.end()};
        ModelSetup setup(store, nullptr, o);
        const auto needs = [&](const char *id) {
            return text(setup, QStringLiteral("model_%1_needs").arg(id));
        };
        const auto marked = [](const QString &line, const char *mark) {
            return *mark ? line.endsWith(QString::fromUtf8(mark)) : !line.contains(" · empfohlen");
        };
        EXPECT_TRUE(marked(needs("whisper-base"), c.base)) << needs("whisper-base").toStdString();
        EXPECT_TRUE(marked(needs("whisper-small"), c.small))
            << needs("whisper-small").toStdString();
        EXPECT_TRUE(marked(needs("qwen2.5-1.5b"), c.larger_answers))
            << needs("qwen2.5-1.5b").toStdString();
    }
}

// The dialog closed mid-download: the thread ends with it, and the .part stays to resume.
TEST_F(ModelSetupTest, ClosingTheDialogStopsTheDownloadAndKeepsThePart) {
    auto dialog = std::make_unique<ModelSetupDialog>(store, nullptr, options());
    dialog->show();
    set_mirror(*dialog->setup(), server.url("slow"));
    action(*dialog, "speech")->click();
    auto *bar = find<QProgressBar>(*dialog, "model_speech_progress");
    ASSERT_TRUE(pump_until([&] { return bar->value() > 0; }));
    dialog.reset();
    EXPECT_GT(QFileInfo(dir + "/ggml-base.bin.part").size(), 0);
    EXPECT_FALSE(QFileInfo::exists(dir + "/ggml-base.bin"));
}

// "Einstellungen" has one line for the models: a button the window answers.
TEST_F(ModelSetupTest, SettingsOpenTheModels) {
    CaptureGuard guard(make_capture_exclusion(), false, nullptr);
    SettingsDialog settings(store, guard);
    QSignalSpy requested(&settings, &SettingsDialog::models_requested);
    auto *models = find<QPushButton>(settings, "models");
    ASSERT_NE(models, nullptr);
    EXPECT_EQ(models->text(), QString::fromUtf8("Modelle…"));
    models->click();
    EXPECT_EQ(requested.count(), 1);
}

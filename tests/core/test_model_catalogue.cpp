// The model catalogue: its entries against the download script's, the sizes suggested for a
// machine, which engines are ready with what is there, and what a press says is missing.

#include "core/model_catalogue.h"

#include "support/temp_home.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace zelvora;

namespace {
constexpr qint64 GiB = 1024LL * 1024 * 1024;
} // namespace

// scripts/models fetches the same files: the same paths, sizes and checksums.
TEST(ModelCatalogue, HoldsTheDownloadScriptsFiles) {
    const QByteArray script = test::read_file(QStringLiteral(ZELVORA_SOURCE_DIR "/scripts/models"));
    ASSERT_FALSE(script.isEmpty());
    const QRegularExpression line(
        QStringLiteral(R"(^(speech-to-text|answers) (\S+) (\S+) ([0-9a-f]{64}) (\d+) )"),
        QRegularExpression::MultilineOption);
    int matched = 0;
    for (auto it = line.globalMatch(QString::fromUtf8(script)); it.hasNext(); ++matched) {
        const auto m = it.next();
        const ModelEntry *entry = nullptr;
        for (const ModelEntry &e : MODEL_CATALOGUE)
            if (m.captured(2) == QLatin1String(e.file))
                entry = &e;
        ASSERT_NE(entry, nullptr) << m.captured(2).toStdString();
        EXPECT_EQ(entry->role,
                  m.captured(1) == "answers" ? ModelRole::answers : ModelRole::speech_to_text);
        EXPECT_EQ(m.captured(3), QLatin1String(entry->path));
        EXPECT_EQ(m.captured(4), QLatin1String(entry->sha256));
        EXPECT_EQ(m.captured(5).toLongLong(), entry->bytes);
    }
    EXPECT_EQ(matched, 2);
    for (const ModelEntry &e : MODEL_CATALOGUE) {
        EXPECT_TRUE(QRegularExpression("^[0-9a-f]{64}$").match(QLatin1String(e.sha256)).hasMatch())
            << e.id;
        EXPECT_TRUE(QString::fromLatin1(e.path).endsWith(QLatin1String(e.file))) << e.id;
        EXPECT_EQ(find_model(QLatin1String(e.id)), &e);
    }
}

TEST(ModelCatalogue, PicksTheSizesForTheMachine) {
    const struct {
        double memory_gib;
        int cores;
        const char *speech;
        const char *answers;
    } cases[] = {
        {1, 1, "whisper-base", "qwen2.5-0.5b"}, // below every need: still the least that works
        {4, 2, "whisper-base", "qwen2.5-0.5b"},
        {8, 2, "whisper-base", "qwen2.5-0.5b"},  // memory enough, too few cores
        {16, 2, "whisper-base", "qwen2.5-0.5b"}, // the machines here
        {6, 8, "whisper-base", "qwen2.5-0.5b"},  // cores enough, too little memory
        {8, 4, "whisper-small", "qwen2.5-1.5b"},
        {32, 16, "whisper-small", "qwen2.5-1.5b"},
    };
    for (const auto &c : cases) {
        const ModelPick pick = pick_models({static_cast<qint64>(c.memory_gib * GiB), c.cores});
        ASSERT_NE(pick.speech_to_text, nullptr);
        ASSERT_NE(pick.answers, nullptr);
        EXPECT_STREQ(pick.speech_to_text->id, c.speech) << c.memory_gib << " GiB, " << c.cores;
        EXPECT_STREQ(pick.answers->id, c.answers) << c.memory_gib << " GiB, " << c.cores;
    }
    const Machine here = this_machine();
    EXPECT_GT(here.memory_bytes, 0);
    EXPECT_GE(here.cores, 1);
}

TEST(ModelCatalogue, EnginesReadyFromWhatIsThere) {
    const struct {
        QStringList files;
        bool english_model, stt_key, answers_key;
        bool de, en, answers, set_up;
        const char *de_text;
    } cases[] = {
        {{}, true, false, false, false, true, false, false, "fehlt: ein Spracherkennungsmodell"},
        {{}, false, false, false, false, false, false, false, "fehlt"},
        {{"ggml-base.bin"}, false, false, false, true, true, false, true, "bereit (Whisper Base,"},
        {{"ggml-base.bin", "ggml-small.bin"},
         true,
         false,
         false,
         true,
         true,
         false,
         true,
         "bereit (Whisper Small,"},
        {{"qwen2.5-0.5b-instruct-q4_k_m.gguf"},
         true,
         false,
         false,
         false,
         true,
         true,
         true,
         "fehlt"},
        {{}, true, true, true, true, true, true, true, "bereit (über den Schlüssel"},
        {{}, true, false, true, false, true, true, true, "fehlt"},
    };
    for (const auto &c : cases) {
        const EngineSources sources{c.files, c.english_model, c.stt_key, c.answers_key};
        const EngineReadiness r = engine_readiness(sources);
        const std::string name = c.files.join(',').toStdString();
        EXPECT_EQ(r.speech_to_text_de.ready, c.de) << name;
        EXPECT_EQ(r.speech_to_text_en.ready, c.en) << name;
        EXPECT_EQ(r.answers.ready, c.answers) << name;
        EXPECT_TRUE(r.speech.ready);
        EXPECT_TRUE(r.speech_to_text_de.text.startsWith(QString::fromUtf8(c.de_text)))
            << r.speech_to_text_de.text.toStdString();
        EXPECT_EQ(anything_set_up(sources), c.set_up) << name;
    }
}

// Only the catalogue's own files count, and a .part is not a model.
TEST(ModelCatalogue, SourcesAreTheCataloguesWholeFiles) {
    test::TempHome home;
    const QString dir = home.path() + "/models";
    QDir().mkpath(dir);
    test::write_file(dir + "/ggml-base.bin.part", "x");
    test::write_file(dir + "/other.gguf", "x");
    EXPECT_TRUE(engine_sources(dir).model_files.isEmpty());
    test::write_file(dir + "/qwen2.5-1.5b-instruct-q4_k_m.gguf", "x");
    EXPECT_EQ(engine_sources(dir).model_files, QStringList{"qwen2.5-1.5b-instruct-q4_k_m.gguf"});
    EXPECT_EQ(models_dir(), home.zelvora() + "/models");
}

TEST(ModelCatalogue, PressSaysWhatIsMissing) {
    EngineReadiness none = engine_readiness({{}, true, false, false});
    EngineReadiness german = engine_readiness({{"ggml-base.bin"}, true, false, false});
    EngineReadiness all = engine_readiness(
        {{"ggml-base.bin", "qwen2.5-0.5b-instruct-q4_k_m.gguf"}, true, false, false});
    const struct {
        const EngineReadiness *r;
        const char *language;
        bool transcription;
        const char *said;
    } cases[] = {
        {&none, "de", false,
         "Noch nicht eingerichtet: die Spracherkennung für Deutsch und ein Antwortmodell. "
         "„Einstellungen“ → „Modelle…“ lädt das Nötige."},
        {&none, "de", true,
         "Noch nicht eingerichtet: die Spracherkennung für Deutsch. „Einstellungen“ → "
         "„Modelle…“ lädt das Nötige."},
        {&none, "en", true, ""}, // the system's English model
        {&none, "en", false,
         "Noch nicht eingerichtet: ein Antwortmodell. „Einstellungen“ → „Modelle…“ lädt das "
         "Nötige."},
        {&german, "de", true, ""},
        {&german, "de", false,
         "Noch nicht eingerichtet: ein Antwortmodell. „Einstellungen“ → „Modelle…“ lädt das "
         "Nötige."},
        {&all, "de", false, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(missing_for_press(*c.r, QString::fromLatin1(c.language), c.transcription),
                  QString::fromUtf8(c.said))
            << c.language << " " << c.transcription;
}

TEST(ModelCatalogue, MirrorAddresses) {
    const ModelEntry &base = MODEL_CATALOGUE[0];
    EXPECT_EQ(model_url(base, ""), QStringLiteral("https://huggingface.co/") + base.path);
    EXPECT_EQ(model_url(base, " https://m.example/hf// "),
              QStringLiteral("https://m.example/hf/") + base.path);
    const struct {
        const char *address;
        bool good;
    } cases[] = {
        {"", true},
        {"https://m.example", true},
        {"http://127.0.0.1:8080/models/", true},
        {"ftp://m.example", false},
        {"m.example", false},
        {"https://", false},
        {"https://m.example/?x=1", false},
        {"https://exa mple.com", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(mirror_problem(QString::fromUtf8(c.address)).isEmpty(), c.good) << c.address;
    EXPECT_TRUE(on_this_machine("https://localhost:8443"));
    EXPECT_TRUE(on_this_machine("https://127.0.0.1:9"));
    EXPECT_FALSE(on_this_machine("https://api.example.com"));
}

TEST(ModelCatalogue, SizesInWords) {
    EXPECT_EQ(size_text(147951465), "148 MB");
    EXPECT_EQ(size_text(1117320736), "1,1 GB");
    EXPECT_EQ(size_text(1500000), "2 MB");
    EXPECT_EQ(size_text(999), "999 B");
    EXPECT_EQ(size_text(64000), "64 kB");
}

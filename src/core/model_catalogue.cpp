/*
 * Holds a fixed table of downloadable models and answers questions about it: which ones suit a
 * machine, where they are fetched from, and which engines can run with what is present. Data runs
 * in two chains. A Machine is measured and then matched against the table to suggest one model per
 * role. A folder and the environment are gathered into EngineSources, turned into an
 * EngineReadiness, and from that into the message for a press that can't go ahead. Pointers to
 * entries point into the table itself, so callers never own or free them.
 */
#include "core/model_catalogue.h"

#include "core/logging.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QThread>
#include <QUrl>

#include <algorithm>

#ifdef Q_OS_WIN
#ifndef NOMINMAX // Qt's build defines it already
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace zelvora {

namespace {
// The cast makes every product below 64 bits wide. 8 * kGiB is 8589934592, more than a 32-bit int
// holds.
constexpr qint64 kMiB = qint64(1024) * 1024;
constexpr qint64 kGiB = 1024 * kMiB;
} // namespace

// The files scripts/models fetches, and one larger of each role. Sizes and SHA-256 are those of
// the pinned revisions (Hugging Face's LFS records). Memory: the weights plus what whisper.cpp
// and llama.cpp allocate beside them at the service's context sizes.
const std::array<ModelEntry, 4> MODEL_CATALOGUE = {{
    {"whisper-base", ModelRole::speech_to_text, "Whisper Base",
     "Spracherkennung Deutsch und Englisch", "ggml-base.bin",
     "ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1/ggml-base.bin",
     "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe", 147951465, 390 * kMiB, 0,
     1, "MIT"},
    {"whisper-small", ModelRole::speech_to_text, "Whisper Small",
     "Spracherkennung Deutsch und Englisch, genauer", "ggml-small.bin",
     "ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1/ggml-small.bin",
     "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b", 487601967, 860 * kMiB,
     8 * kGiB, 4, "MIT"},
    {"qwen2.5-0.5b", ModelRole::answers, "Qwen2.5 0.5B", "Antworten auf Deutsch und Englisch",
     "qwen2.5-0.5b-instruct-q4_k_m.gguf",
     "Qwen/Qwen2.5-0.5B-Instruct-GGUF/resolve/9217f5db79a29953eb74d5343926648285ec7e67/"
     "qwen2.5-0.5b-instruct-q4_k_m.gguf",
     "74a4da8c9fdbcd15bd1f6d01d621410d31c6fc00986f5eb687824e7b93d7a9db", 491400032, 700 * kMiB, 0,
     1, "Apache-2.0"},
    {"qwen2.5-1.5b", ModelRole::answers, "Qwen2.5 1.5B",
     "Antworten auf Deutsch und Englisch, gründlicher", "qwen2.5-1.5b-instruct-q4_k_m.gguf",
     "Qwen/Qwen2.5-1.5B-Instruct-GGUF/resolve/91cad51170dc346986eccefdc2dd33a9da36ead9/"
     "qwen2.5-1.5b-instruct-q4_k_m.gguf",
     "6a1a2eb6d15622bf3c96857206351ba97e1af16c30d7a74ee38970e434e9407e", 1117320736, 1600 * kMiB,
     8 * kGiB, 4, "Apache-2.0"},
}};

// A failed memory query leaves memory_bytes at 0. No entry fits in that, so pick_models then falls
// back to the smallest model of each role.
Machine this_machine() {
    Machine m;
    m.cores = std::max(1, QThread::idealThreadCount());
#ifdef Q_OS_WIN
    MEMORYSTATUSEX status;
    // Windows reads this size to tell which layout it is given, so it has to be set before the
    // call.
    status.dwLength = sizeof(status);
    if (GlobalMemoryStatusEx(&status))
        m.memory_bytes = static_cast<qint64>(status.ullTotalPhys);
#else
    // sysconf returns -1 for a value it can't supply, so both results are checked before they are
    // multiplied. The cast comes first because long may have 32 bits, and pages times page size
    // would overflow there.
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0)
        m.memory_bytes = static_cast<qint64>(pages) * page;
#endif
    return m;
}

// A quarter of the memory: the system, the window and the other model need the rest.
bool fits_in_memory(const ModelEntry &entry, const Machine &machine) {
    // On 8 GiB the limit is 2048 MiB, which admits the 1600 MiB entry; on 4 GiB it is 1024 MiB,
    // which doesn't.
    return entry.memory_bytes <= machine.memory_bytes / 4;
}

// One pass over the table fills both roles. It relies on the order within each role: a later match
// overwrites an earlier one, so the last entry that suits has to be the largest.
ModelPick pick_models(const Machine &machine) {
    ModelPick pick;
    for (const ModelEntry &entry : MODEL_CATALOGUE) {
        // A reference to the pointer, so that the assignment below writes straight into pick.
        const ModelEntry *&slot =
            entry.role == ModelRole::speech_to_text ? pick.speech_to_text : pick.answers;
        // With 8 GiB and 4 cores whisper-small passes all three tests (860 MiB against a limit of
        // 2048) and replaces whisper-base. With 2 cores it fails the second test and whisper-base
        // stays.
        const bool suits = machine.memory_bytes >= entry.min_memory_bytes &&
                           machine.cores >= entry.min_cores && fits_in_memory(entry, machine);
        if (!slot || suits) // the smallest first, then each larger one the machine suits
            slot = &entry;
    }
    return pick;
}

// The match is exact, case included; an id that isn't in the table gives null.
const ModelEntry *find_model(const QString &id) {
    for (const ModelEntry &entry : MODEL_CATALOGUE)
        if (id == QLatin1String(entry.id))
            return &entry;
    return nullptr;
}

// Compares download sizes instead of relying on the table's order. Files the catalogue doesn't
// name are ignored, however large.
const ModelEntry *preferred_model(ModelRole role, const QStringList &model_files) {
    const ModelEntry *found = nullptr;
    for (const ModelEntry &entry : MODEL_CATALOGUE)
        if (entry.role == role && model_files.contains(QLatin1String(entry.file)) &&
            (!found || entry.bytes > found->bytes))
            found = &entry;
    return found;
}

QString models_dir() {
    return zelvora_dir() + QStringLiteral("/models");
}

// Entry paths carry no leading slash, so every slash at the end of the mirror is dropped and
// exactly one is put back. A mirror of blanks alone counts as unset.
QString model_url(const ModelEntry &entry, const QString &mirror) {
    QString base =
        mirror.trimmed().isEmpty() ? QString::fromLatin1(DEFAULT_MODELS_MIRROR) : mirror.trimmed();
    while (base.endsWith(u'/'))
        base.chop(1);
    return base + u'/' + QLatin1String(entry.path);
}

// Trims as model_url does, so both judge the same text. The checks run from the general to the
// particular, and the first that fails supplies the message.
QString mirror_problem(const QString &address) {
    const QString text = address.trimmed();
    if (text.isEmpty())
        return {}; // the default host
    // Strict mode rejects malformed input that QUrl's default mode would quietly repair.
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() ||
        (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http")))
        return QString::fromUtf8("„%1“ ist keine Adresse mit http:// oder https://").arg(text);
    if (url.host().isEmpty())
        return QString::fromUtf8("„%1“ nennt keinen Server").arg(text);
    // model_url appends the file's path at the very end, so behind a query or fragment it would
    // become part of that and no longer name a file.
    if (url.hasQuery() || url.hasFragment())
        return QString::fromUtf8("„%1“: die Adresse darf kein „?“ oder „#“ enthalten").arg(text);
    return {};
}

// Looks up each catalogue name in the folder rather than listing the folder, so model_files comes
// out in table order and holds nothing else.
EngineSources engine_sources(const QString &dir) {
    EngineSources sources;
    for (const ModelEntry &entry : MODEL_CATALOGUE)
        if (QFileInfo(dir + u'/' + QLatin1String(entry.file)).isFile())
            sources.model_files << QLatin1String(entry.file);
    // The service's English fallback; Debian's pocketsphinx-en-us puts it here.
    sources.english_speech_model =
        QFileInfo::exists(QStringLiteral("/usr/share/pocketsphinx/model/en-us/en-us"));
    // The service started from here inherits the environment, and with it these keys.
    sources.speech_to_text_key = !qEnvironmentVariableIsEmpty("DEEPGRAM_API_KEY");
    // A variable that is set but empty counts as unset. A base URL is enough by itself, without
    // either key.
    sources.answers_key = !qEnvironmentVariableIsEmpty("ANTHROPIC_API_KEY") ||
                          !qEnvironmentVariableIsEmpty("OPENAI_API_KEY") ||
                          !qEnvironmentVariableIsEmpty("OPENAI_BASE_URL");
    return sources;
}

namespace {
QString local(const ModelEntry &entry) {
    return QString::fromUtf8("bereit (%1, auf diesem Rechner)").arg(QString::fromUtf8(entry.name));
}
} // namespace

// For each engine a provider's key is considered before a local file, so with both present the
// text names the provider. Only English has a third choice, the system's own model; German without
// key or file is reported as missing.
EngineReadiness engine_readiness(const EngineSources &sources) {
    EngineReadiness r;
    const ModelEntry *whisper = preferred_model(ModelRole::speech_to_text, sources.model_files);
    const ModelEntry *llama = preferred_model(ModelRole::answers, sources.model_files);
    const QString hosted = QString::fromUtf8("bereit (über den Schlüssel des Anbieters)");
    if (sources.speech_to_text_key) {
        r.speech_to_text_de = {true, hosted};
        r.speech_to_text_en = {true, hosted};
    } else if (whisper) {
        r.speech_to_text_de = {true, local(*whisper)};
        r.speech_to_text_en = {true, local(*whisper)};
    } else {
        r.speech_to_text_de = {false, QString::fromUtf8("fehlt: ein Spracherkennungsmodell "
                                                        "(unten laden)")};
        r.speech_to_text_en =
            sources.english_speech_model
                ? EngineState{true, QString::fromUtf8("bereit (PocketSphinx, auf diesem Rechner)")}
                : EngineState{false, QString::fromUtf8("fehlt: ein Spracherkennungsmodell "
                                                       "(unten laden)")};
    }
    if (sources.answers_key)
        r.answers = {true, hosted};
    else if (llama)
        r.answers = {true, local(*llama)};
    else
        r.answers = {false, QString::fromUtf8("fehlt: ein Antwortmodell (unten laden)")};
    // espeak-ng is part of the service.
    r.speech = {true, QString::fromUtf8("bereit (eSpeak NG, auf diesem Rechner)")};
    return r;
}

// Any language other than "de" is judged by the English engine. With German and answers both
// missing, the two parts are joined by "und" in one sentence; in transcription mode the answers
// part is left out.
QString missing_for_press(const EngineReadiness &readiness, const QString &language,
                          bool transcription_mode) {
    const bool german = language == QLatin1String("de");
    const EngineState &stt = german ? readiness.speech_to_text_de : readiness.speech_to_text_en;
    QStringList missing;
    if (!stt.ready)
        missing << (german ? QString::fromUtf8("die Spracherkennung für Deutsch")
                           : QString::fromUtf8("die Spracherkennung für Englisch"));
    if (!transcription_mode && !readiness.answers.ready)
        missing << QString::fromUtf8("ein Antwortmodell");
    if (missing.isEmpty())
        return {};
    return QString::fromUtf8("Noch nicht eingerichtet: %1. „Einstellungen“ → „Modelle…“ lädt "
                             "das Nötige.")
        .arg(missing.join(QString::fromUtf8(" und ")));
}

// Compares the host alone, so port and path don't matter. QUrl gives an IPv6 host without its
// brackets, hence the bare "::1".
bool on_this_machine(const QString &url) {
    const QString host = QUrl(url).host();
    return host == QLatin1String("localhost") || host == QLatin1String("127.0.0.1") ||
           host == QLatin1String("::1");
}

// The system's English speech model is left out on purpose of this test: alone it must not count
// as a setup.
bool anything_set_up(const EngineSources &sources) {
    return !sources.model_files.isEmpty() || sources.speech_to_text_key || sources.answers_key;
}

// Units are decimal, unlike the binary ones used for memory above: 147951465 bytes become "148
// MB", and 1117320736 become "1,1 GB" with the German decimal comma.
QString size_text(qint64 bytes) {
    const QLocale german(QLocale::German);
    if (bytes >= 1000LL * 1000 * 1000)
        return german.toString(bytes / 1e9, 'f', 1) + QStringLiteral(" GB");
    if (bytes >= 1000LL * 1000)
        return german.toString(qRound64(bytes / 1e6)) + QStringLiteral(" MB");
    if (bytes >= 1000)
        return german.toString(qRound64(bytes / 1e3)) + QStringLiteral(" kB");
    return german.toString(bytes) + QStringLiteral(" B");
}

} // namespace zelvora

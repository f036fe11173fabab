#pragma once
// The local models the program offers: what each is for, where it comes from, what it costs on
// disk and in memory; which of them suit this machine; and which engines are ready with what
// is there.

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <array>

namespace zelvora {

enum class ModelRole { speech_to_text, answers };

struct ModelEntry {
    const char *id; // "whisper-base": object names and the queue
    ModelRole role;
    const char *name;    // "Whisper Base", as the window names it
    const char *purpose; // what it does, in the window's words
    const char *file;    // its name in the models folder, which the service looks for
    const char *path;    // below the mirror's address, the revision pinned
    const char *sha256;  // lower-case hex of the whole file
    qint64 bytes;        // the download, and its room on the disk
    qint64 memory_bytes; // what the service holds while the model is in use
    // Suggested only from this much memory and this many cores on: a larger model on a small
    // machine answers too slowly to be of use in a conversation.
    qint64 min_memory_bytes;
    int min_cores;
    const char *licence;
};

// Smallest first within each role.
extern const std::array<ModelEntry, 4> MODEL_CATALOGUE;

// Where the catalogue's files are fetched from unless the user sets a mirror with the same
// paths.
inline constexpr const char *DEFAULT_MODELS_MIRROR = "https://huggingface.co";

struct Machine {
    qint64 memory_bytes = 0; // physical memory
    int cores = 1;
};

// This machine's memory and cores.
Machine this_machine();

// The suggested model of each role for a machine: the largest whose needs it meets, the
// smallest where it meets none (it is the least that works at all).
struct ModelPick {
    const ModelEntry *speech_to_text = nullptr;
    const ModelEntry *answers = nullptr;
};
ModelPick pick_models(const Machine &machine);

// Whether the machine's memory holds the model beside the system and the window.
bool fits_in_memory(const ModelEntry &entry, const Machine &machine);

const ModelEntry *find_model(const QString &id);

// Of the catalogue's files present, the one the service should run for a role: the largest
// (the user fetched it for a reason). Null when none is there.
const ModelEntry *preferred_model(ModelRole role, const QStringList &model_files);

// ~/.zelvora/models, where the downloads go and the local service looks.
QString models_dir();

// The address a file is fetched from: the mirror (empty: the default host) and its path.
QString model_url(const ModelEntry &entry, const QString &mirror);

// Whether a mirror address is usable: an http or https address with a host. Returns the
// reason in words when it is not, the empty text when it is.
QString mirror_problem(const QString &address);

// The engines the local service can run, as it chooses them: from the model files in the
// models folder and the keys of hosted providers.
struct EngineSources {
    QStringList model_files;           // names of the files present in the models folder
    bool english_speech_model = false; // pocketsphinx's English model (Debian's package)
    bool speech_to_text_key = false;   // a hosted speech-to-text provider's key
    bool answers_key = false;          // a hosted answer provider's key
};

// The files of the catalogue's that are present, from a folder; the system's English model.
EngineSources engine_sources(const QString &dir);

struct EngineState {
    bool ready = false;
    QString text; // "bereit: Whisper Base auf diesem Rechner", or what is missing
};

struct EngineReadiness {
    EngineState speech_to_text_de;
    EngineState speech_to_text_en;
    EngineState answers;
    EngineState speech;
};

EngineReadiness engine_readiness(const EngineSources &sources);

// What a press can't do with the engines there are, in the window's words; empty when the
// press can go ahead. Transcription needs only speech-to-text in the language.
QString missing_for_press(const EngineReadiness &readiness, const QString &language,
                          bool transcription_mode);

// Whether any model of the catalogue is present or any provider's key is set: without either
// the program has no engine for German nor for answers, and the first start offers the setup.
bool anything_set_up(const EngineSources &sources);

// Whether an address is this machine's (the local service's): its engines are the files here.
bool on_this_machine(const QString &url);

// Sizes in the window's words: "148 MB", "1,1 GB".
QString size_text(qint64 bytes);

} // namespace zelvora

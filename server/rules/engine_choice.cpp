/*
 * Settles which engine serves speech-to-text, answers and speech when the configuration leaves
 * that to the machine. Each of the three is decided on its own by a chain of tests whose first
 * match wins, and an engine already named is left alone. The choice is written back into the
 * configuration, so it must be made before anything reads the engine names. The tests look only at
 * settings, secrets and the file system; no provider is contacted.
 */
#include "rules/engine_choice.h"

#include <filesystem>

namespace zelvora::server {

namespace {

using nlohmann::json;

// Whether a provider's key is given, read the way the relay reads it.
bool has_key(const Config &c, const char *name, const char *default_env) {
    const json p = c.providers.value(name, json::object());
    // Calling value() on JSON that isn't an object throws, so a malformed provider entry counts as
    // having no key.
    if (!p.is_object())
        return false;
    const std::string env = p.value("key_env", default_env);
    return !load_secret(env.c_str(), p.value("key_file", "")).empty();
}

// An OpenAI-compatible server named in the configuration (a local Ollama takes no key).
bool has_openai_server(const Config &c) {
    const json p = c.providers.value("openai", json::object());
    return p.is_object() && p.contains("base_url") && p.at("base_url").is_string() &&
           !p.at("base_url").get<std::string>().empty();
}

bool is_file(const std::string &path) {
    // With an error code, a path that can't be examined gives false instead of an exception.
    std::error_code ec;
    return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

bool has_pocketsphinx_model(const Config &c) {
    std::error_code ec;
    return std::filesystem::is_directory(c.pocketsphinx_model_dir + "/en-us", ec);
}

} // namespace

std::string choose_engines(Config &c) {
    std::string missing;
    if (c.stt_engine == "auto") {
        if (has_key(c, "deepgram", "DEEPGRAM_API_KEY"))
            c.stt_engine = "deepgram";
        else if (is_file(c.whisper_model_file))
            c.stt_engine = "whisper";
        else if (has_pocketsphinx_model(c))
            c.stt_engine = "pocketsphinx";
        else
            c.stt_engine = "none";
        // Pocketsphinx is also reported here, since a whisper model would have been taken before
        // it.
        if (c.stt_engine != "deepgram" && c.stt_engine != "whisper")
            missing += " speech-to-text model " + c.whisper_model_file;
    }
    if (c.answer_engine == "auto") {
        if (has_key(c, "anthropic", "ANTHROPIC_API_KEY"))
            c.answer_engine = "anthropic";
        else if (has_key(c, "openai", "OPENAI_API_KEY") || has_openai_server(c))
            c.answer_engine = "openai";
        else if (is_file(c.llama_model_file))
            c.answer_engine = "llama";
        else
            c.answer_engine = "none";
        if (c.answer_engine == "none")
            missing += " answer model " + c.llama_model_file;
    }
    // No model is looked for here: without an ElevenLabs key the result is espeak, never none.
    if (c.tts_engine == "auto")
        c.tts_engine = has_key(c, "elevenlabs", "ELEVENLABS_API_KEY") ? "elevenlabs" : "espeak";
    std::string line = "engines chosen: stt=" + c.stt_engine + " answers=" + c.answer_engine +
                       " tts=" + c.tts_engine;
    if (!missing.empty())
        line += "; not there:" + missing;
    return line;
}

} // namespace zelvora::server

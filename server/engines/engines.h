#pragma once
// The engines the configuration names, and each kind of engine on its own: scripted, relays to
// providers, local engines.

#include "rules/engine_contract.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>

namespace zelvora::server {

struct Config;
class CpuBudget;

// A Deepgram-style result message.
std::string stt_result(const std::string &transcript, bool is_final);

// The engines the configuration names.
Engines make_engines(const Config &config);

// Scripted engines: the configuration's scenarios, by device identifier ("default" else).
std::unique_ptr<SttEngine> make_scripted_stt(const nlohmann::json &scenarios);
std::unique_ptr<AnswerEngine> make_scripted_answers(const nlohmann::json &scenarios);
std::unique_ptr<TtsEngine> make_scripted_tts(const nlohmann::json &scenarios);

// Relays to providers (keys from the environment or a file named in the configuration).
std::unique_ptr<SttEngine> make_deepgram_stt(const Config &config);
std::unique_ptr<AnswerEngine> make_anthropic_answers(const Config &config);
std::unique_ptr<AnswerEngine> make_openai_answers(const Config &config);
std::unique_ptr<TtsEngine> make_openai_speech(const Config &config);
std::unique_ptr<TtsEngine> make_elevenlabs_speech(const Config &config);

// Local engines.
// Decoders are prepared ahead of need, `pool_size` of them (0: each handshake loads its own).
std::unique_ptr<SttEngine> make_pocketsphinx_stt(const std::string &model_dir, int pool_size);
std::unique_ptr<TtsEngine> make_espeak_tts();
// whisper.cpp on Config::whisper_model_file, for every language its model knows. A model that
// can't be loaded doesn't stop the service: English goes to the engine `english_fallback`
// makes (called only then, when given), other languages are refused with the reason.
// Both local engines compute on the cores of `budget` (cpu_budget.h), which they share; null:
// a budget of the engine's own, of the cores the process may use.
std::unique_ptr<SttEngine>
make_whisper_stt(const Config &config,
                 const std::function<std::unique_ptr<SttEngine>()> &english_fallback,
                 std::shared_ptr<CpuBudget> budget = nullptr);
// A GGUF model through llama.cpp (Config::llama_*). A model that can't be loaded doesn't stop
// the service: every answer is then refused with the reason.
std::unique_ptr<AnswerEngine> make_llama_answers(const Config &config,
                                                 std::shared_ptr<CpuBudget> budget = nullptr);

} // namespace zelvora::server

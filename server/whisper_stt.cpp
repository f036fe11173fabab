// Speech-to-text with whisper.cpp. Voice activity cuts the stream into utterances; while one
// runs, its audio so far is decoded again after every second of it (interim results, the
// encoder's window trimmed to the audio), and once more at its end (the final). One decode
// runs at a time, on every core: the model and its working memory are shared. What whisper
// writes over silence never reaches the program: an utterance without enough sound is not
// decoded, and a text the model marks as no speech, or a stock line over little sound, is
// dropped (speech_gate.h).

#include "api.h"
#include "config.h"
#include "engine_log.h"
#include "engines.h"
#include "speech_gate.h"
#include "utf8_pieces.h"
#include "voice_activity.h"
#include "wire.h"

#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zelvora::server {

namespace {

// The library's messages, to the service's log (CONT lines, continuations of an INFO line in
// practice, are left out with it).
void on_whisper_log(wsp_ggml_log_level level, const char *text, void *) {
    engine_log("whisper",
               level == WSP_GGML_LOG_LEVEL_ERROR  ? EngineLogLevel::Error
               : level == WSP_GGML_LOG_LEVEL_WARN ? EngineLogLevel::Warning
                                                  : EngineLogLevel::Other,
               text);
}

std::string check_model_file(const std::string &path) {
    if (path.empty())
        return "no model file is configured (whisper_model_file)";
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return path + ": cannot be read";
    uint32_t magic = 0;
    in.read(reinterpret_cast<char *>(&magic), 4);
    if (in.gcount() != 4 || magic != 0x67676d6c) // "ggml", as whisper.cpp writes it
        return path + ": not a whisper.cpp model file";
    return {};
}

constexpr int kRate = 16000;
constexpr int kLongestUtterance = 25 * kRate; // whisper hears at most 30 s at once
constexpr int kPartialEvery = kRate;          // an interim result per second of speech

// The most tokens an utterance may take. The fastest speakers reach 8 or 9 syllables a
// second, about 5 German words of up to 2 tokens each with the punctuation: 16 a second and
// 16 more hold them, and still cut a decoder that repeats itself before it costs seconds.
// (Whisper's own limit, half its text context, applies beyond.)
int token_bound(std::size_t samples) {
    return 16 + static_cast<int>(samples * 16 / kRate);
}

// The loaded model and the one decoder state every session takes turns with.
class WhisperModel {
public:
    WhisperModel(const std::string &path, int threads)
        : _threads(threads) {
        whisper_log_set(on_whisper_log, nullptr);
        _failure = check_model_file(path);
        if (!_failure.empty())
            return;
        whisper_context_params params = whisper_context_default_params();
        params.use_gpu = false;
        clear_engine_error();
        _context = whisper_init_from_file_with_params(path.c_str(), params);
        if (_context)
            _state = whisper_init_state(_context);
        if (!_context || !_state)
            _failure = path + ": " +
                       (engine_error().empty() ? std::string("whisper.cpp could not read it")
                                               : engine_error());
    }
    ~WhisperModel() {
        if (_state)
            whisper_free_state(_state);
        if (_context)
            whisper_free(_context);
    }
    WhisperModel(const WhisperModel &) = delete;
    WhisperModel &operator=(const WhisperModel &) = delete;

    const std::string &failure() const { return _failure; }
    bool knows(const std::string &language) const {
        if (language == "en")
            return true;
        return whisper_is_multilingual(_context) && whisper_lang_id(language.c_str()) >= 0;
    }

    struct Heard {
        std::string text;    // empty for silence
        long long ms;        // the decode's time, the wait for the model's turn included
        int tokens = 0;      // the kept segments' tokens
        std::string dropped; // why the model's text was dropped (empty: it wasn't)
    };

    // What `audio` (16 kHz mono, `sound_ms` of it sound) says. A final decode that whisper
    // finds unsure (a low likelihood, or text that repeats itself) is tried again at higher
    // temperatures; an interim isn't (it is decoded again a second later, and the final
    // replaces it). Throws when the decode fails.
    Heard transcribe(const std::vector<int16_t> &audio, const std::string &language, int sound_ms,
                     bool final) {
        if (engine_work_stopping()) // at shutdown no new decode starts
            return {{}, 0, 0, "the service is shutting down"};
        const auto started = std::chrono::steady_clock::now();
        std::vector<float> samples(audio.size());
        std::transform(audio.begin(), audio.end(), samples.begin(),
                       [](int16_t s) { return static_cast<float>(s) / 32768.0f; });
        whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
        p.n_threads = _threads;
        p.language = language.c_str();
        p.no_context = true;
        p.no_timestamps = true;
        p.single_segment = true;
        p.print_progress = false;
        p.print_realtime = false;
        p.print_timestamps = false;
        p.print_special = false;
        p.suppress_nst = true;
        // OpenAI's thresholds (whisper.cpp's defaults, named here because they decide what is
        // kept): a segment whose no-speech probability is over 0.6 while its tokens are
        // unlikely (average log-probability under -1) is dropped by whisper itself; text that
        // repeats itself (entropy under 2.4) or is unlikely is decoded again, hotter.
        p.no_speech_thold = kNoSpeech;
        p.logprob_thold = -1.0f;
        p.entropy_thold = 2.4f;
        // Three temperatures (0, 0.4, 0.8), one candidate each, not OpenAI's six with five: a
        // final whisper is unsure of costs at most three decoder passes instead of twenty-six
        // (with random weights, where every one is unsure, a final then takes seconds).
        p.temperature_inc = final ? 0.4f : 0.0f;
        p.greedy.best_of = 1;
        // Whisper repeating itself costs a decoder step per token: bounded by the audio.
        p.max_tokens = token_bound(audio.size());
        // The encoder reads only as far as there is audio (20 ms a position), not 30 s.
        p.audio_ctx = std::min(whisper_model_n_audio_ctx(_context),
                               static_cast<int>(audio.size() / 320) + 16);
        // At shutdown the decode stops at its next step.
        p.abort_callback = [](void *) { return engine_work_stopping(); };
        p.abort_callback_user_data = nullptr;
        std::lock_guard lock(_mutex);
        const int failed = whisper_full_with_state(_context, _state, p, samples.data(),
                                                   static_cast<int>(samples.size()));
        if (failed && engine_work_stopping()) {
            log_line("INFO", "local speech: a decode stopped, the service is shutting down");
            return {{}, 0, 0, "the service is shutting down"};
        }
        if (failed)
            throw std::runtime_error("whisper could not decode an utterance");
        Heard heard;
        std::string text;
        for (int i = 0; i < whisper_full_n_segments_from_state(_state); ++i) {
            std::string segment = whisper_full_get_segment_text_from_state(_state, i);
            segment = take_whole_characters(segment, true); // a model's pieces need not be text
            const std::string why = unheard_because(
                segment, whisper_full_get_segment_no_speech_prob_from_state(_state, i), sound_ms);
            if (!why.empty()) {
                heard.dropped = why;
                continue;
            }
            text += segment;
            heard.tokens += whisper_full_n_tokens_from_state(_state, i);
        }
        const auto begin = text.find_first_not_of(' ');
        text = begin == std::string::npos ? std::string() : text.substr(begin);
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        heard.text = std::move(text);
        heard.ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - started)
                       .count();
        return heard;
    }

private:
    int _threads;
    std::string _failure;
    whisper_context *_context = nullptr;
    whisper_state *_state = nullptr;
    std::mutex _mutex;
};

class WhisperSession : public SttSession {
public:
    WhisperSession(std::shared_ptr<WhisperModel> model, std::string language)
        : _model(std::move(model))
        , _language(std::move(language)) {}

    std::vector<SttAction> feed(std::string_view pcm) override {
        std::vector<SttAction> out;
        _bytes.append(pcm);
        constexpr std::size_t frame_bytes = VoiceActivity::kFrameSamples * 2;
        std::size_t at = 0;
        int16_t frame[VoiceActivity::kFrameSamples];
        for (; at + frame_bytes <= _bytes.size(); at += frame_bytes) {
            std::memcpy(frame, _bytes.data() + at, frame_bytes); // little-endian, as sent
            step(frame, out);
        }
        _bytes.erase(0, at);
        return out;
    }

    std::vector<SttAction> finish() override {
        std::vector<SttAction> out;
        if (_cutter.speaking() || !_cutter.utterance().empty())
            end_utterance(out);
        _cutter = UtteranceCutter();
        return out;
    }

private:
    void step(const int16_t *frame, std::vector<SttAction> &out) {
        const bool voiced = _vad.voiced(frame);
        if (!voiced)
            _floor.quiet_frame(frame);
        const auto event = _cutter.frame(frame, voiced);
        if (event == UtteranceCutter::Event::Started)
            _since_partial = 0;
        if (event == UtteranceCutter::Event::Ended ||
            (_cutter.speaking() && _cutter.utterance().size() >= kLongestUtterance)) {
            end_utterance(out);
            return;
        }
        if (!_cutter.speaking())
            return;
        _since_partial += VoiceActivity::kFrameSamples;
        if (_since_partial < _partial_every)
            return;
        _since_partial = 0;
        const int sound_ms = _floor.sound_ms(_cutter.utterance());
        if (sound_ms < kShortestSoundMs) // nothing but a click so far: no words to hear
            return;
        const WhisperModel::Heard heard =
            _model->transcribe(_cutter.utterance(), _language, sound_ms, false);
        // A decode that took longer than the audio between two of them would leave the stream
        // further behind each time: the next waits for twice as much audio as it took.
        _partial_every =
            std::max<int>(kPartialEvery, static_cast<int>(heard.ms * 2 * kRate / 1000));
        if (!heard.text.empty() && heard.text != _last_partial) {
            _last_partial = heard.text;
            out.push_back({SttAction::Send, stt_result(heard.text, false)});
        }
    }

    void end_utterance(std::vector<SttAction> &out) {
        const int sound_ms = _floor.sound_ms(_cutter.utterance());
        const std::string utterance = "local speech: an utterance of " +
                                      std::to_string(_cutter.utterance().size() * 1000 / kRate) +
                                      " ms (" + std::to_string(sound_ms) + " ms of sound)";
        if (sound_ms < kShortestSoundMs) {
            // A click, a knock or a murmur under the room's noise: whisper would make words
            // of it.
            log_line("INFO", utterance + " not decoded: too little sound");
        } else {
            const WhisperModel::Heard heard =
                _model->transcribe(_cutter.utterance(), _language, sound_ms, true);
            log_line("INFO",
                     utterance + " decoded in " + std::to_string(heard.ms) + " ms, " +
                         std::to_string(heard.tokens) + " tokens" +
                         (heard.dropped.empty() ? std::string() : "; dropped: " + heard.dropped));
            if (!heard.text.empty())
                out.push_back({SttAction::Send, stt_result(heard.text, true)});
        }
        _cutter.clear_utterance();
        if (_cutter.speaking()) // cut for its length: the speech goes on in a new utterance
            _cutter = UtteranceCutter();
        _last_partial.clear();
        _since_partial = 0;
        _partial_every = kPartialEvery;
    }

    std::shared_ptr<WhisperModel> _model;
    std::string _language;
    VoiceActivity _vad;
    SoundFloor _floor;
    UtteranceCutter _cutter;
    std::string _bytes; // less than a frame, waiting for the rest
    int _since_partial = 0;
    int _partial_every = kPartialEvery; // audio between two interim decodes
    std::string _last_partial;
};

class WhisperStt : public SttEngine {
public:
    WhisperStt(const Config &c, const std::function<std::unique_ptr<SttEngine>()> &english_fallback)
        : _model(std::make_shared<WhisperModel>(c.whisper_model_file, threads_for(c))) {
        if (_model->failure().empty()) {
            log_line("INFO", "local speech model loaded: " + c.whisper_model_file);
            return;
        }
        // Only now: the fall-back loads models of its own.
        if (english_fallback)
            _fallback = english_fallback();
        log_line("ERROR", "the local speech model could not be loaded: " + _model->failure() +
                              (_fallback ? "; English goes to pocketsphinx" : ""));
    }

    std::unique_ptr<SttSession> open(const std::string &language,
                                     const std::string &device_id) override {
        if (!_model->failure().empty()) {
            if (language == "en" && _fallback)
                return _fallback->open(language, device_id);
            throw Refusal(503, "the local speech model could not be loaded: " + _model->failure(),
                          "speech recognition model could not be loaded");
        }
        if (!_model->knows(language)) {
            const char *name = wire::language_name(language.c_str());
            const std::string named = name ? name : "'" + language + "'";
            throw Refusal(400,
                          "local speech recognition has no model for language '" + language + "'",
                          "Für " + named +
                              " fehlt das mehrsprachige Modell: ggml-base.bin in "
                              "~/.zelvora/models statt des englischen");
        }
        return std::make_unique<WhisperSession>(_model, language);
    }

    // Its decodes take turns on one model with every core: one socket a core (English on the
    // fall-back: the fall-back's bound).
    int real_time_sockets(int cores) const override {
        return _fallback ? _fallback->real_time_sockets(cores) : cores;
    }

private:
    static int threads_for(const Config &c) {
        return c.whisper_threads > 0
                   ? c.whisper_threads
                   : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    }

    std::shared_ptr<WhisperModel> _model;
    std::unique_ptr<SttEngine> _fallback;
};

} // namespace

std::unique_ptr<SttEngine>
make_whisper_stt(const Config &config,
                 const std::function<std::unique_ptr<SttEngine>()> &english_fallback) {
    return std::make_unique<WhisperStt>(config, english_fallback);
}

} // namespace zelvora::server

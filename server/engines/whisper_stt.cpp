// Speech-to-text with whisper.cpp. Voice activity cuts the stream into utterances; while one
// runs, its last seconds are decoded again now and then on a thread beside the stream
// (interim results, the encoder's window trimmed to the audio), and the whole once more at its
// end (the final). One decode runs at a time, on the cores the engines' budget leases it: the
// model and its working memory are shared. An interim is spare work: it runs only on cores
// nobody else wants, and stops as soon as a final or an answer waits for them. What whisper
// writes over silence never reaches the program: an utterance without enough sound is not
// decoded, and a text the model marks as no speech, or a stock line over little sound, is
// dropped (speech_gate.h).

#include "engines/background_decode.h"
#include "engines/cpu_budget.h"
#include "engines/engine_log.h"
#include "engines/engines.h"
#include "engines/speech_gate.h"
#include "engines/voice_activity.h"
#include "engines/whisper_cpu.h"
#include "rules/api.h"
#include "rules/config.h"
#include "rules/utf8_pieces.h"
#include "wire.h"

#include <whisper.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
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
constexpr int kPartialEvery = kRate;          // an interim result per second of speech at most
// An interim decodes at most the utterance's last 8 s: beyond them, the older half is decoded
// once more on its own and its text kept, so that each interim costs a bounded decode however
// long the utterance runs (the final hears it whole).
constexpr std::size_t kInterimWindow = std::size_t{8} * kRate;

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
    WhisperModel(const std::string &path, int threads, std::shared_ptr<CpuBudget> budget)
        : _threads(threads)
        , _budget(std::move(budget)) {
        whisper_log_set(on_whisper_log, nullptr);
        _failure = check_model_file(path);
        if (!_failure.empty())
            return;
        const WhisperCpuLoad &cpu = load_whisper_cpu();
        if (cpu.variant.empty()) {
            _failure = cpu.error;
            return;
        }
        if (!cpu.error.empty())
            log_line("WARN", "local speech: " + cpu.error);
        _kernels = cpu.variant;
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
    const std::string &kernels() const { return _kernels; }
    bool knows(const std::string &language) const {
        if (language == "en")
            return true;
        return whisper_is_multilingual(_context) && whisper_lang_id(language.c_str()) >= 0;
    }

    struct Heard {
        std::string text;    // empty for silence
        long long ms = 0;    // the decode's time, the wait for the model's turn included
        int tokens = 0;      // the kept segments' tokens
        std::string dropped; // why the model's text was dropped (empty: it wasn't)
    };

    // What the final `audio` of an utterance (16 kHz mono, `sound_ms` of it sound) says. A
    // decode that whisper finds unsure (a low likelihood, or text that repeats itself) is tried
    // again at higher temperatures. It waits for the model (an interim that holds it stops)
    // and for a core. Throws when the decode fails.
    Heard transcribe_final(std::span<const int16_t> audio, const std::string &language,
                           int sound_ms) {
        if (engine_work_stopping()) // at shutdown no new decode starts
            return {{}, 0, 0, "the service is shutting down"};
        const auto started = std::chrono::steady_clock::now();
        ++_finals_waiting;
        std::unique_lock lock(_mutex);
        --_finals_waiting;
        const CpuBudget::Lease cores = _budget->take(_threads);
        std::optional<Heard> heard = decode(audio, language, sound_ms, true, cores.threads(), {});
        if (!heard)
            throw std::runtime_error("whisper could not decode an utterance");
        heard->ms = ms_since(started);
        return *heard;
    }

    // An interim decode of `audio`, once more decoded a moment later and replaced by the
    // final: nothing when the model or the cores are busy, or when it stops because a final,
    // an answer or its session's end (`stop`) wants them. Throws when the decode fails.
    std::optional<Heard> transcribe_interim(std::span<const int16_t> audio,
                                            const std::string &language, int sound_ms,
                                            std::stop_token stop) {
        if (engine_work_stopping())
            return std::nullopt;
        const auto started = std::chrono::steady_clock::now();
        std::unique_lock lock(_mutex, std::try_to_lock);
        if (!lock || _finals_waiting > 0)
            return std::nullopt;
        const CpuBudget::Lease cores = _budget->take_spare(_threads);
        if (!cores)
            return std::nullopt;
        std::optional<Heard> heard =
            decode(audio, language, sound_ms, false, cores.threads(), std::move(stop));
        if (heard)
            heard->ms = ms_since(started);
        return heard;
    }

    CpuBudget &budget() { return *_budget; }

private:
    static long long ms_since(std::chrono::steady_clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - t)
            .count();
    }

    // What an interim's abort callback looks at: its session's end, and whoever waits.
    struct InterimWatch {
        std::stop_token stop;
        const WhisperModel *model;
    };
    static bool interim_unwanted(void *data) {
        const auto *w = static_cast<const InterimWatch *>(data);
        return engine_work_stopping() || w->stop.stop_requested() ||
               w->model->_finals_waiting > 0 || w->model->_budget->wanted();
    }

    // Under _mutex, on `threads` leased cores. Nothing when an interim was stopped.
    std::optional<Heard> decode(std::span<const int16_t> audio, const std::string &language,
                                int sound_ms, bool final, int threads, std::stop_token stop) {
        std::vector<float> samples(audio.size());
        std::transform(audio.begin(), audio.end(), samples.begin(),
                       [](int16_t s) { return static_cast<float>(s) / 32768.0f; });
        whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
        p.n_threads = threads;
        InterimWatch watch{std::move(stop), this};
        // At shutdown a decode stops at its next step; an interim also when a final, an answer
        // or its session's end wants the model or the cores.
        if (final) {
            p.abort_callback = [](void *) { return engine_work_stopping(); };
            p.abort_callback_user_data = nullptr;
        } else {
            p.abort_callback = &WhisperModel::interim_unwanted;
            p.abort_callback_user_data = &watch;
        }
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
        const int failed = whisper_full_with_state(_context, _state, p, samples.data(),
                                                   static_cast<int>(samples.size()));
        if (failed && engine_work_stopping()) {
            log_line("INFO", "local speech: a decode stopped, the service is shutting down");
            return Heard{{}, 0, 0, "the service is shutting down"};
        }
        if (failed) {
            if (!final && interim_unwanted(&watch))
                return std::nullopt;
            throw std::runtime_error("whisper could not decode an utterance");
        }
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
        return heard;
    }

    const int _threads;
    const std::shared_ptr<CpuBudget> _budget;
    std::string _failure;
    std::string _kernels; // the CPU kernels whisper.cpp runs on (whisper_cpu.h)
    whisper_context *_context = nullptr;
    whisper_state *_state = nullptr;
    std::mutex _mutex;
    std::atomic<int> _finals_waiting{0}; // finals waiting for _mutex: interims give it up
};

// What an interim decode brings back. When the utterance outgrew the window, the older half of
// the window was decoded on its own first (`settled`, its text kept from then on).
struct Interim {
    std::optional<WhisperModel::Heard> settled;
    std::optional<WhisperModel::Heard> window; // nothing: it did not run, or was stopped
    long long ms = 0;                          // both decodes
};

class WhisperSession : public SttSession {
public:
    WhisperSession(std::shared_ptr<WhisperModel> model, std::string language)
        : _model(std::move(model))
        , _language(std::move(language)) {}

    std::vector<SttAction> feed(std::string_view pcm) override {
        using Clock = std::chrono::steady_clock;
        std::vector<SttAction> out;
        take_interim(out);
        if (_fed_ms == 0)
            _first_audio = Clock::now();
        _fed_ms += static_cast<long long>(pcm.size() / 2) * 1000 / kRate;
        _bytes.append(pcm);
        constexpr std::size_t frame_bytes = std::size_t{VoiceActivity::kFrameSamples} * 2;
        std::size_t at = 0;
        int16_t frame[VoiceActivity::kFrameSamples];
        for (; at + frame_bytes <= _bytes.size(); at += frame_bytes) {
            std::memcpy(frame, _bytes.data() + at, frame_bytes); // little-endian, as sent
            step(frame, out);
        }
        _bytes.erase(0, at);
        // Audio that comes faster than it is spoken (a recording, a backlog after a stall) is
        // heard as it would have been live: each interim in its turn, not skipped.
        const auto live_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - _first_audio)
                .count();
        if (_interim.running() && _fed_ms > live_ms + kAheadMs) {
            _interim.wait();
            take_interim(out);
        }
        return out;
    }

    std::vector<SttAction> finish() override {
        std::vector<SttAction> out;
        if (_cutter.speaking() || !_cutter.utterance().empty())
            end_utterance(out);
        _cutter = UtteranceCutter();
        return out;
    }

    std::vector<SttAction> finalize() override {
        std::vector<SttAction> out;
        if (!_cutter.speaking())
            return out; // between utterances: the last one's final was sent at its end
        end_utterance(out);
        _cutter = UtteranceCutter(); // the speech that follows begins an utterance of its own
        return out;
    }

private:
    static constexpr long long kAheadMs = 500;
    // An interim that found the model or the cores busy is tried again this much later.
    static constexpr int kRetryAfter = kRate / 4;

    void step(const int16_t *frame, std::vector<SttAction> &out) {
        const bool voiced = _vad.voiced(frame);
        if (!voiced)
            _floor.quiet_frame(frame);
        const auto event = _cutter.frame(frame, voiced);
        if (event == UtteranceCutter::Event::Started)
            _since_interim = _since_done = 0;
        if (event == UtteranceCutter::Event::Ended ||
            (_cutter.speaking() && _cutter.utterance().size() >= kLongestUtterance)) {
            end_utterance(out);
            return;
        }
        if (!_cutter.speaking() || _interim.running())
            return;
        _since_interim += VoiceActivity::kFrameSamples;
        _since_done += VoiceActivity::kFrameSamples;
        // An interim a second at most, and none until the last one's cost has passed again:
        // interims take at most half of what the cores give the stream.
        if (_since_interim < kPartialEvery || _since_done < _cost)
            return;
        _since_interim = 0;
        const int sound_ms = _floor.sound_ms(_cutter.utterance());
        if (sound_ms < kShortestSoundMs) // nothing but a click so far: no words to hear
            return;
        start_interim(sound_ms);
    }

    void start_interim(int sound_ms) {
        const std::vector<int16_t> &utterance = _cutter.utterance();
        const std::size_t from = std::min(_anchor, utterance.size());
        std::size_t settle = 0; // samples of the window to decode on their own and keep
        if (utterance.size() - from > kInterimWindow)
            settle = utterance.size() - from - kInterimWindow / 2;
        _settle_to = from + settle;
        std::vector<int16_t> audio(utterance.begin() + static_cast<std::ptrdiff_t>(from),
                                   utterance.end());
        _interim.start([model = _model, language = _language, audio = std::move(audio), settle,
                        sound_ms](std::stop_token stop) {
            const auto started = std::chrono::steady_clock::now();
            Interim r;
            const std::span<const int16_t> all(audio);
            if (settle > 0) {
                r.settled = model->transcribe_interim(all.first(settle), language, sound_ms, stop);
                if (!r.settled)
                    return r;
            }
            r.window = model->transcribe_interim(all.subspan(settle), language, sound_ms, stop);
            r.ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - started)
                       .count();
            return r;
        });
    }

    static std::string joined(const std::string &a, const std::string &b) {
        return a.empty() ? b : b.empty() ? a : a + " " + b;
    }

    // A finished interim's result, passed on when it says something new.
    void take_interim(std::vector<SttAction> &out) {
        std::optional<Interim> r = _interim.collect();
        if (!r)
            return;
        if (r->settled) {
            _head = joined(_head, r->settled->text);
            _anchor = _settle_to;
        }
        if (!r->window) { // it found the model or the cores busy, or gave way
            _since_interim = kPartialEvery - kRetryAfter;
            return;
        }
        _cost = static_cast<int>(std::min<long long>(r->ms * kRate / 1000, kLongestUtterance));
        _since_done = 0;
        const std::string text = joined(_head, r->window->text);
        if (!text.empty() && text != _last_partial) {
            _last_partial = text;
            out.push_back({SttAction::Send, stt_result(text, false)});
        }
    }

    void end_utterance(std::vector<SttAction> &out) {
        // The final is due: an interim still decoding gives the model and the cores up now.
        const bool stopped_interim = _interim.running();
        _interim.abandon();
        const int sound_ms = _floor.sound_ms(_cutter.utterance());
        const std::string utterance =
            "local speech: an utterance of " +
            std::to_string(_cutter.utterance().size() * 1000 / kRate) + " ms (" +
            std::to_string(sound_ms) + " ms of sound)" +
            (stopped_interim ? ", its interim decode stopped for the final," : "");
        if (sound_ms < kShortestSoundMs) {
            // A click, a knock or a murmur under the room's noise: whisper would make words
            // of it.
            log_line("INFO", utterance + " not decoded: too little sound");
        } else {
            const WhisperModel::Heard heard =
                _model->transcribe_final(_cutter.utterance(), _language, sound_ms);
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
        _head.clear();
        _anchor = _settle_to = 0;
        _since_interim = _since_done = _cost = 0;
    }

    std::shared_ptr<WhisperModel> _model;
    std::string _language;
    VoiceActivity _vad;
    SoundFloor _floor;
    UtteranceCutter _cutter;
    std::string _bytes; // less than a frame, waiting for the rest
    long long _fed_ms = 0;
    std::chrono::steady_clock::time_point _first_audio;
    // Interims, in samples of audio: since the last one started and since it ended, and what
    // the last one cost.
    int _since_interim = 0, _since_done = 0, _cost = 0;
    std::size_t _anchor = 0;    // where the interims' window starts in the utterance
    std::size_t _settle_to = 0; // where it starts once the running interim settles its head
    std::string _head;          // the text of the utterance before the window
    std::string _last_partial;
    BackgroundDecode<Interim> _interim; // last: stopped and joined before the rest goes
};

class WhisperStt : public SttEngine {
public:
    WhisperStt(const Config &c, const std::function<std::unique_ptr<SttEngine>()> &english_fallback,
               std::shared_ptr<CpuBudget> budget)
        : _model(std::make_shared<WhisperModel>(c.whisper_model_file, threads_for(c, *budget),
                                                budget)) {
        if (_model->failure().empty()) {
            log_line("INFO", "local speech model loaded: " + c.whisper_model_file + " (up to " +
                                 std::to_string(threads_for(c, *budget)) + " threads of " +
                                 std::to_string(budget->cores()) + " cores, whisper.cpp's " +
                                 _model->kernels() + " kernels)");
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
    // Every core the budget has (the budget keeps both engines within them), or fewer when
    // configured.
    static int threads_for(const Config &c, const CpuBudget &budget) {
        return c.whisper_threads > 0 ? std::min(c.whisper_threads, budget.cores()) : budget.cores();
    }

    std::shared_ptr<WhisperModel> _model;
    std::unique_ptr<SttEngine> _fallback;
};

} // namespace

std::unique_ptr<SttEngine>
make_whisper_stt(const Config &config,
                 const std::function<std::unique_ptr<SttEngine>()> &english_fallback,
                 std::shared_ptr<CpuBudget> budget) {
    if (!budget)
        budget = std::make_shared<CpuBudget>(usable_cpus());
    return std::make_unique<WhisperStt>(config, english_fallback, std::move(budget));
}

} // namespace zelvora::server

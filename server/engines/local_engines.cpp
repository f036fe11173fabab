// Local speech engines: pocketsphinx recognition (English), and speech from flite (English)
// and espeak-ng (German).

#include "engines/cpu_budget.h"
#include "engines/engines.h"
#include "engines/flite_speech.h"
#include "engines/resampler.h"
#include "rules/api.h"
#include "rules/config.h"
#include "wire.h"

#include <espeak-ng/speak_lib.h>
#include <pocketsphinx.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace zelvora::server {

namespace {

// One loaded pocketsphinx decoder: acoustic model, dictionary and language model. Loading
// one takes 0.35-2 s here, so sockets never wait for it (see DecoderPool).
class Decoder {
public:
    explicit Decoder(const std::string &model_dir) {
        _config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", (model_dir + "/en-us").c_str(),
                              "-lm", (model_dir + "/en-us.lm.bin").c_str(), "-dict",
                              (model_dir + "/cmudict-en-us.dict").c_str(), "-logfn", "/dev/null",
                              nullptr);
        if (!_config)
            throw Refusal(503, "speech recognition model could not be loaded");
        ps = ps_init(_config);
        if (!ps) {
            cmd_ln_free_r(_config);
            throw Refusal(503, "speech recognition could not be started");
        }
    }
    ~Decoder() {
        ps_free(ps);
        cmd_ln_free_r(_config);
    }
    Decoder(const Decoder &) = delete;
    Decoder &operator=(const Decoder &) = delete;

    // Ready for a new speaker: the noise level and the stream's clock start afresh; the
    // models stay.
    void restart() {
        ps_start_stream(ps);
        ps_start_utt(ps);
    }

    ps_decoder_t *ps = nullptr;

private:
    cmd_ln_t *_config = nullptr;
};

// Decoders loaded ahead of need by a thread of the engine's own, so that a socket's
// handshake never loads a model. A socket that finds none ready gets a ticket: its audio
// waits in the session until the loader (or a socket that ends) hands it a decoder, oldest
// ticket first. An ended session's decoder goes back to the pool, or is freed on the loader
// thread when the pool is full. A load that fails (the files gone, the descriptors or the
// memory short for a moment) fails the sockets waiting then and those that come while the
// loader backs off (1 s, doubling up to 30 s); the next load after that is tried afresh, so
// a passing shortage never leaves the pool empty for good.
class DecoderPool {
public:
    struct Ticket {
        std::unique_ptr<Decoder> decoder; // set under the pool's mutex
        bool failed = false;              // the models could not be loaded
    };
    using Clock = std::chrono::steady_clock;

    DecoderPool(std::string model_dir, int size)
        : _model_dir(std::move(model_dir))
        , _size(size) {
        _loader = std::jthread([this](std::stop_token stop) { load(stop); });
    }
    ~DecoderPool() {
        _loader.request_stop();
        _wake.notify_all();
    }

    // A ready decoder, or a ticket for the next one.
    std::unique_ptr<Decoder> take(std::shared_ptr<Ticket> &ticket) {
        std::lock_guard lock(_mutex);
        if (_waiting.empty() && !_ready.empty()) {
            auto d = std::move(_ready.front());
            _ready.pop_front();
            _wake.notify_all(); // refill
            return d;
        }
        ticket = std::make_shared<Ticket>();
        ticket->failed = backing_off();
        if (!ticket->failed)
            _waiting.push_back(ticket);
        _wake.notify_all();
        return nullptr;
    }

    // The ticket's decoder once it has one (waits up to `patience`); null while it has none.
    std::unique_ptr<Decoder> collect(Ticket &ticket, std::chrono::milliseconds patience) {
        std::unique_lock lock(_mutex);
        _served.wait_for(lock, patience, [&] { return ticket.decoder || ticket.failed; });
        return std::move(ticket.decoder);
    }
    bool failed(const Ticket &ticket) {
        std::lock_guard lock(_mutex);
        return ticket.failed;
    }

    // A session has ended: its decoder (if any) back, its ticket (if any) withdrawn.
    void give_back(std::unique_ptr<Decoder> decoder, const std::shared_ptr<Ticket> &ticket) {
        std::lock_guard lock(_mutex);
        if (ticket) {
            std::erase(_waiting, ticket);
            if (ticket->decoder)
                decoder = std::move(ticket->decoder);
        }
        if (decoder)
            _returned.push_back(std::move(decoder));
        _wake.notify_all();
    }

    int ready() {
        std::lock_guard lock(_mutex);
        return static_cast<int>(_ready.size());
    }

private:
    // Under the mutex: a load failed a moment ago, and the next is not due yet.
    bool backing_off() const { return _retry_at && Clock::now() < *_retry_at; }
    bool load_wanted() const {
        return !backing_off() && (!_waiting.empty() || static_cast<int>(_ready.size()) < _size);
    }

    // Hands a decoder to the oldest ticket, else keeps it while the pool has room; the
    // decoder to free when neither wants it.
    std::unique_ptr<Decoder> place(std::unique_ptr<Decoder> d) {
        if (!_waiting.empty()) {
            _waiting.front()->decoder = std::move(d);
            _waiting.pop_front();
            _served.notify_all();
            return nullptr;
        }
        if (static_cast<int>(_ready.size()) < _size) {
            _ready.push_back(std::move(d));
            return nullptr;
        }
        return d;
    }

    void load(std::stop_token stop) {
        bool announced = false;
        std::unique_lock lock(_mutex);
        while (!stop.stop_requested()) {
            // Decoders of ended sessions first: they cost a restart, not a load.
            while (!_returned.empty()) {
                auto d = std::move(_returned.front());
                _returned.pop_front();
                lock.unlock();
                d->restart();
                lock.lock();
                if (auto spare = place(std::move(d))) {
                    lock.unlock();
                    spare.reset(); // freed here, off the service's threads
                    lock.lock();
                }
            }
            if (!load_wanted()) {
                if (!announced && !_retry_at && _size > 0) {
                    log_line("INFO", "speech decoders ready (" + std::to_string(_size) + ")");
                    announced = true;
                }
                auto woken = [&] { return !_returned.empty() || load_wanted(); };
                if (backing_off())
                    _wake.wait_until(lock, stop, *_retry_at, woken);
                else
                    _wake.wait(lock, stop, woken);
                continue;
            }
            lock.unlock();
            std::unique_ptr<Decoder> d;
            try {
                d = std::make_unique<Decoder>(_model_dir);
                d->restart();
            } catch (const std::exception &e) {
                log_line("ERROR", std::string("speech decoders can't be prepared: ") + e.what());
            }
            lock.lock();
            if (!d) {
                // Every waiting socket hears it now, and those that come while the loader
                // backs off at their handshake.
                _backoff = std::clamp(_backoff * 2, std::chrono::milliseconds(1000),
                                      std::chrono::milliseconds(30000));
                _retry_at = Clock::now() + _backoff;
                log_line("WARNING", "speech decoders: next load in " +
                                        std::to_string(_backoff.count() / 1000) + " s");
                for (auto &t : _waiting)
                    t->failed = true;
                _waiting.clear();
                _served.notify_all();
                continue;
            }
            if (_retry_at) {
                log_line("INFO", "speech decoders load again after a failure");
                _retry_at.reset();
                _backoff = std::chrono::milliseconds(0);
                announced = false;
            }
            if (auto spare = place(std::move(d))) {
                lock.unlock();
                spare.reset();
                lock.lock();
            }
        }
    }

    const std::string _model_dir;
    const int _size;
    std::mutex _mutex;
    std::condition_variable_any _wake; // the loader's
    std::condition_variable _served;   // the tickets'
    std::deque<std::unique_ptr<Decoder>> _ready;
    std::deque<std::shared_ptr<Ticket>> _waiting;
    std::deque<std::unique_ptr<Decoder>> _returned;
    std::optional<Clock::time_point> _retry_at; // set while loads fail
    std::chrono::milliseconds _backoff{0};
    std::jthread _loader; // last: stops and joins before the rest goes
};

// One decoder per socket, from the pool (or loaded at the handshake when the pool's size is
// 0). Interim hypotheses become interim results; the end of each utterance (silence after
// speech) becomes a final result. Audio that comes before the decoder waits here.
class PocketsphinxSession : public SttSession {
public:
    PocketsphinxSession(std::shared_ptr<DecoderPool> pool, std::unique_ptr<Decoder> decoder,
                        std::shared_ptr<DecoderPool::Ticket> ticket)
        : _pool(std::move(pool))
        , _decoder(std::move(decoder))
        , _ticket(std::move(ticket)) {}
    ~PocketsphinxSession() override { _pool->give_back(std::move(_decoder), _ticket); }

    std::vector<SttAction> feed(std::string_view pcm) override {
        std::vector<SttAction> out;
        if (!_decoder && !claim(std::chrono::milliseconds(0), out)) {
            if (!_pool->failed(*_ticket))
                _pending.append(pcm);
            return out;
        }
        process(pcm, out);
        return out;
    }

    std::vector<SttAction> finish() override {
        std::vector<SttAction> out;
        // The flush waits for the decoder: what was said before it came is still heard.
        if (!_decoder && !claim(std::chrono::seconds(30), out))
            return out;
        end_utterance(out);
        ps_start_utt(_decoder->ps);
        return out;
    }

    std::vector<SttAction> finalize() override {
        std::vector<SttAction> out;
        // As the flush does: what was said before the decoder came is heard, and ends here.
        if (!_decoder && !claim(std::chrono::seconds(30), out))
            return out;
        if (_heard) {
            end_utterance(out);
            ps_start_utt(_decoder->ps);
        }
        return out;
    }

private:
    // Takes the ticket's decoder and decodes the audio that waited for it.
    bool claim(std::chrono::milliseconds patience, std::vector<SttAction> &out) {
        _decoder = _pool->collect(*_ticket, patience);
        if (!_decoder) {
            if (_pool->failed(*_ticket) && !_told) {
                _told = true;
                _pending.clear();
                out.push_back(
                    {SttAction::Close, "speech recognition model could not be loaded", 1011});
            }
            return false;
        }
        _ticket.reset();
        const std::string pending = std::move(_pending);
        _pending.clear();
        // In blocks as they came, so an utterance that ended meanwhile still ends.
        for (std::size_t at = 0; at < pending.size(); at += kBlockBytes)
            process(std::string_view(pending).substr(at, kBlockBytes), out);
        return true;
    }

    void process(std::string_view pcm, std::vector<SttAction> &out) {
        ps_decoder_t *ps = _decoder->ps;
        const auto *samples = reinterpret_cast<const int16 *>(pcm.data());
        ps_process_raw(ps, samples, pcm.size() / 2, FALSE, FALSE);
        if (ps_get_in_speech(ps)) {
            _heard = true;
            const std::string hyp = hypothesis();
            if (!hyp.empty() && hyp != _last_partial) {
                _last_partial = hyp;
                out.push_back({SttAction::Send, stt_result(hyp, false)});
            }
        } else if (_heard) {
            end_utterance(out);
            ps_start_utt(ps);
        }
    }

    std::string hypothesis() {
        int32 score = 0;
        const char *hyp = ps_get_hyp(_decoder->ps, &score);
        return hyp ? hyp : "";
    }
    void end_utterance(std::vector<SttAction> &out) {
        ps_end_utt(_decoder->ps);
        const std::string hyp = hypothesis();
        if (!hyp.empty())
            out.push_back({SttAction::Send, stt_result(hyp, true)});
        _heard = false;
        _last_partial.clear();
    }

    static constexpr std::size_t kBlockBytes = 3200; // 100 ms

    std::shared_ptr<DecoderPool> _pool;
    std::unique_ptr<Decoder> _decoder;
    std::shared_ptr<DecoderPool::Ticket> _ticket; // while the decoder is owed
    std::string _pending;
    bool _told = false;
    bool _heard = false;
    std::string _last_partial;
};

// What the window shows when German is asked for and only pocketsphinx is there: the model
// that would give German, where it goes, and the two other ways (it fits a close frame).
constexpr char kNoGermanModel[] = "Für Deutsch fehlt ggml-base.bin in ~/.zelvora/models: "
                                  "Deepgram-Schlüssel in Einstellungen oder English wählen";
static_assert(sizeof kNoGermanModel - 1 <= 123);

class PocketsphinxStt : public SttEngine {
public:
    PocketsphinxStt(std::string model_dir, int pool_size)
        : _model_dir(std::move(model_dir))
        , _pool_size(pool_size)
        , _pool(std::make_shared<DecoderPool>(_model_dir, pool_size)) {}
    std::unique_ptr<SttSession> open(const std::string &language, const std::string &) override {
        if (language != "en") {
            const char *name = wire::language_name(language.c_str());
            const std::string named = name ? name : "'" + language + "'";
            throw Refusal(400,
                          "local speech recognition has no model for language '" + language +
                              "'; it understands English (en) only",
                          language == "de"
                              ? std::string(kNoGermanModel)
                              : "Für " + named +
                                    " fehlt ggml-base.bin in ~/.zelvora/models: "
                                    "Deepgram-Schlüssel in Einstellungen oder English wählen");
        }
        std::shared_ptr<DecoderPool::Ticket> ticket;
        std::unique_ptr<Decoder> decoder;
        if (_pool_size == 0) { // no pool: the handshake loads the decoder
            decoder = std::make_unique<Decoder>(_model_dir);
            decoder->restart();
        } else {
            decoder = _pool->take(ticket);
            if (!decoder && ticket->failed)
                throw Refusal(503, "speech recognition model could not be loaded");
        }
        return std::make_unique<PocketsphinxSession>(_pool, std::move(decoder), std::move(ticket));
    }

    // Measured on two cores: four sockets at a speaker's pace are heard in time (an
    // utterance's final 1.2 s after its end alone, 2.9 s with four); with eight it took 10 s.
    int real_time_sockets(int cores) const override { return 2 * cores; }

private:
    std::string _model_dir;
    int _pool_size;
    std::shared_ptr<DecoderPool> _pool;
};

// espeak-ng's voice for a language code: each of the program's languages has one (English
// as spoken in the US, Portuguese as in Portugal); any other code speaks English.
const char *espeak_voice(const std::string &language) {
    static const std::pair<const char *, const char *> kVoices[] = {
        {"de", "de"}, {"en", "en-us"}, {"fr", "fr"}, {"es", "es"}, {"it", "it"},
        {"nl", "nl"}, {"pl", "pl"},    {"pt", "pt"}, {"tr", "tr"},
    };
    for (const auto &[code, voice] : kVoices)
        if (language == code)
            return voice;
    return "en-us";
}

// Local speech: English through flite (when its voice loads), German and the rest through
// espeak-ng. espeak-ng keeps global state, so one synthesis runs at a time. The samples are
// resampled and handed on piece by piece as the synthesiser produces them.
class EspeakTts : public TtsEngine {
public:
    EspeakTts() {
        _rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, 0);
        if (_rate <= 0)
            throw std::runtime_error("espeak-ng could not be initialised");
        espeak_SetSynthCallback(&EspeakTts::collect);
        try {
            _english = std::make_unique<FliteSpeech>();
        } catch (const std::exception &e) {
            log_line("WARN", std::string(e.what()) + ": English speech comes from espeak-ng");
        }
    }

    std::string synthesize(const std::string &text, const std::string &language,
                           const std::string &device_id) override {
        std::string pcm;
        synthesize_stream(text, language, device_id,
                          [&pcm](std::string_view piece) { pcm.append(piece); });
        return pcm;
    }

    void synthesize_stream(const std::string &text, const std::string &language,
                           const std::string &,
                           const std::function<void(std::string_view)> &sink) override {
        if (language == "en" && _english)
            return _english->speak(text, sink);
        std::lock_guard lock(_mutex);
        const char *voice = espeak_voice(language);
        if (espeak_SetVoiceByName(voice) != EE_OK)
            throw Refusal(503, std::string("speech voice '") + voice + "' is not available");
        espeak_SetParameter(espeakRATE, 175, 0);
        PcmResampler resampler(24000.0 / _rate, sink);
        if (espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8,
                         nullptr, &resampler) != EE_OK)
            throw Refusal(500, "speech synthesis failed");
        resampler.feed(nullptr, 0, true);
        if (resampler.failed)
            throw Refusal(500, "speech resampling failed");
    }

private:
    static int collect(short *wav, int n, espeak_EVENT *events) {
        if (!wav || n <= 0 || !events)
            return 0;
        auto *resampler = static_cast<PcmResampler *>(events->user_data);
        try {
            resampler->feed(wav, n, false);
        } catch (...) { // nothing may leave through espeak-ng's C frames
            resampler->failed = true;
        }
        return resampler->failed ? 1 : 0; // 1 stops the synthesis
    }

    std::mutex _mutex;
    int _rate = 22050;
    std::unique_ptr<FliteSpeech> _english;
};

} // namespace

std::unique_ptr<SttEngine> make_pocketsphinx_stt(const std::string &model_dir, int pool_size) {
    return std::make_unique<PocketsphinxStt>(model_dir, pool_size);
}

std::unique_ptr<TtsEngine> make_espeak_tts() {
    return std::make_unique<EspeakTts>();
}

Engines make_engines(const Config &c) {
    Engines e;
    // The local speech and answer engines compute on one budget of the cores the process may
    // use: together they never run more threads than there are cores.
    const auto local_cores = std::make_shared<CpuBudget>(usable_cpus());
    if (c.stt_engine == "scripted")
        e.stt = make_scripted_stt(c.scenarios);
    else if (c.stt_engine == "pocketsphinx")
        e.stt = make_pocketsphinx_stt(c.pocketsphinx_model_dir, c.pocketsphinx_pool_size);
    else if (c.stt_engine == "whisper")
        e.stt = make_whisper_stt(
            c,
            [&c] {
                return make_pocketsphinx_stt(c.pocketsphinx_model_dir, c.pocketsphinx_pool_size);
            },
            local_cores);
    else if (c.stt_engine == "deepgram")
        e.stt = make_deepgram_stt(c);
    else if (c.stt_engine != "none")
        throw std::runtime_error("unknown speech-to-text engine: " + c.stt_engine);
    if (c.answer_engine == "scripted")
        e.answers = make_scripted_answers(c.scenarios);
    else if (c.answer_engine == "anthropic")
        e.answers = make_anthropic_answers(c);
    else if (c.answer_engine == "openai")
        e.answers = make_openai_answers(c);
    else if (c.answer_engine == "llama")
        e.answers = make_llama_answers(c, local_cores);
    else if (c.answer_engine != "none")
        throw std::runtime_error("unknown answer engine: " + c.answer_engine);
    if (c.tts_engine == "scripted")
        e.tts = make_scripted_tts(c.scenarios);
    else if (c.tts_engine == "espeak")
        e.tts = make_espeak_tts();
    else if (c.tts_engine == "openai")
        e.tts = make_openai_speech(c);
    else if (c.tts_engine == "elevenlabs")
        e.tts = make_elevenlabs_speech(c);
    else if (c.tts_engine != "none")
        throw std::runtime_error("unknown speech engine: " + c.tts_engine);
    return e;
}

} // namespace zelvora::server

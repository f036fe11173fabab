// Local speech engines: pocketsphinx recognition (English) and espeak-ng speech.

#include "config.h"
#include "engines.h"

#include <espeak-ng/speak_lib.h>
#include <pocketsphinx.h>
#include <samplerate.h>

#include <cmath>
#include <functional>
#include <mutex>
#include <vector>

namespace zelvora::server {

namespace {

// One pocketsphinx decoder per socket. Interim hypotheses become interim results; the end of
// each utterance (silence after speech) becomes a final result.
class PocketsphinxSession : public SttSession {
public:
    // The model directory must hold en-us, en-us.lm.bin and cmudict-en-us.dict. The closing
    // nullptr ends the variable argument list.
    explicit PocketsphinxSession(const std::string &model_dir) {
        _config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", (model_dir + "/en-us").c_str(),
                              "-lm", (model_dir + "/en-us.lm.bin").c_str(), "-dict",
                              (model_dir + "/cmudict-en-us.dict").c_str(), "-logfn", "/dev/null",
                              nullptr);
        if (!_config)
            throw Refusal(503, "speech recognition model could not be loaded");
        _ps = ps_init(_config);
        if (!_ps) {
            // The destructor doesn't run when a constructor throws, so the configuration has to be
            // freed by hand here.
            cmd_ln_free_r(_config);
            throw Refusal(503, "speech recognition could not be started");
        }
        // Audio can only be processed inside an open utterance. One is open from here on, and
        // feed() opens the next as soon as it has closed one.
        ps_start_utt(_ps);
    }
    ~PocketsphinxSession() override {
        ps_free(_ps);
        cmd_ln_free_r(_config);
    }

    // Takes one piece of 16-bit mono audio and returns the messages it gives rise to, often none.
    // Silence before the first speech leaves the utterance open; only silence after speech closes
    // it.
    std::vector<SttAction> feed(std::string_view pcm) override {
        std::vector<SttAction> out;
        const auto *samples = reinterpret_cast<const int16 *>(pcm.data());
        // The length is given in samples, not bytes: 640 bytes are 320 samples. The two flags keep
        // the search on and say that this block is only part of an utterance.
        ps_process_raw(_ps, samples, pcm.size() / 2, FALSE, FALSE);
        const bool in_speech = ps_get_in_speech(_ps);
        if (in_speech) {
            _heard = true;
            const std::string hyp = hypothesis();
            // A hypothesis is sent only when it changes: "hello", "hello", "hello world" gives two
            // interim results.
            if (!hyp.empty() && hyp != _last_partial) {
                _last_partial = hyp;
                out.push_back({SttAction::Send, stt_result(hyp, false)});
            }
        } else if (_heard) {
            end_utterance(out);
            ps_start_utt(_ps);
        }
        return out;
    }

    // Closes the utterance even in the middle of speech, so that the last words still get a final
    // result. No new one is started, so feed() must not be called afterwards.
    std::vector<SttAction> finish() override {
        std::vector<SttAction> out;
        end_utterance(out);
        return out;
    }

private:
    std::string hypothesis() {
        int32 score = 0;
        // The decoder returns null when it has recognised nothing, and it owns the text otherwise,
        // so a copy is handed out.
        const char *hyp = ps_get_hyp(_ps, &score);
        return hyp ? hyp : "";
    }
    // The hypothesis is read after ps_end_utt, which completes the search. A sound without
    // recognised words sends nothing, but the state is still reset for the next utterance.
    void end_utterance(std::vector<SttAction> &out) {
        ps_end_utt(_ps);
        const std::string hyp = hypothesis();
        if (!hyp.empty())
            out.push_back({SttAction::Send, stt_result(hyp, true)});
        _heard = false;
        _last_partial.clear();
    }

    cmd_ln_t *_config = nullptr;
    ps_decoder_t *_ps = nullptr;
    // Speech has been detected in the current utterance; without it, each silent piece would end
    // an utterance.
    bool _heard = false;
    std::string _last_partial;
};

// Keeps only the model's path. Each open() builds a decoder of its own, so sessions share no
// recognition state, and each one loads the model again.
class PocketsphinxStt : public SttEngine {
public:
    explicit PocketsphinxStt(std::string model_dir) : _model_dir(std::move(model_dir)) {}
    std::unique_ptr<SttSession> open(const std::string &language, const std::string &) override {
        // The match is exact, so a regional form such as "en-US" is refused too.
        if (language != "en")
            throw Refusal(400,
                          "local speech recognition has no model for language '" + language +
                              "'; it understands English (en) only",
                          language == "de" ? "no German speech-to-text here: set "
                                             "DEEPGRAM_API_KEY or choose English"
                                           : "no speech-to-text for this language here: "
                                             "choose English");
        return std::make_unique<PocketsphinxSession>(_model_dir);
    }

private:
    std::string _model_dir;
};

// espeak-ng keeps global state, so one synthesis runs at a time. Its samples are resampled
// and handed on piece by piece as espeak-ng produces them.
class EspeakTts : public TtsEngine {
public:
    EspeakTts() {
        // Returns the sample rate, or a negative value on failure. In synchronous mode
        // espeak_Synth returns only after collect() has been given all the audio, which lets the
        // resampler live on the caller's stack.
        _rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, 0);
        if (_rate <= 0)
            throw std::runtime_error("espeak-ng could not be initialised");
        espeak_SetSynthCallback(&EspeakTts::collect);
    }

    // Uses the streaming path and joins its pieces. If that throws, the audio gathered so far is
    // discarded.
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
        // Held through the whole synthesis, including the calls to the sink, so the sink must not
        // start another synthesis on this object.
        std::lock_guard lock(_mutex);
        // Every language other than "de" is spoken with the American English voice.
        const char *voice = language == "de" ? "de" : "en-us";
        if (espeak_SetVoiceByName(voice) != EE_OK)
            throw Refusal(503, std::string("speech voice '") + voice + "' is not available");
        espeak_SetParameter(espeakRATE, 175, 0);
        // Output is 24000 Hz. At an espeak-ng rate of 22050 the ratio is about 1.088, so 1000
        // samples become about 1088.
        Resampler resampler(24000.0 / _rate, sink);
        // The size includes the terminating zero. The resampler's address travels as user data and
        // comes back to collect() in the events.
        if (espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8,
                         nullptr, &resampler) != EE_OK)
            throw Refusal(500, "speech synthesis failed");
        // The sinc filter holds some samples back; this empty last piece drains them, or the end
        // of the speech would be missing.
        resampler.feed(nullptr, 0, true);
        // Set when the converter couldn't be created, when a conversion failed, or when collect()
        // caught an exception, which includes one thrown by the sink.
        if (resampler.failed)
            throw Refusal(500, "speech resampling failed");
    }

private:
    // libsamplerate across espeak-ng's pieces, with the little-endian bytes to the sink.
    struct Resampler {
        // Members are initialised in the order of their declaration, so error must stay declared
        // before state: src_new writes to it.
        Resampler(double r, const std::function<void(std::string_view)> &s)
            : ratio(r), sink(s), state(src_new(SRC_SINC_MEDIUM_QUALITY, 1, &error)) {
            failed = state == nullptr;
        }
        ~Resampler() {
            if (state)
                src_delete(state);
        }
        // A copy would free the same converter state twice.
        Resampler(const Resampler &) = delete;
        Resampler &operator=(const Resampler &) = delete;

        void feed(const short *wav, int n, bool last) {
            if (failed)
                return;
            std::vector<float> in(static_cast<size_t>(n));
            if (n > 0)
                src_short_to_float_array(wav, in.data(), n);
            // Room for the expected output plus a margin: 1000 samples at 1.088 give 1089 + 256 =
            // 1345. The loop below fetches whatever doesn't fit.
            std::vector<float> out(static_cast<size_t>(std::ceil(n * ratio)) + 256);
            SRC_DATA data{};
            data.data_in = in.data();
            data.input_frames = n;
            data.src_ratio = ratio;
            data.end_of_input = last ? 1 : 0;
            // Repeats until the input is used up and, for the last piece, until the converter
            // produces nothing more.
            do {
                data.data_out = out.data();
                data.output_frames = static_cast<long>(out.size());
                if (src_process(state, &data) != 0) {
                    // Stays set, so later calls return at once and collect() tells espeak-ng to
                    // stop.
                    failed = true;
                    return;
                }
                emit(out.data(), data.output_frames_gen);
                data.data_in += data.input_frames_used;
                data.input_frames -= data.input_frames_used;
            } while (data.input_frames > 0 || (last && data.output_frames_gen > 0));
        }

        void emit(const float *samples, long n) {
            if (n <= 0)
                return;
            std::vector<short> pcm(static_cast<size_t>(n));
            src_float_to_short_array(samples, pcm.data(), static_cast<int>(n));
            std::string bytes(pcm.size() * 2, '\0');
            for (size_t i = 0; i < pcm.size(); ++i) { // little-endian on every platform
                // The sample 0x1234 becomes the bytes 0x34, 0x12.
                bytes[2 * i] = static_cast<char>(pcm[i] & 0xff);
                bytes[2 * i + 1] = static_cast<char>((pcm[i] >> 8) & 0xff);
            }
            // The bytes are gone after this call, so a sink that needs them later must copy them.
            sink(bytes);
        }

        double ratio;
        // Only a reference: the caller's function must outlive the resampler.
        const std::function<void(std::string_view)> &sink;
        int error = 0;
        SRC_STATE *state;
        bool failed = false;
    };

    // A C callback has no object, hence static. A call without samples, such as the one that marks
    // the end, returns 0 to carry on.
    static int collect(short *wav, int n, espeak_EVENT *events) {
        if (!wav || n <= 0 || !events)
            return 0;
        auto *resampler = static_cast<Resampler *>(events->user_data);
        try {
            resampler->feed(wav, n, false);
        } catch (...) { // nothing may leave through espeak-ng's C frames
            resampler->failed = true;
        }
        return resampler->failed ? 1 : 0; // 1 stops the synthesis
    }

    std::mutex _mutex;
    int _rate = 22050;
};

} // namespace

std::unique_ptr<SttEngine> make_pocketsphinx_stt(const std::string &model_dir) {
    return std::make_unique<PocketsphinxStt>(model_dir);
}

std::unique_ptr<TtsEngine> make_espeak_tts() { return std::make_unique<EspeakTts>(); }

// Picks the three engines independently by name. "none" leaves that pointer null, and code that
// uses an engine must check for it, as the answer session does with a 503. Any other unknown name,
// an empty one included, throws and stops the start.
Engines make_engines(const Config &c) {
    Engines e;
    if (c.stt_engine == "scripted")
        e.stt = make_scripted_stt(c.scenarios);
    else if (c.stt_engine == "pocketsphinx")
        e.stt = make_pocketsphinx_stt(c.pocketsphinx_model_dir);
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

#include "clients/tts.h"

#include "clients/client_error.h"
#include "clients/http_transfer.h"
#include "core/audio.h"
#include "core/logging.h"
#include "core/markdown.h"
#include "core/speech_text.h"
#include "wire.h"

#include <nlohmann/json.hpp>
#include <portaudio.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace zelvora {

TtsClient::TtsClient(QString base_url, int timeout, QString ca_bundle)
    : _base(std::move(base_url))
    , _timeout(timeout)
    , _ca_bundle(std::move(ca_bundle)) {}

QByteArray TtsClient::speak(const QString &text, const QString &language, const QString &device_id,
                            const QString &token, const std::atomic<bool> *stop) {
    PostRequest request; // a connection of its own for every fetch
    request.url = (_base + QLatin1String(wire::SPEECH_PATH)).toStdString();
    request.body =
        nlohmann::ordered_json{{"text", text.toStdString()}, {"language", language.toStdString()}}
            .dump();
    request.headers = {{wire::DEVICE_ID_HEADER, device_id.toStdString()},
                       {wire::TOKEN_HEADER, token.toStdString()},
                       {"Content-Type", "application/json"}};
    request.timeout = std::chrono::seconds(_timeout);
    request.ca_bundle = _ca_bundle;
    request.cancel = &_cancelled;
    request.stop = stop;
    QByteArray audio;
    // Always returns true, so the reader never ends the transfer. The body of a refusal lands in
    // audio too, and the status check below throws before it could be taken for sound.
    const PostResult result = http_post(request, [&](long, const char *data, size_t n) {
        audio.append(data, static_cast<qsizetype>(n));
        return true;
    });
    if (result.code != CURLE_OK)
        throw ClientError(result.timed_out ? FailureKind::timeout : FailureKind::transport,
                          result.error);
    if (result.status >= 400 && result.status <= 599)
        throw ClientError(FailureKind::http_status,
                          "HTTP error " + std::to_string(result.status) +
                              " from the speech endpoint",
                          result.status);
    return audio;
}

void TtsClient::set_token_refresh(TokenRefresh refresh) {
    _refresh = std::move(refresh);
}

// Reads little-endian 16-bit samples and scales them to -1.0 up to just under 1.0: bytes 00 80
// give -32768 and so -1.0, FF 7F give 32767 and so about 0.99997. Empty input gives an empty
// vector.
std::vector<float> pcm16_to_float(const QByteArray &pcm) {
    if (pcm.size() % 2)
        throw std::runtime_error("speech audio has an odd number of bytes (" +
                                 std::to_string(pcm.size()) + ")");
    std::vector<float> out(static_cast<size_t>(pcm.size() / 2));
    const auto *b = reinterpret_cast<const unsigned char *>(pcm.constData());
    for (size_t i = 0; i < out.size(); ++i) {
        const auto v = static_cast<int16_t>(b[2 * i] | (b[2 * i + 1] << 8));
        out[i] = static_cast<float>(v / 32768.0);
    }
    return out;
}

TtsPlayer::TtsPlayer(std::shared_ptr<TtsClient> client)
    : _client(std::move(client)) {}

TtsPlayer::~TtsPlayer() {
    join();
}

// The thread uses this object, so it must have ended before the members go. Stopping first keeps
// the wait short; a second call finds nothing to join.
void TtsPlayer::join() {
    stop();
    if (_thread.joinable())
        _thread.join();
}

// Plays on the calling thread and returns once playback has ended. Setting _playing makes start()
// refuse in the meantime.
void TtsPlayer::play_answer(const QString &answer, const QString &language,
                            const QString &device_id, const QString &token) {
    _stop_event.clear();
    _fetch_stop = false;
    _playing = true;
    _run(answer, language, device_id, token);
}

bool TtsPlayer::start(const QString &answer, const QString &language, const QString &device_id,
                      const QString &token) {
    bool idle = false;
    if (!_playing.compare_exchange_strong(idle, true))
        return false;
    // The previous playback has cleared its flag and is at its very end.
    if (_thread.joinable())
        _thread.join();
    _stop_event.clear();
    _fetch_stop = false;
    _thread = std::thread([this, answer, language, device_id, token] {
        _run(answer, language, device_id, token);
        if (_on_end)
            _on_end();
    });
    return true;
}

void TtsPlayer::_run(const QString &answer, const QString &language, const QString &device_id,
                     const QString &token) {
    try {
        QString current_token = token;
        bool refreshed = false;
        // One chunk's audio. An expired token is renewed once for the whole playback; the
        // chunks after it use the fresh one.
        auto fetch = [&](const QString &chunk) {
            try {
                return _client->speak(chunk, language, device_id, current_token, &_fetch_stop);
            } catch (const ClientError &e) {
                if (!e.unauthorized() || refreshed || !_client->can_refresh_token())
                    throw;
                // Set before the renewal, so a failing fresh_token() isn't tried again either. A
                // later refusal is rethrown and costs only its own chunk.
                refreshed = true;
                qCInfo(lcTts).noquote()
                    << QStringLiteral("Speech token refused, retrying with a fresh one");
                current_token = _client->fresh_token();
                return _client->speak(chunk, language, device_id, current_token, &_fetch_stop);
            }
        };
        const QStringList chunks = split_into_chunks(strip_markdown(answer));
        for (const QString &chunk : chunks) {
            if (_stop_event.is_set())
                break;
            // A failure is caught per chunk: it is logged and the next chunk still plays.
            try {
                const QByteArray audio = fetch(chunk);
                const std::vector<float> samples = pcm16_to_float(audio);
                if (_stop_event.is_set())
                    break; // stopped while fetching: the chunk is dropped
                _play_samples(samples);
            } catch (const std::exception &e) {
                if (_stop_event.is_set())
                    break; // the stop aborted the fetch: nothing went wrong
                qCWarning(lcTts).noquote()
                    << QStringLiteral("TTS chunk error: %1").arg(QString::fromUtf8(e.what()));
            }
        }
    } catch (...) {
    }
    // Reached after an exception too, otherwise start() would refuse for good.
    _playing = false;
}

// Only this thread, which owns the stream, stops it: a stop from another thread raises the
// flag that the writes here look at between pieces of 20 ms, and this thread then aborts the
// stream itself, dropping what is buffered. (An abort from another thread while this one
// blocked in Pa_WriteStream failed that write inside ALSA's host API, which printed its failed
// expressions on the terminal.)
void TtsPlayer::_play_samples(const std::vector<float> &samples) {
    ensure_portaudio();
    PaStream *stream = nullptr;
    PaError err = Pa_OpenDefaultStream(&stream, 0, TTS_CHANNELS, paFloat32, TTS_SAMPLE_RATE,
                                       paFramesPerBufferUnspecified, nullptr, nullptr);
    if (err != paNoError)
        throw std::runtime_error(std::string("output device: ") + Pa_GetErrorText(err));
    err = Pa_StartStream(stream);
    if (err != paNoError) {
        Pa_CloseStream(stream);
        throw std::runtime_error(std::string("output device: ") + Pa_GetErrorText(err));
    }
    // Stopping does not play out the last few milliseconds, so a little silence follows.
    const std::vector<float> tail(TTS_SAMPLE_RATE / 20, 0.0f);
    std::string failure;
    for (const std::vector<float> *part : {&samples, &tail}) {
        constexpr size_t kFrames = TTS_SAMPLE_RATE / 50; // a stop is seen within 20 ms
        for (size_t at = 0; at < part->size() && !_stop_event.is_set(); at += kFrames) {
            const auto n = static_cast<unsigned long>(std::min(kFrames, part->size() - at));
            err = Pa_WriteStream(stream, part->data() + at, n);
            if (err != paNoError && err != paOutputUnderflowed) {
                failure = std::string("playback: ") + Pa_GetErrorText(err);
                break;
            }
        }
        if (!failure.empty() || _stop_event.is_set())
            break;
    }
    if (_stop_event.is_set())
        Pa_AbortStream(stream);
    else
        Pa_StopStream(stream);
    Pa_CloseStream(stream);
    if (!failure.empty())
        throw std::runtime_error(failure);
}

void TtsPlayer::stop() {
    _fetch_stop = true;
    _stop_event.set();
}

} // namespace zelvora
